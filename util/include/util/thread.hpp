#pragma once
// Named operating-system threads with a 2 MiB stack.
//   util::thread::new_thread("ch_status", [rx = std::move(rx)]() mutable { forward(rx); });  // detached
#include <functional>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace util::thread {

/// Stack size of every thread created here.
inline constexpr std::size_t kStackSize = 2 * 1024 * 1024;

namespace detail {
/// Starts a joinable thread named `name` (cut to 15 bytes) running `body`. An exception escaping `body` takes
/// the panic path; a thread that cannot be created panics with "failed to create thread".
pthread_t spawn(std::string_view name, std::move_only_function<void()> body);
/// As spawn, but reports a thread that cannot be created as nullopt instead of panicking.
std::optional<pthread_t> try_spawn(std::string_view name, std::move_only_function<void()> body);
void join(pthread_t t) noexcept;
void detach(pthread_t t) noexcept;
}  // namespace detail

/// The owner of a running thread. Dropping the handle detaches the thread.
template <class T>
class JoinHandle {
 public:
  JoinHandle(pthread_t t, std::shared_ptr<std::optional<T>> result) : t_(t), result_(std::move(result)) {}
  JoinHandle(JoinHandle&& o) noexcept : t_(o.t_), joinable_(std::exchange(o.joinable_, false)), result_(std::move(o.result_)) {}
  JoinHandle& operator=(JoinHandle&&) = delete;
  JoinHandle(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  /// Waits for the thread's end and returns the body's result.
  T join() {
    joinable_ = false;
    detail::join(t_);
    return std::move(**result_);
  }
  void detach() noexcept {
    if (std::exchange(joinable_, false)) detail::detach(t_);
  }
  pthread_t native_handle() const noexcept { return t_; }

 private:
  pthread_t t_;
  bool joinable_ = true;
  std::shared_ptr<std::optional<T>> result_;
};

template <>
class JoinHandle<void> {
 public:
  explicit JoinHandle(pthread_t t) : t_(t) {}
  JoinHandle(JoinHandle&& o) noexcept : t_(o.t_), joinable_(std::exchange(o.joinable_, false)) {}
  JoinHandle& operator=(JoinHandle&&) = delete;
  JoinHandle(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }
  void join() {
    joinable_ = false;
    detail::join(t_);
  }
  void detach() noexcept {
    if (std::exchange(joinable_, false)) detail::detach(t_);
  }
  pthread_t native_handle() const noexcept { return t_; }

 private:
  pthread_t t_;
  bool joinable_ = true;
};

/// Starts a thread named `name` that runs `body` once and returns its handle. Thread: any; allocates.
template <class F>
auto new_thread(std::string_view name, F&& body) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  if constexpr (std::is_void_v<R>) {
    return JoinHandle<void>(detail::spawn(name, std::forward<F>(body)));
  } else {
    auto result = std::make_shared<std::optional<R>>();
    pthread_t t = detail::spawn(name, [result, f = std::forward<F>(body)]() mutable { result->emplace(f()); });
    return JoinHandle<R>(t, std::move(result));
  }
}

/// Sets the calling thread's name (cut to 15 bytes).
void set_current_name(std::string_view name) noexcept;

/// The calling thread's name.
std::string current_name();

}  // namespace util::thread
