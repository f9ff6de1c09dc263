// The one log line of the SDK and the camera platform layer:
//
//   "vt3_error   <file base name, 20 columns> fun:<function>(<line>) " + message
//
// printed with one printf to standard output; the message carries its own line
// break. No levels, no log file, no switch. The file field is the base name of
// the source file that prints the line (the macros expand there). Both the SDK
// and the platform layer include this header, so the platform layer needs
// nothing of the SDK's own headers.
//
// Some messages name a fixed place instead of where they are printed: the
// function name and line number they have always carried, which those who
// read these logs know them by. Each such place is a named log_site,
// defined once in the file that prints it, and printed with
// VT3_LOG_ERROR_AT.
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

// The fixed place a message names: its function name and line number.
struct log_site {
  const char* function;
  int line;
};

}  // namespace vt3

#define VT3_LOG_PREFIX_FORMAT "vt3_error   %-20s fun:%s(%-3d) "

// VT3_LOG_ERROR("message %d\n", value): the message carries its own line break.
#define VT3_LOG_ERROR(fmt, ...) \
  std::printf(VT3_LOG_PREFIX_FORMAT fmt, ::vt3::log_file_base(__FILE__), __func__, __LINE__, ##__VA_ARGS__)

// The same line naming a fixed place (a vt3::log_site) instead.
#define VT3_LOG_ERROR_AT(site, fmt, ...)                                                                  \
  std::printf(VT3_LOG_PREFIX_FORMAT fmt, ::vt3::log_file_base(__FILE__), (site).function, (site).line, \
              ##__VA_ARGS__)
