// RawToDepth: worked examples and the edge cases that catch real faults
// (unwrapping, disagreement, saturation, thresholds, temperature, bad input).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "depth_test_support.h"

using namespace depthtest;

namespace {

// A 640x480 first-model dual-frequency camera whose principal point is a
// whole pixel, so that pixel's radial factor is exactly 1.
Camera CentredCamera(int device = kvapi::MIREL, int mode = kvapi::KV_TOF_D, int w = 640, int h = 480) {
  Camera c;
  c.device = device;
  c.mode = mode;
  c.width = w;
  c.height = h;
  const float s = w / 640.f;
  c.fx = c.fy = (device == kvapi::OSKEN_TOF ? 380.f : 560.f) * s;
  c.cx = 320.f * s;
  c.cy = 240.f * s;
  return c;
}

class RawToDepthTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<TempWorkDir>(); }
  void Start(const Camera& c, const kvapi::CalibrationRecord& cal) {
    cam_ = c;
    InitOrFail(impl_, c, cal);
    impl_.SetFilterEnabled(false);
  }
  void Start(const Camera& c) { Start(c, NeutralCalibration(c)); }
  uint16_t Pixel(const RawFrame& f, int i, int j) {
    return Depth(impl_, f.samples(), cam_.width, cam_.height)[static_cast<size_t>(i) * cam_.width + j];
  }
  // A flat wall at depth z encoded for the current camera.
  std::vector<uint16_t> Wall(uint16_t z, int flip = 0) {
    std::vector<uint16_t> d(static_cast<size_t>(cam_.width) * cam_.height, z);
    return kvsim::TofEncoder(EncoderConfig(cam_, flip)).encode(d);
  }

  std::unique_ptr<TempWorkDir> dir_;
  kvtest::OwnedImpl owned_;
  kvapi::ReconstructionImpl& impl_ = owned_.impl;
  Camera cam_;
};

// 1225 mm in the 80 MHz slot and 100 mm in the 100 MHz slot are the wrapped
// views of 3100 mm, beyond both single ranges.
TEST_F(RawToDepthTest, UnwrapsTheWorkedExample) {
  Start(CentredCamera());
  RawFrame f(kvapi::MIREL, kvapi::KV_TOF_D, 640, 480);
  f.SetWrappedDistances(240, 320, 1225, 100);
  EXPECT_NEAR(Pixel(f, 240, 320), 3100, 1);
}

// Unwrapped estimates more than 200 mm apart are rejected; closer ones pass.
// 1500/1299 and 1500/1301 (80/100 MHz) stay unwrapped as they are.
TEST_F(RawToDepthTest, RejectsFrequenciesThatDisagreeByMoreThan200mm) {
  Start(CentredCamera());
  struct {
    double d80, d100;
    int expected;  // -1: non-zero
  } cases[] = {{1500, 1298, 0}, {1500, 1302, -1}, {1500.6, 1299.4, 0}, {1500, 1300.6, -1}};
  for (const auto& c : cases) {
    RawFrame f(kvapi::MIREL, kvapi::KV_TOF_D, 640, 480);
    f.SetWrappedDistances(240, 320, c.d80, c.d100, 900);
    const uint16_t got = Pixel(f, 240, 320);
    if (c.expected == 0) {
      EXPECT_EQ(got, 0) << c.d80 << "/" << c.d100;
    } else {
      EXPECT_NEAR(got, (c.d80 + c.d100) / 2, 1) << c.d80 << "/" << c.d100;
    }
  }
}

// A wrapped distance of exactly 0 (phase 0) in either slot means no depth.
TEST_F(RawToDepthTest, ZeroPhaseGivesNoDepth) {
  Start(CentredCamera());
  RawFrame f(kvapi::MIREL, kvapi::KV_TOF_D, 640, 480);
  f.SetDual(240, 320, {300, 0}, PairForPhase(1.0));
  f.SetDual(240, 321, PairForPhase(1.0), {300, 0});
  f.SetWrappedDistances(240, 322, 1225, 100);
  const std::vector<uint16_t> d = Depth(impl_, f.samples(), 640, 480);
  EXPECT_EQ(d[240 * 640 + 320], 0);
  EXPECT_EQ(d[240 * 640 + 321], 0);
  EXPECT_NE(d[240 * 640 + 322], 0);
}

