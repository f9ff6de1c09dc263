// What the simulated first-model camera spends on one frame set (rendering
// the scene, encoding it into phase samples, packing the camera's buffers) at
// each exposure register value, against the standard exposure of the same
// mode in the same run. A camera sends at its frame rate whatever its
// registers hold, so no exposure may make a frame set much dearer than the
// standard one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_ratio_reporter.h"
#include "kvcommon/raw_phase_frame.h"
#include "sonixcam_sim.h"

namespace {

constexpr uint16_t kStandardExposure = 32;
constexpr uint16_t kExposures[] = {0, 1, 2, 4, kStandardExposure, 0xFFFF};

struct Mode {
  const char* name;
  sonixsim::model kind;
  uint32_t width, height;
};
constexpr Mode kModes[] = {
    {"dual1280x960", sonixsim::model::dual, 1280, 960},
    {"dual640x480", sonixsim::model::dual, 640, 480},
    {"single640x480", sonixsim::model::single, 640, 480},
};

std::string name_of(const Mode& m, uint16_t exposure) {
  return std::string("FrameSet/") + m.name + "/exposure:" + std::to_string(exposure);
}

void frame_set(benchmark::State& state, const Mode& m, uint16_t exposure) {
  const sonixsim::camera_config camera = sonixsim::program_camera(m.kind);
  const sonixsim::preview_mode mode{m.width, m.height, kvcommon::rawframe::kCaptureRawFormat};
  for (auto _ : state) {
    auto buffers = sonixsim::make_frame_set(m.kind, mode, 0, exposure, camera.scene);
    benchmark::DoNotOptimize(buffers.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<kvbench::CpuRatioReporter::Ratio> ratios;
  for (const Mode& m : kModes) {
    for (uint16_t exposure : kExposures) {
      benchmark::RegisterBenchmark(name_of(m, exposure).c_str(),
                                   [&m, exposure](benchmark::State& s) { frame_set(s, m, exposure); })
          ->Unit(benchmark::kMillisecond);
      if (exposure != kStandardExposure)
        ratios.push_back({name_of(m, exposure), name_of(m, kStandardExposure), "(target 2.0)"});
    }
  }
  benchmark::Initialize(&argc, argv);
  kvbench::CpuRatioReporter reporter("a frame set against the standard exposure's", ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
