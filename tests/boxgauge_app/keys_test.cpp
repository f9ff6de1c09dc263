// Command keys: values sent to the sensor, lines printed, mode switches, quit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "dumps.h"
#include "fakes.h"
#include "measurement_volume.h"
#include "window_system.h"

using namespace boxgauge;
namespace fs = std::filesystem;

namespace {

// Builds on the SdkTest fixture, whose state, sensor, device, pipeline, log and dir_ members the
// tests below read and change; press and press_n pass keys to handle_key and return only what
// those keys printed on standard output.
class KeyTest : public fakes::SdkTest {
 protected:
  // Keys go to handle_key in the order given, all on the same state, so each key sees what the
  // keys before it changed.
  std::string press(std::initializer_list<int> keys) {
    testing::internal::CaptureStdout();
    for (int k : keys) handle_key(k, state);
    return testing::internal::GetCapturedStdout();
  }
  // Presses one key n times in a row, for tests that walk a value to its bound.
  std::string press_n(int key, int n) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i) handle_key(key, state);
    return testing::internal::GetCapturedStdout();
  }
};

// Keeps the values of every option set on the fake sensor in call order and drops the ids, which
// the tests check on their own.
std::vector<uint16_t> values_sent(const fakes::Sensor& s) {
  std::vector<uint16_t> v;
  for (auto [id, value] : s.options_set) v.push_back(value);
  return v;
}

}  // namespace

// From an exposure of 1000, each '+' adds 100: twenty presses send 1100 to 3000, and the five
// after that send 3000 again, so 3000 is the ceiling.
TEST_F(KeyTest, ExposureStepsAndBounds) {
  const std::string out = press_n('+', 25);
  std::vector<uint16_t> expected;
  for (int v = 1100; v <= 3000; v += 100) expected.push_back(static_cast<uint16_t>(v));
  for (int i = 0; i < 5; ++i) expected.push_back(3000);
  EXPECT_EQ(values_sent(sensor), expected);
  for (auto [id, value] : sensor.options_set) EXPECT_EQ(id, vt3::VT3_OPTION_EXPOSURE);
  // Each of the first two lines, such as "exp:1100\n", is 9 characters, so 18 characters cover
  // exactly the first two keys.
  EXPECT_EQ(out.substr(0, 18), "exp:1100\nexp:1200\n");
  // The device counts its sensor requests, and 25 keys give 25 requests, so no sensor is held from
  // one key to the next.
  EXPECT_EQ(device.sensor_requests, 25);  // asked for anew by each key

  // Restarting at 1000, nine '-' presses send 900 down to 100 and the last three send 50, so the
  // floor is 50 and not 0.
  state.exp_value = 1000;
  sensor.options_set.clear();
  press_n('-', 12);
  expected.clear();
  for (int v = 900; v >= 100; v -= 100) expected.push_back(static_cast<uint16_t>(v));
  for (int i = 0; i < 3; ++i) expected.push_back(50);
  EXPECT_EQ(values_sent(sensor), expected);
}

// The first model's single-frequency camera at 320 x 240 takes exposures up to
// 580 only: a refused value is printed as sent and then as refused, with the
// range. The next key steps from the last value the sensor took; from the
// start value, which lies above the range, '-' walks down into it.
TEST_F(KeyTest, ExposureTheSensorRefusesIsReportedAndNotKept) {
  // The fake sensor refuses any exposure above 580, as the single-frequency camera at 320 x 240
  // does.
  sensor.exposure_max = 580;
  struct Step {
    int key;
    uint16_t sent;
    bool refused;
    // This is the exposure the state holds after the key. In the table a refused '+' leaves it
    // where it was, while a refused '-' still lowers it.
    int kept;  // exp_value after the key
  };
  // Traced from 1000: '+' sends 1100, which is refused and leaves 1000. Five '-' walk 900, 800,
  // 700 and 600, all refused, down to 500, which the sensor takes. From 500, '+' sends 600, which
  // is refused and keeps 500, and '-' then sends 400, which is taken.
  const Step steps[] = {
      {'+', 1100, true, 1000}, {'+', 1100, true, 1000},  // no run-away above the range
      {'-', 900, true, 900},   {'-', 800, true, 800},   {'-', 700, true, 700}, {'-', 600, true, 600},
      {'-', 500, false, 500},  {'+', 600, true, 500},   {'+', 600, true, 500}, {'-', 400, false, 400},
  };
  for (const Step& st : steps) {
    sensor.options_set.clear();
    const std::string out = press({st.key});
    ASSERT_EQ(values_sent(sensor), std::vector<uint16_t>{st.sent}) << char(st.key);
    const std::string sent = "exp:" + std::to_string(st.sent) + "\n";
    // A refused value is printed first as sent and then as refused, with the sensor's range 0 to
    // 580.
    EXPECT_EQ(out, st.refused ? sent + "exposure " + std::to_string(st.sent) + " refused by the camera (range 0 to 580)\n"
                              : sent);
    EXPECT_EQ(state.exp_value, st.kept) << st.sent;
  }
}

