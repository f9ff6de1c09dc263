/*
 * Decides, once per frame-loop pass, whether to report that the camera went silent or came back;
 * started and stopped reset every field.
 */
#include "frame_watch.h"

namespace boxgauge {

void FrameWatch::started(Clock::time_point now) {
  *this = FrameWatch{};
  due_ = true;
  since_ = now;
}

void FrameWatch::stopped() { *this = FrameWatch{}; }

std::string FrameWatch::pass(bool got_frame, Clock::time_point now) {
  if (!due_) return "";
  if (got_frame) {
    const bool was_told = told_;
    had_frame_ = true;
    told_ = false;
    since_ = now;
    return was_told ? "frames from the camera again" : "";
  }
  const std::chrono::seconds limit = had_frame_ ? kQuiet : kFirstFrame;
  // told_ keeps each silence to one line; the next frame clears it and reports the return.
  if (told_ || now - since_ < limit) return "";
  told_ = true;
  return "no frames from the camera for " + std::to_string(limit.count()) + " s (unplugged, or not answering)";
}

}  // namespace boxgauge
