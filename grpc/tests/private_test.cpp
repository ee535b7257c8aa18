// The private and factory-test operations: conversions, the configuration apply, the run-in test's collision
// reaction on every way out (the commands the fake controller received), the upgrade's digest and state checks.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "controller/cmd/cmd.hpp"
#include "fake_arms.hpp"
#include "private_service.hpp"
#include "test_service.hpp"
#include "test_support/run_coro.hpp"

namespace file_private_test {
namespace {

using controller::cmd::state::CmdState;
namespace pcs = orvik_grpc::pcs;
namespace tss = orvik_grpc::tss;

// Conversions from request messages to controller values, checked without a robot. The inputs
// include numbers outside the known choices, because a client can send any integer.
TEST(PrivateConversions, GravityCollisionLimitsStyles) {
  EXPECT_EQ(pcs::install_gravity(0)->z(), -9.8);
  EXPECT_EQ(pcs::install_gravity(1)->z(), 9.8);
  EXPECT_EQ(pcs::install_gravity(2)->y(), 9.8);
  // A direction without a known gravity gives an empty result and no default vector; init then
  // sends no gravity command, as the test with direction 3 further down shows.
  EXPECT_FALSE(pcs::install_gravity(3));
  EXPECT_FALSE(pcs::install_gravity(-1));

  struct C {
    bool enable;
    int action;
    int want;
  };
  // The switch wins over the action: with enable false, action 2 still gives 99. When enabled, 1
  // and 2 pass through, and the other numbers tried, 0, 3 and 7, give 0.
  for (const C& c : {C{false, 2, 99}, C{true, 0, 0}, C{true, 7, 0}, C{true, 1, 1}, C{true, 2, 2}, C{true, 3, 0}}) {
    robotc::CollisionDetector d;
    d.set_enable(c.enable);
    d.set_action(c.action);
    d.set_pause_time(5);
    d.set_sensitivity(70);
    const auto out = pcs::collision_detector(d);
    EXPECT_EQ(static_cast<int>(out.action()), c.want) << c.enable << " " << c.action;
    // Pause time and sensitivity are carried over in every case, also when the detector is off.
    EXPECT_EQ(out.pause_time(), 5);
    EXPECT_EQ(out.sensitivity(), 70);
  }

  // Four different numbers, so that a swapped minimum and maximum, or speed and acceleration,
  // would show.
  robotc::JointConfig jc;
  jc.set_min_angle(-3);
  jc.set_max_angle(3);
  jc.set_max_v(1);
  jc.set_max_acc(2);
  const auto jl = pcs::joint_limit(jc);
  EXPECT_EQ(jl.min_position(), -3);
  EXPECT_EQ(jl.max_position(), 3);
  EXPECT_EQ(jl.max_v(), 1);
  EXPECT_EQ(jl.max_a(), 2);

  robotc::Pr pr;
  pr.mutable_position()->set_x(0.1);
  pr.mutable_position()->set_z(0.2);
  const auto tcp = pcs::tcp_pose(pr);
  EXPECT_EQ(tcp.position().x(), 0.1);
  EXPECT_EQ(tcp.position().z(), 0.2);
  // The request has no rotation, yet the result must carry the rotation's parts as present
  // messages, with the angle at 0.
  EXPECT_EQ(tcp.rotation().euler_zyx().x(), 0);
  EXPECT_TRUE(tcp.rotation().has_quaternion() && tcp.rotation().has_matrix());

  google::protobuf::RepeatedPtrField<robotc::LedStyle> styles;
  auto* a = styles.Add();
  a->set_robot_mode(5);
  for (int c : {1, 2, 3, 4, 5, 6}) a->add_color(c);
  // A second style for the same robot mode 5: the later one replaces the earlier as a whole, and
  // the two are not merged.
  auto* b = styles.Add();
  b->set_robot_mode(5);
  b->add_color(7);
  b->add_color(8);
  b->set_voice(3);
  const auto table = pcs::led_styles(styles);
  ASSERT_EQ(table.styles().size(), 1u);
  const auto& s = table.styles().at(5);
  // The colour list is filled up to four entries: 7, 8 becomes 7, 8, 0, 0. The six colours of the
  // replaced style leave no trace.
  ASSERT_EQ(s.led().colors_size(), 4);
  EXPECT_EQ(s.led().colors(0), 7);
  EXPECT_EQ(s.led().colors(3), 0);
  EXPECT_EQ(s.voice(), 3);
}

// A digest text is exactly 32 hex digits in either case. One digit less, one more, or a single
// letter outside a to f in a text of the right length is refused.
TEST(PrivateConversions, Md5Text) {
  EXPECT_TRUE(pcs::parse_md5("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(pcs::parse_md5(std::string(31, 'a')));
  EXPECT_FALSE(pcs::parse_md5(std::string(33, 'a')));
  EXPECT_FALSE(pcs::parse_md5("0123456789abcdefABCDEF012345678g"));
  // The first two digits make the first byte, so the bytes follow the order of the text.
  EXPECT_EQ((*pcs::parse_md5("ff000000000000000000000000000001"))[0], 0xff);
}

/// A run-in request of one linear point.
robotc::RunInRequest one_point() {
  robotc::RunInRequest req;
  auto* p = req.add_path();
  // The position part 0.4, 0, 0.3 is the one NormalEndRestoresAndMeasures publishes as the TCP
  // position, so the distance to the target there is 0, inside the threshold of 0.001.
  for (double v : {0.4, 0.0, 0.3, 0.0, 0.0, 0.0}) p->add_joint_pose_to(v);
  p->set_velocity(0.2);
  req.set_threshold_distance(0.001);
  req.set_equivalent_radius(1);
  return req;
}

/// The simulated side's fake robot, its snapshot with the collision reaction PAUSE while moving.
controller::status::Status paused_on_collision() {
  // These three settings are what a run-in has to put back; they return as the numbers in kSaved.
  controller::status::Status s;
  s.collision_action = 1;  // PAUSE
  s.collision_pause_time = 4;
  s.collision_sensitivity = 60;
  s.robot_state = controller::status::RobotState::Moving;
  return s;
}

// The snapshot is published before the call because the run-in takes the reaction to restore from
// it. A test that skipped this step would see other values in its last command.
rc_test::FakeRobot& robot_with_collision_pause() {
  auto& robot = grpc_test::arm(true);
  grpc_test::publish(true, paused_on_collision());
  return robot;
}

// Switching off changes the action alone; pause time and sensitivity keep the values of the
// snapshot.
constexpr const char* kOff =
    "MotionCmd(CollisionDetector(CollisionDetector { action: None, pause_time: 4, sensitivity: 60 }))";
// The reaction as the snapshot had it. Tests expect it as the last collision command on each way
// out that follows a successful switch-off.
constexpr const char* kSaved =
    "MotionCmd(CollisionDetector(CollisionDetector { action: Pause, pause_time: 4, sensitivity: 60 }))";

/// The texts of the collision reaction settings the controller received.
std::vector<std::string> collision_calls(const rc_test::FakeRobot& r) {
  // The texts keep the order of arrival, so comparing with {kOff, kSaved} checks the order and
  // that neither command was sent twice.
  std::vector<std::string> out;
  for (const auto& t : r.controller.texts()) {
    if (t.find("CollisionDetector") != std::string::npos) out.push_back(t);
  }
  return out;
}

/// The motion ids (serial numbers) of the moves the fake controller took, in order; `on_move` is called on the
/// fake's thread with the count so far.
class MoveIds {
 public:
  // The handler keeps `this`, so the object must stay at its address while the handler is
  // installed; that is why copying is deleted and the destructor removes the handler.
  explicit MoveIds(rc_test::FakeRobot& robot, std::function<void(std::size_t)> on_move = {}) : robot_(robot) {
    robot.controller.set_handler([this, on_move = std::move(on_move)](rc_test::FakeController::Command& c) {
      // Returning false leaves a command to the fake's usual answer, so commands other than moves
      // pass through unrecorded.
      if (controller::cmd::cmd::name(c.cmd()) != std::string_view("Move")) return false;
      std::size_t n;
      {
        // The lock covers the list alone. `on_move` runs after its release, because a callback
        // that calls at() would otherwise lock the same non-recursive mutex again; the count is
        // copied to `n` for the same reason.
        std::lock_guard lock(mutex_);
        ids_.push_back(c.sn());
        n = ids_.size();
      }
      if (on_move) on_move(n);
      return false;  // the fake answers it as usual (its serial as the motion id)
    });
  }
  // The robot outlives this object and is shared with later tests, so a handler left behind would
  // use a destroyed list.
  ~MoveIds() { robot_.controller.set_handler({}); }
  MoveIds(const MoveIds&) = delete;
  MoveIds& operator=(const MoveIds&) = delete;
  /// The id of the i-th move; 0 before it was taken.
  std::uint32_t at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    // A move not yet taken reads as 0, which the tests also publish as the finished motion id
    // while no move has finished. A publisher may therefore ask before the move arrives.
    return i < ids_.size() ? ids_[i] : 0;
  }

 private:
  rc_test::FakeRobot& robot_;
  // Mutable so that the const at() can lock: ids are added on the fake's thread and read from the
  // publisher's callback.
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> ids_;
};

// The run-in writes its data files under TMPDIR: a directory of the suite's own. It goes with the suite, not with
// each test: the robot the tests share keeps its stores under it, and a store whose directory is gone refuses
// every change.
class RunIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    // temp_directory_path() itself looks at TMPDIR, so the path is fixed once here, before SetUp
    // points the variable at it. The process id keeps parallel runs of the program apart.
    dir_ = std::filesystem::temp_directory_path() / ("run-in-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_, ec);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Set again for each test, with overwriting on, so a test that pointed the variable elsewhere
  // does not affect the next one.
  void SetUp() override { ::setenv("TMPDIR", dir_.c_str(), 1); }  // a test may point it elsewhere
  void TearDown() override { ::unsetenv("TMPDIR"); }
  static inline std::filesystem::path dir_;
};

TEST_F(RunIn, NormalEndRestoresAndMeasures) {
  auto& robot = robot_with_collision_pause();
  // Declared before the publisher, whose callback reads it: locals are destroyed in reverse order,
  // so the publisher ends first.
  MoveIds moves(robot);
  grpc_test::Publisher publisher(robot, paused_on_collision(), [&](controller::status::Status& s, int n) {
    // The TCP is on the target from the first snapshot on, which makes the time to enter the
    // tolerance band short and that to finish the move long.
    s.tcp_pose = {true, {0.4, 0.0, 0.3}, true, {0, 0, 0}};
    s.motion_done_id = n >= 200 ? moves.at(0) : 0;  // late enough for a slow start on a loaded machine
    s.joint_actual_pos = controller::status::JointList(6, 0.0);
  });
  auto r = test_support::run(tss::run_in_test(grpc_test::server(true), one_point()));
  ASSERT_TRUE(r) << r.error().message;
  // The full order matters: the reaction is switched off before the move goes out and is restored
  // after it.
  EXPECT_EQ(robot.controller.names(),
            (std::vector<std::string>{"WaitMoveBufLen", "CollisionDetector", "Move", "CollisionDetector"}));
  EXPECT_EQ(collision_calls(robot), (std::vector<std::string>{kOff, kSaved}));
  ASSERT_EQ(r->path_results_size(), 1);
  EXPECT_EQ(r->path_results(0).joints_size(), 6);
  EXPECT_GT(r->position_stable_time(), 0.0);  // entered the band at once, completed later
  EXPECT_TRUE(r->data_file().starts_with(dir_.string()));
}

/// Waits until no descriptor of this process refers to `path` (the writer has closed the file).
bool wait_closed(const std::string& path) {
  // Gives up after 2000 tries of 10 ms, about 20 seconds, and returns false, so a writer that
  // never closes the file fails the test instead of hanging it.
  for (int i = 0; i < 2000; ++i) {
    bool open = false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      // A descriptor can vanish between the listing and this read. With its own error code the
      // read then yields an empty path, which matches nothing, and no exception is thrown.
      std::error_code rec;
      if (std::filesystem::read_symlink(fd.path(), rec) == path) open = true;
    }
    if (!open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The cells of a data row that the tests need, taken from columns 0, 1, 4 and 7 of nine.
struct Row {
  double time = 0;
  int joint = 0;
  double target_position = 0;
  double voltage = 0;
};

std::vector<Row> read_rows(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<Row> rows;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    // Splitting this way drops an empty cell after a final comma, so a row that ends in a comma
    // counts one cell less and is reported below.
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    // A row of another width is recorded as a failure and skipped, because the fixed column
    // numbers below could reach past its end.
    if (cells.size() != 9) {
      ADD_FAILURE() << "row " << line;
      continue;
    }
    rows.push_back({std::stod(cells[0]), std::stoi(cells[1]), std::stod(cells[4]), std::stod(cells[7])});
  }
  return rows;
}

// Three points, every snapshot at rest; the marker of each snapshot (its target position) is the last finished
// motion id, its voltage the publication number. Every snapshot but the one completing the last point has its
// rows, and each point's rest window counts from the snapshot that made it current (the completing one).
TEST_F(RunIn, EverySnapshotGetsItsRowsAndTheRestWindowStartsAtCompletion) {
  auto& robot = robot_with_collision_pause();
  robotc::RunInRequest req = one_point();
  *req.add_path() = req.path(0);
  *req.add_path() = req.path(0);
  // Optional, so that the name exists before the callback given to its constructor captures it;
  // the object is made further down.
  std::optional<MoveIds> moves;
  std::unique_ptr<grpc_test::Publisher> publisher;  // ends before `moves`, which it reads
  moves.emplace(robot, [&](std::size_t n) {
    // Publishing starts with the third move, when all three points have been taken, so each id is
    // known before a snapshot can name it as finished.
    if (n != 3) return;
    publisher = std::make_unique<grpc_test::Publisher>(robot, paused_on_collision(), [&moves](controller::status::Status& s, int n) {
      // Integer division makes steps of 250 publications: numbers 1 to 249 give 0 points finished,
      // 250 to 499 give 1, 500 to 749 give 2, and from 750 on the result stays at 3.
      const int done = std::min(n / 250, 3);  // points finished
      s.motion_done_id = done == 0 ? 0 : moves->at(static_cast<std::size_t>(done - 1));
      // The count of finished points travels into the file as the target position, so each row
      // tells which point was current when its snapshot was taken.
      s.joint_cmd_pos = controller::status::JointList(6, static_cast<double>(done));
      // The publication number rises with each snapshot, so the least and greatest voltage of a
      // result name the first and last snapshot of its window.
      s.joint_voltage = controller::status::JointList(6, static_cast<double>(n));
    });
  });
  auto r = test_support::run(tss::run_in_test(grpc_test::server(true), req));
  ASSERT_TRUE(r) << r.error().message;
  // The reply can arrive before the data file is closed, and reading it too early could miss the
  // last rows.
  ASSERT_TRUE(wait_closed(r->data_file()));
  const std::vector<Row> rows = read_rows(r->data_file());
  // Six rows, one for each joint, belong to a snapshot; a remainder would mean that one was
  // written in part.
  ASSERT_EQ(rows.size() % 6, 0u);
  std::vector<Row> snaps;  // joint 0 of each snapshot
  double elapsed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 6 == 0) {
      // Added up step by step and not multiplied: the comparison below is exact, and 0.01 summed k
      // times can differ from k * 0.01 in the last bits.
      elapsed += 0.01;
      snaps.push_back(rows[i]);
    }
    ASSERT_EQ(rows[i].joint, static_cast<int>(i % 6)) << i;
    ASSERT_EQ(rows[i].time, elapsed) << "row " << i << ": a snapshot without rows before it";
  }
  // Index of the first snapshot whose marker reached `id` (the end when none did).
  const auto first_done = [&](double id) {
    // The marker never falls from one snapshot to the next, so the first one that reaches `id` is
    // also where that point was completed.
    std::size_t k = 0;
    while (k < snaps.size() && snaps[k].target_position < id) ++k;
    return k;
  };
  ASSERT_EQ(r->path_results_size(), 3);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    // The first point has no predecessor and starts at the first snapshot; a later one starts at
    // the snapshot that completed the point before it.
    const std::size_t from = p == 0 ? 0 : first_done(p);
    // The window ends 130 snapshots after its start, or earlier if the point is completed first.
    // With a start of 250 and a completion at 500, the end is 380.
    const std::size_t to = std::min(from + 130, first_done(p + 1));  // exclusive
    // Guarantees at least one snapshot in the window, so `lo` and `hi` cannot keep their starting
    // values.
    ASSERT_LT(from + 29, to) << "the point rested too briefly for a window";
    double lo = std::numeric_limits<double>::max(), hi = -lo;
    // The first 29 snapshots of a point are left out: from a start of 250, the snapshots 279 to
    // 379 count. A window that began one snapshot early or late would change the minimum voltage.
    for (std::size_t k = from + 29; k < to; ++k) {
      lo = std::min(lo, snaps[k].voltage);
      hi = std::max(hi, snaps[k].voltage);
    }
    // The publisher gave all six joints the same voltage, so one pair of bounds holds for each of
    // them.
    for (const auto& j : r->path_results(p).joints()) {
      EXPECT_EQ(j.min_voltage(), lo);
      EXPECT_EQ(j.max_voltage(), hi);
    }
  }
}

// The move is refused after the reaction was switched off. The caller gets the refusal of the move
// as its answer, and the saved reaction is still sent back.
TEST_F(RunIn, FailedPointRestores) {
  auto& robot = robot_with_collision_pause();
  grpc_test::refuse(robot, "Move", CmdState::ignored());
  auto r = test_support::run(tss::run_in_test(grpc_test::server(true), one_point()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 10);
  EXPECT_EQ(r.error().message, "Cmd(Ignored)");
  EXPECT_EQ(collision_calls(robot), (std::vector<std::string>{kOff, kSaved}));
}

TEST_F(RunIn, FailedDataFileRestores) {
  auto& robot = robot_with_collision_pause();
  ::setenv("TMPDIR", "/nonexistent-run-in-dir", 1);
  auto r = test_support::run(tss::run_in_test(grpc_test::server(true), one_point()));
  ASSERT_FALSE(r);
  // 5 is gRPC's NOT_FOUND, the answer when the directory for the data file does not exist. Both
  // collision commands are expected even so: a file error must not leave the reaction off.
  EXPECT_EQ(r.error().code, 5);
  EXPECT_EQ(collision_calls(robot), (std::vector<std::string>{kOff, kSaved}));
}

TEST_F(RunIn, CancelledCallRestores) {
  auto& robot = robot_with_collision_pause();
  grpc_test::Publisher publisher(robot, paused_on_collision(),
                                 [](controller::status::Status& s, int) { s.motion_done_id = 0; });  // never completes
  // The test drives its own context instead of using run(), because it has to stop in the middle
  // of the call, emit the cancellation, and then go on.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  auto test = [&]() -> boost::asio::awaitable<void> {
    (void)co_await tss::run_in_test(grpc_test::server(true), one_point());
  };
  // The slot is bound to the completion handler, which is how co_spawn connects the signal to the
  // coroutine. The handler records just that the call ended, with or without an exception.
  boost::asio::co_spawn(io, test(), boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                          ended = true;
                        }));
  // Let the test reach its sampling, then drop the call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Three commands mean that WaitMoveBufLen, the switch-off and the move have gone out. The
  // context runs in slices of 5 ms so that the count is looked at in between, for one minute at
  // most.
  while (robot.controller.names().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(5));
  }
  io.run_for(std::chrono::milliseconds(50));
  // Still three: the move has not finished and no restore has been sent, so the restore seen at
  // the end must come from the cancellation.
  ASSERT_EQ(robot.controller.names().size(), 3u);
  // Emitted between two runs of the context, on the thread that runs it, because a cancellation
  // signal must not be used while the coroutine is running on another thread.
  cancel.emit(boost::asio::cancellation_type::terminal);
  // The restore is itself a command that needs the context, so the context has to keep running
  // after the cancellation.
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(ended);
  EXPECT_EQ(collision_calls(robot), (std::vector<std::string>{kOff, kSaved}));
}