// Each '.' sets the amplitude filter one lower than the last, from 5 down to -1 on the seventh
// press, so nothing stops it below zero.
TEST_F(KeyTest, AmplitudeKeyHasNoLowerBound) {
  const std::string out = press_n('.', 7);
  ASSERT_EQ(sensor.filters_set.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(sensor.filters_set[i].kind, kvapi::FILTER_AMPLITUDE);
    EXPECT_EQ(sensor.filters_set[i].count, 1);
    EXPECT_EQ(sensor.filters_set[i].values[0], static_cast<float>(5 - i));
  }
  // Each press reads the filter back once, which gives the "read amp_value" lines.
  EXPECT_EQ(sensor.filter_get_calls, 7);
  // The 50 characters are "set amp_value: 5\n" (17), "read amp_value: 5\n" (18) and the start of
  // the next set line (15).
  EXPECT_EQ(out.substr(0, 50), "set amp_value: 5\nread amp_value: 5\nset amp_value: ");
  EXPECT_NE(out.find("set amp_value: -1\nread amp_value: -1\n"), std::string::npos);
}

// For each key this holds the filter kind it must set, the leading values sent, and the exact text
// printed.
struct FilterKeyCase {
  int key;
  int kind;
  std::vector<float> sent;
  std::string printed;
};

// The printed lines run values together with no separator, and the tests match that text as
// printed. 'h' sets the amplitude filter but prints nothing, and ',' prints what it read back.
TEST_F(KeyTest, FilterKeysSendAndPrint) {
  const FilterKeyCase cases[] = {
      {'0', kvapi::FILTER_AMPLITUDE, {50}, "set amplititud_threshold = 50\n"},
      {'1', kvapi::FILTER_MEDIAN, {50, 1}, "set median_ksize = 50median_iterations = 1\n"},
      {'2', kvapi::FILTER_EDGE, {50}, "set edge_threshold = 50\n"},
      {'3', kvapi::FILTER_SPECKLE, {50, 100}, "Set speckle_max_diff = 50speckle_size = 100\n"},
      {'h', kvapi::FILTER_AMPLITUDE, {50}, ""},
      {',', kvapi::FILTER_SPECKLE, {40, 80}, "read SPECKLE_value: 40   80\n"},
  };
  for (const auto& c : cases) {
    sensor.filters_set.clear();
    const std::string out = press({c.key});
    ASSERT_EQ(sensor.filters_set.size(), 1u) << char(c.key);
    const auto& call = sensor.filters_set[0];
    EXPECT_EQ(call.kind, c.kind) << char(c.key);
    EXPECT_EQ(call.count, static_cast<int>(c.sent.size())) << char(c.key);
    // The fake records ten values per call, so the expected values fill the leading slots of ten
    // zeros.
    std::vector<float> ten(10, 0.0f);
    std::copy(c.sent.begin(), c.sent.end(), ten.begin());
    EXPECT_EQ(call.values, ten) << char(c.key);
    EXPECT_EQ(out, c.printed) << char(c.key);
  }
}

TEST_F(KeyTest, FilterKeysPrintWhatTheSdkWroteBack) {
  // The fake writes back each value capped at 31, so the lines show what the SDK returned: median
  // 50 prints as 31, and speckle 40 and 80 print as 31 and 31.
  sensor.clamp = [](float v) { return std::min(v, 31.0f); };
  EXPECT_EQ(press({'1'}), "set median_ksize = 31median_iterations = 1\n");
  EXPECT_EQ(press({','}), "read SPECKLE_value: 31   31\n");
}

