// RawToIR and DepthToPointCloud.
#include <gtest/gtest.h>

#include <cmath>

#include "depth_test_support.h"
#include "kvsim/scene.h"

using namespace depthtest;

namespace {

// Each IR pixel is half the sum of the four samples of its 2x2 block in sub-image 0. A block of
// four 1023s gives 4092 >> 1 = 2046. An untouched block keeps the frame's fill value of 100,
// giving 400 >> 1 = 200.
TEST(RawToIR, HalfTheBlockSumOfSubImageZero) {
  kvtest::OwnedImpl owned;
  kvapi::ReconstructionImpl& impl = owned.impl;  // needs no Init
  const int w = 8, h = 6;
  RawFrame f(kvapi::MIREL, kvapi::KV_TOF_D, w, h, 100);
  f.SetBlock(0, 3, 4, 1023, 1023, 1023, 1023);
  f.SetBlock(0, 4, 4, 1, 2, 3, 4);
  f.SetBlock(1, 5, 5, 1023, 1023, 1023, 1023);  // other sub-images are not read
  // Sample rows 0 and 3 are filled with 999, yet IR rows 0 and 1 still come out 0, so the method
  // writes 0 there without reading the samples.
  for (int c = 0; c < 2 * w; ++c) f.At(0, 0, c) = f.At(0, 3, c) = 999;  // rows of depth rows 0, 1
  // The output is prefilled with 0xFFFF so any entry the method leaves unwritten would show.
  std::vector<uint16_t> ir(w * h, 0xFFFF);
  EXPECT_EQ(impl.RawToIR(f.samples().data(), ir.data(), w, h), 0);
  for (int p = 0; p < 2 * w; ++p) EXPECT_EQ(ir[p], 0);
  EXPECT_EQ(ir[3 * w + 4], 2046);
  EXPECT_EQ(ir[4 * w + 4], 5);  // (1 + 2 + 3 + 4) >> 1
  // The 1023s written to sub-image 1 at this block do not appear; only sub-image 0's fill of 100
  // counts, so the pixel is 200.
  EXPECT_EQ(ir[5 * w + 5], 200);
  EXPECT_EQ(ir[2 * w + 0], 200);
}

// Null pointers and a zero or negative width or height still return 0.
TEST(RawToIR, NullBuffersAndBadSizesAreIgnored) {
  kvtest::OwnedImpl owned;
  kvapi::ReconstructionImpl& impl = owned.impl;
  std::vector<uint16_t> raw(64, 7), ir(4, 0xFFFF);
  EXPECT_EQ(impl.RawToIR(nullptr, ir.data(), 2, 2), 0);
  EXPECT_EQ(impl.RawToIR(raw.data(), nullptr, 2, 2), 0);
  EXPECT_EQ(impl.RawToIR(raw.data(), ir.data(), -2, 2), 0);
  EXPECT_EQ(impl.RawToIR(raw.data(), ir.data(), 2, 0), 0);
  // The unchanged 0xFFFF values show that none of the refused calls wrote anything.
  EXPECT_EQ(ir, std::vector<uint16_t>(4, 0xFFFF));
}

// Cloud prefills with -7 so a skipped write cannot be mistaken for a dropped point, which reads as
// (0, 0, 0).
class PointCloud : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<TempWorkDir>(); }
  std::vector<float> Cloud(const std::vector<uint16_t>& depth, int w, int h, bool clip) {
    std::vector<float> xyz(static_cast<size_t>(w) * h * 3, -7.f);
    EXPECT_EQ(impl_.DepthToPointCloud(depth.data(), xyz.data(), w, h, clip), 0);
    return xyz;
  }
  // Index 3 * (i * w + j) is the x of row i, column j; all three coordinates being 0 is how a
  // dropped point looks.
  static bool Zero(const std::vector<float>& xyz, int w, int i, int j) {
    const size_t p = 3 * (static_cast<size_t>(i) * w + j);
    return xyz[p] == 0.f && xyz[p + 1] == 0.f && xyz[p + 2] == 0.f;
  }
  std::unique_ptr<TempWorkDir> dir_;
  kvtest::OwnedImpl owned_;
  kvapi::ReconstructionImpl& impl_ = owned_.impl;
};

