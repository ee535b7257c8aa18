/*
 * Keeps the controller's in-memory status filled from the config and saves two parts of it to
 * disk: the joint pose and a CAN instability count. save_db puts values into lock-free slots of a
 * shared link, and a separate "status_db" thread takes them out and does the file writes, so disk
 * time stays out of the caller. On construction the pose is read back from the main file, or from
 * the backup if that fails. Closing the link and joining the thread, on destruction or move
 * assignment, writes out what is still queued.
 */
#include "controller/common/my_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "controller/cmd/notify.hpp"
#include "orvik/system.pb.h"
#include "proto/debug.hpp"
#include "proto/posture.hpp"
#include "proto/identity.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/thread.hpp"

namespace controller::common::status {

namespace {
constexpr std::string_view kTarget = "controller::common::status";
constexpr std::chrono::milliseconds kPassPause{20};

// Converts radians to file units, where pi is 32768: 1.0 rad is 10430.37 and is stored as 10430.
// One unit is about 0.0001 rad, which bounds what a save and reload can lose at ordinary angles.
std::int64_t to_units(double rad) noexcept {
  const double v = rad * 32768.0 / std::numbers::pi;
  // NaN has to go first: both range checks below are false for it, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, hence >= and
  // not >.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

/// A field of the pose file: an optional sign and digits only, a signed 64-bit number.
std::optional<std::int64_t> parse_field(std::string_view f) noexcept {
  // Two spaces in a row, or the end of a text that ends in a space, give an empty field; f[0] must
  // not be read then.
  if (f.empty()) return std::nullopt;
  std::size_t start = 0;
  if (f[0] == '+' || f[0] == '-') start = 1;
  if (start == f.size()) return std::nullopt;
  for (std::size_t i = start; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  // from_chars takes a leading '-' but not '+'.
  const char* first = f.data() + (f[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(first, f.data() + f.size(), v);
  // A number beyond 64 bits sets ec, so it is refused rather than clamped.
  if (ec != std::errc{} || end != f.data() + f.size()) return std::nullopt;
  return v;
}

// Strict check: refuses stray or missing continuation bytes, overlong forms, surrogates and code
// points above 0x10FFFF. Empty text is valid.
bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The text ends inside a sequence.
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The shortest encoding is required: C0 80 decodes to 0 with n == 1, which is below 0x80 and
    // so refused. ED A0 80 decodes to 0xD800, a surrogate.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

/// The process's file-creation mask, read without changing it (022 when it cannot be read).
unsigned creation_mask() {
  // Read once, by the first caller; a later change of the process's mask is not picked up.
  static const unsigned mask = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        unsigned m = 0;
        const std::string_view v = std::string_view(line).substr(6);
        const auto first = v.find_first_not_of(" \t");
        if (first == std::string_view::npos) break;
        // The value is octal text: "0022" must become 022, not decimal 22.
        const auto [end, ec] = std::from_chars(v.data() + first, v.data() + v.size(), m, 8);
        if (ec == std::errc{}) return m & 0777u;
        break;
      }
    }
    return 022u;
  }();
  return mask;
}

// Best effort: a failed open or write is dropped without a log line, and a write that fails midway
// can leave a partial line.
void append_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      break;
    }
    // write may take fewer bytes than asked; go on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

/// Writes both pose files. A failed write leaves the file's previous content; the next save writes both files
/// again. `failing` (the writer's own) is set while writes fail, so a lasting fault is logged once, not at every
/// save, and its end once.
void write_pose_files(const std::filesystem::path& main, const std::filesystem::path& backup, std::string_view text,
                      bool& failing) {
  // The mode an ordinary create would give: with mask 022 it is 0644.
  const unsigned mode = 0666u & ~creation_mask();
  bool ok = true;
  for (const std::filesystem::path* file : {&main, &backup}) {
    const std::filesystem::path& path = *file;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (auto w = util::fs::write_file_atomic(path, text, mode); !w) {
      // ok is still true only before the first failure of this call, so when both files fail just
      // the first is logged.
      if (!failing && ok) {
        util::log::warn(kTarget, "failed to save joint_pose to {}: {}", path.native(), w.error().message());
      }
      ok = false;
    }
  }
  if (ok && failing) util::log::info(kTarget, "joint_pose saved again");
  failing = !ok;
}

}  // namespace

// Each number is followed by a space, the last one too: {0, 1.0} becomes "0 10430 ". parse_pose
// reads this form back.
std::string pose_text(std::span<const double> joints) {
  std::string out;
  for (double j : joints) fmt::format_to(std::back_inserter(out), "{} ", to_units(j));
  return out;
}

// Reads the first n fields and ignores what follows, so the trailing space of pose_text does no
// harm. One bad field refuses the whole text; a newline stuck to a number counts as bad. With n ==
// 0 the result is an empty pose.
std::optional<JointList> parse_pose(std::string_view text, std::size_t n) {
  JointList out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos > text.size()) return std::nullopt;  // fewer fields than joints
    const std::size_t space = text.find(' ', pos);
    const std::string_view field =
        text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    const auto v = parse_field(field);
    if (!v) return std::nullopt;
    if (!out.push_back(static_cast<double>(*v) * std::numbers::pi * (1.0 / 32768.0))) return std::nullopt;
    // One past the end marks the text as used up. For "5" and n == 2, pos becomes 2, and the check
    // at the top of the next round stops before substr is called out of range.
    pos = space == std::string_view::npos ? text.size() + 1 : space + 1;
  }
  return out;
}

