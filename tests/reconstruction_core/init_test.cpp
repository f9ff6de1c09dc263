// Init: frequencies, working records, per-pixel tables, corrections, and the
// calls it rejects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core_test_support.h"
#include "scoped_fifo.h"

namespace {

using kvapi::CalibrationRecord;
using kvapi::ReconstructionImpl;
using kvtest::CleanCalibration;
using kvtest::Impl;

// Quiet NaN and infinity, used to feed values that are not finite into Init's checks.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row of the mode table: the Init arguments, the expected settings of both frequencies and the
// expected table size.
struct ModeCase {
  int deviceType, streamMode, width, height;
  int freq1, freq2, range1, range2;
  float mmPerRadian1, mmPerRadian2, scale;
  int tableWidth, tableHeight;
  float fittingColumnFactor;  // fitting offset per column for c1 = 1
};

// Lets gtest print a failing parameter as its model, mode and size instead of raw bytes.
void PrintTo(const ModeCase& m, std::ostream* os) {
  *os << "type " << m.deviceType << ", mode " << m.streamMode << ", " << m.width << "x" << m.height;
}

// Each parameter gets its own fresh working directory, since Init writes its text file there.
class InitModes : public ::testing::TestWithParam<ModeCase> {
 protected:
  kvtest::TempWorkDir dir_;
};

TEST_P(InitModes, FrequenciesRangesAndTableSizes) {
  const ModeCase& m = GetParam();
  CalibrationRecord c = CleanCalibration(m.deviceType);
  c.fitting80[1] = 1.f;   // offset = column in hundreds of pixels * 100
  c.fitting100[2] = 1.f;  // offset = row in hundreds of pixels * 100
  ReconstructionImpl& impl = Impl();
  ASSERT_EQ(impl.Init(m.deviceType, m.streamMode, c, m.width, m.height), 0);

  EXPECT_EQ(impl.m_freq1.frequency, m.freq1);
  EXPECT_EQ(impl.m_freq2.frequency, m.freq2);
  // The expected ranges equal 3e8 / (2 · frequency) in millimetres: 80 MHz gives 1875, 100 MHz
  // gives 1500, 40 MHz gives 3750, and 28 MHz gives 5357 after truncation.
  EXPECT_EQ(impl.m_freq1.range, m.range1);
  EXPECT_EQ(impl.m_freq2.range, m.range2);
  // mmPerRadian is the range spread over one full turn, for example 1875 / (2π) = 298.41553.
  EXPECT_FLOAT_EQ(impl.m_freq1.mmPerRadian, m.mmPerRadian1);
  EXPECT_FLOAT_EQ(impl.m_freq2.mmPerRadian, m.mmPerRadian2);
  EXPECT_FLOAT_EQ(impl.m_freq1.scale, m.scale);
  EXPECT_FLOAT_EQ(impl.m_freq2.scale, m.scale);
  EXPECT_EQ(impl.m_freq1.serialNumber, "SN1");

  EXPECT_EQ(impl.m_width, m.width);
  EXPECT_EQ(impl.m_height, m.height);
  EXPECT_EQ(impl.m_tableWidth, m.tableWidth);
  EXPECT_EQ(impl.m_tableHeight, m.tableHeight);
  // The stored record takes the table size, not the 640x480 that CleanCalibration put into the
  // caller's record.
  EXPECT_EQ(impl.m_calibration.depth.width, m.tableWidth);
  EXPECT_EQ(impl.m_calibration.depth.height, m.tableHeight);
  EXPECT_EQ(impl.m_calibration.color.width, 1920);
  EXPECT_EQ(impl.m_calibration.color.height, 1080);
  EXPECT_EQ(impl.m_scale, 1);
  EXPECT_TRUE(impl.m_initialised);
  EXPECT_EQ(impl.m_deviceType, m.deviceType);
  EXPECT_EQ(impl.m_streamMode, m.streamMode);
  // The depth remap matches the requested image, which in mode 5 can differ from the table size.
  EXPECT_EQ(impl.m_depthMapX.cols, m.width);
  EXPECT_EQ(impl.m_depthMapX.rows, m.height);
  // Only OSKEN_TOF builds colour rays.
  EXPECT_EQ(impl.m_colorRayX != nullptr, m.deviceType == kvapi::OSKEN_TOF);

  // The last pixel of every table is written (ASan checks the extent).
  const int last = m.tableWidth * m.tableHeight - 1;
  const int col = m.tableWidth - 1, row = m.tableHeight - 1;
  // With only fitting80[1] set, the first table grows linearly along a row; index 10 is ten
  // columns into the first row.
  EXPECT_FLOAT_EQ(impl.m_fittingOffset1[last], col * m.fittingColumnFactor);
  EXPECT_FLOAT_EQ(impl.m_fittingOffset2[last], row * m.fittingColumnFactor);
  EXPECT_FLOAT_EQ(impl.m_fittingOffset1[10], 10 * m.fittingColumnFactor);
  const float x = impl.m_rayX[last], y = impl.m_rayY[last];
  // The radial factor of the last ray must be the cosine of its angle to the optical axis.
  EXPECT_FLOAT_EQ(impl.m_radialToZ[last], 1.f / std::sqrt(x * x + y * y + 1.f));
}

// Mode 5 runs both frequencies at one value: 40 MHz for type 1, always with a 320x240 table, and
// 28 MHz for type 4, whose table keeps the requested size. A 320x240 request in mode 4, or in type
// 4 mode 5, doubles the per-column fitting factor.
INSTANTIATE_TEST_SUITE_P(
    Table, InitModes,
    ::testing::Values(
        ModeCase{1, 4, 640, 480, 80000000, 100000000, 1875, 1500, 298.41553f, 238.73242f, 1.f, 640, 480, 1.f},
        ModeCase{1, 4, 320, 240, 80000000, 100000000, 1875, 1500, 298.41553f, 238.73242f, 1.f, 320, 240, 2.f},
        ModeCase{1, 5, 640, 480, 40000000, 40000000, 3750, 3750, 596.83105f, 596.83105f, 1.f, 320, 240, 1.f},
        ModeCase{1, 5, 320, 240, 40000000, 40000000, 3750, 3750, 596.83105f, 596.83105f, 1.f, 320, 240, 1.f},
        ModeCase{2, 4, 640, 480, 80000000, 100000000, 1875, 1500, 298.41553f, 238.73242f, 1.f, 640, 480, 1.f},
        ModeCase{4, 4, 640, 480, 80000000, 100000000, 1875, 1500, 298.41553f, 238.73242f, 1.f, 640, 480, 1.f},
        ModeCase{4, 5, 320, 240, 28000000, 28000000, 5357, 5357, 852.61578f, 852.61578f, 1.023288f, 320, 240, 2.f},
        ModeCase{4, 5, 640, 480, 28000000, 28000000, 5357, 5357, 852.61578f, 852.61578f, 1.023288f, 640, 480, 1.f},
        // An odd size keeps the fitting scale of the construction (1).
        ModeCase{4, 4, 100, 50, 80000000, 100000000, 1875, 1500, 298.41553f, 238.73242f, 1.f, 100, 50, 1.f}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
      // Names each case like Type4Mode5_320x240, so every generated test name is unique and
      // readable.
      const ModeCase& m = info.param;
      return "Type" + std::to_string(m.deviceType) + "Mode" + std::to_string(m.streamMode) + "_" +
             std::to_string(m.width) + "x" + std::to_string(m.height);
    });

TEST(InitOverrides, OtherOffset5ReplacesFrequenciesAndScales) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord c = CleanCalibration();
  // The first two entries are frequencies in MHz; 60 MHz gives a range of 2500 mm.
  c.otherOffset5Count = 2;
  c.otherOffset5[0] = 60.f;
  c.otherOffset5[1] = 90.f;
  ASSERT_EQ(impl.Init(1, 4, c, 640, 480), 0);
  EXPECT_EQ(impl.m_freq1.frequency, 60000000);
  EXPECT_EQ(impl.m_freq2.frequency, 90000000);
  EXPECT_EQ(impl.m_freq1.range, 2500);
  EXPECT_FLOAT_EQ(impl.m_freq1.scale, 1.f);

