// The number of threads of this process, as the kernel lists them
// (/proc/self/task): what a test compares before and after work that must
// leave no thread behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>

namespace kvtest {

inline std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The count to compare later counts with. The thread sanitizer's runtime
// starts a helper thread of its own when the process makes its first thread:
// one thread is made and joined first, so that the helper is already there.
inline std::size_t baseline_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

// The thread count once it has come down to `expected`, or after two seconds
// if it never does. A joined thread has finished, but the kernel may list it a
// moment longer (it is unlisted after join returns), most of all on a loaded
// machine; a thread that was left running stays in the count.
inline std::size_t thread_count_settled(std::size_t expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t n = thread_count();
  while (n > expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}

}  // namespace kvtest
