// A calibration record of any content into Init, then the conversions that
// read what Init prepared: RawToDepth (with its filter chain), RawToIR and
// DepthToPointCloud, on raw frames of any content.
//
// Input: device type u8 (0: 1, 1: 2, 2: 4, otherwise the byte itself),
// stream mode u8 (even: 4, odd: 5; 0xFF: the next u8), size choice u8 (0:
// 320x240; 1: 640x480; 2: the Init size and a call size from the next u8s;
// otherwise 1 to 64 by 1 to 64 from the next two u8), flip mode u8, filters
// on u8, clip to view u8, serial number (blob), the record's words (blob,
// copied over every field but the serial number), raw-frame pattern (blob of little-endian
// samples, repeated over the frame).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ReconstructionImpl.h"
#include "fuzz_input.h"
#include "scoped_work_dir.h"

namespace {

constexpr size_t kSerialOffset = offsetof(kvapi::CalibrationRecord, serialNumber);
constexpr size_t kAfterSerial = kSerialOffset + sizeof(std::string);

// Overlays the input's bytes on the record's plain fields.
void overlay(kvapi::CalibrationRecord& record, const std::vector<uint8_t>& words) {
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  size_t used = 0;
  auto copy = [&](size_t from, size_t to) {
    const size_t n = std::min(to - from, words.size() - std::min(words.size(), used));
    if (n == 0) return;
    std::memcpy(bytes + from, words.data() + used, n);
    used += n;
  };
  copy(0, kSerialOffset);
  copy(kAfterSerial, sizeof(kvapi::CalibrationRecord));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Init writes its calibration text file into the working directory: a fresh
  // one for the run, removed when the fuzzer exits.
  static const kvtest::ScopedWorkDir dir("kvfuzz-calib");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(data, size);
  static const int kDevices[3] = {1, 2, 4};
  const uint8_t device_choice = in.u8();
  const int device = device_choice < 3 ? kDevices[device_choice] : device_choice;
  const uint8_t mode_choice = in.u8();
  const int mode = mode_choice == 0xFF ? in.u8() : (mode_choice & 1) ? kvapi::KV_TOF_S : kvapi::KV_TOF_D;
  int width = 0, height = 0, call_width = 0, call_height = 0;
  switch (in.u8()) {
    case 0: width = 320; height = 240; break;
    case 1: width = 640; height = 480; break;
    case 2:
      width = static_cast<int8_t>(in.u8());
      height = static_cast<int8_t>(in.u8());
      call_width = 1 + in.u8() % 64;
      call_height = 1 + in.u8() % 64;
      break;
    default:
      width = 1 + in.u8() % 64;
      height = 1 + in.u8() % 64;
      break;
  }
  if (call_width == 0) {
    call_width = width;
    call_height = height;
  }
  const int flip = in.u8() % 4;
  const bool filters = in.flag();
  const bool clip = in.flag();

  kvapi::CalibrationRecord record;
  const std::vector<uint8_t> serial = in.blob();
  record.serialNumber.assign(serial.begin(), serial.end());
  overlay(record, in.blob());

  kvapi::ReconstructionImpl impl;
  impl.SetFlipMode(flip);
  impl.SetFilterEnabled(filters);
  if (impl.Init(device, mode, record, width, height) == 0 && call_width > 0 && call_height > 0) {
    // The conversions take the frame the mode's camera sends at the call's size.
    const size_t pixels = static_cast<size_t>(call_width) * call_height;
    const size_t samples = (impl.m_streamMode == kvapi::KV_TOF_S ? 4 : 16) * pixels;
    const std::vector<uint8_t> pattern = in.blob();
    std::vector<uint16_t> raw(samples);
    for (size_t i = 0; i < samples; ++i) {
      if (pattern.empty()) break;
      raw[i] = static_cast<uint16_t>(pattern[(2 * i) % pattern.size()] | pattern[(2 * i + 1) % pattern.size()] << 8);
    }
    uint16_t* depth = nullptr;
    impl.RawToDepth(raw.data(), &depth, call_width, call_height);
    std::vector<uint16_t> ir(pixels);
    impl.RawToIR(raw.data(), ir.data(), call_width, call_height);
    if (depth != nullptr) {
      std::vector<float> xyz(3 * pixels);
      impl.DepthToPointCloud(depth, xyz.data(), call_width, call_height, clip);
    }
    delete[] depth;
  }
  return 0;
}