  c.otherOffset5Count = 4;
  c.otherOffset5[0] = 0.f;  // frequencies of the mode stay
  // Entries 2 and 3 scale the two frequencies independently of the frequency entries.
  c.otherOffset5[2] = 1.01f;
  c.otherOffset5[3] = 1.02f;
  ASSERT_EQ(impl.Init(1, 4, c, 640, 480), 0);
  EXPECT_EQ(impl.m_freq1.frequency, 80000000);
  EXPECT_EQ(impl.m_freq2.frequency, 100000000);
  EXPECT_FLOAT_EQ(impl.m_freq1.scale, 1.01f);
  EXPECT_FLOAT_EQ(impl.m_freq2.scale, 1.02f);

  // A count beyond the array is taken as 256; the first four entries still apply.
  c.otherOffset5Count = 100000;
  ASSERT_EQ(impl.Init(1, 4, c, 640, 480), 0);
  EXPECT_FLOAT_EQ(impl.m_freq2.scale, 1.02f);
  // A negative count means no entries.
  c.otherOffset5Count = -3;
  ASSERT_EQ(impl.Init(1, 4, c, 640, 480), 0);
  // With no entries, both scales fall back to 1.
  EXPECT_FLOAT_EQ(impl.m_freq2.scale, 1.f);

