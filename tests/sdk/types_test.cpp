// Codes and streams to texts, version, field of view, colour table, the
// exception's log line, and the null-argument behaviour of the free functions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <kvcommon/color_table.h>

#include "libvantrel3.h"
#include "sdk_fakes.h"
#include "sonixcam_sim.h"

using namespace vt3;

namespace {

// value is cast to the enum under test, and text is the string expected back.
struct text_case {
  int value;
  const char* text;
  bool prints;  // vt3_error_to_string prints its STRCASE line
};

}  // namespace

// Codes 0 to 8 have names; 9, -1 and 1 << 30 all give "UNKNOWN" and print nothing.
TEST(SdkTexts, ErrorCodesToText) {
  const text_case cases[] = {
      {0, "Success", true},           {1, "Invalid Pid", true},       {2, "Invalid Vid", true},
      {3, "Device Not Found", true},  {4, "Invalid Format", true},    {5, "Inconsistency Res", true},
      {6, "Open Failed", true},       {7, "Not Implemented", true},   {8, "Invalid Instance", true},
      {9, "UNKNOWN", false},          {-1, "UNKNOWN", false},         {1 << 30, "UNKNOWN", false},
  };
  for (const text_case& c : cases) {
    testing::internal::CaptureStdout();
    const char* first = vt3_error_to_string(static_cast<vt3_error>(c.value));
    const char* second = vt3_error_to_string(static_cast<vt3_error>(c.value));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(first, c.text) << c.value;
    // Pointer equality: both calls return the same buffer, not just equal text.
    EXPECT_EQ(first, second) << "the text is made once and kept: " << c.value;
    // For code 3 the line is "STRCASE_SINGLE:3 \n", with a space before the newline. Each of the
    // two calls prints it once, hence line + line.
    const std::string line = "STRCASE_SINGLE:" + std::to_string(c.value) + " \n";
    EXPECT_EQ(out, c.prints ? line + line : std::string()) << c.value;
  }
}

TEST(SdkTexts, StreamsToText) {
  // Streams 1 to 4 have names; 0, 5 and -7 give "UNKNOWN", and no call prints anything.
  const text_case cases[] = {
      {0, "UNKNOWN", false}, {1, "Raw", false}, {2, "Depth", false},    {3, "Rgb", false},
      {4, "Ir", false},      {5, "UNKNOWN", false}, {-7, "UNKNOWN", false},
  };
  for (const text_case& c : cases) {
    testing::internal::CaptureStdout();
    const char* first = vt3_stream_to_string(static_cast<vt3_stream>(c.value));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(first, c.text) << c.value;
    EXPECT_EQ(first, vt3_stream_to_string(static_cast<vt3_stream>(c.value)));
  }
}

TEST(SdkTexts, VersionIsStableAndErrorUntouched) {
  // error starts as OPEN_FAILED and must come back unchanged, since asking for the version reports
  // no error.
  vt3_error error = VT3_ERROR_OPEN_FAILED;
  const char* v = vt3_get_version(error);
  EXPECT_STREQ(v, "v0.7.1.0");
  EXPECT_EQ(v, vt3_get_version(error));
  EXPECT_EQ(error, VT3_ERROR_OPEN_FAILED);
}

TEST(SdkFreeFunctions, FieldOfView) {
  vt3_intrinsics in{};
  in.width = 640;
  in.height = 480;
  in.ppx = 319.5f;
  in.ppy = 239.5f;
  in.fx = in.fy = 500.f;
  float fov[2] = {0, 0};
  // error starts as INVALID_PID, and a successful computation leaves it alone.
  vt3_error error = VT3_ERROR_INVALID_PID;
  vt3_fov(fov, &in, error);
  // 2 * atan(320 / 500) and 2 * atan(240 / 500) in degrees.
  EXPECT_NEAR(fov[0], 65.238f, 1e-3);
  EXPECT_NEAR(fov[1], 51.282f, 1e-3);
  EXPECT_EQ(error, VT3_ERROR_INVALID_PID);
  // Null pointers are refused without touching the output.
  vt3_fov(fov, nullptr, error);
  vt3_fov(nullptr, &in, error);
  // Neither null call changed fov[0]. error is not checked after them.
  EXPECT_NEAR(fov[0], 65.238f, 1e-3);
}

// The table has 360 entries of three bytes, 1080 bytes in all. Each call allocates a new buffer
// that the caller frees with delete[].
TEST(SdkFreeFunctions, ColormapTableIsAFreshCopyOfTheSharedTable) {
  vt3_error error = VT3_ERROR_SUCCESS;
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  int count_a = 0, count_b = 0;
  vt3_get_colormap_table(&a, count_a, error);
  vt3_get_colormap_table(&b, count_b, error);
  std::unique_ptr<uint8_t[]> own_a(a), own_b(b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(count_a, 360);
  EXPECT_EQ(count_b, 360);
  EXPECT_EQ(std::memcmp(a, kvcommon::kColorTable, 1080), 0);
  EXPECT_EQ(std::memcmp(a, b, 1080), 0);

  // The reconstruction library hands out the same bytes.
  uint8_t* lib = nullptr;
  int lib_count = 0;
  // The reconstruction library's table is compared byte for byte with the SDK's copy.
  kvapi::Reconstruction::CreateInstance()->GetColorTable(&lib, &lib_count);
  std::unique_ptr<uint8_t[]> own_lib(lib);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib_count, 360);
  EXPECT_EQ(std::memcmp(a, lib, 1080), 0);
}

