// The number of threads of this process, as the kernel lists them
// (/proc/self/task): what a test compares before and after work that must
// leave no thread behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace kvtest {

inline std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace kvtest
