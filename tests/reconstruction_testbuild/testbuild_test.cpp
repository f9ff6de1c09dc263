// The test build of the reconstruction library: its table of operations,
// version, built-in calibrations, re-initialisation, Init rules, filter record
// and gradient filter, projection matrix and a scene through the simulated
// camera's encoder and back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ReconstructionImpl.h"
#include "owned_reconstruction.h"
#include "scoped_work_dir.h"
#include "kvsim/scene.h"
#include "kvsim/tof_encoder.h"

#ifndef KVAPI_TEST_BUILD
#error "these tests need the test build"
#endif

namespace {

using kvapi::CalibrationRecord;
using kvapi::ReconstructionImpl;
using kvtest::OwnedImpl;

class TempWorkDir : public kvtest::ScopedWorkDir {
 public:
  TempWorkDir() : ScopedWorkDir("kvtestbuild") {}
};

CalibrationRecord Clean(int device, float fx, int w, int h, const std::string& serial = "SN1") {
  CalibrationRecord c;
  c.frequency1 = 80000000;
  c.frequency2 = 100000000;
  c.serialNumber = serial;
  c.depth.fx = fx;
  c.depth.fy = fx;
  c.depth.cx = w / 2.f;
  c.depth.cy = h / 2.f;
  c.depth.width = w;
  c.depth.height = h;
  (void)device;
  return c;
}

// Byte offset of a virtual operation in the table (Itanium C++ ABI: a pointer
// to a virtual member holds 1 + its offset).
template <typename Pmf>
ptrdiff_t SlotOf(Pmf pmf) {
  static_assert(sizeof(Pmf) == 2 * sizeof(ptrdiff_t), "Itanium member pointer");
  ptrdiff_t words[2];
  std::memcpy(words, &pmf, sizeof words);
  return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

TEST(TestBuildInterface, TwentyFourOperationsInOrder) {
  using R = kvapi::Reconstruction;
  const ptrdiff_t slots[] = {
      SlotOf(&R::GetVersion),       SlotOf(&R::LoadDefaultCalibration), SlotOf(&R::SetCalibration),
      SlotOf(&R::Init),             SlotOf(&R::DepthToPointCloud),      SlotOf(&R::RawToIR),
      SlotOf(&R::RawToDepth),       SlotOf(&R::Reserved),               SlotOf(&R::DepthToColorImage),
      SlotOf(&R::RegisterDepthColor), SlotOf(&R::GetIntrinsics),        SlotOf(&R::GetDistanceRange),
      SlotOf(&R::SetDistanceRange), SlotOf(&R::GetDefaultDistanceRange), SlotOf(&R::GetColorTable),
      SlotOf(&R::SetFlipMode),      SlotOf(&R::GetFilterEnabled),       SlotOf(&R::SetFilterEnabled),
      SlotOf<void (R::*)(uint16_t*, int)>(&R::ApplyFilter), SlotOf(&R::SetFilterParams),
      SlotOf(&R::GetFilterParams),  SlotOf(&R::GetFilterList),          SlotOf(&R::WriteCalibration),
      SlotOf(&R::Undistort)};
  ASSERT_EQ(std::size(slots), 24u);
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], static_cast<ptrdiff_t>(i)) << "operation " << i;
}

TEST(TestBuildInterface, VersionAndReservedChangeNothing) {
  OwnedImpl o;
  std::string version = "old";
  o.impl.GetVersion(version);
  EXPECT_EQ(version, "v0.1.6.8_202212291037");

  ASSERT_EQ(o.impl.LoadDefaultCalibration(kvapi::OSKEN_TOF, kvapi::KV_TOF_D), 0);
  const float fx = o.impl.m_calibration.depth.fx;
  const int tw = o.impl.m_tableWidth;
  int a = 7, b = 8;
  static_cast<kvapi::Reconstruction&>(o.impl).Reserved(&a, &b, nullptr);
  static_cast<kvapi::Reconstruction&>(o.impl).Reserved(nullptr, nullptr, nullptr);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 8);
  EXPECT_EQ(o.impl.m_calibration.depth.fx, fx);
  EXPECT_EQ(o.impl.m_tableWidth, tw);
  EXPECT_TRUE(o.impl.m_initialised);
}

// ---- built-in calibrations ----

struct PresetCase {
  const char* name;
  int device, mode;
  float fx, cx, k1, global80, global100, fitting80_0, fitting100_5, wiggle80_0, wiggle100_30;
  int frequency1, frequency2;
  float scale;
  int tableW, tableH;
  float step;
};

