// Stream profiles and configuration: what enable_stream makes of each request
// on each camera type, and the profile copies.
#include <gtest/gtest.h>

#include <memory>

#include "config.h"
#include "sdk_fakes.h"

using namespace vt3;

namespace {

// Expected state of one stream profile, checked field by field through the stream_profile getters
// by expect_profile.
struct profile_state {
  vt3_stream stream;
  int width;
  int height;
  bool enabled;
};

// What a profile untouched by enable_stream reads back as: depth stream, 0x0, disabled. Every row
// also expects it at index 0.
const profile_state kDefault{VT3_STREAM_DEPTH, 0, 0, false};

// One table row: the device type the fake sensor reports, the requested stream and size, and the
// expected error and resulting profiles.
struct enable_case {
  int device_type;
  vt3_stream stream;
  int width;
  int height;
  vt3_error error;  // starts as SUCCESS; written only on failure
  profile_state raw, depth, rgb, ir;  // profiles 1..4 afterwards (0 stays default)
};

void expect_profile(const stream_profile* p, const profile_state& s, const char* what, int row) {
  EXPECT_EQ(p->get_stream(), s.stream) << what << " row " << row;
  EXPECT_EQ(p->get_width(), s.width) << what << " row " << row;
  EXPECT_EQ(p->get_height(), s.height) << what << " row " << row;
  EXPECT_EQ(p->enable(), s.enabled) << what << " row " << row;
}

}  // namespace

TEST(SdkConfig, EnableStreamTable) {
  // Short aliases keep each table row on one line.
  const vt3_stream D = VT3_STREAM_DEPTH, I = VT3_STREAM_IR, C = VT3_STREAM_RGB, R = VT3_STREAM_RAW;
  // Worked raw sizes: depth 640x480 on type 2 doubles to a 1280x960 sub-image, and four stacked
  // give 1280x3840; 320x240 gives 640x480, so 640x1920. Type 1 has one sub-image, so 1280x960. A
  // raw profile produced by a depth or IR request stays disabled, while a raw request enables it.
  const enable_case cases[] = {
      // Dual frequency: raw is four stacked sub-images of twice the depth size.
      {2, D, 640, 480, VT3_ERROR_SUCCESS, {R, 1280, 3840, false}, {D, 640, 480, true}, kDefault, kDefault},
      {2, D, 320, 240, VT3_ERROR_SUCCESS, {R, 640, 1920, false}, {D, 320, 240, true}, kDefault, kDefault},
      {2, I, 320, 240, VT3_ERROR_SUCCESS, {R, 640, 1920, false}, kDefault, kDefault, {I, 320, 240, true}},
      {2, R, 640, 480, VT3_ERROR_SUCCESS, {R, 1280, 3840, true}, kDefault, kDefault, kDefault},
      // Single frequency: one sub-image; 640x480 is accepted although not listed.
      {1, D, 640, 480, VT3_ERROR_SUCCESS, {R, 1280, 960, false}, {D, 640, 480, true}, kDefault, kDefault},
      {1, R, 320, 240, VT3_ERROR_SUCCESS, {R, 640, 480, true}, kDefault, kDefault, kDefault},
      // Unsupported sizes: error, nothing changed.
      {2, I, 640, 400, VT3_ERROR_INVALID_FORMAT, kDefault, kDefault, kDefault, kDefault},
      {2, D, 480, 640, VT3_ERROR_INVALID_FORMAT, kDefault, kDefault, kDefault, kDefault},
      {2, C, 640, 480, VT3_ERROR_INVALID_FORMAT, kDefault, kDefault, kDefault, kDefault},
      // Raw only for depth sizes a camera delivers (8 x 8192 would wrap 16 bits).
      {2, R, 640, 8192, VT3_ERROR_INVALID_FORMAT, kDefault, kDefault, kDefault, kDefault},
      {2, R, 100, 100, VT3_ERROR_INVALID_FORMAT, kDefault, kDefault, kDefault, kDefault},
      // Colour on any camera.
      {1, C, 960, 540, VT3_ERROR_SUCCESS, kDefault, kDefault, {C, 960, 540, true}, kDefault},
      {2, C, 1920, 1080, VT3_ERROR_SUCCESS, kDefault, kDefault, {C, 1920, 1080, true}, kDefault},
      // Another device type: depth enabled, raw left alone; raw request ignored.
      {0 + 3, D, 640, 480, VT3_ERROR_SUCCESS, kDefault, {D, 640, 480, true}, kDefault, kDefault},
      {3, R, 640, 480, VT3_ERROR_SUCCESS, kDefault, kDefault, kDefault, kDefault},
      // A camera whose type read gave 0 is still a device.
      {0, D, 640, 480, VT3_ERROR_SUCCESS, kDefault, {D, 640, 480, true}, kDefault, kDefault},
      {0, C, 960, 540, VT3_ERROR_SUCCESS, kDefault, kDefault, {C, 960, 540, true}, kDefault},
      // Unknown stream values: ignored without an error.
      {2, static_cast<vt3_stream>(0), 640, 480, VT3_ERROR_SUCCESS, kDefault, kDefault, kDefault, kDefault},
      {2, static_cast<vt3_stream>(9), 640, 480, VT3_ERROR_SUCCESS, kDefault, kDefault, kDefault, kDefault},
  };
  int row = 0;
  for (const enable_case& c : cases) {
    // Each row gets a fresh sensor, context and config, so no profile state carries over between
    // rows.
    vt3test::fake_sensor sensor(c.device_type);
    std::unique_ptr<context_impl> ctx(vt3test::make_context(&sensor));
    // One error variable serves both create and enable_stream. Because enable_stream writes it
    // only on failure, success rows also prove that nothing wrote it.
    vt3_error error = VT3_ERROR_SUCCESS;
    std::unique_ptr<config_impl> cfg(static_cast<config_impl*>(vt3_create_config(ctx.get(), error)));
    cfg->enable_stream(c.stream, c.width, c.height, error);
    EXPECT_EQ(error, c.error) << "row " << row;
    // Index 0 is checked in every row to show that no request touches it, including one for stream
    // value 0.
    expect_profile(cfg->get_profile(static_cast<vt3_stream>(0)), kDefault, "none", row);
    expect_profile(cfg->get_profile(R), c.raw, "raw", row);
    expect_profile(cfg->get_profile(D), c.depth, "depth", row);
    expect_profile(cfg->get_profile(C), c.rgb, "rgb", row);
    expect_profile(cfg->get_profile(I), c.ir, "ir", row);
    ++row;
  }
}

