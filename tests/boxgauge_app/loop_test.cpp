// One frame step at a time: processing order, dumps and the dump counter.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "ending.h"
#include "fakes.h"
#include "file_contents.h"
#include "measurement_volume.h"
#include "scene_util.h"

using namespace boxgauge;
namespace fs = std::filesystem;

namespace {

class LoopTest : public fakes::SdkTest {
 protected:

  // A frameset of the box scene; the depth frame carries the scene's intrinsics.
  std::function<vt3::frameset*()> scene_frames(bool with_depth = true, bool with_ir = true, int ir_w = 640) {
    return [=]() {
      auto* f = new fakes::FrameSet;
      f->destroyed = &framesets_destroyed;
      if (with_depth) {
        f->depth = std::make_unique<fakes::DepthFrame>(scene.r.width, scene.r.height, scene.r.depth);
        auto& in = f->depth->profile_.intr_;
        in.fx = static_cast<float>(scene.cam.fx);
        in.fy = static_cast<float>(scene.cam.fy);
        in.ppx = static_cast<float>(scene.cam.cx);
        in.ppy = static_cast<float>(scene.cam.cy);
      }
      if (with_ir) {
        std::vector<uint16_t> ir = scene.r.ir;
        ir.resize(static_cast<size_t>(ir_w) * scene.r.height);
        f->ir = std::make_unique<fakes::IrFrame>(ir_w, scene.r.height, ir);
      }
      return f;
    };
  }

  std::string step() {
    testing::internal::CaptureStdout();
    process_frameset(state);
    return testing::internal::GetCapturedStdout();
  }

  // For a death test's child: runs the frame loop over two frame pairs with a
  // dump requested, the termination signals caught and `raise_in_pass` called
  // from inside each pass (by its filter step). Says "pass finished, quit" on
  // standard error when the loop returned after the first pass alone, with
  // its dump whole, the quit sequence run and `sig` noted.
  void loop_with_a_signal_in_the_first_pass(int sig, std::function<void()> raise_in_pass) {
    catch_termination_signals();
    engine.on_filter = std::move(raise_in_pass);
    state.save_request = true;
    pipeline.framesets.push_back(scene_frames());
    pipeline.framesets.push_back(scene_frames());
    windows.keys = {-1, -1, 'q'};  // were the signal ignored
    testing::internal::CaptureStdout();
    run_frame_loop(state);
    testing::internal::GetCapturedStdout();
    const bool whole = fs::file_size(dump("0_640-480_IR.raw")) == 614400u;
    const size_t passes = fakes::matching(log, "wait").size();
    if (termination_signal() == sig && state.quit_requested && context_destroyed && whole && passes == 1) {
      std::fprintf(stderr, "pass finished, quit\n");
    }
  }

  scene_util::Scene scene = scene_util::box_scene();
  std::atomic<int> framesets_destroyed{0};
};

}  // namespace

