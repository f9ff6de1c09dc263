// Cost of Init per model and size, and of one Undistort per frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ReconstructionImpl.h"
#include "scoped_work_dir.h"

namespace {

// Each call dereferences what CreateInstance returns and casts it to the implementation type, so
// every benchmark reaches ReconstructionImpl's Init and Undistort through it.
kvapi::ReconstructionImpl& Impl() {
  return *static_cast<kvapi::ReconstructionImpl*>(kvapi::Reconstruction::CreateInstance());
}

// Init writes its calibration text file into the working directory: run in a
// scratch directory that is removed at exit.
void EnterScratchDirectory() { static const kvtest::ScopedWorkDir scratch("kvcore-bench"); }

kvapi::CalibrationRecord Calibration(int deviceType) {
  kvapi::CalibrationRecord c;
  c.serialNumber = "BENCH";
  // Depth fx and fy are both 380 for OSKEN_TOF and 560 for every other type; the principal point
  // (320, 240) is the centre of a 640x480 image.
  c.depth.fx = c.depth.fy = deviceType == kvapi::OSKEN_TOF ? 380.f : 560.f;
  c.depth.cx = 320.f;
  c.depth.cy = 240.f;
  c.depth.k1 = 0.12f;
  c.depth.k2 = -0.3f;
  c.depth.p1 = 0.001f;
  c.depth.k3 = 0.2f;
  c.color.fx = 1000.f;
  c.color.fy = 1000.f;
  c.color.cx = 960.f;
  // The colour principal point (960, 540) is the centre of a 1920x1080 image.
  c.color.cy = 540.f;
  c.color.k1 = -0.1f;
  return c;
}

// Arguments: device type, stream mode, width, height.
void BM_Init(benchmark::State& state) {
  EnterScratchDirectory();
  const int type = static_cast<int>(state.range(0)), mode = static_cast<int>(state.range(1));
  const int w = static_cast<int>(state.range(2)), h = static_cast<int>(state.range(3));
  const kvapi::CalibrationRecord c = Calibration(type);
  for (auto _ : state) {
    // Init runs again on every iteration, so each timing includes writing the calibration file.
    benchmark::DoNotOptimize(Impl().Init(type, mode, c, w, h));
  }
}
BENCHMARK(BM_Init)
    ->Args({1, 4, 640, 480})
    ->Args({1, 4, 320, 240})
    ->Args({1, 5, 640, 480})
    ->Args({4, 4, 640, 480})
    ->Args({4, 5, 320, 240})
    ->Unit(benchmark::kMillisecond);

void BM_UndistortDepth(benchmark::State& state) {
  EnterScratchDirectory();
  // Init runs once, before timing starts, and its result is not checked; only Undistort is
  // measured.
  Impl().Init(1, 4, Calibration(1), 640, 480);
  // 640 * 480 = 307200 samples, all set to 1234.
  std::vector<uint16_t> src(640 * 480, 1234), dst(640 * 480);
  for (auto _ : state) {
    Impl().Undistort(src.data(), 640, 480, dst.data(), true);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_UndistortDepth)->Unit(benchmark::kMicrosecond);

void BM_UndistortColour(benchmark::State& state) {
  EnterScratchDirectory();
  Impl().Init(4, 4, Calibration(4), 640, 480);
  // The grid size comes from the library and does not depend on the 640x480 given to Init; there
  // are three samples per pixel.
  constexpr int w = kvapi::kColorGridWidth, h = kvapi::kColorGridHeight;
  std::vector<uint16_t> src(w * h * 3, 1234), dst(w * h * 3);
  for (auto _ : state) {
    Impl().Undistort(src.data(), w, h, dst.data(), false);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_UndistortColour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
