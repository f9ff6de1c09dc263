// Depth-to-colour registration on the depth grid and on the colour grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"
#include "color_support.h"

namespace {

using colortest::kColorHeight;
using colortest::kColorWidth;
using kvapi::CalibrationRecord;
using kvapi::ReconstructionImpl;

constexpr int W = 640, H = 480;

struct Result {
  std::unique_ptr<uint8_t[]> color;
  std::unique_ptr<uint16_t[]> depth;
  int width = 0, height = 0;
  uint8_t* colorPtr() const { return color.get(); }
};

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    impl_ = colortest::Impl();
    yuyv_ = colortest::PositionCodedYuyv();
    bgr_ = colortest::ToBgr(yuyv_);
  }

  int Init(const CalibrationRecord& record, int deviceType = kvapi::OSKEN_TOF, int width = W, int height = H) {
    return impl_->Init(deviceType, kvapi::KV_TOF_D, record, width, height);
  }

  // Registers a copy of depth (in a buffer allocated with new[], as the SDK
  // does) on the grid chosen by gridWidth.
  Result Run(const std::vector<uint16_t>& depth, int gridWidth) {
    auto* buffer = new uint16_t[W * H];
    std::memcpy(buffer, depth.data(), W * H * sizeof(uint16_t));
    uint8_t* color = nullptr;
    int width = gridWidth, height = 480;
    impl_->RegisterDepthColor(&color, &buffer, yuyv_.data(), kColorWidth, kColorHeight, &width, &height);
    Result r;
    r.color.reset(color);
    r.depth.reset(buffer);
    r.width = width;
    r.height = height;
    return r;
  }

  cv::Vec3b Colour(const Result& r, int i, int j) const {
    const uint8_t* p = r.color.get() + (static_cast<size_t>(i) * r.width + j) * 3;
    return {p[0], p[1], p[2]};
  }
  cv::Vec3b Source(int v, int u) const { return bgr_.at<cv::Vec3b>(v, u); }

  colortest::ScopedTempDir dir_;
  ReconstructionImpl* impl_ = nullptr;
  std::vector<uint8_t> yuyv_;
  cv::Mat bgr_;
};

std::vector<uint16_t> Uniform(uint16_t d) { return std::vector<uint16_t>(W * H, d); }

TEST_F(Registration, DepthGridTakesTheColourOfThePredictedPixel) {
  // Identity rotation, zero translation, colour intrinsics three times the
  // depth ones, no shift: depth pixel (i, j) sees colour pixel (3i, 3j).
  ASSERT_EQ(Init(colortest::ExactRecord(3)), 0);
  auto depth = Uniform(1000);
  for (int i = 100; i < 110; ++i) {
    for (int j = 100; j < 110; ++j) depth[i * W + j] = (i + j) % 2 ? 9 : 0;  // never projected
  }
  const Result r = Run(depth, 640);
  ASSERT_NE(r.colorPtr(), nullptr);
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 480);
  EXPECT_TRUE(impl_->m_aligned);
  EXPECT_EQ(0, std::memcmp(r.depth.get(), depth.data(), W * H * 2)) << "no distortion: depth unchanged";

  int discriminating = 0, checked = 0;
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      const bool hole = i >= 100 && i < 110 && j >= 100 && j < 110;
      if (hole || 3 * i >= kColorHeight) {
        ASSERT_EQ(Colour(r, i, j), cv::Vec3b(0, 0, 0)) << i << "," << j;
        continue;
      }
      ASSERT_EQ(Colour(r, i, j), Source(3 * i, 3 * j)) << i << "," << j;
      ++checked;
      if (3 * i + 1 < kColorHeight && 3 * j + 1 < kColorWidth && Source(3 * i, 3 * j) != Source(3 * i + 1, 3 * j) &&
          Source(3 * i, 3 * j) != Source(3 * i, 3 * j + 1)) {
        ++discriminating;
      }
    }
  }
  // The colour pattern tells neighbouring pixels apart almost everywhere, so
  // an off-by-one projection could not pass.
  EXPECT_GT(discriminating, checked * 95 / 100);
}

