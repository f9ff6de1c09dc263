// The second model through the public SDK while the camera's frame thread
// runs: stop and start repeated while frames arrive, and options and filter
// parameters set while streaming. Each ends with frames equal to the scene.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "osken_sdk_fixture.h"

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

}  // namespace
