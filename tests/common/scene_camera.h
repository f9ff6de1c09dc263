// The simulated depth camera that the measurement tests and benchmarks render
// their scenes with: the 640 x 480 camera (focal length 560 pixels) scaled to
// the given image width, with the principal point at the image centre; and
// handing a camera's intrinsics to the measurement, as the program does with
// the depth stream's.
#pragma once

#include "kvsim/scene.h"
#include "volume_measurement.h"

namespace kvtest {

inline kvsim::PinholeCamera camera_for(int w) {
  kvsim::PinholeCamera cam;
  const double scale = w / 640.0;
  cam.width = w;
  cam.height = static_cast<int>(480 * scale);
  cam.fx = cam.fy = 560.0 * scale;
  cam.cx = (cam.width - 1) / 2.0;
  cam.cy = (cam.height - 1) / 2.0;
  return cam;
}

inline void set_intrinsics(VolumeMeasurement& vm, const kvsim::PinholeCamera& cam) {
  vm.fx = static_cast<float>(cam.fx);
  vm.fy = static_cast<float>(cam.fy);
  vm.cx = static_cast<float>(cam.cx);
  vm.cy = static_cast<float>(cam.cy);
}

}  // namespace kvtest
