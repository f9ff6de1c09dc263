// Ray tables, undistortion maps and Undistort.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "core_test_support.h"

namespace {

using kvapi::CalibrationRecord;
using kvapi::IntrinsicsRecord;
using kvapi::ReconstructionImpl;
using kvtest::CleanCalibration;
using kvtest::Impl;

// Sets only the image size, focal lengths and principal point; the distortion coefficients are not
// touched here, so each test assigns the ones it needs after the call.
IntrinsicsRecord Pinhole(int w, int h, float fx, float fy, float cx, float cy) {
  IntrinsicsRecord r;
  r.width = w;
  r.height = h;
  r.fx = fx;
  r.fy = fy;
  r.cx = cx;
  r.cy = cy;
  return r;
}

// Forward distortion model in double precision: normalised ray to the
// normalised point the lens images it at.
void Distort(const IntrinsicsRecord& c, double x, double y, double& xd, double& yd) {
  // Radial terms k1..k3 scale the ray, and p1 and p2 add the tangential part. For example, x = 1,
  // y = 0 and k1 = 0.1 give r2 = 1, radial = 1.1 and xd = 1.1.
  const double r2 = x * x + y * y;
  const double radial = 1 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2;
  xd = x * radial + 2 * c.p1 * x * y + c.p2 * (r2 + 2 * x * x);
  yd = y * radial + c.p1 * (r2 + 2 * y * y) + 2 * c.p2 * x * y;
}

TEST(RayTables, WithoutDistortionRaysArePinholeRaysExactly) {
  const IntrinsicsRecord in = Pinhole(64, 48, 55.5f, 57.25f, 31.3f, 23.9f);
  const int n = in.width * in.height;
  // With no distortion terms set, every selector must give exactly the pinhole ray, so the checks
  // use ASSERT_EQ rather than a tolerance. The tables are pre-filled with -1 so that any entry
  // left unwritten fails.
  for (int selector : {1, 2, 3, 4}) {  // 1, 20 and 4 iterations
    std::vector<float> x(n, -1.f), y(n, -1.f);
    Impl().BuildRayTables(x.data(), y.data(), in, selector);
    for (int i = 0; i < in.height; ++i) {
      for (int j = 0; j < in.width; ++j) {
        // The tables are row-major, and the expected value is computed in float in the same order,
        // so equality demands identical arithmetic.
        ASSERT_EQ(x[i * in.width + j], (static_cast<float>(j) - in.cx) / in.fx) << selector;
        ASSERT_EQ(y[i * in.width + j], (static_cast<float>(i) - in.cy) / in.fy) << selector;
      }
    }
  }
}

TEST(RayTables, OneIterationStepsOnceTowardsTheInverse) {
  // Pixel (row 0, column 1) is the normalised point (1, 0).
  IntrinsicsRecord in = Pinhole(2, 1, 1.f, 1.f, 0.f, 0.f);
  in.k1 = 0.1f;
  float x1[2], y1[2], x4[2], y4[2], x20[2], y20[2];
  // The arrays are named for the iteration counts this test expects from each selector.
  Impl().BuildRayTables(x1, y1, in, kvapi::MIREL);
  Impl().BuildRayTables(x4, y4, in, kvapi::OSKEN_TOF);
  Impl().BuildRayTables(x20, y20, in, 3);
  // Distorting (1, 0) gives 1.1, and one step subtracts the 0.1 overshoot from the distorted point
  // 1, giving 0.9.
  EXPECT_FLOAT_EQ(x1[1], 0.9f);  // r2 = 1, u = 1.1: 1 - (1.1 - 1)
  EXPECT_EQ(y1[1], 0.f);
  // Pixel 0 is the principal point, which distortion leaves fixed, so its ray stays (0, 0).
  EXPECT_EQ(x1[0], 0.f);
  // The exact inverse solves x (1 + 0.1 x^2) = 1.
  double exact = 0.9;
  // Newton's method on x + 0.1 x^3 - 1, whose derivative is 1 + 0.3 x^2, starts at 0.9 and settles
  // near 0.922 well within 100 steps.
  for (int i = 0; i < 100; ++i) exact -= (exact * (1 + 0.1 * exact * exact) - 1) / (1 + 0.3 * exact * exact);
  const double e1 = std::fabs(x1[1] - exact), e4 = std::fabs(x4[1] - exact), e20 = std::fabs(x20[1] - exact);
  // The error must shrink strictly as the iteration count grows, and twenty iterations must come
  // within 1e-6.
  EXPECT_LT(e4, e1);
  EXPECT_LT(e20, e4);
  EXPECT_LT(e20, 1e-6);
}

TEST(RayTables, TwentyIterationsInvertTheColourLens) {
  // The second model's colour lens over its full image.
  IntrinsicsRecord in = Pinhole(1920, 1080, 948.63586f, 944.20496f, 983.40295f, 575.15253f);
  in.k1 = -0.098268777f;
  in.k2 = 0.014067019f;
  in.p1 = 0.0033607031f;
  in.p2 = 0.001895969f;
  in.k3 = 0.0030464521f;
  const size_t n = 1920u * 1080u;
  std::vector<float> x(n), y(n);
  Impl().BuildRayTables(x.data(), y.data(), in, 3);

  // OpenCV orders the distortion vector k1, k2, p1, p2, k3, the same coefficients Distort uses.
  const cv::Matx33d k(in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1);
  const cv::Matx<double, 1, 5> d(in.k1, in.k2, in.p1, in.p2, in.k3);
  std::vector<cv::Point2d> pixels, reference;
  // A coarse grid of every 67th row and 83rd column keeps the reference cheap. The two corners
  // added below are the pixels farthest from the principal point.
  for (int i = 0; i < 1080; i += 67) {
    for (int j = 0; j < 1920; j += 83) pixels.emplace_back(j, i);
  }
  pixels.emplace_back(0, 0);
  pixels.emplace_back(1919, 1079);
  // The reference stops only after 200 iterations (the epsilon of 0 is ignored with COUNT), far
  // beyond the table's own iterations.
  cv::undistortPoints(pixels, reference, k, d, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT, 200, 0));
  for (size_t m = 0; m < pixels.size(); ++m) {
    // The sample coordinates are whole numbers, so the casts recover the row and column exactly.
    const size_t idx = static_cast<size_t>(pixels[m].y) * 1920 + static_cast<size_t>(pixels[m].x);
    EXPECT_NEAR(x[idx], reference[m].x, 2e-5) << pixels[m];
    EXPECT_NEAR(y[idx], reference[m].y, 2e-5) << pixels[m];
    // Ground truth: the ray, distorted, lands on its own pixel.
    double xd, yd;
    // This checks the table against the forward model without OpenCV, to within 0.02 pixel.
    Distort(in, x[idx], y[idx], xd, yd);
    EXPECT_NEAR(xd * in.fx + in.cx, pixels[m].x, 0.02) << pixels[m];
    EXPECT_NEAR(yd * in.fy + in.cy, pixels[m].y, 0.02) << pixels[m];
  }
}

