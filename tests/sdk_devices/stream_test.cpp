// The first model's whole frame path on the simulated camera: context ->
// device -> sensor -> raw frame assembly -> reconstruction -> pipeline ->
// frameset, checked against the simulated scene's depth.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>

#include "context.h"
#include "devices_test_util.h"
#include "kvcommon/raw_phase_frame.h"
#include "libvantrel3.h"
#include "mirel/sensor-mirel.h"
#include "sonix-windows-camera.h"
#include "exposure_options_thread.h"
#include "stdout_watch.h"

namespace {

using namespace vt3;
using Clock = std::chrono::steady_clock;

// Records what a sensor hands to its pipeline.
struct recording_sink : pipeline_callback {
  void on_depth_frame(const stream_buffer& b) override { take('D', b); }
  void on_rgb_frame(const stream_buffer& b) override { take('C', b); }
  void on_raw_frame(const stream_buffer& b) override { take('R', b); }
  void on_ir_frame(const stream_buffer& b) override { take('I', b); }
  void take(char kind, const stream_buffer& b) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(kind);
    widths.push_back(b.profile->get_width());
    heights.push_back(b.profile->get_height());
    if (kind == 'R') {
      const auto* samples = static_cast<const uint16_t*>(b.data);
      const size_t n = static_cast<size_t>(b.profile->get_width()) * b.profile->get_height();
      uint16_t top = 0;
      for (size_t k = 0; k < n; ++k) top = std::max(top, samples[k]);
      raw_max = std::max(raw_max, top);
      last_raw.assign(samples, samples + n);
    }
  }
  size_t count(char kind, size_t from = 0) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (size_t i = from; i < events.size(); ++i) n += events[i] == kind;
    return n;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return events.size();
  }
  bool wait_for(char kind, size_t n, size_t from = 0, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (count(kind, from) < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::mutex m;
  std::vector<char> events;
  std::vector<int> widths, heights;
  uint16_t raw_max = 0;
  std::vector<uint16_t> last_raw;
};

class FirstModelStream : public ::testing::TestWithParam<sonixsim::model> {
 protected:
  void SetUp() override {
    cv::setNumThreads(0);  // OpenCV's worker pool is not instrumented for ThreadSanitizer
    platform::set_sleep_hook(&devices_test::instant_sleep);
    sonixsim::attach(devices_test::camera(GetParam()));
    ctx.reset(vt3_create_context(error));
    dev = ctx->query_device(error);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(error, VT3_ERROR_SUCCESS);
    s = dynamic_cast<sensor_mirel*>(dev->get_sensor(error));
    ASSERT_NE(s, nullptr);
    // The scene must come back unfiltered.
    ASSERT_EQ(s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 0, error), 0);
  }
  void TearDown() override {
    devices_test::hold_downloads(false);
    vt3_error e = VT3_ERROR_SUCCESS;
    if (s != nullptr) s->stop(e);
    ctx.reset();
    sonixsim::detach();
    platform::set_sleep_hook(nullptr);
  }

  bool dual() const { return GetParam() == sonixsim::model::dual; }

  void start_pipeline(int width, int height) {
    std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
    cfg->enable_stream(VT3_STREAM_DEPTH, width, height, error);
    cfg->enable_stream(VT3_STREAM_IR, width, height, error);
    if (pipe == nullptr) pipe = vt3_create_pipeline(ctx.get(), error);
    ASSERT_NE(pipe, nullptr);
    pipe->start(cfg.get(), error);
  }

  // Number of pixels that differ from the scene's depth beyond the decoding
  // tolerance; rows 0 and 1 carry no pixels and must be 0.
  size_t scene_mismatches(const depth_frame* f) {
    return scene_mismatches(f, sonixsim::scene_depth(f->get_width(), f->get_height()));
  }
  size_t scene_mismatches(const depth_frame* f, const std::vector<uint16_t>& truth) {
    const int w = f->get_width();
    const int h = f->get_height();
    const auto* depth = reinterpret_cast<const uint16_t*>(f->get_data());
    const int tolerance = dual() ? 0 : 1;
    size_t bad = 0;
    for (int i = 0; i < h; ++i) {
      for (int j = 0; j < w; ++j) {
        const size_t k = static_cast<size_t>(i) * w + j;
        if (i < 2) {
          bad += depth[k] != 0;
        } else {
          bad += std::abs(depth[k] - truth[k]) > tolerance;
        }
      }
    }
    return bad;
  }

  // Polls the pipeline until a depth frame satisfies the predicate; the
  // frameset that satisfied it is kept in `last`.
  bool poll_depth(const std::function<bool(depth_frame*)>& wanted, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
      if (set != nullptr) {
        if (set->get_ir_frame() != nullptr) ++ir_frames;
        depth_frame* d = set->get_depth_frame();
        if (d != nullptr && wanted(d)) {
          last = std::move(set);
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  bool poll_scene(int width, int height) {
    return poll_depth([&](depth_frame* d) {
      return d->get_width() == width && d->get_height() == height && scene_mismatches(d) == 0;
    }, std::chrono::seconds(90));
  }

  void expect_scene_intrinsics(const stream_profile* profile, int width, int height) {
    const kvsim::PinholeCamera cam = sonixsim::intrinsics(width, height);
    const vt3_intrinsics in = profile->get_intrinsics();
    EXPECT_EQ(in.width, width);
    EXPECT_EQ(in.height, height);
    EXPECT_FLOAT_EQ(in.fx, static_cast<float>(cam.fx));
    EXPECT_FLOAT_EQ(in.fy, static_cast<float>(cam.fy));
    EXPECT_FLOAT_EQ(in.ppx, static_cast<float>(cam.cx));
    EXPECT_FLOAT_EQ(in.ppy, static_cast<float>(cam.cy));
  }

  vt3_error error = VT3_ERROR_SUCCESS;
  devices_test::scoped_workdir dir;
  std::unique_ptr<context> ctx;
  device* dev = nullptr;
  pipeline* pipe = nullptr;  // owned by the context
  sensor_mirel* s = nullptr;
  std::unique_ptr<frameset> last;
  int ir_frames = 0;
};

TEST_P(FirstModelStream, DepthOfTheSceneWithItsIntrinsics) {
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240)) << "no depth frame matched the scene";
  expect_scene_intrinsics(last->get_depth_frame()->get_profile(), 320, 240);
  EXPECT_EQ(s->mode_width.load(), 640u);
  EXPECT_EQ(s->mode_height.load(), 480u);
  // Infrared arrives alongside, with the same intrinsics.
  ASSERT_TRUE(poll_depth([&](depth_frame*) { return ir_frames > 0; }, std::chrono::seconds(30)));
  bool ir_seen = false;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!ir_seen && Clock::now() < deadline) {
    std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
    if (set != nullptr && set->get_ir_frame() != nullptr) {
      ir_frame* ir = set->get_ir_frame();
      EXPECT_EQ(ir->get_width(), 320);
      expect_scene_intrinsics(ir->get_profile(), 320, 240);
      const auto* v = reinterpret_cast<const uint16_t*>(ir->get_data());
      size_t lit = 0;
      for (int k = 0; k < 320 * 240; ++k) lit += v[k] != 0;
      EXPECT_GT(lit, 320u * 200u);
      ir_seen = true;
    }
  }
  EXPECT_TRUE(ir_seen);
  pipe->stop(error);
  EXPECT_FALSE(sonixsim::is_previewing());
}

