/*
 * Turns samples of joint motion into CSV rows and lets a background thread write them, so that the
 * code producing them does not wait for the disk. `write_tmpfile` creates the file, registers a
 * first `RowSender` on a shared `Queue` and then starts a detached writer. Senders push rows under
 * the queue's mutex; the writer pops them one at a time, formats them and writes with the mutex
 * released. The count of live senders decides the writer's end: at zero, with the queue empty, it
 * closes the file and fulfils `written`.
 */
#include "run_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log_targets.hpp"
#include "util/log.hpp"

namespace orvik_grpc::run_data {

namespace {

// The column order must match the order in which `format_row` appends its values.
constexpr std::string_view kHeader = "实时周期,关节,理论速度,反馈速度,理论位置,反馈位置,反馈力矩,电压,温度";

// Relaxed order is enough: callers need distinct numbers, not ordering with other memory.
std::atomic<std::uint64_t> g_counter{0};

// `write` may accept fewer bytes than asked, so the rest is offered again; on failure, part of the
// bytes may already be in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The mutex `m` guards the other fields; `cv` signals a new row or a departed sender.
struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<RunData> rows;
  std::size_t senders = 0;
  bool writer_gone = false;
};

// ---- number form -------------------------------------------------------------------------------------------

void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (v == 0) {
    // `v == 0` holds for both zeros, so the sign bit tells them apart.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest digits in scientific form "d[.ddd]e±x", then laid out as plain or exponent notation.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // `std::from_chars` does not accept a leading plus sign.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  // Examples: 0.01 gives digits "1" and point -1, so "0." plus one zero plus "1"; 12.5 gives "125"
  // and 2, so "12.5"; 1500 gives "15" and 4, so "1500.0".
  const int point = exp + 1;  // digits before the decimal point
  if (point > -5 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits.front();
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  // Printing the parsed number drops the padding of `to_chars`: "1e-06" becomes "1e-6".
  out += std::to_string(exp);
}

std::string_view header() { return kHeader; }

std::string format_row(const RunData& row) {
  std::string out;
  out.reserve(160);
  append_number(out, row.time);
  out += ',';
  // `joint` is promoted to int here, so it prints as a number, not a character.
  out += std::to_string(row.joint);
  for (double v : {row.target_speed, row.actual_speed, row.target_position, row.actual_position, row.actual_torque,
                   row.voltage, row.temperature}) {
    out += ',';
    append_number(out, v);
  }
  out += '\n';
  return out;
}

// ---- queue -------------------------------------------------------------------------------------------------

RowSender::RowSender(std::shared_ptr<Queue> q) : q_(std::move(q)) {
  if (q_) {
    std::lock_guard l(q_->m);
    ++q_->senders;
  }
}
RowSender::RowSender(const RowSender& o) : RowSender(o.q_) {}
RowSender& RowSender::operator=(const RowSender& o) {
  if (this != &o) {
    close();
    *this = RowSender(o);
  }
  return *this;
}
// The count stays as it is: the emptied source no longer counts, and its `close` does nothing.
RowSender::RowSender(RowSender&& o) noexcept : q_(std::move(o.q_)) {}
RowSender& RowSender::operator=(RowSender&& o) noexcept {
  if (this != &o) {
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}
RowSender::~RowSender() { close(); }

void RowSender::close() {
  if (!q_) return;
  {
    std::lock_guard l(q_->m);
    --q_->senders;
  }
  // The writer may be asleep with an empty queue and must wake to see the count reach zero.
  q_->cv.notify_all();
  q_.reset();
}

bool RowSender::send(const RunData& row) const {
  if (!q_) return false;
  {
    std::lock_guard l(q_->m);
    if (q_->writer_gone) return false;
    q_->rows.push_back(row);
  }
  q_->cv.notify_one();
  return true;
}

// ---- file --------------------------------------------------------------------------------------------------

Status io_status(int err, std::string text) {
  int code = 2;  // Unknown
  switch (err) {
    case ENOENT: code = 5; break;                // NotFound
    case EACCES: case EPERM: code = 7; break;    // PermissionDenied
    case EEXIST: code = 6; break;                // AlreadyExists
    case ETIMEDOUT: code = 4; break;             // DeadlineExceeded
    case ECONNREFUSED: case ECONNRESET: case EPIPE: case ENOTCONN: code = 14; break;  // Unavailable
    default: break;
  }
  return Status{code, std::move(text)};
}

std::expected<TmpFile, Status> write_tmpfile(std::string_view prefix) {
  std::string dir = "/tmp";
  if (const char* t = std::getenv("TMPDIR")) dir = t;
  const auto pid = static_cast<unsigned long>(::getpid());
  std::string path;
  int fd = -1;
  for (;;) {
    const std::uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed);
    // No separator stands between the two numbers, so pid 1 with counter 0x23 and pid 0x12 with
    // counter 3 both end in "123"; the exclusive open catches such a clash and the next counter is
    // tried.
    const std::string name = fmt::format("{}{:x}{:x}", prefix, pid, n);
    path = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    // O_EXCL|O_NOFOLLOW: never opens a file or link that someone placed under the name beforehand.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    // Saved at once, since later calls may overwrite `errno`.
    const int err = errno;
    if (err == EEXIST) continue;
    return std::unexpected(
        io_status(err, fmt::format("error creating file \"{}\": {} (os error {})", path, std::strerror(err), err)));
  }

  auto q = std::make_shared<Queue>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> written = done->get_future().share();
  RowSender sender(q);
  std::thread([q, fd, done, path] {
    bool first = true;
    bool failing = false;
    std::unique_lock l(q->m);
    for (;;) {
      // Rows are checked before the end, so those queued before the last sender left are still
      // written.
      q->cv.wait(l, [&] { return !q->rows.empty() || q->senders == 0; });
      if (q->rows.empty()) break;
      const RunData row = q->rows.front();
      q->rows.pop_front();
      l.unlock();
      std::string bytes;
      if (first) {
        bytes += kHeader;
        bytes += '\n';
      }
      bytes += format_row(row);
      // A row that cannot be written is skipped; the test never learns of it.
      if (write_all(fd, bytes)) {
        first = false;
      } else if (!failing) {
        // Stays set, so only the first failure is logged.
        failing = true;
        util::log::warn(kCsvTarget, "write {}: {}", path, std::strerror(errno));
      }
      l.lock();
    }
    q->writer_gone = true;
    l.unlock();
    ::fsync(fd);
    ::close(fd);
    // Anyone waiting on `written` must first let go of every sender, `TmpFile::rows` included, or
    // the wait does not end.
    done->set_value();
  }).detach();
  return TmpFile{std::move(path), std::move(sender), std::move(written)};
}

}  // namespace orvik_grpc::run_data
