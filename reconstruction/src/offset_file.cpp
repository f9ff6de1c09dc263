// The optional registration-correction file "offset.txt" in the working
// directory: the number list of its last line that contains "offset", the
// file as the registration reads it again for every frame, and the notice of
// a file too large to read, said once for each version of the file. Init
// only probes whether the file opens (OpenOffsetFile); what a correction may
// be is the registration's (RegistrationCorrections).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ReconstructionImpl.h"

namespace kvapi {

namespace {

// A sound "offset.txt" is a handful of short lines. The registration reopens
// it for every frame, so a larger file is refused rather than read whole
// there, which for a file of gigabytes stalls the frame loop for a minute.
constexpr size_t kMaxOffsetFileBytes = 64 * 1024;

std::filesystem::path OffsetFilePath(const std::string& dir) { return std::filesystem::path(dir) / "offset.txt"; }

// The refusal of an oversized "offset.txt" is said once for each version of
// the file. The registration reads the file for every frame, and a line per
// frame buries every other line of the console; a new version (another path,
// size or modification time) is said again, so an edit that leaves the file
// too large is not met by silence. A reader need not hold the library mutex
// (the registration does; the reader itself asks for none), so two threads
// may ask at once: the last version said is kept under its own mutex, which
// guards nothing else and is never held while another lock is taken.
class OversizeNotice {
 public:
  // True when this version of the file was not said before.
  bool FirstFor(const std::filesystem::path& path) {
    std::error_code sizeError, timeError;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    const auto time = std::filesystem::last_write_time(path, timeError);
    if (sizeError || timeError) return true;  // unknown version: say it
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_said && path == m_path && size == m_size && time == m_time) return false;
    m_said = true;
    m_path = path;
    m_size = size;
    m_time = time;
    return true;
  }

 private:
  std::mutex m_mutex;
  bool m_said = false;
  std::filesystem::path m_path;
  std::uintmax_t m_size = 0;
  std::filesystem::file_time_type m_time;
};

// Never destroyed: a frame thread may still register while the process ends.
OversizeNotice& OversizeNoticeOfLibrary() {
  static OversizeNotice* const notice = new OversizeNotice;
  return *notice;
}

}  // namespace

std::vector<float> ReconstructionImpl::ParseOffsetList(const std::string& line) {
  // The list runs from behind the last "{" (or the start of the line) up to the
  // last "}" behind it (or the end of the line).
  const size_t open = line.rfind('{');
  const size_t begin = open == std::string::npos ? 0 : open + 1;
  const size_t close = line.rfind('}');
  const size_t end = close == std::string::npos || close < begin ? line.size() : close;
  const std::string text = line.substr(begin, end - begin);
  if (text.empty()) return {};

  std::vector<float> values;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const size_t stop = comma == std::string::npos ? text.size() : comma;
    // Each piece reads as atof reads it: leading blanks skipped, the number at
    // its front taken, text behind it ignored, 0 when there is no number.
    const std::string piece = text.substr(start, stop - start);
    const double value = std::strtod(piece.c_str(), nullptr);
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return {};
    values.push_back(static_cast<float>(value));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

bool ReconstructionImpl::ApplyOffsetList(const std::vector<float>& values, RegistrationCorrections* corrections) {
  if (values.size() < 7 || values[6] != 1.0f) return false;
  if (!RegistrationCorrections::RotationDeltasUsable(&values[0]) ||
      !RegistrationCorrections::ShiftParamsUsable(&values[3])) {
    return false;
  }
  for (int i = 0; i < 3; ++i) corrections->rotate[i] = values[i];
  corrections->SetShiftParams(&values[3]);
  return true;
}

bool ReconstructionImpl::OpenOffsetFile(const std::string& dir, std::ifstream* in) {
  const std::filesystem::path path = OffsetFilePath(dir);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  in->open(path);
  return in->is_open() && !in->fail();
}

bool ReconstructionImpl::ReadOffsetFile(const std::string& dir, RegistrationCorrections* corrections) {
  std::ifstream in;
  if (!OpenOffsetFile(dir, &in)) return false;
  // One byte past the bound is read at most, whatever the file's size.
  std::string text(kMaxOffsetFileBytes + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxOffsetFileBytes) {
    const std::filesystem::path path = OffsetFilePath(dir);
    if (OversizeNoticeOfLibrary().FirstFor(path)) {
      std::cout << path.string() << ": larger than " << kMaxOffsetFileBytes << " bytes, ignored" << std::endl;
    }
    return false;
  }
  std::istringstream lines(text);
  std::string line, last;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.find("offset") != std::string::npos) {
      last.swap(line);
      found = true;
    }
  }
  if (!found) return false;
  while (!last.empty() && (last.back() == '\r' || last.back() == '\n')) last.pop_back();
  return ApplyOffsetList(ParseOffsetList(last), corrections);
}

}  // namespace kvapi