// Saturation is looked for in sub-images 2 and 0 only (dual), in every
// sample of the block; a single-frequency block saturates anywhere.
TEST_F(RawToDepthTest, SaturationPerSubImage) {
  Start(CentredCamera());
  const std::vector<uint16_t> wall = Wall(1000);
  const int i = 100, j = 200;
  for (int sub = 0; sub < 4; ++sub) {
    for (int corner = 0; corner < 4; ++corner) {
      std::vector<uint16_t> raw = wall;
      const size_t at = static_cast<size_t>(sub) * 4 * 640 * 480 + (2 * i + corner / 2) * 1280 + 2 * j + corner % 2;
      raw[at] = 1023;
      const uint16_t got = Depth(impl_, raw, 640, 480)[i * 640 + j];
      if (sub == 0 || sub == 2) {
        EXPECT_EQ(got, 1) << "sub " << sub << " corner " << corner;
      } else {
        EXPECT_NE(got, 1) << "sub " << sub << " corner " << corner;
      }
    }
  }
}

TEST_F(RawToDepthTest, SingleFrequencySaturatesAnywhereInTheBlock) {
  Start(CentredCamera(kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 320, 240));
  const std::vector<uint16_t> wall = Wall(1500);
  for (int corner = 0; corner < 4; ++corner) {
    std::vector<uint16_t> raw = wall;
    raw[(2 * 50 + corner / 2) * 640 + 2 * 60 + corner % 2] = 1023;
    const std::vector<uint16_t> d = Depth(impl_, raw, 320, 240);
    EXPECT_EQ(d[50 * 320 + 60], 1);
    EXPECT_NEAR(d[50 * 320 + 61], 1500, 1);
  }
}

// Amplitude threshold 6 at 640x480, halved to 3 at 320x240; the amplitude is
// |(I, Q)| * pi / 2 of sub-image 3 (first pair) and sub-image 0 (second).
TEST_F(RawToDepthTest, AmplitudeThresholdAndItsHalvingAt320) {
  const Pair strong1 = PairForPhase(PhaseForWrappedDistance(1000, kMmPerRadian80));
  const Pair strong2 = PairForPhase(PhaseForWrappedDistance(1000, kMmPerRadian100));
  const Pair weak{3, 2};    // amplitude 5.66
  const Pair enough{3, 3};  // amplitude 6.66
  for (int size : {640, 320}) {
    SCOPED_TRACE(size);
    kvtest::OwnedImpl owned;
    kvapi::ReconstructionImpl& impl = owned.impl;
    const Camera c = CentredCamera(kvapi::MIREL, kvapi::KV_TOF_D, size, size * 3 / 4);
    InitOrFail(impl, c, NeutralCalibration(c));
    impl.SetFilterEnabled(false);
    RawFrame f(kvapi::MIREL, kvapi::KV_TOF_D, c.width, c.height);
    f.SetDualWithAmplitudes(10, 10, strong1, strong2, weak, enough);   // weak in sub-image 3
    f.SetDualWithAmplitudes(10, 11, strong1, strong2, enough, weak);   // weak in sub-image 0
    f.SetDualWithAmplitudes(10, 12, strong1, strong2, enough, enough);
    const std::vector<uint16_t> d = Depth(impl, f.samples(), c.width, c.height);
    const size_t row = 10 * static_cast<size_t>(c.width);
    if (size == 640) {
      EXPECT_EQ(d[row + 10], 0);
      EXPECT_EQ(d[row + 11], 0);
    } else {
      EXPECT_NE(d[row + 10], 0);
      EXPECT_NE(d[row + 11], 0);
    }
    EXPECT_NE(d[row + 12], 0);
  }
}

// With threshold 0 an amplitude of exactly 0 passes (the test is "threshold
// greater than amplitude"): the single-frequency phase 0 sits at half range.
TEST_F(RawToDepthTest, AmplitudeEqualToThresholdPasses) {
  Start(CentredCamera(kvapi::MIREL, kvapi::KV_TOF_S, 320, 240));
  float zero = 0;
  impl_.SetFilterParams(kvapi::FILTER_AMPLITUDE, &zero, 1);
  RawFrame f(kvapi::MIREL, kvapi::KV_TOF_S, 320, 240);
  EXPECT_EQ(Pixel(f, 120, 160), 3750 / 2);
  float six = 6;
  impl_.SetFilterParams(kvapi::FILTER_AMPLITUDE, &six, 1);
  EXPECT_EQ(Pixel(f, 120, 160), 0);
}

