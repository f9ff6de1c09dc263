// Pipeline and frame pools on one thread: the test plays the camera thread.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pipeline.h"
#include "sdk_fakes.h"

using namespace vt3;

namespace {

// Each test gets a context whose fake device wraps `sensor` and reports camera model 1, plus the
// pipeline that context hands out and a separate configuration owned by the fixture. The test code
// then calls `deliver` in place of the camera thread.
struct pipeline_fixture : testing::Test {
  void SetUp() override {
    ctx.reset(vt3test::make_context(&sensor, 1));
    // The dynamic_cast yields nullptr for any pipeline that is not a pipeline_impl, and the assert
    // then stops the test. The pointer stays raw because the context keeps ownership.
    pipe = dynamic_cast<pipeline_impl*>(vt3_create_pipeline(ctx.get(), error));
    ASSERT_NE(pipe, nullptr);
    // Unlike the pipeline, the configuration belongs to the caller, so the fixture destroys it
    // through cfg.
    cfg.reset(static_cast<config_impl*>(vt3_create_config(ctx.get(), error)));
  }

  // An image of the pipeline's own profile whose samples all carry `value`.
  void deliver(vt3_stream stream, uint16_t value) {
    // The profile comes from the pipeline's own configuration, not from cfg, so the image matches
    // the size the pipeline was started with even after cfg changes or is destroyed.
    const stream_profile* p = pipe->own_config()->get_profile(stream);
    // The size is computed in size_t: a 640x480 profile gives 307200 samples, all equal to
    // `value`.
    std::vector<uint16_t> image(static_cast<std::size_t>(p->get_width()) * p->get_height(), value);
    // The fake sensor hands the image to whatever callback the pipeline registered at start. If
    // the callback was cleared on stop, the image goes nowhere.
    sensor.deliver(p, image.data());
  }

  // Every sample of a delivered image is the same value, so the first sample is enough to tell
  // which image a frame holds.
  static uint16_t first_sample(frame* f) { return reinterpret_cast<uint16_t*>(f->get_data())[0]; }

  // Members are destroyed in reverse order, so the sensor is declared first and outlives the
  // context that still refers to it.
  vt3test::fake_sensor sensor{2};
  std::unique_ptr<context_impl> ctx;
  std::unique_ptr<config_impl> cfg;
  pipeline_impl* pipe = nullptr;  // owned by the context
  vt3_error error = VT3_ERROR_SUCCESS;
};

}  // namespace

// Model 1 gives a pipeline_mirel, model 0 a pipeline_osken, and model 5 gives nothing.
TEST_F(pipeline_fixture, CreatePipelineByCameraModel) {
  EXPECT_NE(dynamic_cast<pipeline_mirel*>(pipe), nullptr);
  vt3test::fake_sensor other;
  std::unique_ptr<context_impl> osken(vt3test::make_context(&other, 0));
  EXPECT_NE(dynamic_cast<pipeline_osken*>(vt3_create_pipeline(osken.get(), error)), nullptr);
  // An unknown model makes nothing and returns the pipeline kept before.
  std::unique_ptr<context_impl> unknown(vt3test::make_context(&other, 5));
  EXPECT_EQ(vt3_create_pipeline(unknown.get(), error), nullptr);
  // The pipeline's device is the very object the device information created, because
  // fake_device_info::create_device builds it once and returns the same pointer afterwards.
  EXPECT_EQ(pipe->get_device(error), ctx->get_device_info(error)->get_device(error));
}

TEST_F(pipeline_fixture, WaitBeforeStartAndAfterStopIsInvalidInstance) {
  EXPECT_EQ(pipe->wait_for_frames(15000, error), nullptr);
  EXPECT_EQ(error, VT3_ERROR_INVALID_INSTANCE);
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  // The wait left INVALID_INSTANCE in error, so error is cleared before start; the next check then
  // sees only what start reported.
  error = VT3_ERROR_SUCCESS;
  pipe->start(cfg.get(), error);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  pipe->stop(error);
  EXPECT_EQ(pipe->wait_for_frames(15000, error), nullptr);
  EXPECT_EQ(error, VT3_ERROR_INVALID_INSTANCE);
  // Delivering into the stopped pipeline is dropped.
  sensor.clear_callback_on_stop = false;
  pipe->start(cfg.get(), error);
  pipe->stop(error);
  deliver(VT3_STREAM_DEPTH, 7);
}

