// Tells the user once when the camera stops sending frames (unplugged, or no
// longer answering), and once when frames come again.
//
// Frames are due while a stream runs: from a successful start until the next
// stop. The cameras send 30 frames a second and one that works never pauses
// for long, so kQuiet (3 s, about 90 frames) without any frame means the
// camera is gone. The first frame of a run may take longer (the sensors drop
// the first buffers after a start, and the first model computes each depth
// image on the host), so until it has come the limit is kFirstFrame.
#pragma once

#include <chrono>
#include <string>

namespace boxgauge {

class FrameWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{3};
  static constexpr std::chrono::seconds kFirstFrame{10};

  // A stream started at `now`: frames are due from now on.
  void started(Clock::time_point now);
  // No stream runs (stopped, or its start failed): nothing is due.
  void stopped();
  // One pass of the frame loop at `now`; `got_frame` when it took a frame of
  // any stream. The line to print (without its line end), or "".
  std::string pass(bool got_frame, Clock::time_point now);

  // A stream runs: frames are due.
  bool streaming() const { return due_; }
  // A stream runs but the camera has sent nothing for its limit (the silence
  // has been said, and no frame has come since).
  bool silent() const { return due_ && told_; }

 private:
  bool due_ = false;         // a stream runs
  bool had_frame_ = false;   // a frame came since the start
  bool told_ = false;        // the silence has been said
  Clock::time_point since_;  // the start, or the last frame
};

}  // namespace boxgauge
