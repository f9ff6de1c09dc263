// The SDK as a caller sees it: only the public header and libvantrel3.so.
#include <gtest/gtest.h>

#include <memory>

#include "libvantrel3.h"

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
