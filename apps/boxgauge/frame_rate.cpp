/*
 * Each second, while frame_rate.running holds, fps_thread moves the frame count into fps and
 * restarts the count at zero.
 */
#include "frame_rate.h"

#include <chrono>

#include <opencv2/core/utility.hpp>

namespace boxgauge {

FrameRate frame_rate;

void fps_thread() {
  double last_tick_ms = 0.0;
  while (frame_rate.running) {
    const double now_ms = static_cast<double>(cv::getTickCount()) / cv::getTickFrequency() * 1000.0;
    if (now_ms - last_tick_ms > 1000.0) {
      frame_rate.fps = frame_rate.frame_count.exchange(0);
      last_tick_ms = now_ms;
    }
    // Checks every 10 ms, so fps changes at most about 10 ms after each second has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace boxgauge