TEST_F(Registration, KnownTranslationMovesByThePredictedAmount) {
  CalibrationRecord record = colortest::ExactRecord(3);
  record.otherOffset3[0] = 12.5f;  // mm: 12.5 / 1000 * 768 = 9.6 pixels at 1 m
  record.otherOffset3[1] = 25.f;   // 19.2 pixels
  ASSERT_EQ(Init(record), 0);
  const Result r = Run(Uniform(1000), 640);
  ASSERT_NE(r.colorPtr(), nullptr);
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      const int u = 3 * j + 9, v = 3 * i + 19;
      const cv::Vec3b expected = (u < kColorWidth && v < kColorHeight) ? Source(v, u) : cv::Vec3b(0, 0, 0);
      ASSERT_EQ(Colour(r, i, j), expected) << i << "," << j;
    }
  }
}

TEST_F(Registration, CentreDistanceShiftsHorizontally) {
  CalibrationRecord record = colortest::ExactRecord(3);
  record.otherOffset4Count = 0;  // default split 2000, 10 pixels, 0.025 pixels per mm
  ASSERT_EQ(Init(record), 0);
  {
    const Result r = Run(Uniform(500), 640);  // shift -51
    ASSERT_NE(r.colorPtr(), nullptr);
    for (int i = 0; i < 360; i += 7) {
      for (int j = 0; j < W; ++j) {
        const cv::Vec3b expected = 3 * j - 51 >= 0 ? Source(3 * i, 3 * j - 51) : cv::Vec3b(0, 0, 0);
        ASSERT_EQ(Colour(r, i, j), expected) << i << "," << j;
      }
    }
  }
  {
    // Only two centre pixels above 10: the mean is the split itself, so the
    // shift is the global 10 pixels.
    auto depth = Uniform(1000);
    for (int i = 239; i <= 241; ++i) {
      for (int j = 319; j <= 321; ++j) depth[i * W + j] = 0;
    }
    depth[239 * W + 319] = depth[241 * W + 321] = 600;
    const Result r = Run(depth, 640);
    ASSERT_NE(r.colorPtr(), nullptr);
    for (int j = 0; j < W; ++j) {
      const cv::Vec3b expected = 3 * j + 10 < kColorWidth ? Source(3 * 100, 3 * j + 10) : cv::Vec3b(0, 0, 0);
      ASSERT_EQ(Colour(r, 100, j), expected) << j;
    }
  }
}

TEST_F(Registration, RecordCorrectionsFromOtherOffset4) {
  // A rotation delta of 0.01 rad about y moves the centre of a scene at 1 m by
  // tan(0.01) * 768 = 7.68 pixels; the shift parameters follow from count 6.
  const struct {
    int count;
    float values[6];
    int expectedU;
  } cases[] = {
      {6, {0, 0.01f, 0, 0, 5, 0}, 967 + 5},                      // split 0: the global shift alone
      {3, {0, 0.01f, 0, 0, 5, 0}, 967 - 15},                     // deltas only: default shift -15 at 1 m
      {6, {0, 0.01f, 0, 1500, 2, 0.5f}, 967 + (-500 / 2 + 2)},   // 1000 < 1500: (1000-1500)*0.5+2
      {6, {0, std::nanf(""), 0, 0, 5, 0}, 960 + 5},              // broken deltas are ignored
      {6, {0, 0, 0, 1e30f, 5, 0}, 960 - 15},                     // broken shift parameters: defaults
      {2, {0, 0.01f, 0, 0, 5, 0}, 960 - 15},                     // too few values: nothing
  };
  for (const auto& c : cases) {
    CalibrationRecord record = colortest::ExactRecord(3);
    record.otherOffset4Count = c.count;
    std::copy(c.values, c.values + 6, record.otherOffset4);
    ASSERT_EQ(Init(record), 0);
    const Result r = Run(Uniform(1000), 640);
    ASSERT_NE(r.colorPtr(), nullptr);
    EXPECT_EQ(Colour(r, 240, 320), Source(720, c.expectedU)) << "count " << c.count << " expected u " << c.expectedU;
  }
}