// Waits until no calibration download of the sensor's camera runs (flips
// are refused meanwhile).
void wait_for_downloads(sensor_mirel* s) {
  auto* cam = dynamic_cast<platform::sonix_windows_camera*>(s->platform);
  ASSERT_NE(cam, nullptr);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (cam->calib_download_busy() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(cam->calib_download_busy());
}

// The camera keeps its flip register when a context ends; the next context's
// camera object starts with no flips. Every depth frame that context delivers,
// from the first on, must be the unmirrored scene: camera and library agree.
TEST_P(FirstModelStream, FlipOfAnEndedContextNeverReachesTheNextOnesDepth) {
  const std::vector<uint16_t> truth = sonixsim::scene_depth(320, 240);
  // Both records downloaded and cached first: later starts decode with them.
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));
  const int flip_width = dual() ? 640 : 320;
  if (flip_width == 640) {
    start_pipeline(640, 480);
    ASSERT_TRUE(poll_scene(640, 480));
  }
  wait_for_downloads(s);
  ASSERT_EQ(s->set_option(VT3_OPTION_FLIP_VERTICAL, 1, error), 0);
  ASSERT_TRUE(poll_scene(flip_width, flip_width * 3 / 4)) << "the flipped scene never came";
  ASSERT_NE(sonixsim::sensor_register(platform::kFlipRegister), 0);

  // A new context on the same camera, with the camera's waits at their real
  // length (the flips are re-applied 100 ms into the start).
  last.reset();
  pipe = nullptr;
  s = nullptr;
  ctx.reset();
  platform::set_sleep_hook(nullptr);
  ctx.reset(vt3_create_context(error));
  dev = ctx->query_device(error);
  ASSERT_NE(dev, nullptr);
  s = dynamic_cast<sensor_mirel*>(dev->get_sensor(error));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 0, error), 0);
  start_pipeline(320, 240);
  int frames = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (frames < 12 && Clock::now() < deadline) {
    std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
    if (set != nullptr && set->get_depth_frame() != nullptr) {
      ++frames;
      EXPECT_EQ(scene_mismatches(set->get_depth_frame(), truth), 0u) << "depth frame " << frames;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(frames, 12);
  EXPECT_EQ(sonixsim::sensor_register(platform::kFlipRegister), 0);
}

// Asking for the device again while the pipeline streams: the stream either
// goes on or the pipeline says it has ended, never a run of empty framesets
// that report success.
TEST_P(FirstModelStream, SecondQueryWhileStreamingIsNeverSilent) {
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_depth([](depth_frame*) { return true; }, std::chrono::seconds(60)));
  dev = ctx->query_device(error);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  s = dynamic_cast<sensor_mirel*>(dev->get_sensor(error));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 0, error), 0);

  int frames = 0;
  bool told = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!told && frames < 20 && Clock::now() < deadline) {
    vt3_error taken = VT3_ERROR_SUCCESS;
    std::unique_ptr<frameset> set(pipe->wait_for_frames(100, taken));
    told = taken != VT3_ERROR_SUCCESS;
    if (set != nullptr && set->get_depth_frame() != nullptr) ++frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(told || frames >= 20) << frames << " depth frames in 5 s, and every call reported success";

  // Started again, the pipeline streams the scene from the new device.
  start_pipeline(320, 240);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  EXPECT_TRUE(poll_scene(320, 240));
}

