// Counts heap allocations made by the threads that ask for it, for the
// benchmarks that show a frame path allocates nothing per frame.
//
// Replaces the global operator new and wraps malloc, calloc, realloc,
// posix_memalign and aligned_alloc; a thread counts only while its
// thread-local flag is set. Include it in exactly one source file of a
// program, after every other header: it defines those functions.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace kvtest {
inline thread_local bool t_counting = false;
inline std::atomic<long long> g_allocations{0};
inline void note_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Counts this thread's allocations while it lives.
class counting_scope {
 public:
  counting_scope() { t_counting = true; }
  ~counting_scope() { t_counting = false; }
  counting_scope(const counting_scope&) = delete;
  counting_scope& operator=(const counting_scope&) = delete;
};
}  // namespace kvtest

extern "C" {
void* malloc(std::size_t n) {
  kvtest::note_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  kvtest::note_allocation();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  kvtest::note_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  kvtest::note_allocation();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  kvtest::note_allocation();
  return __libc_memalign(align, n);
}
}

void* operator new(std::size_t n) {
  kvtest::note_allocation();
  if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
