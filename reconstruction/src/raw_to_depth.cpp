// Raw phase frame to depth: phase per 2x2 sample block, distance per
// modulation frequency with temperature, offset, wiggling and fitting
// corrections, unwrapping of the two frequencies, and the filter chain.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "ReconstructionImpl.h"
#include "build_variant.h"
#include "raw_to_depth_loops.h"

// The conversion neither reads nor raises floating-point exception flags, so
// the compiler may compute both sides of a choice and keep one: that lets the
// row loops below run on vectors. Results are unchanged (no reassociation, no
// contraction, same rounding).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

namespace kvapi {

using depthloops::kPair1;
using depthloops::kPair2;
using depthloops::kRoles;
using depthloops::kSaturated;
using depthloops::Slot;
using kvcommon::rawframe::BlockColumnStart;
using kvcommon::rawframe::BlockRowStart;
using kvcommon::rawframe::kMirelTemperature;
using kvcommon::rawframe::kOskenTemperature;
using kvcommon::rawframe::kTemperatureShift;
using kvcommon::rawframe::SubImageSamples;
using kvcommon::rawframe::SubImageStride;

namespace {

constexpr double kAmplitudeFactor = 1.5707963265;
// Temperature used when the words are implausible or the frame cannot hold them.
constexpr double kFallbackTemperature = 30.0;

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

// The four samples of one block of one sub-image, in role order.
struct Block {
  int s0, s1, s2, s3;
  bool Saturated() const { return (s0 == kSaturated) | (s1 == kSaturated) | (s2 == kSaturated) | (s3 == kSaturated); }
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
  inline Block At(size_t j) const {
    const size_t k = BlockColumnStart(j);
    return {p[0][k], p[1][k], p[2][k], p[3][k]};
  }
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
  if (type == MIREL || type == MIREL_LIKE) {
    double t = kFallbackTemperature;
    if (samples >= kMirelTemperature.End()) {
      const int a = raw[kMirelTemperature.high] >> kTemperatureShift;
      const int b = raw[kMirelTemperature.low] >> kTemperatureShift;
      t = ((a * 256 + b) - 296) / 5.4 + 25;
      if (t < -15 || t > 100) t = kFallbackTemperature;
    }
    float* c80 = r.m_calibration.tempOffset80;
    float* c100 = r.m_calibration.tempOffset100;
    double o1, o2;
    if (!kBuild.firstModelBuiltInDrift && c80[0] != 0.f && c100[0] != 0.f) {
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
    if (samples >= kOskenTemperature.End()) {
      t = (raw[kOskenTemperature.low] >> kTemperatureShift) * 0.00390625 +
          (raw[kOskenTemperature.high] >> kTemperatureShift);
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

// |v| (the library function is defined under other code-generation options
// and would not be inlined into the loops).
inline float AbsF(float v) { return __builtin_fabsf(v); }

// Single-precision atan2, branch-free so that the row loops vectorise; within
// 3e-7 rad of the exact angle (libm's atan2f: 2.5e-7), and exactly 0 for
// (0, x > 0) and pi for (0, x < 0).
inline float Atan2(float y, float x) {
  // Both sides of every choice are computed, so the choices are plain selects.
  const float ax = AbsF(x), ay = AbsF(y);
  const float mx = ax > ay ? ax : ay, mn = ax > ay ? ay : ax;
  float a = mn / (mx > 0.f ? mx : 1.f);
  const float reduced = (a - 1.f) / (a + 1.f);
  const bool reduce = a > 0.41421356f;  // tan(pi/8)
  a = reduce ? reduced : a;
  const float z = a * a;
  float r = (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * a + a;
  const float shifted = r + 0.78539816339f;
  r = reduce ? shifted : r;
  const float swapped = 1.57079632679f - r;
  r = ay > ax ? swapped : r;
  const float mirrored = 3.14159265359f - r;
  r = x < 0.f ? mirrored : r;
  const float negated = -r;
  return y < 0.f ? negated : r;
}

// Truncation toward zero of a float, branch-free (values of 2^23 and more
// are whole already; NaN stays NaN).
inline float TruncF(float v) {
  const bool small = AbsF(v) < 8388608.f;
  const float whole = static_cast<float>(static_cast<int>(small ? v : 0.f));
  return small ? whole : v;
}

// Once into 0..range: a value below 0 gains a range, one above loses one.
inline float WrapOnce(float d, float range) {
  const float up = d + range, down = d - range;
  return d < 0.f ? up : (d > range ? down : d);
}

// Truncation toward zero of a whole-turn count, bounded (NaN gives 0).
inline int Turns(double v) {
  v = v == v ? v : 0.0;
  v = v > 65536.0 ? 65536.0 : v;
  v = v < -65536.0 ? -65536.0 : v;
  return static_cast<int>(v);
}

// Final depth value, clamped to 16 bits (negative and NaN give 0).
inline uint16_t ToDepthVec(double v) {
  v = v > 0.0 ? v : 0.0;
  v = v < 65535.0 ? v : 65535.0;
  return static_cast<uint16_t>(static_cast<int>(v));
}

// Per-pixel states of a row before the distances are formed.
enum : int32_t { kCompute = 0, kSaturatedPixel = 1, kRejected = 2 };

// Work rows of the conversion, reused from call to call on each thread.
struct RowScratch {
  std::vector<float> y1, x1, y2, x2, d1, d2;
  std::vector<int32_t> state;
  void Resize(size_t w) {
    for (auto* v : {&y1, &x1, &y2, &x2, &d1, &d2}) v->resize(w);
    state.resize(w);
  }
};
thread_local RowScratch t_scratch;

// Distance of one slot before the wiggling correction: phase to mm, drift
// and global offset, wrap into the range, scale.
inline float RawDistance(float phase, float mmPerRadian, float temperature, float globalOffset, float range,
                         float scale) {
  return WrapOnce(phase * mmPerRadian - temperature + globalOffset, range) / scale;
}

// Dual frequency: pair 1 (m_freq1) is the sub-images kPair1, pair 2 (m_freq2)
// kPair2, each an A and a B. Each row is done in passes: samples
// to phase vectors and states, phases to distances, corrections and
// unwrapping; all but the wiggling look-up run on whole rows of floats.
template <int Mode>
void DualLoop(ReconstructionImpl& r, const uint16_t* raw, uint16_t* out, int width, int height, long long minSum,
              float offset1, float offset2) {
  const depthloops::DualConstants c(r, minSum, offset1, offset2);
  const Slot& a = c.a;
  const Slot& b = c.b;
  const float q1 = c.q1, q2 = c.q2, rc = c.rc;
  const double inv1 = c.inv1, inv2 = c.inv2, r1 = c.r1, r2 = c.r2;
  const double depthOffset = c.depthOffset;
  const float* radial = c.radial;

  const size_t w = static_cast<size_t>(width);
  const size_t stride = SubImageStride(w);
  const size_t sub = SubImageSamples(w, static_cast<size_t>(height));
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;

  RowScratch& rs = t_scratch;
  rs.Resize(w);
  float* const y1 = rs.y1.data();
  float* const x1 = rs.x1.data();
  float* const y2 = rs.y2.data();
  float* const x2 = rs.x2.data();
  float* const d1v = rs.d1.data();
  float* const d2v = rs.d2.data();
  int32_t* const state = rs.state.data();

  // Row and column offsets of the roles s0..s3 inside a block.
  constexpr int rowOf0 = kRoles[Mode][0][0], colOf0 = kRoles[Mode][0][1], rowOf1 = kRoles[Mode][1][0], colOf1 = kRoles[Mode][1][1];
  constexpr int rowOf2 = kRoles[Mode][2][0], colOf2 = kRoles[Mode][2][1], rowOf3 = kRoles[Mode][3][0], colOf3 = kRoles[Mode][3][1];
  const float minSquareSumF = c.minSquareSum;

  for (int i = kvcommon::rawframe::kFirstPixelRow; i < height; ++i) {
    const size_t top = BlockRowStart(static_cast<size_t>(i), w);
    const size_t tableRow = static_cast<size_t>(flipV ? height - 1 - i : i) * w;
    // Per-pixel tables at the mirrored pixel: reversed along the row for a
    // horizontal flip.
    const float* fit1 = a.fitting + tableRow;
    const float* fit2 = b.fitting + tableRow;
    const float* rad = radial + tableRow;
    uint16_t* o = out + static_cast<size_t>(i) * w;

    // Sample rows (top and bottom of the blocks) of the four sub-images: A
    // and B of pair 2 (t0, t1), A and B of pair 1 (t2, t3). Each is formed
    // from the one before, which the compiler schedules best.
    constexpr ptrdiff_t a2 = kPair2.a, b2 = kPair2.b, a1 = kPair1.a, b1 = kPair1.b;
    const ptrdiff_t step = static_cast<ptrdiff_t>(sub);
    const uint16_t* t0 = raw + top + a2 * step;
    const uint16_t* t1 = t0 + (b2 - a2) * step;
    const uint16_t* t2 = t1 + (a1 - b2) * step;
    const uint16_t* t3 = t2 + (b1 - a1) * step;
    for (size_t j = 0; j < w; ++j) {
      const size_t k = BlockColumnStart(j);
      // Role r of sub-image n: row offset rr, column offset cc.
#define KV_SAMPLE(t, rr, cc) static_cast<int>((t)[(rr) * stride + k + (cc)])
      const int a0 = KV_SAMPLE(t0, rowOf0, colOf0), a1 = KV_SAMPLE(t0, rowOf1, colOf1), a2 = KV_SAMPLE(t0, rowOf2, colOf2),
                a3 = KV_SAMPLE(t0, rowOf3, colOf3);
      const int b0 = KV_SAMPLE(t1, rowOf0, colOf0), b1 = KV_SAMPLE(t1, rowOf1, colOf1), b2 = KV_SAMPLE(t1, rowOf2, colOf2),
                b3 = KV_SAMPLE(t1, rowOf3, colOf3);
      const int e0 = KV_SAMPLE(t2, rowOf0, colOf0), e1 = KV_SAMPLE(t2, rowOf1, colOf1), e2 = KV_SAMPLE(t2, rowOf2, colOf2),
                e3 = KV_SAMPLE(t2, rowOf3, colOf3);
      const int g0 = KV_SAMPLE(t3, rowOf0, colOf0), g1 = KV_SAMPLE(t3, rowOf1, colOf1), g2 = KV_SAMPLE(t3, rowOf2, colOf2),
                g3 = KV_SAMPLE(t3, rowOf3, colOf3);
#undef KV_SAMPLE
      // Saturation in either A sub-image; amplitude of pair 2's A and pair 1's B.
      const bool saturated = (a0 == kSaturated) | (a1 == kSaturated) | (a2 == kSaturated) | (a3 == kSaturated) |
                             (e0 == kSaturated) | (e1 == kSaturated) | (e2 == kSaturated) | (e3 == kSaturated);
      const float ia = static_cast<float>(a0 - a2), qa = static_cast<float>(a1 - a3);
      const float ig = static_cast<float>(g0 - g2), qg = static_cast<float>(g1 - g3);
      const bool low = (ia * ia + qa * qa < minSquareSumF) | (ig * ig + qg * qg < minSquareSumF);
      state[j] = saturated ? kSaturatedPixel : (low ? kRejected : kCompute);
      y1[j] = static_cast<float>((e1 - e3) - (g1 - g3)) * 0.5f;
      x1[j] = static_cast<float>((e0 - e2) - (g0 - g2)) * 0.5f;
      y2[j] = static_cast<float>((a1 - a3) - (b1 - b3)) * 0.5f;
      x2[j] = static_cast<float>((a0 - a2) - (b0 - b2)) * 0.5f;
    }
    for (size_t j = 0; j < w; ++j) {
      d1v[j] = RawDistance(Atan2(y1[j], x1[j]), a.mmPerRadian, a.temperature, a.globalOffset, a.range, a.scale);
      d2v[j] = RawDistance(Atan2(y2[j], x2[j]), b.mmPerRadian, b.temperature, b.globalOffset, b.range, b.scale);
    }
    if (a.wigglingUsed || b.wigglingUsed) {
      for (size_t j = 0; j < w; ++j) {
        d1v[j] = a.Wiggle(d1v[j]);
        d2v[j] = b.Wiggle(d2v[j]);
      }
    }
    for (size_t j = 0; j < w; ++j) {
      const size_t t = flipH ? w - 1 - j : j;
      float d1 = d1v[j] + TruncF(fit1[t]);
      float d2 = d2v[j] + TruncF(fit2[t]);
      d1 = WrapOnce(d1, a.range);
      d2 = WrapOnce(d2, b.range);
      const bool zero = (d1 == 0.f) | (d2 == 0.f);
      // Coarse distance from the beat of the two frequencies, then whole
      // turns of each frequency added to come closest to it.
      float m = d1 * q1 - d2 * q2;
      m = WrapOnce(m, rc);
      const int turns1 = Turns(static_cast<double>(m - d1) * inv1 + 0.5);
      const int turns2 = Turns(static_cast<double>(m - d2) * inv2 + 0.5);
      d1 = d1 + static_cast<float>(turns1 * r1);
      d2 = d2 + static_cast<float>(turns2 * r2);
      const float d1Up = d1 + rc, d1Down = d1 - rc, d2Up = d2 + rc, d2Down = d2 - rc;
      d1 = d1 < 0.f ? d1Up : (d1 >= rc ? d1Down : d1);
      d2 = d2 < 0.f ? d2Up : (d2 >= rc ? d2Down : d2);
      const bool disagree = AbsF(d1 - d2) > 200.f;
      const uint16_t value = ToDepthVec(depthOffset + static_cast<double>(rad[t]) * ((d1 + d2) * 0.5));
      const int32_t st = state[j];
      if constexpr (kBuild.debugOutput) {
        if (i == height / 2 - 1 && j == w / 2 - 1 && st == kCompute && !zero) {
          std::cout << "middle depth: " << static_cast<double>(rad[t]) * ((d1 + d2) * 0.5) << std::endl;
        }
      }
      o[j] = st == kSaturatedPixel ? uint16_t{1} : (((st == kRejected) | zero | disagree) ? uint16_t{0} : value);
    }
  }
}

template <int Mode>
void SingleLoop(ReconstructionImpl& r, const uint16_t* raw, uint16_t* out, int width, int height, long long minSum,
                float offset1) {
  const depthloops::SingleConstants c(r, minSum, offset1);
  const Slot& s = c.s;
  const float halfRange = c.halfRange;
  const double minSquareSum = static_cast<double>(c.minSum);
  const float* radial = c.radial;
  const size_t w = static_cast<size_t>(width);
  const size_t stride = SubImageStride(w);
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;

  RowScratch& rs = t_scratch;
  rs.Resize(w);
  float* const y = rs.y1.data();
  float* const x = rs.x1.data();
  float* const dv = rs.d1.data();
  int32_t* const state = rs.state.data();

  for (int i = kvcommon::rawframe::kFirstPixelRow; i < height; ++i) {
    const RoleRows rows(raw + BlockRowStart(static_cast<size_t>(i), w), stride, Mode);
    const size_t tableRow = static_cast<size_t>(flipV ? height - 1 - i : i) * w;
    const float* fit = s.fitting + tableRow;
    const float* rad = radial + tableRow;
    uint16_t* o = out + static_cast<size_t>(i) * w;
    for (size_t j = 0; j < w; ++j) {
      const Block blk = rows.At(j);
      const double bi = blk.InPhase(), bq = blk.Quadrature();
      state[j] = blk.Saturated() ? kSaturatedPixel : (bi * bi + bq * bq < minSquareSum ? kRejected : kCompute);
      y[j] = static_cast<float>(blk.Quadrature());
      x[j] = static_cast<float>(blk.InPhase());
    }
    for (size_t j = 0; j < w; ++j) {
      float d = Atan2(y[j], x[j]) * s.mmPerRadian + halfRange + s.globalOffset;
      const float up = d + s.range;
      d = d < 0.f ? up : d;
      const float down = d - s.range;
      d = d > s.range ? down : d;
      dv[j] = d / s.scale;
    }
    if (s.wigglingUsed) {
      for (size_t j = 0; j < w; ++j) dv[j] = s.Wiggle(dv[j]);
    }
    for (size_t j = 0; j < w; ++j) {
      const size_t t = flipH ? w - 1 - j : j;
      float d = dv[j] + fit[t];
      const float up = d + s.range;
      d = d < 0.f ? up : d;
      const float down = d - s.range;
      d = d > s.range ? down : d;
      const uint16_t value = ToDepthVec(static_cast<double>(d * rad[t]));
      const int32_t st = state[j];
      if constexpr (kBuild.debugOutput) {
        if (i == height / 2 - 1 && j == w / 2 - 1 && st == kCompute) {
          std::cout << "middle depth: " << d * rad[t] << std::endl;
        }
      }
      o[j] = st == kSaturatedPixel ? uint16_t{1} : (st == kRejected ? uint16_t{0} : value);
    }
  }
}

// The plain per-row loops for the stream mode and flip mode.
void RunPlainLoops(ReconstructionImpl& r, const uint16_t* raw, uint16_t* out, int width, int height, int mode,
                   long long minSum, float offset1, float offset2) {
  if (r.m_streamMode == KV_TOF_S) {
    switch (mode) {
      case FLIP_VERTICAL: SingleLoop<FLIP_VERTICAL>(r, raw, out, width, height, minSum, offset1); break;
      case FLIP_HORIZONTAL: SingleLoop<FLIP_HORIZONTAL>(r, raw, out, width, height, minSum, offset1); break;
      case FLIP_BOTH: SingleLoop<FLIP_BOTH>(r, raw, out, width, height, minSum, offset1); break;
      default: SingleLoop<FLIP_NONE>(r, raw, out, width, height, minSum, offset1); break;
    }
  } else {
    switch (mode) {
      case FLIP_VERTICAL: DualLoop<FLIP_VERTICAL>(r, raw, out, width, height, minSum, offset1, offset2); break;
      case FLIP_HORIZONTAL: DualLoop<FLIP_HORIZONTAL>(r, raw, out, width, height, minSum, offset1, offset2); break;
      case FLIP_BOTH: DualLoop<FLIP_BOTH>(r, raw, out, width, height, minSum, offset1, offset2); break;
      default: DualLoop<FLIP_NONE>(r, raw, out, width, height, minSum, offset1, offset2); break;
    }
  }
}

// The vector loops unless the plain form was asked for or the build has
// none; false when they did not run. packedFitting: the instance's packed
// fitting table (null when the offsets do not fit it).
bool RunVectorLoops(ReconstructionImpl& r, const int32_t* packedFitting, const uint16_t* raw, uint16_t* out,
                    int width, int height, int mode, long long minSum, float offset1, float offset2) {
  if constexpr (!kBuild.vectorDepthLoops) return false;
  using Loops = ReconstructionImpl::DepthLoops;
  Isa isa = Isa::kAvx512;
  switch (r.m_depthLoops) {
    case Loops::kPlain: return false;
    case Loops::kVectorBaseline: isa = Isa::kBaseline; break;
    case Loops::kVectorAvx2: isa = Isa::kAvx2; break;
    default: break;
  }
  const depthloops::Frame frame{raw, out, width, height, mode};
  if (r.m_streamMode == KV_TOF_S) {
    return depthloops::SingleVector(depthloops::SingleConstants(r, minSum, offset1), frame, isa);
  }
  return depthloops::DualVector(depthloops::DualConstants(r, minSum, offset1, offset2), packedFitting, frame, isa);
}

}  // namespace

bool ReconstructionImpl::DepthLoopsAvailable(DepthLoops loops) {
  switch (loops) {
    case DepthLoops::kVectorAvx2: return IsaAvailable(Isa::kAvx2);
    case DepthLoops::kVectorAvx512: return IsaAvailable(Isa::kAvx512);
    default: return true;
  }
}

void ReconstructionImpl::RawToDepth(const uint16_t* raw, uint16_t** depth, int width, int height) {
  if (depth == nullptr) return;
  if (width <= 0 || height <= 0) {
    *depth = nullptr;
    return;
  }
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  uint16_t* out = new uint16_t[pixels];
  *depth = out;

  std::lock_guard<std::mutex> lock(s_libraryMutex);
  // Nothing to convert with: no frame, no tables, or tables of another size.
  if (raw == nullptr || !m_initialised || m_radialToZ == nullptr || m_fittingOffset1 == nullptr ||
      m_fittingOffset2 == nullptr || width != m_tableWidth || height != m_tableHeight) {
    std::memset(out, 0, pixels * sizeof(uint16_t));
    return;
  }
  // The rows above the first pixel row hold no pixels; the loops write every
  // pixel of the others.
  std::memset(out, 0,
              std::min<size_t>(kvcommon::rawframe::kFirstPixelRow, static_cast<size_t>(height)) *
                  static_cast<size_t>(width) * sizeof(uint16_t));

  const bool single = m_streamMode == KV_TOF_S;
  const size_t samples = kvcommon::rawframe::SamplesPerPixel(!single) * pixels;
  int threshold = FilterParams::Get(m_filterParams->amplititud_threshold);
  const bool knownMode = single || m_streamMode == KV_TOF_D;
  if (width == 320 && height == 240 && (knownMode || !kBuild.thresholdHalvedOnlyInKnownModes)) threshold >>= 1;
  const long long minSum = MinimumSquareSum(threshold);
  float offset1 = 0.f, offset2 = 0.f;
  ComputeTemperatureOffsets(*this, raw, samples, offset1, offset2);
  m_width = width;
  m_height = height;

  const int mode = ValidFlipMode(m_flipMode.load(std::memory_order_relaxed));
  if (!RunVectorLoops(*this, m_packedFitting.get(), raw, out, width, height, mode, minSum, offset1, offset2)) {
    RunPlainLoops(*this, raw, out, width, height, mode, minSum, offset1, offset2);
  }

  if (m_filterEnabled.load(std::memory_order_relaxed)) {
    // m_width and m_height were set to this frame's size above: this is also
    // what the test build's two-argument ApplyFilter would filter at.
    ApplyFilter(out, FILTER_MEDIAN, width, height);
    ApplyFilter(out, FILTER_EDGE, width, height);
    ApplyFilter(out, FILTER_MEDIAN, width, height);
  }
  if constexpr (kBuild.debugOutput) std::cout << "finished  calulate: " << std::endl;
}

}  // namespace kvapi