class Presets : public ::testing::TestWithParam<PresetCase> {};

TEST_P(Presets, InitialiseWithTheirTellingValues) {
  const PresetCase& c = GetParam();
  TempWorkDir dir;
  OwnedImpl o;
  ReconstructionImpl& r = o.impl;
  ASSERT_EQ(r.LoadDefaultCalibration(c.device, c.mode), 0);
  EXPECT_TRUE(r.m_initialised);
  EXPECT_EQ(r.m_deviceType, c.device);
  EXPECT_EQ(r.m_streamMode, c.mode);
  EXPECT_FLOAT_EQ(r.m_calibration.depth.fx, c.fx);
  EXPECT_FLOAT_EQ(r.m_calibration.depth.cx, c.cx);
  EXPECT_FLOAT_EQ(r.m_calibration.depth.k1, c.k1);
  EXPECT_TRUE(r.m_calibration.serialNumber.empty());
  EXPECT_FLOAT_EQ(r.m_freq1.globalOffset, c.global80);
  EXPECT_FLOAT_EQ(r.m_freq2.globalOffset, c.global100);
  EXPECT_FLOAT_EQ(r.m_freq1.fitting[0], c.fitting80_0);
  EXPECT_FLOAT_EQ(r.m_freq2.fitting[5], c.fitting100_5);
  EXPECT_EQ(r.m_freq1.wigglingCount, 39);
  EXPECT_EQ(r.m_freq2.wigglingCount, 31);
  // Each table holds its values twice in a row.
  EXPECT_FLOAT_EQ(r.m_freq1.wigglingTable[0], c.wiggle80_0);
  EXPECT_FLOAT_EQ(r.m_freq1.wigglingTable[39], c.wiggle80_0);
  EXPECT_FLOAT_EQ(r.m_freq2.wigglingTable[30], c.wiggle100_30);
  EXPECT_FLOAT_EQ(r.m_freq2.wigglingTable[61], c.wiggle100_30);
  EXPECT_FLOAT_EQ(r.m_freq1.wigglingStep, c.step);
  EXPECT_FLOAT_EQ(r.m_freq2.wigglingStep, c.step);
  EXPECT_EQ(r.m_freq1.frequency, c.frequency1);
  EXPECT_EQ(r.m_freq2.frequency, c.frequency2);
  EXPECT_FLOAT_EQ(r.m_freq1.scale, c.scale);
  EXPECT_FLOAT_EQ(r.m_freq2.scale, c.scale);
  EXPECT_EQ(r.m_tableWidth, c.tableW);
  EXPECT_EQ(r.m_tableHeight, c.tableH);
  EXPECT_NE(r.m_rayX, nullptr);
  // No calibration text file in this build.
  EXPECT_EQ(dir.EntryCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    TestBuild, Presets,
    ::testing::Values(
        PresetCase{"MirelDual", 1, 4, 556.5451f, 315.4468f, 0.31428f, -303.f, -434.f, 1.47409f, -0.000298207f, 20.1f,
                   24.f, 80000000, 100000000, 1.f, 640, 480, 0.02f},
        PresetCase{"OskenDual", 4, 4, 371.61526f, 318.19736f, -0.32120526f, -714.f, -815.f, 2.24597f, -0.025663f,
                   -3.92395f, 10.556702f, 80000000, 100000000, 1.f, 640, 480, 0.02f},
        PresetCase{"MirelSingle", 1, 5, 239.60825f, 160.30913f, 0.14415f, -1502.333f, -1502.333f, -2.218961f,
                   -0.137033f, 28.72168f, 24.f, 40000000, 40000000, 1.f, 320, 240, 0.02f},
        PresetCase{"OskenSingle", 4, 5, 188.45703f, 149.85715f, -0.352592f, -1926.f, -1926.f, -2.387261f,
                   -0.068202f, 44.f, -21.f, 28000000, 28000000, 1.023288f, 320, 240, 0.02f}),
    [](const ::testing::TestParamInfo<PresetCase>& info) { return std::string(info.param.name); });

TEST(TestBuildPresets, UnknownDeviceTypeIsRefusedWithoutInitialising) {
  OwnedImpl o;
  for (int device : {0, 2, 3, 5, -1}) {
    EXPECT_EQ(o.impl.LoadDefaultCalibration(device, kvapi::KV_TOF_D), -1);
    EXPECT_FALSE(o.impl.m_initialised);
    EXPECT_EQ(o.impl.m_deviceType, 0);
  }
  // An earlier initialisation stays as it was.
  ASSERT_EQ(o.impl.LoadDefaultCalibration(kvapi::MIREL, kvapi::KV_TOF_D), 0);
  EXPECT_EQ(o.impl.LoadDefaultCalibration(2, kvapi::KV_TOF_S), -1);
  EXPECT_EQ(o.impl.LoadDefaultCalibration(kvapi::OSKEN_TOF, 3), -1);  // no such stream mode
  EXPECT_EQ(o.impl.m_deviceType, kvapi::MIREL);
  EXPECT_EQ(o.impl.m_streamMode, kvapi::KV_TOF_D);
  EXPECT_EQ(o.impl.m_tableWidth, 640);
}

// ---- SetCalibration ----

TEST(TestBuildSetCalibration, InitialisesFromTheSecondRecordOnly) {
  TempWorkDir dir;
  OwnedImpl o;
  ReconstructionImpl& r = o.impl;
  ASSERT_EQ(r.LoadDefaultCalibration(kvapi::OSKEN_TOF, kvapi::KV_TOF_D), 0);
  CalibrationRecord empty;
  CalibrationRecord full = Clean(kvapi::OSKEN_TOF, 380.f, 640, 480, "SN77");
  full.globalOffset100 = -123.f;
  EXPECT_EQ(r.SetCalibration(empty, full), 0);
  EXPECT_FLOAT_EQ(r.m_calibration.depth.fx, 380.f);
  EXPECT_EQ(r.m_calibration.serialNumber, "SN77");
  EXPECT_FLOAT_EQ(r.m_freq2.globalOffset, -123.f);
  EXPECT_EQ(r.m_deviceType, kvapi::OSKEN_TOF);
  EXPECT_EQ(r.m_tableWidth, 640);
  EXPECT_EQ(dir.EntryCount(), 0u);  // no calibration text file

  // A full first record with an empty second one: the empty record (no size)
  // is refused and the tables stay.
  EXPECT_EQ(r.SetCalibration(full, empty), -1);
  EXPECT_TRUE(r.m_initialised);
  EXPECT_FLOAT_EQ(r.m_calibration.depth.fx, 380.f);
}

TEST(TestBuildSetCalibration, WithoutADeviceTypeReportsFailure) {
  OwnedImpl o;
  EXPECT_EQ(o.impl.SetCalibration(CalibrationRecord(), Clean(kvapi::MIREL, 560.f, 640, 480)), -1);
  EXPECT_FALSE(o.impl.m_initialised);
}

// ---- Init differences ----

struct InitCase {
  const char* name;
  int device, mode, width, height;
  float fx;               // record's fx and fy; cx, cy are width/2, height/2 of a 640x480 image
  float wantFx, wantFy, wantCx;  // after Init
  int tableW;
};

class InitRules : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitRules, IntrinsicsAsThisBuildTakesThem) {
  const InitCase& c = GetParam();
  TempWorkDir dir;
  OwnedImpl o;
  CalibrationRecord cal = Clean(c.device, c.fx, 640, 480, "SN9");
  cal.depth.k1 = 0.05f;
  ASSERT_EQ(o.impl.Init(c.device, c.mode, cal, c.width, c.height), 0);
  EXPECT_FLOAT_EQ(o.impl.m_calibration.depth.fx, c.wantFx);
  EXPECT_FLOAT_EQ(o.impl.m_calibration.depth.fy, c.wantFy);
  EXPECT_FLOAT_EQ(o.impl.m_calibration.depth.cx, c.wantCx);
  EXPECT_EQ(o.impl.m_tableWidth, c.tableW);
  EXPECT_EQ(dir.EntryCount(), 0u);  // never a calibration text file
}

