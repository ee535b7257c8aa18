/*
 * Starts named POSIX threads that run a move-only callable. The name and body travel in a
 * heap-allocated Start, passed through pthread_create as a raw pointer and taken back into a
 * unique_ptr on the new thread. An exception that leaves the body ends in util::panic with the
 * thread's name.
 */
#include "util/thread.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "util/panic.hpp"

namespace util::thread {
namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

extern "C" void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_current_name(start->name);
  try {
    start->body();
  } catch (const std::exception& e) {
    util::panic(fmt::format("uncaught exception in thread '{}': {}", start->name, e.what()));
  } catch (...) {
    util::panic(fmt::format("uncaught exception in thread '{}'", start->name));
  }
  return nullptr;
}

}  // namespace

namespace detail {

pthread_t spawn(std::string_view name, std::move_only_function<void()> body) {
  auto t = try_spawn(name, std::move(body));
  if (!t) util::panic("failed to create thread");
  return *t;
}

std::optional<pthread_t> try_spawn(std::string_view name, std::move_only_function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::string(name), std::move(body)});
  pthread_attr_t attr;
  pthread_t t{};
  bool ok = ::pthread_attr_init(&attr) == 0;
  if (ok) {
    // The chain stops at the first failure, and the attributes are destroyed whichever call
    // failed.
    ok = ::pthread_attr_setstacksize(&attr, kStackSize) == 0 &&
         ::pthread_create(&t, &attr, thread_main, start.get()) == 0;
    ::pthread_attr_destroy(&attr);
  }
  // The unique_ptr still owns Start here, so a failed start destroys the name and the body.
  if (!ok) return std::nullopt;
  start.release();  // owned by the new thread
  return t;
}

void join(pthread_t t) noexcept { ::pthread_join(t, nullptr); }
void detach(pthread_t t) noexcept { ::pthread_detach(t); }

}  // namespace detail

void set_current_name(std::string_view name) noexcept {
  char buf[16] = {};
  // Linux allows 16 bytes including the terminator and refuses longer names, so the name is cut to
  // 15; the zeroed buffer supplies the terminator.
  std::memcpy(buf, name.data(), std::min<std::size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string current_name() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace util::thread