std::filesystem::path pose_file(bool backup) {
  return util::paths::sys(backup ? "/data/data/rc/pos.dat.1" : "/data/data/rc/pos.dat");
}

std::filesystem::path can_log_file() { return util::paths::sys("/data/user/file/.log/can.log"); }

namespace detail {

/// The hand-over to "status_db": one latest-value slot per key, each written by the controller thread with a
/// sequence lock (it never waits), read by the writer thread; and the files it writes, resolved once when the
/// record is built: the writer never looks at the data root again, so a record that outlives the root it was
/// built under (a test's) never writes under another one, least of all the machine's.
struct DbLink {
  DbLink() : pose(pose_file(false)), pose_backup(pose_file(true)), can_log(can_log_file()) {}

  // Word 0 holds the joint count, the others the bit patterns of the doubles.
  static constexpr std::size_t kPoseWords = ::controller::status::kMaxJoints + 1;

  // The count is odd while the words change and even when they are whole: from 4 it goes to 5,
  // then 6. This works for one putting thread only, since the count is loaded and stored, not
  // incremented atomically.
  void put_pose(const JointList& pose) noexcept {
    const std::uint32_t s = pose_seq.load(std::memory_order_relaxed);
    pose_seq.store(s + 1, std::memory_order_relaxed);
    // Keeps the word stores from being seen before the odd count; without it a reader could accept
    // a half-written pose.
    std::atomic_thread_fence(std::memory_order_release);
    pose_words[0].store(pose.size(), std::memory_order_relaxed);
    for (std::size_t i = 0; i < pose.size(); ++i) {
      pose_words[i + 1].store(std::bit_cast<std::uint64_t>(pose[i]), std::memory_order_relaxed);
    }
    // The release store publishes the words: a reader that sees this count also sees them.
    pose_seq.store(s + 2, std::memory_order_release);
    bell.notify();
  }
  /// The newest pose when one was put since `seen` (seen is moved on).
  std::optional<JointList> take_pose(std::uint32_t& seen) noexcept {
    for (;;) {
      const std::uint32_t s1 = pose_seq.load(std::memory_order_acquire);
      // Poses put between two takes overwrite each other; only the last one is returned.
      if (s1 == seen) return std::nullopt;
      if (s1 & 1u) continue;
      JointList pose;
      const std::size_t n = std::min<std::uint64_t>(pose_words[0].load(std::memory_order_relaxed), pose.capacity());
      for (std::size_t i = 0; i < n; ++i) {
        pose.push_back(std::bit_cast<double>(pose_words[i + 1].load(std::memory_order_relaxed)));
      }
      // Keeps the word loads ahead of the second look at the count, which shows whether a put ran
      // in between.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (pose_seq.load(std::memory_order_relaxed) != s1) continue;
      seen = s1;
      return pose;
    }
  }