  // A device type without a single-frequency setting works with an override.
  c.otherOffset5Count = 2;
  c.otherOffset5[0] = 50.f;
  c.otherOffset5[1] = 50.f;
  // Type 2 in mode 5 is refused without this override (see kRejects); 50 MHz gives 3000 mm.
  ASSERT_EQ(impl.Init(2, 5, c, 640, 480), 0);
  EXPECT_EQ(impl.m_freq1.frequency, 50000000);
  EXPECT_EQ(impl.m_freq1.range, 3000);
}

TEST(InitOverrides, SecondInitKeepsNothingOfTheFirst) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord first = CleanCalibration(4, "FIRST");
  first.otherOffset5Count = 4;
  const float v[4] = {60.f, 90.f, 1.5f, 2.5f};
  std::copy(v, v + 4, first.otherOffset5);
  first.wigglingError80Count = 3;
  first.wigglingError80[0] = 9.f;
  // The first Init sets frequencies, scales, wiggling and colour rays that the second Init must
  // reset.
  ASSERT_EQ(impl.Init(4, 4, first, 640, 480), 0);
  const float* firstRays = impl.m_rayX.get();
  EXPECT_NE(impl.m_colorRayX, nullptr);

  // A different model, serial and size, so every field checked below must come from this call
  // alone.
  ASSERT_EQ(impl.Init(1, 4, CleanCalibration(1, "SECOND"), 320, 240), 0);
  EXPECT_EQ(impl.m_freq1.frequency, 80000000);
  EXPECT_EQ(impl.m_freq2.frequency, 100000000);
  EXPECT_FLOAT_EQ(impl.m_freq1.scale, 1.f);
  EXPECT_FLOAT_EQ(impl.m_freq2.scale, 1.f);
  EXPECT_EQ(impl.m_freq1.wigglingCount, 0);
  EXPECT_EQ(impl.m_freq1.wigglingTable[0], 0.f);
  EXPECT_EQ(impl.m_freq1.serialNumber, "SECOND");
  EXPECT_EQ(impl.m_colorRayX, nullptr);  // only the second model has colour rays
  EXPECT_EQ(impl.m_tableWidth, 320);
  EXPECT_EQ(impl.m_depthMapX.cols, 320);
  EXPECT_FALSE(impl.m_colorMapX.empty());  // colour maps of the earlier Init stay
  (void)firstRays;  // freed: LeakSanitizer reports the first tables if they leak
}