TEST_F(Registration, PointsBehindTheColourCameraAreSkipped) {
  CalibrationRecord record = colortest::ExactRecord(3);
  record.otherOffset3[2] = -2000.f;  // every point at 1 m ends up behind the colour camera
  ASSERT_EQ(Init(record), 0);
  const Result onDepth = Run(Uniform(1000), 640);
  ASSERT_NE(onDepth.colorPtr(), nullptr);
  for (int k = 0; k < W * H * 3; ++k) ASSERT_EQ(onDepth.color[k], 0) << k;
  const Result onColor = Run(Uniform(1000), 1920);
  ASSERT_NE(onColor.colorPtr(), nullptr);
  ASSERT_EQ(onColor.width, kColorWidth);
  for (int k = 0; k < kColorWidth * kColorHeight; ++k) ASSERT_EQ(onColor.depth[k], 0) << k;
}

TEST_F(Registration, ZeroColourIntrinsicsFallBackToTheBuiltInOnes) {
  CalibrationRecord record = colortest::ExactRecord(3);
  record.color = kvapi::IntrinsicsRecord();  // no colour calibration: default rotation and translation too
  record.otherOffset4Count = 0;               // default parallax correction
  ASSERT_EQ(Init(record), 0);
  const Result r = Run(Uniform(1000), 640);
  ASSERT_NE(r.colorPtr(), nullptr);

  // The centre ray (0, 0) at 1 m through the default extrinsics and the
  // built-in intrinsics, shifted by trunc((1000 - 2000) * 0.025 + 10) = -15.
  const cv::Matx33d defaultRotation(0.9997647, -0.018764954, -0.010885184, 0.01876177, 0.9998239, -0.00039459707,
                                    0.010890671, 0.00019027888, 0.9999407);
  cv::Vec3d rvec;
  cv::Rodrigues(defaultRotation, rvec);
  const cv::Matx33d k(948.63586, 0, 983.40295, 0, 944.20496, 575.15253, 0, 0, 1);
  std::vector<cv::Point2d> projected;
  cv::projectPoints(std::vector<cv::Point3d>{{0, 0, 1000}}, rvec, cv::Vec3d(-42.98093, -0.38901865, -0.5919332), k,
                    cv::noArray(), projected);
  const int u = static_cast<int>(projected[0].x) - 15, v = static_cast<int>(projected[0].y);
  cv::Mat undistorted;
  cv::remap(bgr_, undistorted, impl_->m_colorMapX, impl_->m_colorMapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
  EXPECT_EQ(Colour(r, 240, 320), undistorted.at<cv::Vec3b>(v, u)) << "expected colour pixel " << u << "," << v;

  // Zero intrinsics used as they are would send every pixel to one colour.
  EXPECT_NE(Colour(r, 240, 320), Colour(r, 240, 330));
  EXPECT_NE(Colour(r, 240, 320), Colour(r, 250, 320));
}

TEST_F(Registration, ColourGridReplacesTheDepthBuffer) {
  ASSERT_EQ(Init(colortest::ExactRecord(3)), 0);
  auto depth = Uniform(1000);
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) depth[i * W + j] = i < 100 ? 5 : (j < 320 ? 1000 : 2000);
  }
  const Result r = Run(depth, 1920);
  ASSERT_NE(r.colorPtr(), nullptr);
  ASSERT_EQ(r.width, kColorWidth);
  ASSERT_EQ(r.height, kColorHeight);
  EXPECT_TRUE(impl_->m_aligned);
  EXPECT_EQ(impl_->m_width, 640);
  // On the colour grid the colour output is the undistorted colour image (the
  // maps are the identity here).
  EXPECT_EQ(0, std::memcmp(r.colorPtr(), bgr_.data, kColorWidth * kColorHeight * 3));
  // Depth pixel (i, j) lands at (3i, 3j); holes between are filled.
  auto at = [&](int v, int u) { return r.depth[static_cast<size_t>(v) * kColorWidth + u]; };
  for (int v = 0; v < kColorHeight; v += 3) {
    for (int u = 0; u < kColorWidth; u += 5) {
      if (v < 296) {
        ASSERT_EQ(at(v, u), 0) << v << "," << u << ": depth below 10 is never projected";
      } else if (v >= 303 && v < 1075 && u >= 5 && u < 955) {
        ASSERT_EQ(at(v, u), 1000) << v << "," << u;
      } else if (v >= 303 && v < 1075 && u > 963 && u < 1915) {
        ASSERT_EQ(at(v, u), 2000) << v << "," << u;
      }
    }
  }
}

