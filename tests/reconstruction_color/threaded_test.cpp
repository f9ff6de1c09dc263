// Registration and colour-coding alongside Init and range changes on other
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "ReconstructionImpl.h"
#include "color_support.h"

namespace {

constexpr int W = 640, H = 480;

TEST(RegistrationThreads, InitNeverChangesTheTablesUnderARegistration) {
  // OpenCV's own worker pool is not instrumented for the race detector; the
  // library's locking is what this test is about.
  cv::setNumThreads(0);
  colortest::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  auto* impl = colortest::Impl();
  ASSERT_EQ(impl->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, colortest::ExactRecord(3), W, H), 0);
  const auto yuyv = colortest::PositionCodedYuyv();
  const std::vector<uint16_t> depth(W * H, 1000);

  std::atomic<bool> initDone{false};
  std::thread initThread([&] {
    for (int n = 0; n < 2; ++n) {
      // Alternate between a size the registration refuses and one it accepts.
      impl->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, colortest::ExactRecord(3), n % 2 ? W : 320, n % 2 ? H : 240);
    }
    initDone = true;
  });
  int registered = 0, refused = 0;
  do {
    for (int grid : {640, 1920}) {
      auto* buffer = new uint16_t[W * H];
      std::memcpy(buffer, depth.data(), W * H * 2);
      uint8_t* color = nullptr;
      int width = grid, height = H;
      impl->RegisterDepthColor(&color, &buffer, yuyv.data(), colortest::kColorWidth, colortest::kColorHeight,
                               &width, &height);
      if (color != nullptr) {
        ++registered;
        EXPECT_EQ(width, grid == 640 ? 640 : colortest::kColorWidth);
      } else {
        ++refused;
        EXPECT_EQ(width, grid);  // untouched
      }
      delete[] color;
      delete[] buffer;
    }
  } while (!initDone);
  initThread.join();
  EXPECT_GT(registered + refused, 0);
}

TEST(ColorImageThreads, ConcurrentColouringAndRangeChanges) {
  auto* impl = colortest::Impl();
  std::vector<uint16_t> depth(W * H);
  for (int k = 0; k < W * H; ++k) depth[k] = static_cast<uint16_t>(k % 8000);
  std::atomic<bool> stop{false};
  std::thread ranges([&] {
    for (int n = 0; !stop; ++n) impl->SetDistanceRange(n % 2 ? 0 : 1000, n % 2 ? 7500 : 2000);
  });
  auto colour = [&] {
    for (int n = 0; n < 20; ++n) {
      uint8_t* image = nullptr;
      impl->DepthToColorImage(&image, depth.data(), W, H);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image[0], 0);  // depth 0 is black whatever the range
      delete[] image;
    }
  };
  std::thread a(colour), b(colour);
  a.join();
  b.join();
  stop = true;
  ranges.join();
}

}  // namespace
