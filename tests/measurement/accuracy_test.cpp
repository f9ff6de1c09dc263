// Box size from scenes of known geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "scene_fixture.h"

namespace {

using measure_test::camera_for;

struct AccuracyCase {
  const char* name;
  int image_width;
  double yaw_deg;
  double tilt_deg;
  double noise_mm;
  double dropouts;
  double length = 400.0;
  double width = 300.0;
  double height = 200.0;
  double camera_height = 1450.0;
  double ir_noise = 0.0;
};

std::ostream& operator<<(std::ostream& os, const AccuracyCase& c) { return os << c.name; }

class Accuracy : public testing::TestWithParam<AccuracyCase> {};

TEST_P(Accuracy, SizeWithinTolerance) {
  const AccuracyCase& c = GetParam();
  kvsim::BoxScene s;
  s.length = c.length;
  s.width = c.width;
  s.height = c.height;
  s.camera_height = c.camera_height;
  s.yaw_deg = c.yaw_deg;
  s.tilt_deg = c.tilt_deg;
  s.depth_noise_sigma = c.noise_mm;
  s.dropout_fraction = c.dropouts;
  s.ir_noise_sigma = c.ir_noise;
  s.seed = 11;
  measure_test::centre_box_on_axis(s);
  const kvsim::PinholeCamera cam = camera_for(c.image_width);
  const kvsim::RenderedScene r = kvsim::render_scene(s, cam);

  VolumeMeasurement vm;
  vm.set_random_seed(1234);
  measure_test::load(vm, r, cam);
  const auto res = measure_test::run_measure(vm);
  ASSERT_TRUE(res.ok) << res.out;

  // One pixel at the top face is p mm; each edge may be off by up to a pixel.
  const double p = measure_test::top_distance(s) / cam.fx;
  const double tol = 2.0 * p + 1.0;
  EXPECT_NEAR(vm.box_length, std::max(c.length, c.width), tol) << "p = " << p;
  EXPECT_NEAR(vm.box_width, std::min(c.length, c.width), tol) << "p = " << p;
  // The height comes from a high percentile of the floor samples: without noise
  // it is exact to the millimetre. With noise sigma the first candidate (98th
  // percentile) already qualifies, since the 88th lies only 0.88 sigma below
  // it, and the height is the sample halfway down that run, near the 93rd
  // percentile: 1.48 sigma above the floor for floor samples alone, a little
  // less with the side samples the ring also holds. Band: 1.45 sigma, plus or
  // minus a quarter sigma and half a millimetre of depth rounding.
  if (c.noise_mm == 0.0) {
    EXPECT_NEAR(vm.box_height, c.height, 1.0);
  } else {
    const double bias = vm.box_height - c.height;
    EXPECT_NEAR(bias, 1.45 * c.noise_mm, 0.25 * c.noise_mm + 0.5);
  }
  std::printf("%s: L %.2f W %.2f H %.2f (tol %.2f)\n", c.name, vm.box_length, vm.box_width, vm.box_height, tol);

  // Result set is consistent: four top corners, bottom corners one height below.
  ASSERT_EQ(vm.top_corners_2d.size(), 4u);
  ASSERT_EQ(vm.bottom_corners_3d.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    const cv::Point3f d = vm.bottom_corners_3d[k] - vm.top_corners_3d[k];
    EXPECT_NEAR(std::sqrt(d.dot(d)), vm.box_height, 1e-2);
  }
  EXPECT_FALSE(vm.plane_pixels.empty());
}

const AccuracyCase kCases[] = {
    {"vga_yaw0", 640, 0, 0, 0, 0},
    {"vga_yaw20", 640, 20, 0, 0, 0},
    {"vga_yaw45", 640, 45, 0, 0, 0},
    {"vga_tilt_plus10", 640, 0, 10, 0, 0},
    {"vga_yaw20_tilt_minus10", 640, 20, -10, 0, 0},
    {"qvga_yaw0", 320, 0, 0, 0, 0},
    {"qvga_yaw20_tilt_plus10", 320, 20, 10, 0, 0},
    {"vga_noise2", 640, 0, 0, 2, 0},
    {"vga_yaw20_noise5", 640, 20, 0, 5, 0},
    {"vga_dropouts5", 640, 0, 0, 0, 0.05},
    // At 320 x 240 a 45 degree edge needs about 350 mm at 1.25 m to keep ten
    // outline points for its line fit (see QuarterVgaDiagonalEdgeTooShort).
    {"qvga_yaw45_noise2_dropouts5", 320, 45, 0, 2, 0.05, 460, 380},
    {"vga_yaw45_tilt_minus10_noise5_dropouts5", 640, 45, -10, 5, 0.05},
    {"vga_large_tall_box_ir_noise", 640, 30, 0, 2, 0.0, 600, 450, 450, 1700, 30},
};

INSTANTIATE_TEST_SUITE_P(Scenes, Accuracy, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AccuracyCase>& i) { return std::string(i.param.name); });

// The first line fit runs on the outline of a quarter-resolution mask and drops
// a sixth of each edge at both ends. At 320 x 240 the 300 mm edge of a box
// turned by 45 degrees at 1.25 m is an 8-connected staircase of about 12 outline
// points, of which 8 remain: fewer than the 10 a line fit needs. The measurement
// fails with the line-fit message rather than a wrong size.
TEST(AccuracyLimits, QuarterVgaDiagonalEdgeTooShort) {
  kvsim::BoxScene s;
  s.yaw_deg = 45.0;
  s.camera_height = 1450.0;
  const kvsim::PinholeCamera cam = camera_for(320);
  const kvsim::RenderedScene r = kvsim::render_scene(s, cam);
  VolumeMeasurement vm;
  vm.set_random_seed(1234);
  measure_test::load(vm, r, cam);
  const auto res = measure_test::run_measure(vm);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.last_line(), " ransac_fitline points less than 10;");
}

}  // namespace