TEST_F(RawToDepthTest, RowsZeroAndOneStayEmpty) {
  Start(CentredCamera());
  std::vector<uint16_t> raw = Wall(900);
  // Whatever the first sample rows hold, depth rows 0 and 1 are not computed.
  for (size_t k = 0; k < 4 * 1280; ++k) {
    if (k != 188 && k != 190) raw[k] = static_cast<uint16_t>(k % 1000);  // keep the temperature words
  }
  const std::vector<uint16_t> d = Depth(impl_, raw, 640, 480);
  for (int p = 0; p < 2 * 640; ++p) ASSERT_EQ(d[p], 0) << p;
  EXPECT_EQ(d[2 * 640 + 320], 900);
}

// Temperature drift of the first model. With the neutral calibration the
// words written by the encoder (25 degrees) give no drift; implausible words,
// or a frame too small to hold them, fall back to 30 degrees, where the
// neutral cubic 2^-14 (T^3 - 25^3) gives 0.694 rad: 207.2 mm at 80 MHz and
// 165.8 mm at 100 MHz, on average 186.5 mm nearer.
TEST_F(RawToDepthTest, FirstModelTemperatureCases) {
  const Camera c = CentredCamera();
  Start(c);
  const double drift30 = 11375.0 / 16384.0 * (kMmPerRadian80 + kMmPerRadian100) / 2;
  const int z = 1500;
  const int i = 300, j = 100;
  const double rz = RadialToZ(c, i, j);
  const double atFallback = (z + 0.5) - drift30 * rz;
  struct {
    int a, b;
    double expected;
  } cases[] = {{1, 40, double(z)}, {3, 0, atFallback}, {0, 0, atFallback}};
  for (const auto& k : cases) {
    std::vector<uint16_t> raw = Wall(z);
    raw[188] = static_cast<uint16_t>(k.a << 2);
    raw[190] = static_cast<uint16_t>(k.b << 2);
    EXPECT_NEAR(Depth(impl_, raw, 640, 480)[i * 640 + j], k.expected, 1.0) << k.a << "," << k.b;
  }
}

TEST_F(RawToDepthTest, FrameTooSmallForTheTemperatureWordsUsesTheFallback) {
  // 3x3 dual frame: 144 samples, the words would be samples 188 and 190.
  Camera c;
  c.width = c.height = 3;
  c.fx = c.fy = 2.5f;
  c.cx = c.cy = 1.5f;
  Start(c);
  std::vector<uint16_t> depth(9, 1200);
  const std::vector<uint16_t> raw = kvsim::TofEncoder(EncoderConfig(c)).encode(depth);
  ASSERT_EQ(raw.size(), 144u);
  const double drift30 = 11375.0 / 16384.0 * (kMmPerRadian80 + kMmPerRadian100) / 2;
  const std::vector<uint16_t> d = Depth(impl_, raw, 3, 3);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(d[6 + j], 1200.5 - drift30 * RadialToZ(c, 2, j), 1.0);
}

// Both leading coefficients zero: the built-in polynomials, at 25 degrees
// -0.01772 rad (80 MHz) and -0.03165 rad (100 MHz), so about 6.4 mm farther.
TEST_F(RawToDepthTest, FirstModelBuiltInTemperaturePolynomials) {
  const Camera c = CentredCamera();
  kvapi::CalibrationRecord cal = NeutralCalibration(c);
  cal.tempOffset80[0] = 0;
  cal.tempOffset100[0] = 0;
  Start(c, cal);
  const double t = 25;
  const double o1 = 1.46942e-5 * t * t + 3.58724e-8 * t * t * t + 0.00270372 * t - 0.0950557;
  const double o2 = 1.67766e-5 * t * t - 8.06871e-8 * t * t * t + 0.00550856 * t - 0.178587;
  const double shift = -(o1 * kMmPerRadian80 + o2 * kMmPerRadian100) / 2;
  EXPECT_GT(shift, 6.0);
  EXPECT_NEAR(Depth(impl_, Wall(1000), 640, 480)[240 * 640 + 320], 1000.5 + shift, 1.0);
}

// The second coefficient of the 100 MHz cubic is scaled by 1e-5 once, on the
// first frame, and stays scaled in the active record.
TEST_F(RawToDepthTest, LargeSecondCoefficientIsScaledOnce) {
  const Camera c = CentredCamera();
  kvapi::CalibrationRecord cal = NeutralCalibration(c);
  cal.tempOffset100[1] = 25;
  Start(c, cal);
  const std::vector<uint16_t> raw = Wall(1000);
  const std::vector<uint16_t> first = Depth(impl_, raw, 640, 480);
  EXPECT_FLOAT_EQ(impl_.m_calibration.tempOffset100[1], 0.00025f);
  const std::vector<uint16_t> second = Depth(impl_, raw, 640, 480);
  EXPECT_FLOAT_EQ(impl_.m_calibration.tempOffset100[1], 0.00025f);
  EXPECT_EQ(first, second);
}

