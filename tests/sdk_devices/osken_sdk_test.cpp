// The public SDK on the simulated second-model camera, both device types:
// the device and its texts, depth and infrared equal to the scene, colour
// decoded to the scene's colours, registration, point clouds, undistortion,
// restart at the other size, and broken colour blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "osken_sdk_fixture.h"
#include "stdout_watch.h"

namespace {

using namespace osken_sdk;

class OskenSdk : public ::testing::TestWithParam<uint16_t> {};

// Y, Cb, Cr of an RGB colour as a JPEG codes it.
struct ycc {
  double y, cb, cr;
};
ycc to_ycc(double r, double g, double b) {
  return {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
          128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
}

// Whether the scene's colour image is one colour around (x, y), over a
// block of 4:2:2 chroma (16 x 8 pixels) each way: away from edges a JPEG keeps
// a colour closely.
bool uniform_around(const std::vector<uint8_t>& rgb, int w, int h, int x, int y) {
  constexpr int kDx = 16, kDy = 8;
  if (x < kDx || y < kDy || x + kDx >= w || y + kDy >= h) return false;
  const uint8_t* c = &rgb[(static_cast<size_t>(y) * w + x) * 3];
  for (int dy = -kDy; dy <= kDy; dy += 2) {
    for (int dx = -kDx; dx <= kDx; dx += 2) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y + dy) * w + x + dx) * 3];
      if (p[0] != c[0] || p[1] != c[1] || p[2] != c[2]) return false;
    }
  }
  return true;
}

// Depth and infrared 640x480 with colour 1920x1080: a depth and a colour frame.
collected depth_and_full_colour(sdk_on_camera& sdk) {
  sdk.start(640, 480, 1920, 1080);
  return collect(sdk.pipe, {true, false, true, false});
}

bool is_colour(const uint8_t* rgb, oskensim::rgb c) { return rgb[0] == c.r && rgb[1] == c.g && rgb[2] == c.b; }

TEST_P(OskenSdk, DeviceFoundWithItsTextsAndFormats) {
  sdk_on_camera sdk(GetParam());
  ASSERT_NE(sdk.dev, nullptr);
  EXPECT_EQ(sdk.query_error, VT3_ERROR_SUCCESS);
  vt3_error error = VT3_ERROR_SUCCESS;
  EXPECT_EQ(sdk.dev->get_camera_model(error), 0);
  EXPECT_STREQ(vt3_get_device_info(sdk.dev, VT3_CAMERA_INFO_NAME, error),
               GetParam() == 1 ? "Vantrel Osken SINGLE-FREQ" : "Vantrel Osken DUAL-FREQ");
  EXPECT_STREQ(vt3_get_device_info(sdk.dev, VT3_CAMERA_INFO_SERIAL_NUMBER, error), "OSKD20260001");
  EXPECT_STREQ(vt3_get_device_info(sdk.dev, VT3_CAMERA_INFO_FIRMWARE_VERSION, error), "v1.2.3.4_20230216");
  EXPECT_STREQ(vt3_get_device_info(sdk.dev, VT3_CAMERA_INFO_PRODUCT_ID, error), "0016");
  EXPECT_STREQ(vt3_get_device_info(sdk.dev, VT3_CAMERA_INFO_RECOMMENDED_FIRMWARE_VERSION, error), "v0.10");
  EXPECT_EQ(sdk.dev->get_support_streams(error),
            (std::vector<vt3_stream>{VT3_STREAM_DEPTH, VT3_STREAM_IR, VT3_STREAM_RGB}));
  const auto all = sdk.dev->get_all_support_formats(error);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[5].width, 1920);
  EXPECT_EQ(all[5].height, 1080);
  EXPECT_EQ(sdk.the_sensor()->get_device_type(), GetParam());
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