TEST(SdkConfig, DepthAfterRawRewritesRawDisabledAndDisableOps) {
  vt3test::fake_sensor sensor(2);
  std::unique_ptr<context_impl> ctx(vt3test::make_context(&sensor));
  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<config_impl> cfg(static_cast<config_impl*>(vt3_create_config(ctx.get(), error)));
  // Raw 640x480 is enabled first. The later depth 320x240 request then rewrites raw to 640x1920
  // (four stacked 640x480) and disables it, so the later depth request wins over the earlier raw
  // one.
  cfg->enable_stream(VT3_STREAM_RAW, 640, 480, error);
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  expect_profile(cfg->get_profile(VT3_STREAM_RAW), {VT3_STREAM_RAW, 640, 1920, false}, "raw", 0);

  cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
  // disable_stream zeroes width and height as well as clearing enabled, but keeps the stream
  // value.
  cfg->disable_stream(VT3_STREAM_IR);
  expect_profile(cfg->get_profile(VT3_STREAM_IR), {VT3_STREAM_IR, 0, 0, false}, "ir", 0);
  cfg->disable_stream(static_cast<vt3_stream>(7));  // ignored

  // Index 0 is left alone by disable_all_streams.
  cfg->get_profile(static_cast<vt3_stream>(0))->width = 5;
  // Width 5 is planted at index 0 first, so any reset of that slot would show up below.
  cfg->disable_all_streams(error);
  EXPECT_EQ(cfg->get_profile(static_cast<vt3_stream>(0))->get_width(), 5);
  for (vt3_stream s : {VT3_STREAM_RAW, VT3_STREAM_DEPTH, VT3_STREAM_RGB, VT3_STREAM_IR}) {
    EXPECT_FALSE(cfg->get_profile(s)->enable());
    EXPECT_EQ(cfg->get_profile(s)->get_width(), 0);
  }
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  // Indices past the four streams give null instead of a profile.
  EXPECT_EQ(cfg->get_profile(static_cast<vt3_stream>(5)), nullptr);
}

TEST(SdkStreamProfile, ConstructorsCopiesAndSetters) {
  // The copy is made from a stream_profile interface pointer and must carry stream, size, enabled
  // flag and intrinsics, distortion coefficients included.
  stream_profile_impl p(VT3_STREAM_IR, 640, 480, true);
  vt3_intrinsics in{};
  in.fx = 321.f;
  in.coeffs[4] = 0.5f;
  p.set_intrinsics(in);
  const stream_profile* as_interface = &p;
  stream_profile_impl copy(as_interface);
  EXPECT_EQ(copy.get_stream(), VT3_STREAM_IR);
  EXPECT_EQ(copy.get_width(), 640);
  EXPECT_EQ(copy.get_height(), 480);
  EXPECT_TRUE(copy.enable());
  EXPECT_EQ(copy.get_intrinsics().fx, 321.f);
  EXPECT_EQ(copy.get_intrinsics().coeffs[4], 0.5f);

  // set_enable(false) clears the size the same way disable_stream does, and leaves stream and
  // intrinsics alone.
  copy.set_enable(false);
  EXPECT_EQ(copy.get_width(), 0);
  EXPECT_EQ(copy.get_height(), 0);
  EXPECT_EQ(copy.get_stream(), VT3_STREAM_IR);
  EXPECT_EQ(copy.get_intrinsics().fx, 321.f);

  // A default-constructed profile matches kDefault and has zeroed intrinsics.
  stream_profile_impl defaults;
  EXPECT_EQ(defaults.get_stream(), VT3_STREAM_DEPTH);
  EXPECT_EQ(defaults.get_width(), 0);
  EXPECT_FALSE(defaults.enable());
  EXPECT_EQ(defaults.get_intrinsics().fx, 0.f);
}
