#include "test_support/no_alloc.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "sanitizer.hpp"

namespace {
// Plain words in the static TLS block of the executable: reading them never allocates, so the counting
// functions below may run inside the allocator.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t g_allocations = 0;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t g_frees = 0;

inline void note_alloc() noexcept { ++g_allocations; }
inline void note_free() noexcept { ++g_frees; }
}  // namespace

// Keeps this object in every link that names test_support, whether or not a test calls the counters.
extern "C" const int test_support_no_alloc_anchor = 0;

#if TEST_SUPPORT_SANITIZER_ALLOCATOR
// The sanitizer owns malloc and operator new; a second definition here would split the heap in two. It calls
// these hooks on every allocation and free it serves (a realloc is one of each), ThreadSanitizer's not on all:
// see below.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t) { note_alloc(); }
void on_free(const volatile void* p) {
  if (p != nullptr) note_free();
}
[[gnu::constructor(101)]] void install_hooks() {
  if (__sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) == 0) std::abort();
}
}  // namespace

#if defined(__SANITIZE_THREAD__) || defined(ORVIK_THREAD_SANITIZER)
// ThreadSanitizer's runtime calls the hooks for malloc, calloc, realloc, operator new and free, but not for the
// aligned entry points (aligned_alloc, posix_memalign, memalign, valloc, pvalloc). These are replaced here and
// forward to the runtime's own, and count an allocation unless the hook already did (a runtime that calls it).
// Their frees go through free and its hook.
namespace {
constinit std::atomic<void*> g_next_aligned_alloc{nullptr};
constinit std::atomic<void*> g_next_posix_memalign{nullptr};
constinit std::atomic<void*> g_next_memalign{nullptr};
constinit std::atomic<void*> g_next_valloc{nullptr};
constinit std::atomic<void*> g_next_pvalloc{nullptr};

template <class F>
F next_alloc(std::atomic<void*>& slot, const char* name) noexcept {
  void* f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) std::abort();
    slot.store(f, std::memory_order_release);
  }
  return reinterpret_cast<F>(f);
}

#define TEST_SUPPORT_NEXT_ALLOC(name) next_alloc<decltype(&::name)>(g_next_##name, #name)

// Looked up before main: the lookup allocates and frees, which would count in the scope of the first call.
[[gnu::constructor(101)]] void look_up_aligned_entry_points() {
  (void)TEST_SUPPORT_NEXT_ALLOC(aligned_alloc);
  (void)TEST_SUPPORT_NEXT_ALLOC(posix_memalign);
  (void)TEST_SUPPORT_NEXT_ALLOC(memalign);
  (void)TEST_SUPPORT_NEXT_ALLOC(valloc);
  (void)TEST_SUPPORT_NEXT_ALLOC(pvalloc);
}

// Counts the allocation `p` made through a runtime entry point that may or may not have called the hook.
void* counted(void* p, std::size_t before) noexcept {
  if (p != nullptr && g_allocations == before) note_alloc();
  return p;
}
}  // namespace

extern "C" {
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  const auto next = TEST_SUPPORT_NEXT_ALLOC(aligned_alloc);
  const std::size_t before = g_allocations;
  return counted(next(align, n), before);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  const auto next = TEST_SUPPORT_NEXT_ALLOC(posix_memalign);
  const std::size_t before = g_allocations;
  const int r = next(out, align, n);
  if (r == 0) (void)counted(*out, before);
  return r;
}

void* memalign(std::size_t align, std::size_t n) noexcept {
  const auto next = TEST_SUPPORT_NEXT_ALLOC(memalign);
  const std::size_t before = g_allocations;
  return counted(next(align, n), before);
}

void* valloc(std::size_t n) noexcept {
  const auto next = TEST_SUPPORT_NEXT_ALLOC(valloc);
  const std::size_t before = g_allocations;
  return counted(next(n), before);
}

void* pvalloc(std::size_t n) noexcept {
  const auto next = TEST_SUPPORT_NEXT_ALLOC(pvalloc);
  const std::size_t before = g_allocations;
  return counted(next(n), before);
}
}  // extern "C"
#endif

#else
// Without a sanitizer the executable's own definitions replace the C library's allocator entry points for
// every caller (operator new, the C library itself, Eigen, KDL); each forwards to glibc's allocator.
extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void __libc_free(void*) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;
void* __libc_valloc(std::size_t) noexcept;
void* __libc_pvalloc(std::size_t) noexcept;

void* malloc(std::size_t n) noexcept {
  note_alloc();
  return __libc_malloc(n);
}

void free(void* p) noexcept {
  if (p != nullptr) note_free();
  __libc_free(p);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
  note_alloc();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t n) noexcept {
  if (p == nullptr) {
    note_alloc();
  } else if (n == 0) {
    note_free();  // glibc frees the block and returns null
  } else {
    note_alloc();
    note_free();
  }
  return __libc_realloc(p, n);
}

void* reallocarray(void* p, std::size_t n, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0 || align == 0) return EINVAL;
  note_alloc();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  note_alloc();
  return __libc_memalign(align, n);
}

void* memalign(std::size_t align, std::size_t n) noexcept {
  note_alloc();
  return __libc_memalign(align, n);
}

void* valloc(std::size_t n) noexcept {
  note_alloc();
  return __libc_valloc(n);
}

void* pvalloc(std::size_t n) noexcept {
  note_alloc();
  return __libc_pvalloc(n);
}
}  // extern "C"
#endif

namespace test_support {
std::size_t allocation_count() noexcept { return g_allocations; }
std::size_t free_count() noexcept { return g_frees; }
NoAllocScope::NoAllocScope() noexcept : start_allocs_(g_allocations), start_frees_(g_frees) {}
std::size_t NoAllocScope::allocations() const noexcept { return g_allocations - start_allocs_; }
std::size_t NoAllocScope::frees() const noexcept { return g_frees - start_frees_; }
}  // namespace test_support