// Second model: a drift outside -50..200 mm is replaced by 45 mm (80 MHz) and
// 65 mm (100 MHz): 55 mm nearer on average.
TEST_F(RawToDepthTest, SecondModelDriftOutOfRangeIsReplaced) {
  const Camera c = CentredCamera(kvapi::OSKEN_TOF);
  kvapi::CalibrationRecord cal = NeutralCalibration(c);
  cal.tempOffset80[3] += 250;
  cal.tempOffset100[3] += 250;
  Start(c, cal);
  EXPECT_NEAR(Depth(impl_, Wall(2000), 640, 480)[240 * 640 + 320], 2000.5 - 55, 1.0);
}

// Fitting offsets are read at the mirrored pixel: with a fitting that grows
// along the row (0.1 mm per column), column 15 gains 1 mm unflipped and 62 mm
// (column 624) when mirrored horizontally. Dual frequency truncates each
// slot's offset, single frequency adds it as it is.
TEST_F(RawToDepthTest, FittingOffsetsFollowTheFlipMode) {
  for (const int mode : {kvapi::KV_TOF_D, kvapi::KV_TOF_S}) {
    const Camera c = mode == kvapi::KV_TOF_D ? OffCentreCamera(kvapi::MIREL, mode, 640, 480)
                                             : OffCentreCamera(kvapi::OSKEN_TOF, mode, 640, 480);
    kvtest::OwnedImpl owned;
    kvapi::ReconstructionImpl& impl = owned.impl;
    kvapi::CalibrationRecord cal = NeutralCalibration(c);
    cal.fitting80[1] = cal.fitting100[1] = 0.1f;
    InitOrFail(impl, c, cal);
    impl.SetFilterEnabled(false);
    cam_ = c;
    const int z = 1300, i = 200, j = 15;
    for (int flip = 0; flip < 4; ++flip) {
      impl.SetFlipMode(flip);
      const bool mirrored = flip == kvapi::FLIP_HORIZONTAL || flip == kvapi::FLIP_BOTH;
      const int ti = (flip == kvapi::FLIP_VERTICAL || flip == kvapi::FLIP_BOTH) ? 479 - i : i;
      const int tj = mirrored ? 639 - j : j;
      double shift = 0.1 * tj;
      if (mode == kvapi::KV_TOF_D) shift = std::trunc(shift);
      const double expected = z + 0.5 + RadialToZ(c, ti, tj) * shift;
      EXPECT_NEAR(Depth(impl, Wall(z, flip), 640, 480)[i * 640 + j], expected - 0.5, 1.0)
          << "mode " << mode << " flip " << flip;
    }
  }
}

// Results beyond the 16-bit range are clamped instead of wrapping.
TEST_F(RawToDepthTest, ResultsAreClampedTo16Bits) {
  const Camera c = CentredCamera();
  for (const auto& k : {std::pair<int, int>{70000, 65535}, std::pair<int, int>{-5000, 0}}) {
    kvtest::OwnedImpl owned;
    kvapi::ReconstructionImpl& impl = owned.impl;
    kvapi::CalibrationRecord cal = NeutralCalibration(c);
    cal.depthOffset = k.first;
    InitOrFail(impl, c, cal);
    impl.SetFilterEnabled(false);
    cam_ = c;
    EXPECT_EQ(Depth(impl, Wall(1000), 640, 480)[240 * 640 + 320], k.second) << k.first;
  }
}

// Wiggling and offsets: a calibrated wiggling error is subtracted, and an
// absurd global offset cannot push the interpolation outside the table.
TEST_F(RawToDepthTest, WigglingCorrectionAndBoundedIndex) {
  const Camera c = CentredCamera();
  kvapi::CalibrationRecord cal = NeutralCalibration(c);
  // 20 values: step 0.01, so the doubled table covers 0..40 (up to 4000 mm).
  cal.wigglingError80Count = cal.wigglingError100Count = 20;
  for (int k = 0; k < 20; ++k) cal.wigglingError80[k] = cal.wigglingError100[k] = 4.5f;
  Start(c, cal);
  // A constant error of 4.5 mm, truncated to 4, in both slots: 4 mm nearer.
  EXPECT_NEAR(Depth(impl_, Wall(1000), 640, 480)[240 * 640 + 320], 996.5, 1.0);

  kvtest::OwnedImpl owned;

  kvapi::ReconstructionImpl& impl = owned.impl;
  cal.globalOffset80 = 3.0e9f;
  cal.globalOffset100 = -3.0e9f;
  InitOrFail(impl, c, cal);
  impl.SetFilterEnabled(false);
  const std::vector<uint16_t> d = Depth(impl, Wall(1000), 640, 480);
  EXPECT_EQ(d[240 * 640 + 320], 0);  // the two slots disagree wildly
}

