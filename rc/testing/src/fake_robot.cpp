/*
 * Plays the controller's side of a real command queue so that robot instances can be tested
 * without one. A thread takes each command, logs it and settles its state, through the test's
 * handler if that claims it and by default rules otherwise. Test threads and that thread share the
 * handler, the logs and the held commands under one mutex, which is not kept while a handler runs
 * or a state is set. The robot fixture joins such a fake to an instance and a status channel.
 */
#include "rc/testing/fake_robot.hpp"

#include <cstdlib>
#include <filesystem>

#include "controller/cmd/motion.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "test_support/temp_root.hpp"
#include "util/atomic_log.hpp"

namespace rc_test {

namespace mc = controller::cmd::motion::mc;
using controller::cmd::state::CmdState;

// The function-local static makes the set-up run once, even when several threads call first; later
// calls only read the slot.
velmar::tool::Tool& tool() {
  struct Services {
    Services() {
      atomic_log::init(3);
      // Leaked on purpose: the services outlive every test and every thread of the process.
      root = new test_support::TempRoot();
      io = new boost::asio::io_context();
      auto t = velmar::tool::Tool::open(*io);
      velmar::TOOL.set(std::move(t));
      // The thread captures a copy of the pointer, not the Services object. Its work guard keeps
      // run() from returning while no task is queued.
      std::thread([io = io] {
        auto guard = boost::asio::make_work_guard(*io);
        io->run();
      }).detach();
    }
    test_support::TempRoot* root = nullptr;
    boost::asio::io_context* io = nullptr;
  };
  static Services services;
  return *velmar::TOOL.get();
}

// The qualified name matters: an unqualified call would find this function as well.
std::string text(const controller::cmd::cmd::Cmd& c) { return controller::cmd::cmd::text(c); }

FakeController::FakeController()
    : FakeController(controller::cmd::command::new_cmd_channel(std::make_shared<util::wake::Doorbell>())) {}

// The bell is read from the receiver before the receiver is moved into rx_. The thread is the last
// member, so loop() starts when all the fields it uses exist.
FakeController::FakeController(
    std::pair<controller::cmd::command::CmdChannel, controller::cmd::command::CmdReceiver> queue)
    : bell_(queue.second.bell()),
      rx_(std::make_unique<controller::cmd::command::CmdReceiver>(std::move(queue.second))),
      channel_(std::move(queue.first)),
      thread_([this] { loop(); }) {}

FakeController::~FakeController() {
  // Set before the bell rings so that the woken loop sees it. The join comes before held_ is
  // cleared, since a handler on that thread may still be adding to it.
  stop_ = true;
  bell_->wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  held_.clear();
}

void FakeController::set_handler(Handler h) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(h);
}

// Takes the mutex itself, which works from inside a handler because answer() calls handlers with
// the mutex free.
void FakeController::hold(Command c) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(c));
}

void FakeController::release_held(const CmdState& s) {
  std::vector<Command> held;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out so that states are set without the lock; a command held meanwhile
    // waits for the next release.
    held.swap(held_);
  }
  for (auto& c : held) c.set_state(s);
}

std::vector<std::string> FakeController::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::vector<std::string> FakeController::texts_without_sleeps() const {
  std::vector<std::string> out;
  for (auto& t : texts()) {
    if (t.rfind("CommonCmd(", 0) != 0) out.push_back(t);
  }
  return out;
}

std::size_t FakeController::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::vector<std::string> FakeController::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::vector<std::uint32_t> FakeController::serials() const {
  std::lock_guard lock(mutex_);
  return serials_;
}

// Empties the logs only: the handler and the held commands stay.
void FakeController::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
  names_.clear();
  serials_.clear();
}

// Only requests the close and waits for it; the loop thread destroys the receiver itself, as it is
// the one using it.
void FakeController::close() {
  close_ = true;
  bell_->wake();
  eventually([this] { return closed_.load(); });
}