TEST_F(Registration, ColourGridKeepsTheLaterPixelOfACollision) {
  // Colour intrinsics half the depth ones: the four depth pixels (2a..2a+1,
  // 2b..2b+1) all land on colour pixel (a, b); the last in scan order wins.
  ASSERT_EQ(Init(colortest::ExactRecord(0.5)), 0);
  std::vector<uint16_t> depth(W * H);
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) depth[i * W + j] = static_cast<uint16_t>(1000 + (j % 2) + 2 * (i % 2));
  }
  const Result r = Run(depth, 1920);
  ASSERT_EQ(r.width, kColorWidth);
  for (int v = 3; v < 237; ++v) {
    for (int u = 3; u < 317; ++u) ASSERT_EQ(r.depth[static_cast<size_t>(v) * kColorWidth + u], 1003) << v << "," << u;
  }
  for (int v = 250; v < kColorHeight; v += 40) {
    for (int u = 0; u < kColorWidth; u += 40) ASSERT_EQ(r.depth[static_cast<size_t>(v) * kColorWidth + u], 0);
  }
}

TEST(ScatterOnColorGrid, OverwriteOrderAndHoleFill) {
  // A projection that sends ray (u + 0.5, v + 0.5) to pixel (u, v).
  ReconstructionImpl::ColorProjection p;
  p.fx = p.fy = 1;
  p.colorWidth = 10;
  p.colorHeight = 10;
  cv::Mat grid = cv::Mat::zeros(10, 10, CV_16UC1);
  grid.at<uint16_t>(5, 4) = 50;  // a valid neighbour keeps its value
  grid.at<uint16_t>(4, 5) = 9;   // below 10 counts as a hole
  const uint16_t depth[] = {1000, 2000, 700, 9, 3000};
  const float rayX[] = {5.5f, 5.5f, 1.5f, 8.5f, 0.5f};
  const float rayY[] = {5.5f, 5.5f, 1.5f, 8.5f, 9.5f};
  ReconstructionImpl::ScatterOnColorGrid(depth, rayX, rayY, 5, p, grid);

  const uint16_t expected[10][10] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       {0, 700, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       {0, 0, 0, 1000, 0, 1000, 0, 0, 0, 0},
      {0, 0, 0, 0, 1000, 1000, 1000, 0, 0, 0}, {0, 0, 0, 1000, 50, 2000, 1000, 0, 0, 0},
      {0, 0, 0, 0, 1000, 1000, 1000, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       {3000, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (int v = 0; v < 10; ++v) {
    for (int u = 0; u < 10; ++u) EXPECT_EQ(grid.at<uint16_t>(v, u), expected[v][u]) << v << "," << u;
  }
}

TEST(ColorProjection, SkipsPointsBehindTheCameraAndNonFinitePositions) {
  ReconstructionImpl::ColorProjection p;
  p.fx = p.fy = 100;
  p.cx = p.cy = 50;
  p.colorWidth = p.colorHeight = 100;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  int u = -7, v = -7;
  EXPECT_TRUE(p.Project(0.125f, -0.25f, 1000, &u, &v));
  EXPECT_EQ(u, 62);  // 62.5, truncated
  EXPECT_EQ(v, 25);
  EXPECT_TRUE(p.Project(0.f, -0.505f, 1000, &u, &v));  // -0.5 truncates toward zero: row 0
  EXPECT_EQ(v, 0);
  u = v = -7;
  EXPECT_FALSE(p.Project(nan, 0.f, 1000, &u, &v));
  EXPECT_FALSE(p.Project(0.f, inf, 1000, &u, &v));
  EXPECT_FALSE(p.Project(3e30f, 0.f, 1000, &u, &v));  // finite but far outside any image
  EXPECT_FALSE(p.Project(0.6f, 0.f, 1000, &u, &v));   // u = 110: right of the image
  EXPECT_FALSE(p.Project(0.f, -0.52f, 1000, &u, &v));  // v = -1: above it
  u = v = -7;
  p.t[2] = -1000;  // z' = 0: on the camera plane
  EXPECT_FALSE(p.Project(0.f, 0.f, 1000, &u, &v));
  p.t[2] = -1500;  // z' < 0: behind; without the check this would land at (50, 50)
  EXPECT_FALSE(p.Project(0.f, 0.f, 1000, &u, &v));
  EXPECT_EQ(u, -7);
  EXPECT_EQ(v, -7);
  p.t[2] = 0;
  p.shift = -63;  // the shift is added after truncation and can push a point out
  EXPECT_FALSE(p.Project(0.125f, 0.f, 1000, &u, &v));
  p.shift = -62;
  EXPECT_TRUE(p.Project(0.125f, 0.f, 1000, &u, &v));
  EXPECT_EQ(u, 0);
}

// ---- calls that cannot register store nothing ----

struct Outputs {
  uint8_t colorSentinel = 0;
  uint8_t* color = &colorSentinel;
  uint16_t* depth = nullptr;
  int width = 0, height = 0;
};

void ExpectNothingStored(ReconstructionImpl* impl, const std::vector<uint8_t>& yuyv, int colorWidth,
                         int colorHeight, int gridWidth, const char* what) {
  std::vector<uint16_t> original(W * H, 1000);
  Outputs o;
  o.depth = new uint16_t[W * H];
  std::memcpy(o.depth, original.data(), W * H * 2);
  uint16_t* const given = o.depth;
  o.width = gridWidth;
  o.height = 77;
  impl->RegisterDepthColor(&o.color, &o.depth, yuyv.data(), colorWidth, colorHeight, &o.width, &o.height);
  EXPECT_EQ(o.color, &o.colorSentinel) << what;
  EXPECT_EQ(o.depth, given) << what;
  EXPECT_EQ(0, std::memcmp(o.depth, original.data(), W * H * 2)) << what;
  EXPECT_EQ(o.width, gridWidth) << what;
  EXPECT_EQ(o.height, 77) << what;
  EXPECT_FALSE(impl->m_aligned) << what;
  delete[] given;
}

TEST(RegistrationRefused, BeforeInit) {
  const auto yuyv = colortest::PositionCodedYuyv();
  ExpectNothingStored(colortest::Impl(), yuyv, kColorWidth, kColorHeight, 640, "depth grid");
  ExpectNothingStored(colortest::Impl(), yuyv, kColorWidth, kColorHeight, 1920, "colour grid");
}

TEST(RegistrationRefused, BadArguments) {
  colortest::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  auto* impl = colortest::Impl();
  ASSERT_EQ(impl->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, colortest::ExactRecord(3), W, H), 0);
  const auto yuyv = colortest::PositionCodedYuyv();
  for (int grid : {640, 1920}) {
    ExpectNothingStored(impl, yuyv, 1280, 720, grid, "colour size other than the maps'");
    ExpectNothingStored(impl, yuyv, 1919, 1080, grid, "odd colour width");
    ExpectNothingStored(impl, yuyv, 0, 1080, grid, "zero colour width");
    ExpectNothingStored(impl, yuyv, -1920, -1080, grid, "negative colour size");

    std::vector<uint16_t> depth(W * H, 1000);
    uint16_t* buffer = depth.data();
    uint16_t* nullDepth = nullptr;
    uint8_t* color = nullptr;
    int width = grid, height = 480;
    impl->RegisterDepthColor(nullptr, &buffer, yuyv.data(), kColorWidth, kColorHeight, &width, &height);
    impl->RegisterDepthColor(&color, nullptr, yuyv.data(), kColorWidth, kColorHeight, &width, &height);
    impl->RegisterDepthColor(&color, &nullDepth, yuyv.data(), kColorWidth, kColorHeight, &width, &height);
    impl->RegisterDepthColor(&color, &buffer, nullptr, kColorWidth, kColorHeight, &width, &height);
    impl->RegisterDepthColor(&color, &buffer, yuyv.data(), kColorWidth, kColorHeight, nullptr, &height);
    impl->RegisterDepthColor(&color, &buffer, yuyv.data(), kColorWidth, kColorHeight, &width, nullptr);
    EXPECT_EQ(color, nullptr);
    EXPECT_EQ(buffer, depth.data());
    EXPECT_EQ(nullDepth, nullptr);
    EXPECT_EQ(width, grid);
    EXPECT_EQ(height, 480);
    EXPECT_FALSE(impl->m_aligned);
  }
}

TEST(RegistrationRefused, InitForTheOtherModelOrAnotherSize) {
  colortest::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  auto* impl = colortest::Impl();
  const auto yuyv = colortest::PositionCodedYuyv();
  // A second-model Init leaves colour maps behind; a first-model Init after it
  // must still be refused.
  ASSERT_EQ(impl->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, colortest::ExactRecord(3), W, H), 0);
  ASSERT_EQ(impl->Init(kvapi::MIREL, kvapi::KV_TOF_D, colortest::ExactRecord(3), W, H), 0);
  ExpectNothingStored(impl, yuyv, kColorWidth, kColorHeight, 640, "first model, depth grid");
  ExpectNothingStored(impl, yuyv, kColorWidth, kColorHeight, 1920, "first model, colour grid");
  ASSERT_EQ(impl->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, colortest::ExactRecord(3), 320, 240), 0);
  ExpectNothingStored(impl, yuyv, kColorWidth, kColorHeight, 640, "320x240 tables, depth grid");
  ExpectNothingStored(impl, yuyv, kColorWidth, kColorHeight, 1920, "320x240 tables, colour grid");
}

