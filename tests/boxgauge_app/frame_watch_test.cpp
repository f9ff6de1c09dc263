// The notice of a camera that stopped sending frames: once per silence, only
// while a stream runs, with the longer limit before a run's first frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_watch.h"

using boxgauge::FrameWatch;

namespace {

// One event at a time in milliseconds from the test's start: 's' a stream
// started, 'x' it stopped, 'f' a pass with a frame, '-' a pass without one;
// and the line the pass gives.
struct Event {
  char what;
  int at_ms;
  std::string line;
};

struct WatchCase {
  const char* what;
  std::vector<Event> events;
};

const std::string kQuiet = "no frames from the camera for 3 s (unplugged, or not answering)";
const std::string kNoFirst = "no frames from the camera for 10 s (unplugged, or not answering)";
const std::string kAgain = "frames from the camera again";

}  // namespace

TEST(FrameWatch, SaysOncePerSilenceWhileAStreamRuns) {
  const WatchCase cases[] = {
      {"a silence after frames, said once, and the frames again",
       {{'s', 0, ""}, {'f', 100, ""}, {'-', 3099, ""}, {'-', 3100, kQuiet}, {'-', 9000, ""}, {'f', 9100, kAgain},
        {'f', 9200, ""}, {'-', 12199, ""}, {'-', 12200, kQuiet}}},
      {"no first frame", {{'s', 0, ""}, {'-', 3100, ""}, {'-', 9999, ""}, {'-', 10000, kNoFirst}, {'-', 20000, ""}}},
      {"frames keep coming", {{'s', 0, ""}, {'f', 2900, ""}, {'f', 5800, ""}, {'-', 8700, ""}, {'f', 8799, ""}}},
      {"no stream, nothing due",
       {{'-', 0, ""}, {'-', 60000, ""}, {'s', 60000, ""}, {'x', 60001, ""}, {'-', 90000, ""}}},
      {"a new start begins afresh",
       {{'s', 0, ""}, {'f', 10, ""}, {'-', 3010, kQuiet}, {'s', 3020, ""}, {'-', 6100, ""}, {'f', 6200, ""},
        {'-', 9199, ""}, {'-', 9200, kQuiet}}},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameWatch watch;
    const FrameWatch::Clock::time_point t0{};
    for (const Event& e : c.events) {
      const FrameWatch::Clock::time_point now = t0 + std::chrono::milliseconds(e.at_ms);
      std::string line;
      if (e.what == 's') {
        watch.started(now);
      } else if (e.what == 'x') {
        watch.stopped();
      } else {
        line = watch.pass(e.what == 'f', now);
      }
      EXPECT_EQ(line, e.line) << e.what << " at " << e.at_ms << " ms";
    }
  }
}