// A second context asks for the camera while the first one streams from it
// (a health check reading the serial number, say). The capture library has
// one camera per process: the second context is refused (null,
// VT3_ERROR_OPEN_FAILED, a log line) and the first stream goes on showing the
// scene. Once the first stream stops the second context gets the camera; if
// the first then streams again, the second cannot start (its start says so),
// and neither its start nor its stop nor its end touches the first stream.
TEST_P(FirstModelStream, SecondContextNeverStopsTheFirstOnesStream) {
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));
  // Depth frames of the scene, counted over a few seconds.
  auto scene_frames = [&](int wanted) {
    int frames = 0;
    poll_depth([&](depth_frame* d) { return scene_mismatches(d) == 0 && ++frames >= wanted; },
               std::chrono::seconds(10));
    return frames;
  };

  std::unique_ptr<context> other(vt3_create_context(error));
  vt3_error other_error = VT3_ERROR_SUCCESS;
  device* refused = nullptr;
  std::string printed;
  {
    kvtest::stdout_watch out;
    refused = other->query_device(other_error);
    printed = out.text();
  }
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(other_error, VT3_ERROR_OPEN_FAILED);
  EXPECT_NE(printed.find("the camera streams for another context"), std::string::npos) << printed;
  EXPECT_EQ(scene_frames(20), 20) << "the first stream stopped";

  pipe->stop(error);
  device* other_dev = other->query_device(other_error);
  ASSERT_NE(other_dev, nullptr);
  EXPECT_EQ(other_error, VT3_ERROR_SUCCESS);
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));

  pipeline* other_pipe = vt3_create_pipeline(other.get(), other_error);
  ASSERT_NE(other_pipe, nullptr);
  std::unique_ptr<config> cfg(vt3_create_config(other.get(), other_error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, other_error);
  other_error = VT3_ERROR_SUCCESS;
  other_pipe->start(cfg.get(), other_error);
  EXPECT_EQ(other_error, VT3_ERROR_OPEN_FAILED);
  EXPECT_EQ(scene_frames(20), 20) << "the first stream stopped at the other context's start";
  other_pipe->stop(other_error);
  EXPECT_EQ(scene_frames(20), 20) << "the first stream stopped at the other context's stop";
  other.reset();
  EXPECT_EQ(scene_frames(20), 20) << "the first stream stopped at the other context's end";
}

