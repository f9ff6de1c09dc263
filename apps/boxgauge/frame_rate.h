// The frames-per-second count: the one part of boxgauge's state that another
// thread touches. Everything else is in AppState (app_state.h), which the main
// thread alone uses.
//
// Who touches what, and why no lock is needed:
//   - fps_worker runs fps_thread from start-up until quit. It polls `running`,
//     once a second takes `frame_count` and resets it to 0 in one exchange (so
//     no frame is lost or counted twice), and stores that count in `fps`. The
//     time of its last update is a local of the thread.
//   - The main thread: the DEPTH view adds one to `frame_count` and loads
//     `fps`; start-up sets `running` and starts fps_worker; the quit sequence
//     clears `running` and joins fps_worker, which ends within one 10 ms sleep.
//   - The exit guard (ending.h), when exit() is called during a run, clears
//     `running` and joins fps_worker (unless it runs on it). The caller to
//     expect is the window backend, whose calls are all made on the main
//     thread: the guard then runs there, in place of the rest of the frame
//     loop, never beside the quit sequence.
//   - The termination-signal handler touches none of it.
// The three values are atomic and each use is one atomic operation; no lock
// is taken anywhere, so none can be held when the exit guard runs. fps_worker
// is joined (by the quit sequence or the exit guard) before the process ends,
// so the thread object is never destroyed while its thread runs.
#pragma once

#include <atomic>
#include <thread>

namespace boxgauge {

struct FrameRate {
  std::atomic<bool> running{false};  // true while fps_worker is to run
  std::atomic<int> frame_count{0};   // frames shown in the DEPTH view since the last update
  std::atomic<int> fps{0};           // frames shown in the last one-second window
  std::thread fps_worker;            // runs fps_thread from start-up until quit
};

extern FrameRate frame_rate;

// Body of fps_worker: publishes the frames counted in each second to `fps`.
void fps_thread();

}  // namespace boxgauge