// ---- "offset.txt" through Init (each test runs in its own process) ----

TEST_F(Registration, OffsetFileSeenByInitIsReadAtEveryCall) {
  dir_.Write("offset.txt", "offset = {0, 0, 0, 0, 7, 0, 1}\n");
  ASSERT_EQ(Init(colortest::ExactRecord(3)), 0);
  ASSERT_EQ(kvapi::s_offsetFileSeen.load(), 1);
  auto rowShiftIs = [&](int shift) {
    const Result r = Run(Uniform(1000), 640);
    if (r.colorPtr() == nullptr) return false;
    for (int j = 0; j < W; ++j) {
      const int u = 3 * j + shift;
      const cv::Vec3b expected = (u >= 0 && u < kColorWidth) ? Source(300, u) : cv::Vec3b(0, 0, 0);
      if (Colour(r, 100, j) != expected) return false;
    }
    return true;
  };
  EXPECT_TRUE(rowShiftIs(7));
  dir_.Write("offset.txt", "x\r\noffset = {0, 0, 0, 0, -4, 0, 1}\r\n");  // edits apply at the next call
  EXPECT_TRUE(rowShiftIs(-4));
  dir_.Write("offset.txt", "offset = {0, 0, 0, 0, five, 0, 1}\n");  // malformed: the record's values
  EXPECT_TRUE(rowShiftIs(0));
  dir_.Write("offset.txt", "offset = {0, 0, 0, 0, 5, 0, 0.5}\n");  // switch off
  EXPECT_TRUE(rowShiftIs(0));
  std::filesystem::remove(dir_.path() / "offset.txt");
  EXPECT_TRUE(rowShiftIs(0));

  // A rotation delta of 0.01 rad about y moves the centre by tan(0.01) * 768
  // = 7.68 pixels.
  dir_.Write("offset.txt", "offset = {0, 0.01, 0, 0, 0, 0, 1}\n");
  const Result r = Run(Uniform(1000), 640);
  ASSERT_NE(r.colorPtr(), nullptr);
  EXPECT_EQ(Colour(r, 240, 320), Source(720, 967));
}