// Bad input: no read or write outside the buffers, and always a buffer the
// caller frees with delete[] (null only for a non-positive size).
TEST_F(RawToDepthTest, BadInputGivesAZeroFilledBuffer) {
  auto allZero = [](const std::vector<uint16_t>& v, size_t n) {
    return v.size() == n && std::all_of(v.begin(), v.end(), [](uint16_t x) { return x == 0; });
  };
  std::vector<uint16_t> raw(kvsim::raw_frame_samples(kvapi::KV_TOF_D, 640, 480), 500);
  // Before Init.
  EXPECT_TRUE(allZero(Depth(impl_, raw, 640, 480), 640u * 480));
  Start(CentredCamera());
  // Size other than the tables'.
  EXPECT_TRUE(allZero(Depth(impl_, raw, 320, 240), 320u * 240));
  const std::vector<uint16_t> other(kvsim::raw_frame_samples(kvapi::KV_TOF_D, 700, 500), 500);
  EXPECT_TRUE(allZero(Depth(impl_, other, 700, 500), 700u * 500));
  // Null frame.
  uint16_t* out = reinterpret_cast<uint16_t*>(&raw);
  impl_.RawToDepth(nullptr, &out, 640, 480);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(std::all_of(out, out + 640 * 480, [](uint16_t x) { return x == 0; }));
  delete[] out;
  // Non-positive sizes hand back null; a null out-pointer is ignored.
  out = reinterpret_cast<uint16_t*>(&raw);
  impl_.RawToDepth(raw.data(), &out, 0, 480);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<uint16_t*>(&raw);
  impl_.RawToDepth(raw.data(), &out, -640, -480);
  EXPECT_EQ(out, nullptr);
  impl_.RawToDepth(raw.data(), nullptr, 640, 480);
}

// Samples beyond 10 bits (a corrupt frame) are computed on, not trusted.
TEST_F(RawToDepthTest, CorruptSamplesStayInsideTheOutput) {
  Start(CentredCamera());
  std::vector<uint16_t> raw(kvsim::raw_frame_samples(kvapi::KV_TOF_D, 640, 480));
  for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<uint16_t>(k * 2654435761u >> 7);
  const std::vector<uint16_t> d = Depth(impl_, raw, 640, 480);
  ASSERT_EQ(d.size(), 640u * 480);
}

// The filter chain (median, edge, median) runs under the conversion when on.
TEST_F(RawToDepthTest, FilterChainRunsWhenEnabled) {
  Start(CentredCamera());
  std::vector<uint16_t> depth(640 * 480, 1000);
  for (int i = 100; i < 200; ++i)
    for (int j = 100; j < 300; ++j) depth[i * 640 + j] = 800;
  depth[50 * 640 + 50] = 2000;  // a lone outlier the median removes
  const std::vector<uint16_t> raw = kvsim::TofEncoder(EncoderConfig(cam_)).encode(depth);
  std::vector<uint16_t> expected = Depth(impl_, raw, 640, 480);
  impl_.ApplyFilter(expected.data(), kvapi::FILTER_MEDIAN, 640, 480);
  impl_.ApplyFilter(expected.data(), kvapi::FILTER_EDGE, 640, 480);
  impl_.ApplyFilter(expected.data(), kvapi::FILTER_MEDIAN, 640, 480);
  impl_.SetFilterEnabled(true);
  const std::vector<uint16_t> filtered = Depth(impl_, raw, 640, 480);
  EXPECT_EQ(filtered, expected);
  EXPECT_EQ(filtered[50 * 640 + 50], 1000);
}

// The first model's single-frequency tables are 320x240 whatever size Init
// was given; RawToDepth converts at that size and records it.
TEST_F(RawToDepthTest, FirstModelSingleFrequencyConvertsAt320) {
  Camera c = CentredCamera(kvapi::MIREL, kvapi::KV_TOF_S, 320, 240);
  Start(c);
  EXPECT_EQ(Depth(impl_, Wall(2500), 320, 240)[120 * 320 + 160], 2500);
  EXPECT_EQ(impl_.m_width, 320);
  EXPECT_EQ(impl_.m_height, 240);
}

}  // namespace