void FakeController::loop() {
  while (!stop_) {
    if (close_ && rx_) {
      rx_.reset();
      closed_ = true;
      continue;
    }
    if (!rx_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The mark is taken before the queue is checked, so a ring between an empty try_recv and the
    // wait ends that wait at once instead of being lost.
    const std::uint32_t mark = bell_->mark();
    auto c = rx_->try_recv();
    if (c) {
      answer(std::move(*c));
      continue;
    }
    // The time limit has stop_ and close_ read again after about 20 ms even without a ring.
    bell_->wait_for(mark, std::chrono::milliseconds(20));
  }
}

void FakeController::answer(Command c) {
  c.release_receiver();
  Handler h;
  {
    std::lock_guard lock(mutex_);
    texts_.push_back(text(c.cmd()));
    // The index test guards std::get<0>, which throws for any other alternative. Zero Sleeps still
    // enter the texts and serials, so indexes differ: a zero Sleep and then a Move give two texts
    // but one name.
    const bool zero_sleep = c.cmd().index() == 0 &&
                            std::get<controller::cmd::common::Sleep>(std::get<0>(c.cmd())).span.count() == 0;
    if (!zero_sleep) names_.emplace_back(controller::cmd::cmd::name(c.cmd()));
    serials_.push_back(c.sn());
    // Copied so that the handler runs unlocked and survives a set_handler call made meanwhile.
    h = handler_;
  }
  // After true the command may have been moved into held_, so it must not be touched again.
  if (h && h(c)) return;
  if (auto* m = std::get_if<controller::cmd::MotionCmd>(&c.cmd())) {
    controller::cmd::motion::IdChannel* id = nullptr;
    if (auto* mv = std::get_if<mc::Move>(m)) id = &mv->id_ch;
    if (auto* p = std::get_if<mc::MoveP>(m)) id = &p->id_ch;
    if (auto* sj = std::get_if<mc::SpeedJoint>(m)) id = &sj->id_ch;
    if (auto* sl = std::get_if<mc::SpeedLine>(m)) id = &sl->id_ch;
    // Queries answer the pose's own Cartesian part.
    using controller::cmd::pose::CartesianPose;
    if (auto* d = std::get_if<mc::PoseDelta>(m)) d->tx.send(d->pose.cart.value_or(CartesianPose{}));
    if (auto* k = std::get_if<mc::KinematicsForward>(m)) k->tx.send(k->pose.cart.value_or(CartesianPose{}));
    // The id goes out before any state is set: a Move with serial 7 reports motion id 7 first. If
    // nobody can receive it, the command ends with ChClose.
    if (id != nullptr && !id->send(c.sn())) {
      c.set_state(CmdState::faild(controller::cmd::state::CmdError::Kind::ChClose));
      return;
    }
  }
  c.set_state(CmdState::running());
  c.set_state(CmdState::success());
}

namespace {

/// A handler answering the query `Q` with a copy of `value` on the query's reply sender.
template <class Q, class T>
FakeController::Handler answer(T value) {
  // The handler keeps the value and sends a copy each time, so it can answer any number of
  // queries.
  return [value = std::move(value)](FakeController::Command& c) {
    auto* m = std::get_if<controller::cmd::MotionCmd>(&c.cmd());
    auto* q = m != nullptr ? std::get_if<Q>(m) : nullptr;
    if (q == nullptr) return false;
    (void)q->tx.send(value);
    // Set after the reply is sent, so the value is already on its way when the command ends.
    c.set_state(CmdState::success());
    return true;
  };
}

}  // namespace

FakeController::Handler answer_kdl(std::vector<vqz_link_dh_config> links) {
  return answer<mc::GetKdl>(std::move(links));
}

FakeController::Handler answer_forward(controller::cmd::pose::CartesianPose pose) {
  return answer<mc::KinematicsForward>(std::move(pose));
}

FakeController::Handler answer_inverse(controller::cmd::pose::JointPose joints) {
  return answer<mc::KinematicsInverse>(std::move(joints));
}

namespace {

orvik_rc_config::Config six_joints() {
  orvik_rc_config::Config c;
  c.cfg.joint_num = 6;
  return c;
}

}  // namespace

FakeRobot::FakeRobot() : FakeRobot(six_joints()) {}

FakeRobot::FakeRobot(orvik_rc_config::Config config)
    : FakeRobot(controller::status::new_status_channel(), std::move(config)) {}

FakeRobot::FakeRobot(std::move_only_function<void()> status_start)
    : FakeRobot(controller::status::new_status_channel(std::move(status_start)), six_joints()) {}

// The controller is declared first and the instance last, so the channel exists when the instance
// is built and the instance is destroyed before the fake.
FakeRobot::FakeRobot(std::pair<controller::status::StatusProducer, controller::status::StatusWatcher> status,
                     orvik_rc_config::Config config)
    : producer(std::move(status.first)),
      rc(std::make_unique<velmar::Velmar>(std::move(config), controller.channel(),
                                          controller::event::Eventer::create(), std::move(status.second))) {
  (void)tool();
}

void FakeRobot::publish(const controller::status::Status& s) {
  producer.send(s);
  // Only clock_ms is compared, so each status needs a new one: after two in a row with 10, the
  // second wait could end on the first.
  eventually([&] { return rc->get_status()->clock_ms == s.clock_ms; });
}

}  // namespace rc_test