TEST_F(LoopTest, DepthAndInfraredPassInOrder) {
  state.measurement.set_random_seed(5);
  pipeline.framesets.push_back(scene_frames());
  state.save_request = true;
  const std::string out = step();

  const std::vector<std::string> expected = {"wait 15000",    "filter 8 640x480", "filter 1 640x480",
                                             "cloud undistort=0", "named DEPTH",  "mouse DEPTH",
                                             "resize DEPTH 640x480", "show DEPTH", "named IR",
                                             "resize IR 640x480", "show IR"};
  EXPECT_EQ(log, expected);
  EXPECT_FLOAT_EQ(state.measurement.fx, static_cast<float>(scene.cam.fx));
  EXPECT_FLOAT_EQ(state.measurement.cy, static_cast<float>(scene.cam.cy));
  EXPECT_NEAR(state.measurement.box_length, 400.0, 4.0);

  // Dump order: PLY, raw depth, raw infrared; then the counter moves on.
  const std::string ply = dump("0_640-480_cloudpoint.ply").string();
  const std::string draw = dump("0_640-480_depth.raw").string();
  const std::string iraw = dump("0_640-480_IR.raw").string();
  const size_t a = out.find(ply + "\n"), b = out.find(draw + "\n"), c = out.find(iraw + "\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(fs::file_size(draw), 614400u);
  EXPECT_EQ(fs::file_size(iraw), 614400u);
  std::ifstream in(iraw, std::ios::binary);
  std::vector<uint16_t> ir(640 * 480);
  in.read(reinterpret_cast<char*>(ir.data()), 614400);
  EXPECT_EQ(ir, scene.r.ir);  // written before the view clamps the buffer
  std::ifstream p(ply);
  std::string line;
  for (int i = 0; i < 10 && std::getline(p, line); ++i) {
  }
  EXPECT_EQ(line, "0 0 0");  // first vertex line (after nine header lines)
  EXPECT_EQ(state.dump_count, 1);
  EXPECT_FALSE(state.save_request);
  EXPECT_EQ(engine.points_destroyed.load(), 1);
  EXPECT_EQ(framesets_destroyed.load(), 1);
}

TEST_F(LoopTest, UndistortTouchesDepthAndInfraredInPlace) {
  state.is_undistort = true;
  pipeline.framesets.push_back(scene_frames());
  step();
  EXPECT_EQ(fakes::matching(log, "undistort"),
            (std::vector<std::string>{"undistort same=1 depth=1", "undistort same=1 depth=1"}));
  EXPECT_EQ(fakes::matching(log, "cloud"), std::vector<std::string>{"cloud undistort=1"});
}

TEST_F(LoopTest, DumpRequestWaitsForACompletePair) {
  state.save_request = true;
  pipeline.framesets.push_back(nullptr);                    // no frameset at all
  pipeline.framesets.push_back(scene_frames(true, false));  // infrared missing
  pipeline.framesets.push_back(scene_frames(false, true));  // depth missing
  for (int i = 0; i < 3; ++i) step();
  EXPECT_TRUE(state.save_request);
  EXPECT_EQ(state.dump_count, 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "dump"));
  EXPECT_TRUE(windows.shown.empty());
  EXPECT_EQ(framesets_destroyed.load(), 2);

  pipeline.framesets.push_back(scene_frames());
  step();
  EXPECT_TRUE(fs::exists(dump("0_640-480_depth.raw")));
  EXPECT_EQ(state.dump_count, 1);
}

TEST_F(LoopTest, MismatchedInfraredFrameIsRejected) {
  state.save_request = true;
  pipeline.framesets.push_back(scene_frames(true, true, 320));
  const std::string out = step();
  EXPECT_NE(out.find("does not match"), std::string::npos);
  EXPECT_TRUE(windows.shown.empty());
  EXPECT_TRUE(state.save_request);
}

TEST_F(LoopTest, RawModeConsumesDumpRequestsWithoutFiles) {
  testing::internal::CaptureStdout();
  handle_key('o', state);
  testing::internal::GetCapturedStdout();
  state.save_request = true;
  pipeline.framesets.push_back([]() {
    auto* f = new fakes::FrameSet;
    f->raw = std::make_unique<fakes::RawFrame>(4, 2, std::vector<uint16_t>(8, 512));
    return f;
  });
  step();
  EXPECT_EQ(state.dump_count, 1);
  EXPECT_FALSE(state.save_request);
  EXPECT_TRUE(fs::is_empty(dir_ / "dump"));
  // The next dump in depth-and-infrared mode uses the next number.
  testing::internal::CaptureStdout();
  handle_key('a', state);
  testing::internal::GetCapturedStdout();
  state.save_request = true;
  pipeline.framesets.push_back(scene_frames());
  step();
  EXPECT_TRUE(fs::exists(dump("1_640-480_cloudpoint.ply")));
}

// Passes without any frame for longer than a camera pauses: said once, and
// a frame of any stream ends the silence.
TEST_F(LoopTest, ACameraThatSendsNothingIsSaidOnce) {
  state.frames.started(FrameWatch::Clock::now() - FrameWatch::kFirstFrame);
  pipeline.framesets.push_back(nullptr);
  pipeline.framesets.push_back([]() { return new fakes::FrameSet; });
  pipeline.framesets.push_back([]() {
    auto* f = new fakes::FrameSet;
    f->rgb = std::make_unique<fakes::RgbFrame>(2, 1, std::vector<uint8_t>(6, 0));
    return f;
  });
  EXPECT_EQ(step(), "no frames from the camera for 10 s (unplugged, or not answering)\n");
  EXPECT_EQ(step(), "");
  EXPECT_EQ(step(), "frames from the camera again\n");
}