TEST(InitOffsets, GlobalOffsetOfTheFirstFrequencyIsScaledToMillimetres) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  // Magnitudes below 100 are multiplied by 1000, while 100 and -100 stay as given; only the first
  // frequency's offset is scaled.
  const struct {
    float in, expected;
  } cases[] = {{0.5f, 500.f}, {150.f, 150.f}, {-99.5f, -99500.f}, {100.f, 100.f}, {-100.f, -100.f}};
  for (const auto& k : cases) {
    CalibrationRecord c = CleanCalibration();
    c.globalOffset80 = k.in;
    c.globalOffset100 = 0.5f;
    ASSERT_EQ(impl.Init(1, 4, c, 320, 240), 0);
    EXPECT_FLOAT_EQ(impl.m_freq1.globalOffset, k.expected) << k.in;
    EXPECT_FLOAT_EQ(impl.m_freq2.globalOffset, 0.5f);
    EXPECT_FLOAT_EQ(impl.m_calibration.globalOffset80, k.in);  // the record keeps its value
  }
  CalibrationRecord c = CleanCalibration();
  c.globalOffset80 = kNaN;
  ASSERT_EQ(impl.Init(1, 4, c, 320, 240), 0);
  // NaN fails every comparison, so it is neither scaled nor refused.
  EXPECT_TRUE(std::isnan(impl.m_freq1.globalOffset));
}

TEST(InitWiggling, TableHoldsTheValuesTwiceAndTheStepFollowsTheCount) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord c = CleanCalibration();
  c.wigglingError80Count = 3;
  c.wigglingError80[0] = 5.f;
  c.wigglingError80[1] = -2.f;
  c.wigglingError80[2] = 7.f;
  c.wigglingError100Count = 21;
  for (int i = 0; i < 21; ++i) c.wigglingError100[i] = static_cast<float>(i);
  ASSERT_EQ(impl.Init(1, 4, c, 320, 240), 0);
  // The three values repeated once and then zero: the table is the list written twice in a row.
  const float expected[7] = {5.f, -2.f, 7.f, 5.f, -2.f, 7.f, 0.f};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(impl.m_freq1.wigglingTable[i], expected[i]) << i;
  EXPECT_EQ(impl.m_freq1.wigglingCount, 3);
  // Counts 3 and 20 both give a step of 0.01, while 21 gives 0.02.
  EXPECT_FLOAT_EQ(impl.m_freq1.wigglingStep, 0.01f);
  EXPECT_EQ(impl.m_freq2.wigglingCount, 21);
  EXPECT_FLOAT_EQ(impl.m_freq2.wigglingStep, 0.02f);
  // Index 21 + 20 is the last entry of the second copy.
  EXPECT_EQ(impl.m_freq2.wigglingTable[21 + 20], 20.f);

  c.wigglingError80Count = 20;
  ASSERT_EQ(impl.Init(1, 4, c, 320, 240), 0);
  EXPECT_FLOAT_EQ(impl.m_freq1.wigglingStep, 0.01f);
}

TEST(InitWiggling, CountsOutsideTheLimitsAreClamped) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord c = CleanCalibration();
  c.wigglingError80Count = 200;  // only 128 fit twice into 256 entries
  for (int i = 0; i < 256; ++i) c.wigglingError80[i] = static_cast<float>(i + 1);
  c.wigglingError100Count = -7;
  c.wigglingError100[0] = 42.f;
  ASSERT_EQ(impl.Init(1, 4, c, 320, 240), 0);
  EXPECT_EQ(impl.m_freq1.wigglingCount, 128);
  // Values are i + 1, so index 127 holds 128 and index 128 starts the second copy at 1.
  EXPECT_EQ(impl.m_freq1.wigglingTable[127], 128.f);
  EXPECT_EQ(impl.m_freq1.wigglingTable[128], 1.f);
  EXPECT_EQ(impl.m_freq1.wigglingTable[255], 128.f);
  EXPECT_EQ(impl.m_freq2.wigglingCount, 0);
  // A negative count copies nothing, even though wigglingError100[0] holds 42.
  EXPECT_EQ(impl.m_freq2.wigglingTable[0], 0.f);
  EXPECT_FLOAT_EQ(impl.m_freq2.wigglingStep, 0.01f);
  // The serial text after the table is intact.
  EXPECT_EQ(impl.m_freq1.serialNumber, "SN1");
}

