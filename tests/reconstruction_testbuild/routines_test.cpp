// The test build's debug routines: filters, solvers, the projection-matrix
// registration, the colour undistortion and the debug file writers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ReconstructionImpl.h"
#include "owned_reconstruction.h"
#include "scoped_work_dir.h"
#include "testbuild_routines.h"

namespace {

using namespace kvapi::debug;
using kvapi::ReconstructionImpl;
using kvtest::OwnedImpl;

class TempWorkDir : public kvtest::ScopedWorkDir {
 public:
  TempWorkDir() : ScopedWorkDir("kvroutines") {}

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(TestBuildRoutines, VoteFillsALoneHoleAndLeavesAnEmptyWindow) {
  const int w = 9, h = 9;
  // A lone hole in the middle of a 3x3 block of 700 inside a field of 900.
  std::vector<uint16_t> img(w * h, 900);
  for (int r = 3; r <= 5; ++r)
    for (int c = 3; c <= 5; ++c) img[r * w + c] = 700;
  img[4 * w + 4] = 0;
  FillHolesByVote5x5(img.data(), w, h, 3, 5);
  // 8 inner values of 700 against 16 outer values of 900: the most frequent wins.
  EXPECT_EQ(img[4 * w + 4], 900);

  // With equal rings the inner value wins only by count: all 24 the same.
  std::vector<uint16_t> same(w * h, 700);
  same[4 * w + 4] = 0;
  FillHolesByVote5x5(same.data(), w, h, 3, 1);
  EXPECT_EQ(same[4 * w + 4], 700);

  // A hole whose whole 5x5 window is empty stays 0.
  std::vector<uint16_t> empty(w * h, 0);
  empty[0] = 500;
  FillHolesByVote5x5(empty.data(), w, h, 1, 1);
  EXPECT_EQ(empty[4 * w + 4], 0);
  EXPECT_EQ(empty[1], 500);  // a hole next to the only value takes it

  // Too few values in both rings: stays 0.
  std::vector<uint16_t> sparse(w * h, 0);
  sparse[3 * w + 3] = 600;  // one inner value
  sparse[2 * w + 2] = 600;  // one outer value
  FillHolesByVote5x5(sparse.data(), w, h, 3, 5);
  EXPECT_EQ(sparse[4 * w + 4], 0);
}

TEST(TestBuildRoutines, MatrixInverseDeterminantAndSingularMatrix) {
  double m[36] = {};
  // 3x3 at row stride 6.
  const double a[3][3] = {{4, 7, 2}, {3, 6, 1}, {2, 5, 3}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i * 6 + j] = a[i][j];
  EXPECT_NEAR(Determinant(m, 3), 9.0, 1e-12);
  double inv[36] = {};
  ASSERT_TRUE(InvertMatrix(m, 3, inv));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double p = 0;
      for (int k = 0; k < 3; ++k) p += m[i * 6 + k] * inv[k * 6 + j];
      EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-12);
    }
  }
  // Singular: false, output untouched.
  double s[36] = {};
  s[0] = 1, s[1] = 2, s[6] = 2, s[7] = 4;
  double out[36];
  for (double& v : out) v = 42;
  EXPECT_FALSE(InvertMatrix(s, 2, out));
  for (double v : out) EXPECT_EQ(v, 42);
  EXPECT_FALSE(InvertMatrix(s, 7, out));  // beyond 6x6
  double one[36] = {5};
  EXPECT_EQ(Determinant(one, 1), 5);
}

TEST(TestBuildRoutines, SurfaceAndPlaneFitsRecoverKnownCoefficients) {
  const double q[6] = {100, 0.5, -0.25, 0.01, -0.02, 0.03};
  std::vector<float> pts;
  for (int y = -10; y <= 10; y += 2) {
    for (int x = -10; x <= 10; x += 2) {
      pts.push_back(x);
      pts.push_back(y);
      pts.push_back(static_cast<float>(q[0] + q[1] * x + q[2] * y + q[3] * x * x + q[4] * x * y + q[5] * y * y));
    }
  }
  double c[6] = {};
  ASSERT_TRUE(FitQuadraticSurface(pts.data(), static_cast<int>(pts.size() / 3), c));
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(c[i], q[i], 1e-3) << i;

  std::vector<float> plane;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) plane.insert(plane.end(), {float(x), float(y), float(7 + 2 * x - 3 * y)});
  double p[3] = {};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(FitPlaneLeastSquares(plane.data(), 25, p));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NEAR(p[0], 7, 1e-9);
  EXPECT_NEAR(p[1], 2, 1e-9);
  EXPECT_NEAR(p[2], -3, 1e-9);
  EXPECT_EQ(printed.substr(0, 14), "25.000000   50");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3);

  // Collinear points: no unique plane.
  std::vector<float> line = {0, 0, 1, 1, 1, 2, 2, 2, 3};
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(FitPlaneLeastSquares(line.data(), 3, p));
  ::testing::internal::GetCapturedStdout();
  double aug[6] = {0, 1, 2, 0, 0, 3};  // 2x3 with a zero column
  EXPECT_FALSE(GaussEliminate(2, aug));
}