TEST_P(OskenSdk, DepthAndInfraredEqualTheSceneAndRestartAtTheOtherSize) {
  sdk_on_camera sdk(GetParam());
  ASSERT_NE(sdk.pipe, nullptr);
  for (int width : {640, 320, 640}) {
    SCOPED_TRACE(width);
    const int height = width * 3 / 4;
    sdk.start(width, height);
    const collected got = collect(sdk.pipe, {true, true, false, false});
    ASSERT_NE(got.depth(), nullptr);
    ASSERT_NE(got.ir(), nullptr);
    EXPECT_EQ(got.depth()->get_width(), width);
    EXPECT_EQ(got.ir()->get_height(), height);
    EXPECT_EQ(samples(got.depth()), sdk.camera->scene_depth(width, height));
    EXPECT_EQ(samples(got.ir()), sdk.camera->scene_ir(width, height));
    // The stream intrinsics come from the camera's record.
    const vt3_intrinsics in = got.depth()->get_profile()->get_intrinsics();
    const kvsim::PinholeCamera truth = oskensim::depth_camera(width, height);
    EXPECT_FLOAT_EQ(in.fx, static_cast<float>(truth.fx));
    EXPECT_FLOAT_EQ(in.ppx, static_cast<float>(truth.cx));
    vt3_error error = VT3_ERROR_SUCCESS;
    sdk.pipe->stop(error);
  }
}

TEST_P(OskenSdk, ColourDecodedToTheScenesColours) {
  sdk_on_camera sdk(GetParam());
  ASSERT_NE(sdk.pipe, nullptr);
  for (int cw : {960, 1920}) {
    SCOPED_TRACE(cw);
    const int ch = cw * 9 / 16;
    sdk.start(640, 480, cw, ch);
    const collected got = collect(sdk.pipe, {false, false, true, false});
    ASSERT_NE(got.rgb(), nullptr);
    ASSERT_EQ(got.rgb()->get_width(), cw);
    ASSERT_EQ(got.rgb()->get_height(), ch);
    const vt3_intrinsics in = got.rgb()->get_profile()->get_intrinsics();
    // The record holds the 1920x1080 values, which the stream takes unscaled.
    EXPECT_FLOAT_EQ(in.fx, static_cast<float>(oskensim::colour_camera(1920, 1080).fx));
    EXPECT_EQ(in.width, cw);

    const std::vector<uint8_t> truth = sdk.camera->scene_colour(cw, ch);
    const uint8_t* yuyv = got.rgb()->get_data();
    int checked = 0, top = 0, floor = 0, off = 0;
    for (int y = 4; y < ch - 4; y += 3) {
      for (int x = 4; x < cw - 5; x += 2 * 3) {
        const int px = x & ~1;
        if (!uniform_around(truth, cw, ch, px, y) || !uniform_around(truth, cw, ch, px + 1, y)) continue;
        const uint8_t* c = &truth[(static_cast<size_t>(y) * cw + px) * 3];
        const ycc want = to_ycc(c[0], c[1], c[2]);
        const uint8_t* got_pair = yuyv + (static_cast<size_t>(y) * cw + px) * 2;
        ++checked;
        top += is_colour(c, oskensim::kBoxTopColour);
        floor += is_colour(c, oskensim::kFloorColour);
        if (std::abs(got_pair[0] - want.y) > 3 || std::abs(got_pair[2] - want.y) > 3 ||
            std::abs(got_pair[1] - want.cb) > 3 || std::abs(got_pair[3] - want.cr) > 3) {
          ++off;
        }
      }
    }
    EXPECT_GT(top, 100);
    EXPECT_GT(floor, 100);
    EXPECT_EQ(off, 0) << "of " << checked;
    vt3_error error = VT3_ERROR_SUCCESS;
    sdk.pipe->stop(error);
  }
}

