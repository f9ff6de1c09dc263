// Colour-coded depth and depth-to-colour registration, one thread. The
// registration is measured against OpenCV's own floor for a colour frame: one
// YUYV-to-BGR conversion and one bilinear remap of the 1920x1080 image with
// float maps. The ratios of CPU time (best and median over the repetitions)
// are printed at the end of the run (cpu_ratio_reporter.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"
#include "cpu_ratio_reporter.h"
#include "scoped_work_dir.h"
#include "second_model_record.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr int kColorWidth = kvapi::kColorGridWidth, kColorHeight = kvapi::kColorGridHeight;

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
BENCHMARK(BM_OpenCvFloor)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_RegisterOnDepthGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterOnColorGrid)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kvbench::CpuRatioReporter reporter("Registration against OpenCV's floor for a colour frame",
                                     {{"BM_RegisterOnDepthGrid", "BM_OpenCvFloor", ""},
                                      {"BM_RegisterOnColorGrid", "BM_OpenCvFloor", ""}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
