// A rendered box scene of known size for the view and loop tests.
#pragma once

#include "kvsim/scene.h"
#include "scene_camera.h"
#include "volume_measurement.h"

namespace scene_util {

struct Scene {
  kvsim::PinholeCamera cam;
  kvsim::RenderedScene r;
};

// A 400 x 300 x 200 mm box, turned by 20 degrees, centred under a camera 1450 mm
// above the floor, 640 x 480.
inline Scene box_scene() {
  Scene s;
  kvsim::BoxScene b;
  b.yaw_deg = 20.0;
  b.seed = 3;
  s.r = kvsim::render_scene(b, s.cam);
  return s;
}

inline void load(VolumeMeasurement& vm, const Scene& s, const uint16_t* ir) {
  kvtest::set_intrinsics(vm, s.cam);
  vm.set_random_seed(77);
  vm.set_depth_image(s.r.depth.data(), s.r.width, s.r.height);
  vm.set_ir_image(ir, s.r.width, s.r.height);
}

}  // namespace scene_util
