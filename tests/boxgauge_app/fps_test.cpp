// The frames-per-second thread and the counters it shares with the views.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_state.h"
#include "measurement_volume.h"

using namespace boxgauge;

TEST(FpsThread, PublishesFramesPerSecondAndStops) {
  running = true;
  fps = -1;
  frame_count = 7;
  std::thread t(fps_thread);
  // The first pass takes the count at once.
  for (int i = 0; i < 200 && fps.load() != 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(fps.load(), 7);
  EXPECT_EQ(frame_count.load(), 0);
  frame_count.fetch_add(3);
  running = false;
  t.join();
  EXPECT_EQ(frame_count.load(), 3);  // not taken within the second
}