// A dump request that waits for frames when the silence is said is given up,
// and said so after the silence: a frame that comes later writes nothing.
TEST_F(LoopTest, AWaitingDumpIsGivenUpWhenTheCameraFallsSilent) {
  state.frames.started(FrameWatch::Clock::now() - FrameWatch::kFirstFrame);
  state.save_request = true;
  pipeline.framesets.push_back(nullptr);
  EXPECT_EQ(step(),
            "no frames from the camera for 10 s (unplugged, or not answering)\n"
            "dump not written: no frames from the camera (press d again once they come)\n");
  EXPECT_FALSE(state.save_request);
  pipeline.framesets.push_back(scene_frames());
  EXPECT_EQ(step().find("_640-480_"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "dump"));
  EXPECT_EQ(state.dump_count, 0);
}

// Frames are due only while a stream runs: a mode switch stops the one that
// ran, so a switch that starts nothing (a mode the camera does not offer, or
// a start that failed) leaves no silence to be said, however long it lasts.
TEST_F(LoopTest, AfterASwitchThatStartsNothingNoFramesAreDue) {
  const struct {
    const char* what;
    std::function<void()> spoil;
    int key;
  } cases[] = {
      {"a mode the camera does not offer", [&] { device.list_single_frequency_formats(); }, 'a'},
      {"a start that failed", [&] { pipeline.start_error = vt3::VT3_ERROR_OPEN_FAILED; }, 'n'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    state.frames.started(FrameWatch::Clock::now() - FrameWatch::kFirstFrame);
    testing::internal::CaptureStdout();
    handle_key(c.key, state);
    testing::internal::GetCapturedStdout();
    pipeline.framesets.push_back(nullptr);
    EXPECT_EQ(step(), "");
  }
}

// Depth and colour, or raw data alone: as in depth-and-infrared mode, a pass
// without the frames of its mode (none came, as when the camera has just
// stopped, or one stream's frame alone) serves no dump request. The request
// waits, and is given up with its line when the silence is said; it is not
// used up unsaid by the passes before.
TEST_F(LoopTest, InTheColourModesAPassWithoutItsFramesLeavesTheDumpWaiting) {
  const auto frames = [](bool depth, bool colour) -> std::function<vt3::frameset*()> {
    return [=]() {
      auto* f = new fakes::FrameSet;
      if (depth) f->depth = std::make_unique<fakes::DepthFrame>(4, 2, std::vector<uint16_t>(8, 600));
      if (colour) f->rgb = std::make_unique<fakes::RgbFrame>(4, 2, std::vector<uint8_t>(24, 90));
      return f;
    };
  };
  const struct {
    int key;
    std::vector<std::function<vt3::frameset*()>> passes;
  } cases[] = {
      {'b', {frames(false, false), frames(true, false), frames(false, true)}},
      {'o', {frames(false, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.key));
    testing::internal::CaptureStdout();
    handle_key(c.key, state);
    testing::internal::GetCapturedStdout();
    state.save_request = true;
    for (const auto& pass : c.passes) {
      pipeline.framesets.push_back(pass);
      EXPECT_EQ(step(), "");
    }
    EXPECT_TRUE(state.save_request);
    EXPECT_EQ(state.dump_count, 0);
    EXPECT_TRUE(fs::is_empty(dir_ / "dump"));

    state.frames.started(FrameWatch::Clock::now() - FrameWatch::kFirstFrame);
    pipeline.framesets.push_back(frames(false, false));
    EXPECT_EQ(step(),
              "no frames from the camera for 10 s (unplugged, or not answering)\n"
              "dump not written: no frames from the camera (press d again once they come)\n");
    EXPECT_FALSE(state.save_request);
    EXPECT_EQ(state.dump_count, 0);
  }
}

// A dump request that waits when a mode switch starts nothing is given up by
// the next pass, not kept for the frames of a later mode.
TEST_F(LoopTest, AWaitingDumpIsGivenUpWhenASwitchStartsNothing) {
  pipeline.start_error = vt3::VT3_ERROR_OPEN_FAILED;
  state.save_request = true;
  testing::internal::CaptureStdout();
  handle_key('n', state);
  testing::internal::GetCapturedStdout();
  pipeline.framesets.push_back(nullptr);
  EXPECT_EQ(step(), "dump not written: no stream is running (press d again in a mode that streams)\n");
  EXPECT_FALSE(state.save_request);
}

// A termination signal in the middle of a pass that dumps: the pass is
// finished (its files whole), the quit sequence runs and the loop returns; a
// second signal then ends the process at once.
TEST_F(LoopTest, ATerminationSignalEndsTheLoopAfterThePassItCameIn) {
  const auto run_and_signal_again = [&] {
    loop_with_a_signal_in_the_first_pass(SIGTERM, [raised = false]() mutable {
      if (!raised) ::raise(SIGTERM);
      raised = true;
    });
    ::raise(SIGTERM);
    std::_Exit(0);
  };
  EXPECT_EXIT(run_and_signal_again(), testing::KilledBySignal(SIGTERM), "pass finished, quit");
}

// The reader of the output gone in the middle of a pass that dumps: every
// write of the pass raises SIGPIPE again, which is not a second request. The
// pass is finished (its files whole), the quit sequence runs, and the process
// ends by SIGPIPE.
TEST_F(LoopTest, ABrokenOutputEndsTheLoopAfterThePassItCameIn) {
  const auto run_with_every_write_failing = [&] {
    ::signal(SIGPIPE, SIG_DFL);
    loop_with_a_signal_in_the_first_pass(SIGPIPE, [] { ::raise(SIGPIPE); });  // as every write of the pass
    end_by_signal(termination_signal());
  };
  EXPECT_EXIT(run_with_every_write_failing(), testing::KilledBySignal(SIGPIPE), "pass finished, quit");
}

// A termination signal is noted, unless whoever started the program had it
// ignored: a hang-up under nohup, an interrupt in a job that a shell without
// job control started in the background (Ctrl-C is meant for the job in the
// foreground), a broken pipe where the parent ignores it. Then it stays
// ignored and the program runs on.
TEST(TerminationSignals, ASignalIsNotedUnlessItWasIgnoredAtStart) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    const struct {
      const char* what;
      void (*at_start)(int);
      int noted;
    } cases[] = {{"default action", SIG_DFL, sig}, {"ignored", SIG_IGN, 0}};
    for (const auto& c : cases) {
      const auto start_and_signal = [&] {
        ::signal(sig, c.at_start);
        catch_termination_signals();
        ::raise(sig);
        std::fprintf(stderr, "noted %d\n", termination_signal());
        std::_Exit(0);
      };
      EXPECT_EXIT(start_and_signal(), testing::ExitedWithCode(0), "noted " + std::to_string(c.noted) + "\n")
          << strsignal(sig) << ", " << c.what;
    }
  }
}

