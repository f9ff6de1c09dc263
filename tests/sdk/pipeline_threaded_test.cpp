// Pipeline under a camera thread running at full rate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline.h"
#include "sdk_fakes.h"

using namespace vt3;

namespace {

// Every 32-bit word of the image carries the sequence number.
void fill(std::vector<uint32_t>& image, uint32_t seq) {
  for (uint32_t& w : image) w = seq;
}

// The sequence number of an untorn frame, or -1 when its words differ.
long long sequence_of(const frame* f) {
  const std::size_t words = static_cast<std::size_t>(f->get_width()) * f->get_height() / 2;
  const auto* p = reinterpret_cast<const uint32_t*>(f->get_data());
  for (std::size_t i = 1; i < words; ++i)
    if (p[i] != p[0]) return -1;
  return p[0];
}

struct threaded_fixture : testing::Test {
  void SetUp() override {
    ctx.reset(vt3test::make_context(&sensor, 1));
    pipe = dynamic_cast<pipeline_impl*>(vt3_create_pipeline(ctx.get(), error));
    ASSERT_NE(pipe, nullptr);
    cfg.reset(static_cast<config_impl*>(vt3_create_config(ctx.get(), error)));
  }
  vt3test::fake_sensor sensor{2};
  std::unique_ptr<context_impl> ctx;
  std::unique_ptr<config_impl> cfg;
  pipeline_impl* pipe = nullptr;
  vt3_error error = VT3_ERROR_SUCCESS;
};

}  // namespace

TEST_F(threaded_fixture, ProducerAgainstConsumerNoTornFramesIncreasingSequence) {
  constexpr uint32_t kImages = 4000;
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  pipe->start(cfg.get(), error);
  const long base_frames = frame_live_count();  // the pool's four
  const stream_profile* profile = pipe->own_config()->get_profile(VT3_STREAM_DEPTH);

  std::atomic<bool> done{false};
  std::thread camera([&] {
    std::vector<uint32_t> image(320 * 240 / 2);
    for (uint32_t seq = 1; seq <= kImages; ++seq) {
      fill(image, seq);
      sensor.deliver(profile, image.data());
    }
    done = true;
  });

  long long last = 0;
  std::size_t received = 0, torn = 0, out_of_order = 0, over_pool = 0;
  while (true) {
    const bool finished = done.load();
    std::unique_ptr<frameset> set(pipe->wait_for_frames(15000, error));
    ASSERT_NE(set, nullptr);
    // The pool's frames plus the one just handed out, never more.
    if (frame_live_count() > base_frames + 1) ++over_pool;
    if (frame* f = set->get_depth_frame()) {
      const long long seq = sequence_of(f);
      if (seq < 0) ++torn;
      else if (seq <= last) ++out_of_order;
      else last = seq;
      ++received;
    } else if (finished) {
      break;
    }
  }
  camera.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(over_pool, 0u);
  EXPECT_GT(received, 0u);
  EXPECT_EQ(last, kImages) << "the newest image is always kept";
  frame_pool* pool = pipe->pool(VT3_STREAM_DEPTH);
  EXPECT_EQ(pool->free_count() + pool->ready_count(), 4u) << "no frame lost or added";
  EXPECT_EQ(frame_live_count(), base_frames);
}

TEST_F(threaded_fixture, StartStopRestartWithCameraRunning) {
  // The camera keeps delivering 320x240 images whatever the pipeline does,
  // also while it is stopped and while it runs at 640x480.
  sensor.clear_callback_on_stop = false;
  std::unique_ptr<config_impl> large(static_cast<config_impl*>(vt3_create_config(ctx.get(), error)));
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  large->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  large->enable_stream(VT3_STREAM_IR, 640, 480, error);
  const stream_profile_impl camera_profile(VT3_STREAM_DEPTH, 320, 240, true);

  std::atomic<bool> quit{false};
  std::atomic<uint32_t> delivered{0};
  std::thread camera([&] {
    // Two images alternate, each uniform: a frame mixing them is torn.
    std::vector<uint32_t> images[2] = {std::vector<uint32_t>(320 * 240 / 2), std::vector<uint32_t>(320 * 240 / 2)};
    fill(images[0], 1);
    fill(images[1], 2);
    for (uint32_t seq = 1; !quit.load(); ++seq) {
      sensor.deliver(&camera_profile, images[seq % 2].data());
      delivered = seq;
    }
  });
  // Wait until the camera thread is running.
  pipe->start(cfg.get(), error);
  while (delivered.load() < 2) std::this_thread::yield();

  std::size_t frames = 0, torn = 0, wrong_size = 0;
  for (int round = 0; round < 1000; ++round) {
    config_impl* use = (round % 3 == 2) ? large.get() : cfg.get();
    pipe->start(use, error);
    // Poll until a frame came, for a bounded time (the camera's pace varies:
    // under a thread sanitizer one delivery takes longer than many polls), or
    // a few tries only for the 640x480 runs, which never get one.
    const bool small = use != large.get();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(small ? 200 : 0);
    for (int k = 0; k < 3 || std::chrono::steady_clock::now() < give_up; ++k) {
      std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
      ASSERT_NE(set, nullptr);
      if (frame* f = set->get_depth_frame()) {
        ++frames;
        if (f->get_width() != use->get_profile(VT3_STREAM_DEPTH)->get_width()) ++wrong_size;
        if (sequence_of(f) < 0) ++torn;
        break;
      }
      std::this_thread::yield();
    }
    if (round % 2 == 0) pipe->stop(error);
  }
  pipe->stop(error);
  quit = true;
  camera.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(wrong_size, 0u) << "640x480 runs never see the camera's 320x240 images";
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(pipe->wait_for_frames(0, error), nullptr);
}