TEST_F(KeyTest, DepthFilterOptionSendsOneEachTime) {
  // Every read of the depth filter option returns 1, and each 'c' sends 1 again instead of
  // toggling.
  sensor.option_readback = 1;
  const std::string out = press({'c', 'c'});
  EXPECT_EQ(values_sent(sensor), (std::vector<uint16_t>{1, 1}));
  for (auto [id, value] : sensor.options_set) EXPECT_EQ(id, vt3::VT3_OPTION_DEPTH_IMAGE_FILTER);
  EXPECT_EQ(out, "VT3_OPTION_DEPTH_IMAGE_FILTER:1 \nVT3_OPTION_DEPTH_IMAGE_FILTER:1 \n");
}

// A camera that no longer answers (unplugged): each key whose call failed
// says so, and prints no value that it did not read.
TEST_F(KeyTest, SettingKeysSayWhatTheCameraRefused) {
  // With every set and every read failing, each failed call gets its own "refused" line, and no
  // value is printed that was not read.
  sensor.refuse_sets = true;
  sensor.refuse_reads = true;
  const std::pair<int, std::string> cases[] = {
      {'.', "set amp_value: 5\nset amp_value refused by the camera\nread amp_value refused by the camera\n"},
      {',', "set SPECKLE_value refused by the camera\nread SPECKLE_value refused by the camera\n"},
      {'0', "set amplititud_threshold refused by the camera\n"},
      {'1', "set median_ksize, median_iterations refused by the camera\n"},
      {'2', "set edge_threshold refused by the camera\n"},
      {'3', "set speckle_max_diff, speckle_size refused by the camera\n"},
      {'h', ""},
      {'c',
       "set VT3_OPTION_DEPTH_IMAGE_FILTER refused by the camera\n"
       "read VT3_OPTION_DEPTH_IMAGE_FILTER refused by the camera\n"},
  };
  // 'h' prints nothing even when the camera refuses everything.
  for (const auto& [key, printed] : cases) EXPECT_EQ(press({key}), printed) << static_cast<char>(key);
}

// The set or the read alone failed: the one that failed is said, and a read
// that the camera answered shows the value it holds.
TEST_F(KeyTest, ASetOrAReadThatFailedAloneIsSaidAlone) {
  struct Case {
    int key;
    bool sets_refused;
    std::string printed;
  };
  const Case cases[] = {
      {'.', true, "set amp_value: 5\nset amp_value refused by the camera\nread amp_value: 6\n"},
      {',', true, "set SPECKLE_value refused by the camera\nread SPECKLE_value: 20   30\n"},
      {'c', true, "set VT3_OPTION_DEPTH_IMAGE_FILTER refused by the camera\nVT3_OPTION_DEPTH_IMAGE_FILTER:0 \n"},
      {'.', false, "set amp_value: 5\nread amp_value refused by the camera\n"},
      {'c', false, "read VT3_OPTION_DEPTH_IMAGE_FILTER refused by the camera\n"},
  };
  for (const Case& c : cases) {
    // What the camera holds.
    sensor.stored[kvapi::FILTER_AMPLITUDE] = {6};
    sensor.stored[kvapi::FILTER_SPECKLE] = {20, 30};
    sensor.option_readback = 0;
    // The camera's values and amp_value are reset on each pass, because the case before may have
    // changed them; with amp_value at 6, '.' sends 5.
    state.amp_value = 6;
    // Exactly one of set and read fails in each case, so only that call's failure is printed.
    sensor.refuse_sets = c.sets_refused;
    sensor.refuse_reads = !c.sets_refused;
    EXPECT_EQ(press({c.key}), c.printed) << static_cast<char>(c.key) << (c.sets_refused ? ", set" : ", read");
  }
}

// The second model's camera filters answer a set with the bytes they
// transferred: a result above 0 is no refusal.
TEST_F(KeyTest, ACameraFilterThatAnswersWithItsByteCountTookTheValues) {
  // A positive result from a filter set counts as success, so the output matches a camera that
  // returns zero.
  sensor.filter_set_result = 44;
  EXPECT_EQ(press({'0', '1', '.'}),
            "set amplititud_threshold = 50\nset median_ksize = 50median_iterations = 1\n"
            "set amp_value: 5\nread amp_value: 5\n");
}

