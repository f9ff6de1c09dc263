// Renders a scene of known geometry and hands it to a VolumeMeasurement.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "kvsim/scene.h"
#include "scene_camera.h"
#include "volume_measurement.h"

namespace measure_test {

using kvtest::camera_for;

// Places the box so that the centre of its top face lies on the optical axis.
inline void centre_box_on_axis(kvsim::BoxScene& s) {
  const double t = s.tilt_deg * 3.14159265358979323846 / 180.0;
  s.offset_x = 0.0;
  s.offset_y = (s.camera_height - s.height) * std::tan(t);
}

// Camera Z of the centre of the top face.
inline double top_distance(const kvsim::BoxScene& s) {
  return kvsim::floor_to_camera(s, {s.offset_x, s.offset_y, s.height}).z;
}

struct RunResult {
  bool ok = false;
  std::string out;
  std::string err;
  std::string last_line() const {
    std::istringstream in(out);
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    return last;
  }
};

inline void load(VolumeMeasurement& vm, const kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
  kvtest::set_intrinsics(vm, cam);
  ASSERT_TRUE(vm.set_depth_image(r.depth.data(), r.width, r.height));
  ASSERT_TRUE(vm.set_ir_image(r.ir.data(), r.width, r.height));
}

inline RunResult run_measure(VolumeMeasurement& vm) {
  RunResult res;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  res.ok = vm.measure();
  res.err = testing::internal::GetCapturedStderr();
  res.out = testing::internal::GetCapturedStdout();
  return res;
}

}  // namespace measure_test
