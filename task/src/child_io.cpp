/*
 * Gathers what a child process writes and how it ends. run_to_end reads both pipes at the same
 * time and polls for the exit only after both have ended, while stop alternates signals with polls
 * of limited length. The polling loops sleep on timers of the caller's executor. A Child passed by
 * reference must stay alive until the awaited call returns.
 */
#include "child_io.hpp"

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

namespace velmar::tool::child {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// UTF-8 continuation bytes start with the bits 10: 0xA9 matches, the lead byte 0xC3 does not.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string read_available(int fd, std::size_t max) {
  std::string out;
  if (fd < 0) return out;
  std::array<char, kChunk> buf;
  while (out.size() < max) {
    const std::size_t want = std::min(buf.size(), max - out.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, and a negative result may just be an empty non-blocking pipe;
    // both keep what was read so far.
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

void append_capped(std::string& text, std::string_view more) {
  text.append(more);
  if (text.size() <= kOutputCap) return;
  // Moving the cut past continuation bytes keeps the text from starting inside a character. One
  // byte over the cap gives cut 1; if byte 1 is a continuation byte, cut becomes 2 and the text
  // ends one byte under the cap.
  std::size_t cut = text.size() - kOutputCap;
  while (cut < text.size() && continuation(static_cast<unsigned char>(text[cut]))) ++cut;
  text.erase(0, cut);
}

std::int32_t exit_code(const util::process::Exit& e) noexcept {
  if (e.signal != 0 || e.code < 0) return kNoCode;
  return e.code;
}

bool wait_failed(const util::process::Exit& e) noexcept { return e.signal == 0 && e.code < 0; }

std::string status_text(const util::process::Exit& e) {
  if (e.signal != 0) return "signal: " + std::to_string(e.signal);
  return "exit status: " + std::to_string(e.code);
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return util::process::os_error_text(ec.value());
  }
  return ec.message();
}

namespace {

asio::awaitable<void> read_all(asio::posix::stream_descriptor& d, std::string& into) {
  if (!d.is_open()) co_return;
  std::array<char, kChunk> buf;
  for (;;) {
    boost::system::error_code ec;
    // redirect_error stores the error in ec instead of throwing, so the end of the stream leaves
    // the loop normally.
    const std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    into.append(buf.data(), n);
    // A chatty program keeps only its latest output: cut to the cap once twice the cap has come, so the text
    // is moved once per megabyte rather than once per chunk.
    if (into.size() > 2 * kOutputCap || ec) append_capped(into, {});
    if (ec) co_return;  // the end of the stream, or a read error: what came so far is kept
  }
}

}  // namespace

asio::awaitable<Finished> run_to_end(util::process::Child child) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex);
  asio::posix::stream_descriptor err(ex);
  if (child.stdout_fd() >= 0) out.assign(child.release_stdout());
  if (child.stderr_fd() >= 0) err.assign(child.release_stderr());
  Finished f;
  // Both pipes must be drained together: a child blocked on writing to a full stderr pipe would
  // never close stdout, and reading them in turn would hang.
  co_await (read_all(out, f.out) && read_all(err, f.err));
  f.exit = co_await wait_exit(child);
  co_return f;
}

asio::awaitable<util::process::Exit> wait_exit(util::process::Child& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = 1ms;
  for (;;) {
    if (auto e = child.try_wait()) co_return *e;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
}

namespace {

asio::awaitable<std::optional<util::process::Exit>> wait_exit_for(util::process::Child& child,
                                                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = 1ms;
  for (;;) {
    if (auto e = child.try_wait()) co_return e;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return std::nullopt;
    // The last sleep is trimmed to the deadline: with a limit of 100 ms the pauses are about 1, 2,
    // 4, 8, 16, 32 and then 37 rather than 50, followed by one final poll.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
}

}  // namespace

asio::awaitable<util::process::Exit> stop(util::process::Child& child, std::chrono::milliseconds grace) {
  static constexpr std::array<int, 2> kSteps{SIGHUP, SIGTERM};
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    child.signal_group(kSteps[i]);
    if (auto e = co_await wait_exit_for(child, grace)) co_return *e;
  }
  // SIGKILL cannot be caught or ignored, so the wait after it needs no limit.
  child.signal_group(SIGKILL);
  co_return co_await wait_exit(child);
}

}  // namespace velmar::tool::child