TEST_P(OskenSdk, DepthAlignedToColourOnBothGrids) {
  sdk_on_camera sdk(GetParam());
  ASSERT_NE(sdk.pipe, nullptr);
  const collected got = depth_and_full_colour(sdk);
  ASSERT_NE(got.depth(), nullptr);
  ASSERT_NE(got.rgb(), nullptr);
  process_engine* engine = sdk.engine();
  ASSERT_NE(engine, nullptr);
  const oskensim::camera_config& config = sdk.camera->config();
  const double top_z = config.scene.camera_height - config.scene.height;
  const double floor_z = config.scene.camera_height;

  {
    // Depth onto the colour grid: the box's depth lies on the box's colour.
    int w = 1920, h = 1080;
    vt3_error error = VT3_ERROR_SUCCESS;
    std::unique_ptr<frameset> aligned(engine->align_depth_to_rgb(got.depth(), got.rgb(), &w, &h, error));
    ASSERT_NE(aligned, nullptr);
    ASSERT_NE(aligned->get_depth_frame(), nullptr);
    const std::vector<uint8_t> truth = sdk.camera->scene_colour(w, h);
    const std::vector<uint16_t> depth = samples(aligned->get_depth_frame());
    int top = 0, top_ok = 0, floor = 0, floor_ok = 0;
    for (int y = 0; y < h; y += 2) {
      for (int x = 0; x < w; x += 2) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (depth[i] == 0 || !uniform_around(truth, w, h, x, y)) continue;
        if (is_colour(&truth[i * 3], oskensim::kBoxTopColour)) {
          ++top;
          top_ok += std::abs(depth[i] - top_z) <= 10;
        } else if (is_colour(&truth[i * 3], oskensim::kFloorColour)) {
          ++floor;
          floor_ok += std::abs(depth[i] - floor_z) <= 15;
        }
      }
    }
    EXPECT_GT(top, 1000);
    EXPECT_GT(floor, 1000);
    EXPECT_GE(top_ok, top * 98 / 100) << top_ok << " of " << top;
    EXPECT_GE(floor_ok, floor * 98 / 100) << floor_ok << " of " << floor;
  }
  {
    // Colour onto the depth grid: the box's depth pixels show the box's colour.
    int w = 640, h = 480;
    vt3_error error = VT3_ERROR_SUCCESS;
    std::unique_ptr<frameset> aligned(engine->align_depth_to_rgb(got.depth(), got.rgb(), &w, &h, error));
    ASSERT_NE(aligned, nullptr);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    ASSERT_NE(aligned->get_rgb_frame(), nullptr);
    const uint8_t* bgr = aligned->get_rgb_frame()->get_data();
    const std::vector<uint16_t> depth = samples(got.depth());
    int top = 0, top_ok = 0;
    for (int y = 8; y < h - 8; y += 2) {
      for (int x = 8; x < w - 8; x += 2) {
        const size_t i = static_cast<size_t>(y) * w + x;
        bool inner = true;  // away from the box's edges
        for (int d = -6; d <= 6 && inner; d += 3) {
          inner = depth[i + d] == depth[i] && depth[i + static_cast<long>(d) * w] == depth[i];
        }
        if (!inner || depth[i] != top_z) continue;
        ++top;
        const uint8_t* p = bgr + i * 3;
        const oskensim::rgb c = oskensim::kBoxTopColour;
        top_ok += std::abs(p[2] - c.r) <= 20 && std::abs(p[1] - c.g) <= 20 && std::abs(p[0] - c.b) <= 20;
      }
    }
    EXPECT_GT(top, 500);
    EXPECT_GE(top_ok, top * 98 / 100) << top_ok << " of " << top;
  }
}

