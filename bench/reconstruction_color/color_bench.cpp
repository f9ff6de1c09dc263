// Colour-coded depth and depth-to-colour registration, one thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ReconstructionImpl.h"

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
    const auto previous = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "kvcolorbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    std::filesystem::current_path(pattern);
    kvapi::CalibrationRecord r;
    r.serialNumber = "BENCH";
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
    const int ok = Impl()->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, r, kWidth, kHeight);
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(pattern);
    return ok == 0;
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

void Register(benchmark::State& state, int gridWidth) {
  if (!InitOnce()) {
    state.SkipWithError("Init failed");
    return;
  }
  const auto depth = Scene();
  std::vector<uint8_t> yuyv(static_cast<size_t>(kColorWidth) * kColorHeight * 2);
  for (size_t k = 0; k < yuyv.size(); ++k) yuyv[k] = static_cast<uint8_t>(k * 31 + k / 3840);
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

BENCHMARK_MAIN();
