// Vector form of the depth loops: one fused pass over each row, eight pixels
// at a time, from the raw samples straight to the 16-bit output. Every step
// is the plain loop's own float and double operation in the same order (no
// reassociation, no contraction, no approximation), so both forms give the
// same bytes; only the lane count differs. The loop bodies are compiled twice,
// for the baseline instruction set and for AVX2, and the AVX2 copy runs where
// the processor has it.
//
// Samples of one sub-image row are read as 32-bit words: the low half is the
// even (left) column of a block, the high half the odd (right) one, so one
// 32-byte load holds the top or bottom pair of eight blocks.
#include <cstring>

#include "raw_to_depth_loops.h"

// Vectors of 32 bytes change the calling convention without AVX; every
// function that takes one is inlined, so no call ever passes one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace kvapi {
namespace depthloops {

namespace {

#define KV_INLINE inline __attribute__((always_inline))

typedef float V8f __attribute__((vector_size(32)));
typedef int32_t V8i __attribute__((vector_size(32)));
typedef uint32_t V8u __attribute__((vector_size(32)));
typedef int16_t V16s __attribute__((vector_size(32)));
typedef double V8d __attribute__((vector_size(64)));
typedef int64_t V8l __attribute__((vector_size(64)));
typedef uint16_t V8h __attribute__((vector_size(16)));

constexpr size_t kLanes = 8;

template <class V>
KV_INLINE V Load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

KV_INLINE V8f SplatF(float x) { return V8f{x, x, x, x, x, x, x, x}; }
KV_INLINE V8d SplatD(double x) { return V8d{x, x, x, x, x, x, x, x}; }
KV_INLINE V8i SplatI(int32_t x) { return V8i{x, x, x, x, x, x, x, x}; }
KV_INLINE V8f ToFloat(V8i v) { return __builtin_convertvector(v, V8f); }
KV_INLINE V8d ToDouble(V8f v) { return __builtin_convertvector(v, V8d); }

// |v| by clearing the sign bit.
KV_INLINE V8f Abs(V8f v) { return reinterpret_cast<V8f>(reinterpret_cast<V8i>(v) & SplatI(0x7fffffff)); }

// The plain loops' branch-free atan2, lane by lane.
KV_INLINE V8f Atan2(V8f y, V8f x) {
  const V8f ax = Abs(x), ay = Abs(y);
  const V8i xLarger = ax > ay;
  const V8f mx = xLarger ? ax : ay, mn = xLarger ? ay : ax;
  V8f a = mn / (mx > SplatF(0.f) ? mx : SplatF(1.f));
  const V8f reduced = (a - 1.f) / (a + 1.f);
  const V8i reduce = a > SplatF(0.41421356f);
  a = reduce ? reduced : a;
  const V8f z = a * a;
  V8f r = (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * a + a;
  const V8f shifted = r + 0.78539816339f;
  r = reduce ? shifted : r;
  const V8f swapped = 1.57079632679f - r;
  r = ay > ax ? swapped : r;
  const V8f mirrored = 3.14159265359f - r;
  r = x < SplatF(0.f) ? mirrored : r;
  const V8f negated = -r;
  return y < SplatF(0.f) ? negated : r;
}

// Once into 0..range: a value below 0 gains a range, one above loses one.
KV_INLINE V8f WrapOnce(V8f d, float range) {
  const V8f up = d + range, down = d - range;
  return d < SplatF(0.f) ? up : (d > SplatF(range) ? down : d);
}

KV_INLINE V8f Gather(const float* table, V8i index) {
  V8f v;
  for (size_t l = 0; l < kLanes; ++l) v[l] = table[index[l]];
  return v;
}

// Slot::Wiggle lane by lane.
KV_INLINE V8f Wiggle(const Slot& s, V8f d) {
  V8f x = d * s.wigglingStep;
  x = x >= SplatF(0.f) ? x : SplatF(0.f);
  x = x > SplatF(254.f) ? SplatF(254.f) : x;
  const V8i k = __builtin_convertvector(x, V8i);
  const V8f f = x - ToFloat(k);
  const V8i k2 = f > SplatF(0.f) ? k + 1 : k;
  const V8f v = f * Gather(s.wiggling, k2) + (1.f - f) * Gather(s.wiggling, k);
  const V8i small = Abs(v) < SplatF(8388608.f);
  const V8f whole = ToFloat(__builtin_convertvector(small ? v : SplatF(0.f), V8i));
  return d - (small ? whole : v);
}

// Whole-turn count, bounded, NaN giving 0, truncated toward zero.
KV_INLINE V8i Turns(V8d v) {
  v = v == v ? v : SplatD(0.0);
  v = v > SplatD(65536.0) ? SplatD(65536.0) : v;
  v = v < SplatD(-65536.0) ? SplatD(-65536.0) : v;
  return __builtin_convertvector(v, V8i);
}

// Final depth value clamped to 16 bits (negative and NaN give 0).
KV_INLINE V8i ToDepth(V8d v) {
  v = v > SplatD(0.0) ? v : SplatD(0.0);
  v = v < SplatD(65535.0) ? v : SplatD(65535.0);
  return __builtin_convertvector(v, V8i);
}

KV_INLINE void Store(uint16_t* out, V8i v) {
  const V8h narrow = __builtin_convertvector(v, V8h);
  std::memcpy(out, &narrow, sizeof narrow);
}

// Eight blocks of one sub-image: top and bottom sample rows, each word a
// (left, right) pair.
struct Blocks {
  V8u top, bottom;
  KV_INLINE Blocks(const uint16_t* t, size_t stride) : top(Load<V8u>(t)), bottom(Load<V8u>(t + stride)) {}
  // Sample of role r for flip mode Mode.
  template <int Mode, int R>
  KV_INLINE V8i Role() const {
    const V8u row = kRoles[Mode][R][0] ? bottom : top;
    return reinterpret_cast<V8i>(kRoles[Mode][R][1] ? row >> 16 : row & 0xffffu);
  }
  template <int Mode>
  KV_INLINE V8i InPhase() const {
    return Role<Mode, 0>() - Role<Mode, 2>();
  }
  template <int Mode>
  KV_INLINE V8i Quadrature() const {
    return Role<Mode, 1>() - Role<Mode, 3>();
  }
  // Lanes whose block holds a saturated sample.
  KV_INLINE V8i Saturated() const {
    const V16s k = {kSaturated, kSaturated, kSaturated, kSaturated, kSaturated, kSaturated, kSaturated, kSaturated,
                    kSaturated, kSaturated, kSaturated, kSaturated, kSaturated, kSaturated, kSaturated, kSaturated};
    const V16s hit = (reinterpret_cast<V16s>(top) == k) | (reinterpret_cast<V16s>(bottom) == k);
    return reinterpret_cast<V8i>(hit) != SplatI(0);
  }
};

// Eight table entries for the pixels j .. j+7 of a row, read mirrored (at
// w-1-j .. w-8-j) for a horizontal flip.
template <bool FlipH, class V, class E>
KV_INLINE V TableLanes(const E* row, size_t j, size_t w) {
  if (!FlipH) return Load<V>(row + j);
  return __builtin_shuffle(Load<V>(row + (w - kLanes - j)), V8i{7, 6, 5, 4, 3, 2, 1, 0});
}

template <int Mode>
KV_INLINE void DualRows(const DualConstants& c, const int32_t* packedFitting, const Frame& f) {
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;
  const size_t w = static_cast<size_t>(f.width);
  const size_t stride = 2 * w;
  const size_t sub = 4 * w * static_cast<size_t>(f.height);
  const Slot& a = c.a;
  const Slot& b = c.b;
  const bool wiggle = a.wigglingUsed || b.wigglingUsed;
  for (int i = 2; i < f.height; ++i) {
    const size_t tableRow = static_cast<size_t>(flipV ? f.height - 1 - i : i) * w;
    const int32_t* fit = packedFitting + tableRow;
    const float* rad = c.radial + tableRow;
    const uint16_t* t0 = f.raw + 2 * static_cast<size_t>(i) * stride;
    uint16_t* o = f.out + static_cast<size_t>(i) * w;
    // The last vector of a row whose width is not a multiple of eight
    // overlaps the one before it; both write the same values.
    for (size_t j0 = 0; j0 < w; j0 += kLanes) {
      const size_t j = j0 + kLanes <= w ? j0 : w - kLanes;
      const Blocks s0(t0 + 2 * j, stride), s1(t0 + sub + 2 * j, stride), s2(t0 + 2 * sub + 2 * j, stride),
          s3(t0 + 3 * sub + 2 * j, stride);
      const V8i saturated = s2.Saturated() | s0.Saturated();
      const V8i i0 = s0.InPhase<Mode>(), q0 = s0.Quadrature<Mode>();
      const V8i i3 = s3.InPhase<Mode>(), q3 = s3.Quadrature<Mode>();
      const V8f ia = ToFloat(i0), qa = ToFloat(q0), ig = ToFloat(i3), qg = ToFloat(q3);
      const V8i low = (ia * ia + qa * qa < SplatF(c.minSquareSum)) | (ig * ig + qg * qg < SplatF(c.minSquareSum));
      const V8f y1 = ToFloat(s2.Quadrature<Mode>() - q3) * 0.5f;
      const V8f x1 = ToFloat(s2.InPhase<Mode>() - i3) * 0.5f;
      const V8f y2 = ToFloat(q0 - s1.Quadrature<Mode>()) * 0.5f;
      const V8f x2 = ToFloat(i0 - s1.InPhase<Mode>()) * 0.5f;

      V8f d1 = WrapOnce(Atan2(y1, x1) * a.mmPerRadian - a.temperature + a.globalOffset, a.range) / a.scale;
      V8f d2 = WrapOnce(Atan2(y2, x2) * b.mmPerRadian - b.temperature + b.globalOffset, b.range) / b.scale;
      if (wiggle) {
        d1 = Wiggle(a, d1);
        d2 = Wiggle(b, d2);
      }
      const V8i fits = TableLanes<flipH, V8i>(fit, j, w);
      d1 = WrapOnce(d1 + ToFloat((fits << 16) >> 16), a.range);
      d2 = WrapOnce(d2 + ToFloat(fits >> 16), b.range);
      const V8i zero = (d1 == SplatF(0.f)) | (d2 == SplatF(0.f));
      // Coarse distance from the beat of the two frequencies, then whole
      // turns of each frequency added to come closest to it.
      const V8f m = WrapOnce(d1 * c.q1 - d2 * c.q2, c.rc);
      const V8i turns1 = Turns(ToDouble(m - d1) * c.inv1 + 0.5);
      const V8i turns2 = Turns(ToDouble(m - d2) * c.inv2 + 0.5);
      d1 = d1 + __builtin_convertvector(__builtin_convertvector(turns1, V8d) * c.r1, V8f);
      d2 = d2 + __builtin_convertvector(__builtin_convertvector(turns2, V8d) * c.r2, V8f);
      const V8f d1Up = d1 + c.rc, d1Down = d1 - c.rc, d2Up = d2 + c.rc, d2Down = d2 - c.rc;
      d1 = d1 < SplatF(0.f) ? d1Up : (d1 >= SplatF(c.rc) ? d1Down : d1);
      d2 = d2 < SplatF(0.f) ? d2Up : (d2 >= SplatF(c.rc) ? d2Down : d2);
      const V8i disagree = Abs(d1 - d2) > SplatF(200.f);
      const V8f radial = TableLanes<flipH, V8f>(rad, j, w);
      const V8i value = ToDepth(c.depthOffset + ToDouble(radial) * (ToDouble(d1 + d2) * 0.5));
      const V8i rejected = low | zero | disagree;
      Store(o + j, saturated ? SplatI(1) : (rejected ? SplatI(0) : value));
    }
  }
}

template <int Mode>
KV_INLINE void SingleRows(const SingleConstants& c, const Frame& f) {
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;
  const size_t w = static_cast<size_t>(f.width);
  const size_t stride = 2 * w;
  const Slot& s = c.s;
  // The square sums of 16-bit differences fit 32 unsigned bits each; their
  // sum may carry out, and then it is certainly not below the limit.
  const uint32_t limit = static_cast<uint32_t>(std::min<long long>(c.minSum, 0xffffffffLL));
  const V8u limitV = {limit, limit, limit, limit, limit, limit, limit, limit};
  for (int i = 2; i < f.height; ++i) {
    const size_t tableRow = static_cast<size_t>(flipV ? f.height - 1 - i : i) * w;
    const float* fit = s.fitting + tableRow;
    const float* rad = c.radial + tableRow;
    const uint16_t* t0 = f.raw + 2 * static_cast<size_t>(i) * stride;
    uint16_t* o = f.out + static_cast<size_t>(i) * w;
    for (size_t j0 = 0; j0 < w; j0 += kLanes) {
      const size_t j = j0 + kLanes <= w ? j0 : w - kLanes;
      const Blocks blk(t0 + 2 * j, stride);
      const V8i in = blk.InPhase<Mode>(), quad = blk.Quadrature<Mode>();
      const V8u inU = reinterpret_cast<V8u>(in), quadU = reinterpret_cast<V8u>(quad);
      const V8u squareIn = inU * inU;
      const V8u sum = squareIn + quadU * quadU;
      const V8i low = reinterpret_cast<V8i>(sum >= squareIn) & reinterpret_cast<V8i>(sum < limitV);

      V8f d = Atan2(ToFloat(quad), ToFloat(in)) * s.mmPerRadian + c.halfRange + s.globalOffset;
      d = d < SplatF(0.f) ? d + s.range : d;
      d = d > SplatF(s.range) ? d - s.range : d;
      d = d / s.scale;
      if (s.wigglingUsed) d = Wiggle(s, d);
      d = d + TableLanes<flipH, V8f>(fit, j, w);
      d = d < SplatF(0.f) ? d + s.range : d;
      d = d > SplatF(s.range) ? d - s.range : d;
      const V8i value = ToDepth(ToDouble(d * TableLanes<flipH, V8f>(rad, j, w)));
      Store(o + j, blk.Saturated() ? SplatI(1) : (low ? SplatI(0) : value));
    }
  }
}

template <bool Single>
KV_INLINE void RunForMode(const void* constants, const int32_t* packedFitting, const Frame& f) {
  if constexpr (Single) {
    const auto& c = *static_cast<const SingleConstants*>(constants);
    switch (f.flipMode) {
      case FLIP_VERTICAL: SingleRows<FLIP_VERTICAL>(c, f); break;
      case FLIP_HORIZONTAL: SingleRows<FLIP_HORIZONTAL>(c, f); break;
      case FLIP_BOTH: SingleRows<FLIP_BOTH>(c, f); break;
      default: SingleRows<FLIP_NONE>(c, f); break;
    }
  } else {
    const auto& c = *static_cast<const DualConstants*>(constants);
    switch (f.flipMode) {
      case FLIP_VERTICAL: DualRows<FLIP_VERTICAL>(c, packedFitting, f); break;
      case FLIP_HORIZONTAL: DualRows<FLIP_HORIZONTAL>(c, packedFitting, f); break;
      case FLIP_BOTH: DualRows<FLIP_BOTH>(c, packedFitting, f); break;
      default: DualRows<FLIP_NONE>(c, packedFitting, f); break;
    }
  }
}

// The same bodies for two instruction sets.
template <bool Single>
void RunBaseline(const void* constants, const int32_t* packedFitting, const Frame& f) {
  RunForMode<Single>(constants, packedFitting, f);
}

template <bool Single>
__attribute__((target("avx2"))) void RunAvx2(const void* constants, const int32_t* packedFitting, const Frame& f) {
  RunForMode<Single>(constants, packedFitting, f);
}

#undef KV_INLINE

}  // namespace

bool Avx2Available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

bool DualVector(const DualConstants& c, const int32_t* packedFitting, const Frame& f, bool avx2) {
  if (packedFitting == nullptr || f.width < static_cast<int>(kLanes)) return false;
  if (avx2 && Avx2Available()) {
    RunAvx2<false>(&c, packedFitting, f);
  } else {
    RunBaseline<false>(&c, packedFitting, f);
  }
  return true;
}

bool SingleVector(const SingleConstants& c, const Frame& f, bool avx2) {
  if (f.width < static_cast<int>(kLanes)) return false;
  if (avx2 && Avx2Available()) {
    RunAvx2<true>(&c, nullptr, f);
  } else {
    RunBaseline<true>(&c, nullptr, f);
  }
  return true;
}

}  // namespace depthloops
}  // namespace kvapi
