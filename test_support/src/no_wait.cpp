#include "test_support/no_wait.hpp"

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <ctime>

namespace {
// A plain word in the static TLS block of the executable: the wrappers below may run before anything else
// of the thread is set up and must neither allocate nor lock.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t g_waits = 0;

inline void note_wait() noexcept { ++g_waits; }

#ifndef TEST_SUPPORT_NO_WAIT_COUNTING
// The next definition of a wrapped function (the C library's, or a sanitizer's interceptor in front of it),
// looked up once. No function-local static with a guard: the guard may itself take a lock.
void* next(std::atomic<void*>& slot, const char* name, const char* version = nullptr) noexcept {
  void* f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    if (version != nullptr) f = dlvsym(RTLD_NEXT, name, version);
    if (f == nullptr) f = dlsym(RTLD_NEXT, name);
    slot.store(f, std::memory_order_release);
  }
  return f;
}

#define TEST_SUPPORT_NEXT(name, ...)                                  \
  reinterpret_cast<decltype(&::name)>([]() noexcept {                 \
    static constinit std::atomic<void*> slot{nullptr};                \
    return next(slot, #name __VA_OPT__(, ) __VA_ARGS__);              \
  }())

bool is_futex_wait(long op) noexcept {
  switch (op & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_LOCK_PI2:
    case FUTEX_WAIT_REQUEUE_PI:
      return true;
    default:
      return false;
  }
}

bool is_wait_syscall(long number, long arg1) noexcept {
  switch (number) {
    case SYS_futex:
      return is_futex_wait(arg1);
#ifdef SYS_futex_waitv
    case SYS_futex_waitv:
#endif
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      return true;
    default:
      return false;
  }
}
#endif
}  // namespace

// Keeps this object in every link that names test_support, whether or not a test calls the counter.
extern "C" const int test_support_no_wait_anchor = 0;

#ifndef TEST_SUPPORT_NO_WAIT_COUNTING
extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_mutex_lock)(m);
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* abs) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_mutex_timedlock)(m, abs);
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* abs) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_mutex_clocklock)(m, clock, abs);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_rwlock_rdlock)(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_rwlock_wrlock)(l);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const timespec* abs) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_rwlock_timedrdlock)(l, abs);
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const timespec* abs) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_rwlock_timedwrlock)(l, abs);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t clock, const timespec* abs) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_rwlock_clockrdlock)(l, clock, abs);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t clock, const timespec* abs) noexcept {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_rwlock_clockwrlock)(l, clock, abs);
}

// The condition-variable functions exist in two versions; the current one is asked for by name.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_cond_wait, "GLIBC_2.3.2")(c, m);
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* abs) {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_cond_timedwait, "GLIBC_2.3.2")(c, m, abs);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const timespec* abs) {
  note_wait();
  return TEST_SUPPORT_NEXT(pthread_cond_clockwait)(c, m, clock, abs);
}

int sem_wait(sem_t* s) {
  note_wait();
  return TEST_SUPPORT_NEXT(sem_wait)(s);
}

int sem_timedwait(sem_t* s, const timespec* abs) {
  note_wait();
  return TEST_SUPPORT_NEXT(sem_timedwait)(s, abs);
}

int sem_clockwait(sem_t* s, clockid_t clock, const timespec* abs) {
  note_wait();
  return TEST_SUPPORT_NEXT(sem_clockwait)(s, clock, abs);
}

int nanosleep(const timespec* req, timespec* rem) {
  note_wait();
  return TEST_SUPPORT_NEXT(nanosleep)(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* req, timespec* rem) {
  note_wait();
  return TEST_SUPPORT_NEXT(clock_nanosleep)(clock, flags, req, rem);
}

int usleep(useconds_t us) {
  note_wait();
  return TEST_SUPPORT_NEXT(usleep)(us);
}

unsigned int sleep(unsigned int seconds) {
  note_wait();
  return TEST_SUPPORT_NEXT(sleep)(seconds);
}

// syscall() passes up to six register-sized arguments; all six are forwarded whatever the call used, as the
// C library's own syscall() reads them. Not instrumented: the trailing va_arg reads may reach past what the
// caller passed, into its frame.
[[gnu::no_sanitize_address]] long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  const long a0 = va_arg(ap, long);
  const long a1 = va_arg(ap, long);
  const long a2 = va_arg(ap, long);
  const long a3 = va_arg(ap, long);
  const long a4 = va_arg(ap, long);
  const long a5 = va_arg(ap, long);
  va_end(ap);
  if (is_wait_syscall(number, a1)) note_wait();
  return TEST_SUPPORT_NEXT(syscall)(number, a0, a1, a2, a3, a4, a5);
}

}  // extern "C"
#endif

namespace test_support {
std::size_t wait_count() noexcept { return g_waits; }
NoWaitScope::NoWaitScope() noexcept : start_(g_waits) {}
std::size_t NoWaitScope::waits() const noexcept { return g_waits - start_; }
}  // namespace test_support