// Streams the SDK accepts but cannot align (the colour camera's calibration
// is for 1920x1080 colour, the registration takes 640x480 depth): no
// frameset, VT3_ERROR_INVALID_FORMAT on both grids, and one log line that
// says why, however often the caller asks.
TEST_P(OskenSdk, StreamsThatCannotBeAlignedSayWhy) {
  struct row {
    int depth_width, depth_height, colour_width, colour_height;
    const char* line;
  };
  for (const row& r : {row{640, 480, 960, 540, "colour frames of 960x540"},
                       row{320, 240, 1920, 1080, "depth frames of 320x240"}}) {
    SCOPED_TRACE(r.line);
    sdk_on_camera sdk(GetParam());
    ASSERT_NE(sdk.pipe, nullptr);
    sdk.start(r.depth_width, r.depth_height, r.colour_width, r.colour_height);
    const collected got = collect(sdk.pipe, {true, false, true, false});
    ASSERT_NE(got.depth(), nullptr);
    ASSERT_NE(got.rgb(), nullptr);
    process_engine* engine = sdk.engine();
    ASSERT_NE(engine, nullptr);
    std::vector<vt3_error> errors;
    bool any_set = false;
    std::string printed;
    std::size_t lines = 0;
    {
      kvtest::stdout_watch out;
      for (int grid_width : {640, 1920, 640, 1920}) {
        int w = grid_width, h = grid_width == 640 ? 480 : 1080;
        vt3_error error = VT3_ERROR_SUCCESS;
        std::unique_ptr<frameset> aligned(engine->align_depth_to_rgb(got.depth(), got.rgb(), &w, &h, error));
        any_set = any_set || aligned != nullptr;
        errors.push_back(error);
      }
      printed = out.text();
      lines = out.count(r.line);
    }
    EXPECT_FALSE(any_set);
    EXPECT_EQ(errors, std::vector<vt3_error>(4, VT3_ERROR_INVALID_FORMAT));
    EXPECT_EQ(lines, 1u) << printed;
  }
}