TEST(RayTables, InitUsesOneIterationForTheFirstModelAndFourForTheSecond) {
  kvtest::TempWorkDir dir;
  for (int type : {1, 2, 4}) {
    CalibrationRecord c = CleanCalibration(type);
    c.depth.k1 = 0.2f;
    c.depth.p2 = 0.01f;
    // Init returns 0 on success. The expected table is then rebuilt with 4 iterations for type 4
    // and 1 otherwise, and memcmp demands bit-identical floats.
    ASSERT_EQ(Impl().Init(type, 4, c, 640, 480), 0);
    // The intrinsics are read back from the instance after Init, so any change Init makes to the
    // record is part of the expected table.
    IntrinsicsRecord expectedIn = Impl().m_calibration.depth;
    std::vector<float> x(640 * 480), y(640 * 480);
    Impl().BuildRayTables(x.data(), y.data(), expectedIn, type == 4 ? 4 : 1);
    EXPECT_EQ(0, std::memcmp(x.data(), Impl().m_rayX.get(), x.size() * sizeof(float))) << type;
    EXPECT_EQ(0, std::memcmp(y.data(), Impl().m_rayY.get(), y.size() * sizeof(float))) << type;
  }
}

// ---- undistortion maps ----

void ExpectMapsEqual(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are asserted first so that cv::norm never compares mismatched matrices. An
  // infinity-norm of 0 means every element is equal.
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.type(), CV_32FC1);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST(UndistortMaps, ColourMapsUseBuiltInIntrinsicsWhenTheRecordHasNone) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord c = CleanCalibration(4);
  // Setting fx to 0 must make Init ignore this block and use the built-in intrinsics k and d
  // below, which are the lens values of the full-image ray test.
  c.color.fx = 0.f;  // the rest of the colour block is not enough
  c.color.fy = 950.f;
  c.color.cx = 960.f;
  c.color.cy = 540.f;
  ASSERT_EQ(impl.Init(4, 4, c, 640, 480), 0);
  const cv::Matx33f k(948.63586f, 0, 983.40295f, 0, 944.20496f, 575.15253f, 0, 0, 1);
  const cv::Matx<float, 1, 5> d(-0.098268777f, 0.014067019f, 0.0033607031f, 0.001895969f, 0.0030464521f);
  cv::Mat mx, my;
  // With identity rectification and the same camera matrix as the new one, the map is a pure
  // undistortion at the full colour size.
  cv::initUndistortRectifyMap(k, d, cv::Matx33f::eye(), k, cv::Size(1920, 1080), CV_32FC1, mx, my);
  ExpectMapsEqual(impl.m_colorMapX, mx);
  ExpectMapsEqual(impl.m_colorMapY, my);
  // Without colour focal lengths the colour rays are zero, not divisions by zero.
  ASSERT_NE(impl.m_colorRayX, nullptr);
  // Both the first and the last entries are checked.
  EXPECT_EQ(impl.m_colorRayX[0], 0.f);
  EXPECT_EQ(impl.m_colorRayY[1920 * 1080 - 1], 0.f);
}

