// The one log line of the SDK and the camera platform layer:
//
//   "vt3_error   <file base name, 20 columns> fun:<function>(<line>) " + message
//
// printed with one printf to standard output; the message carries its own line
// break. No levels, no log file, no switch. The file field is the base name of
// the source file that prints the line (the macros expand there). Both the SDK
// and the platform layer include this header, so the platform layer needs
// nothing of the SDK's own headers.
#pragma once

#include <cstdio>

namespace vt3 {

// The part of a compile-time path after its last separator (the whole path
// when it has none). Both '\\' and '/' count as separators.
constexpr const char* log_file_base(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

}  // namespace vt3

#define VT3_LOG_PREFIX_FORMAT "vt3_error   %-20s fun:%s(%-3d) "

// VT3_LOG_ERROR("message %d\n", value): the message carries its own line break.
#define VT3_LOG_ERROR(fmt, ...) \
  std::printf(VT3_LOG_PREFIX_FORMAT fmt, ::vt3::log_file_base(__FILE__), __func__, __LINE__, ##__VA_ARGS__)

// The same line with an explicit function name and line number.
#define VT3_LOG_ERROR_AT(func, line, fmt, ...) \
  std::printf(VT3_LOG_PREFIX_FORMAT fmt, ::vt3::log_file_base(__FILE__), (func), (line), ##__VA_ARGS__)
