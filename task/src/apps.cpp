/*
 * Starts one robot's trigger, message and collide parts and stores the first two's handles in its
 * side's slot, where apps() looks them up.
 */
#include "task/apps.hpp"

#include "task/collide.hpp"

namespace velmar::app {

namespace {
Slot<Apps> REAL_APPS;
Slot<Apps> SIMU_APPS;
}  // namespace

Apps start_apps(const Velmar& rc, bool simu, boost::asio::io_context& io) {
  Apps a;
  a.trigger = trigger::start(rc, io);
  a.message = message::start(rc, io);
  collide::start(rc, io);
  (void)(simu ? SIMU_APPS : REAL_APPS).set(std::make_unique<Apps>(a));
  // The slot holds a copy of this record; both share one trigger table.
  return a;
}

const Apps* apps(bool simu) noexcept { return (simu ? SIMU_APPS : REAL_APPS).get(); }

}  // namespace velmar::app
