// How boxgauge ends besides its quit key.
//
// Termination signals (SIGINT, SIGTERM, SIGHUP when the terminal the program
// runs in is closed, and SIGPIPE when the reader of its output is gone): the
// handler only notes the signal. The frame loop looks at it before each pass,
// so a dump that was being written when it came is finished first; then the
// quit sequence runs, one line is printed, and the process ends by the same
// signal with its default action, as whoever sent it expects. A second signal
// while the first is being served ends the process at once; a second SIGPIPE,
// raised by each write to the broken output, does not (the write fails). A
// signal that was ignored when the program started stays ignored, as whoever
// started it asked (nohup; a shell without job control starts background jobs
// with SIGINT ignored).
//
// exit() from inside a library while the frame loop runs: highgui's window
// backend calls it from any window call when its display connection breaks
// (the X server went away, or the program's connection was killed). The
// process would then destroy fps_worker while its thread runs, which aborts.
// The exit guard, registered with atexit once that thread runs, comes first:
// it says that a dump request still waiting was not written (as the quit key
// does), prints one line, stops the camera, stops and joins the thread (what
// it shares with the others: frame_rate.h), and ends the process with status
// 1 at once, skipping the destructors of libraries whose threads (the
// camera's) may still be running. The request and the camera are looked
// after only when the guard runs on the frame loop's thread, the only one
// that uses the program's state and calls the SDK. Dumps are written on that
// thread between window calls, so none is ever cut off by such an exit.
#pragma once

namespace boxgauge {

struct AppState;

// Installs the handler of the termination signals.
void catch_termination_signals();
// The termination signal caught, or 0.
int termination_signal();
// Prints the line of a termination signal and ends the process by it.
[[noreturn]] void end_by_signal(int sig);

// The run the exit guard looks after: from the start of fps_worker to the end
// of the frame loop; nullptr when none. The first call registers the guard.
// Called on the frame loop's thread.
void guard_run(AppState* run);

}  // namespace boxgauge
