// The second model through the public SDK while the camera's frame thread
// runs: stop and start repeated while frames arrive, options and filter
// parameters set while streaming, contexts made and destroyed one after
// another (each ends with frames equal to the scene), and the camera
// unplugged while it streams or once it was found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "osken_sdk_fixture.h"
#include "exposure_options_thread.h"
#include "platform_sleep.h"
#include "thread_count.h"

namespace {

using namespace osken_sdk;

TEST(OskenThreaded, StopAndStartRepeatedWhileFramesArrive) {
  sdk_on_camera sdk(2, 3000);
  ASSERT_NE(sdk.pipe, nullptr);
  vt3_error error = VT3_ERROR_SUCCESS;
  // Back to back, without waiting for a frame in between.
  for (int i = 0; i < 6; ++i) {
    sdk.start(i % 2 == 0 ? 640 : 320, i % 2 == 0 ? 480 : 240, i % 3 == 0 ? 960 : 0, 540);
    sdk.pipe->stop(error);
  }
  // Each start delivers the scene at its own size.
  for (int i = 0; i < 6; ++i) {
    const int w = i % 2 == 0 ? 320 : 640;
    const bool colour = i % 3 == 1;
    SCOPED_TRACE(std::to_string(w) + (colour ? " with colour" : ""));
    sdk.start(w, w * 3 / 4, colour ? 960 : 0, 540);
    const collected got = collect(sdk.pipe, {true, true, colour, false});
    ASSERT_NE(got.depth(), nullptr);
    ASSERT_NE(got.ir(), nullptr);
    EXPECT_EQ(samples(got.depth()), sdk.camera->scene_depth(w, w * 3 / 4));
    EXPECT_EQ(samples(got.ir()), sdk.camera->scene_ir(w, w * 3 / 4));
    if (colour) {
      ASSERT_NE(got.rgb(), nullptr);
      EXPECT_EQ(got.rgb()->get_width(), 960);
    }
    sdk.pipe->stop(error);
  }
}

TEST(OskenThreaded, OptionsSetWhileStreaming) {
  sdk_on_camera sdk(1, 3000);
  ASSERT_NE(sdk.pipe, nullptr);
  sdk.start(640, 480, 960, 540);
  sensor* s = sdk.the_sensor();
  ASSERT_NE(s, nullptr);

  std::atomic<bool> quit{false};
  std::atomic<int> framesets{0};
  std::thread reader([&] {
    while (!quit.load()) {
      vt3_error error = VT3_ERROR_SUCCESS;
      std::unique_ptr<frameset> set(sdk.pipe->wait_for_frames(100, error));
      if (set && set->get_depth_frame() != nullptr) framesets.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  vt3_error error = VT3_ERROR_SUCCESS;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(s->set_option(VT3_OPTION_EXPOSURE, static_cast<uint16_t>(500 + 60 * i), error), 0);
    uint16_t value = 0;
    EXPECT_EQ(s->get_option(VT3_OPTION_EXPOSURE, &value, error), 0);
    EXPECT_NEAR(value, 500 + 60 * i, 16);  // one register step
    EXPECT_GE(s->set_option(VT3_OPTION_FLIP_VERTICAL, static_cast<uint16_t>(i % 2), error), 0);
    EXPECT_GE(s->set_option(VT3_OPTION_FLIP_HORIZONTAL, static_cast<uint16_t>((i / 2) % 2), error), 0);
    EXPECT_GE(s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, static_cast<uint16_t>(i % 2), error), 0);
    EXPECT_GE(s->set_option(VT3_OPTION_CONTROL_A4, 1, error), 0);
    float median[2] = {static_cast<float>(i), 1};
    EXPECT_GE(s->set_filter_params(kvapi::FILTER_MEDIAN, median, 2), 0);
    float back[10] = {};
    int count = 0;
    s->get_filter_params(kvapi::FILTER_MEDIAN, back, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(back[0], static_cast<float>(i));
  }
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  // Settle on one flip state: the frames then show the scene mirrored so.
  s->set_option(VT3_OPTION_FLIP_VERTICAL, 1, error);
  s->set_option(VT3_OPTION_FLIP_HORIZONTAL, 0, error);
  EXPECT_EQ(sdk.camera->flips(), 2);
  const int before = framesets.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (framesets.load() < before + 10 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  quit = true;
  reader.join();
  EXPECT_GE(framesets.load(), before + 10);
  const collected got = collect(sdk.pipe, {true, false, false, false});
  ASSERT_NE(got.depth(), nullptr);
  EXPECT_EQ(samples(got.depth()), sdk.camera->scene_depth(640, 480));
}

// The exposure option set, read and its range read on one thread while the
// pipeline starts on another (each start sets the mode's exposure scale and
// re-applies the stored exposure): no data race, and afterwards the camera
// holds the last value set, in the running mode's scale.
TEST(OskenThreaded, ExposureOnOneThreadWhileThePipelineStartsOnAnother) {
  sdk_on_camera sdk(2, 3000);
  ASSERT_NE(sdk.pipe, nullptr);
  sensor* s = sdk.the_sensor();
  ASSERT_NE(s, nullptr);
  constexpr int kSets = 60;
  auto value_of = [](int i) { return static_cast<uint16_t>(1000 + 31 * i); };
  std::atomic<bool> setting{true};
  std::thread control = kvtest::exposure_options_thread(s, kSets, value_of, setting);
  vt3_error error = VT3_ERROR_SUCCESS;
  int starts = 0;
  while (setting.load() || starts < 4) {
    sdk.start(starts % 2 == 0 ? 640 : 320, starts % 2 == 0 ? 480 : 240);
    sdk.pipe->stop(error);
    ++starts;
  }
  control.join();
  sdk.start(640, 480);
  const uint16_t reg = static_cast<uint16_t>(static_cast<float>(value_of(kSets - 1)) / 8.975049f);
  EXPECT_EQ(sdk.camera->exposure(), reg);
  uint16_t value = 0;
  EXPECT_EQ(s->get_option(VT3_OPTION_EXPOSURE, &value, error), 0);
  EXPECT_EQ(value, static_cast<uint16_t>(static_cast<float>(reg) * 8.975049f));
}

// Contexts made, streamed and destroyed one after another, some asking for
// the device a second time while streaming: each context's camera must give
// everything back on the bus (stream, event thread, handle, host context), or
// the old threads would pile up and complete the new stream's transfers.
// Every frame of every cycle is the scene: box top 950 mm, floor 1150 mm.
// Fifty cycles in all, ten of each kind below; each kind runs in a test
// process of its own, so that the kinds run side by side.
struct cycle_kind {
  const char* name;
  int width;        // depth and infrared width (4:3); 0 alternates 320 and 640
  bool ask_again;   // query_device once more while the first device streams
  bool stop_first;  // the pipeline stops before the context is destroyed
};
const cycle_kind kCycleKinds[] = {
    {"DestroyedWhileStreaming", 320, false, false},
    {"StoppedThenDestroyed", 640, false, true},
    {"AskedAgainThenDestroyed", 320, true, false},
    {"AskedAgainThenStopped", 640, true, true},
    {"AlternatingSizes", 0, true, false},
};
constexpr int kCyclesPerKind = 10;
constexpr int kFramesPerStart = 3;

class OskenContextCycles : public ::testing::TestWithParam<cycle_kind> {};

// Starts the context's pipeline (made on first use) with depth and infrared
// of a size and checks every frame until three of each stream have come.
void stream_the_scene(context* ctx, pipeline*& pipe, const oskensim::Camera& camera, int w) {
  const int h = w * 3 / 4;
  const std::vector<uint16_t> truth_depth = camera.scene_depth(w, h);
  const std::vector<uint16_t> truth_ir = camera.scene_ir(w, h);
  // The scene in numbers: the box top straight below the camera, the floor
  // in the image's corner.
  ASSERT_EQ(truth_depth[static_cast<size_t>(h / 2) * w + w / 2], 950);
  ASSERT_EQ(truth_depth[static_cast<size_t>(2) * w + 2], 1150);

  vt3_error error = VT3_ERROR_SUCCESS;
  if (pipe == nullptr) pipe = vt3_create_pipeline(ctx, error);
  ASSERT_NE(pipe, nullptr);
  std::unique_ptr<config> cfg(vt3_create_config(ctx, error));
  cfg->enable_stream(VT3_STREAM_DEPTH, static_cast<uint16_t>(w), static_cast<uint16_t>(h), error);
  cfg->enable_stream(VT3_STREAM_IR, static_cast<uint16_t>(w), static_cast<uint16_t>(h), error);
  pipe->start(cfg.get(), error);
  ASSERT_EQ(error, VT3_ERROR_SUCCESS);

  int depth_frames = 0;
  int ir_frames = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((depth_frames < kFramesPerStart || ir_frames < kFramesPerStart) && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
    ASSERT_NE(set, nullptr);
    if (const depth_frame* d = set->get_depth_frame()) {
      ++depth_frames;
      ASSERT_EQ(d->get_width(), w);
      EXPECT_EQ(samples(d), truth_depth) << "depth frame " << depth_frames;
    }
    if (const ir_frame* ir = set->get_ir_frame()) {
      ++ir_frames;
      ASSERT_EQ(ir->get_width(), w);
      EXPECT_EQ(samples(ir), truth_ir) << "infrared frame " << ir_frames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(depth_frames, kFramesPerStart);
  ASSERT_GE(ir_frames, kFramesPerStart);
}

// The camera unplugged while it streams: no frame comes any more, the
// exposure option reports that the camera did not take its value, and a new
// start reports that the camera could not stream.
TEST(OskenThreaded, AnUnpluggedCameraSendsNothingAndItsStartAndExposureFail) {
  sdk_on_camera sdk(2);
  ASSERT_NE(sdk.pipe, nullptr);
  sdk.start(640, 480);
  ASSERT_NE(collect(sdk.pipe, {true, true, false, false}).depth(), nullptr);
  sdk.camera->unplug();
  // A frame the host had completed may still be on its way to the pipeline.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  take_ready(sdk.pipe);
  EXPECT_FALSE(any_frame_within(sdk.pipe, 500));

  vt3_error error = VT3_ERROR_SUCCESS;
  testing::internal::CaptureStdout();
  const int exposure = sdk.the_sensor()->set_option(VT3_OPTION_EXPOSURE, 1000, error);
  sdk.pipe->stop(error);
  error = VT3_ERROR_SUCCESS;
  std::unique_ptr<config> cfg(vt3_create_config(sdk.ctx.get(), error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
  sdk.pipe->start(cfg.get(), error);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(exposure, -1);
  EXPECT_EQ(error, VT3_ERROR_OPEN_FAILED);
  EXPECT_NE(printed.find("uvc_set_ctrl 0xA3:-4\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("fun:start(334) start_streaming:-4\n"), std::string::npos) << printed;
  EXPECT_FALSE(any_frame_within(sdk.pipe, 300));
}

// A camera that stops answering after the device was found: every operation
// whose transfer fails reports -1 and leaves the caller's values and error as
// they were, where the same calls on the attached camera succeed. An upload
// gives up at its first failed write.
TEST(OskenThreaded, AnUnpluggedCameraReportsEveryFailedTransferAndLeavesTheOutputs) {
  vt3::platform::set_sleep_hook([](uint32_t) {});  // the upload's pacing
  sdk_on_camera sdk(2);
  ASSERT_NE(sdk.dev, nullptr);
  sensor* s = sdk.the_sensor();
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> record(40, 0x5A);
  uint8_t serial[20] = {'S', 'N', '#'};

  constexpr uint16_t kUntouched = 0xBEEF;
  constexpr int kUntouchedCount = 77;
  constexpr float kUntouchedValue = 9.5f;
  struct outputs {
    vt3_error error = VT3_ERROR_INVALID_FORMAT;  // no code of these calls
    uint16_t value = kUntouched;
    int count = kUntouchedCount;
    float values[10] = {kUntouchedValue, kUntouchedValue, kUntouchedValue, kUntouchedValue, kUntouchedValue,
                        kUntouchedValue, kUntouchedValue, kUntouchedValue, kUntouchedValue, kUntouchedValue};
  };
  enum writes { nothing, value, filter };
  struct row {
    const char* what;
    std::function<int(outputs&)> call;
    writes written;  // what the call writes when the camera answers
    // The setters that hand on the transfer's result give its error, the
    // others -1.
    bool transfer_result = false;
  };
  float params[2] = {3, 1};
  const row rows[] = {
      {"set_calib_depth_320_240", [&](outputs&) { return s->set_calib_depth_320_240(record.data(), 40); }, nothing},
      {"set_calib_depth_640_480", [&](outputs&) { return s->set_calib_depth_640_480(record.data(), 40); }, nothing},
      {"get_option exposure", [&](outputs& o) { return s->get_option(VT3_OPTION_EXPOSURE, &o.value, o.error); },
       value},
      {"get_option depth image filter",
       [&](outputs& o) { return s->get_option(VT3_OPTION_DEPTH_IMAGE_FILTER, &o.value, o.error); }, value},
      {"set_option exposure", [&](outputs& o) { return s->set_option(VT3_OPTION_EXPOSURE, 1000, o.error); }, nothing},
      {"set_option depth image filter",
       [&](outputs& o) { return s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 1, o.error); }, nothing},
      {"set_option control a4", [&](outputs& o) { return s->set_option(VT3_OPTION_CONTROL_A4, 1, o.error); }, nothing},
      {"set_option control a5", [&](outputs& o) { return s->set_option(VT3_OPTION_CONTROL_A5, 1, o.error); }, nothing},
      {"set_option flip vertical", [&](outputs& o) { return s->set_option(VT3_OPTION_FLIP_VERTICAL, 1, o.error); },
       nothing},
      {"set_option flip horizontal",
       [&](outputs& o) { return s->set_option(VT3_OPTION_FLIP_HORIZONTAL, 1, o.error); }, nothing},
      {"get_filter_params median",
       [&](outputs& o) { return s->get_filter_params(kvapi::FILTER_MEDIAN, o.values, &o.count); }, filter},
      {"get_filter_params amplitude",
       [&](outputs& o) { return s->get_filter_params(kvapi::FILTER_AMPLITUDE, o.values, &o.count); }, filter},
      {"get_filter_params edge",
       [&](outputs& o) { return s->get_filter_params(kvapi::FILTER_EDGE, o.values, &o.count); }, filter},
      {"set_filter_params median",
       [&](outputs&) { return s->set_filter_params(kvapi::FILTER_MEDIAN, params, 2); }, nothing, true},
      {"set_serial_number", [&](outputs&) { return s->set_serial_number(serial); }, nothing, true},
  };

  for (bool attached : {true, false}) {
    if (!attached) sdk.camera->unplug();
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (attached ? ", attached" : ", unplugged"));
      outputs o;
      testing::internal::CaptureStdout();
      const int result = r.call(o);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(o.error, VT3_ERROR_INVALID_FORMAT);
      if (attached) {
        EXPECT_GE(result, 0);
        if (r.written == value) {
          EXPECT_NE(o.value, kUntouched);
        }
        if (r.written == filter) {
          EXPECT_EQ(o.count, 0);  // the camera's blocks start empty
          EXPECT_EQ(o.values[0], 0.0f);
        }
        continue;
      }
      if (r.transfer_result) {
        EXPECT_EQ(result, UVC_ERROR_NO_DEVICE);
      } else {
        EXPECT_EQ(result, -1);
      }
      EXPECT_EQ(o.value, kUntouched);
      EXPECT_EQ(o.count, kUntouchedCount);
      EXPECT_EQ(o.values[0], kUntouchedValue);
      EXPECT_EQ(o.values[9], kUntouchedValue);
      if (std::string(r.what).rfind("set_calib", 0) == 0) {
        // The first failed write ends the upload.
        size_t lines = 0;
        for (size_t at = printed.find("uvc_set_ctrl 0xC6:-4\n"); at != std::string::npos;
             at = printed.find("uvc_set_ctrl 0xC6:-4\n", at + 1)) {
          ++lines;
        }
        EXPECT_EQ(lines, 1u) << printed;
      }
    }
  }
  vt3::platform::set_sleep_hook(nullptr);
}

// A second context in the same process while the first streams: the camera
// is held by the first context's handle, so the second's query is refused (as
// the kernel refuses a second claim of the camera's interfaces), and the
// first stream goes on through the query and the second context's end.
TEST(OskenThreaded, ASecondContextIsRefusedWhileTheFirstHoldsTheCamera) {
  sdk_on_camera sdk(2, 20000);
  ASSERT_NE(sdk.pipe, nullptr);
  sdk.start(640, 480);
  ASSERT_NE(collect(sdk.pipe, {true, true, false, false}).depth(), nullptr);

  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<context> other(vt3_create_context(error));
  ASSERT_NE(other, nullptr);
  testing::internal::CaptureStdout();
  error = VT3_ERROR_SUCCESS;
  const device* refused = other->query_device(error);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(error, VT3_ERROR_OPEN_FAILED);
  EXPECT_NE(printed.find("uvc_open:-6\n"), std::string::npos) << printed;

  for (int round = 0; round < 2; ++round) {
    const collected got = collect(sdk.pipe, {true, true, false, false}, 5000);
    ASSERT_NE(got.depth(), nullptr) << "round " << round << ": the first stream stopped";
    const std::vector<uint16_t> depth = samples(got.depth());
    EXPECT_EQ(depth[240u * 640 + 320], 950) << "round " << round;
    other.reset();
  }
}

TEST_P(OskenContextCycles, LeaveNoThreadsAndEveryFrameShowsTheScene) {
  const cycle_kind& kind = GetParam();
  // OpenCV's worker pool is the process's, made on first use and kept.
  cv::setNumThreads(0);
  kvtest::ScopedWorkDir dir("vt3-osken-cycles");
  oskensim::camera_config setup;
  setup.frame_interval_us = 4000;
  uvcsim::Bus::get().reset();
  std::unique_ptr<oskensim::Camera> camera = oskensim::attach(uvcsim::Bus::get(), setup);
  uvc_set_default_usb_backend(uvcsim::Bus::backend());
  const std::size_t threads_before = kvtest::baseline_thread_count();

  for (int cycle = 0; cycle < kCyclesPerKind; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    vt3_error error = VT3_ERROR_INVALID_INSTANCE;
    std::unique_ptr<context> ctx(vt3_create_context(error));
    ASSERT_NE(ctx, nullptr);
    pipeline* pipe = nullptr;  // owned by the context
    const int queries = kind.ask_again ? 2 : 1;
    for (int query = 0; query < queries; ++query) {
      error = VT3_ERROR_INVALID_INSTANCE;
      ASSERT_NE(ctx->query_device(error), nullptr);
      ASSERT_EQ(error, VT3_ERROR_SUCCESS);
      const int w = kind.width != 0 ? kind.width : (cycle + query) % 2 == 0 ? 320 : 640;
      stream_the_scene(ctx.get(), pipe, *camera, w);
      if (HasFatalFailure()) return;
    }
    if (kind.stop_first) pipe->stop(error);
    ctx.reset();
    EXPECT_EQ(kvtest::thread_count_settled(threads_before), threads_before);
  }
  camera.reset();
  uvc_set_default_usb_backend(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OskenContextCycles, ::testing::ValuesIn(kCycleKinds),
                         [](const ::testing::TestParamInfo<cycle_kind>& info) { return std::string(info.param.name); });

}  // namespace