TEST_P(OskenSdk, PointCloudColourCodedDepthAndUndistortion) {
  sdk_on_camera sdk(GetParam());
  ASSERT_NE(sdk.pipe, nullptr);
  const collected got = depth_and_full_colour(sdk);
  ASSERT_NE(got.depth(), nullptr);
  ASSERT_NE(got.rgb(), nullptr);
  process_engine* engine = sdk.engine();
  const oskensim::camera_config& config = sdk.camera->config();

  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<points> cloud(engine->depth_to_point_cloud(got.depth(), false, error));
  ASSERT_NE(cloud, nullptr);
  ASSERT_EQ(cloud->get_vertices_size(), 640 * 480 * 3);
  const float* v = cloud->get_vertices();
  const std::vector<uint16_t> depth = samples(got.depth());
  // The box top's points lie at its height above the floor's points.
  std::vector<float> top_z, floor_z;
  for (int i = 0; i < 640 * 480; ++i) {
    if (depth[i] == 0) continue;
    (depth[i] < config.scene.camera_height - 100 ? top_z : floor_z).push_back(v[3 * i + 2]);
  }
  ASSERT_GT(top_z.size(), 1000u);
  ASSERT_GT(floor_z.size(), 1000u);
  auto median = [](std::vector<float>& z) {
    std::nth_element(z.begin(), z.begin() + static_cast<long>(z.size() / 2), z.end());
    return z[z.size() / 2];
  };
  const float top = median(top_z);
  const float floor = median(floor_z);
  EXPECT_NEAR(floor - top, config.scene.height, 2.0);
  EXPECT_NEAR(top, config.scene.camera_height - config.scene.height, 2.0);
  // A point off the centre lies on its pixel's ray.
  const kvsim::PinholeCamera truth = oskensim::depth_camera(640, 480);
  const int u = 100, row = 240;
  const float* p = v + 3 * (row * 640 + u);
  EXPECT_NEAR(p[0], (u - truth.cx) * p[2] / truth.fx, std::abs(p[0]) * 0.01f + 1.f);

  // Colour-coded depth: the box and the floor get different colours.
  uint8_t* coded = got.depth()->apply_colormap(depth.data(), 640, 480);
  ASSERT_NE(coded, nullptr);
  const uint8_t* centre = coded + (240 * 640 + 320) * 3;
  const uint8_t* corner = coded + (10 * 640 + 10) * 3;
  EXPECT_NE(std::vector<uint8_t>(centre, centre + 3), std::vector<uint8_t>(corner, corner + 3));

  // Undistortion with the camera's maps (no distortion: the image stays).
  std::vector<uint16_t> out(640 * 480);
  EXPECT_EQ(engine->undistort(depth.data(), 640, 480, out.data(), true), 0);
  int same = 0;
  for (int i = 0; i < 640 * 480; ++i) same += out[i] == depth[i];
  EXPECT_GT(same, 640 * 480 * 95 / 100);
  // The colour grid's maps take three 16-bit channels per pixel.
  std::vector<uint16_t> colour(1920 * 1080 * 3), colour_out(colour.size());
  for (size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<uint16_t>(i % 65521);
  EXPECT_EQ(engine->undistort(colour.data(), 1920, 1080, colour_out.data(), false), 0);
  size_t same_colour = 0;
  for (size_t i = 0; i < colour.size(); ++i) same_colour += colour_out[i] == colour[i];
  EXPECT_GT(same_colour, colour.size() * 95 / 100);
}

struct fault_case {
  const char* what;
  oskensim::faults fault;
  const char* line;  // expected in the output
};

class OskenColourFaults : public ::testing::TestWithParam<std::tuple<uint16_t, int>> {};

fault_case fault_row(int index) {
  oskensim::faults f;
  switch (index) {
    case 0:
      f.wrong_trailer = true;
      return {"wrong trailer", f, "sensor-osken-depth.cpp fun:onframe(299) Mjpeg2Yuyv ERROR!!! mjpeg_size:"};
    case 1:
      f.length_past_frame = true;
      return {"length past the frame", f, "sensor-osken-depth.cpp fun:onframe(293) Mjpeg2Yuyv ERROR!!! mjpeg_size:"};
    case 2:
      f.jpeg_other_size = true;
      return {"jpeg of another size", f, "sensor-osken-depth.cpp fun:onframe(310) Mjpeg2Yuyv ERROR!!!   stat:0"};
    case 3:
      f.truncated_jpeg_bytes = 20000;
      return {"truncated jpeg", f, "global_state:"};
    default:
      // The frame ends inside the colour block: its length no longer fits.
      f.short_frame_bytes = 1000;
      return {"short frame", f, "sensor-osken-depth.cpp fun:onframe(293) Mjpeg2Yuyv ERROR!!! mjpeg_size:"};
  }
}

TEST_P(OskenColourFaults, BrokenFramesDeliverNothingAndLog) {
  const fault_case c = fault_row(std::get<1>(GetParam()));
  SCOPED_TRACE(c.what);
  sdk_on_camera sdk(std::get<0>(GetParam()));
  ASSERT_NE(sdk.pipe, nullptr);
  sdk.start(640, 480, 1920, 1080);
  ASSERT_NE(collect(sdk.pipe, {true, true, true, false}).rgb(), nullptr);

  // Decided by the order of frames, not by time. Every frame the camera
  // composes after set_faults has the fault, and the camera sends frames in
  // the order it composes them; the frame thread takes them in that order
  // and hands a sound frame's images to the pipeline before it takes the
  // next. So once the fault's line has been printed, every sound frame is in
  // the pipeline: the ones still ready are taken, and then nothing may come,
  // neither from the broken frames that print the next four lines (any image
  // of theirs would be ready by then) nor later.
  bool faulted = false, five_faults = false, delivered = true;
  uint64_t sent = 0;
  std::string printed;
  {
    kvtest::stdout_watch out;  // no assertions in here: they would print into it
    // Counted before the fault: every broken frame is sent after this.
    sent = sdk.camera->frames_sent();
    sdk.camera->set_faults(c.fault);
    faulted = out.wait_for(c.line, 1, 30000);
    take_ready(sdk.pipe);
    five_faults = out.wait_for(c.line, 5, 30000);
    delivered = take_ready(sdk.pipe) != 0 || any_frame_within(sdk.pipe, 800);
    printed = out.text();
  }
  ASSERT_TRUE(faulted) << printed.substr(0, 400);
  EXPECT_TRUE(five_faults) << printed.substr(0, 400);
  EXPECT_FALSE(delivered);
  EXPECT_GT(sdk.camera->frames_sent(), sent + 3);
  EXPECT_NE(printed.find(c.line), std::string::npos) << printed.substr(0, 400);
  // A sound camera again: frames flow.
  sdk.camera->set_faults(oskensim::faults());
  EXPECT_NE(collect(sdk.pipe, {true, true, true, false}).rgb(), nullptr);
}

TEST_P(OskenSdk, RawModeWithColourBehindTheRawImage) {
  sdk_on_camera sdk(GetParam());
  ASSERT_NE(sdk.pipe, nullptr);
  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<config> cfg(vt3_create_config(sdk.ctx.get(), error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  cfg->enable_stream(VT3_STREAM_RAW, 320, 240, error);
  cfg->enable_stream(VT3_STREAM_RGB, 960, 540, error);
  sdk.pipe->start(cfg.get(), error);
  ASSERT_EQ(error, VT3_ERROR_SUCCESS);
  const collected got = collect(sdk.pipe, {false, false, true, true});
  ASSERT_NE(got.raw(), nullptr);
  ASSERT_NE(got.rgb(), nullptr);
  EXPECT_EQ(got.raw()->get_width(), 640);
  EXPECT_EQ(got.raw()->get_height(), GetParam() == 1 ? 480 : 1920);
  EXPECT_EQ(got.rgb()->get_width(), 960);
  // No depth or infrared in raw mode.
  EXPECT_FALSE(collect(sdk.pipe, {true, false, false, false}, 300).depth());
}

// The camera's refusal of a calibration record that does not fit its area
// reaches the SDK's caller as the sensor's result.
TEST(OskenSdkCalibUpload, SensorReportsARecordThatDoesNotFitAndNothingIsWritten) {
  sdk_on_camera sdk(2);
  ASSERT_NE(sdk.dev, nullptr);
  sensor* s = sdk.the_sensor();
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> served320 = sdk.camera->served_calibration(320);
  const std::vector<uint8_t> eeprom = sdk.camera->eeprom();
  ASSERT_FALSE(served320.empty());

  const std::vector<uint8_t> too_long(2101, 0x5A);
  testing::internal::CaptureStdout();
  EXPECT_EQ(s->set_calib_depth_320_240(too_long.data(), static_cast<uint16_t>(too_long.size())), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("calibration record of 2101 bytes does not fit its area"), std::string::npos) << printed;
  EXPECT_EQ(sdk.camera->eeprom(), eeprom);

  // A record that fits is written (the camera serves any bytes whose digest holds).
  const std::vector<uint8_t> small = {0xAB, 0xCD, 0xEF};
  EXPECT_EQ(s->set_calib_depth_640_480(small.data(), static_cast<uint16_t>(small.size())), 0);
  EXPECT_EQ(sdk.camera->served_calibration(640), small);
  EXPECT_EQ(sdk.camera->served_calibration(320), served320);
}

INSTANTIATE_TEST_SUITE_P(DeviceTypes, OskenSdk, ::testing::Values(uint16_t{1}, uint16_t{2}),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 1 ? std::string("single") : std::string("dual");
                         });

INSTANTIATE_TEST_SUITE_P(DeviceTypes, OskenColourFaults,
                         ::testing::Combine(::testing::Values(uint16_t{1}, uint16_t{2}), ::testing::Range(0, 5)),
                         [](const ::testing::TestParamInfo<std::tuple<uint16_t, int>>& info) {
                           std::string name = fault_row(std::get<1>(info.param)).what;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return (std::get<0>(info.param) == 1 ? "single_" : "dual_") + name;
                         });

}  // namespace
