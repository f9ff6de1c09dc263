// Process engine: the calls it makes into the reconstruction library, the
// sizes it refuses, and point clouds from the real library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <kvsim/scene.h>
#include <kvsim/tof_encoder.h>

#include "process_engine.h"
#include "sdk_fakes.h"

using namespace vt3;

namespace {

// The engine only receives fake_instance, which hands back whatever this points at. Tests can
// therefore swap the fake; SetUp points it at the fixture's fake and TearDown clears it so no
// later test reaches a destroyed fake.
vt3test::recording_reconstruction* g_fake = nullptr;
kvapi::Reconstruction* fake_instance() { return g_fake; }

struct engine_fixture : testing::Test {
  void SetUp() override { g_fake = &fake; }
  void TearDown() override { g_fake = nullptr; }

  // Builds a frame with create_frame from a temporary enabled profile and fills w*h 16-bit samples
  // with value. For RGB this sets only the first w*h*2 bytes of a buffer holding three bytes per
  // pixel.
  std::unique_ptr<frame> make(vt3_stream s, int w, int h, uint16_t value) {
    const stream_profile_impl profile(s, w, h, true);
    std::unique_ptr<frame> f(create_frame(&profile));
    auto* p = reinterpret_cast<uint16_t*>(f->get_data());
    for (int i = 0; i < w * h; ++i) p[i] = value;
    return f;
  }

  vt3test::recording_reconstruction fake;
  // The engine gets the library through fake_instance, so its calls land on the recording fake.
  process_engine_impl engine{&fake_instance};
  vt3_error error = VT3_ERROR_SUCCESS;
};

}  // namespace