TEST(TestBuildRoutines, KalmanFiltersSettleOnTheMeasurement) {
  Kalman1D k;
  Kalman1DInit(&k, 0, 1000);
  double x = 0;
  for (int i = 0; i < 200; ++i) x = Kalman1DUpdate(&k, 1500);
  EXPECT_NEAR(x, 1500, 1);
  // First step by hand: P = 1000 + 200, K = 1200 / 1700.
  Kalman1DInit(&k, 0, 1000);
  EXPECT_NEAR(Kalman1DUpdate(&k, 100), 100 * 1200.0 / 1700.0, 1e-9);

  Kalman2D k2;
  const double cov[4] = {1, 0, 0, 1};
  Kalman2DInit(&k2, 0, 0, cov);
  double pos = 0;
  for (int i = 1; i <= 100; ++i) pos = Kalman2DUpdate(&k2, 2.0 * i * 0.1);  // moving at 2 per second
  EXPECT_NEAR(pos, 20.0, 0.01);
  EXPECT_NEAR(k2.x[1], 2.0, 0.05);
}

TEST(TestBuildRoutines, SmallImageFilters) {
  // A spike in a flat field is removed by the median.
  std::vector<int16_t> m(5 * 5, 300);
  m[2 * 5 + 2] = 3000;
  MedianFilter3x3(m.data(), 5, 5);
  EXPECT_EQ(m[2 * 5 + 2], 300);

  // Invalid pixels (0 and 1) take the median of their window.
  std::vector<int16_t> inv = {500, 500, 500, 500, 0, 520, 510, 1, 520};
  FillInvalidByMedian(inv.data(), 3, 3);
  EXPECT_EQ(inv[4], 500);  // sorted 0 1 500 500 500 510 520 520 500 -> element 4
  EXPECT_EQ(inv[7], 510);  // window of 6: 0 1 500 510 520 520 -> element 3

  // Mean over the window, zeros included; pixels of 9 or less stay.
  std::vector<uint16_t> mean = {90, 0, 0, 0, 9, 0, 0, 0, 0};
  MeanFilter3x3(mean.data(), 3, 3);
  EXPECT_EQ(mean[0], (90 + 0 + 0 + 9) / 4);
  EXPECT_EQ(mean[4], 9);

  // Holes take the left neighbour first, then the upper ones.
  const int w = 6, h = 6;
  std::vector<uint16_t> holes(w * h, 800);
  holes[2 * w + 2] = 0;
  holes[2 * w + 1] = 5;  // left is a hole too: upper is used
  holes[1 * w + 2] = 810;
  FillHolesFromNeighbours(holes.data(), w, h);
  EXPECT_EQ(holes[2 * w + 2], 810);

  // The bilateral filters keep a flat field and a step edge.
  std::vector<uint16_t> step(12 * 12);
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 12; ++c) step[r * 12 + c] = c < 6 ? 1000 : 2000;
  std::vector<uint16_t> b = step;
  BilateralFilter(b.data(), 2, 1.5, 30, 12, 12);
  for (size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], step[i], 1) << i;  // the mean is truncated
  std::vector<uint16_t> flat(12 * 12, 1200);
  BilateralFilter9x9(flat.data(), 12, 12);
  // Each of the 81 terms loses its fraction in the 16-bit sum; the border stays.
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 12; ++c) {
      const uint16_t v = flat[r * 12 + c];
      if (r >= 4 && r < 8 && c >= 4 && c < 8) {
        EXPECT_LT(v, 1200);
        EXPECT_GE(v, 1200 - 81);
      } else {
        EXPECT_EQ(v, 1200);
      }
    }
  }

  EXPECT_FLOAT_EQ(BilinearSample(step.data(), 5.5f, 3.f, 12, 12), 1500.f);
  EXPECT_FLOAT_EQ(BilinearSample(step.data(), 12.f, 3.f, 12, 12), 0.f);  // outside
  // Null images and empty sizes are left alone.
  MedianFilter3x3(nullptr, 5, 5);
  FillHolesByVote5x5(nullptr, 5, 5, 1, 1);
  MeanFilter3x3(mean.data(), 0, 3);
}