// The switch-off itself is refused, so the reaction is unchanged and there is nothing to restore:
// no move and no second collision command may follow.
TEST_F(RunIn, SetCollisionFailureEndsBeforeAnyMove) {
  auto& robot = robot_with_collision_pause();
  grpc_test::refuse(robot, "CollisionDetector", CmdState::faild(controller::cmd::state::CmdError::Kind::Moving));
  auto r = test_support::run(tss::run_in_test(grpc_test::server(true), one_point()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cmd(Faild(Moving))");
  EXPECT_EQ(robot.controller.names(), (std::vector<std::string>{"WaitMoveBufLen", "CollisionDetector"}));
}

TEST_F(RunIn, MoveDetectAnswersOneEntryPerFinishedMove) {
  auto& robot = grpc_test::arm(true);
  // Every move is finished at once: the snapshot's finished motion id follows the newest serial number.
  grpc_test::Publisher publisher(robot, {}, [&robot](controller::status::Status& s, int) {
    // The fake may have taken no command yet, and back() on an empty list is undefined, hence the
    // 0 until the first serial number exists.
    const auto serials = robot.controller.serials();
    s.motion_done_id = serials.empty() ? 0 : serials.back();
  });
  robotc::MoveDetectRequest req;
  // One value instead of six: the short pose must still lead to a move.
  req.add_req()->mutable_path()->add_joint_pose_to(0.1);
  req.add_req();  // no path: no move, no entry
  auto* p = req.add_req()->mutable_path();
  p->set_pose_is_joint_angle(true);
  for (double q : {0.2, 0.0, 0.0, 0.0, 0.0, 0.0}) p->add_joint_pose_to(q);
  auto r = test_support::run(tss::move_detect_test(grpc_test::server(true), req));
  ASSERT_TRUE(r) << r.error().message;
  // Three requests, two entries: the one without a path leaves no gap in the answer, so entries
  // cannot be matched to requests by index.
  EXPECT_EQ(r->paths_size(), 2);
  EXPECT_FALSE(r->paths(0).has_path());
  const auto texts = robot.controller.texts_without_sleeps();
  ASSERT_EQ(texts.size(), 2u);
  // The first path leaves the joint-angle flag unset and becomes a linear move; the second sets it
  // and becomes a joint move.
  EXPECT_TRUE(texts[0].find("kind: MoveL {") != std::string::npos) << texts[0];
  EXPECT_TRUE(texts[1].find("kind: MoveJ {") != std::string::npos) << texts[1];
}

}  // namespace
}  // namespace file_private_test

