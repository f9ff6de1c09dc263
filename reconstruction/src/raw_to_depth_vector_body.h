// Body of the vector form of the depth loops, compiled once per instruction
// set: the including file defines KV_DEPTH_ISA (the namespace of its entry
// points) and KV_DEPTH_LANES (pixels per vector, 8 or 16) and is compiled
// with that instruction set's options.
//
// One fused pass over each row, KV_DEPTH_LANES pixels at a time, from the raw
// samples straight to the 16-bit output. Every step is the plain loop's own
// float and double operation in the same order (no reassociation, no
// contraction, no approximation), so all forms give the same bytes; only the
// lane count differs. The double-precision steps run on halves of the lanes,
// which are native vectors of doubles.
//
// Samples of one sub-image row are read as 32-bit words: the low half is the
// even (left) column of a block, the high half the odd (right) one, so one
// load of 2 x KV_DEPTH_LANES samples holds the top or bottom pair of as many
// blocks.
//
// Only this file's own helpers (in an unnamed namespace) and the two entry
// points are compiled here: an inline function shared with other files would
// be emitted with this instruction set and might be the copy the linker keeps.
// The frame layout's helpers (kvcommon/raw_phase_frame.h) are the exception
// that is safe: they are always inlined, so no copy of them is emitted.
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "raw_to_depth_loops.h"

// Vectors wider than 16 bytes change the calling convention without AVX;
// every function that takes one is inlined, so no call ever passes one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#if KV_DEPTH_LANES == 8
#define KV_LOW_LANES 0, 1, 2, 3
#define KV_HIGH_LANES 4, 5, 6, 7
#define KV_ALL_LANES 0, 1, 2, 3, 4, 5, 6, 7
#define KV_REVERSED_LANES 7, 6, 5, 4, 3, 2, 1, 0
#elif KV_DEPTH_LANES == 16
#define KV_LOW_LANES 0, 1, 2, 3, 4, 5, 6, 7
#define KV_HIGH_LANES 8, 9, 10, 11, 12, 13, 14, 15
#define KV_ALL_LANES 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
#define KV_REVERSED_LANES 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0
#else
#error "KV_DEPTH_LANES must be 8 or 16"
#endif