TEST(InitFitting, TablesFollowThePolynomial) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord c = CleanCalibration();
  ASSERT_EQ(impl.Init(1, 4, c, 640, 480), 0);
  // With all fitting coefficients zero, the first, centre and last pixels are all zero.
  for (int p : {0, 1, 640 * 240 + 320, 640 * 480 - 1}) {
    EXPECT_EQ(impl.m_fittingOffset1[p], 0.f);
    EXPECT_EQ(impl.m_fittingOffset2[p], 0.f);
  }

  c.fitting80[0] = 1.5f;
  const float c100[6] = {-2.f, 0.5f, 0.25f, 0.125f, -0.0625f, 0.03125f};
  std::copy(c100, c100 + 6, c.fitting100);
  ASSERT_EQ(impl.Init(1, 4, c, 640, 480), 0);
  // Samples every 997th pixel. x and y are column and row in hundreds of pixels, and the
  // polynomial result is multiplied by 100, so the constant 1.5 gives 150 everywhere.
  for (int p = 0; p < 640 * 480; p += 997) {
    ASSERT_EQ(impl.m_fittingOffset1[p], 150.f) << p;
    const double x = (p % 640) / 100.0, y = (p / 640) / 100.0;
    const double expected =
        (c100[0] + c100[1] * x + c100[2] * y + c100[3] * x * x + c100[4] * x * y + c100[5] * y * y) * 100;
    ASSERT_NEAR(impl.m_fittingOffset2[p], expected, 1e-3) << p;
  }
}

TEST(InitTables, RadialFactorTurnsRayDistanceIntoZ) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  CalibrationRecord c = CleanCalibration();  // no distortion: rays are the pinhole rays
  ASSERT_EQ(impl.Init(1, 4, c, 640, 480), 0);
  for (int p : {0, 639, 640 * 240 + 320, 640 * 479}) {
    // Pinhole ray of the pixel for cx 320, cy 240 and focal length 560.
    const double x = (p % 640 - 320.0) / 560.0, y = (p / 640 - 240.0) / 560.0;
    EXPECT_NEAR(impl.m_radialToZ[p], 1.0 / std::sqrt(x * x + y * y + 1.0), 1e-6) << p;
  }
  // The centre pixel's ray is the axis itself, so the factor is exactly 1.
  EXPECT_EQ(impl.m_radialToZ[640 * 240 + 320], 1.f);
}

// Intrinsics before and after CorrectIntrinsics for one model and size.
struct IntrinsicsCase {
  int deviceType, width, height;
  float fx, fy, cx, cy;
  float fxOut, fyOut, cxOut, cyOut;
};