TEST_F(Registration, OversizedOffsetFileIsRefusedOnceForEachVersionOfTheFile) {
  // The registration reads the file for every frame; a file too large to be
  // sound is refused in one line for each version of it, not at every frame.
  const std::filesystem::path file = dir_.path() / "offset.txt";
  auto writeVersion = [&](std::uintmax_t size) {
    dir_.Write("offset.txt", "offset = {0, 0, 0, 0, 7, 0, 1}\n");
    std::filesystem::resize_file(file, size);
  };
  writeVersion(65537);
  ASSERT_EQ(Init(colortest::ExactRecord(3)), 0);
  ASSERT_EQ(kvapi::s_offsetFileSeen.load(), 1);
  auto registerFrames = [&](int frames) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < frames; ++i) {
      const Result r = Run(Uniform(1000), i % 2 == 0 ? 640 : kColorWidth);  // either grid
      EXPECT_NE(r.colorPtr(), nullptr);
    }
    return testing::internal::GetCapturedStdout();
  };
  const std::string refusal = file.string() + ": larger than 65536 bytes, ignored\n";
  EXPECT_EQ(registerFrames(6), refusal);
  EXPECT_EQ(registerFrames(6), "");
  writeVersion(70000);  // edited, still too large: said again, once
  EXPECT_EQ(registerFrames(6), refusal);
  writeVersion(100);  // sound again: read quietly
  EXPECT_EQ(registerFrames(2), "");
  writeVersion(65537);  // too large once more
  EXPECT_EQ(registerFrames(4), refusal);
}