  // Same protocol as put_pose, but with its own count, so a CAN put does not make a pose read
  // start over.
  void put_can(std::uint64_t clock_ms, std::uint64_t count) noexcept {
    const std::uint32_t s = can_seq.load(std::memory_order_relaxed);
    can_seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    can_words[0].store(clock_ms, std::memory_order_relaxed);
    can_words[1].store(count, std::memory_order_relaxed);
    can_seq.store(s + 2, std::memory_order_release);
    bell.notify();
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> take_can(std::uint32_t& seen) noexcept {
    for (;;) {
      const std::uint32_t s1 = can_seq.load(std::memory_order_acquire);
      if (s1 == seen) return std::nullopt;
      if (s1 & 1u) continue;
      const std::uint64_t a = can_words[0].load(std::memory_order_relaxed);
      const std::uint64_t b = can_words[1].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (can_seq.load(std::memory_order_relaxed) != s1) continue;
      seen = s1;
      return std::pair{a, b};
    }
  }

  void close() noexcept {
    // Set before the bell rings, so that the woken writer finds it.
    closed.store(true, std::memory_order_seq_cst);
    bell.notify();
  }

  const std::filesystem::path pose;
  const std::filesystem::path pose_backup;
  const std::filesystem::path can_log;
  /// The writer thread, joined by finish().
  std::optional<util::thread::JoinHandle<void>> writer;

  std::atomic<std::uint32_t> pose_seq{0};
  std::array<std::atomic<std::uint64_t>, kPoseWords> pose_words{};
  std::atomic<std::uint32_t> can_seq{0};
  std::array<std::atomic<std::uint64_t>, 2> can_words{};
  std::atomic<bool> closed{false};
  cmd::detail::Notifier bell;
};

namespace {
/// The writer thread: in each pass the CAN log line first, then both pose files; then a pause of 20 ms, so at
/// most one pose write pair reaches the disk per 20 ms whatever the cycle queues (once the link is closed, the
/// last pass follows at once).
void run_writer(std::shared_ptr<DbLink> link) {
  // Both start at the links' initial count of 0, so nothing is taken until the first put.
  std::uint32_t pose_seen = 0;
  std::uint32_t can_seen = 0;
  bool pose_failing = false;
  for (;;) {
    // Taken before the slots are read: a put that lands after the look but before the wait then
    // comes later than the mark and is not slept through.
    const std::uint32_t mark = link->bell.mark();
    auto can = link->take_can(can_seen);
    auto pose = link->take_pose(pose_seen);
    if (!can && !pose) {
      if (link->closed.load(std::memory_order_seq_cst)) {
        // A last look: what was put just before the close.
        can = link->take_can(can_seen);
        pose = link->take_pose(pose_seen);
        if (!can && !pose) return;
      } else {
        link->bell.wait(mark);
        continue;
      }
    }
    // One line per take, for example "1500: 3" for clock 1500 ms and count 3. Counts overwritten
    // before the take get no line.
    if (can) append_file(link->can_log, fmt::format("{}: {}\r\n", can->first, can->second));
    if (pose) write_pose_files(link->pose, link->pose_backup, pose_text(pose->span()), pose_failing);
    // A close during this pause is noticed only when it ends, so finish() can wait up to 20 ms
    // longer than the writes need.
    if (!link->closed.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(kPassPause);
  }
}

/// Closes the link and waits until "status_db" has written what was queued and ended.
void finish(const std::shared_ptr<DbLink>& link) noexcept {
  // A moved-from MyStatus has no link.
  if (!link) return;
  link->close();
  if (link->writer) link->writer->join();
}
}  // namespace

}  // namespace detail

MyStatus::MyStatus(const orvik_rc_config::Config& config) : db_(std::make_shared<detail::DbLink>()) {
  const auto& cfg = config.cfg;
  const std::size_t n = std::min<std::uint64_t>(cfg.joint_num, ::controller::status::kMaxJoints);
  // The baseline save_db measures movement from. It starts at zero and recovery_db_pose leaves it
  // alone.
  last_saved_pose.assign(n, 0.0);
  // The thread holds a share of the link while the link holds the thread's handle. This ring is
  // broken only when run_writer returns, which takes a close().
  db_->writer.emplace(
      util::thread::new_thread("status_db", [link = db_]() mutable { detail::run_writer(std::move(link)); }));

  // The robot identity.
  {
    orvik::system::RobotInfo info;
    // A failed load is only logged; the fields are then filled from whatever info holds.
    if (auto r = proto::identity::load(info); !r) {
      util::log::warn(kTarget, "failed to load robot_info:{}", proto::identity::display(r.error()));
    }
    auto& ri = status.robot_info;
    ri.name.assign(info.name());
    ri.mac.assign(info.mac());
    ri.box_model = info.box_model();
    ri.box_sn.assign(info.box_sn());
    ri.arm_model = info.arm_model();
    ri.arm_sn.assign(info.arm_sn());
  }

  auto& s = status;
  // Each command starts equal to its state, so the two agree from the start.
  s.joint_enabled.assign(n, false);
  s.joint_enable_cmd.assign(n, false);
  s.joint_brake.assign(n, true);
  s.joint_brake_cmd.assign(n, true);
  s.joint_inited.assign(n, true);
  s.joint_init_cmd.assign(n, true);
  // Must come before the recovery below, which fills only as many positions as these lists already
  // have.
  for (auto* list : {&s.joint_actual_pos, &s.joint_cmd_pos, &s.joint_cached_pos, &s.joint_actual_vel,
                     &s.joint_cmd_vel, &s.joint_actual_acc, &s.joint_cmd_acc, &s.joint_actual_torque,
                     &s.joint_cmd_torque, &s.joint_temp, &s.joint_voltage, &s.joint_current}) {
    list->assign(n, 0.0);
  }
  s.joint_limits.assign(std::span<const orvik_rc_config::JointLimit>(cfg.jnt_limit));
  s.dh_params.assign(std::span<const vqz_link_dh_config>(cfg.jnt_dh));
  s.servo_params.actual.assign(std::span<const orvik_rc_config::ServoParam>(cfg.jnt_servo));
  s.servo_params.target = s.servo_params.actual;
  s.collision_torque_diff.assign(std::span<const double>(cfg.jnt_torque_diff));
  s.gravity = {cfg.gravity.x, cfg.gravity.y, cfg.gravity.z};
  s.cart_limit = cfg.vqz_limit;

  // Counts above kMaxIo are cut to it. A mode list gets the count of its channel list, so one
  // index fits both.
  auto size_io = [](auto& list, std::uint64_t count) {
    list.assign(std::min<std::uint64_t>(count, ::controller::status::kMaxIo), {});
  };
  size_io(s.robot_dio_dir, cfg.robot_dio_num);
  size_io(s.robot_di, cfg.robot_di_num);
  size_io(s.robot_do, cfg.robot_do_num);
  size_io(s.robot_ai, cfg.robot_ai_num);
  size_io(s.robot_ai_mode, cfg.robot_ai_num);
  size_io(s.robot_ao, cfg.robot_ao_num);
  size_io(s.robot_ao_mode, cfg.robot_ao_num);
  size_io(s.robot_btn, cfg.robot_btn_num);
  size_io(s.extra_dio_dir, cfg.robot_extra_dio_num);
  size_io(s.extra_di, cfg.robot_extra_di_num);
  size_io(s.extra_do, cfg.robot_extra_do_num);
  size_io(s.extra_ai, cfg.robot_extra_ai_num);
  size_io(s.extra_ai_mode, cfg.robot_extra_ai_num);
  size_io(s.extra_ao, cfg.robot_extra_ao_num);
  size_io(s.extra_ao_mode, cfg.robot_extra_ao_num);
  size_io(s.shoulder_btn, cfg.shoulder_btn_num);
  size_io(s.flange_dio_dir, cfg.flange_dio_num);
  size_io(s.flange_di, cfg.flange_di_num);
  size_io(s.flange_do, cfg.flange_do_num);
  size_io(s.flange_btn, cfg.flange_btn_num);

  // The backup is read only if the main file fails; if both fail, the positions stay zero. The
  // writer is already running but idle, as nothing has been put yet, so it does not touch the
  // files during the read.
  if (!recovery_db_pose(false, n) && !recovery_db_pose(true, n)) {
    util::log::warn(kTarget, "can't recovery joint_pose");
  }
  if (util::log::enabled(util::log::Level::Info, kTarget)) {
    util::log::info(kTarget, "joint_pose: {}",
                    orvik_proto::debug::to_string(::controller::status::to_proto(s.joint_actual_pos)));
  }
}

// The link moves along, so the source is left without one: its destructor and save_db then do
// nothing.
MyStatus::MyStatus(MyStatus&&) noexcept = default;
MyStatus& MyStatus::operator=(MyStatus&& o) noexcept {
  if (this != &o) {
    // The old writer has to end before its link is replaced; otherwise its queued values would not
    // be waited for and its thread not joined.
    detail::finish(db_);
    status = o.status;
    last_saved_pose = o.last_saved_pose;
    db_ = std::move(o.db_);
  }
  return *this;
}

// Blocks until the writer has drained both slots and ended.
MyStatus::~MyStatus() { detail::finish(db_); }

// Returns false, with the status untouched, for a file that cannot be read, is not UTF-8 or has
// fewer than n good fields. Actual and commanded positions get the same values, so no difference
// between them appears at startup.
bool MyStatus::recovery_db_pose(bool backup, std::size_t n) {
  const auto text = util::fs::read_file(db_ ? (backup ? db_->pose_backup : db_->pose) : pose_file(backup));
  if (!text || !valid_utf8(*text)) return false;
  const auto pose = parse_pose(*text, n);
  if (!pose) return false;
  // Taken only when complete: a damaged file leaves the positions as they were.
  for (std::size_t i = 0; i < n && i < status.joint_actual_pos.size() && i < pose->size(); ++i) {
    status.joint_actual_pos[i] = (*pose)[i];
    status.joint_cmd_pos[i] = (*pose)[i];
  }
  return true;
}

// Queues the value named by key; unknown keys are ignored. Calls must come from one thread at a
// time, because the slots allow a single putter.
void MyStatus::save_db(std::string_view key) noexcept {
  if (!db_) return;
  if (key == "joint_pose") {
    const auto& actual = status.joint_actual_pos;
    const std::size_t m = std::min(last_saved_pose.size(), actual.size());
    if (m == 0) return;
    double largest = 0.0;
    // The largest move of a single joint counts, not the sum. A NaN difference is skipped, since
    // std::max keeps its first argument then.
    for (std::size_t i = 0; i < m; ++i) largest = std::max(largest, std::abs(actual[i] - last_saved_pose[i]));
    // Measured from the last queued pose, not the last call, so slow drift adds up until it is
    // saved.
    if (largest < kSaveThreshold) return;
    // Moved on when the pose is queued, whether or not the disk write succeeds later.
    last_saved_pose = actual;
    db_->put_pose(actual);
  } else if (key == "can_unstable") {
    // No threshold here: each call queues the count with the current clock.
    db_->put_can(status.clock_ms, status.can_unstable_count);
  }
}

}  // namespace controller::common::status