TEST(CorrectIntrinsics, DoublesBelowAndHalvesAboveTheModelBounds) {
  // Each of fx, fy, cx and cy is checked on its own: a value below its bound is doubled and one
  // above is halved once (700 gives 350, not 175). The bounds depend on model and size, and types
  // 2 and 7 are left as given.
  const IntrinsicsCase cases[] = {
      {1, 640, 480, 300.f, 560.f, 320.f, 240.f, 600.f, 560.f, 320.f, 240.f},
      {1, 640, 480, 700.f, 448.f, 100.f, 300.f, 350.f, 448.f, 200.f, 150.f},
      {1, 640, 480, 640.f, 100.f, 256.f, 264.f, 640.f, 200.f, 256.f, 264.f},  // bounds themselves stay
      {1, 320, 240, 200.f, 330.f, 127.f, 133.f, 400.f, 165.f, 254.f, 66.5f},
      {4, 640, 480, 200.f, 500.f, 320.f, 240.f, 400.f, 250.f, 320.f, 240.f},
      {4, 640, 480, 336.f, 416.f, 352.f, 192.f, 336.f, 416.f, 352.f, 192.f},
      {4, 320, 240, 160.f, 210.f, 180.f, 90.f, 320.f, 105.f, 90.f, 180.f},
      {2, 640, 480, 10.f, 5000.f, 1.f, 1000.f, 10.f, 5000.f, 1.f, 1000.f},  // no correction
      {7, 640, 480, 10.f, 5000.f, 1.f, 1000.f, 10.f, 5000.f, 1.f, 1000.f},
  };
  for (const auto& k : cases) {
    CalibrationRecord r;
    r.depth.fx = k.fx;
    r.depth.fy = k.fy;
    r.depth.cx = k.cx;
    r.depth.cy = k.cy;
    // Called directly on a local record, so no Init and no working directory are needed.
    Impl().CorrectIntrinsics(k.deviceType, r, k.width, k.height);
    SCOPED_TRACE(::testing::Message() << "type " << k.deviceType << " " << k.width << "x" << k.height);
    EXPECT_EQ(r.depth.fx, k.fxOut);
    EXPECT_EQ(r.depth.fy, k.fyOut);
    EXPECT_EQ(r.depth.cx, k.cxOut);
    EXPECT_EQ(r.depth.cy, k.cyOut);
  }
}

TEST(CorrectIntrinsics, InitStoresTheCorrectedRecordAndLeavesTheCallers) {
  kvtest::TempWorkDir dir;
  CalibrationRecord c = CleanCalibration();
  c.depth.fx = 300.f;
  ASSERT_EQ(Impl().Init(1, 4, c, 640, 480), 0);
  EXPECT_EQ(Impl().m_calibration.depth.fx, 600.f);
  // Init corrects its own copy: the caller's record keeps fx 300 and the width from
  // CleanCalibration, and its colour width stays 0 while the stored one becomes 1920.
  EXPECT_EQ(c.depth.fx, 300.f);
  EXPECT_EQ(c.depth.width, 640);
  EXPECT_EQ(c.color.width, 0);
}

// ---- calls Init rejects: nothing of the previous state changes ----

struct RejectCase {
  // Case label shown by SCOPED_TRACE.
  const char* what;
  int deviceType, streamMode, width, height;
  // Plain function pointer; the captureless lambdas in kRejects convert to it.
  void (*edit)(CalibrationRecord&);
};

void NoEdit(CalibrationRecord&) {}
// Overrides only the two frequencies, in MHz.
void Override(CalibrationRecord& c, float a, float b) {
  c.otherOffset5Count = 2;
  c.otherOffset5[0] = a;
  c.otherOffset5[1] = b;
}
// Sets only the scales; the frequency entries stay 0, so the mode's frequencies apply.
void Scales(CalibrationRecord& c, float a, float b) {
  c.otherOffset5Count = 4;
  c.otherOffset5[2] = a;
  c.otherOffset5[3] = b;
}

