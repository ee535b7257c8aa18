#include "fixture.hpp"

#include <cstdlib>

#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "task/testing/services.hpp"

namespace cmd_test {

namespace {

orvik_rc_config::Config six_joints() {
  orvik_rc_config::Config c;
  c.cfg.joint_num = 6;
  return c;
}

velmar::tool::task::TaskExec& store() { return task_test::services().task; }

// The services of the process are the task library's (the task commands need all of them); the robot handle's
// fixture, which would open a set of its own on a data root of its own, finds them in place.
bool services_first() {
  (void)task_test::services();
  const std::string root = std::getenv("ORVIK_ROOT");
  (void)rc_test::tool();
  ::setenv("ORVIK_ROOT", root.c_str(), 1);
  return true;
}

}  // namespace

Arms::Arms() : first_(services_first()), simu(six_joints()), real(six_joints()) {
  velmar::RC_SIMU.set(std::move(simu.rc));
  velmar::RC_REAL.set(std::move(real.rc));
}

void Arms::publish(controller::status::Status s) {
  s.clock_ms = ++stamp;
  simu.producer.send(s);
  rc_test::eventually([&] { return velmar::RC_SIMU.get()->get_status()->clock_ms == s.clock_ms; });
}

Arms& arms() {
  static Arms* a = new Arms();  // the slots keep the instances for the whole process
  return *a;
}

rc_test::FakeController& ctl() { return arms().simu.controller; }

Client::Client() {
  (void)arms();
  auto [c, ch_] = lua::client::LuaClient::create(true);
  if (!c) throw std::runtime_error(c.error().text);
  ch.emplace(std::move(*ch_));
  thread = std::thread([c = std::move(*c)]() mutable { c.deamon(); });
}

Client::~Client() {
  ch.reset();
  thread.join();
}

std::string Client::run(std::string code, orvik::task::TaskState* state) {
  orvik::task::Task t;
  t.set_state(orvik::task::WAIT);
  t.set_is_simu(true);
  t.set_loop_to(1);
  auto events = store().subscribe();
  const std::uint32_t id = store().new_task(t, false);
  ch->send(lua::task::LuaTask{id, 1, std::move(code), {}});
  EXPECT_TRUE(rc_test::eventually([&] { return task::exec::is_final(store().load_task(id)->state()); }, 1min));
  // Whoever sees the task end finds all its output: no output of it follows its end.
  bool ended = false;
  for (auto e = events.try_recv(); e.has_value() || e.error().kind == util::broadcast::RecvError::Kind::Lagged;
       e = events.try_recv()) {
    if (!e) continue;
    if (const auto* end = std::get_if<task::event::ev::StateChange>(e->get()); end && end->id == id) {
      ended = ended || task::exec::is_final(end->state);
    } else if (const auto* out = std::get_if<task::event::ev::Stdout>(e->get()); out && out->id == id) {
      EXPECT_FALSE(ended) << "output after the task's end: " << *out->text;
    }
  }
  const auto r = store().load_task(id).value();
  if (state != nullptr) *state = r.state();
  return r.stdout();
}

void Commands::SetUp() {
  ctl().set_handler(nullptr);
  arms().real.controller.set_handler(nullptr);
  ctl().clear();
  arms().real.controller.clear();
}

void Commands::TearDown() {
  ctl().set_handler(nullptr);
  ctl().release_held(controller::cmd::state::CmdState::success());
}

std::string Commands::ok(std::string code) {
  orvik::task::TaskState st{};
  std::string out = client.run(code, &st);
  EXPECT_EQ(st, orvik::task::SUCCESS) << code << "\n" << out;
  return out;
}

std::string Commands::fails(std::string code) {
  orvik::task::TaskState st{};
  std::string out = client.run(code, &st);
  EXPECT_EQ(st, orvik::task::FAIL) << code << "\n" << out;
  if (out.size() >= 2 && out.ends_with("\r\n")) out.resize(out.size() - 2);
  return out;
}

}  // namespace cmd_test