TEST(SdkExceptions, RecoverableExceptionLogsOnceAndCopies) {
  testing::internal::CaptureStdout();
  recoverable_exception e("x", VT3_EXCEPTION_TYPE_UNKNOWN);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(e.what(), "x");
  char expected[160];
  std::snprintf(expected, sizeof(expected), "vt3_error   %-20s fun:%s(%-3d) recoverable_exception: x\n", "types.cpp",
                "recoverable_exception", 11);
  EXPECT_EQ(out, expected);

  testing::internal::CaptureStdout();
  recoverable_exception copy(e);
  recoverable_exception moved(std::move(copy));
  moved = e;
  // Copying, moving and copy-assigning print nothing; only construction from a message logs.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "only construction from a message logs";
  EXPECT_STREQ(moved.what(), "x");
  try {
    throw recoverable_exception("thrown", VT3_EXCEPTION_TYPE_UNKNOWN);
  } catch (const std::exception& caught) {
    EXPECT_STREQ(caught.what(), "thrown");
  }
}

TEST(SdkLogLine, FileBaseNameAndColumns) {
  // Both backslash and slash separators are stripped, and a bare name comes back as it was.
  EXPECT_STREQ(log_file_base("C:\\src\\libvantrel3\\types.cpp"), "types.cpp");
  EXPECT_STREQ(log_file_base("/work/libvantrel3/src/types.cpp"), "types.cpp");
  EXPECT_STREQ(log_file_base("plain.cpp"), "plain.cpp");
  testing::internal::CaptureStdout();
  // The expected line is the macro's own line, the one after this. The function reported is
  // TestBody, the method gtest generates for the test body.
  const int line = __LINE__ + 1;
  VT3_LOG_ERROR("value %d\n", 42);
  const std::string out = testing::internal::GetCapturedStdout();
  char expected[160];
  std::snprintf(expected, sizeof(expected), "vt3_error   %-20s fun:%s(%-3d) value 42\n", "types_test.cpp", "TestBody",
                line);
  EXPECT_EQ(out, expected);
}

TEST(SdkFreeFunctions, NullAndForeignArgumentsNeverCrash) {
  vt3_error error = VT3_ERROR_SUCCESS;
  // A null context gives no pipeline, and a null device gives "NONE", with error left as SUCCESS.
  EXPECT_EQ(vt3_create_pipeline(nullptr, error), nullptr);
  EXPECT_STREQ(vt3_get_device_info(nullptr, VT3_CAMERA_INFO_NAME, error), "NONE");
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);

  // A context without a device: no pipeline, query reports no camera.
  sonixsim::detach();
  std::unique_ptr<context> ctx(vt3_create_context(error));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->get_device_info(error), nullptr);
  EXPECT_EQ(vt3_create_pipeline(ctx.get(), error), nullptr);
  EXPECT_EQ(ctx->query_device(error), nullptr);
  // error is checked only after query_device. get_device_info is then asked again and still
  // returns nullptr.
  EXPECT_EQ(error, VT3_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(ctx->get_device_info(error), nullptr);

  // A configuration on a context without a device changes nothing.
  error = VT3_ERROR_SUCCESS;
  std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
  // Here enable_stream reports SUCCESS, because this context is alive and merely has no device.
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  // A configuration made with no context at all still accepts calls without reporting an error.
  std::unique_ptr<config> orphan(vt3_create_config(nullptr, error));
  orphan->enable_stream(VT3_STREAM_DEPTH, 1, 1, error);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

TEST(SdkDeviceInfo, TextsAndNone) {
  vt3test::fake_sensor sensor;
  std::unique_ptr<context_impl> ctx(vt3test::make_context(&sensor));
  vt3_error error = VT3_ERROR_SUCCESS;
  // The fake context returns the device built by fake_device_info, which wraps the local sensor.
  device* dev = ctx->get_device_info(error)->get_device(error);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_PRODUCT_ID, error), "6666");
  // Info that was never registered, or a value outside the enum such as 99, gives "NONE".
  EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_NAME, error), "NONE");
  EXPECT_STREQ(vt3_get_device_info(dev, static_cast<vt3_camera_info>(99), error), "NONE");
  EXPECT_EQ(dev->get_sensor(error), &sensor);
  // The model is the default of 1 passed to make_context.
  EXPECT_EQ(dev->get_camera_model(error), 1);
  EXPECT_EQ(dev->reserved_query(error), nullptr);
}
