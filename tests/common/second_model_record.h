// A typical second-model calibration record for 640x480 depth and a
// 1920x1080 colour camera: both lenses distorted, no rotation or translation
// of its own (the registration's defaults apply) and no registration
// corrections.
#pragma once

#include <string>

#include "kvapi/Reconstruction.h"

namespace kvtest {

inline kvapi::CalibrationRecord TypicalSecondModelRecord(const std::string& serialNumber) {
  kvapi::CalibrationRecord r;
  r.serialNumber = serialNumber;
  r.depth.fx = r.depth.fy = 380.f;
  r.depth.cx = 322.f;
  r.depth.cy = 238.f;
  r.depth.k1 = -0.12f;
  r.depth.k2 = 0.03f;
  r.color.fx = 948.6f;
  r.color.fy = 944.2f;
  r.color.cx = 983.4f;
  r.color.cy = 575.2f;
  r.color.k1 = -0.098f;
  r.color.k2 = 0.014f;
  return r;
}

}  // namespace kvtest