// One thread flips while another starts and stops the pipeline (which reads
// the flip flag): no data race, and afterwards the camera, its flag and the
// library agree, so the stream shows the scene mirrored as last set.
TEST_P(FirstModelStream, FlipsOnOneThreadWhileThePipelineStartsOnAnother) {
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));
  wait_for_downloads(s);
  pipe->stop(error);

  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    vt3_error e = VT3_ERROR_SUCCESS;
    for (int i = 0; i < 42; ++i) {
      s->set_option(VT3_OPTION_FLIP_VERTICAL, static_cast<uint16_t>(i % 2), e);
      s->set_option(VT3_OPTION_FLIP_HORIZONTAL, static_cast<uint16_t>((i / 2) % 2), e);
    }
    flipping = false;
  });
  int starts = 0;
  while (flipping.load() || starts < 5) {
    start_pipeline(320, 240);
    pipe->stop(error);
    ++starts;
  }
  flipper.join();
  // Last set (i = 41): vertical on, horizontal off.
  EXPECT_EQ(s->platform->get_flip_ver_hor_flag(), 2);
  start_pipeline(320, 240);
  EXPECT_EQ(sonixsim::sensor_register(platform::kFlipRegister) >> 8, 2);
  EXPECT_TRUE(poll_scene(320, 240)) << "camera and library disagree on the flips";
}

// A stream stopped while the camera's calibration downloads for the first
// time: the next start downloads it again, and once it is in the stream
// measures the scene (box top 950 mm, floor 1150 mm) instead of what the
// built-in record makes of it; log lines say when the stream runs on the
// built-in record and when the camera's own one takes over.
TEST_P(FirstModelStream, StopDuringTheFirstDownloadThenTheNextStartDownloadsAgain) {
  devices_test::hold_downloads(true);  // the download cannot finish before the stop
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_depth([](depth_frame*) { return true; }, std::chrono::seconds(60)));
  ASSERT_GT(scene_mismatches(last->get_depth_frame()), 320u * 240 / 2) << "the built-in record measures otherwise";
  pipe->stop(error);
  devices_test::hold_downloads(false);

  bool measured = false;
  std::string printed;
  {
    kvtest::stdout_watch out;
    start_pipeline(320, 240);
    measured = poll_depth([&](depth_frame* d) { return scene_mismatches(d) == 0; }, std::chrono::seconds(30));
    printed = out.text();
  }
  EXPECT_TRUE(measured) << "the restarted stream never measured with the camera's own record";
  EXPECT_NE(printed.find("320x240 depth runs on the built-in calibration record"), std::string::npos) << printed;
  EXPECT_NE(printed.find("own 320x240 calibration record is downloaded"), std::string::npos) << printed;
  bool cached = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "paraments")) {
    cached = cached || entry.path().filename().string().rfind("mirel_320_240_", 0) == 0;
  }
  EXPECT_TRUE(cached);
}

// The exposure option set, read and its range read on one thread while the
// pipeline starts on another (each start sets the mode's exposure limits and
// scale and re-applies the stored exposure): no data race, and afterwards the
// camera's exposure register holds the last value set, in the running mode's
// scale.
TEST_P(FirstModelStream, ExposureOnOneThreadWhileThePipelineStartsOnAnother) {
  // Both records downloaded first: a download ends by writing the exposure.
  const int wide = dual() ? 640 : 320;
  start_pipeline(wide, wide * 3 / 4);
  ASSERT_TRUE(poll_scene(wide, wide * 3 / 4));
  wait_for_downloads(s);
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));
  wait_for_downloads(s);
  pipe->stop(error);

  sensor* options = dev->get_sensor(error);
  constexpr int kSets = 60;
  auto value_of = [](int i) { return static_cast<uint16_t>(100 + 7 * i); };  // within both modes' limits
  std::atomic<bool> setting{true};
  std::thread control = kvtest::exposure_options_thread(options, kSets, value_of, setting);
  int starts = 0;
  while (setting.load() || starts < 4) {
    const int w = starts % 2 == 0 ? wide : 320;
    start_pipeline(w, w * 3 / 4);
    pipe->stop(error);
    ++starts;
  }
  control.join();
  start_pipeline(320, 240);
  const uint16_t last = value_of(kSets - 1);
  const uint16_t reg = static_cast<uint16_t>(static_cast<float>(last) / 40.700039f);
  EXPECT_EQ(sonixsim::sensor_register(platform::kExposureRegister), reg);
  uint16_t value = 0;
  EXPECT_EQ(options->get_option(VT3_OPTION_EXPOSURE, &value, error), 0);
  EXPECT_EQ(value, static_cast<uint16_t>(static_cast<float>(reg) * 40.700039f));
}