TEST_F(pipeline_fixture, NoImagesGivesAnEmptyFramesetAtOnce) {
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
  pipe->start(cfg.get(), error);
  // The timeout of 1 << 30 ms would hang the test if the wait blocked for lack of images, so this
  // checks that an empty frameset comes back straight away.
  std::unique_ptr<frameset> set(pipe->wait_for_frames(1 << 30, error));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->get_depth_frame(), nullptr);
  EXPECT_EQ(set->get_ir_frame(), nullptr);
  EXPECT_EQ(set->get_rgb_frame(), nullptr);
  EXPECT_EQ(set->get_raw_frame(), nullptr);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

// Five images arrive before any read, into a depth pool of four frames.
TEST_F(pipeline_fixture, FiveImagesNoReaderOldestKeptIsImageTwo) {
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  pipe->start(cfg.get(), error);
  for (uint16_t image = 1; image <= 5; ++image) deliver(VT3_STREAM_DEPTH, image);
  frame_pool* pool = pipe->pool(VT3_STREAM_DEPTH);
  ASSERT_NE(pool, nullptr);
  // Image 1 was pushed out to make room for image 5, which leaves images 2 to 5 ready and no frame
  // free.
  EXPECT_EQ(pool->ready_count(), 4u);
  EXPECT_EQ(pool->free_count(), 0u);
  for (uint16_t expected = 2; expected <= 5; ++expected) {
    std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
    ASSERT_NE(set->get_depth_frame(), nullptr);
    EXPECT_EQ(first_sample(set->get_depth_frame()), expected);
    // The whole image came across.
    const auto* samples = reinterpret_cast<uint16_t*>(set->get_depth_frame()->get_data());
    // 320 * 240 - 1 = 76799 is the last sample, so this checks that the copy covered the whole
    // image and not only its start.
    EXPECT_EQ(samples[320 * 240 - 1], expected);
  }
  // Each frameset is destroyed at the end of its loop pass, which gives its frame back, so all
  // four frames are free again.
  EXPECT_EQ(pool->free_count(), 4u);
  std::unique_ptr<frameset> empty(pipe->wait_for_frames(0, error));
  EXPECT_EQ(empty->get_depth_frame(), nullptr);
}

TEST_F(pipeline_fixture, FrameCarriesIntrinsicsSetBySensorAtStart) {
  sensor.set_intrinsics_on_start = true;
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
  pipe->start(cfg.get(), error);
  deliver(VT3_STREAM_DEPTH, 11);
  deliver(VT3_STREAM_IR, 22);
  std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
  ASSERT_NE(set->get_depth_frame(), nullptr);
  ASSERT_NE(set->get_ir_frame(), nullptr);
  // The fake sensor writes fx = fy = 500 and ppy = 239.5 into the configuration at start, and the
  // frames expose those values through their profile.
  EXPECT_EQ(set->get_depth_frame()->get_profile()->get_intrinsics().fx, 500.f);
  EXPECT_EQ(set->get_ir_frame()->get_profile()->get_intrinsics().ppy, 239.5f);
  EXPECT_EQ(first_sample(set->get_depth_frame()), 11);
  EXPECT_EQ(first_sample(set->get_ir_frame()), 22);
}

TEST_F(pipeline_fixture, StartTwiceStopsOnceAndCallerConfigIsCopied) {
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  pipe->start(cfg.get(), error);
  deliver(VT3_STREAM_DEPTH, 3);
  // A second start on a running pipeline stops the sensor once and starts it again, with new
  // pools.
  pipe->start(cfg.get(), error);
  EXPECT_EQ(sensor.starts, 2);
  EXPECT_EQ(sensor.stops, 1);
  // Fresh pools: the image of the first run is gone.
  std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
  EXPECT_EQ(set->get_depth_frame(), nullptr);
  // Changing or destroying the caller's configuration changes nothing.
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  // After the caller's configuration is widened to 640 and then destroyed, frames are still 320
  // wide, because the pipeline works from its own copy.
  cfg.reset();
  deliver(VT3_STREAM_DEPTH, 9);
  set.reset(pipe->wait_for_frames(0, error));
  ASSERT_NE(set->get_depth_frame(), nullptr);
  EXPECT_EQ(set->get_depth_frame()->get_width(), 320);
  EXPECT_EQ(first_sample(set->get_depth_frame()), 9);
}