// Each case breaks one check: model, mode or size; a frequency override that truncates to 0 Hz
// (1e-7 MHz is 0.1 Hz), is negative, is NaN, exceeds 32 bits (5000 MHz), equals the other or lies
// too close to it; a scale that is zero or not finite; or intrinsics that are zero or not finite.
// For fx 0, doubling still gives 0.
const RejectCase kRejects[] = {
    {"device type 0", 0, 4, 640, 480, NoEdit},
    {"device type 3", 3, 4, 640, 480, NoEdit},
    {"device type -1", -1, 4, 640, 480, NoEdit},
    {"stream mode 0", 4, 0, 640, 480, NoEdit},
    {"stream mode 6", 4, 6, 640, 480, NoEdit},
    {"width 0", 4, 4, 0, 480, NoEdit},
    {"negative height", 4, 4, 640, -480, NoEdit},
    {"oversized", 4, 4, 100000, 100000, NoEdit},
    {"no single frequency for type 2", 2, 5, 640, 480, NoEdit},
    {"override truncates to 0 Hz", 4, 4, 640, 480, [](CalibrationRecord& c) { Override(c, 1e-7f, 90.f); }},
    {"negative override", 4, 4, 640, 480, [](CalibrationRecord& c) { Override(c, -60.f, 90.f); }},
    {"NaN override", 4, 4, 640, 480, [](CalibrationRecord& c) { Override(c, kNaN, 90.f); }},
    {"override beyond 32 bits", 4, 4, 640, 480, [](CalibrationRecord& c) { Override(c, 5000.f, 90.f); }},
    {"equal frequencies", 4, 4, 640, 480, [](CalibrationRecord& c) { Override(c, 90.f, 90.f); }},
    {"combined range beyond 32 bits", 4, 4, 640, 480, [](CalibrationRecord& c) { Override(c, 80.f, 80.000008f); }},
    {"scale 0", 4, 4, 640, 480, [](CalibrationRecord& c) { Scales(c, 0.f, 1.f); }},
    {"scale NaN", 4, 5, 640, 480, [](CalibrationRecord& c) { Scales(c, 1.f, kNaN); }},
    {"scale infinite", 4, 4, 640, 480, [](CalibrationRecord& c) { Scales(c, kInf, 1.f); }},
    {"fx 0", 4, 4, 640, 480, [](CalibrationRecord& c) { c.depth.fx = 0.f; }},
    {"fy 0 without correction", 2, 4, 640, 480, [](CalibrationRecord& c) { c.depth.fy = 0.f; }},
    {"fx NaN", 1, 4, 640, 480, [](CalibrationRecord& c) { c.depth.fx = kNaN; }},
    {"fy infinite", 1, 4, 640, 480, [](CalibrationRecord& c) { c.depth.fy = kInf; }},
    {"cx infinite", 1, 4, 640, 480, [](CalibrationRecord& c) { c.depth.cx = -kInf; }},
    {"k1 NaN", 1, 4, 640, 480, [](CalibrationRecord& c) { c.depth.k1 = kNaN; }},
};

TEST(InitRejects, BadCallsReturnMinusOneAndKeepThePreviousState) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  // A known good state with distinct scales, so any partial overwrite by a refused call shows.
  CalibrationRecord good = CleanCalibration(4, "GOOD");
  good.otherOffset5Count = 4;
  good.otherOffset5[2] = 1.25f;
  good.otherOffset5[3] = 1.5f;
  ASSERT_EQ(impl.Init(4, 4, good, 320, 240), 0);
  // Table addresses are compared after each refusal, because a rebuilt table would have a new
  // address.
  const float* rays = impl.m_rayX.get();
  const float* colorRays = impl.m_colorRayX.get();
  const float* fitting = impl.m_fittingOffset1.get();
  const float* radial = impl.m_radialToZ.get();
  const std::string workDir = impl.m_workDir;
  impl.m_workDir = "marker";  // Init rereads the folder only when it succeeds

  for (const RejectCase& k : kRejects) {
    SCOPED_TRACE(k.what);
    // The fixture's intrinsics fit the model's bounds, so each case fails only because of its
    // edit.
    CalibrationRecord bad = CleanCalibration(k.deviceType == 4 ? 4 : 1, "BAD");
    k.edit(bad);
    EXPECT_EQ(impl.Init(k.deviceType, k.streamMode, bad, k.width, k.height), -1);
    EXPECT_EQ(impl.m_deviceType, 4);
    EXPECT_EQ(impl.m_streamMode, 4);
    EXPECT_EQ(impl.m_calibration.serialNumber, "GOOD");
    EXPECT_EQ(impl.m_calibration.depth.width, 320);
    EXPECT_TRUE(impl.m_initialised);
    EXPECT_EQ(impl.m_rayX.get(), rays);
    EXPECT_EQ(impl.m_colorRayX.get(), colorRays);
    EXPECT_EQ(impl.m_fittingOffset1.get(), fitting);
    EXPECT_EQ(impl.m_radialToZ.get(), radial);
    EXPECT_EQ(impl.m_tableWidth, 320);
    EXPECT_EQ(impl.m_tableHeight, 240);
    EXPECT_EQ(impl.m_width, 320);
    EXPECT_EQ(impl.m_height, 240);
    EXPECT_EQ(impl.m_scale, 1);
    EXPECT_EQ(impl.m_freq1.frequency, 80000000);
    EXPECT_FLOAT_EQ(impl.m_freq2.scale, 1.5f);
    EXPECT_EQ(impl.m_workDir, "marker");
  }
  // No refused call writes a calibration file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "paraments_calibBAD.txt"));
  (void)workDir;
}

