// Speed of one box measurement on rendered scenes, one OpenCV thread, fixed
// seed. The measurement's console lines are discarded while timing.
#include <benchmark/benchmark.h>

#include <iostream>

#include <opencv2/core.hpp>

#include "kvsim/scene.h"
#include "scene_camera.h"
#include "volume_measurement.h"

namespace {

using kvtest::camera_for;

// A 400 x 300 mm top at 1.25 m, slightly turned, light depth noise.
kvsim::BoxScene typical_scene() {
  // A 1450 mm camera height over a 200 mm tall box puts the top at 1250 mm, the 1.25 m named
  // above.
  kvsim::BoxScene s;
  s.length = 400.0;
  s.width = 300.0;
  s.height = 200.0;
  s.camera_height = 1450.0;
  s.yaw_deg = 20.0;
  s.depth_noise_sigma = 2.0;
  s.ir_noise_sigma = 10.0;
  s.seed = 3;
  return s;
}

// A large top filling most of the image, heavy noise and dropouts.
kvsim::BoxScene worst_scene() {
  // The top again sits at 1500 - 250 = 1250 mm, so this scene differs from the typical one in
  // size, yaw, noise and dropouts, not in distance.
  kvsim::BoxScene s;
  s.length = 760.0;
  s.width = 560.0;
  s.height = 250.0;
  s.camera_height = 1500.0;
  s.yaw_deg = 30.0;
  s.depth_noise_sigma = 5.0;
  s.dropout_fraction = 0.05;
  s.ir_noise_sigma = 40.0;
  s.seed = 4;
  return s;
}

// Detaches std::cout from its buffer while alive, so writes fail and print nothing; the failed
// writes leave badbit set, hence the clear() after restoring the buffer.
class Silence {
 public:
  Silence() : old_(std::cout.rdbuf(nullptr)) {}
  ~Silence() {
    std::cout.rdbuf(old_);
    std::cout.clear();
  }

 private:
  std::streambuf* old_;
};

void run_measure(benchmark::State& state, const kvsim::BoxScene& scene) {
  // One OpenCV thread keeps the timings independent of the machine's core count.
  cv::setNumThreads(1);
  // state.range(0) is the registered Arg, 640 or 320, handed to camera_for.
  const kvsim::PinholeCamera cam = camera_for(static_cast<int>(state.range(0)));
  const kvsim::RenderedScene r = kvsim::render_scene(scene, cam);
  VolumeMeasurement vm;
  vm.set_random_seed(12345);
  kvtest::set_intrinsics(vm, cam);
  vm.set_depth_image(r.depth.data(), r.width, r.height);
  vm.set_ir_image(r.ir.data(), r.width, r.height);
  bool ok = false;
  {
    // Output is silenced only around the timed loop and restored before the result is checked.
    Silence quiet;
    for (auto _ : state) {
      ok = vm.measure();
      benchmark::DoNotOptimize(ok);
    }
  }
  // Only the last iteration's result is checked; the counters report that run's box dimensions in
  // millimetres.
  if (!ok) state.SkipWithError("measurement failed");
  state.counters["length"] = vm.box_length;
  state.counters["width"] = vm.box_width;
  state.counters["height"] = vm.box_height;
}

void BM_MeasureTypical(benchmark::State& state) { run_measure(state, typical_scene()); }
void BM_MeasureWorstCase(benchmark::State& state) { run_measure(state, worst_scene()); }

void BM_SetIrImage(benchmark::State& state) {
  cv::setNumThreads(1);
  const kvsim::PinholeCamera cam = camera_for(static_cast<int>(state.range(0)));
  const kvsim::RenderedScene r = kvsim::render_scene(typical_scene(), cam);
  VolumeMeasurement vm;
  for (auto _ : state) {
    // Times set_ir_image alone on the same rendered infrared image, with no measurement.
    benchmark::DoNotOptimize(vm.set_ir_image(r.ir.data(), r.width, r.height));
  }
}

}  // namespace

// Each benchmark runs once for Arg 640 and once for Arg 320, reported in milliseconds.
BENCHMARK(BM_MeasureTypical)->Arg(640)->Arg(320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureWorstCase)->Arg(640)->Arg(320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetIrImage)->Arg(640)->Arg(320)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
