// Helpers shared by the reconstruction core tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ReconstructionImpl.h"
#include "scoped_work_dir.h"

namespace kvtest {

// The process-wide instance with its internals. Every test case runs in its own
// process, so each one starts from a freshly constructed instance.
inline kvapi::ReconstructionImpl& Impl() {
  return *static_cast<kvapi::ReconstructionImpl*>(kvapi::Reconstruction::CreateInstance());
}

// Runs the test in a fresh, empty working directory (Init writes its
// calibration text file there) and removes it afterwards.
class TempWorkDir : public ScopedWorkDir {
 public:
  TempWorkDir() : ScopedWorkDir("kvcore") {}
};

// A plausible calibration without distortion: depth intrinsics inside the
// correction bounds of the given model at 640x480.
inline kvapi::CalibrationRecord CleanCalibration(int deviceType = kvapi::MIREL, const std::string& serial = "SN1") {
  kvapi::CalibrationRecord c;
  c.frequency1 = 80000000;
  c.frequency2 = 100000000;
  c.serialNumber = serial;
  c.depth.fx = deviceType == kvapi::OSKEN_TOF ? 380.f : 560.f;
  c.depth.fy = c.depth.fx;
  c.depth.cx = 320.f;
  c.depth.cy = 240.f;
  c.depth.width = 640;
  c.depth.height = 480;
  return c;
}

}  // namespace kvtest