// Before any Init, point-cloud and undistort requests fail without a single library call.
TEST_F(engine_fixture, NothingBeforeInitAndNothingAtAnotherSize) {
  auto depth = make(VT3_STREAM_DEPTH, 640, 480, 1000);
  auto* d = static_cast<depth_frame*>(depth.get());
  std::vector<uint16_t> out(640 * 480);
  EXPECT_EQ(engine.depth_to_point_cloud(d, false, error), nullptr);
  EXPECT_EQ(engine.undistort(out.data(), 640, 480, out.data(), true), -1);
  EXPECT_TRUE(fake.calls().empty()) << "the library is not asked before any Init";

  kvapi::CalibrationRecord record;
  // After Init at 320x240 succeeds, a 640x480 depth frame is still refused because it does not
  // match the Init size. Undistort of either kind also fails on this model.
  EXPECT_EQ(engine.init_reconstruction(kvapi::MIREL, kvapi::KV_TOF_D, record, 320, 240), 0);
  EXPECT_EQ(engine.depth_to_point_cloud(d, false, error), nullptr);
  EXPECT_EQ(engine.undistort(out.data(), 640, 480, out.data(), true), -1);
  EXPECT_EQ(engine.undistort(out.data(), 1920, 1080, out.data(), false), -1) << "no colour maps on this model";

  // A refused Init keeps the size of the last accepted one.
  fake.init_result = -1;
  // init_result -1 makes the fake refuse Init. The engine returns -1 and keeps 320x240, so the
  // 640x480 frame is still refused.
  EXPECT_EQ(engine.init_reconstruction(kvapi::MIREL, kvapi::KV_TOF_D, record, 640, 480), -1);
  EXPECT_EQ(engine.init_width(), 320);
  EXPECT_EQ(engine.init_height(), 240);
  EXPECT_EQ(engine.depth_to_point_cloud(d, false, error), nullptr);

  // The fake logs each call as text. Both Inits reached it, and none of the refused requests did.
  const std::vector<std::string> expected = {"Init 1 4 320x240", "Init 1 4 640x480"};
  EXPECT_EQ(fake.calls(), expected);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

TEST_F(engine_fixture, PointCloudShapeAndCall) {
  kvapi::CalibrationRecord record;
  engine.init_reconstruction(kvapi::MIREL, kvapi::KV_TOF_D, record, 640, 480);
  auto depth = make(VT3_STREAM_DEPTH, 640, 480, 1000);
  std::unique_ptr<points> cloud(engine.depth_to_point_cloud(static_cast<depth_frame*>(depth.get()), true, error));
  ASSERT_NE(cloud, nullptr);
  // 921600 is three floats for each of the 640*480 = 307200 points.
  EXPECT_EQ(cloud->get_vertices_size(), 921600);
  // The cloud is one row high, and its width is compared with the point count after the same
  // uint16_t cast.
  EXPECT_EQ(cloud->get_height(), 1);
  EXPECT_EQ(cloud->get_width(), static_cast<uint16_t>(640 * 480));
  // A point cloud carries no stream, byte buffer or profile.
  EXPECT_EQ(cloud->get_stream(), 0);
  EXPECT_EQ(cloud->get_data(), nullptr);
  EXPECT_EQ(cloud->get_profile(), nullptr);
  // The last float is the z of the last point; every sample was filled with 1000.
  EXPECT_EQ(cloud->get_vertices()[3 * (640 * 480) - 1], 1000.f);
  // The clip flag passed as true is recorded by the fake as "clip".
  EXPECT_EQ(fake.calls().back(), "DepthToPointCloud 640x480 clip");
  // Relative dump names land in the temporary directory, as the frames tests show. An empty
  // directory therefore proves dump_to_file wrote nothing.
  vt3test::scoped_temp_dir dir;
  EXPECT_EQ(cloud->dump_to_file("x"), -1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a point cloud writes no file";
}

TEST_F(engine_fixture, AlignSizesOnBothGrids) {
  auto depth = make(VT3_STREAM_DEPTH, 640, 480, 800);
  auto rgb = make(VT3_STREAM_RGB, 1920, 1080, 0x8080);
  auto* d = static_cast<depth_frame*>(depth.get());
  auto* c = static_cast<rgb_frame*>(rgb.get());
  kvapi::CalibrationRecord record;
  // OSKEN_TOF is used because the refusal table below shows MIREL turned away for lack of camera
  // calibration.
  engine.init_reconstruction(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, record, 640, 480);

  // w and h select the output grid. On the 640x480 depth grid both output frames come out at
  // 640x480.
  int w = 640, h = 480;
  std::unique_ptr<frameset> set(engine.align_depth_to_rgb(d, c, &w, &h, error));
  ASSERT_NE(set, nullptr);
  ASSERT_NE(set->get_depth_frame(), nullptr);
  ASSERT_NE(set->get_rgb_frame(), nullptr);
  EXPECT_EQ(set->get_ir_frame(), nullptr);
  EXPECT_EQ(set->get_raw_frame(), nullptr);
  EXPECT_EQ(set->get_depth_frame()->get_width(), 640);
  EXPECT_EQ(set->get_rgb_frame()->get_height(), 480);
  // 640*480*3 = 921600: the aligned colour frame has three bytes per pixel.
  EXPECT_EQ(frame_buffer_size(set->get_rgb_frame()), 921600u);
  EXPECT_EQ(set->get_rgb_frame()->get_data()[921599], 3) << "three bytes per pixel copied";
  EXPECT_EQ(reinterpret_cast<uint16_t*>(set->get_depth_frame()->get_data())[0], 800);

  // Asking for the 1920x1080 colour grid gives both frames that size and leaves w and h as asked.
  w = 1920;
  h = 1080;
  set.reset(engine.align_depth_to_rgb(d, c, &w, &h, error));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(set->get_depth_frame()->get_width(), 1920);
  EXPECT_EQ(set->get_rgb_frame()->get_height(), 1080);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

// Frames that cannot be aligned: null, the reason in the error, one log line
// per reason however often it comes, and the library is not asked (but for
// the library's own refusal).
TEST_F(engine_fixture, AlignmentRefusalsSayWhy) {
  // One refusal case: how the engine is initialised, the frame sizes, whether the fake returns no
  // image, and the expected error and log fragment.
  struct row {
    const char* what;
    int init_device;  // 0: no Init
    int init_width, init_height;
    int depth_width, depth_height, rgb_width, rgb_height;
    bool library_gives_nothing;
    vt3_error expected;
    const char* line;  // part of the log line
  };
  // Taken together, only 640x480 depth with a matching 640x480 Init, plus 1920x1080 colour,
  // reaches the library. Both matching 320x240 sizes and 640x480 depth after a 320x240 Init are
  // refused.
  const row rows[] = {
      {"before any Init", 0, 0, 0, 640, 480, 1920, 1080, false, VT3_ERROR_NOT_IMPLEMENTED, "no calibration of a camera"},
      {"first model", kvapi::MIREL, 640, 480, 640, 480, 1920, 1080, false, VT3_ERROR_NOT_IMPLEMENTED,
       "no calibration of a camera"},
      {"depth of another size", kvapi::OSKEN_TOF, 320, 240, 320, 240, 1920, 1080, false, VT3_ERROR_INVALID_FORMAT,
       "depth frames of 320x240"},
      {"depth not as started", kvapi::OSKEN_TOF, 320, 240, 640, 480, 1920, 1080, false, VT3_ERROR_INVALID_FORMAT,
       "depth frames of 640x480"},
      {"half-size colour", kvapi::OSKEN_TOF, 640, 480, 640, 480, 960, 540, false, VT3_ERROR_INVALID_FORMAT,
       "colour frames of 960x540"},
      {"library gives nothing", kvapi::OSKEN_TOF, 640, 480, 640, 480, 1920, 1080, true, VT3_ERROR_INVALID_FORMAT,
       "the reconstruction library gave no image"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets its own fake and a fresh engine, so it starts with an empty call record and no
    // earlier Init.
    vt3test::recording_reconstruction library;
    g_fake = &library;
    process_engine_impl fresh{&fake_instance};
    kvapi::CalibrationRecord record;
    if (r.init_device != 0) fresh.init_reconstruction(r.init_device, kvapi::KV_TOF_D, record, r.init_width, r.init_height);
    library.register_gives_nothing = r.library_gives_nothing;
    // Calls are counted from after Init, so the Init call is not charged to the alignment
    // attempts.
    const std::size_t calls_before = library.calls().size();
    auto depth = make(VT3_STREAM_DEPTH, r.depth_width, r.depth_height, 800);
    auto rgb = make(VT3_STREAM_RGB, r.rgb_width, r.rgb_height, 0x8080);
    std::vector<vt3_error> errors;
    std::string printed;
    testing::internal::CaptureStdout();
    // Three attempts over both grids, with 640 repeated, show that a repeated reason is still
    // logged only once.
    for (int grid : {640, 1920, 640}) {
      // The 640 grid pairs with height 480, and 1920 with 1080.
      int w = grid, h = grid == 640 ? 480 : 1080;
      vt3_error e = VT3_ERROR_SUCCESS;
      std::unique_ptr<frameset> set(fresh.align_depth_to_rgb(static_cast<depth_frame*>(depth.get()),
                                                             static_cast<rgb_frame*>(rgb.get()), &w, &h, e));
      EXPECT_EQ(set, nullptr);
      errors.push_back(e);
    }
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, std::vector<vt3_error>(3, r.expected));
    std::size_t lines = 0;
    // Counts every occurrence of the reason fragment in the captured output; exactly one is
    // required over the three attempts.
    for (std::size_t at = printed.find(r.line); at != std::string::npos; at = printed.find(r.line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << printed;
    // Only the row where the library itself returns nothing reaches it, once per attempt, giving 3
    // calls.
    EXPECT_EQ(library.calls().size() - calls_before, r.library_gives_nothing ? 3u : 0u);
  }
  // Restores the fixture's fake for the rest of the test and for TearDown.
  g_fake = &fake;

  // Null frames: null, the error left as the caller set it.
  auto rgb = make(VT3_STREAM_RGB, 1920, 1080, 0x8080);
  int w = 640, h = 480;
  // A null depth frame yields null and leaves the caller's error untouched.
  EXPECT_EQ(engine.align_depth_to_rgb(nullptr, static_cast<rgb_frame*>(rgb.get()), &w, &h, error), nullptr);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

TEST_F(engine_fixture, SettingsPassedOnAndClampedValuesWrittenBack) {
  std::string version;
  engine.get_reconstruction_version(version);
  EXPECT_EQ(version, "fake");
  engine.set_distance_range(500, 3000);
  engine.set_flip_mode(kvapi::FLIP_BOTH);
  engine.set_depth_filter_enable(true);
  bool on = false;
  engine.get_depth_filter_enable(&on);
  EXPECT_TRUE(on);
  float v[2] = {300.f, 0.f};
  EXPECT_EQ(engine.set_filter_params(kvapi::FILTER_EDGE, v, 1), 0);
  // The fake clamps the edge value to 200. The engine writes the clamped value back into the
  // caller's array.
  EXPECT_EQ(v[0], 200.f);
  int count = 0;
  EXPECT_EQ(engine.get_filter_params(kvapi::FILTER_EDGE, v, &count), 0);
  EXPECT_EQ(count, 1);
  std::vector<uint16_t> img(16, 1);
  EXPECT_EQ(engine.apply_filter(img.data(), kvapi::FILTER_MEDIAN, 4, 4), 0);
  // A null image is refused with -1 before the library is called: the list below holds a single
  // ApplyFilter.
  EXPECT_EQ(engine.apply_filter(nullptr, kvapi::FILTER_MEDIAN, 4, 4), -1);
  // This is the whole call record in order, so each setter and getter reached the library exactly
  // once.
  const std::vector<std::string> expected = {
      "GetVersion",        "SetDistanceRange 500 3000", "SetFlipMode 3",        "SetFilterEnabled 1",
      "GetFilterEnabled",  "SetFilterParams 4 1",       "GetFilterParams 4",    "ApplyFilter 1 4x4",
  };
  EXPECT_EQ(fake.calls(), expected);
}

TEST_F(engine_fixture, UndistortOnlyWithMapsOfTheSize) {
  kvapi::CalibrationRecord record;
  engine.init_reconstruction(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, record, 640, 480);
  std::vector<uint16_t> img(1920 * 1080 * 3);
  // After Init at 640x480 on OSKEN_TOF, maps exist for depth 640x480 (flag true) and colour
  // 1920x1080 (flag false). Any other size, a size with the wrong flag, or null input gives -1.
  EXPECT_EQ(engine.undistort(img.data(), 640, 480, img.data(), true), 0);
  EXPECT_EQ(engine.undistort(img.data(), 1920, 1080, img.data(), false), 0);
  EXPECT_EQ(engine.undistort(img.data(), 320, 240, img.data(), true), -1);
  EXPECT_EQ(engine.undistort(img.data(), 640, 480, img.data(), false), -1);
  EXPECT_EQ(engine.undistort(nullptr, 640, 480, img.data(), true), -1);
  // The last recorded call is the colour undistort, so none of the failing calls after it reached
  // the library.
  EXPECT_EQ(fake.calls().back(), "Undistort 1920x1080 colour");
}

// The real library: a flat wall at 1000 mm seen by an undistorted pinhole
// camera comes back as the plane z = 1000 with x, y on the pinhole rays.
TEST(SdkEngineReal, PointCloudOfAFlatWall) {
  vt3test::scoped_temp_dir dir;  // Init writes its calibration text file here
  // Default-constructed, the engine uses the real library instead of a fake.
  process_engine_impl engine;
  kvapi::CalibrationRecord record;
  record.serialNumber = "TEST";
  record.depth.fx = record.depth.fy = 500.f;
  record.depth.cx = 319.5f;
  record.depth.cy = 239.5f;
  record.depth.width = 640;
  record.depth.height = 480;
  // The test is skipped rather than failed if the library will not accept this calibration.
  if (engine.init_reconstruction(kvapi::MIREL, kvapi::KV_TOF_D, record, 640, 480) != 0)
    GTEST_SKIP() << "the reconstruction library refused the calibration";
  const stream_profile_impl profile(VT3_STREAM_DEPTH, 640, 480, true);
  std::unique_ptr<frame> depth(create_frame(&profile));
  auto* samples = reinterpret_cast<uint16_t*>(depth->get_data());
  for (int i = 0; i < 640 * 480; ++i) samples[i] = 1000;
  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<points> cloud(engine.depth_to_point_cloud(static_cast<depth_frame*>(depth.get()), false, error));
  ASSERT_NE(cloud, nullptr);
  ASSERT_EQ(cloud->get_vertices_size(), 3 * 640 * 480);
  const float* v = cloud->get_vertices();
  // Worked check at row 100, column 500: x = (500 - 319.5) / 500 * 1000 = 361 mm and y = (100 -
  // 239.5) / 500 * 1000 = -279 mm, with z 1000.
  for (auto [row, col] : {std::pair{240, 320}, std::pair{100, 500}, std::pair{400, 60}}) {
    const float* p = v + 3 * (row * 640 + col);
    EXPECT_NEAR(p[2], 1000.f, 1e-3) << row << "," << col;
    EXPECT_NEAR(p[0], (col - 319.5f) / 500.f * 1000.f, 0.05f) << row << "," << col;
    EXPECT_NEAR(p[1], (row - 239.5f) / 500.f * 1000.f, 0.05f) << row << "," << col;
  }
  // Borders and corners carry no point.
  const float* corner = v + 3 * (2 * 640 + 2);
  // A z of 0 at pixel (2, 2) marks the missing point.
  EXPECT_EQ(corner[2], 0.f);
  // Another size is refused rather than read outside the library's tables.
  const stream_profile_impl small(VT3_STREAM_DEPTH, 320, 240, true);
  std::unique_ptr<frame> other(create_frame(&small));
  // A 320x240 frame after a 640x480 Init yields null.
  EXPECT_EQ(engine.depth_to_point_cloud(static_cast<depth_frame*>(other.get()), false, error), nullptr);
}

// A 400 x 300 x 200 mm box on the floor 1450 mm below the camera: the point
// cloud of its rendered depth puts the top face at 1250 mm and spans the
// box's length and width.
TEST(SdkEngineReal, PointCloudOfABoxScene) {
  vt3test::scoped_temp_dir dir;
  kvsim::PinholeCamera camera;  // 640x480, f = 560, centre (319.5, 239.5)
  kvsim::BoxScene scene;
  // The rendered scene holds a depth image and a surface label per pixel, used below to pick the
  // box top.
  const kvsim::RenderedScene rendered = kvsim::render_scene(scene, camera);

  process_engine_impl engine;
  kvapi::CalibrationRecord record;
  record.serialNumber = "BOX";
  record.depth = kvsim::intrinsics_record(camera);
  if (engine.init_reconstruction(kvapi::MIREL, kvapi::KV_TOF_D, record, camera.width, camera.height) != 0)
    GTEST_SKIP() << "the reconstruction library refused the calibration";

  const stream_profile_impl profile(VT3_STREAM_DEPTH, camera.width, camera.height, true);
  std::unique_ptr<frame> depth(create_frame(&profile));
  // The rendered 16-bit depth is copied byte for byte into the frame buffer.
  std::memcpy(depth->get_data(), rendered.depth.data(), rendered.depth.size() * sizeof(uint16_t));
  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<points> cloud(engine.depth_to_point_cloud(static_cast<depth_frame*>(depth.get()), false, error));
  ASSERT_NE(cloud, nullptr);
  const float* v = cloud->get_vertices();
  float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
  std::size_t top = 0;
  for (std::size_t p = 0; p < rendered.label.size(); ++p) {
    // Only pixels labelled as the box top that received a point (nonzero z) count.
    if (rendered.label[p] != kvsim::SurfaceLabel::Top || v[3 * p + 2] == 0.f) continue;
    ++top;
    // Top face depth is 1450 - 200 = 1250 mm.
    EXPECT_NEAR(v[3 * p + 2], 1250.f, 1.f);
    min_x = std::min(min_x, v[3 * p]);
    max_x = std::max(max_x, v[3 * p]);
    min_y = std::min(min_y, v[3 * p + 1]);
    max_y = std::max(max_y, v[3 * p + 1]);
  }
  // More than 1000 top points are required so that the extents below mean something.
  ASSERT_GT(top, 1000u);
  // One pixel at 1250 mm covers 1250 / 560 = 2.2 mm.
  EXPECT_NEAR(max_x - min_x, 400.f, 5.f);
  EXPECT_NEAR(max_y - min_y, 300.f, 5.f);
  // Centres near 0 show the box lies on the camera's optical axis in x and y.
  EXPECT_NEAR((max_x + min_x) / 2, 0.f, 3.f);
  EXPECT_NEAR((max_y + min_y) / 2, 0.f, 3.f);
}

// Registration through the real library: the output sizes of both grids.
TEST(SdkEngineReal, AlignSizesOnBothGrids) {
  vt3test::scoped_temp_dir dir;
  process_engine_impl engine;
  kvapi::CalibrationRecord record;
  record.serialNumber = "RGBD";
  record.depth.fx = record.depth.fy = 380.f;
  record.depth.cx = 319.5f;
  record.depth.cy = 239.5f;
  record.depth.width = 640;
  record.depth.height = 480;
  // Colour intrinsics are set here because the refusal cases show alignment needs camera
  // calibration.
  record.color.fx = 948.6f;
  record.color.fy = 944.2f;
  record.color.cx = 983.4f;
  record.color.cy = 575.2f;
  record.color.width = 1920;
  record.color.height = 1080;
  if (engine.init_reconstruction(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, record, 640, 480) != 0)
    GTEST_SKIP() << "the reconstruction library refused the calibration";
  const stream_profile_impl depth_profile(VT3_STREAM_DEPTH, 640, 480, true);
  const stream_profile_impl rgb_profile(VT3_STREAM_RGB, 1920, 1080, true);
  std::unique_ptr<frame> depth(create_frame(&depth_profile));
  std::unique_ptr<frame> rgb(create_frame(&rgb_profile));
  auto* d = reinterpret_cast<uint16_t*>(depth->get_data());
  for (int i = 0; i < 640 * 480; ++i) d[i] = 1200;
  // 1920*1080*2 bytes is a YUYV image. It fits within the three-bytes-per-pixel buffer.
  std::memset(rgb->get_data(), 0x80, 1920 * 1080 * 2);
  vt3_error error = VT3_ERROR_SUCCESS;
  for (auto [want_w, want_h] : {std::pair{640, 480}, std::pair{1920, 1080}}) {
    int w = want_w, h = want_h;
    std::unique_ptr<frameset> set(engine.align_depth_to_rgb(static_cast<depth_frame*>(depth.get()),
                                                            static_cast<rgb_frame*>(rgb.get()), &w, &h, error));
    ASSERT_NE(set, nullptr) << want_w;
    EXPECT_EQ(w, want_w);
    EXPECT_EQ(h, want_h);
    ASSERT_NE(set->get_depth_frame(), nullptr);
    ASSERT_NE(set->get_rgb_frame(), nullptr);
    EXPECT_EQ(set->get_depth_frame()->get_width(), want_w);
    EXPECT_EQ(set->get_rgb_frame()->get_height(), want_h);
    // The aligned colour frame has three bytes per pixel on either grid: 921600 at 640x480,
    // 6220800 at 1920x1080.
    EXPECT_EQ(frame_buffer_size(set->get_rgb_frame()), static_cast<std::size_t>(want_w) * want_h * 3);
  }
}
