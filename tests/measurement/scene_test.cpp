// Ground truth of the simulated scene renderer itself.
#include <gtest/gtest.h>

#include <cmath>

#include "kvsim/scene.h"

namespace {

TEST(SceneRenderer, FloorOnlyAtTiltZeroIsFlat) {
  kvsim::BoxScene s;
  s.box_present = false;
  s.camera_height = 1250.0;
  kvsim::PinholeCamera cam;
  const auto r = kvsim::render_scene(s, cam);
  ASSERT_EQ(r.width, 640);
  ASSERT_EQ(r.height, 480);
  ASSERT_EQ(r.depth.size(), 640u * 480u);
  for (size_t i = 0; i < r.depth.size(); ++i) {
    ASSERT_EQ(r.depth[i], 1250) << "pixel " << i;
    ASSERT_EQ(r.ir[i], s.ir_floor);
  }
}

TEST(SceneRenderer, BoxTopSidesAndFloor) {
  kvsim::BoxScene s;
  s.camera_height = 1450.0;
  s.height = 200.0;
  s.length = 400.0;
  s.width = 300.0;
  kvsim::PinholeCamera cam;
  const auto r = kvsim::render_scene(s, cam);
  auto at = [&](int u, int v) { return static_cast<size_t>(v) * r.width + u; };
  // Centre pixel sees the top at H - height.
  EXPECT_EQ(r.depth[at(320, 240)], 1250);
  EXPECT_EQ(r.ir[at(320, 240)], s.ir_top);
  EXPECT_EQ(r.label[at(320, 240)], kvsim::SurfaceLabel::Top);
  // Top half-length 200 mm at Z 1250 spans 200 * 560 / 1250 = 89.6 px from the centre.
  EXPECT_EQ(r.label[at(319 + 89, 240)], kvsim::SurfaceLabel::Top);
  EXPECT_NE(r.label[at(320 + 90, 240)], kvsim::SurfaceLabel::Top);
  // Corner of the image sees the floor.
  EXPECT_EQ(r.depth[at(0, 0)], 1450);
  EXPECT_EQ(r.ir[at(0, 0)], s.ir_floor);
  // Sides are visible off-centre: between the top edge and the footprint edge.
  // Footprint edge at 200 * 560 / 1450 = 77.2 px, i.e. inside the top's image,
  // so a camera straight above sees no side; off-centre boxes show sides.
  s.offset_x = 400.0;
  const auto r2 = kvsim::render_scene(s, cam);
  int sides = 0;
  for (auto l : r2.label) sides += l == kvsim::SurfaceLabel::Side;
  EXPECT_GT(sides, 100);
}

TEST(SceneRenderer, TiltedFloorFollowsThePlane) {
  kvsim::BoxScene s;
  s.box_present = false;
  s.camera_height = 1000.0;
  s.tilt_deg = 10.0;
  kvsim::PinholeCamera cam;
  const auto r = kvsim::render_scene(s, cam);
  const double t = 10.0 * 3.14159265358979323846 / 180.0;
  for (int v = 0; v < cam.height; v += 37) {
    const double dy = (v - cam.cy) / cam.fy;
    // Floor depth (camera Z) of a pixel: H / (cos t + dy sin t); upper rows see farther.
    const double z = 1000.0 / (std::cos(t) + dy * std::sin(t));
    EXPECT_NEAR(r.depth[static_cast<size_t>(v) * cam.width + 100], z, 0.5) << "row " << v;
  }
}

TEST(SceneRenderer, ImperfectionsAreReproducibleFromTheSeed) {
  kvsim::BoxScene s;
  s.depth_noise_sigma = 3.0;
  s.dropout_fraction = 0.05;
  s.ir_noise_sigma = 20.0;
  s.seed = 7;
  kvsim::PinholeCamera cam;
  cam.width = 320;
  cam.height = 240;
  cam.fx = cam.fy = 280.0;
  cam.cx = 159.5;
  cam.cy = 119.5;
  const auto a = kvsim::render_scene(s, cam);
  const auto b = kvsim::render_scene(s, cam);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.ir, b.ir);
  size_t zeros = 0;
  for (auto d : a.depth) zeros += d == 0;
  EXPECT_NEAR(static_cast<double>(zeros) / a.depth.size(), 0.05, 0.01);
  s.seed = 8;
  const auto c = kvsim::render_scene(s, cam);
  EXPECT_NE(a.depth, c.depth);
}

}  // namespace
