// Init from one thread while others use the library: the tables seen under
// the library mutex always belong to one complete Init.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "core_test_support.h"

namespace {

using kvtest::CleanCalibration;
using kvtest::Impl;

TEST(InitConcurrency, TablesUnderTheMutexAreAlwaysComplete) {
  // OpenCV's worker pool is not instrumented for ThreadSanitizer; keep its
  // work on the calling thread so only our own synchronisation is checked.
  cv::setNumThreads(0);
  kvtest::TempWorkDir dir;
  kvapi::ReconstructionImpl& impl = Impl();
  ASSERT_EQ(impl.Init(1, 4, CleanCalibration(1), 320, 240), 0);
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};

  std::thread reader([&] {
    while (!done.load()) {
      std::lock_guard<std::mutex> lock(kvapi::s_libraryMutex);
      const int w = impl.m_tableWidth, h = impl.m_tableHeight;
      EXPECT_TRUE(impl.m_initialised);
      EXPECT_TRUE((w == 320 && h == 240) || (w == 160 && h == 120)) << w << "x" << h;
      EXPECT_EQ(impl.m_calibration.depth.width, w);
      // The last entry of each table exists and is finite.
      const int last = w * h - 1;
      EXPECT_TRUE(std::isfinite(impl.m_rayX[last]) && std::isfinite(impl.m_radialToZ[last]));
      EXPECT_GT(impl.m_freq1.frequency, 0);
      checks.fetch_add(1);
    }
  });
  std::thread accessors([&] {
    auto* r = kvapi::Reconstruction::CreateInstance();
    for (int i = 0; !done.load(); ++i) {
      r->SetFlipMode(i & 3);
      r->SetFilterEnabled(i & 1);
      r->SetDistanceRange(i, i + 1000);
      int lo, hi;
      r->GetDistanceRange(&lo, &hi);
    }
  });
  for (int i = 0; i < 30; ++i) {
    const bool small = i % 2 == 1;
    ASSERT_EQ(impl.Init(1, 4, CleanCalibration(1), small ? 160 : 320, small ? 120 : 240), 0);
    // A rejected call in between must not disturb anything either.
    ASSERT_EQ(impl.Init(1, 4, CleanCalibration(1), 0, 0), -1);
  }
  done.store(true);
  reader.join();
  accessors.join();
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
