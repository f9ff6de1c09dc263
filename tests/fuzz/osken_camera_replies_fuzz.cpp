// The second camera model's replies: calibration chunks (assembled, parsed as
// a calibration record, then turned into the reconstruction library's record
// and the stream intrinsics at both depth sizes), a filter parameter block,
// the firmware version bytes and the serial number block. The input is the
// camera's answers in order, 60 bytes each; once it runs out the camera
// answers zeros. The fixed-size replies are read from the input's start.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sensor.h"
#include "uvc-base-camera.h"

namespace osken = vt3::platform::osken;

namespace {

// The input's first bytes in a reply of n bytes, zeros behind them.
template <size_t n>
void first_bytes(const uint8_t* data, size_t size, uint8_t (&reply)[n]) {
  std::memset(reply, 0, n);
  if (size > 0) std::memcpy(reply, data, size < n ? size : n);
}

}  // namespace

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
  if (record.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
    (void)vt3::depth_calibration_record(record, 640, 480, false);
    (void)vt3::depth_calibration_record(record, 320, 240, true);
    (void)vt3::intrinsics_from_calib(640, 480, record);
    (void)vt3::intrinsics_from_calib(320, 240, record);
  }

  uint8_t filter[osken::kFilterBlockBytes];
  uint8_t firmware[osken::kFirmwareVersionBytes];
  uint8_t serial[osken::kSerialBytes];
  first_bytes(data, size, filter);
  first_bytes(data, size, firmware);
  first_bytes(data, size, serial);
  (void)osken::decode_filter_block(filter);
  (void)vt3::platform::firmware_text(firmware);
  (void)vt3::platform::serial_text(serial);
  return 0;
}