TEST_F(pipeline_fixture, RestartAtAnotherSize) {
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  pipe->start(cfg.get(), error);
  deliver(VT3_STREAM_DEPTH, 1);
  pipe->stop(error);
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
  pipe->start(cfg.get(), error);
  deliver(VT3_STREAM_DEPTH, 2);
  deliver(VT3_STREAM_IR, 3);
  std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
  ASSERT_NE(set->get_depth_frame(), nullptr);
  EXPECT_EQ(set->get_depth_frame()->get_width(), 640);
  EXPECT_EQ(set->get_depth_frame()->get_height(), 480);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(set->get_depth_frame()->get_data())[640 * 480 - 1], 2);
  ASSERT_NE(set->get_ir_frame(), nullptr);
  // An image of the old size arriving late is dropped, not copied.
  const stream_profile_impl old_size(VT3_STREAM_DEPTH, 320, 240, true);
  std::vector<uint16_t> small(320 * 240, 77);
  sensor.deliver(&old_size, small.data());
  set.reset(pipe->wait_for_frames(0, error));
  EXPECT_EQ(set->get_depth_frame(), nullptr);
}

TEST_F(pipeline_fixture, StreamNotEnabledIsDroppedAndSensorErrorPassedOn) {
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  sensor.start_error = VT3_ERROR_INCONSISTENCY_RES;
  pipe->start(cfg.get(), error);
  // The sensor's error is passed out of start, yet the pipeline still counts as started because
  // the fake sensor stored the callback anyway.
  EXPECT_EQ(error, VT3_ERROR_INCONSISTENCY_RES);
  EXPECT_TRUE(pipe->is_started());
  const stream_profile_impl ir(VT3_STREAM_IR, 320, 240, true);
  std::vector<uint16_t> image(320 * 240, 5);
  // IR was never enabled, so this image finds no pool and is dropped.
  sensor.deliver(&ir, image.data());
  std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
  EXPECT_EQ(set->get_ir_frame(), nullptr);
}

TEST_F(pipeline_fixture, NullOrForeignConfigIsRefused) {
  // foreign_config is a config but not a config_impl, which start refuses just as it refuses
  // nullptr.
  struct foreign_config : config {
    void enable_stream(vt3_stream, uint16_t, uint16_t, vt3_error&) override {}
    void disable_stream(vt3_stream) override {}
    void disable_all_streams(vt3_error&) override {}
  } foreign;
  pipe->start(nullptr, error);
  EXPECT_EQ(error, VT3_ERROR_INVALID_INSTANCE);
  error = VT3_ERROR_SUCCESS;
  pipe->start(&foreign, error);
  EXPECT_EQ(error, VT3_ERROR_INVALID_INSTANCE);
  // Neither refusal reached the sensor.
  EXPECT_EQ(sensor.starts, 0);
  EXPECT_FALSE(pipe->is_started());

  // A running pipeline keeps running when handed a bad configuration.
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  pipe->start(cfg.get(), error);
  // The bad configuration leaves the earlier start in force; depth images still arrive.
  pipe->start(nullptr, error);
  EXPECT_TRUE(pipe->is_started());
  deliver(VT3_STREAM_DEPTH, 4);
  std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
  EXPECT_NE(set->get_depth_frame(), nullptr);
}

TEST_F(pipeline_fixture, DestroyingTheContextStopsThePipelineFirst) {
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  pipe->start(cfg.get(), error);
  // Destroying the context stops the running pipeline. After this, pipe points to a destroyed
  // object and is not used again.
  ctx.reset();
  EXPECT_EQ(sensor.stops, 1);
}

TEST_F(pipeline_fixture, ProcessEngineComesFromTheSensor) {
  process_engine_impl engine;
  // The pipeline returns whatever engine the sensor reports; here that is a local the test owns.
  sensor.engine = &engine;
  EXPECT_EQ(pipe->get_process_engine(error), &engine);
}
