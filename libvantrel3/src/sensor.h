// Sensors: the SDK objects between one camera object and the rest of the SDK.
#pragma once

#include <atomic>
#include <cstdint>

#include "paraments_calib.pb.h"
#include "types.h"

namespace vt3 {

// One stored option range.
struct option_range {
  uint16_t max;
  uint16_t min;
};

// Members shared by every sensor class.
class sensor_base : public sensor {
 public:
  static constexpr int kStartSkip = 5;

  bool reserved_option_query() override { return false; }
  void reserved_hook() override {}

  // Width and height of the camera's sensor mode (twice the depth size, or
  // the raw size when only raw data streams); set by start.
  std::atomic<uint32_t> mode_width{0};
  std::atomic<uint32_t> mode_height{0};
  // Camera buffers still to be dropped after a start.
  std::atomic<int32_t> start_skip{kStartSkip};
};

// Stream intrinsics of a calibration for an image of width x height.
vt3_intrinsics intrinsics_from_calib(int width, int height, ParamentsCalib calib);
// Fills a fresh (all-zero) record from a calibration; repeated fields are cut
// to what the record holds.
void fill_calibration_record(ParamentsCalib calib, kvapi::CalibrationRecord& record);
// The library's flip mode for the camera's flag word (bit 1 vertical, bit 0
// horizontal).
int flip_mode_of_flags(uint16_t flags);

}  // namespace vt3