TEST(TestBuildWriters, PlyFilesNumberedFromZeroWithTheirLayout) {
  TempWorkDir dir;
  OwnedImpl o;
  o.impl.m_width = 4;
  o.impl.m_height = 3;
  std::vector<float> xyz(4 * 3 * 3);
  for (size_t i = 0; i < xyz.size(); ++i) xyz[i] = static_cast<float>(i) + 0.75f;
  o.impl.WritePointCloudPly(xyz.data(), "cloud");
  o.impl.WritePointCloudPly(xyz.data(), "cloud");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"cloud_0.ply", "cloud_1.ply"}));
  const std::string text = dir.Read("cloud_0.ply");
  const std::string header =
      "ply\n\t\t\tformat ascii 1.0\n\t\t\telement vertex 12\n\t\t\tproperty float x\n\t\t\tproperty float y\n"
      "\t\t\tproperty float z\n\t\t\telement face 0\n\t\t\tproperty list uchar int vertex_index\n\t\t\tend_header\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  std::string body = text.substr(header.size());
  // The first two rows (2 * width points) are zero; the rest truncated.
  std::string want;
  for (int p = 0; p < 8; ++p) want += "0 0 0\n";
  for (int p = 8; p < 12; ++p) want += std::to_string(3 * p) + " " + std::to_string(3 * p + 1) + " " +
                                       std::to_string(3 * p + 2) + "\n";
  EXPECT_EQ(body, want);
}

TEST(TestBuildWriters, RawDepthAndSaveBoth) {
  TempWorkDir dir;
  OwnedImpl o;
  kvapi::CalibrationRecord cal;
  cal.depth.fx = cal.depth.fy = 560.f;
  cal.depth.cx = 320.f;
  cal.depth.cy = 240.f;
  cal.depth.width = 640;
  cal.depth.height = 480;
  ASSERT_EQ(o.impl.Init(kvapi::MIREL, kvapi::KV_TOF_D, cal, 640, 480), 0);
  std::vector<uint16_t> depth(640 * 480, 1000);
  depth[5] = 0x1234;
  o.impl.SaveDepthAndPointCloud(depth.data(), "frame");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"frame.raw", "frame_0.ply"}));
  const std::string raw = dir.Read("frame.raw");
  ASSERT_EQ(raw.size(), 640u * 480 * 2);
  EXPECT_EQ(static_cast<uint8_t>(raw[10]), 0x34);
  EXPECT_EQ(static_cast<uint8_t>(raw[11]), 0x12);
  // The centre pixel (row 240, column 320) lies on the optical axis: 0 0 1000.
  const std::string ply = dir.Read("frame_0.ply");
  std::istringstream lines(ply);
  std::string line;
  for (int i = 0; i < 9 + 240 * 640 + 320; ++i) std::getline(lines, line);
  std::getline(lines, line);
  EXPECT_EQ(line, "0 0 1000");
}

TEST(TestBuildWriters, UnsafeNamesAreRefused) {
  TempWorkDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  OwnedImpl o;
  o.impl.m_width = 2;
  o.impl.m_height = 2;
  const uint16_t depth[4] = {1, 2, 3, 4};
  const float xyz[12] = {};
  const std::vector<std::string> names = {"",    "../escape", "sub/inner", "/tmp/abs", "a\\b", "c:d",
                                         "n\nl", std::string("z\0z", 3)};
  for (const std::string& name : names) {
    o.impl.WriteRawDepth(depth, name);
    o.impl.WritePointCloudPly(xyz, name);
    o.impl.SaveDepthAndPointCloud(depth, name);
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"sub"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "sub"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
  EXPECT_EQ(o.impl.m_plyCounter, 0);
  o.impl.WriteRawDepth(depth, "ok.raw");
  EXPECT_EQ(dir.Read("ok.raw").size(), 8u);
  o.impl.WriteRawDepth(nullptr, "null.raw");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "null.raw"));
}