// The image buffers of a run go with the run: a stopped sensor holds none,
// also once its context is gone. The SDK keeps its sensors for the process,
// so buffers kept past the run would add up with every context (2.5 MB a
// context at 320 x 240 on the dual-frequency camera).
TEST_P(FirstModelStream, StoppedSensorHoldsNoImageBuffers) {
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));
  EXPECT_GE(s->run_buffer_bytes(), 320u * 240 * sizeof(uint16_t));  // the infrared image at least
  pipe->stop(error);
  EXPECT_EQ(s->run_buffer_bytes(), 0u);

  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240)) << "a new run with new buffers";
  last.reset();
  ctx.reset();  // stops the running pipeline
  EXPECT_EQ(s->run_buffer_bytes(), 0u);
  s = nullptr;
}

TEST_P(FirstModelStream, ShortAndForeignBuffersAreDroppedWithoutFrames) {
  sonixsim::fault_config faults;
  faults.short_buffer_bytes = 1;
  sonixsim::set_faults(faults);
  start_pipeline(320, 240);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (s->dropped_buffers() < 20 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(s->dropped_buffers(), 20u);
  std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->get_depth_frame(), nullptr);
  EXPECT_EQ(set->get_ir_frame(), nullptr);

  // Buffers that fit again give the scene again.
  sonixsim::set_faults(sonixsim::fault_config{});
  EXPECT_TRUE(poll_scene(320, 240));
}

