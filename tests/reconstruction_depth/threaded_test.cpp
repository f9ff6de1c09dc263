// Conversions on the camera's frame thread while the SDK's thread changes
// flip mode, filter parameters and switch, and re-initialises.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <opencv2/core.hpp>

#include "depth_test_support.h"

using namespace depthtest;

namespace {

TEST(ReconstructionThreads, ConversionWhileSettingsChangeAndInitRuns) {
  cv::setNumThreads(0);  // OpenCV's worker pool (used by Init) is not instrumented for ThreadSanitizer
  TempWorkDir dir;
  const Camera small = OffCentreCamera(kvapi::MIREL, kvapi::KV_TOF_D, 320, 240);
  const Camera large = OffCentreCamera(kvapi::MIREL, kvapi::KV_TOF_D, 640, 480);
  const kvapi::CalibrationRecord smallCal = NeutralCalibration(small);
  const kvapi::CalibrationRecord largeCal = NeutralCalibration(large);
  kvtest::OwnedImpl owned;
  kvapi::ReconstructionImpl& impl = owned.impl;
  // The frame thread converts at 320x240. That size matches the tables only while the small Init
  // is active.
  InitOrFail(impl, small, smallCal);

  const std::vector<uint16_t> wall(320 * 240, 1200);
  const std::vector<uint16_t> raw = kvsim::TofEncoder(EncoderConfig(small)).encode(wall);

  // The stop flag and frame counter are shared by all three threads, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  // Every RawToDepth call must hand back a new[] buffer, even while Init or setting changes run
  // concurrently.
  std::thread camera([&] {
    while (!stop.load()) {
      uint16_t* out = nullptr;
      impl.RawToDepth(raw.data(), &out, 320, 240);
      if (out == nullptr) {
        ADD_FAILURE() << "no buffer";
        break;
      }
      // Rows 0 and 1 are never computed, whatever the state.
      for (int p = 0; p < 2 * 320; ++p) {
        if (out[p] != 0) {
          ADD_FAILURE() << "row 0/1 pixel " << p;
          break;
        }
      }
      delete[] out;
      frames.fetch_add(1);
    }
  });
  // The return value is ignored because -1 is expected whenever the tables are 640x480.
  std::thread cloud([&] {
    std::vector<float> xyz(320 * 240 * 3);
    while (!stop.load()) {
      impl.DepthToPointCloud(wall.data(), xyz.data(), 320, 240, true);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  // Each round changes every setting. Rounds 0, 20 and 40 switch to 640x480, and rounds 10, 30 and
  // 50 switch back, so the loop ends on the small size.
  for (int k = 0; k < 60; ++k) {
    impl.SetFlipMode(k % 4);
    float median[2] = {float(k % 2 ? 3 : 5), float(k % 3)};
    impl.SetFilterParams(kvapi::FILTER_MEDIAN, median, 2);
    float edge = float(20 + k);
    impl.SetFilterParams(kvapi::FILTER_EDGE, &edge, 1);
    float threshold = float(k % 10);
    impl.SetFilterParams(kvapi::FILTER_AMPLITUDE, &threshold, 1);
    impl.SetFilterEnabled(k % 2 == 0);
    if (k % 10 == 0) {
      const bool toLarge = k % 20 == 0;
      EXPECT_EQ(impl.Init(kvapi::MIREL, kvapi::KV_TOF_D, toLarge ? largeCal : smallCal, toLarge ? 640 : 320,
                          toLarge ? 480 : 240),
                0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The test waits up to 20 s for at least 20 frames so the conversions really overlap the
  // changes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frames.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  camera.join();
  cloud.join();

  // Settled: the last settings apply to the next frame.
  InitOrFail(impl, small, smallCal);
  // With no flip and no filter, every pixel from row 2 onward must read back the wall's 1200.
  impl.SetFlipMode(0);
  impl.SetFilterEnabled(false);
  const std::vector<uint16_t> depth = Depth(impl, raw, 320, 240);
  for (int p = 2 * 320; p < 320 * 240; ++p) ASSERT_EQ(depth[p], 1200) << p;
}

}  // namespace
