// Writing a file's bytes with the C library so that a failure says why: the
// error number of the first step that failed (open, write, flush or close),
// which the log lines naming a file that was not written end with. The SDK's
// frame dump and the first model's calibration cache write through it.
//
// Header only, no dependencies beyond the standard library.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <system_error>

namespace kvcommon {

// The system's text for an error number ("Read-only file system").
inline std::string error_text(int error_number) { return std::generic_category().message(error_number); }

// Writes the `size` bytes at `data` into the file `path`, made or emptied
// first: 0 once all of them are written and the file is closed, else the
// error number of the first step that failed (EIO should the library not set
// one). A failure after the open leaves the file behind, cut short: removing
// it is the caller's.
inline int write_file(const char* path, const void* data, std::size_t size) {
  const auto last_error = [] { return errno != 0 ? errno : EIO; };
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return last_error();
  int failed = 0;
  if (size != 0 && std::fwrite(data, 1, size, file) != size) failed = last_error();
  if (std::fflush(file) != 0 && failed == 0) failed = last_error();
  if (std::fclose(file) != 0 && failed == 0) failed = last_error();
  return failed;
}

}  // namespace kvcommon