namespace kvapi {
namespace depthloops {
namespace KV_DEPTH_ISA {

namespace {

#define KV_INLINE inline __attribute__((always_inline))

constexpr size_t kLanes = KV_DEPTH_LANES;

typedef float VF __attribute__((vector_size(4 * kLanes)));
typedef int32_t VI __attribute__((vector_size(4 * kLanes)));
typedef uint32_t VU __attribute__((vector_size(4 * kLanes)));
typedef int16_t VS __attribute__((vector_size(4 * kLanes)));
typedef uint16_t VO __attribute__((vector_size(2 * kLanes)));
typedef float HF __attribute__((vector_size(2 * kLanes)));
typedef int32_t HI __attribute__((vector_size(2 * kLanes)));
typedef double HD __attribute__((vector_size(4 * kLanes)));

template <class V>
KV_INLINE V Load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V, class E>
KV_INLINE V Splat(E x) {
  V v;
  for (size_t l = 0; l < sizeof(V) / sizeof(E); ++l) v[l] = x;
  return v;
}

KV_INLINE VF ToFloat(VI v) { return __builtin_convertvector(v, VF); }
KV_INLINE HD LowToDouble(VF v) { return __builtin_convertvector(__builtin_shufflevector(v, v, KV_LOW_LANES), HD); }
KV_INLINE HD HighToDouble(VF v) { return __builtin_convertvector(__builtin_shufflevector(v, v, KV_HIGH_LANES), HD); }
KV_INLINE HD LowToDouble(VI v) { return __builtin_convertvector(__builtin_shufflevector(v, v, KV_LOW_LANES), HD); }
KV_INLINE HD HighToDouble(VI v) { return __builtin_convertvector(__builtin_shufflevector(v, v, KV_HIGH_LANES), HD); }
KV_INLINE VI Join(HI lo, HI hi) { return __builtin_shufflevector(lo, hi, KV_ALL_LANES); }
KV_INLINE VF Join(HF lo, HF hi) { return __builtin_shufflevector(lo, hi, KV_ALL_LANES); }

// The constants the loops compare and select with, made once.
struct Splats {
  VF zero = Splat<VF>(0.f), one = Splat<VF>(1.f), tanPiOver8 = Splat<VF>(0.41421356f);
  VF max254 = Splat<VF>(254.f), whole = Splat<VF>(8388608.f), disagreement = Splat<VF>(200.f);
  VI signless = Splat<VI>(0x7fffffff), zeroI = Splat<VI>(0), oneI = Splat<VI>(1);
  HD zeroD = Splat<HD>(0.0), maxTurns = Splat<HD>(65536.0), minTurns = Splat<HD>(-65536.0);
  HD maxDepth = Splat<HD>(65535.0);
  VS saturated = Splat<VS>(static_cast<int16_t>(kSaturated));
};

// |v| by clearing the sign bit.
KV_INLINE VF Abs(const Splats& k, VF v) { return reinterpret_cast<VF>(reinterpret_cast<VI>(v) & k.signless); }

// The plain loops' branch-free atan2, lane by lane.
KV_INLINE VF Atan2(const Splats& k, VF y, VF x) {
  const VF ax = Abs(k, x), ay = Abs(k, y);
  const VI xLarger = ax > ay;
  const VF mx = xLarger ? ax : ay, mn = xLarger ? ay : ax;
  VF a = mn / (mx > k.zero ? mx : k.one);
  const VF reduced = (a - 1.f) / (a + 1.f);
  const VI reduce = a > k.tanPiOver8;
  a = reduce ? reduced : a;
  const VF z = a * a;
  VF r = (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * a + a;
  const VF shifted = r + 0.78539816339f;
  r = reduce ? shifted : r;
  const VF swapped = 1.57079632679f - r;
  r = ay > ax ? swapped : r;
  const VF mirrored = 3.14159265359f - r;
  r = x < k.zero ? mirrored : r;
  const VF negated = -r;
  return y < k.zero ? negated : r;
}

// Once into 0..range: a value below 0 gains a range, one above loses one.
KV_INLINE VF WrapOnce(const Splats& k, VF d, VF range) {
  const VF up = d + range, down = d - range;
  return d < k.zero ? up : (d > range ? down : d);
}

// Division by a scale factor; a factor of 1 leaves every value as it is.
KV_INLINE VF Scaled(VF d, float scale) { return scale == 1.f ? d : d / scale; }

KV_INLINE VF Gather(const float* table, VI index) {
#if KV_DEPTH_LANES == 16 && defined(__AVX512F__)
  return reinterpret_cast<VF>(
      _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xffff, reinterpret_cast<__m512i>(index), table, 4));
#elif KV_DEPTH_LANES == 8 && defined(__AVX2__)
  return reinterpret_cast<VF>(_mm256_i32gather_ps(table, reinterpret_cast<__m256i>(index), 4));
#else
  VF v;
  for (size_t l = 0; l < kLanes; ++l) v[l] = table[index[l]];
  return v;
#endif
}

// Slot::Wiggle lane by lane.
KV_INLINE VF Wiggle(const Splats& k, const Slot& s, VF d) {
  VF x = d * s.wigglingStep;
  x = x >= k.zero ? x : k.zero;
  x = x > k.max254 ? k.max254 : x;
  const VI index = __builtin_convertvector(x, VI);
  const VF f = x - ToFloat(index);
  const VI next = f > k.zero ? index + 1 : index;
  const VF v = f * Gather(s.wiggling, next) + (1.f - f) * Gather(s.wiggling, index);
  const VI small = Abs(k, v) < k.whole;
  const VF whole = ToFloat(__builtin_convertvector(small ? v : k.zero, VI));
  return d - (small ? whole : v);
}

// Whole-turn count, bounded, NaN giving 0, truncated toward zero.
KV_INLINE HI Turns(const Splats& k, HD v) {
  v = v == v ? v : k.zeroD;
  v = v > k.maxTurns ? k.maxTurns : v;
  v = v < k.minTurns ? k.minTurns : v;
  return __builtin_convertvector(v, HI);
}

// d plus whole ranges: the count is trunc((m - d) / range + 0.5), formed in
// double precision, and the product with the range too.
KV_INLINE VF AddTurns(const Splats& k, VF d, VF m, double inverse, double range) {
  const VF diff = m - d;
  const VI turns = Join(Turns(k, LowToDouble(diff) * inverse + 0.5), Turns(k, HighToDouble(diff) * inverse + 0.5));
  return d + Join(__builtin_convertvector(LowToDouble(turns) * range, HF),
                  __builtin_convertvector(HighToDouble(turns) * range, HF));
}

// Final depth value clamped to 16 bits (negative and NaN give 0).
KV_INLINE HI ToDepth(const Splats& k, HD v) {
  v = v > k.zeroD ? v : k.zeroD;
  v = v < k.maxDepth ? v : k.maxDepth;
  return __builtin_convertvector(v, HI);
}

KV_INLINE void Store(uint16_t* out, VI v) {
  const VO narrow = __builtin_convertvector(v, VO);
  std::memcpy(out, &narrow, sizeof narrow);
}

// kLanes blocks of one sub-image: top and bottom sample rows, each word a
// (left, right) pair.
static_assert(kvcommon::rawframe::kBlockSide == 2, "a block row's two samples are read as one 32-bit word");
struct Blocks {
  VU top, bottom;
  KV_INLINE Blocks(const uint16_t* t, size_t stride) : top(Load<VU>(t)), bottom(Load<VU>(t + stride)) {}
  // Sample of role r for flip mode Mode.
  template <int Mode, int R>
  KV_INLINE VI Role() const {
    const VU row = kRoles[Mode][R][0] ? bottom : top;
    return reinterpret_cast<VI>(kRoles[Mode][R][1] ? row >> 16 : row & 0xffffu);
  }
  template <int Mode>
  KV_INLINE VI InPhase() const {
    return Role<Mode, 0>() - Role<Mode, 2>();
  }
  template <int Mode>
  KV_INLINE VI Quadrature() const {
    return Role<Mode, 1>() - Role<Mode, 3>();
  }
  // Lanes whose block holds a saturated sample.
  KV_INLINE VI Saturated(const Splats& k) const {
    const VS hit = (reinterpret_cast<VS>(top) == k.saturated) | (reinterpret_cast<VS>(bottom) == k.saturated);
    return reinterpret_cast<VI>(hit) != k.zeroI;
  }
};

// Table entries for the pixels j .. j+kLanes-1 of a row, read mirrored (at
// w-1-j .. w-kLanes-j) for a horizontal flip.
template <bool FlipH, class V, class E>
KV_INLINE V TableLanes(const E* row, size_t j, size_t w) {
  if (!FlipH) return Load<V>(row + j);
  const V v = Load<V>(row + (w - kLanes - j));
  return __builtin_shufflevector(v, v, KV_REVERSED_LANES);
}

// One frequency's splatted constants.
struct SlotSplats {
  VF mmPerRadian, temperature, globalOffset, range;
  explicit SlotSplats(const Slot& s)
      : mmPerRadian(Splat<VF>(s.mmPerRadian)),
        temperature(Splat<VF>(s.temperature)),
        globalOffset(Splat<VF>(s.globalOffset)),
        range(Splat<VF>(s.range)) {}
};

// The loops work on copies of the constants and of the frame: stores to the
// output could otherwise alias them and force a reload every vector.
template <int Mode>
KV_INLINE void DualRows(const DualConstants& constants, const int32_t* packedFitting, const Frame& frame) {
  const DualConstants c = constants;
  const Frame f = frame;
  const Splats k;
  const SlotSplats a(c.a), b(c.b);
  const VF minSquareSum = Splat<VF>(c.minSquareSum), q1 = Splat<VF>(c.q1), q2 = Splat<VF>(c.q2);
  const VF rc = Splat<VF>(c.rc);
  const HD depthOffset = Splat<HD>(c.depthOffset);
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;
  const size_t w = static_cast<size_t>(f.width);
  const size_t stride = SubImageStride(w);
  const size_t sub = SubImageSamples(w, static_cast<size_t>(f.height));
  const bool wiggle = c.a.wigglingUsed || c.b.wigglingUsed;
  for (int i = kvcommon::rawframe::kFirstPixelRow; i < f.height; ++i) {
    const size_t tableRow = static_cast<size_t>(flipV ? f.height - 1 - i : i) * w;
    const int32_t* fit = packedFitting + tableRow;
    const float* rad = c.radial + tableRow;
    const uint16_t* t0 = f.raw + BlockRowStart(static_cast<size_t>(i), w);
    uint16_t* o = f.out + static_cast<size_t>(i) * w;
    // The last vector of a row whose width is not a multiple of the lanes
    // overlaps the one before it; both write the same values.
    for (size_t j0 = 0; j0 < w; j0 += kLanes) {
      const size_t j = j0 + kLanes <= w ? j0 : w - kLanes;
      // A and B of pair 2 (s0, s1) and of pair 1 (s2, s3); the sub-image
      // indices as constants of this scope, so that they fold where the
      // addresses are formed.
      constexpr size_t a2 = kPair2.a, b2 = kPair2.b, a1 = kPair1.a, b1 = kPair1.b;
      const size_t column = BlockColumnStart(j);
      const Blocks s0(t0 + a2 * sub + column, stride), s1(t0 + b2 * sub + column, stride),
          s2(t0 + a1 * sub + column, stride), s3(t0 + b1 * sub + column, stride);
      const VI saturated = s2.Saturated(k) | s0.Saturated(k);
      const VI i0 = s0.InPhase<Mode>(), q0 = s0.Quadrature<Mode>();
      const VI i3 = s3.InPhase<Mode>(), q3 = s3.Quadrature<Mode>();
      const VF ia = ToFloat(i0), qa = ToFloat(q0), ig = ToFloat(i3), qg = ToFloat(q3);
      const VI low = (ia * ia + qa * qa < minSquareSum) | (ig * ig + qg * qg < minSquareSum);
      const VF y1 = ToFloat(s2.Quadrature<Mode>() - q3) * 0.5f;
      const VF x1 = ToFloat(s2.InPhase<Mode>() - i3) * 0.5f;
      const VF y2 = ToFloat(q0 - s1.Quadrature<Mode>()) * 0.5f;
      const VF x2 = ToFloat(i0 - s1.InPhase<Mode>()) * 0.5f;

      VF d1 = Scaled(WrapOnce(k, Atan2(k, y1, x1) * a.mmPerRadian - a.temperature + a.globalOffset, a.range), c.a.scale);
      VF d2 = Scaled(WrapOnce(k, Atan2(k, y2, x2) * b.mmPerRadian - b.temperature + b.globalOffset, b.range), c.b.scale);
      if (wiggle) {
        d1 = Wiggle(k, c.a, d1);
        d2 = Wiggle(k, c.b, d2);
      }
      const VI fits = TableLanes<flipH, VI>(fit, j, w);
      // Sign-extended halves: the low one moved up (unsigned, so no overflow) and back.
      d1 = WrapOnce(k, d1 + ToFloat(reinterpret_cast<VI>(reinterpret_cast<VU>(fits) << 16) >> 16), a.range);
      d2 = WrapOnce(k, d2 + ToFloat(fits >> 16), b.range);
      const VI zero = (d1 == k.zero) | (d2 == k.zero);
      // Coarse distance from the beat of the two frequencies, then whole
      // turns of each frequency added to come closest to it.
      const VF m = WrapOnce(k, d1 * q1 - d2 * q2, rc);
      d1 = AddTurns(k, d1, m, c.inv1, c.r1);
      d2 = AddTurns(k, d2, m, c.inv2, c.r2);
      const VF d1Up = d1 + rc, d1Down = d1 - rc, d2Up = d2 + rc, d2Down = d2 - rc;
      d1 = d1 < k.zero ? d1Up : (d1 >= rc ? d1Down : d1);
      d2 = d2 < k.zero ? d2Up : (d2 >= rc ? d2Down : d2);
      const VI disagree = Abs(k, d1 - d2) > k.disagreement;
      const VF radial = TableLanes<flipH, VF>(rad, j, w);
      const VF sum = d1 + d2;
      const VI value = Join(ToDepth(k, depthOffset + LowToDouble(radial) * (LowToDouble(sum) * 0.5)),
                            ToDepth(k, depthOffset + HighToDouble(radial) * (HighToDouble(sum) * 0.5)));
      const VI rejected = low | zero | disagree;
      Store(o + j, saturated ? k.oneI : (rejected ? k.zeroI : value));
    }
  }
}

template <int Mode>
KV_INLINE void SingleRows(const SingleConstants& constants, const Frame& frame) {
  const SingleConstants c = constants;
  const Frame f = frame;
  const Splats k;
  const SlotSplats s(c.s);
  const VF halfRange = Splat<VF>(c.halfRange);
  constexpr bool flipV = Mode == FLIP_VERTICAL || Mode == FLIP_BOTH;
  constexpr bool flipH = Mode == FLIP_HORIZONTAL || Mode == FLIP_BOTH;
  const size_t w = static_cast<size_t>(f.width);
  const size_t stride = SubImageStride(w);
  // The square sums of 16-bit differences fit 32 unsigned bits each; their
  // sum may carry out, and then it is certainly not below the limit.
  const VU limit = Splat<VU>(static_cast<uint32_t>(c.minSum < 0xffffffffLL ? c.minSum : 0xffffffffLL));
  for (int i = kvcommon::rawframe::kFirstPixelRow; i < f.height; ++i) {
    const size_t tableRow = static_cast<size_t>(flipV ? f.height - 1 - i : i) * w;
    const float* fit = c.s.fitting + tableRow;
    const float* rad = c.radial + tableRow;
    const uint16_t* t0 = f.raw + BlockRowStart(static_cast<size_t>(i), w);
    uint16_t* o = f.out + static_cast<size_t>(i) * w;
    for (size_t j0 = 0; j0 < w; j0 += kLanes) {
      const size_t j = j0 + kLanes <= w ? j0 : w - kLanes;
      const Blocks blk(t0 + BlockColumnStart(j), stride);
      const VI in = blk.InPhase<Mode>(), quad = blk.Quadrature<Mode>();
      const VU inU = reinterpret_cast<VU>(in), quadU = reinterpret_cast<VU>(quad);
      const VU squareIn = inU * inU;
      const VU sum = squareIn + quadU * quadU;
      const VI low = reinterpret_cast<VI>(sum >= squareIn) & reinterpret_cast<VI>(sum < limit);

      VF d = Atan2(k, ToFloat(quad), ToFloat(in)) * s.mmPerRadian + halfRange + s.globalOffset;
      d = d < k.zero ? d + s.range : d;
      d = d > s.range ? d - s.range : d;
      d = Scaled(d, c.s.scale);
      if (c.s.wigglingUsed) d = Wiggle(k, c.s, d);
      d = d + TableLanes<flipH, VF>(fit, j, w);
      d = d < k.zero ? d + s.range : d;
      d = d > s.range ? d - s.range : d;
      const VF scaled = d * TableLanes<flipH, VF>(rad, j, w);
      const VI value = Join(ToDepth(k, LowToDouble(scaled)), ToDepth(k, HighToDouble(scaled)));
      Store(o + j, blk.Saturated(k) ? k.oneI : (low ? k.zeroI : value));
    }
  }
}

#undef KV_INLINE

}  // namespace

void Dual(const DualConstants& c, const int32_t* packedFitting, const Frame& f) {
  switch (f.flipMode) {
    case FLIP_VERTICAL: DualRows<FLIP_VERTICAL>(c, packedFitting, f); break;
    case FLIP_HORIZONTAL: DualRows<FLIP_HORIZONTAL>(c, packedFitting, f); break;
    case FLIP_BOTH: DualRows<FLIP_BOTH>(c, packedFitting, f); break;
    default: DualRows<FLIP_NONE>(c, packedFitting, f); break;
  }
}

void Single(const SingleConstants& c, const Frame& f) {
  switch (f.flipMode) {
    case FLIP_VERTICAL: SingleRows<FLIP_VERTICAL>(c, f); break;
    case FLIP_HORIZONTAL: SingleRows<FLIP_HORIZONTAL>(c, f); break;
    case FLIP_BOTH: SingleRows<FLIP_BOTH>(c, f); break;
    default: SingleRows<FLIP_NONE>(c, f); break;
  }
}

}  // namespace KV_DEPTH_ISA
}  // namespace depthloops
}  // namespace kvapi

#undef KV_LOW_LANES
#undef KV_HIGH_LANES
#undef KV_ALL_LANES
#undef KV_REVERSED_LANES
