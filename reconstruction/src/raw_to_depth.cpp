// Raw phase frame to depth: phase per 2x2 sample block, distance per
// modulation frequency with temperature, offset, wiggling and fitting
// corrections, unwrapping of the two frequencies, and the filter chain.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ReconstructionImpl.h"

namespace kvapi {

namespace {

constexpr int kSaturated = 1023;
constexpr double kAmplitudeFactor = 1.5707963265;
// Temperature used when the words are implausible or the frame cannot hold them.
constexpr double kFallbackTemperature = 30.0;

// Truncation toward zero into an int that cannot overflow (NaN gives 0).
inline long long TruncToLong(double v) {
  if (!(v == v)) return 0;
  if (v > 4.0e18) return 4000000000000000000LL;
  if (v < -4.0e18) return -4000000000000000000LL;
  return static_cast<long long>(v);
}

// A result stored as a 16-bit depth: clamped, never wrapped.
inline uint16_t ToDepth(double v) {
  if (!(v > 0.0)) return 0;  // negative or NaN
  if (v >= 65535.0) return 65535;
  return static_cast<uint16_t>(v);
}

// Amplitude of a block from its integer square sum.
inline float Amplitude(long long squareSum) {
  return static_cast<float>(static_cast<double>(std::sqrt(static_cast<float>(squareSum))) * kAmplitudeFactor);
}

// The smallest square sum whose amplitude is not below the threshold; the
// amplitude grows with the square sum, so "threshold > amplitude" is exactly
// "square sum < this".
long long MinimumSquareSum(int threshold) {
  if (threshold <= 0) return 0;
  long long lo = 0, hi = 1LL << 36;  // amplitude at hi far exceeds any 16-bit threshold
  while (lo < hi) {
    const long long mid = lo + (hi - lo) / 2;
    if (Amplitude(mid) >= static_cast<float>(threshold)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Per-call view of one modulation frequency.
struct Slot {
  float mmPerRadian = 0.f;
  float range = 0.f;
  float globalOffset = 0.f;
  float temperature = 0.f;
  float scale = 1.f;
  float wigglingStep = 0.f;
  const float* wiggling = nullptr;  // 256 entries
  bool wigglingUsed = false;        // any non-zero entry
  const float* fitting = nullptr;   // per-pixel table

  Slot(const FrequencyParams& f, float temp, float step, const float* fit)
      : mmPerRadian(f.mmPerRadian),
        range(static_cast<float>(f.range)),
        globalOffset(f.globalOffset),
        temperature(temp),
        scale(f.scale),
        wigglingStep(step),
        wiggling(f.wigglingTable),
        fitting(fit) {
    wigglingUsed = std::any_of(f.wigglingTable, f.wigglingTable + 256, [](float v) { return v != 0.f; });
  }

  // The periodic wiggling error, read by linear interpolation; the index is
  // kept inside the 256-entry table.
  inline float Wiggle(float d) const {
    if (!wigglingUsed) return d;
    float x = d * wigglingStep;
    if (!(x >= 0.f)) x = 0.f;
    if (x > 254.f) x = 254.f;
    const int k = static_cast<int>(x);
    const float f = x - static_cast<float>(k);
    const int k2 = f > 0.f ? k + 1 : k;
    const float correction = std::trunc(f * wiggling[k2] + (1.f - f) * wiggling[k]);
    return d - correction;
  }
};

// Roles s0..s3 of a 2x2 block per flip mode, as (row, column) offsets.
constexpr int kRoles[4][4][2] = {
    {{0, 0}, {1, 0}, {1, 1}, {0, 1}},
    {{1, 0}, {0, 0}, {0, 1}, {1, 1}},
    {{0, 1}, {1, 1}, {1, 0}, {0, 0}},
    {{1, 1}, {0, 1}, {0, 0}, {1, 0}},
};

// The four samples of one block of one sub-image, in role order.
struct Block {
  int s0, s1, s2, s3;
  bool Saturated() const { return s0 == kSaturated || s1 == kSaturated || s2 == kSaturated || s3 == kSaturated; }
  int InPhase() const { return s0 - s2; }
  int Quadrature() const { return s1 - s3; }
  long long SquareSum() const {
    const long long a = InPhase(), b = Quadrature();
    return a * a + b * b;
  }
};

// Sample pointers of one block row of a sub-image for a flip mode.
struct RoleRows {
  const uint16_t* p[4];
  RoleRows(const uint16_t* top, size_t stride, int mode) {
    for (int r = 0; r < 4; ++r) p[r] = top + (kRoles[mode][r][0] ? stride : 0) + kRoles[mode][r][1];
  }
  inline Block At(int j) const { return {p[0][2 * j], p[1][2 * j], p[2][2 * j], p[3][2 * j]}; }
};

inline int ValidFlipMode(int mode) { return (mode >= 0 && mode <= 3) ? mode : FLIP_NONE; }

}  // namespace

// Temperature drift of both frequencies in mm (first model: phase offsets in
// radians times the distance per radian; second model: millimetres). A frame
// with fewer than `samples` words cannot hold the temperature words: the
// fallback temperature is used instead of reading past it.
static void ComputeTemperatureOffsets(ReconstructionImpl& r, const uint16_t* raw, size_t samples, float& offset1,
                                      float& offset2) {
  const int type = r.m_deviceType;
  if (type == MIREL || type == 2) {
    double t = kFallbackTemperature;
    if (samples > 190) {
      const int a = raw[188] >> 2, b = raw[190] >> 2;
      t = ((a * 256 + b) - 296) / 5.4 + 25;
      if (t < -15 || t > 100) t = kFallbackTemperature;
    }
    float* c80 = r.m_calibration.tempOffset80;
    float* c100 = r.m_calibration.tempOffset100;
    double o1, o2;
    if (c80[0] != 0.f && c100[0] != 0.f) {
      o1 = c80[1] * t * t + c80[0] * t * t * t + c80[2] * t - c80[3];
      // Calibrations carry this coefficient in units 100000 times too large;
      // it is scaled once and stays scaled in the active record.
      if (std::fabs(c100[1]) > 1) c100[1] = static_cast<float>(c100[1] * 0.00001);
      o2 = c100[0] * t * t * t + c100[1] * t * t + c100[2] * t + c100[3];
    } else {
      o1 = 1.46942e-5 * t * t + 3.58724e-8 * t * t * t + 0.00270372 * t - 0.0950557;
      o2 = 1.67766e-5 * t * t - 8.06871e-8 * t * t * t + 0.00550856 * t - 0.178587;
    }
    offset1 = static_cast<float>(o1 * r.m_freq1.mmPerRadian);
    offset2 = static_cast<float>(o2 * r.m_freq2.mmPerRadian);
  } else if (type == OSKEN_TOF) {
    double t = kFallbackTemperature;
    if (samples > 28) {
      t = (raw[28] >> 2) * 0.00390625 + (raw[26] >> 2);
      if (t < -15 || t > 100) t = kFallbackTemperature;
    }
    const float* c80 = r.m_calibration.tempOffset80;
    const float* c100 = r.m_calibration.tempOffset100;
    double o1, o2;
    if (c80[0] < 0.000001) {
      o1 = 0.0219 * t * t - 0.0001 * t * t * t + 0.7757 * t - 33.215;
      o2 = 0.0241 * t * t - 0.0002 * t * t * t + 1.4359 * t - 50.1098;
    } else {
      o1 = c80[1] * t * t + c80[0] * t * t * t + c80[2] * t + c80[3];
      o2 = c100[0] * t * t * t + c100[1] * t * t + c100[2] * t + c100[3];
      if (c80[3] == 0.f) {
        o1 += -33.215;
        o2 += -50.1098;
      }
    }
    if (o1 < -50 || o1 > 200) o1 = 45;
    if (o2 < -50 || o2 > 200) o2 = 65;
    offset1 = static_cast<float>(o1);
    offset2 = static_cast<float>(o2);
  }
}

namespace {

// Dual frequency: pair 1 (m_freq1) is sub-images 2 (A) and 3 (B), pair 2
// (m_freq2) sub-images 0 (A) and 1 (B).
template <int Mode>
void DualLoop(ReconstructionImpl& r, const uint16_t* raw, uint16_t* out, int width, int height, long long minSum,
              float offset1, float offset2) {
  const FrequencyParams& f1 = r.m_freq1;
  const FrequencyParams& f2 = r.m_freq2;
  // The step of the second frequency serves both (as the calibration expects).
  const Slot a(f1, offset1, f2.wigglingStep, r.m_fittingOffset1);
  const Slot b(f2, offset2, f2.wigglingStep, r.m_fittingOffset2);
  const long long diff = static_cast<long long>(f1.frequency) - f2.frequency;
  const float q1 = static_cast<float>(f1.frequency / diff);
  const float q2 = static_cast<float>(f2.frequency / diff);
  const long long rcInt = (f1.frequency / std::llabs(diff)) * static_cast<long long>(f1.range);
  const float rc = static_cast<float>(rcInt);
  const double inv1 = 1.0 / f1.range, inv2 = 1.0 / f2.range;
  const int r1 = f1.range, r2 = f2.range;
  const double depthOffset = static_cast<float>(r.m_calibration.depthOffset);
  const float* radial = r.m_radialToZ;

  const size_t w = static_cast<size_t>(width);
  const size_t stride = 2 * w;
  const size_t sub = 4 * w * static_cast<size_t>(height);
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;

  auto distance = [](const Slot& s, float phase, size_t t) {
    float d = phase * s.mmPerRadian - s.temperature + s.globalOffset;
    if (d < 0.f) {
      d += s.range;
    } else if (d > s.range) {
      d -= s.range;
    }
    d = s.Wiggle(d / s.scale);
    d += std::trunc(s.fitting[t]);
    if (d < 0.f) {
      d += s.range;
    } else if (d > s.range) {
      d -= s.range;
    }
    return d;
  };
  auto unwrap = [rc](float d, long long turns, int range) {
    d += static_cast<float>(turns * range);
    if (d < 0.f) {
      d += rc;
    } else if (d >= rc) {
      d -= rc;
    }
    return d;
  };

  for (int i = 2; i < height; ++i) {
    const size_t top = 2 * static_cast<size_t>(i) * stride;
    const RoleRows s0(raw + top, stride, Mode), s1(raw + sub + top, stride, Mode);
    const RoleRows s2(raw + 2 * sub + top, stride, Mode), s3(raw + 3 * sub + top, stride, Mode);
    const size_t tableRow = static_cast<size_t>(flipV ? height - 1 - i : i) * w;
    uint16_t* o = out + static_cast<size_t>(i) * w;
    for (int j = 0; j < width; ++j) {
      const Block b2 = s2.At(j);
      if (b2.Saturated()) {
        o[j] = 1;
        continue;
      }
      const Block b0 = s0.At(j);
      if (b0.Saturated()) {
        o[j] = 1;
        continue;
      }
      const Block b3 = s3.At(j);
      if (b0.SquareSum() < minSum || b3.SquareSum() < minSum) continue;  // below the amplitude threshold
      const Block b1 = s1.At(j);
      const size_t t = tableRow + static_cast<size_t>(flipH ? width - 1 - j : j);

      const float phase1 = std::atan2(static_cast<float>(b2.Quadrature() - b3.Quadrature()) * 0.5f,
                                      static_cast<float>(b2.InPhase() - b3.InPhase()) * 0.5f);
      const float phase2 = std::atan2(static_cast<float>(b0.Quadrature() - b1.Quadrature()) * 0.5f,
                                      static_cast<float>(b0.InPhase() - b1.InPhase()) * 0.5f);
      float d1 = distance(a, phase1, t);
      float d2 = distance(b, phase2, t);
      if (d1 == 0.f || d2 == 0.f) continue;

      // Coarse distance from the beat of the two frequencies, then whole
      // turns of each frequency added to come closest to it.
      float m = d1 * q1 - d2 * q2;
      if (m < 0.f) {
        m += rc;
      } else if (m > rc) {
        m -= rc;
      }
      const long long turns1 = std::clamp(TruncToLong((m - d1) * inv1 + 0.5), -65536LL, 65536LL);
      const long long turns2 = std::clamp(TruncToLong((m - d2) * inv2 + 0.5), -65536LL, 65536LL);
      d1 = unwrap(d1, turns1, r1);
      d2 = unwrap(d2, turns2, r2);
      if (std::fabs(d1 - d2) > 200.f) continue;  // the frequencies disagree
      o[j] = ToDepth(depthOffset + static_cast<double>(radial[t]) * ((d1 + d2) * 0.5));
    }
  }
}

template <int Mode>
void SingleLoop(ReconstructionImpl& r, const uint16_t* raw, uint16_t* out, int width, int height, long long minSum,
                float offset1) {
  const FrequencyParams& f = r.m_freq1;
  const Slot s(f, offset1, f.wigglingStep, r.m_fittingOffset1);
  const float halfRange = s.range * 0.5f - offset1;
  const float* radial = r.m_radialToZ;
  const size_t w = static_cast<size_t>(width);
  const size_t stride = 2 * w;
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;

  for (int i = 2; i < height; ++i) {
    const RoleRows rows(raw + 2 * static_cast<size_t>(i) * stride, stride, Mode);
    const size_t tableRow = static_cast<size_t>(flipV ? height - 1 - i : i) * w;
    uint16_t* o = out + static_cast<size_t>(i) * w;
    for (int j = 0; j < width; ++j) {
      const Block blk = rows.At(j);
      if (blk.Saturated()) {
        o[j] = 1;
        continue;
      }
      if (blk.SquareSum() < minSum) continue;
      const size_t t = tableRow + static_cast<size_t>(flipH ? width - 1 - j : j);
      const float phase = std::atan2(static_cast<float>(blk.Quadrature()), static_cast<float>(blk.InPhase()));
      float d = phase * s.mmPerRadian + halfRange + s.globalOffset;
      if (d < 0.f) d += s.range;
      if (d > s.range) d -= s.range;
      d = s.Wiggle(d / s.scale);
      d += s.fitting[t];
      if (d < 0.f) d += s.range;
      if (d > s.range) d -= s.range;
      o[j] = ToDepth(d * radial[t]);
    }
  }
}

}  // namespace

void ReconstructionImpl::RawToDepth(const uint16_t* raw, uint16_t** depth, int width, int height) {
  if (depth == nullptr) return;
  if (width <= 0 || height <= 0) {
    *depth = nullptr;
    return;
  }
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  uint16_t* out = new uint16_t[pixels]();
  *depth = out;

  std::lock_guard<std::mutex> lock(s_libraryMutex);
  // Nothing to convert with: no frame, no tables, or tables of another size.
  if (raw == nullptr || !m_initialised || m_radialToZ == nullptr || m_fittingOffset1 == nullptr ||
      m_fittingOffset2 == nullptr || width != m_tableWidth || height != m_tableHeight) {
    return;
  }

  const bool single = m_streamMode == KV_TOF_S;
  const size_t samples = (single ? 4 : 16) * pixels;
  int threshold = FilterParams::Get(m_filterParams->amplititud_threshold);
  if (width == 320 && height == 240) threshold >>= 1;
  const long long minSum = MinimumSquareSum(threshold);
  float offset1 = 0.f, offset2 = 0.f;
  ComputeTemperatureOffsets(*this, raw, samples, offset1, offset2);
  m_width = width;
  m_height = height;

  const int mode = ValidFlipMode(m_flipMode.load(std::memory_order_relaxed));
  if (single) {
    switch (mode) {
      case FLIP_VERTICAL: SingleLoop<FLIP_VERTICAL>(*this, raw, out, width, height, minSum, offset1); break;
      case FLIP_HORIZONTAL: SingleLoop<FLIP_HORIZONTAL>(*this, raw, out, width, height, minSum, offset1); break;
      case FLIP_BOTH: SingleLoop<FLIP_BOTH>(*this, raw, out, width, height, minSum, offset1); break;
      default: SingleLoop<FLIP_NONE>(*this, raw, out, width, height, minSum, offset1); break;
    }
  } else {
    switch (mode) {
      case FLIP_VERTICAL: DualLoop<FLIP_VERTICAL>(*this, raw, out, width, height, minSum, offset1, offset2); break;
      case FLIP_HORIZONTAL: DualLoop<FLIP_HORIZONTAL>(*this, raw, out, width, height, minSum, offset1, offset2); break;
      case FLIP_BOTH: DualLoop<FLIP_BOTH>(*this, raw, out, width, height, minSum, offset1, offset2); break;
      default: DualLoop<FLIP_NONE>(*this, raw, out, width, height, minSum, offset1, offset2); break;
    }
  }

  if (m_filterEnabled.load(std::memory_order_relaxed)) {
    ApplyFilter(out, FILTER_MEDIAN, width, height);
    ApplyFilter(out, FILTER_EDGE, width, height);
    ApplyFilter(out, FILTER_MEDIAN, width, height);
  }
}

}  // namespace kvapi
