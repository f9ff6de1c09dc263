#include "ending.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_state.h"
#include "dumps.h"
#include "frame_rate.h"

namespace boxgauge {

namespace {

// The signals that end the program after the pass in progress, with the name
// its last line gives each: Ctrl-C, a request to end, the terminal closed,
// and a write to an output whose reader is gone.
struct TerminationSignal {
  int number;
  const char* name;
};
constexpr TerminationSignal kTerminationSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};

// Lock-free, so the handler may set it whatever thread it interrupts.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_termination_signal(int sig) {
  int none = 0;
  if (caught_signal.compare_exchange_strong(none, sig)) return;
  // Every later write to the output whose reader is gone raises SIGPIPE
  // again: no second request. The write fails, and the pass goes on.
  if (sig == SIGPIPE) return;
  // Asked again while the first is served: end now.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::atomic<AppState*> guarded_run{nullptr};
std::thread::id loop_thread;

void exit_during_run() {
  AppState* s = guarded_run.exchange(nullptr);
  if (s == nullptr) return;  // the program's own end
  // The program's state and the SDK are the frame loop's thread's: only
  // there is a waiting dump request given up and the camera stopped.
  const bool on_loop_thread = std::this_thread::get_id() == loop_thread;
  if (on_loop_thread) give_up_dump_at_the_end(*s);
  std::printf("the window system ended the program (display connection lost?)\n");
  frame_rate.running = false;
  if (on_loop_thread && s->pipeline != nullptr) s->pipeline->stop(s->error);
  std::thread& worker = frame_rate.fps_worker;
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void catch_termination_signals() {
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // The libraries' system calls carry on as if nothing had happened.
  action.sa_flags = SA_RESTART;
  for (const TerminationSignal& t : kTerminationSignals) {
    // A signal ignored by whoever started the program is left so: a hang-up
    // under nohup, an interrupt in a job that a shell without job control
    // started in the background, where Ctrl-C is meant for the foreground.
    struct sigaction at_start {};
    if (sigaction(t.number, nullptr, &at_start) != 0 || at_start.sa_handler == SIG_IGN) continue;
    sigaction(t.number, &action, nullptr);
  }
}

int termination_signal() { return caught_signal.load(); }

void end_by_signal(int sig) {
  const char* name = "signal";
  for (const TerminationSignal& t : kTerminationSignals) {
    if (t.number == sig) name = t.name;
  }
  std::printf("%s: the program ends\n", name);
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);  // a signal whose default action does not end the process
}

void guard_run(AppState* run) {
  static const bool registered = std::atexit(exit_during_run) == 0;
  (void)registered;
  loop_thread = std::this_thread::get_id();
  guarded_run = run;
}

}  // namespace boxgauge
