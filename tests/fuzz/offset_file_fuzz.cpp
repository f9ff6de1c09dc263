// "offset.txt": the number list of one line, and the whole file as the
// registration reads it from the working directory.
//
// Input: the file's bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "ReconstructionImpl.h"

namespace {

std::filesystem::path g_dir;

void check_corrections(const kvapi::ReconstructionImpl::RegistrationCorrections& c) {
  for (float r : c.rotate) {
    if (!std::isfinite(r)) std::abort();
  }
  if (!std::isfinite(c.distance2pixel)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = std::filesystem::temp_directory_path() / ("kvfuzz-offset-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvapi::ReconstructionImpl;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // One line, as the reader hands it over.
  const std::vector<float> values = ReconstructionImpl::ParseOffsetList(text);
  for (float v : values) {
    if (!std::isfinite(v)) std::abort();  // non-finite pieces spoil the list
  }
  ReconstructionImpl::RegistrationCorrections fromLine;
  ReconstructionImpl::ApplyOffsetList(values, &fromLine);
  check_corrections(fromLine);

  // The whole file.
  {
    std::ofstream file(g_dir / "offset.txt", std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ReconstructionImpl::RegistrationCorrections fromFile;
  ReconstructionImpl::ReadOffsetFile(g_dir.string(), &fromFile);
  check_corrections(fromFile);
  return 0;
}