TEST(TestBuildRoutines, ColourUndistortionWithoutDistortionIsACopy) {
  OwnedImpl o;
  kvapi::IntrinsicsRecord& d = o.impl.m_calibration.depth;
  d.fx = d.fy = 100.f;
  d.cx = 8.f;
  d.cy = 6.f;
  const int w = 16, h = 12;
  std::vector<uint8_t> in(w * h * 3);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(w * h * 3, 99);
  o.impl.UndistortColorImage(in.data(), w, h, out.data(), true);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const size_t p = (static_cast<size_t>(v) * w + u) * 3;
      const bool inside = u > 0 && u < w - 1 && v > 0 && v < h - 1;
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out[p + k], inside ? in[p + k] : 0) << u << "," << v;
    }
  }
}

TEST(TestBuildRoutines, ProjectionRegistrationColoursAWall) {
  TempWorkDir dir;
  OwnedImpl o;
  kvapi::CalibrationRecord cal;
  cal.depth.fx = cal.depth.fy = 380.f;
  cal.depth.cx = 320.f;
  cal.depth.cy = 240.f;
  cal.depth.width = 640;
  cal.depth.height = 480;
  cal.color.width = 1920;
  cal.color.height = 1080;
  ASSERT_EQ(o.impl.Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, cal, 640, 480), 0);
  // A uniform grey colour image (Y 128, U = V = 128) and a wall at 1 m.
  std::vector<uint8_t> yuyv(1920 * 1080 * 2, 128);
  uint16_t* depth = new uint16_t[640 * 480];
  std::fill(depth, depth + 640 * 480, 1000);
  uint8_t* color = nullptr;
  int width = 0, height = 0;
  o.impl.RegisterByProjectionMatrix(&color, &depth, yuyv.data(), 1920, 1080, &width, &height);
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  const size_t centre = (240 * 640 + 320) * 3;
  EXPECT_GT(color[centre], 100);  // grey landed on the centre
  EXPECT_EQ(depth[240 * 640 + 320], 1000);
  delete[] color;

  // Not ready (colour size without maps): outputs untouched.
  color = nullptr;
  width = height = 7;
  o.impl.RegisterByProjectionMatrix(&color, &depth, yuyv.data(), 1280, 720, &width, &height);
  EXPECT_EQ(color, nullptr);
  EXPECT_EQ(width, 7);
  o.impl.RegisterByProjectionMatrix(&color, &depth, nullptr, 1920, 1080, &width, &height);
  EXPECT_EQ(color, nullptr);
  delete[] depth;
}

}  // namespace

namespace {

// The earlier colour-grid registration: a wall at 500 mm seen by the depth
// camera's centre pixel lands where its own rotation, translation and
// near-range shift put it, and its parameters are printed.
TEST(TestBuildRoutines, EarlyColourGridRegistrationPlacesAWall) {
  TempWorkDir dir;
  OwnedImpl o;
  kvapi::CalibrationRecord cal;
  cal.depth.fx = cal.depth.fy = 380.f;
  cal.depth.cx = 320.f;
  cal.depth.cy = 240.f;
  cal.depth.width = 640;
  cal.depth.height = 480;
  ASSERT_EQ(o.impl.Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, cal, 640, 480), 0);
  std::vector<uint8_t> yuyv(1920 * 1080 * 2, 128);
  uint16_t* depth = new uint16_t[640 * 480];
  std::fill(depth, depth + 640 * 480, 500);
  uint8_t* color = nullptr;
  int width = 640, height = 480;
  ::testing::internal::CaptureStdout();
  o.impl.RegisterOnColorGridEarly(&color, &depth, yuyv.data(), 1920, 1080, &width, &height);
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_EQ(console,
            "rotate_x:0   rotate_y:0  rotate_z: 0\n"
            "distance_split:2000   add_pixel_global:-10  distance2pixel: 0.025\n");
  // Centre ray (0, 0, 500) into the colour camera; shift: add_pixel_global
  // 10 + (500 - 700) * 0.1 = -10, then trunc((500 - 2000) * 0.025 - 10) = -47.
  const double x = -0.061050873 * 500 - 8.464713, y = -0.0252918 * 500 + 13.488879,
               z = 0.9978142 * 500 + 29.00275;
  const int u = static_cast<int>(x / z * 948.63586 + 983.40295) - 47;
  const int v = static_cast<int>(y / z * 944.20496 + 575.15253);
  EXPECT_EQ(depth[static_cast<size_t>(v) * 1920 + u], 500);
  // Far outside the wall's footprint nothing lands.
  EXPECT_EQ(depth[5 * 1920 + 5], 0);
  delete[] color;
  delete[] depth;
}

}  // namespace
