// Texts for codes, the version text, the field of view, the colour table and
// the exceptions.
#include "types.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include <kvcommon/color_table.h>

namespace vt3 {

namespace {

// "DEVICE_NOT_FOUND" -> "Device Not Found": an underscore becomes a blank and
// starts a word; the first character of a word stays, the others go lower case.
std::string make_code_text(const char* name) {
  std::string text;
  bool word_start = true;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '_') {
      text.push_back(' ');
      word_start = true;
      continue;
    }
    // The cast to unsigned char keeps tolower defined for bytes above 127. The first letter of a
    // word is kept as given, not raised, so "INVALID_PID" gives "Invalid Pid".
    text.push_back(word_start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    word_start = false;
  }
  return text;
}

// Each case builds its text on first use in a function-local static, so the returned pointer stays
// valid for the rest of the process. A code outside the listed ones falls through to null, which
// vt3_error_to_string turns into "UNKNOWN".
const char* error_text(vt3_error code) {
  switch (code) {
    case VT3_ERROR_SUCCESS: {
      static const std::string text = make_code_text("SUCCESS");
      return text.c_str();
    }
    case VT3_ERROR_INVALID_PID: {
      static const std::string text = make_code_text("INVALID_PID");
      return text.c_str();
    }
    case VT3_ERROR_INVALID_VID: {
      static const std::string text = make_code_text("INVALID_VID");
      return text.c_str();
    }
    case VT3_ERROR_DEVICE_NOT_FOUND: {
      static const std::string text = make_code_text("DEVICE_NOT_FOUND");
      return text.c_str();
    }
    case VT3_ERROR_INVALID_FORMAT: {
      static const std::string text = make_code_text("INVALID_FORMAT");
      return text.c_str();
    }
    case VT3_ERROR_INCONSISTENCY_RES: {
      static const std::string text = make_code_text("INCONSISTENCY_RES");
      return text.c_str();
    }
    case VT3_ERROR_OPEN_FAILED: {
      static const std::string text = make_code_text("OPEN_FAILED");
      return text.c_str();
    }
    case VT3_ERROR_NOT_IMPLEMENTED: {
      static const std::string text = make_code_text("NOT_IMPLEMENTED");
      return text.c_str();
    }
    case VT3_ERROR_INVALID_INSTANCE: {
      static const std::string text = make_code_text("INVALID_INSTANCE");
      return text.c_str();
    }
  }
  return nullptr;
}

// This works as error_text does: "RGB" becomes "Rgb" and "IR" becomes "Ir", since only the first
// letter of each word keeps its case.
const char* stream_text(vt3_stream stream) {
  switch (stream) {
    case VT3_STREAM_RAW: {
      static const std::string text = make_code_text("RAW");
      return text.c_str();
    }
    case VT3_STREAM_DEPTH: {
      static const std::string text = make_code_text("DEPTH");
      return text.c_str();
    }
    case VT3_STREAM_RGB: {
      static const std::string text = make_code_text("RGB");
      return text.c_str();
    }
    case VT3_STREAM_IR: {
      static const std::string text = make_code_text("IR");
      return text.c_str();
    }
  }
  return nullptr;
}

constexpr float kDegreesPerRadian = 57.29578f;

// The fixed place the exception's log line names.
constexpr log_site kRecoverableExceptionSite{"recoverable_exception", 11};

}  // namespace

VT3_API const char* vt3_get_version(vt3_error& /*error*/) {
  static const std::string version = [] {
    const int numbers[] = {0, 7, 1, 0};
    std::string text = "v" + std::to_string(numbers[0]);
    for (std::size_t i = 1; i < sizeof(numbers) / sizeof(numbers[0]); ++i) text += "." + std::to_string(numbers[i]);
    return text;
  }();
  return version.c_str();
}

VT3_API const char* vt3_error_to_string(vt3_error code) {
  const char* text = error_text(code);
  if (text == nullptr) return "UNKNOWN";
  // This is only reached for a known code; an unknown one returns "UNKNOWN" above without
  // printing.
  std::printf("STRCASE_SINGLE:%d \n", static_cast<int>(code));
  return text;
}

VT3_API const char* vt3_stream_to_string(vt3_stream stream) {
  const char* text = stream_text(stream);
  return text != nullptr ? text : "UNKNOWN";
}

// fov receives two values, horizontal then vertical, in degrees. With either pointer null nothing
// is written, and error is never set.
VT3_API void vt3_fov(float* fov, const vt3_intrinsics* intrinsics, vt3_error& /*error*/) {
  if (fov == nullptr || intrinsics == nullptr) return;
  const float cx = intrinsics->ppx + 0.5f;
  const float cy = intrinsics->ppy + 0.5f;
  const float width = static_cast<float>(intrinsics->width);
  const float height = static_cast<float>(intrinsics->height);
  // The angle to the right edge plus the angle to the left edge: width 640, ppx 319.5 and fx 320
  // give cx 320, two halves of 45 degrees and 90 degrees in all.
  fov[0] = (std::atan2(width - cx, intrinsics->fx) + std::atan2(cx, intrinsics->fx)) * kDegreesPerRadian;
  fov[1] = (std::atan2(height - cy, intrinsics->fy) + std::atan2(cy, intrinsics->fy)) * kDegreesPerRadian;
}

// Each call allocates a fresh copy with new[], which the caller owns and releases with delete[].
// count gets the number of entries, not bytes. With table null, neither is written.
VT3_API void vt3_get_colormap_table(uint8_t** table, int& count, vt3_error& /*error*/) {
  if (table == nullptr) return;
  uint8_t* block = new uint8_t[kvcommon::kColorTableBytes];
  std::memcpy(block, kvcommon::kColorTable, kvcommon::kColorTableBytes);
  *table = block;
  count = kvcommon::kColorTableEntries;
}

recoverable_exception::recoverable_exception(const std::string& msg, vt3_exception_type t)
    : libvantrel_exception(msg, t) {
  // The log line is written at construction; the defaulted copies and moves below write none.
  VT3_LOG_ERROR_AT(kRecoverableExceptionSite, "recoverable_exception: %s\n", message.c_str());
}

recoverable_exception::recoverable_exception(const recoverable_exception& other) = default;
recoverable_exception::recoverable_exception(recoverable_exception&& other) noexcept = default;
recoverable_exception& recoverable_exception::operator=(const recoverable_exception& other) = default;
recoverable_exception& recoverable_exception::operator=(recoverable_exception&& other) noexcept = default;
recoverable_exception::~recoverable_exception() = default;

}  // namespace vt3
