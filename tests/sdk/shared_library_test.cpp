// The SDK as a caller sees it: only the public header and libvantrel3.so.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "libvantrel3.h"
#include "scoped_work_dir.h"

TEST(SdkSharedLibrary, FreeFunctionsAcrossTheLibraryBoundary) {
  vt3::vt3_error error = vt3::VT3_ERROR_SUCCESS;
  EXPECT_STREQ(vt3::vt3_get_version(error), "v0.7.1.0");
  EXPECT_STREQ(vt3::vt3_stream_to_string(vt3::VT3_STREAM_IR), "Ir");
  std::unique_ptr<vt3::context> ctx(vt3::vt3_create_context(error));
  ASSERT_NE(ctx, nullptr);
  std::unique_ptr<vt3::config> cfg(vt3::vt3_create_config(ctx.get(), error));
  ASSERT_NE(cfg, nullptr);
  cfg->enable_stream(vt3::VT3_STREAM_DEPTH, 640, 480, error);
  EXPECT_EQ(vt3::vt3_create_pipeline(ctx.get(), error), nullptr) << "no device found yet";
  EXPECT_STREQ(vt3::vt3_get_device_info(nullptr, vt3::VT3_CAMERA_INFO_SERIAL_NUMBER, error), "NONE");
  uint8_t* table = nullptr;
  int count = 0;
  vt3::vt3_get_colormap_table(&table, count, error);
  EXPECT_EQ(count, 360);
  delete[] table;
  EXPECT_EQ(error, vt3::VT3_ERROR_SUCCESS);
}

// A configuration kept after its context is destroyed (applications keep
// them across contexts) answers as one whose context has no device: nothing
// changes, VT3_ERROR_DEVICE_NOT_FOUND. It never reaches the destroyed context.
// What it held before stays usable: a pipeline of the next context streams
// the depth enabled while the first context lived, and not the infrared
// asked for afterwards.
TEST(SdkSharedLibrary, ConfigurationOutlivesItsContext) {
  using namespace vt3;
  kvtest::ScopedWorkDir dir("vt3-shared");  // the camera caches its calibration here
  vt3_error error = VT3_ERROR_SUCCESS;
  context* first = vt3_create_context(error);
  ASSERT_NE(first->query_device(error), nullptr) << "the simulated camera";
  std::unique_ptr<config> cfg(vt3_create_config(first, error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  ASSERT_EQ(error, VT3_ERROR_SUCCESS);
  delete first;

  cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
  EXPECT_EQ(error, VT3_ERROR_DEVICE_NOT_FOUND);
  error = VT3_ERROR_SUCCESS;
  cfg->enable_stream(VT3_STREAM_RGB, 960, 540, error);
  EXPECT_EQ(error, VT3_ERROR_DEVICE_NOT_FOUND);

  std::unique_ptr<context> second(vt3_create_context(error));
  ASSERT_NE(second->query_device(error), nullptr);
  pipeline* pipe = vt3_create_pipeline(second.get(), error);
  ASSERT_NE(pipe, nullptr);
  error = VT3_ERROR_SUCCESS;
  pipe->start(cfg.get(), error);
  ASSERT_EQ(error, VT3_ERROR_SUCCESS);
  int depth = 0;
  int others = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (depth < 10 && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
    if (set != nullptr) {
      depth += set->get_depth_frame() != nullptr;
      others += set->get_ir_frame() != nullptr || set->get_rgb_frame() != nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pipe->stop(error);
  EXPECT_EQ(depth, 10);
  EXPECT_EQ(others, 0);
}