TEST_F(LoopTest, LoopRunsUntilQuit) {
  windows.keys = {'d', -1, 'q'};
  pipeline.framesets.push_back(scene_frames());
  pipeline.framesets.push_back(scene_frames());
  testing::internal::CaptureStdout();
  run_frame_loop(state);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state.quit_requested);
  EXPECT_TRUE(context_destroyed);
  EXPECT_EQ(fakes::matching(log, "key"), (std::vector<std::string>{"key 30", "key 30", "key 30"}));
  EXPECT_EQ(state.dump_count, 1);  // 'd' after the first pass, served by the second
}

TEST_F(LoopTest, AnOpenCvErrorSkipsTheFrameAndTheLoopGoesOn) {
  engine.on_filter = [] { throw cv::Exception(cv::Error::StsBadArg, "bad map", "remap", __FILE__, __LINE__); };
  state.save_request = true;
  pipeline.framesets.push_back(scene_frames());
  std::string out;
  EXPECT_NO_THROW(out = step());
  EXPECT_EQ(out, "frame skipped: bad map\n");
  EXPECT_EQ(framesets_destroyed.load(), 1);
  EXPECT_TRUE(state.save_request);  // still pending for the next complete pair
  EXPECT_EQ(state.dump_count, 0);

  engine.on_filter = nullptr;
  pipeline.framesets.push_back(scene_frames());
  step();
  EXPECT_EQ(state.dump_count, 1);
  EXPECT_EQ(windows.shown.size(), 2u);
}

struct StartSizeCase {
  std::vector<vt3::vt3_format> depth;
  int w, h;
  bool announced;
};