INSTANTIATE_TEST_SUITE_P(
    TestBuild, InitRules,
    ::testing::Values(
        // Dual frequency at 320x240: halved above 500 (first model) or 300 (second).
        InitCase{"MirelDualHalved", 1, 4, 320, 240, 560.f, 280.f, 280.f, 160.f, 320},
        InitCase{"OskenDualHalved", 4, 4, 320, 240, 380.f, 190.f, 190.f, 160.f, 320},
        InitCase{"MirelDualNotAboveLimit", 1, 4, 320, 240, 500.f, 500.f, 500.f, 320.f, 320},
        InitCase{"OskenDualNotAboveLimit", 4, 4, 320, 240, 300.f, 300.f, 300.f, 320.f, 320},
        // At 640x480 nothing changes; the release's plausibility correction
        // would have doubled these focal lengths.
        InitCase{"MirelDualNoCorrection", 1, 4, 640, 480, 300.f, 300.f, 300.f, 320.f, 640},
        InitCase{"OskenDualNoCorrection", 4, 4, 640, 480, 200.f, 200.f, 200.f, 320.f, 640},
        // First model, single frequency: a 640x480 set is replaced by the built-in one.
        InitCase{"MirelSingleReplaced", 1, 5, 640, 480, 560.f, 239.60825f, 240.15727f, 160.30913f, 320},
        InitCase{"MirelSingleKept", 1, 5, 640, 480, 400.f, 400.f, 400.f, 320.f, 320},
        InitCase{"OskenSingleUnchanged", 4, 5, 320, 240, 560.f, 560.f, 560.f, 320.f, 320}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST(TestBuildInit, ReplacementCarriesTheBuiltInDistortion) {
  TempWorkDir dir;
  OwnedImpl o;
  ASSERT_EQ(o.impl.Init(kvapi::MIREL, kvapi::KV_TOF_S, Clean(1, 560.f, 640, 480), 640, 480), 0);
  const kvapi::IntrinsicsRecord& d = o.impl.m_calibration.depth;
  EXPECT_FLOAT_EQ(d.fy, 240.15727f);
  EXPECT_FLOAT_EQ(d.cy, 117.77461f);
  EXPECT_FLOAT_EQ(d.k1, 0.14415f);
  EXPECT_FLOAT_EQ(d.k2, -0.796502f);
  EXPECT_FLOAT_EQ(d.p1, -0.006024f);
  EXPECT_FLOAT_EQ(d.p2, -0.000852f);
  EXPECT_FLOAT_EQ(d.k3, 0.916774f);
}

// ---- filters ----

TEST(TestBuildFilters, TwelveWordRecordWithoutCode512) {
  static_assert(sizeof(kvapi::FilterParams) == 24, "12 words");
  OwnedImpl o;
  const struct {
    int code, count;
    float v0, v1;
  } defaults[] = {{1, 2, 3, 1}, {2, 1, 6, 0}, {4, 1, 50, 0}, {8, 2, 100, 40}, {16, 1, 30, 0},
                  {32, 1, 15, 0}, {64, 2, 3, 1}, {128, 1, 0, 0}, {256, 1, 0, 0}};
  for (const auto& d : defaults) {
    float v[2] = {-9, -9};
    int n = 0;
    o.impl.GetFilterParams(d.code, v, &n);
    EXPECT_EQ(n, d.count) << d.code;
    EXPECT_EQ(v[0], d.v0) << d.code;
    if (d.count == 2) {
      EXPECT_EQ(v[1], d.v1) << d.code;
    }
  }
  // Code 512 is ignored by every operation.
  float set[1] = {150};
  o.impl.SetFilterParams(512, set, 1);
  EXPECT_EQ(set[0], 150.f);
  float v[2] = {-9, -9};
  int n = 0;
  o.impl.GetFilterParams(512, v, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(v[0], -9.f);
  uint16_t img[4] = {5, 6, 7, 8};
  o.impl.m_width = 2;
  o.impl.m_height = 2;
  o.impl.ApplyFilter(img, 512);
  EXPECT_EQ(img[3], 8);
}

TEST(TestBuildFilters, SpeckleParametersInCallOrder) {
  OwnedImpl o;
  struct {
    float in0, in1, size, maxDiff;
  } cases[] = {{50, 100, 50, 100}, {10, 500, 24, 200}, {150, 20, 100, 40}};
  for (const auto& c : cases) {
    float v[2] = {c.in0, c.in1};
    o.impl.SetFilterParams(kvapi::FILTER_SPECKLE, v, 2);
    EXPECT_EQ(v[0], c.size);  // clamped values written back
    EXPECT_EQ(v[1], c.maxDiff);
    float got[2] = {0, 0};
    int n = 0;
    o.impl.GetFilterParams(kvapi::FILTER_SPECKLE, got, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[0], c.size);
    EXPECT_EQ(got[1], c.maxDiff);
  }
}

// A 6x5 image with a guard word past its end: the two-argument ApplyFilter
// works at m_width x m_height and never beyond.
struct SmallImage {
  static constexpr int W = 6, H = 5;
  std::vector<uint16_t> data = std::vector<uint16_t>(W * H + 1, 0);
  uint16_t& at(int r, int c) { return data[r * W + c]; }
};

TEST(TestBuildFilters, GradientFilterOnHandMadeImages) {
  OwnedImpl o;
  o.impl.m_width = SmallImage::W;
  o.impl.m_height = SmallImage::H;
  float ratio[1] = {100};
  o.impl.SetFilterParams(kvapi::FILTER_NEIGHBOR_DIFF, ratio, 1);  // stored, not read

  // A flat image: the border sees only part of the kernels and is removed;
  // the interior has no gradient and stays. At the top-right and bottom-left
  // corners the two partial responses are equal and opposite, so their sum is
  // 0 and those corners stay.
  SmallImage flat;
  for (int i = 0; i < SmallImage::W * SmallImage::H; ++i) flat.data[i] = 1000;
  flat.data.back() = 4321;
  o.impl.ApplyFilter(flat.data.data(), kvapi::FILTER_NEIGHBOR_DIFF);
  for (int r = 0; r < SmallImage::H; ++r) {
    for (int c = 0; c < SmallImage::W; ++c) {
      const bool border = r == 0 || c == 0 || r == SmallImage::H - 1 || c == SmallImage::W - 1;
      const bool cancelling = (r == 0 && c == SmallImage::W - 1) || (r == SmallImage::H - 1 && c == 0);
      EXPECT_EQ(flat.at(r, c), border && !cancelling ? 0 : 1000) << r << "," << c;
    }
  }
  EXPECT_EQ(flat.data.back(), 4321);

  // A vertical step: the columns beside it see 4 x step, removed above 150.
  for (int step : {37, 38}) {  // 148 stays, 152 goes
    SmallImage img;
    for (int r = 0; r < SmallImage::H; ++r)
      for (int c = 0; c < SmallImage::W; ++c) img.at(r, c) = c < 3 ? 1000 : 1000 + step;
    o.impl.ApplyFilter(img.data.data(), kvapi::FILTER_NEIGHBOR_DIFF);
    EXPECT_EQ(img.at(2, 2), step == 37 ? 1000 : 0) << step;
    EXPECT_EQ(img.at(2, 3), step == 37 ? 1000 + step : 0) << step;
    EXPECT_EQ(img.at(2, 1), 1000);  // no gradient there
  }

  // The two responses are added, not combined as a magnitude: a ramp rising
  // along the columns and falling along the rows cancels out.
  SmallImage ramp;
  for (int r = 0; r < SmallImage::H; ++r)
    for (int c = 0; c < SmallImage::W; ++c) ramp.at(r, c) = static_cast<uint16_t>(2000 + 100 * c - 100 * r);
  o.impl.ApplyFilter(ramp.data.data(), kvapi::FILTER_NEIGHBOR_DIFF);
  EXPECT_EQ(ramp.at(2, 2), 2000);
  EXPECT_EQ(ramp.at(1, 4), 2300);
}

TEST(TestBuildFilters, TwoArgumentFilterUsesTheLastConversionSize) {
  TempWorkDir dir;
  OwnedImpl o;
  ASSERT_EQ(o.impl.LoadDefaultCalibration(kvapi::MIREL, kvapi::KV_TOF_S), 0);
  o.impl.SetFilterEnabled(false);
  std::vector<uint16_t> raw(kvsim::raw_frame_samples(kvapi::KV_TOF_S, 320, 240), 0);
  uint16_t* depth = nullptr;
  o.impl.RawToDepth(raw.data(), &depth, 320, 240);
  delete[] depth;
  EXPECT_EQ(o.impl.m_width, 320);
  EXPECT_EQ(o.impl.m_height, 240);
  // A median over a 320x240 image with a guard after it.
  std::vector<uint16_t> img(320 * 240 + 1, 500);
  img[100 * 320 + 100] = 9000;
  img.back() = 7;
  o.impl.ApplyFilter(img.data(), kvapi::FILTER_MEDIAN);
  EXPECT_EQ(img[100 * 320 + 100], 500);
  EXPECT_EQ(img.back(), 7);
  o.impl.ApplyFilter(nullptr, kvapi::FILTER_MEDIAN);  // no crash
}

// ---- projection matrix ----

// Colour pixel of depth pixel (c, r) at depth d through m (row 2 gives the
// homogeneous divisor).
void ProjectWith(const float* m, double c, double r, double d, double* u, double* v) {
  const double s = (m[8] * c + m[9] * r + m[10]) * d + m[11];
  *u = ((m[0] * c + m[1] * r + m[2]) * d + m[3]) / s;
  *v = ((m[4] * c + m[5] * r + m[6]) * d + m[7]) / s;
}

// Colour pixel of depth pixel (c, r) at depth d, by the camera geometry:
// back-project with the depth intrinsics, move with R and T, project with the
// colour intrinsics (the built-in ones, as this build's colour maps use).
void ProjectByGeometry(const kvapi::IntrinsicsRecord& di, const double* R, const double* T, double c, double r,
                       double d, double* u, double* v) {
  const double X = (c - di.cx) / di.fx * d, Y = (r - di.cy) / di.fy * d, Z = d;
  const double x = R[0] * X + R[1] * Y + R[2] * Z + T[0];
  const double y = R[3] * X + R[4] * Y + R[5] * Z + T[1];
  const double z = R[6] * X + R[7] * Y + R[8] * Z + T[2];
  *u = 948.63586 * x / z + 983.40295;
  *v = 944.20496 * y / z + 575.1525;
}

TEST(TestBuildProjection, BuiltFromTheDefaultRotationAndTranslation) {
  TempWorkDir dir;
  OwnedImpl o;
  CalibrationRecord cal = Clean(kvapi::OSKEN_TOF, 380.f, 640, 480);
  cal.depth.cx = 318.f;
  cal.depth.cy = 242.f;
  ASSERT_EQ(o.impl.Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, cal, 640, 480), 0);
  const float* m = o.impl.m_projection;
  EXPECT_EQ(m[12], 0.f);
  EXPECT_EQ(m[13], 0.f);
  EXPECT_EQ(m[14], 0.f);
  EXPECT_EQ(m[15], 1.f);
  const double R[9] = {0.999539923, -0.00163754070, -0.0302863036, 0.00195854827, 0.999942192,
                       0.0105724736, 0.0302672399, -0.0106269267, 0.999485349};
  const double T[3] = {-43.5730347, 0.00192679172, -2.35643013};
  for (const auto& p : {std::array<double, 3>{320, 240, 1000}, {10, 20, 600}, {630, 470, 2500}, {100, 400, 1500}}) {
    double u1, v1, u2, v2;
    ProjectWith(m, p[0], p[1], p[2], &u1, &v1);
    ProjectByGeometry(o.impl.m_calibration.depth, R, T, p[0], p[1], p[2], &u2, &v2);
    EXPECT_NEAR(u1, u2, 0.05) << p[0] << "," << p[1];
    EXPECT_NEAR(v1, v2, 0.05) << p[0] << "," << p[1];
  }
}

TEST(TestBuildProjection, RecordRotationTranslationAndRotationVectorDelta) {
  TempWorkDir dir;
  OwnedImpl o;
  CalibrationRecord cal = Clean(kvapi::OSKEN_TOF, 380.f, 640, 480);
  // Identity rotation, a plain shift, and a delta of 0.1 rad about z.
  const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(I, I + 9, cal.otherOffset2);
  cal.otherOffset3[0] = -40.f;
  cal.otherOffset3[1] = 5.f;
  cal.otherOffset3[2] = 2.f;
  cal.otherOffset4Count = 3;
  cal.otherOffset4[2] = 0.1f;
  ASSERT_EQ(o.impl.Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, cal, 640, 480), 0);
  const double c = std::cos(0.1), s = std::sin(0.1);
  const double R[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  const double T[3] = {-40, 5, 2};
  for (const auto& p : {std::array<double, 3>{320, 240, 1000}, {50, 60, 800}}) {
    double u1, v1, u2, v2;
    ProjectWith(o.impl.m_projection, p[0], p[1], p[2], &u1, &v1);
    ProjectByGeometry(o.impl.m_calibration.depth, R, T, p[0], p[1], p[2], &u2, &v2);
    EXPECT_NEAR(u1, u2, 0.05);
    EXPECT_NEAR(v1, v2, 0.05);
  }
  // Two delta values are not enough: the record's rotation is used as it is.
  cal.otherOffset4Count = 2;
  ASSERT_EQ(o.impl.Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, cal, 640, 480), 0);
  double u1, v1, u2, v2;
  const double Rid[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ProjectWith(o.impl.m_projection, 50, 60, 800, &u1, &v1);
  ProjectByGeometry(o.impl.m_calibration.depth, Rid, T, 50, 60, 800, &u2, &v2);
  EXPECT_NEAR(u1, u2, 0.05);
  EXPECT_NEAR(v1, v2, 0.05);
}

// ---- ground truth through the simulated camera ----

kvsim::RenderedScene RenderBox(const kvapi::IntrinsicsRecord& di) {
  kvsim::BoxScene scene;
  scene.length = 420;
  scene.width = 310;
  scene.height = 230;
  scene.offset_x = 60;
  scene.offset_y = -40;
  scene.camera_height = 1450;
  scene.tilt_deg = 8;
  return kvsim::render_scene(scene, kvsim::pinhole_camera(di));
}

struct RoundTrip {
  const char* name;
  int device, mode, w, h;
  float fx, cx, cy;
  int lowest, highest;  // accepted range of decoded minus true depth, mm
};

class GroundTruth : public ::testing::TestWithParam<RoundTrip> {};

// The second model decodes the scene exactly as the release does. The first
// model always takes the built-in temperature drift here: at the encoder's
// 25 degrees that moves both frequencies' distances out by 5 to 8 mm, so the
// scene comes back that much deeper, and nowhere else different.
TEST_P(GroundTruth, SceneComesBack) {
  const RoundTrip& c = GetParam();
  TempWorkDir dir;
  OwnedImpl o;
  kvapi::IntrinsicsRecord di;
  di.fx = c.fx;
  di.fy = c.fx;
  di.cx = c.cx;
  di.cy = c.cy;
  di.width = c.w;
  di.height = c.h;
  ASSERT_EQ(o.impl.Init(c.device, c.mode, kvsim::make_neutral_calibration(c.device, di), c.w, c.h), 0);
  o.impl.SetFilterEnabled(false);
  kvsim::TofEncoderConfig e;
  e.device_type = c.device;
  e.stream_mode = c.mode;
  e.width = c.w;
  e.height = c.h;
  e.fx = e.fy = c.fx;
  e.cx = c.cx;
  e.cy = c.cy;
  const kvsim::RenderedScene scene = RenderBox(di);
  const std::vector<uint16_t> raw = kvsim::TofEncoder(e).encode(scene.depth, scene.ir);

  ::testing::internal::CaptureStdout();
  uint16_t* out = nullptr;
  o.impl.RawToDepth(raw.data(), &out, c.w, c.h);
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(out, nullptr);
  std::vector<uint16_t> depth(out, out + static_cast<size_t>(c.w) * c.h);
  delete[] out;

  EXPECT_NE(console.find("middle depth: "), std::string::npos) << console;
  EXPECT_NE(console.find("finished  calulate: \n"), std::string::npos) << console;

  int bad = 0, valid = 0;
  for (int i = 2; i < c.h; ++i) {
    for (int j = 0; j < c.w; ++j) {
      const size_t p = static_cast<size_t>(i) * c.w + j;
      if (scene.depth[p] == 0) continue;
      ++valid;
      const int diff = static_cast<int>(depth[p]) - scene.depth[p];
      if (diff < c.lowest || diff > c.highest) {
        if (bad++ < 3) ADD_FAILURE() << "(" << i << "," << j << ") got " << depth[p] << " want " << scene.depth[p];
      }
    }
  }
  EXPECT_GT(valid, c.w * (c.h - 2) / 2);
  EXPECT_EQ(bad, 0);
  for (int j = 0; j < c.w; ++j) EXPECT_EQ(depth[j], 0);  // rows 0 and 1 are never computed
}

INSTANTIATE_TEST_SUITE_P(TestBuild, GroundTruth,
                         ::testing::Values(RoundTrip{"OskenDual", 4, 4, 640, 480, 380.f, 317.5f, 243.25f, 0, 0},
                                           RoundTrip{"MirelDual", 1, 4, 640, 480, 560.f, 319.5f, 239.5f, 4, 8}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// The point cloud always uses the ray tables and leaves the registration flag alone.
TEST(TestBuildPointCloud, RayTablesWhateverTheRegistrationFlag) {
  TempWorkDir dir;
  OwnedImpl o;
  CalibrationRecord cal = Clean(kvapi::MIREL, 560.f, 640, 480);
  cal.depth.k1 = -0.2f;  // rays differ from pinhole ones away from the centre
  ASSERT_EQ(o.impl.Init(kvapi::MIREL, kvapi::KV_TOF_D, cal, 640, 480), 0);
  std::vector<uint16_t> depth(640 * 480, 1000);
  std::vector<float> xyz(640 * 480 * 3, -1.f);
  o.impl.m_aligned = true;
  ASSERT_EQ(o.impl.DepthToPointCloud(depth.data(), xyz.data(), 640, 480, false), 0);
  EXPECT_TRUE(o.impl.m_aligned);
  const size_t p = 100 * 640 + 100;
  EXPECT_FLOAT_EQ(xyz[3 * p], o.impl.m_rayX[p] * 1000.f);
  EXPECT_FLOAT_EQ(xyz[3 * p + 1], o.impl.m_rayY[p] * 1000.f);
  EXPECT_FLOAT_EQ(xyz[3 * p + 2], 1000.f);
}

}  // namespace

namespace {

// With "offset.txt" seen, the colour-grid registration prints its parameters
// and shows the registered image in a window. Without a display the window
// cannot open: the registration still finishes and hands back its results.
TEST(TestBuildRegistration, DebugOutputAndWindowNeverStopTheRegistration) {
  TempWorkDir dir;
  {
    std::ofstream offset(dir.path() / "offset.txt");
    offset << "offset = {0.001, 0, 0, 2000, 10, 0.025, 1}\n";
  }
  OwnedImpl o;
  CalibrationRecord cal = Clean(kvapi::OSKEN_TOF, 380.f, 640, 480, "SN42");
  cal.color.width = 1920;
  cal.color.height = 1080;
  ASSERT_EQ(o.impl.Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, cal, 640, 480), 0);
  ASSERT_EQ(kvapi::s_offsetFileSeen.load(), 1);
  std::vector<uint8_t> yuyv(1920 * 1080 * 2, 128);
  uint16_t* depth = new uint16_t[640 * 480];
  std::fill(depth, depth + 640 * 480, 1200);
  uint8_t* color = nullptr;
  int width = 640, height = 480;  // the release would stay on the depth grid
  ::testing::internal::CaptureStdout();
  o.impl.RegisterDepthColor(&color, &depth, yuyv.data(), 1920, 1080, &width, &height);
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_NE(console.find("SN: SN42\n"), std::string::npos) << console;
  EXPECT_NE(console.find("count:9   d_average:1200\n"), std::string::npos) << console;
  EXPECT_NE(console.find("h_offset : "), std::string::npos) << console;
  // The wall lands around the colour image's centre.
  EXPECT_NEAR(depth[540 * 1920 + 960], 1200, 1);
  delete[] color;
  delete[] depth;
}

}  // namespace

namespace {

// The first model's ray tables are iterated to convergence here: distorting
// a corner pixel's ray gives the pixel back.
TEST(TestBuildInit, FirstModelRayTablesConverge) {
  TempWorkDir dir;
  OwnedImpl o;
  CalibrationRecord cal = Clean(kvapi::MIREL, 560.f, 640, 480);
  cal.depth.k1 = -0.25f;
  cal.depth.k2 = 0.08f;
  cal.depth.p1 = 0.001f;
  ASSERT_EQ(o.impl.Init(kvapi::MIREL, kvapi::KV_TOF_D, cal, 640, 480), 0);
  const kvapi::IntrinsicsRecord& d = o.impl.m_calibration.depth;
  for (const auto& px : {std::array<int, 2>{10, 10}, {470, 630}, {240, 600}}) {
    const size_t k = static_cast<size_t>(px[0]) * 640 + px[1];
    const double x = o.impl.m_rayX[k], y = o.impl.m_rayY[k];
    const double r2 = x * x + y * y;
    const double radial = 1 + d.k1 * r2 + d.k2 * r2 * r2 + d.k3 * r2 * r2 * r2;
    const double xd = x * radial + 2 * d.p1 * x * y + d.p2 * (r2 + 2 * x * x);
    const double yd = y * radial + 2 * d.p2 * x * y + d.p1 * (r2 + 2 * y * y);
    EXPECT_NEAR(xd * d.fx + d.cx, px[1], 0.05) << px[0] << "," << px[1];
    EXPECT_NEAR(yd * d.fy + d.cy, px[0], 0.05) << px[0] << "," << px[1];
  }
}

}  // namespace