TEST(UndistortMaps, ColourMapsAndRaysFollowTheRecordsColourBlock) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord c = CleanCalibration(4);
  c.color.fx = 1000.f;
  c.color.fy = 1001.f;
  c.color.cx = 960.f;
  c.color.cy = 540.f;
  c.color.k1 = -0.05f;
  c.depth.k1 = 0.1f;
  ASSERT_EQ(impl.Init(4, 4, c, 640, 480), 0);

  const IntrinsicsRecord& depth = impl.m_calibration.depth;
  // The expected depth map is built from the record Init stored, including depth k1 = 0.1.
  const cv::Matx33f kd(depth.fx, 0, depth.cx, 0, depth.fy, depth.cy, 0, 0, 1);
  const cv::Matx<float, 1, 5> dd(depth.k1, depth.k2, depth.p1, depth.p2, depth.k3);
  cv::Mat mx, my;
  cv::initUndistortRectifyMap(kd, dd, cv::Matx33f::eye(), kd, cv::Size(640, 480), CV_32FC1, mx, my);
  ExpectMapsEqual(impl.m_depthMapX, mx);
  ExpectMapsEqual(impl.m_depthMapY, my);

  const cv::Matx33f kc(1000.f, 0, 960.f, 0, 1001.f, 540.f, 0, 0, 1);
  const cv::Matx<float, 1, 5> dc(-0.05f, 0, 0, 0, 0);
  cv::initUndistortRectifyMap(kc, dc, cv::Matx33f::eye(), kc, cv::Size(1920, 1080), CV_32FC1, mx, my);
  ExpectMapsEqual(impl.m_colorMapX, mx);
  ExpectMapsEqual(impl.m_colorMapY, my);

  // The colour ray of a pixel, distorted again, lands on that pixel.
  const size_t idx = 100u * 1920u + 1800u;
  double xd, yd;
  Distort(impl.m_calibration.color, impl.m_colorRayX[idx], impl.m_colorRayY[idx], xd, yd);
  EXPECT_NEAR(xd * 1000.0 + 960.0, 1800.0, 0.01);
  EXPECT_NEAR(yd * 1001.0 + 540.0, 100.0, 0.01);
}