TEST_P(FirstModelStream, FlipHoldsBackThreeDepthImagesNotInfrared) {
  std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
  recording_sink sink;
  s->start(&sink, cfg.get(), error);
  ASSERT_TRUE(sink.wait_for('I', 3));
  auto* cam = dynamic_cast<platform::sonix_windows_camera*>(s->platform);
  ASSERT_NE(cam, nullptr);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (cam->calib_download_busy() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const size_t mark = sink.size();
  EXPECT_EQ(s->set_option(VT3_OPTION_FLIP_HORIZONTAL, 1, error), 0);
  ASSERT_TRUE(sink.wait_for('I', 12, mark));
  ASSERT_TRUE(sink.wait_for('D', 6, mark));
  s->stop(error);
  const size_t ir = sink.count('I', mark);
  const size_t depth = sink.count('D', mark);
  // A frame in flight at the flip may have delivered its depth image before it.
  EXPECT_GE(ir - depth, 3u);
  EXPECT_LE(ir - depth, 4u);
  EXPECT_EQ(s->flip_skip.load(), 0);
  EXPECT_EQ(sink.count('R'), 0u);
}

TEST_P(FirstModelStream, RawStreamDeliversRawFramesOnly) {
  std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  cfg->enable_stream(VT3_STREAM_RAW, 320, 240, error);
  recording_sink sink;
  s->start(&sink, cfg.get(), error);
  ASSERT_TRUE(sink.wait_for('R', 4));
  s->stop(error);
  EXPECT_EQ(sink.count('D'), 0u);
  EXPECT_EQ(sink.count('I'), 0u);
  std::lock_guard<std::mutex> lock(sink.m);
  EXPECT_EQ(sink.widths[0], 640);
  EXPECT_EQ(sink.heights[0], dual() ? 1920 : 480);
  EXPECT_GT(sink.raw_max, 0);
  EXPECT_LE(sink.raw_max, 1023);
  EXPECT_EQ(s->mode_width.load(), 640u);
  EXPECT_EQ(s->mode_height.load(), 480u);
}

// Raw turned off again (disable_stream clears the raw profile's size) or a
// configuration filled for a camera of the other type: the depth and
// infrared stream still runs and measures the scene; the raw frame the
// camera sends follows from the mode, not from a disabled raw profile.
TEST_P(FirstModelStream, DepthStreamsWhateverTheDisabledRawProfileSays) {
  struct Case {
    const char* what;
    uint16_t raw_width, raw_height;  // the disabled raw profile before the start
  };
  const Case cases[] = {
      {"raw turned off", 0, 0},
      {"raw profile of the other camera type", 640, static_cast<uint16_t>(dual() ? 480 : 1920)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
    cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
    cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
    cfg->enable_stream(VT3_STREAM_RAW, 320, 240, error);
    cfg->disable_stream(VT3_STREAM_RAW);
    dynamic_cast<config_impl*>(cfg.get())->profiles[VT3_STREAM_RAW] =
        stream_profile_impl(VT3_STREAM_RAW, c.raw_width, c.raw_height, false);
    if (pipe == nullptr) pipe = vt3_create_pipeline(ctx.get(), error);
    ASSERT_NE(pipe, nullptr);
    pipe->start(cfg.get(), error);
    ASSERT_EQ(error, VT3_ERROR_SUCCESS) << c.what;
    EXPECT_TRUE(poll_scene(320, 240)) << c.what << ": no depth frame matched the scene";
    pipe->stop(error);
  }
}

TEST_P(FirstModelStream, RawAloneSetsTheModeFromTheRawProfile) {
  std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
  cfg->enable_stream(VT3_STREAM_RAW, 320, 240, error);
  recording_sink sink;
  s->start(&sink, cfg.get(), error);
  ASSERT_TRUE(sink.wait_for('R', 2));
  s->stop(error);
  EXPECT_EQ(s->mode_width.load(), 640u);
  EXPECT_EQ(s->mode_height.load(), 480u);
  EXPECT_EQ(sonixsim::selected_mode() >= 0, true);
  EXPECT_EQ(sink.count('D') + sink.count('I'), 0u);
}

// A dual-frequency sensor started for raw frames whose camera no longer
// delivers: the test hands it buffers itself, one at a time.
struct DualAssembly : testing::Test {
  void SetUp() override {
    cv::setNumThreads(0);
    platform::set_sleep_hook(&devices_test::instant_sleep);
    sonixsim::attach(devices_test::camera(sonixsim::model::dual));
    ctx.reset(vt3_create_context(error));
    device* dev = ctx->query_device(error);
    ASSERT_NE(dev, nullptr);
    s = dynamic_cast<sensor_mirel*>(dev->get_sensor(error));
    ASSERT_NE(s, nullptr);
    cfg.reset(vt3_create_config(ctx.get(), error));
    cfg->enable_stream(VT3_STREAM_RAW, 320, 240, error);
    s->start(&sink, cfg.get(), error);
    s->platform->stop();  // the sensor keeps its configuration; only the test delivers now
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    cfg.reset();
    ctx.reset();
    sonixsim::detach();
    platform::set_sleep_hook(nullptr);
  }

  // The camera's last buffer of each dual-frequency phase id.
  static std::map<int, std::vector<uint8_t>> buffers_by_id() {
    std::map<int, std::vector<uint8_t>> by_id;
    for (auto& b : sonixsim::current_buffers()) by_id[kvcommon::rawframe::ReadPhaseId(b.data())] = b;
    return by_id;
  }
  void feed(const std::vector<uint8_t>& b) { s->onframe(b.data(), static_cast<uint32_t>(b.size()), 0); }

  devices_test::scoped_workdir dir;
  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<context> ctx;
  std::unique_ptr<config> cfg;
  recording_sink sink;
  sensor_mirel* s = nullptr;
};

// Buffers handed to a started sensor by the test itself (the camera no longer
// delivers), to follow the pairing of phase sub-frames one buffer at a time.
TEST_F(DualAssembly, EveryNewPairCompletesAFrameWithTheLatestOtherPair) {
  const size_t before = sink.size();

  std::map<int, std::vector<uint8_t>> by_id = buffers_by_id();
  ASSERT_EQ(by_id.size(), 4u);
  const size_t sub = 640 * 480;
  ASSERT_EQ(by_id[16].size(), sub * 2);
  auto frames = [&] { return sink.count('R', before); };

  s->start_skip.store(5);
  for (int i = 0; i < 5; ++i) feed(by_id[16]);  // start frames: stored, no frame
  EXPECT_EQ(s->start_skip.load(), 0);
  feed(by_id[27]);
  feed(by_id[272]);
  EXPECT_EQ(frames(), 0u);
  feed(by_id[283]);
  EXPECT_EQ(frames(), 1u);
  {
    // The frame is the four sub-frames in sub-image order, unpacked.
    std::lock_guard<std::mutex> lock(sink.m);
    ASSERT_EQ(sink.last_raw.size(), 4 * sub);
    const int ids[4] = {16, 27, 272, 283};
    size_t wrong = 0;
    for (int i = 0; i < 4; ++i) {
      const auto& b = by_id[ids[i]];
      for (size_t k = 0; k < sub; k += 97) {
        wrong += sink.last_raw[i * sub + k] != ((b[2 * k] << 2) | (b[2 * k + 1] & 3));
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
  feed(by_id[16]);
  EXPECT_EQ(frames(), 1u);
  feed(by_id[27]);
  EXPECT_EQ(frames(), 2u);  // with the stored 272 and 283

  // An unknown id and a buffer one byte short complete nothing, store nothing.
  std::vector<uint8_t> foreign = by_id[16];
  kvcommon::rawframe::WritePhaseId(0x0300, foreign.data());
  const uint64_t dropped = s->dropped_buffers();
  feed(foreign);
  std::vector<uint8_t> short_one(by_id[272].begin(), by_id[272].end() - 1);
  feed(short_one);
  EXPECT_EQ(s->dropped_buffers(), dropped + 2);
  EXPECT_EQ(frames(), 2u);
  feed(by_id[272]);
  EXPECT_EQ(frames(), 2u);  // 272 alone: 283 was cleared by the 16/27 frame
  feed(by_id[283]);
  EXPECT_EQ(frames(), 3u);
  // A longer buffer is used for its first sub-frame's bytes only.
  std::vector<uint8_t> longer = by_id[16];
  longer.resize(longer.size() + 1000, 0xFF);
  feed(longer);
  feed(by_id[27]);
  EXPECT_EQ(frames(), 4u);

  s->stop(error);
  feed(by_id[16]);
  feed(by_id[27]);
  EXPECT_EQ(frames(), 4u);  // nothing reaches a stopped sensor's sink
}

// Sub-frames are unpacked as they arrive into the frame the sensor delivers:
// every frame must hold the newest pair and, unchanged, the pair kept from
// before, whatever arrived in between (a foreign id, a short buffer, start
// frames of the other pair).
TEST_F(DualAssembly, EachFrameHoldsTheNewPairAndTheKeptPairUnpacked) {
  s->start_skip.store(0);
  const size_t before = sink.size();

  std::map<int, std::vector<uint8_t>> by_id = buffers_by_id();
  ASSERT_EQ(by_id.size(), 4u);
  const size_t sub = 640 * 480;
  // A sub-frame of the id with every sample set to value (id bytes kept).
  auto filled = [&](int id, int value) {
    std::vector<uint8_t> b = by_id[id];
    for (size_t k = 0; k < sub; ++k) {
      uint8_t* packed = &b[k * kvcommon::rawframe::kPackedSampleBytes];
      kvcommon::rawframe::PackSample(static_cast<uint16_t>(value), packed);
      packed[1] |= 0xFC;  // upper bits are dropped
    }
    kvcommon::rawframe::WritePhaseId(static_cast<uint16_t>(id), b.data());
    return b;
  };
  // The last frame's sub-images as the values their samples hold (-1: mixed).
  auto last = [&] {
    std::lock_guard<std::mutex> lock(sink.m);
    std::vector<int> values;
    if (sink.last_raw.size() != 4 * sub) return values;
    for (int i = 0; i < 4; ++i) {
      const uint16_t* p = sink.last_raw.data() + i * sub;
      // The samples holding the id bytes do not hold the value.
      constexpr size_t kIdLow = kvcommon::rawframe::kPhaseIdLowByte / kvcommon::rawframe::kPackedSampleBytes;
      constexpr size_t kIdHigh = kvcommon::rawframe::kPhaseIdHighByte / kvcommon::rawframe::kPackedSampleBytes;
      int v = p[0];
      for (size_t k = 1; k < sub; ++k) {
        if (k != kIdLow && k != kIdHigh && p[k] != v) v = -1;
      }
      values.push_back(v);
    }
    return values;
  };

  feed(filled(16, 100));
  feed(filled(27, 200));
  feed(filled(272, 300));
  feed(filled(283, 1023));
  ASSERT_EQ(sink.count('R', before), 1u);
  EXPECT_EQ(last(), (std::vector<int>{100, 200, 300, 1023}));

  std::vector<uint8_t> foreign = filled(16, 7);
  foreign[kvcommon::rawframe::kPhaseIdHighByte] = 0x03;
  feed(foreign);                                                         // unknown id: not stored
  std::vector<uint8_t> short_one = filled(272, 9);
  short_one.pop_back();
  feed(short_one);                                                       // too short: not stored
  feed(filled(16, 0));
  feed(filled(27, 513));
  ASSERT_EQ(sink.count('R', before), 2u);
  EXPECT_EQ(last(), (std::vector<int>{0, 513, 300, 1023}));

  feed(filled(283, 1));
  feed(filled(272, 2));
  ASSERT_EQ(sink.count('R', before), 3u);
  EXPECT_EQ(last(), (std::vector<int>{0, 513, 2, 1}));

  s->stop(error);
}

INSTANTIATE_TEST_SUITE_P(Models, FirstModelStream,
                         ::testing::Values(sonixsim::model::dual, sonixsim::model::single),
                         [](const ::testing::TestParamInfo<sonixsim::model>& info) {
                           return info.param == sonixsim::model::dual ? std::string("dual") : std::string("single");
                         });

using DualStream = FirstModelStream;

TEST_P(DualStream, RestartAtTheOtherSizeAndBack) {
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));
  pipe->stop(error);
  start_pipeline(640, 480);
  ASSERT_TRUE(poll_scene(640, 480)) << "no 640x480 depth frame matched the scene";
  expect_scene_intrinsics(last->get_depth_frame()->get_profile(), 640, 480);
  EXPECT_EQ(s->mode_width.load(), 1280u);
  EXPECT_EQ(s->mode_height.load(), 960u);
  // A 320x240 record arriving now is not for the running mode: nothing changes.
  ParamentsCalib other;
  other.mutable_cameramatrix()->set_fx(1.0f);
  s->as_calib_callback()->on_calib_depth_320_240(other);
  EXPECT_EQ(s->engine()->init_width(), 640);
  ASSERT_TRUE(poll_scene(640, 480));
  expect_scene_intrinsics(last->get_depth_frame()->get_profile(), 640, 480);
  // Straight into another start: the pipeline stops the running one.
  start_pipeline(320, 240);
  ASSERT_TRUE(poll_scene(320, 240));
  EXPECT_EQ(s->mode_width.load(), 640u);
}

TEST_P(DualStream, CalibrationDownloadWhileStreamingReinitialises) {
  devices_test::hold_downloads(true);
  start_pipeline(320, 240);
  // Streaming on the camera's built-in record while its own one downloads.
  const float own_fx = static_cast<float>(sonixsim::intrinsics(320, 240).fx);
  ASSERT_TRUE(poll_depth([](depth_frame*) { return true; }, std::chrono::seconds(60)));
  const float fallback_fx = last->get_depth_frame()->get_profile()->get_intrinsics().fx;
  EXPECT_NE(fallback_fx, own_fx);
  EXPECT_GT(fallback_fx, 0.0f);
  EXPECT_EQ(s->engine()->init_width(), 320);

  devices_test::hold_downloads(false);
  ASSERT_TRUE(poll_depth([&](depth_frame* d) {
    return d->get_profile()->get_intrinsics().fx == own_fx && scene_mismatches(d) == 0;
  }, std::chrono::seconds(90))) << "the downloaded calibration never reached the stream";
  expect_scene_intrinsics(last->get_depth_frame()->get_profile(), 320, 240);
}

INSTANTIATE_TEST_SUITE_P(Models, DualStream, ::testing::Values(sonixsim::model::dual),
                         [](const ::testing::TestParamInfo<sonixsim::model>&) { return std::string("dual"); });

}  // namespace