#include "notification.hpp"
#include "robotc/update.pb.h"

namespace file_private_test {
namespace {

namespace ev = controller::event::ev;
namespace fault = controller::event::fault;

// The expected item under other names than the message uses: category is compared with type,
// source with sub_type, state with level, params with values, and count with value.
struct Note {
  int category, source, state, code;
  std::vector<double> params;
  int count;
};

TEST(Notification, EventsToItems) {
  using controller::event::Event;
  struct Case {
    Event e;
    // Empty when the event must not reach the client.
    std::optional<Note> want;
  };
  // Joint numbers need care: limit, collision and speed errors count from 0 and are raised by one,
  // so joint 0 is sent as 1, while driver faults pass their number unchanged, 3 as 3. For button
  // 11, a second number of 2 gives state 4 with count 2, and 1 gives state 3 with count 0.
  const Case cases[] = {
      {ev::Estop{controller::status::EstopReason::Manual}, Note{0, 1, 0, 0, {}, 0}},
      {ev::HardEstop{}, Note{0, 1, 0, 0, {}, 0}},
      {ev::HardEstopLock{}, Note{1, 3, 3, 1011, {}, 0}},
      {ev::RobotStateChange{controller::status::RobotState::Idle}, Note{0, 0, 5, 0, {}, 0}},
      {ev::Stop{true}, std::nullopt},
      {ev::ErrOtaFailed{}, std::nullopt},
      {ev::Empty{}, std::nullopt},
      {ev::Button{{11, 0}, {3, 2}}, Note{2, 4, 4, 0, {}, 2}},
      {ev::Button{{11, 0}, {3, 1}}, Note{2, 4, 3, 0, {}, 0}},
      {ev::Button{{12, 1}, {2, 0}}, Note{2, 6, 2, 0, {}, 0}},
      {ev::Button{{12, 2}, {1, 0}}, std::nullopt},
      {ev::Button{{0, 0}, {1, 0}}, std::nullopt},
      {ev::ErrReachJointLimit{0, 2.5}, Note{1, 3, 3, 1008, {1, 2.5}, 0}},
      {ev::ErrCollisionDetected{2, 7.5}, Note{1, 3, 3, 1009, {3, 7.5}, 0}},
      {ev::ErrJointVExceed{1, 3.0, 2.0}, Note{1, 3, 3, 1007, {2, 3.0, 2.0}, 0}},
      {ev::ErrTrajector{-7}, Note{1, 3, 3, 1140, {-7}, 0}},
      {ev::ErrDriver{fault::JointCanUnstable{3}}, Note{1, 3, 2, 1100, {3}, 0}},
      {ev::ErrDriver{fault::JointHighTemp{2, 81.5}}, Note{1, 3, 3, 1105, {2, 81.5}, 0}},
      {ev::ErrDriver{fault::JointCanFail{6}}, Note{1, 3, 3, 1110, {6}, 0}},
      {ev::ErrDriver{fault::FlangeCanFail{}}, Note{1, 3, 3, 1117, {}, 0}},
      {ev::ErrDriver{fault::RobotIoPowerError{}}, Note{1, 3, 3, 1123, {}, 0}},
      {ev::ErrDriver{fault::FlangeCanUnstable{}}, Note{1, 3, 3, 1130, {}, 0}},
      {ev::ErrDriver{fault::FlangeIoError{}}, Note{1, 3, 3, 1133, {}, 0}},
  };
  // The rows have no names, so the running index is what a failure message shows to find one.
  int k = 0;
  for (const auto& c : cases) {
    const auto got = pcs::notification(c.e);
    // Fatal, so that inside the branch below both the result and the expectation are known to be
    // present.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << k;
    if (got) {
      EXPECT_EQ(got->type(), c.want->category) << k;
      EXPECT_EQ(got->sub_type(), c.want->source) << k;
      EXPECT_EQ(got->level(), c.want->state) << k;
      EXPECT_EQ(got->code(), c.want->code) << k;
      EXPECT_EQ(std::vector<double>(got->values().begin(), got->values().end()), c.want->params) << k;
      EXPECT_EQ(got->value(), c.want->count) << k;
    }
    ++k;
  }
}

}  // namespace
}  // namespace file_private_test