TEST(UndistortMaps, FirstModelBuildsNoColourTables) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  // For type 1, the colour rays and maps stay empty while the depth map is built.
  ASSERT_EQ(impl.Init(1, 4, CleanCalibration(1), 640, 480), 0);
  EXPECT_EQ(impl.m_colorRayX, nullptr);
  EXPECT_EQ(impl.m_colorRayY, nullptr);
  EXPECT_TRUE(impl.m_colorMapX.empty());
  EXPECT_FALSE(impl.m_depthMapX.empty());
}

// ---- Undistort ----

std::vector<uint16_t> RandomImage(size_t n, unsigned seed) {
  // A fixed seed keeps the image reproducible, and values span the full 16 bits, so any
  // interpolation or rounding would show.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 65535);
  std::vector<uint16_t> image(n);
  for (auto& v : image) v = static_cast<uint16_t>(dist(rng));
  return image;
}

TEST(Undistort, WithoutDistortionReturnsTheInputOnBothGrids) {
  kvtest::TempWorkDir dir;
  CalibrationRecord c = CleanCalibration(4);
  c.color.fx = 1000.f;
  c.color.fy = 1000.f;
  c.color.cx = 960.f;
  c.color.cy = 540.f;
  ASSERT_EQ(Impl().Init(4, 4, c, 640, 480), 0);
  const auto depth = RandomImage(640 * 480, 1);
  // The output is pre-filled with 7 so that a call that writes nothing still fails the comparison.
  std::vector<uint16_t> out(depth.size(), 7);
  // The flag selects the grid: true for 640x480 depth, false for the 1920x1080 colour map with
  // three samples per pixel, as the buffer sizes below show.
  Impl().Undistort(depth.data(), 640, 480, out.data(), true);
  EXPECT_EQ(out, depth);

  const auto color = RandomImage(1920 * 1080 * 3, 2);
  std::vector<uint16_t> colorOut(color.size(), 7);
  Impl().Undistort(color.data(), 1920, 1080, colorOut.data(), false);
  EXPECT_EQ(colorOut, color);
}

TEST(Undistort, PixelsMappedOutsideTheImageBecomeZero) {
  kvtest::TempWorkDir dir;
  CalibrationRecord c = CleanCalibration(1);
  c.depth.k1 = 0.5f;  // pincushion: the corners look outside the sensor
  ASSERT_EQ(Impl().Init(1, 4, c, 640, 480), 0);
  std::vector<uint16_t> depth(640 * 480, 1000), out(640 * 480, 7);
  Impl().Undistort(depth.data(), 640, 480, out.data(), true);
  // The corner samples map outside the source and become 0, while the principal point maps onto
  // itself and keeps 1000.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[640 * 480 - 1], 0);
  EXPECT_EQ(out[240 * 640 + 320], 1000);  // the principal point stays
}

TEST(Undistort, RefusesWithoutMapsAtAWrongSizeOrWithNullPointers) {
  kvtest::TempWorkDir dir;
  // A one-sample source: any read of a whole image would overrun it (ASan).
  std::vector<uint16_t> tiny(1, 5);
  std::vector<uint16_t> dst(640 * 480 * 3, 7);
  const std::vector<uint16_t> untouched = dst;

  // There are no maps before Init, so nothing may be read or written.
  Impl().Undistort(tiny.data(), 640, 480, dst.data(), true);  // before Init
  EXPECT_EQ(dst, untouched);

  ASSERT_EQ(Impl().Init(1, 4, CleanCalibration(1), 640, 480), 0);
  // Each of these calls must be refused before it touches either buffer: a size that is not the
  // table's, colour maps that do not exist, a zero width and negative sizes.
  Impl().Undistort(tiny.data(), 320, 240, dst.data(), true);   // wrong size
  Impl().Undistort(tiny.data(), 640, 480, dst.data(), false);  // no colour maps for type 1
  Impl().Undistort(tiny.data(), 0, 480, dst.data(), true);
  Impl().Undistort(tiny.data(), -640, -480, dst.data(), true);
  EXPECT_EQ(dst, untouched);
  Impl().Undistort(nullptr, 640, 480, dst.data(), true);
  EXPECT_EQ(dst, untouched);
  std::vector<uint16_t> src(640 * 480, 3);
  // This call has no output to compare; it must only return without crashing.
  Impl().Undistort(src.data(), 640, 480, nullptr, true);  // nothing to write to: no crash
}

}  // namespace