// 't' flips is_undistort and prints its new value, while 'd' prints nothing and only raises
// save_request.
TEST_F(KeyTest, ToggleAndDumpRequest) {
  EXPECT_EQ(press({'t'}), "is_undistort:1\n");
  EXPECT_TRUE(state.is_undistort);
  EXPECT_EQ(press({'t'}), "is_undistort:0\n");
  EXPECT_EQ(press({'d'}), "");
  EXPECT_TRUE(state.save_request);
}

// The dump key where no dump folder can be had: the first step that failed is
// said with its reason and nothing is requested (no file is written anywhere
// else). A folder that could not be made is tried again by the next key.
TEST_F(KeyTest, DumpKeyWithoutAFolderToWriteIntoSaysWhy) {
  const fs::path gone = dir_ / "gone";
  const fs::path blocked = dir_ / "blocked";
  struct Case {
    const char* what;
    fs::path start_in;
    // This runs with the working folder already set to start_in, so removing "gone" leaves the
    // process inside a folder that no longer exists.
    std::function<void()> spoil;  // after entering start_in, before start-up
    std::string line;
    // Only the blocking file can be taken away; a removed working folder has no mend.
    std::function<void()> mend;  // none: it cannot be mended
  };
  const Case cases[] = {
      {"working folder removed", gone, [&] { fs::remove(gone); },
       "dump failed: cannot resolve the working folder (No such file or directory)\n", nullptr},
      {"a file where the dump folder goes", blocked, [&] { std::ofstream(blocked / "dump") << "x"; },
       "dump failed: cannot create " + (blocked / "dump").string() + "/ (File exists)\n",
       [&] { fs::remove(blocked / "dump"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directory(c.start_in);
    {
      // set_up_dump_folder resolves the dump folder from the current folder, so it runs inside
      // start_in. The scope restores the old folder before any key is pressed.
      const kvtest::ScopedCurrentDir inside(c.start_in);
      c.spoil();
      set_up_dump_folder(state);
    }
    state.save_request = false;
    // Pressing twice shows that the failure is said on every key and never becomes a pending
    // request.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(press({'d'}), c.line);
      EXPECT_FALSE(state.save_request);
    }
    // Once the blocking file is gone, the next 'd' makes the folder and raises the request.
    if (c.mend) {
      c.mend();
      EXPECT_EQ(press({'d'}), "");
      EXPECT_TRUE(state.save_request);
      EXPECT_TRUE(fs::is_directory(state.dump_dir));
    }
  }
}

// The dump key when no frame can come for it: answered at once, nothing is
// requested. Frames come again (or a mode streams again): the key works.
TEST_F(KeyTest, DumpKeyWithoutFramesToDumpIsAnsweredAtOnce) {
  const auto now = FrameWatch::Clock::now();
  const struct {
    const char* what;
    std::function<void()> stop_frames;
    std::string line;
    std::function<void()> frames_again;
  } cases[] = {
      {"camera silent",
       [&] {
         // A frame at now followed by a pass with no frame kQuiet later is the silence that
         // FrameWatch reports.
         state.frames.pass(true, now);
         state.frames.pass(false, now + FrameWatch::kQuiet);
       },
       "dump not written: no frames from the camera (press d again once they come)\n",
       [&] { state.frames.pass(true, now + 2 * FrameWatch::kQuiet); }},
      {"no stream runs", [&] { state.frames.stopped(); },
       "dump not written: no stream is running (press d again in a mode that streams)\n",
       [&] { state.frames.started(now); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.stop_frames();
    EXPECT_EQ(press({'d'}), c.line);
    EXPECT_FALSE(state.save_request);
    c.frames_again();
    EXPECT_EQ(press({'d'}), "");
    EXPECT_TRUE(state.save_request);
    state.save_request = false;
  }
}

// Quit with a dump request still waiting for frames: the request is said to
// be unwritten.
TEST_F(KeyTest, QuitSaysThatAWaitingDumpWasNotWritten) {
  // Quit gives up a request that is still waiting, says so, and clears it.
  state.save_request = true;
  EXPECT_EQ(press({'q'}), "dump not written: no frame came before the program ended\n");
  EXPECT_FALSE(state.save_request);
  EXPECT_TRUE(state.quit_requested);
}

TEST_F(KeyTest, UnlistedKeysDoNothing) {
  const AppState before = state;
  // This covers no key (-1), capitals, Escape (27), 'q' with modifier bits above it (still not a
  // quit), and 255. None of them may print, log, set an option or change state.
  const std::string out = press({-1, 'A', 'Q', 'D', 'x', 27, 0x100000 | 'q', 0x10ff53, 255});
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(sensor.options_set.empty());
  EXPECT_FALSE(state.quit_requested);
  EXPECT_FALSE(state.save_request);
  EXPECT_EQ(state.exp_value, before.exp_value);
  EXPECT_EQ(state.infrared_mode, before.infrared_mode);
}

// calls lists the log the switch must produce in order, and prefix is the text printed before the
// source location.
struct ModeCase {
  int key;
  bool infrared;
  int w, h;
  std::vector<std::string> calls;
  std::string prefix;
};

TEST_F(KeyTest, ModeSwitches) {
  const ModeCase cases[] = {
      {'n', true, 320, 240, {"stop", "disable_all", "destroy RGBD", "enable 2 320x240", "enable 4 320x240", "start"}, ""},
      {'a', true, 640, 480, {"stop", "disable_all", "destroy RGBD", "enable 2 640x480", "enable 4 640x480", "start"}, ""},
      {'m', true, 640, 480, {"stop", "disable_all", "destroy RGBD", "enable 2 640x480", "enable 4 640x480", "start"}, ""},
      {'b', false, 640, 480,
       {"stop", "disable_all", "destroy DEPTH", "destroy IR", "enable 2 640x480", "enable 3 1920x1080", "start"},
       "mapping "},
      // "MAP_COLOR" is never open, so closing it reaches no window.
      {'k', false, 640, 480,
       {"stop", "disable_all", "destroy DEPTH", "destroy IR", "enable 2 640x480", "enable 3 1920x1080", "start"},
       "mapping "},
      {'p', false, 640, 480,
       {"stop", "disable_all", "destroy DEPTH", "destroy IR", "enable 2 640x480", "enable 3 1920x1080", "start"},
       "mapping "},
      {'o', false, 640, 480, {"stop", "disable_all", "destroy DEPTH", "destroy IR", "enable 1 640x480", "start"},
       "mapping "},
  };
  std::string first_line_number;
  for (const auto& c : cases) {
    // All three view windows are opened first, so the log shows which ones the mode closes: the
    // RGBD view for infrared modes, and the DEPTH and IR views otherwise.
    for (const char* title : {"DEPTH", "IR", "RGBD"}) boxgauge::windows().named_window(title);
    log.clear();
    // The mode is set to the opposite one and the size to 1 x 1, so each case must set both
    // itself.
    state.infrared_mode = !c.infrared;
    state.frame_width = state.frame_height = 1;
    const std::string out = press({c.key});
    EXPECT_EQ(log, c.calls) << char(c.key);
    EXPECT_EQ(state.infrared_mode, c.infrared) << char(c.key);
    EXPECT_EQ(state.frame_width, c.w);
    EXPECT_EQ(state.frame_height, c.h);
    // "<prefix><source path>  <line>   switch<w>x<h>\n"
    ASSERT_EQ(out.rfind(c.prefix, 0), 0u) << out;
    const std::string rest = out.substr(c.prefix.size());
    const size_t sep = rest.find("  ");
    ASSERT_NE(sep, std::string::npos) << out;
    EXPECT_NE(rest.substr(0, sep).find("measurement_volume.cpp"), std::string::npos) << out;
    const size_t sw = rest.find("   switch");
    ASSERT_NE(sw, std::string::npos) << out;
    // The line number lies between the two spaces after the path and "   switch".
    const std::string line_number = rest.substr(sep + 2, sw - sep - 2);
    EXPECT_GT(std::stoi(line_number), 0);
    if (first_line_number.empty()) first_line_number = line_number;
    // Every key prints the same line number, which the test reads as one switch statement.
    EXPECT_EQ(line_number, first_line_number);  // the one switch statement
    EXPECT_EQ(rest.substr(sw), "   switch" + std::to_string(c.w) + "x" + std::to_string(c.h) + "\n");
  }
}

// A mode the camera cannot serve is said once, not started, and leaves no
// frozen view: the views close and the keys window takes the next key.
struct RefusedModeCase {
  int key;
  std::string printed;
};

TEST_F(KeyTest, AModeTheCameraDoesNotOfferIsRefusedOnce) {
  // The fake device now lists only single-frequency formats, and the 640x480 modes fail the check
  // against that list.
  device.list_single_frequency_formats();
  const RefusedModeCase cases[] = {
      {'a', "Depth 640x480, Ir 640x480 not offered by the camera: nothing to show in this mode\n"},
      {'m', "Depth 640x480, Ir 640x480 not offered by the camera: nothing to show in this mode\n"},
      {'b', "Depth 640x480, Rgb 1920x1080 not offered by the camera: nothing to show in this mode\n"},
      {'o', "Raw 640x480 not offered by the camera: nothing to show in this mode\n"},
  };
  for (const auto& c : cases) {
    for (const char* title : {"DEPTH", "IR"}) boxgauge::windows().named_window(title);
    log.clear();
    const std::string out = press({c.key});
    EXPECT_EQ(out.substr(0, c.printed.size()), c.printed) << char(c.key);
    // The switch line is still printed after the refusal.
    EXPECT_NE(out.find("   switch640x480\n", c.printed.size()), std::string::npos) << out;
    // A refused mode never reaches start.
    EXPECT_TRUE(fakes::matching(log, "start").empty()) << char(c.key);
    EXPECT_FALSE(boxgauge::windows().is_open("DEPTH")) << char(c.key);
    EXPECT_FALSE(boxgauge::windows().is_open("IR")) << char(c.key);
    // The keys window stays open so the next key can still arrive.
    EXPECT_TRUE(boxgauge::windows().is_open(kKeysWindow)) << char(c.key);
  }
  // The size it offers streams as before.
  log.clear();
  const std::string out = press({'n'});
  EXPECT_EQ(fakes::matching(log, "start"), std::vector<std::string>{"start"});
  EXPECT_EQ(out.find("not offered"), std::string::npos) << out;
}

TEST_F(KeyTest, AFailedStartIsSaidOnceAndClosesTheViews) {
  // pipeline.start throws this error, whose text is "Open Failed".
  pipeline.start_error = vt3::VT3_ERROR_OPEN_FAILED;
  for (const char* title : {"DEPTH", "IR"}) boxgauge::windows().named_window(title);
  const std::string out = press({'n'});
  EXPECT_NE(out.find("start failed: Open Failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   switch320x240\n"), std::string::npos) << out;
  EXPECT_FALSE(boxgauge::windows().is_open("DEPTH"));
  EXPECT_FALSE(boxgauge::windows().is_open("IR"));
  EXPECT_TRUE(boxgauge::windows().is_open(kKeysWindow));

  // Once it starts again, the views are left to the frames.
  pipeline.start_error = vt3::VT3_ERROR_SUCCESS;
  // The views are opened again so the test can check that a successful start leaves them open.
  for (const char* title : {"DEPTH", "IR"}) boxgauge::windows().named_window(title);
  EXPECT_EQ(press({'a'}).find("start failed"), std::string::npos);
  EXPECT_TRUE(boxgauge::windows().is_open("DEPTH"));
}

TEST_F(KeyTest, QuitStopsDestroysAndJoins) {
  // A live frames-per-second worker is started so quit has a thread to stop and join.
  frame_rate.running = true;
  frame_rate.fps_worker = std::thread(fps_thread);
  EXPECT_EQ(press({'q'}), "");
  EXPECT_FALSE(frame_rate.running);
  EXPECT_FALSE(frame_rate.fps_worker.joinable());
  EXPECT_TRUE(context_destroyed);
  EXPECT_TRUE(state.quit_requested);
  // The fake pipeline is stopped and every window destroyed, in that order, with nothing else
  // logged.
  EXPECT_EQ(log, (fakes::Log{"stop", "destroy_all"}));
  EXPECT_EQ(state.pipeline, nullptr);
  EXPECT_EQ(state.device, nullptr);
}

TEST_F(KeyTest, KeysWithoutASensorChangeStateOnly) {
  // This device returns no sensor, yet the keys still change state and print as usual: '+' reaches
  // 1100 and '1' prints its default values.
  fakes::Device empty(nullptr);
  state.device = &empty;
  EXPECT_EQ(press({'+'}), "exp:1100\n");
  EXPECT_EQ(press({'1'}), "set median_ksize = 50median_iterations = 1\n");
  EXPECT_EQ(press({'c'}), "VT3_OPTION_DEPTH_IMAGE_FILTER:1 \n");
}
