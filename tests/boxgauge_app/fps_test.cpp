// The frames-per-second thread and the counters it shares with the views.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "frame_rate.h"

using namespace boxgauge;

TEST(FpsThread, PublishesFramesPerSecondAndStops) {
  frame_rate.running = true;
  frame_rate.fps = -1;
  frame_rate.frame_count = 7;
  std::thread t(fps_thread);
  // The first pass takes the count at once.
  for (int i = 0; i < 200 && frame_rate.fps.load() != 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(frame_rate.fps.load(), 7);
  EXPECT_EQ(frame_rate.frame_count.load(), 0);
  frame_rate.frame_count.fetch_add(3);
  frame_rate.running = false;
  t.join();
  EXPECT_EQ(frame_rate.frame_count.load(), 3);  // not taken within the second
}
