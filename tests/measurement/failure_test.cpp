// Scenes and inputs that must fail cleanly: one line naming the reason, no crash.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "scene_fixture.h"

namespace {

using measure_test::camera_for;

struct FailureCase {
  const char* name;
  std::function<void(kvsim::BoxScene&, kvsim::PinholeCamera&)> setup;
  std::function<void(VolumeMeasurement&, kvsim::RenderedScene&, const kvsim::PinholeCamera&)> feed;
  const char* message;  // the last line printed
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

void feed_normally(VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
  measure_test::load(vm, r, cam);
}

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ReportsOneLineAndReturnsFalse) {
  const FailureCase& c = GetParam();
  kvsim::BoxScene s;
  kvsim::PinholeCamera cam = camera_for(640);
  c.setup(s, cam);
  kvsim::RenderedScene r = kvsim::render_scene(s, cam);
  VolumeMeasurement vm;
  vm.set_random_seed(99);
  (c.feed ? c.feed : feed_normally)(vm, r, cam);
  const auto res = measure_test::run_measure(vm);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.last_line(), c.message) << res.out;
  EXPECT_EQ(res.err, "");
}

const FailureCase kCases[] = {
    {"all_zero_depth",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       std::fill(r.depth.begin(), r.depth.end(), 0);
       measure_test::load(vm, r, cam);
     },
     "select_points_by_center select points less than 50;"},
    {"floor_only", [](kvsim::BoxScene& s, kvsim::PinholeCamera&) { s.box_present = false; }, nullptr,
     "top_rect_contour_points touches the image border;"},
    {"zero_infrared",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       std::fill(r.ir.begin(), r.ir.end(), 0);
       measure_test::load(vm, r, cam);
     },
     "ransac_fitline error; "},
    {"box_cut_by_border",
     [](kvsim::BoxScene& s, kvsim::PinholeCamera&) {
       s.length = 900.0;
       s.offset_x = 250.0;
     },
     nullptr, "top_rect_contour_points touches the image border;"},
    // Too few top pixels in the centre window: the floor wins the plane fit and
    // its outline runs along the image border.
    {"box_too_small_in_pixels",
     [](kvsim::BoxScene& s, kvsim::PinholeCamera&) {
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
       measure_test::load(vm, r, cam);
       vm.fx = 0.0f;
     },
     "measure intrinsics not usable;"},
    {"fy_not_finite",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       measure_test::load(vm, r, cam);
       vm.fy = std::numeric_limits<float>::quiet_NaN();
     },
     "measure intrinsics not usable;"},
    {"no_infrared_image",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera&) {
       ASSERT_TRUE(vm.set_depth_image(r.depth.data(), r.width, r.height));
     },
     "measure no infrared image;"},
    {"infrared_of_another_size",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera& cam) {
       measure_test::load(vm, r, cam);
       ASSERT_TRUE(vm.set_ir_image(r.ir.data(), r.width / 2, r.height / 2));
     },
     "measure depth and infrared sizes differ;"},
    {"no_depth_image",
     [](kvsim::BoxScene&, kvsim::PinholeCamera&) {},
     [](VolumeMeasurement& vm, kvsim::RenderedScene& r, const kvsim::PinholeCamera&) {
       ASSERT_TRUE(vm.set_ir_image(r.ir.data(), r.width, r.height));
     },
     "measure no depth image;"},
};

INSTANTIATE_TEST_SUITE_P(Scenes, Failure, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

}  // namespace
