// The second camera model's replies: calibration chunks (assembled, then
// parsed as a calibration record), the firmware version bytes and the serial
// number block. The input is the camera's answers in order, 60 bytes each;
// once it runs out the camera answers zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "uvc-base-camera.h"

namespace osken = vt3::platform::osken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto next = [&](uint8_t (&reply)[osken::kCalibChunkBytes]) {
    std::memset(reply, 0, sizeof(reply));
    const size_t n = size - at < sizeof(reply) ? size - at : sizeof(reply);
    if (n > 0) std::memcpy(reply, data + at, n);
    at += n;
  };
  const std::vector<uint8_t> encoded = vt3::platform::read_calib_chunks(next);
  ParamentsCalib record;
  record.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()));

  uint8_t firmware[osken::kFirmwareVersionBytes] = {};
  uint8_t serial[osken::kSerialBytes] = {};
  if (size > 0) {
    std::memcpy(firmware, data, size < sizeof(firmware) ? size : sizeof(firmware));
    std::memcpy(serial, data, size < sizeof(serial) ? size : sizeof(serial));
  }
  (void)vt3::platform::firmware_text(firmware);
  (void)vt3::platform::serial_text(serial);
  return 0;
}