namespace file_private_test {
namespace {

// With nothing configured the other steps are skipped, but the style table is sent all the same,
// empty, so the configuration's list of styles applies even when it has no entries.
TEST(Init, EmptyConfigurationSetsOnlyTheEmptyStyleTable) {
  auto& robot = grpc_test::arm(true);
  auto r = test_support::run(pcs::init(grpc_test::server(true), robotc::Configuration()));
  ASSERT_TRUE(r);
  EXPECT_EQ(robot.controller.texts_without_sleeps(),
            std::vector<std::string>{"LedCmd(SetLedStyles(LedStyles { styles: {} }))"});
}

TEST(Init, StyleOfANumberThatIsNoRobotStateRefusesTheConfiguration) {
  auto& robot = grpc_test::arm(true);
  // One below the range, one above it, and a number far outside; 0 and 12, the ends accepted, are
  // tried after the loop.
  for (const int mode : {-1, 13, 255}) {
    SCOPED_TRACE(mode);
    robotc::Configuration c;
    // The gravity step would come first. That it sends nothing shows that the styles are checked
    // before any command goes out, so a refused configuration is not applied in part.
    c.mutable_install_direction()->set_direction(1);
    // A valid style ahead of the bad one, so a check of the first entry alone would not be enough.
    c.add_styles()->set_robot_mode(0);
    c.add_styles()->set_robot_mode(mode);
    auto r = test_support::run(pcs::init(grpc_test::server(true), c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 3);
    EXPECT_EQ(r.error().message, "robot_mode");
    EXPECT_TRUE(robot.controller.texts().empty());
  }
  robotc::Configuration c;
  c.add_styles()->set_robot_mode(0);
  c.add_styles()->set_robot_mode(12);
  ASSERT_TRUE(test_support::run(pcs::init(grpc_test::server(true), c)));
  EXPECT_EQ(robot.controller.names(), std::vector<std::string>{"SetLedStyles"});
}

// A payload with a mass but no centre of gravity ends the call at that step. Unlike a refusal by
// the controller, which lets later steps run, this leaves the collision detector, the button and
// the styles unsent, while gravity and tool stay applied.
TEST(Init, PayloadWithoutCogStopsAfterGravityAndTcp) {
  auto& robot = grpc_test::arm(true);
  robotc::Configuration c;
  c.mutable_install_direction()->set_direction(1);
  c.mutable_tcp()->mutable_position()->set_x(0.1);
  c.mutable_payload()->set_mass(2.0);
  c.mutable_collision_detector()->set_enable(true);
  c.mutable_button_config()->set_btn_flan_2(true);
  auto r = test_support::run(pcs::init(grpc_test::server(true), c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 3);
  EXPECT_EQ(r.error().message, "cog");
  // Direction 1 gives +9.8 along z, the same vector that install_gravity(1) returns, and the
  // tool's missing rotation arrives as zero angles.
  EXPECT_EQ(robot.controller.texts_without_sleeps(),
            (std::vector<std::string>{"MotionCmd(Gravity([0.0, 0.0, 9.8]))",
                                      "MotionCmd(Tcp(vqz_transform { rotation: vqz_euler_zyx { alpha: 0.0, beta: 0.0, "
                                      "gamma: 0.0 }, pose: vqz_translation { x: 0.1, y: 0.0, z: 0.0 } }))"}));
}

// A refused step does not stop the steps after it, and the first refusal is the answer, as a public call answers
// its refusal: a tool refused under a pending move (the controller's Faild(Moving)) must not read as taken.
TEST(Init, ARefusedToolIsTheAnswerAndTheStepsAfterItStillRun) {
  auto& robot = grpc_test::arm(true);
  grpc_test::refuse(robot, "Tcp",
                    controller::cmd::state::CmdState::faild(controller::cmd::state::CmdError::Kind::Moving));
  robotc::Configuration c;
  c.mutable_tcp()->mutable_position()->set_z(0.1);
  c.mutable_cartesian_config()->set_max_v(0.5);
  c.mutable_cartesian_config()->set_max_acc(1.5);
  auto r = test_support::run(pcs::init(grpc_test::server(true), c));
  // The robot is shared between tests, so the refusal is removed before the first fatal check,
  // which could leave the test early.
  robot.controller.set_handler(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 10);
  EXPECT_EQ(r.error().message, "Cmd(Faild(Moving))");
  // The limits and the styles follow the refused tool, yet the answer above is the tool's error
  // and not the success of the last step.
  EXPECT_EQ(robot.controller.names(), (std::vector<std::string>{"Tcp", "CartesianLimit", "SetLedStyles"}));
}

TEST(Init, EveryStepRunsWhateverTheOneBeforeAnswered) {
  auto& robot = grpc_test::arm(true);
  controller::status::Status s;  // analog pins 0 to 3 on the box and the extension
  s.robot_ai_mode = s.robot_ao_mode = s.extra_ai_mode = s.extra_ao_mode = {0, 0, 0, 0};
  grpc_test::publish(true, s);
  // Clears what the fake recorded so far, so that the exact list compared below holds the commands
  // of init alone.
  robot.controller.clear();
  robotc::Configuration c;
  c.mutable_install_direction()->set_direction(3);  // no gravity for it
  c.mutable_payload()->set_mass(1.5);
  c.mutable_payload()->mutable_cog()->set_z(0.05);
  c.mutable_collision_detector()->set_enable(false);
  // Disabled with an action set: the command must say action None, whatever the number is.
  c.mutable_collision_detector()->set_action(2);
  c.mutable_collision_torque_diff()->add_diffs(1.5);
  c.mutable_joint_configs();  // present and empty: refused by the robot handle, the steps after it still run
  c.mutable_cartesian_config()->set_max_v(0.5);
  c.mutable_cartesian_config()->set_max_acc(1.5);
  auto* aio = c.add_robot_aio_in_config();
  // 65537 is 65536 + 1, so cut to 16 bits it would become 1 and change a real pin. The wide number
  // has to be checked before it is narrowed.
  aio->set_pin(65537);  // names no pin: skipped
  aio->set_mode(3);
  aio = c.add_robot_aio_in_config();
  aio->set_pin(1);
  aio->set_mode(3);
  // No mode is given, so the default 0 is sent; the device number 2 in the command sets the
  // extension apart from the box, which is 0.
  c.add_extra_robot_aio_out_config()->set_pin(2);
  // A style with neither colours nor light settings still gives a full entry: four colours of
  // value 0, which print as Red, and the voice off.
  c.add_styles()->set_robot_mode(5);
  c.mutable_button_config()->set_btn_flan_2(true);
  // Neither this flag nor the zeros below appear among the expected commands.
  c.set_enable_dds(true);
  c.add_zeros(1.0);
  auto r = test_support::run(pcs::init(grpc_test::server(true), c));
  ASSERT_FALSE(r);  // the first refusal is the answer
  EXPECT_EQ(r.error().code, 10);
  EXPECT_EQ(r.error().message, "Custom(\"set_joint_limit: 0 limits for 6 joints\")");
  // The refused joint limits belong between the torque differences and the Cartesian limit. They
  // leave no command, and the five steps after them all appear.
  EXPECT_EQ(robot.controller.texts_without_sleeps(),
            (std::vector<std::string>{
                "MotionCmd(SetPayload { mass: Some(1.5), cog: Some([0.0, 0.0, 0.05]) })",
                "MotionCmd(CollisionDetector(CollisionDetector { action: None, pause_time: 0, sensitivity: 0 }))",
                "MotionCmd(CollisionTorqueDiff([1.5]))",
                "MotionCmd(CartesianLimit(CartesianLimit { max_a: 1.5, max_v: 0.5, eq_radius: 0.0 }))",
                "IoCmd(SetAiMode { device: 0, pin: 1, mode: 1 })",  // ROBOT, pin 1 (65537 skipped), mode 3 -> 1
                "IoCmd(SetAoMode { device: 2, pin: 2, mode: 0 })",  // EXTRA
                "LedCmd(SetLedStyles(LedStyles { styles: {5: LedStyle { led: Some(LedData { mode: HoldLed, speed: "
                "HoldLedSpeed, colors: [Red, Red, Red, Red] }), voice: Off, volume: Mute }} }))",
                "ButtonCmd(Enable(ButtonIndex { device: FlangeBtn, pin: 1 }))"}));
}

}  // namespace
}  // namespace file_private_test

namespace file_private_test {
namespace {

// Script events: task events of tasks with an event id, and every prompt; each field where the stream puts it.
TEST(LuaEvents, TaskEventsWithAnEventIdAndEveryPromptMap) {
  namespace tev = task::event::ev;
  namespace iev = velmar::tool::interaction::ev;
  // The expected values in the names of the outgoing message; `index` and `id` change their
  // meaning with the kind of event.
  struct Want {
    int kind, id, state, code, index;
    std::string text;
  };
  struct C {
    task::event::Event e;
    std::optional<Want> want;
  };
  // Block texts are held by shared pointer to a constant string, so the table builds one for each
  // row.
  const auto block = [](const char* t) { return std::make_shared<const std::string>(t); };
  // The event id 9 lands in a different place for each kind: a state change puts it in `index` and
  // leaves `id` at 0, while a loop count puts it in `id` and its count 3 in `index`. Task states
  // differ too: success is code 6 for a task but state 2 for a block. With an event id of 0
  // nothing is sent, and standard output is dropped even with an id. The 4 appears in no result.
  const std::vector<C> cases{
      {tev::StateChange{"run", orvik::task::RUNNING, 4, 9}, Want{1, 0, 0, 1, 9, "run"}},
      {tev::StateChange{"ok", orvik::task::SUCCESS, 4, 9}, Want{1, 0, 0, 6, 9, "ok"}},
      {tev::StateChange{"bad", orvik::task::FAIL, 4, 9}, Want{1, 0, 0, 3, 9, "bad"}},
      {tev::StateChange{"", orvik::task::TaskState(11), 4, 9}, Want{1, 0, 0, 5, 9, ""}},
      {tev::StateChange{"", orvik::task::TaskState(14), 4, 9}, Want{1, 0, 0, 1, 9, ""}},
      {tev::StateChange{"", orvik::task::TaskState(10), 4, 9}, Want{1, 0, 0, 0, 9, ""}},
      {tev::StateChange{"run", orvik::task::RUNNING, 4, 0}, std::nullopt},
      {tev::LoopCount{"loop", 4, 9, 3}, Want{3, 9, 0, 0, 3, "loop"}},
      {tev::LoopCount{"loop", 4, 0, 3}, std::nullopt},
      {tev::BlockState{block("a = 1"), 4, 9, orvik::task::FAIL}, Want{0, 9, 3, 0, 0, "a = 1"}},
      {tev::BlockState{block("a = 1"), 4, 9, orvik::task::SUCCESS}, Want{0, 9, 2, 0, 0, "a = 1"}},
      {tev::BlockState{block("a = 1"), 4, 9, orvik::task::RUNNING}, Want{0, 9, 1, 0, 0, "a = 1"}},
      {tev::BlockState{block("a = 1"), 4, 0, orvik::task::RUNNING}, std::nullopt},
      {tev::Stdout{block("out"), 4, 9}, std::nullopt},
      {tev::NewTask{}, std::nullopt},
  };
  int k = 0;
  for (const auto& c : cases) {
    const auto got = pcs::lua_event(c.e);
    // Stops at the first mismatch, since the fields of a missing result or expectation cannot be
    // read.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << k;
    if (got) {
      EXPECT_EQ(got->kind(), c.want->kind) << k;
      EXPECT_EQ(got->id(), c.want->id) << k;
      EXPECT_EQ(got->state(), c.want->state) << k;
      EXPECT_EQ(got->code(), c.want->code) << k;
      EXPECT_EQ(got->index(), c.want->index) << k;
      EXPECT_EQ(got->text(), c.want->text) << k;
    }
    ++k;
  }

  // Prompts have no event id to filter on, so this overload returns the message itself and not an
  // optional.
  EXPECT_EQ(pcs::lua_event(iev::Alert{"a"}).kind(), 4);
  EXPECT_EQ(pcs::lua_event(iev::Confirm{"c"}).kind(), 5);
  EXPECT_EQ(pcs::lua_event(iev::Input{"i"}).text(), "i");
  // The two options have different keys and values, so the checks below catch a changed order as
  // well as a key swapped with its value.
  const auto option = pcs::lua_event(iev::Select{"pick", {{"a", "1"}, {"b", "2"}}, -2});
  EXPECT_EQ(option.kind(), 7);
  EXPECT_EQ(option.text(), "pick");
  EXPECT_EQ(option.index(), -2);  // the 16-bit number sign-extended
  // Fatal, as the two indexed reads below need both entries.
  ASSERT_EQ(option.params_size(), 2);
  EXPECT_EQ(option.params(0).key(), "a");
  EXPECT_EQ(option.params(1).value(), "2");
}

}  // namespace
}  // namespace file_private_test
