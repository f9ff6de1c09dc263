// What both forms of the depth loops share: the per-call view of the two
// modulation frequencies, the derived unwrapping constants, the roles of the
// samples in a 2x2 block, and the entry points of the vector form. The raw
// frame's layout (sub-images, pairs, roles, saturation) is that of
// kvcommon/raw_phase_frame.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ReconstructionImpl.h"
#include "instruction_sets.h"
#include "kvcommon/raw_phase_frame.h"

namespace kvapi {
namespace depthloops {

constexpr int kSaturated = kvcommon::rawframe::kSaturatedSample;
using kvcommon::rawframe::BlockColumnStart;
using kvcommon::rawframe::BlockRowStart;
using kvcommon::rawframe::kPair1;
using kvcommon::rawframe::kPair2;
using kvcommon::rawframe::kRoles;
using kvcommon::rawframe::SubImageSamples;
using kvcommon::rawframe::SubImageStride;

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
    float x = d * wigglingStep;
    x = x >= 0.f ? x : 0.f;  // NaN too
    x = x > 254.f ? 254.f : x;
    const int k = static_cast<int>(x);
    const float f = x - static_cast<float>(k);
    const int k2 = f > 0.f ? k + 1 : k;
    const float v = f * wiggling[k2] + (1.f - f) * wiggling[k];
    // Truncated toward zero (values of 2^23 and more are whole already).
    const bool small = __builtin_fabsf(v) < 8388608.f;
    const float whole = static_cast<float>(static_cast<int>(small ? v : 0.f));
    return d - (small ? whole : v);
  }
};

// Everything a dual-frequency conversion fetches once per call. Pair 1
// (m_freq1) is the sub-images kPair1, pair 2 (m_freq2) kPair2.
struct DualConstants {
  Slot a, b;
  float q1, q2, rc;  // unwrapping quotients and combined range
  double inv1, inv2, r1, r2;
  double depthOffset;
  float minSquareSum;  // "threshold > amplitude" is "square sum < this"
  const float* radial;

  DualConstants(const ReconstructionImpl& r, long long minSum, float offset1, float offset2)
      // The step of the second frequency serves both (as the calibration expects).
      : a(r.m_freq1, offset1, r.m_freq2.wigglingStep, r.m_fittingOffset1.get()),
        b(r.m_freq2, offset2, r.m_freq2.wigglingStep, r.m_fittingOffset2.get()),
        q1(0.f),
        q2(0.f),
        rc(0.f),
        inv1(1.0 / r.m_freq1.range),
        inv2(1.0 / r.m_freq2.range),
        r1(r.m_freq1.range),
        r2(r.m_freq2.range),
        depthOffset(static_cast<float>(r.m_calibration.depthOffset)),
        minSquareSum(static_cast<float>(static_cast<double>(minSum))),
        radial(r.m_radialToZ.get()) {
    const long long f1 = r.m_freq1.frequency, f2 = r.m_freq2.frequency;
    const long long diff = f1 - f2;
    q1 = static_cast<float>(f1 / diff);
    q2 = static_cast<float>(f2 / diff);
    rc = static_cast<float>((f1 / (diff < 0 ? -diff : diff)) * static_cast<long long>(r.m_freq1.range));
  }
};

// Everything a single-frequency conversion fetches once per call.
struct SingleConstants {
  Slot s;
  float halfRange;  // half the range less the temperature drift
  long long minSum;  // "threshold > amplitude" is "square sum < this"
  const float* radial;

  SingleConstants(const ReconstructionImpl& r, long long minimumSquareSum, float offset1)
      : s(r.m_freq1, offset1, r.m_freq1.wigglingStep, r.m_fittingOffset1.get()),
        halfRange(s.range * 0.5f - offset1),
        minSum(minimumSquareSum),
        radial(r.m_radialToZ.get()) {}
};

// One frame for the loops: rows 2 to height - 1 of out are written.
struct Frame {
  const uint16_t* raw;
  uint16_t* out;
  int width, height;
  int flipMode;  // 0 to 3
};

// The vector form with the given instruction set (one build per set:
// raw_to_depth_vector*.cpp), or a narrower one where the
// processor or the row width asks for it. Each returns false, having written
// nothing, when it does not handle this frame (a row narrower than eight
// pixels, or no packed fitting table); the caller then runs the plain form.
bool DualVector(const DualConstants& c, const int32_t* packedFitting, const Frame& f, Isa isa);
bool SingleVector(const SingleConstants& c, const Frame& f, Isa isa);

// The entry points of each build of the vector form (rows 2 to height - 1,
// width at least the build's lane count).
#define KV_DEPTH_ENTRY_POINTS(isa)                                                   \
  namespace isa {                                                                    \
  void Dual(const DualConstants& c, const int32_t* packedFitting, const Frame& f);  \
  void Single(const SingleConstants& c, const Frame& f);                             \
  }
KV_DEPTH_ENTRY_POINTS(baseline)
KV_DEPTH_ENTRY_POINTS(avx2)
KV_DEPTH_ENTRY_POINTS(avx512)
#undef KV_DEPTH_ENTRY_POINTS

}  // namespace depthloops
}  // namespace kvapi
