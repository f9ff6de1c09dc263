// Colour-coded depth and depth-to-colour registration, one thread. The
// registration is measured against OpenCV's own floor for a colour frame: one
// YUYV-to-BGR conversion and one bilinear remap of the 1920x1080 image with
// float maps. The ratios of CPU time (best and median over the repetitions)
// are printed at the end of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"
#include "scoped_work_dir.h"
#include "second_model_record.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr int kColorWidth = 1920, kColorHeight = 1080;

kvapi::ReconstructionImpl* Impl() {
  return static_cast<kvapi::ReconstructionImpl*>(kvapi::Reconstruction::CreateInstance());
}

// A tilted floor from about 800 to 2400 mm with a few holes.
std::vector<uint16_t> Scene() {
  std::vector<uint16_t> depth(kWidth * kHeight);
  for (int i = 0; i < kHeight; ++i) {
    for (int j = 0; j < kWidth; ++j) {
      depth[i * kWidth + j] = (i * 7 + j * 3) % 97 == 0 ? 0 : static_cast<uint16_t>(800 + i * 3 + j / 2);
    }
  }
  return depth;
}

// Init for the second model at 640x480 with a typical calibration, inside a
// temporary folder (Init writes its calibration text file there).
bool InitOnce() {
  static const bool done = [] {
    cv::setNumThreads(1);
    const kvtest::ScopedWorkDir dir("kvcolorbench");
    const kvapi::CalibrationRecord r = kvtest::TypicalSecondModelRecord("BENCH");
    return Impl()->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, r, kWidth, kHeight) == 0;
  }();
  return done;
}

void BM_DepthToColorImage(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto depth = Scene();
  auto* impl = Impl();
  for (auto _ : state) {
    uint8_t* image = nullptr;
    impl->DepthToColorImage(&image, depth.data(), kWidth, kHeight);
    benchmark::DoNotOptimize(image);
    delete[] image;
  }
}
BENCHMARK(BM_DepthToColorImage)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> ColorFrame() {
  std::vector<uint8_t> yuyv(static_cast<size_t>(kColorWidth) * kColorHeight * 2);
  for (size_t k = 0; k < yuyv.size(); ++k) yuyv[k] = static_cast<uint8_t>(k * 31 + k / 3840);
  return yuyv;
}

// The floor: what OpenCV itself needs to convert and undistort one colour
// frame, with the library's own colour maps and output images kept between
// iterations.
void BM_OpenCvFloor(benchmark::State& state) {
  if (!InitOnce()) {
    state.SkipWithError("Init failed");
    return;
  }
  cv::setNumThreads(1);
  auto yuyv = ColorFrame();
  const cv::Mat packed(kColorHeight, kColorWidth, CV_8UC2, yuyv.data());
  const auto* impl = Impl();
  cv::Mat bgr, undistorted;
  for (auto _ : state) {
    cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_YUYV);
    cv::remap(bgr, undistorted, impl->m_colorMapX, impl->m_colorMapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
    benchmark::DoNotOptimize(undistorted.data);
    benchmark::ClobberMemory();
  }
}
double Best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_OpenCvFloor)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", Best);

void Register(benchmark::State& state, int gridWidth) {
  if (!InitOnce()) {
    state.SkipWithError("Init failed");
    return;
  }
  cv::setNumThreads(1);
  const auto depth = Scene();
  const auto yuyv = ColorFrame();
  auto* impl = Impl();
  for (auto _ : state) {
    auto* buffer = new uint16_t[kWidth * kHeight];
    std::memcpy(buffer, depth.data(), depth.size() * sizeof(uint16_t));
    uint8_t* color = nullptr;
    int width = gridWidth, height = kHeight;
    impl->RegisterDepthColor(&color, &buffer, yuyv.data(), kColorWidth, kColorHeight, &width, &height);
    if (color == nullptr) state.SkipWithError("registration refused");
    benchmark::DoNotOptimize(color);
    delete[] color;
    delete[] buffer;
  }
}

void BM_RegisterOnDepthGrid(benchmark::State& state) { Register(state, kWidth); }
void BM_RegisterOnColorGrid(benchmark::State& state) { Register(state, kColorWidth); }
BENCHMARK(BM_RegisterOnDepthGrid)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", Best);
BENCHMARK(BM_RegisterOnColorGrid)->Unit(benchmark::kMillisecond)->ComputeStatistics("best", Best);

// Keeps the CPU times of the floor and the registrations and prints, at the
// end, each registration's ratio to the floor: best to best and median to
// median over the repetitions (the "best" and "median" aggregates), or the
// single run's ratio without repetitions.
class FloorRatioReporter : public benchmark::ConsoleReporter {
 public:
  FloorRatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      Times& t = cpu_[r.run_name.function_name];
      const double ms = r.GetAdjustedCPUTime();
      if (r.run_type == Run::RT_Iteration) {
        t.single = ms;
      } else if (r.aggregate_name == "best") {
        t.best = ms;
      } else if (r.aggregate_name == "median") {
        t.median = ms;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = cpu_.find("BM_OpenCvFloor");
    if (floor == cpu_.end()) return;
    for (const char* name : {"BM_RegisterOnDepthGrid", "BM_RegisterOnColorGrid"}) {
      const auto it = cpu_.find(name);
      if (it == cpu_.end()) continue;
      const Times& f = floor->second;
      const Times& t = it->second;
      if (t.best > 0 && f.best > 0) {
        std::printf("%s / floor, CPU time: best %.2f / %.2f ms = %.2f, median %.2f / %.2f ms = %.2f\n", name, t.best,
                    f.best, t.best / f.best, t.median, f.median, t.median / f.median);
      } else if (t.single > 0 && f.single > 0) {
        std::printf("%s / floor, CPU time: %.2f / %.2f ms = %.2f\n", name, t.single, f.single, t.single / f.single);
      }
    }
  }

 private:
  struct Times {
    double single = 0, best = 0, median = 0;
  };
  std::map<std::string, Times> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FloorRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
