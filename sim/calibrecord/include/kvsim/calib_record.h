// Calibration records of the simulated cameras as the cameras store them: a
// kvapi::CalibrationRecord written as one encoded ParamentsCalib message, and
// the MD5 digest that the storage headers carry.
//
// Field mapping (the inverse of what the SDK does when it reads a record):
// cameraMatrix and distCoeffs from `depth`; the offsets, wiggling tables (as
// integers), fitting and temperature lists, serial number and depth offset
// field by field; otherOffset1 = colour fx, fy, cx, cy, k1, k2, p1, p2, k3 when
// the colour fx is not 0; otherOffset2 (rotation, row by row) and otherOffset3
// (translation, mm) when any of their values is not 0; otherOffset4 and
// otherOffset5 with their counts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvapi/Reconstruction.h"

#define KVSIMCALIB_API __attribute__((visibility("default")))

namespace kvsim {

KVSIMCALIB_API std::vector<uint8_t> encode_calibration(const kvapi::CalibrationRecord& record);

KVSIMCALIB_API std::array<uint8_t, 16> md5(const uint8_t* data, size_t length);

}  // namespace kvsim