// A floor 2000 mm below a camera looking straight down, through the whole
// chain: renderer, encoder, RawToDepth, DepthToPointCloud.
TEST_F(PointCloud, FlatFloorAt2000mm) {
  const Camera cam = OffCentreCamera(kvapi::MIREL, kvapi::KV_TOF_D, 640, 480);
  InitOrFail(impl_, cam, NeutralCalibration(cam));
  // With the filters off, the cloud sees the depth exactly as RawToDepth produced it.
  impl_.SetFilterEnabled(false);
  kvsim::BoxScene scene;
  scene.box_present = false;
  scene.camera_height = 2000;
  const kvsim::RenderedScene floor = kvsim::render_scene(scene, kvsim::pinhole_camera(Intrinsics(cam)));
  const std::vector<uint16_t> raw = kvsim::TofEncoder(EncoderConfig(cam)).encode(floor.depth, floor.ir);
  const std::vector<uint16_t> depth = Depth(impl_, raw, 640, 480);
  const std::vector<float> xyz = Cloud(depth, 640, 480, false);

  size_t survivors = 0;
  for (int i = 0; i < 480; ++i) {
    for (int j = 0; j < 640; ++j) {
      if (Zero(xyz, 640, i, j)) continue;
      ++survivors;
      const float* p = &xyz[3 * (i * 640 + j)];
      // z must come out at exactly 2000. x and y must follow the pinhole ray (j - cx) / fx * 2000
      // within 0.01 mm.
      ASSERT_EQ(p[2], 2000.f) << i << "," << j;
      ASSERT_NEAR(p[0], (j - cam.cx) / cam.fx * 2000, 1e-2) << i << "," << j;
      ASSERT_NEAR(p[1], (i - cam.cy) / cam.fy * 2000, 1e-2) << i << "," << j;
    }
  }
  // Rows/columns 2..h-2 and 2..w-2, less four corner triangles of 1596 pixels.
  EXPECT_EQ(survivors, 477u * 637u - 4u * 1596u);
  // The top-left cut drops pixels where i + j < 60. Counted from (2, 2), that is a triangle with
  // legs of 56, and 56 * 57 / 2 = 1596. Row 2 loses columns 2..57.
  for (int j = 2; j <= 57; ++j) EXPECT_TRUE(Zero(xyz, 640, 2, j)) << j;
  EXPECT_FALSE(Zero(xyz, 640, 2, 58));
  EXPECT_FALSE(Zero(xyz, 640, 30, 30));
  // The last column and the last row are always dropped.
  for (int i = 0; i < 480; ++i) EXPECT_TRUE(Zero(xyz, 640, i, 639)) << i;
  for (int j = 0; j < 640; ++j) EXPECT_TRUE(Zero(xyz, 640, 479, j)) << j;
  EXPECT_FALSE(Zero(xyz, 640, 240, 638));
  // Column 638 survives mid-image but falls inside the bottom-right triangle at row 478.
  EXPECT_TRUE(Zero(xyz, 640, 478, 638));
}

// At 320x240 the cut becomes i + j < 30. That leaves legs of 26 from (2, 2), and 26 * 27 / 2 =
// 351, inside a 237 x 317 region.
TEST_F(PointCloud, CornerLegIsHalvedAt320) {
  const Camera cam = OffCentreCamera(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, 320, 240);
  InitOrFail(impl_, cam, NeutralCalibration(cam));
  const std::vector<float> xyz = Cloud(std::vector<uint16_t>(320 * 240, 1500), 320, 240, false);
  size_t survivors = 0;
  for (int i = 0; i < 240; ++i)
    for (int j = 0; j < 320; ++j) survivors += Zero(xyz, 320, i, j) ? 0 : 1;
  EXPECT_EQ(survivors, 237u * 317u - 4u * 351u);
  EXPECT_TRUE(Zero(xyz, 320, 2, 27));
  EXPECT_FALSE(Zero(xyz, 320, 2, 28));
}

// Barrel distortion pushes the undistorted rays of the outer columns beyond
// the pinhole image of the sensor: clipToView drops them.
TEST_F(PointCloud, ClipToViewAndTheOneShotPinholeRays) {
  const Camera cam = OffCentreCamera(kvapi::MIREL, kvapi::KV_TOF_D, 640, 480);
  kvapi::CalibrationRecord cal = NeutralCalibration(cam);
  cal.depth.k1 = -0.3f;
  InitOrFail(impl_, cam, cal);
  const std::vector<uint16_t> depth(640 * 480, 1000);
  const float xmin = -cam.cx / cam.fx;
  // A precondition: barrel distortion with k1 = -0.3 puts this ray left of the pinhole image edge
  // -cx / fx. That is what lets clipping drop it.
  ASSERT_LT(impl_.m_rayX[240 * 640 + 3], xmin);

  EXPECT_FALSE(Zero(Cloud(depth, 640, 480, false), 640, 240, 3));
  const std::vector<float> clipped = Cloud(depth, 640, 480, true);
  EXPECT_TRUE(Zero(clipped, 640, 240, 3));
  // The centre column stays inside the view and is kept.
  EXPECT_FALSE(Zero(clipped, 640, 240, 320));

  // After a registration the next cloud uses plain pinhole rays, once.
  const float tableX = impl_.m_rayX[240 * 640 + 3] * 1000;
  const float pinholeX = (3 - cam.cx) / cam.fx * 1000;
  // Setting the flag makes only the next DepthToPointCloud call use pinhole rays.
  impl_.m_aligned = true;
  EXPECT_NEAR(Cloud(depth, 640, 480, false)[3 * (240 * 640 + 3)], pinholeX, 1e-3);
  // That call clears the flag itself.
  EXPECT_FALSE(impl_.m_aligned);
  // So the following cloud is back to the ray table's value.
  EXPECT_NEAR(Cloud(depth, 640, 480, false)[3 * (240 * 640 + 3)], tableX, 1e-3);
}