TEST_F(LoopTest, StartModeIsOneTheCameraOffers) {
  const StartSizeCase cases[] = {
      {{}, 640, 480, false},  // nothing listed: the usual start mode
      {{{vt3::VT3_STREAM_DEPTH, 320, 240}, {vt3::VT3_STREAM_DEPTH, 640, 480}}, 640, 480, false},
      {{{vt3::VT3_STREAM_DEPTH, 320, 240}}, 320, 240, true},  // the single-frequency first model
      {{{vt3::VT3_STREAM_DEPTH, 1280, 960}, {vt3::VT3_STREAM_DEPTH, 320, 240}}, 320, 240, true},
      {{{vt3::VT3_STREAM_DEPTH, 1280, 960}}, 1280, 960, true},
  };
  for (const auto& c : cases) {
    device.depth_formats = c.depth;
    state.frame_width = state.frame_height = 1;
    testing::internal::CaptureStdout();
    choose_start_size(state);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.frame_width, c.w);
    EXPECT_EQ(state.frame_height, c.h);
    EXPECT_EQ(out, c.announced ? "depth 640x480 not offered, starting at " + std::to_string(c.w) + "x" +
                                     std::to_string(c.h) + "\n"
                               : "");
  }
}

// A restart, or a second program, in the same folder: the dump takes the first
// number no file has, in both modes, and leaves the earlier files as they were.
TEST_F(LoopTest, ADumpSkipsTheNumbersOfEarlierDumps) {
  for (const char* name : {"0_640-480_depth.raw", "1_320-240_IR.raw", "3_640x480-1700000000_rgb.bmp"})
    std::ofstream(dump(name)) << "earlier";
  state.save_request = true;
  pipeline.framesets.push_back(scene_frames());
  const std::string out = step();
  for (const char* name : {"2_640-480_cloudpoint.ply", "2_640-480_depth.raw", "2_640-480_IR.raw"})
    EXPECT_NE(out.find(dump(name).string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(dump("2_640-480_depth.raw")), 614400u);
  EXPECT_EQ(kvtest::file_contents(dump("0_640-480_depth.raw")), "earlier");
  EXPECT_EQ(state.dump_count, 3);

  // Depth and colour: number 3 is taken, so the dump is number 4.
  testing::internal::CaptureStdout();
  handle_key('b', state);
  testing::internal::GetCapturedStdout();
  // The camera's pair and the registered pair alike.
  const auto depth_and_colour = []() -> vt3::frameset* {
    const int w = 64, h = 48;
    auto* f = new fakes::FrameSet;
    f->depth = std::make_unique<fakes::DepthFrame>(w, h, std::vector<uint16_t>(w * h, 600));
    f->rgb = std::make_unique<fakes::RgbFrame>(w, h, std::vector<uint8_t>(w * h * 3, 90));
    return f;
  };
  engine.make_aligned = depth_and_colour;
  pipeline.framesets.push_back(depth_and_colour);
  state.save_request = true;
  const std::string rgbd = step();
  EXPECT_NE(rgbd.find("save rgb:" + dump("4_64x48-").string()), std::string::npos) << rgbd;
  EXPECT_EQ(kvtest::file_contents(dump("3_640x480-1700000000_rgb.bmp")), "earlier");
  EXPECT_EQ(state.dump_count, 5);
}

// The dump folder removed while the program runs, or a file in its place:
// every file of the dump is named in an error line and none is reported as
// saved; the request is served and the next one takes the next number.
TEST_F(LoopTest, ADumpThatCannotBeWrittenSaysSoForEachFile) {
  const struct {
    const char* what;
    std::function<void()> spoil;
    const char* reason;
  } cases[] = {
      {"folder removed", [&] { fs::remove_all(dir_ / "dump"); }, "No such file or directory"},
      {"file in its place", [&] { std::ofstream(dir_ / "dump") << "x"; }, "Not a directory"},
  };
  for (const auto& c : cases) {
    c.spoil();
    const int n = state.dump_count;
    state.save_request = true;
    pipeline.framesets.push_back(scene_frames());
    const std::string out = step();
    const std::string base = dump(std::to_string(n) + "_640-480").string();
    for (const char* end : {"_cloudpoint.ply", "_depth.raw", "_IR.raw"}) {
      EXPECT_NE(out.find("dump failed: cannot write " + base + end + " (" + c.reason + ")\n"), std::string::npos)
          << c.what << "\n" << out;
      EXPECT_EQ(out.find(base + end + "\n"), std::string::npos) << c.what;
    }
    EXPECT_EQ(state.dump_count, n + 1) << c.what;
    EXPECT_FALSE(state.save_request);
  }
}