TEST_F(Registration, OffsetFileCreatedAfterInitIsIgnored) {
  ASSERT_EQ(Init(colortest::ExactRecord(3)), 0);
  ASSERT_EQ(kvapi::s_offsetFileSeen.load(), 0);
  dir_.Write("offset.txt", "offset = {0, 0, 0, 0, 7, 0, 1}\n");
  const Result r = Run(Uniform(1000), 640);
  ASSERT_NE(r.colorPtr(), nullptr);
  EXPECT_EQ(Colour(r, 100, 50), Source(300, 150));
}

}  // namespace

namespace {

TEST_F(Registration, DepthGridEqualsTheFullyUndistortedColourImage) {
  // A distorted colour camera, a tilted rotation and a translation: every depth
  // pixel must take the bytes of the whole colour image converted and
  // undistorted with the colour maps, at the pixel its point projects to.
  CalibrationRecord record = colortest::ExactRecord(3);
  record.color.fx = 940.f;
  record.color.fy = 950.f;
  record.color.cx = 975.f;
  record.color.cy = 560.f;
  record.color.k1 = -0.2f;
  record.color.k2 = 0.05f;
  record.color.p1 = 0.002f;
  record.color.p2 = -0.001f;
  const cv::Matx33d rotation = [] {
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(0.01, -0.02, 0.03), r);
    return r;
  }();
  for (int i = 0; i < 9; ++i) record.otherOffset2[i] = static_cast<float>(rotation.val[i]);
  record.otherOffset3[0] = -43.f;
  record.otherOffset3[1] = 2.f;
  record.otherOffset4Count = 0;
  ASSERT_EQ(Init(record), 0);

  std::vector<uint16_t> depth(W * H);
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) depth[i * W + j] = static_cast<uint16_t>((i * 13 + j * 7) % 50 == 0 ? 0 : 600 + i * 4 + j);
  }
  const Result r = Run(depth, 640);
  ASSERT_NE(r.colorPtr(), nullptr);

  cv::Mat undistorted;
  impl_->UndistortColor(yuyv_.data(), kColorWidth, kColorHeight, undistorted);
  ReconstructionImpl::ColorProjection projection;
  impl_->PrepareRegistration(depth.data(), kColorWidth, kColorHeight, &projection);
  int landed = 0;
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      const size_t k = static_cast<size_t>(i) * W + j;
      int u, v;
      cv::Vec3b expected(0, 0, 0);
      if (depth[k] >= 10 && projection.Project(impl_->m_rayX[k], impl_->m_rayY[k], depth[k], &u, &v)) {
        expected = undistorted.at<cv::Vec3b>(v, u);
        ++landed;
      }
      ASSERT_EQ(Colour(r, i, j), expected) << i << "," << j;
    }
  }
  EXPECT_GT(landed, W * H / 3);
}

}  // namespace
