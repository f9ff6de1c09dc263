// Counts heap allocations made by the threads that ask for it: how many (for
// the benchmarks that show a frame path allocates nothing per frame), and how
// many bytes (for the tests that show a decoder refuses a hostile image
// without a large allocation).
//
// A thread counts only while its thread-local flag is set. Include it in
// exactly one source file of a program, after every other header: it defines
// functions of the allocator.
// - Normal builds: replaces the global operator new and wraps malloc, calloc,
//   realloc, posix_memalign and aligned_alloc (C libraries such as libjpeg
//   included). A counting thread can also have requests above a cap refused
//   (null, or std::bad_alloc from new), so a test of a fault that would
//   allocate gigabytes fails quickly instead of taking the machine's memory.
// - Sanitizer builds, whose runtime owns the allocator: the same counts come
//   from the sanitizer's allocation hooks; the cap is not applied there.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVTEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVTEST_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace kvtest {
inline thread_local bool t_counting = false;
inline std::atomic<long long> g_allocations{0};

// This thread's bytes while counting: held now (allocated minus freed, so it
// may go below zero when older blocks are freed), the most held at any
// moment, and the largest single request (refused ones included).
struct byte_counts {
  long long held = 0;
  long long peak = 0;
  std::size_t largest_request = 0;
};
inline thread_local byte_counts t_bytes;
inline thread_local std::size_t t_refuse_above = 0;  // 0: no cap

inline void note_request(std::size_t n) {
  if (t_counting) t_bytes.largest_request = std::max(t_bytes.largest_request, n);
}
inline void note_allocation(std::size_t held_bytes) {
  if (!t_counting) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  t_bytes.held += static_cast<long long>(held_bytes);
  t_bytes.peak = std::max(t_bytes.peak, t_bytes.held);
}
inline void note_free(std::size_t held_bytes) {
  if (t_counting) t_bytes.held -= static_cast<long long>(held_bytes);
}
// Whether a request must be refused (the cap; never in sanitizer builds).
inline bool refused(std::size_t n) {
  note_request(n);
#ifdef KVTEST_SANITIZER_ALLOCATOR
  return false;
#else
  return t_counting && t_refuse_above != 0 && n > t_refuse_above;
#endif
}

// Counts this thread's allocations while it lives; the byte counts start
// from zero.
class counting_scope {
 public:
  counting_scope() {
    t_bytes = byte_counts();
    t_counting = true;
  }
  ~counting_scope() {
    t_counting = false;
    t_refuse_above = 0;
  }
  counting_scope(const counting_scope&) = delete;
  counting_scope& operator=(const counting_scope&) = delete;

  // Refuses this thread's requests of more than bytes from now on.
  void refuse_above(std::size_t bytes) { t_refuse_above = bytes; }
  long long peak_bytes() const { return t_bytes.peak; }
  std::size_t largest_request() const { return t_bytes.largest_request; }
};
}  // namespace kvtest

#ifdef KVTEST_SANITIZER_ALLOCATOR

extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}

namespace kvtest {
// Called by the sanitizer's allocator right after every allocation and right
// before every free (new and delete included).
inline void sanitizer_malloc_hook(const volatile void*, std::size_t n) {
  note_request(n);
  note_allocation(n);
}
inline void sanitizer_free_hook(const volatile void* p) {
  if (p != nullptr && t_counting) note_free(__sanitizer_get_allocated_size(p));
}
inline const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(sanitizer_malloc_hook,
                                                                                sanitizer_free_hook);
}  // namespace kvtest

#else

#include <malloc.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace kvtest {
inline void* counted(void* p) {
  if (p != nullptr) note_allocation(malloc_usable_size(p));
  return p;
}
inline void uncount(void* p) {
  if (p != nullptr && t_counting) note_free(malloc_usable_size(p));
}
}  // namespace kvtest

extern "C" {
void* malloc(std::size_t n) {
  if (kvtest::refused(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return kvtest::counted(__libc_malloc(n));
}
void* calloc(std::size_t a, std::size_t b) {
  if (b != 0 && a > static_cast<std::size_t>(-1) / b) return nullptr;
  if (kvtest::refused(a * b)) {
    errno = ENOMEM;
    return nullptr;
  }
  return kvtest::counted(__libc_calloc(a, b));
}
void* realloc(void* p, std::size_t n) {
  if (kvtest::refused(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  kvtest::uncount(p);
  void* q = __libc_realloc(p, n);
  if (q == nullptr && n != 0 && p != nullptr) {
    // The old block stays.
    kvtest::counted(p);
    return nullptr;
  }
  return kvtest::counted(q);
}
void free(void* p) {
  kvtest::uncount(p);
  __libc_free(p);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (kvtest::refused(n)) return ENOMEM;
  void* p = kvtest::counted(__libc_memalign(align, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  if (kvtest::refused(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return kvtest::counted(__libc_memalign(align, n));
}
}

void* operator new(std::size_t n) {
  if (void* p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

#endif
