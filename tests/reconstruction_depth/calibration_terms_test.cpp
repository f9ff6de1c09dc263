// Calibration terms of RawToDepth checked against a reference written here
// from the conversion's formulas (not the library's helpers): the second
// model's temperature drift, the wiggling step of dual-frequency depth and
// the depth offset in either mode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "depth_test_support.h"

using namespace depthtest;

namespace {

// A 640x480 camera whose principal point is the pixel (240, 320), so that
// pixel's radial factor is exactly 1.
Camera Centred(int device) {
  Camera c;
  c.device = device;
  c.mode = kvapi::KV_TOF_D;
  c.fx = c.fy = device == kvapi::OSKEN_TOF ? 380.f : 560.f;
  c.cx = 320.f;
  c.cy = 240.f;
  return c;
}
constexpr int kRow = 240, kCol = 320;

// ---- Reference -----------------------------------------------------------

// One frequency as the conversion sees it.
struct RefSlot {
  explicit RefSlot(double f) : frequency(f) {}
  double frequency;
  double drift = 0;                // temperature offset, mm
  std::vector<float> wiggling;     // the calibration's values (may be empty)
  double MmPerRadian() const { return static_cast<float>(300000000.0 / (frequency * 12.566370612) * 1000); }
  int Range() const { return static_cast<int>(300000000.0 / (2 * frequency) * 1000); }
  // 0.01 for 20 values or fewer, else 0.02.
  double OwnStep() const { return wiggling.size() <= 20 ? 0.01 : 0.02; }
};

double WrapOnce(double d, double range) {
  if (d < 0) return d + range;
  if (d > range) return d - range;
  return d;
}

// Distance of one slot before unwrapping (no global offset, fitting or scale).
double SlotDistance(double phase, const RefSlot& s, double step) {
  const double range = s.Range();
  double d = WrapOnce(phase * s.MmPerRadian() - s.drift, range);
  if (!s.wiggling.empty()) {
    const int n = static_cast<int>(s.wiggling.size());
    const double x = d * step;
    const int k = static_cast<int>(x);
    const double f = x - k;
    const int k2 = f > 0 ? k + 1 : k;
    // The table repeats itself after n values.
    d -= std::trunc(f * s.wiggling[k2 % n] + (1 - f) * s.wiggling[k % n]);
  }
  return WrapOnce(d, range);
}

// Depth of a dual-frequency pixel whose radial factor is 1.
double DualDepth(double phase1, double phase2, const RefSlot& s1, const RefSlot& s2, double step,
                 double depthOffset = 0) {
  double d1 = SlotDistance(phase1, s1, step);
  double d2 = SlotDistance(phase2, s2, step);
  if (d1 == 0 || d2 == 0) return 0;
  const long long f1 = static_cast<long long>(s1.frequency), f2 = static_cast<long long>(s2.frequency);
  const long long q1 = f1 / (f1 - f2), q2 = f2 / (f1 - f2);
  const double rc = static_cast<double>(f1 / std::llabs(f1 - f2) * s1.Range());
  const double m = WrapOnce(d1 * q1 - d2 * q2, rc);
  d1 += std::trunc((m - d1) / s1.Range() + 0.5) * s1.Range();
  d2 += std::trunc((m - d2) / s2.Range() + 0.5) * s2.Range();
  auto wrapCombined = [rc](double d) { return d < 0 ? d + rc : (d >= rc ? d - rc : d); };
  d1 = wrapCombined(d1);
  d2 = wrapCombined(d2);
  if (std::fabs(d1 - d2) > 200) return 0;
  return std::trunc(depthOffset + (d1 + d2) * 0.5);
}

// A dual-frequency frame whose centre pixel carries the phases nearest to the
// wrapped distances d80 and d100; phase1 and phase2 receive the phases the
// frame really holds.
RawFrame CentreFrame(int device, double d80, double d100, double* phase1, double* phase2) {
  RawFrame f(device, kvapi::KV_TOF_D, 640, 480);
  const Pair p1 = PairForPhase(PhaseForWrappedDistance(d80, kMmPerRadian80));
  const Pair p2 = PairForPhase(PhaseForWrappedDistance(d100, kMmPerRadian100));
  f.SetDual(kRow, kCol, p1, p2);
  *phase1 = std::atan2(double(p1.q), double(p1.i));
  *phase2 = std::atan2(double(p2.q), double(p2.i));
  return f;
}

class CalibrationTerms : public ::testing::Test {
 protected:
  // Converts the frame with a fresh library instance and the calibration.
  uint16_t CentreDepth(const Camera& c, const kvapi::CalibrationRecord& cal, const RawFrame& f) {
    kvtest::OwnedImpl owned;
    InitOrFail(owned.impl, c, cal);
    owned.impl.SetFilterEnabled(false);
    return Depth(owned.impl, f.samples(), c.width, c.height)[kRow * c.width + kCol];
  }
  TempWorkDir dir_;
};

// ---- Second model: temperature drift ---------------------------------------

// Temperature words: the whole degrees in sample 26, 1/256 degrees in 28.
void SetSecondModelTemperature(RawFrame& f, int whole, int fraction) {
  f.SetWord(26, static_cast<uint16_t>(whole << 2));
  f.SetWord(28, static_cast<uint16_t>(fraction << 2));
}

// Drift values outside -50..200 mm are replaced by 45 and 65 mm.
double Plausible(double drift, double replacement) { return drift < -50 || drift > 200 ? replacement : drift; }

TEST_F(CalibrationTerms, SecondModelBuiltInDriftWhenTheLeadingCoefficientIsNotPositive) {
  const Camera c = Centred(kvapi::OSKEN_TOF);
  const struct {
    int whole, fraction;
    double t;  // the temperature the words stand for (above 100: 30)
  } temps[] = {{0, 0, 0}, {25, 0, 25}, {60, 128, 60.5}, {90, 0, 90}, {120, 0, 30}};
  for (const float lead : {0.f, -1.f, 1e-7f}) {
    for (const auto& k : temps) {
      SCOPED_TRACE(testing::Message() << "leading coefficient " << lead << ", " << k.t << " degrees");
      kvapi::CalibrationRecord cal = NeutralCalibration(c);
      // Coefficients that would give a large drift if they were used.
      cal.tempOffset80[0] = lead;
      cal.tempOffset80[2] = 3;
      cal.tempOffset100[0] = 1e-4f;
      cal.tempOffset100[2] = 3;
      double phase1, phase2;
      RawFrame f = CentreFrame(c.device, 1000, 1000, &phase1, &phase2);
      SetSecondModelTemperature(f, k.whole, k.fraction);
      const double t = k.t;
      RefSlot s1(80e6), s2(100e6);
      s1.drift = Plausible(0.0219 * t * t - 0.0001 * t * t * t + 0.7757 * t - 33.215, 45);
      s2.drift = Plausible(0.0241 * t * t - 0.0002 * t * t * t + 1.4359 * t - 50.1098, 65);
      const double expected = DualDepth(phase1, phase2, s1, s2, 0.01);
      EXPECT_NEAR(CentreDepth(c, cal, f), expected, 1.0);
    }
  }
}

// With its own polynomials, a second-model calibration whose constant term of
// the first frequency is exactly 0 has -33.215 mm and -50.1098 mm added.
TEST_F(CalibrationTerms, SecondModelConstantsAddedWhenTheFirstConstantIsZero) {
  const Camera c = Centred(kvapi::OSKEN_TOF);
  const struct {
    const char* name;
    float c80[4], c100[4];
    bool constantsAdded;
  } cases[] = {
      {"first constant 0", {1e-5f, 0, 1, 0}, {0, 0, 2, 5}, true},
      {"first constant 0.5", {1e-5f, 0, 1, 0.5f}, {0, 0, 2, 5}, false},
      {"second constant 0 alone adds nothing", {1e-5f, 0.001f, 1, -2}, {1e-5f, 0, 2, 0}, false},
      {"negative first constant", {1e-5f, 0, 1, -3}, {0, 0.01f, 2, 5}, false},
  };
  for (const auto& k : cases) {
    for (const double t : {25.0, 60.5}) {
      SCOPED_TRACE(testing::Message() << k.name << ", " << t << " degrees");
      kvapi::CalibrationRecord cal = NeutralCalibration(c);
      for (int i = 0; i < 4; ++i) {
        cal.tempOffset80[i] = k.c80[i];
        cal.tempOffset100[i] = k.c100[i];
      }
      double phase1, phase2;
      RawFrame f = CentreFrame(c.device, 1000, 1000, &phase1, &phase2);
      SetSecondModelTemperature(f, static_cast<int>(t), static_cast<int>((t - std::floor(t)) * 256));
      RefSlot s1(80e6), s2(100e6);
      const double a = k.c80[0], b = k.c80[1], cc = k.c80[2], d = k.c80[3];
      double o1 = b * t * t + a * t * t * t + cc * t + d;
      double o2 = k.c100[0] * t * t * t + k.c100[1] * t * t + k.c100[2] * t + k.c100[3];
      if (k.constantsAdded) {
        o1 -= 33.215;
        o2 -= 50.1098;
      }
      s1.drift = Plausible(o1, 45);
      s2.drift = Plausible(o2, 65);
      const double expected = DualDepth(phase1, phase2, s1, s2, 0.01);
      EXPECT_NEAR(CentreDepth(c, cal, f), expected, 1.0);
    }
  }
}

// ---- Dual frequency: the second frequency's wiggling step serves both -------

TEST_F(CalibrationTerms, DualFrequencyWigglingUsesTheSecondFrequencysStep) {
  const Camera c = Centred(kvapi::MIREL);
  // A wiggling table rising 4 mm per entry makes the correction 4 * d * step,
  // so a wrong step moves the first frequency's distance by tens of mm.
  auto rising = [](int n) {
    std::vector<float> v(n);
    for (int k = 0; k < n; ++k) v[k] = 4.f * k;
    return v;
  };
  const struct {
    const char* name;
    int count80, count100;
    bool rising80;  // which table rises; the other is all zeros
  } cases[] = {
      {"own step 0.02, second 0.01", 39, 20, true},
      {"own step 0.01, second 0.02", 20, 39, true},
      {"second table rising, steps 0.02 and 0.01", 39, 20, false},
  };
  // Wrapped distances of scenes at 1012 mm and at 3100 mm (beyond both
  // single ranges).
  const double scenes[][2] = {{1012, 1012}, {1225, 100}};
  for (const auto& k : cases) {
    for (const auto& scene : scenes) {
      SCOPED_TRACE(testing::Message() << k.name << ", wrapped " << scene[0] << "/" << scene[1]);
      RefSlot s1(80e6), s2(100e6);
      s1.wiggling = k.rising80 ? rising(k.count80) : std::vector<float>(k.count80, 0.f);
      s2.wiggling = k.rising80 ? std::vector<float>(k.count100, 0.f) : rising(k.count100);
      kvapi::CalibrationRecord cal = NeutralCalibration(c);
      cal.wigglingError80Count = k.count80;
      cal.wigglingError100Count = k.count100;
      for (int i = 0; i < k.count80; ++i) cal.wigglingError80[i] = s1.wiggling[i];
      for (int i = 0; i < k.count100; ++i) cal.wigglingError100[i] = s2.wiggling[i];

      double phase1, phase2;
      const RawFrame f = CentreFrame(c.device, scene[0], scene[1], &phase1, &phase2);
      const double expected = DualDepth(phase1, phase2, s1, s2, s2.OwnStep());
      if (k.rising80) {
        // The case tells the two steps apart.
        const double ownStep = DualDepth(phase1, phase2, s1, s2, s1.OwnStep());
        ASSERT_GT(std::fabs(ownStep - expected), 5.0);
      }
      EXPECT_NEAR(CentreDepth(c, cal, f), expected, 1.0);
    }
  }
}

// ---- Depth offset: added in dual-frequency mode only -----------------------

TEST_F(CalibrationTerms, DepthOffsetAppliesToDualFrequencyOnly) {
  const struct {
    const char* name;
    int device, mode, width, height;
    bool offsetApplies;
  } cases[] = {
      {"first model, dual", kvapi::MIREL, kvapi::KV_TOF_D, 640, 480, true},
      {"second model, dual", kvapi::OSKEN_TOF, kvapi::KV_TOF_D, 640, 480, true},
      {"first model, single", kvapi::MIREL, kvapi::KV_TOF_S, 320, 240, false},
      {"second model, single 320", kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 320, 240, false},
      {"second model, single 640", kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 640, 480, false},
  };
  const uint16_t z = 1700;
  for (const auto& k : cases) {
    for (const int offset : {0, 300, -250}) {
      SCOPED_TRACE(testing::Message() << k.name << ", depth offset " << offset);
      const Camera c = OffCentreCamera(k.device, k.mode, k.width, k.height);
      kvapi::CalibrationRecord cal = NeutralCalibration(c);
      cal.depthOffset = offset;
      kvtest::OwnedImpl owned;
      InitOrFail(owned.impl, c, cal);
      owned.impl.SetFilterEnabled(false);
      // A flat wall at z mm, encoded for this camera.
      const std::vector<uint16_t> wall(static_cast<size_t>(k.width) * k.height, z);
      const std::vector<uint16_t> raw = kvsim::TofEncoder(EncoderConfig(c)).encode(wall);
      const std::vector<uint16_t> depth = Depth(owned.impl, raw, k.width, k.height);
      const double expected = z + (k.offsetApplies ? offset : 0);
      for (const auto& [i, j] : {std::pair<int, int>{k.height / 2, k.width / 2}, {k.height - 3, 5}, {10, k.width - 7}}) {
        EXPECT_NEAR(depth[static_cast<size_t>(i) * k.width + j], expected, 1.0) << "pixel " << i << "," << j;
      }
    }
  }
}

}  // namespace