// At the colour size (second model) the colour camera's rays are used, with
// the 60-pixel corner cut.
TEST_F(PointCloud, ColourSizeUsesTheColourRays) {
  // The second model is initialised at 640x480, then converted at the colour size. The points must
  // then follow the colour intrinsics.
  const Camera cam = OffCentreCamera(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, 640, 480);
  InitOrFail(impl_, cam, NeutralCalibration(cam));
  ASSERT_NE(impl_.m_colorRayX, nullptr);
  const int w = 1920, h = 1080;
  const std::vector<uint16_t> depth(static_cast<size_t>(w) * h, 800);
  const std::vector<float> xyz = Cloud(depth, w, h, true);
  const kvapi::IntrinsicsRecord& c = impl_.m_calibration.color;
  for (const auto& [i, j] : {std::pair<int, int>{540, 960}, std::pair<int, int>{100, 1800}}) {
    const size_t p = static_cast<size_t>(i) * w + j;
    EXPECT_FLOAT_EQ(xyz[3 * p + 2], 800.f);
    EXPECT_NEAR(xyz[3 * p], (j - c.cx) / c.fx * 800, 1e-2);
    EXPECT_NEAR(xyz[3 * p + 1], (i - c.cy) / c.fy * 800, 1e-2);
  }
  EXPECT_TRUE(Zero(xyz, w, 2, 57));
  EXPECT_FALSE(Zero(xyz, w, 2, 58));
  // The last row is dropped at this size too.
  EXPECT_TRUE(Zero(xyz, w, h - 1, 960));
}

// Depth 0 gives the origin, depth 1 a point at 1 mm: neither is special.
TEST_F(PointCloud, ZeroAndOneAreOrdinaryDepths) {
  const Camera cam = OffCentreCamera(kvapi::MIREL, kvapi::KV_TOF_D, 640, 480);
  InitOrFail(impl_, cam, NeutralCalibration(cam));
  std::vector<uint16_t> depth(640 * 480, 0);
  depth[100 * 640 + 100] = 1;
  const std::vector<float> xyz = Cloud(depth, 640, 480, false);
  EXPECT_EQ(xyz[3 * (100 * 640 + 100) + 2], 1.f);
  // The neighbouring pixel has depth 0, which maps to the origin and so reads as a dropped point.
  EXPECT_TRUE(Zero(xyz, 640, 100, 101));
}

// Before Init, at a size without tables, or with null buffers: -1 and the
// caller's buffer untouched.
TEST_F(PointCloud, RefusesWithoutTables) {
  std::vector<uint16_t> depth(640 * 480, 1000);
  std::vector<float> xyz(640 * 480 * 3, -7.f);
  // Before Init there are no ray tables, so the call returns -1.
  EXPECT_EQ(impl_.DepthToPointCloud(depth.data(), xyz.data(), 640, 480, false), -1);
  const Camera cam = OffCentreCamera(kvapi::MIREL, kvapi::KV_TOF_D, 320, 240);
  InitOrFail(impl_, cam, NeutralCalibration(cam));
  // Tables exist only for 320x240, so 640x480 is refused.
  EXPECT_EQ(impl_.DepthToPointCloud(depth.data(), xyz.data(), 640, 480, false), -1);
  EXPECT_EQ(impl_.DepthToPointCloud(depth.data(), xyz.data(), 1920, 1080, false), -1);  // no colour rays
  EXPECT_EQ(impl_.DepthToPointCloud(nullptr, xyz.data(), 320, 240, false), -1);
  EXPECT_EQ(impl_.DepthToPointCloud(depth.data(), nullptr, 320, 240, false), -1);
  // The buffer still holds -7 everywhere, so no refused call wrote anything.
  EXPECT_TRUE(std::all_of(xyz.begin(), xyz.end(), [](float v) { return v == -7.f; }));
}

}  // namespace
