// Scenes and inputs that must fail cleanly: one line naming the reason, no crash.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <ostream>
#include <vector>

#include "scene_fixture.h"

namespace {

using measure_test::camera_for;

// Each case names one failing scene. setup edits the default scene and camera before rendering,
// and feed hands the rendered images to the measurement; a null feed means the standard load.
// message is the exact last non-empty stdout line the run must end with.
struct FailureCase {
  const char* name;
  std::function<void(kvsim::BoxScene&, kvsim::PinholeCamera&)> setup;
  std::function<void(VolumeMeasurement&, kvsim::RenderedScene&, const kvsim::PinholeCamera&)> feed;
  const char* message;  // the last line printed
};

// Lets gtest print a case by its name in reports instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

// Feed used when a case leaves feed null: intrinsics, depth and infrared all come from the same
// render, so their sizes match.
void feed_normally(VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
  measure_test::load(vm, r, cam);
}

class Failure : public testing::TestWithParam<FailureCase> {};

// Runs every case the same way, so any difference in the result comes from the case's setup and
// feed alone.
TEST_P(Failure, ReportsOneLineAndReturnsFalse) {
  const FailureCase& c = GetParam();
  kvsim::BoxScene s;
  kvsim::PinholeCamera cam = camera_for(640);
  // setup runs before rendering, so its scene and camera edits show in the images; feed runs
  // after, so it can overwrite pixels or intrinsics of a finished render.
  c.setup(s, cam);
  kvsim::RenderedScene r = kvsim::render_scene(s, cam);
  VolumeMeasurement vm;
  // A fixed seed keeps the random sampling repeatable, so the failing step, and with it the
  // message, is the same on every run.
  vm.set_random_seed(99);
  (c.feed ? c.feed : feed_normally)(vm, r, cam);
  // A failure must come back as false with its reason on stdout only; stderr must stay empty, and
  // the captured stdout is printed when the message differs.
  const auto res = measure_test::run_measure(vm);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.last_line(), c.message) << res.out;
  EXPECT_EQ(res.err, "");
}

const FailureCase kCases[] = {
    {"all_zero_depth",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       // With every depth pixel zero, no usable point is left near the image centre, so the very
       // first selection fails.
       std::fill(r.depth.begin(), r.depth.end(), 0);
       measure_test::load(vm, r, cam);
     },
     "select_points_by_center select points less than 50;"},
    {"floor_only", [](kvsim::BoxScene& s, kvsim::PinholeCamera&) { s.box_present = false; }, nullptr,
     "top_rect_contour_points touches the image border;"},
    {"zero_infrared",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       // A blank infrared image lets the run get as far as the edge line fit, which then fails.
       std::fill(r.ir.begin(), r.ir.end(), 0);
       measure_test::load(vm, r, cam);
     },
     "ransac_fitline error; "},
    {"box_cut_by_border",
     [](kvsim::BoxScene& s, kvsim::PinholeCamera&) {
       // A 900 mm long box pushed 250 mm sideways reaches past the image edge, so its top outline
       // meets the border.
       s.length = 900.0;
       s.offset_x = 250.0;
     },
     nullptr, "top_rect_contour_points touches the image border;"},
    // Too few top pixels in the centre window: the floor wins the plane fit and
    // its outline runs along the image border.
    {"box_too_small_in_pixels",
     [](kvsim::BoxScene& s, kvsim::PinholeCamera&) {
       // A 60 mm square top covers too few cells of the centre window for the plane fit to prefer
       // it over the floor.
       s.length = 60.0;
       s.width = 60.0;
     },
     nullptr, "top_rect_contour_points touches the image border;"},
    // Large in the image (camera close) but under 5 cm across.
    {"box_under_5cm",
     [](kvsim::BoxScene& s, kvsim::PinholeCamera&) {
       s.length = 48.0;
       s.width = 46.0;
       s.height = 200.0;
       s.camera_height = 400.0;
     },
     nullptr, "box_length or box_width less than 5 cm"},
    {"height_below_50mm", [](kvsim::BoxScene& s, kvsim::PinholeCamera&) { s.height = 40.0; }, nullptr,
     "cal_dists2org_again points less than 50;"},
    {"height_beyond_ring",
     [](kvsim::BoxScene& s, kvsim::PinholeCamera&) {
       s.height = 1200.0;
       s.camera_height = 2450.0;
     },
     nullptr, "cal_dists2org_again points less than 50;"},
    {"tiny_image",
     [](kvsim::BoxScene&, kvsim::PinholeCamera& cam) {
       // Starts from the 640 camera so that any other camera field stays valid. It then shrinks
       // the image to 48 x 40 and puts the principal point at its centre: (48 - 1) / 2 = 23.5 and
       // (40 - 1) / 2 = 19.5.
       cam = camera_for(640);
       cam.width = 48;
       cam.height = 40;
       cam.cx = 23.5;
       cam.cy = 19.5;
       cam.fx = cam.fy = 40.0;
     },
     nullptr, "measure image smaller than the centre window;"},
    {"fx_zero",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       // The focal length is zeroed after the load, so the images pass their checks and only the
       // intrinsics check can fail.
       measure_test::load(vm, r, cam);
       vm.fx = 0.0f;
     },
     "measure intrinsics not usable;"},
    {"fy_not_finite",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       measure_test::load(vm, r, cam);
       // A NaN focal length must be rejected in the same way as a zero one.
       vm.fy = std::numeric_limits<float>::quiet_NaN();
     },
     "measure intrinsics not usable;"},
    {"no_infrared_image",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera&) {
       // Only depth is supplied; the run has to notice that the infrared image is missing.
       ASSERT_TRUE(vm.set_depth_image(r.depth.data(), r.width, r.height));
     },
     "measure no infrared image;"},
    {"infrared_of_another_size",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       measure_test::load(vm, r, cam);
       // The second call replaces the infrared image with one of half the width and height, read
       // from the start of the same buffer.
       ASSERT_TRUE(vm.set_ir_image(r.ir.data(), r.width / 2, r.height / 2));
     },
     "measure depth and infrared sizes differ;"},
    {"no_depth_image",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera&) {
       // Only infrared is supplied, so the depth check must be the one that fails.
       ASSERT_TRUE(vm.set_ir_image(r.ir.data(), r.width, r.height));
     },
     "measure no depth image;"},
};