TEST(InitRejects, RejectedFirstInitLeavesNoTables) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  // Type 9 is refused on a fresh instance, which must keep its constructed values.
  EXPECT_EQ(impl.Init(9, 4, CleanCalibration(), 640, 480), -1);
  EXPECT_FALSE(impl.m_initialised);
  EXPECT_EQ(impl.m_rayX, nullptr);
  EXPECT_EQ(impl.m_deviceType, 0);
  EXPECT_EQ(impl.m_streamMode, 0);
  EXPECT_EQ(impl.m_tableWidth, 0);
  EXPECT_TRUE(impl.m_depthMapX.empty());
  EXPECT_EQ(dir.EntryCount(), 0u);
}

TEST(InitProbe, OffsetFileInTheWorkingDirectoryIsNoted) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  ASSERT_EQ(impl.Init(1, 4, CleanCalibration(), 320, 240), 0);
  // s_offsetFileSeen stays 0 until an Init finds offset.txt.
  EXPECT_EQ(kvapi::s_offsetFileSeen.load(), 0);
  // m_workDir holds the current directory, compared by file identity because the path text can
  // differ.
  EXPECT_TRUE(std::filesystem::equivalent(impl.m_workDir, dir.path()));
  { std::ofstream(dir.path() / "offset.txt") << "offset = {1,2,3}\n"; }
  ASSERT_EQ(impl.Init(1, 4, CleanCalibration(), 320, 240), 0);
  EXPECT_EQ(kvapi::s_offsetFileSeen.load(), 1);
  std::filesystem::remove(dir.path() / "offset.txt");
  ASSERT_EQ(impl.Init(1, 4, CleanCalibration(), 320, 240), 0);
  EXPECT_EQ(kvapi::s_offsetFileSeen.load(), 1);  // never cleared
}

// Init only notes an "offset.txt" that is a regular file. A named pipe of that
// name is not opened (the open would wait for a writer, and the stream start
// with it); a folder of that name does not count either.
TEST(InitProbe, OffsetFileThatIsNotARegularFileIsNotNoted) {
  kvtest::TempWorkDir dir;
  ReconstructionImpl& impl = Impl();
  {
    kvtest::ScopedFifo fifo(dir.path() / "offset.txt");
    // -2 is neither of Init's results, so a call that never finished stays visible.
    int result = -2;
    EXPECT_TRUE(fifo.ReturnsWithin([&] { result = impl.Init(1, 4, CleanCalibration(), 320, 240); },
                                   std::chrono::seconds(20)))
        << "Init waited on the named pipe";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(kvapi::s_offsetFileSeen.load(), 0);
  }
  // A directory of the same name must not set the flag either.
  std::filesystem::create_directory(dir.path() / "offset.txt");
  ASSERT_EQ(impl.Init(1, 4, CleanCalibration(), 320, 240), 0);
  EXPECT_EQ(kvapi::s_offsetFileSeen.load(), 0);
}

}  // namespace