// Each instance is named after its case, so case names must be unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(Scenes, Failure, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// Random scenes, sizes and poses, some far outside what the measurement is made
// for: every run either succeeds or ends with one of the known step messages,
// and never reads outside its images (checked by the sanitizer build).
TEST(Robustness, RandomScenesEndInSuccessOrAKnownMessage) {
  // Messages are compared exactly, so the leading and trailing spaces in some entries are part of
  // the expected text.
  const std::set<std::string> known = {
      "select_points_by_center select points less than 50;",
      "select_points_by_plane select points less than 100;",
      "ransacPlaneFitting failed !!",
      "top_rect_contour_points is empty! ",
      "top_rect_contour_points touches the image border;",
      "find_top_corners outline too short;",
      "find_remaining_corners no corner found;",
      "find_remaining_corners no fourth corner;",
      " ransac_fitline points less than 10;",
      "ransac_fitline error; ",
      "cal_four_lines_intersection not equal to 4; ",
      "refit_edge_lines degenerate coarse edge;",
      "refit_edge_lines coarse corners outside the image;",
      "corners_to_3d ray does not meet the top plane;",
      "length and width ratio error;",
      "box_length or box_width less than 5 cm",
      "There are no conditions for calculating height_1;",
      "probe_side_height lower corners not found;",
      "probe_side_height no side samples;",
      "cal_dists2org_again points less than 50;",
      "cal_dists2org_again bottom corners not in view;",
      " this is no qualifying height ;",
      "box_height less than 5 cm;",
      "measure image smaller than the centre window;",
  };
  // A fixed seed makes the 60 random scenes the same on every run, so a failing trial can be
  // reproduced.
  std::mt19937 rng(2024);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  int successes = 0;
  for (int trial = 0; trial < 60; ++trial) {
    kvsim::BoxScene s;
    s.length = uni(20, 1200);
    s.width = uni(20, 900);
    s.height = uni(10, 900);
    // The camera sits 250 to 2500 mm above the top face, never at or below it.
    s.camera_height = s.height + uni(250, 2500);
    s.yaw_deg = uni(-90, 90);
    s.tilt_deg = uni(-25, 25);
    // The box is first centred on the axis for the given tilt, then moved by up to 150 mm each
    // way.
    measure_test::centre_box_on_axis(s);
    s.offset_x += uni(-150, 150);
    s.offset_y += uni(-150, 150);
    s.depth_noise_sigma = uni(0, 8);
    s.dropout_fraction = uni(0, 0.2);
    s.ir_noise_sigma = uni(0, 80);
    // Seeds start at 1, so each trial's noise and dropout differ from the others yet repeat
    // between runs.
    s.seed = static_cast<uint32_t>(trial + 1);
    const int widths[] = {640, 320, 160, 64};
    // Chooses one of four resolutions, down to 64 pixels wide, to reach small-image paths.
    const kvsim::PinholeCamera cam = camera_for(widths[rng() % 4]);
    const auto r = kvsim::render_scene(s, cam);
    VolumeMeasurement vm;
    vm.set_random_seed(static_cast<unsigned>(trial));
    measure_test::load(vm, r, cam);
    const auto res = measure_test::run_measure(vm);
    if (res.ok) {
      ++successes;
      // A success must give finite sizes, and a width and height of at least 50 mm, as the 5 cm
      // guards require.
      EXPECT_TRUE(std::isfinite(vm.box_length) && std::isfinite(vm.box_width) && std::isfinite(vm.box_height));
      EXPECT_GE(vm.box_width, 50.0f);
      EXPECT_GE(vm.box_height, 50.0f);
      continue;
    }
    // A probed height of 50 mm or less ends with the probe's own value line.
    const std::string last = res.last_line();
    // A fit with too few points ends with its count line.
    const bool value_line = last.rfind(" box_height: ", 0) == 0 || last.rfind("numPoints  ", 0) == 0;
    // The failing trial and its last line are printed, so an unknown message can be traced to its
    // scene.
    EXPECT_TRUE(known.count(last) == 1 || value_line) << "trial " << trial << ": '" << last << "'";
  }
  // Most of these scenes are meant to fail; a few must still measure.
  EXPECT_GT(successes, 3);
}

}  // namespace
