// Time-of-flight encoder: depth (Z in mm) to raw phase frames.
//
// For every pixel the wanted distance along the ray is turned into the phase
// of each modulation frequency, and the phase into an integer in-phase /
// quadrature pair (I, Q) whose angle is as close to it as the 10-bit samples
// allow. A block of four samples around base level b can carry any pair with
// |I| + |Q| <= min(4b, 4088 - 4b) and |I|, |Q| <= 1022 while its samples still sum to 4b (so the
// infrared image stays 2b). The best pairs are found once per frequency and
// room in a table over fine phase bins; every pixel is then checked by
// decoding it the way the reconstruction library does (with neutral
// corrections) and, when the check fails, its neighbours in angle are tried
// as far as one of them can still hit. A weak signal has few pairs, far apart
// in angle: its pixels end their search at once with the nearest pair, and
// decode a few millimetres off, as a sensor's do.
#include "kvsim/tof_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "kvcommon/raw_phase_frame.h"

namespace kvsim {
namespace {

namespace layout = kvcommon::rawframe;

constexpr double kPi = 3.14159265358979323846;
constexpr int kPhaseBins = 1 << 16;
constexpr int kBand = 8;            // depth of the band of outer pairs in a table
constexpr int kFallbackSearch = 96;  // neighbours tried when the best pair misses
constexpr uint16_t kSaturated = layout::kSaturatedSample;
constexpr int kMaxSample = layout::kSaturatedSample - 1;  // the largest sample that is not saturated
constexpr int kRoomStep = 16;  // tables exist for room in steps of this

struct IQ {
  int16_t i = 0;
  int16_t q = 0;
};

// What the library derives from one modulation frequency.
struct Slot {
  double frequency = 0;
  int range = 0;
  float mmPerRadian = 0.f;
  float scale = 1.f;
};

Slot make_slot(double frequency, float scale) {
  Slot s;
  s.frequency = frequency;
  s.range = static_cast<int>(300000000.0 / (2.0 * frequency) * 1000.0);
  s.mmPerRadian = static_cast<float>(300000000.0 / (frequency * 12.566370612) * 1000.0);
  s.scale = scale;
  return s;
}

double wrap_angle(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a <= -kPi) a += 2 * kPi;
  return a;
}

// Largest |I| + |Q| a block around base level b can carry (each of |I| and
// |Q| is also at most 1022).
int room_of(int b) { return std::max(0, std::min(4 * b, 4 * (kMaxSample + 1) - 4 - 4 * b)); }

// Pairs near the outside of the region a block can carry (|I| + |Q| <= room,
// |I|, |Q| <= 1022, radius <= amplitude), where the angles lie densest,
// sorted by angle, and for every phase bin the index of the pair closest to
// the bin's centre. With allowZeroPhase false, phase exactly 0 (Q = 0, I > 0)
// is left out: the dual-frequency conversion reads a distance of exactly 0 as
// "no depth".
struct PhaseTable {
  std::vector<IQ> pairs;
  std::vector<double> angles;
  std::vector<int> bestForBin;
};

PhaseTable build_table(int room, int amplitude, bool allowZeroPhase) {
  PhaseTable t;
  auto outer = [&](int a) {  // largest |b| with (a, b) inside the region
    int m = std::min({kMaxSample, room - std::abs(a)});
    const double r2 = static_cast<double>(amplitude) * amplitude - static_cast<double>(a) * a;
    if (r2 < 0) return -1;
    m = std::min(m, static_cast<int>(std::floor(std::sqrt(r2))));
    return m;
  };
  std::vector<std::pair<int, int>> raw;
  for (int a = -kMaxSample; a <= kMaxSample; ++a) {
    const int m = outer(a);
    for (int k = 0; k < kBand && m - k >= 0; ++k) {
      for (int sign : {1, -1}) {
        const int b = sign * (m - k);
        raw.emplace_back(a, b);   // (I, Q) = (a, b)
        raw.emplace_back(b, a);   // and mirrored: (I, Q) = (b, a)
        if (b == 0) break;
      }
    }
  }
  std::vector<std::pair<double, IQ>> sorted;
  sorted.reserve(raw.size());
  for (auto [i, q] : raw) {
    if (i == 0 && q == 0) continue;
    if (!allowZeroPhase && q == 0 && i > 0) continue;
    IQ p;
    p.i = static_cast<int16_t>(i);
    p.q = static_cast<int16_t>(q);
    sorted.emplace_back(std::atan2(static_cast<double>(q), static_cast<double>(i)), p);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return std::abs(x.second.i) + std::abs(x.second.q) > std::abs(y.second.i) + std::abs(y.second.q);
  });
  for (const auto& e : sorted) {
    if (!t.angles.empty() && e.first == t.angles.back()) continue;  // keep the outermost of equal angles
    t.angles.push_back(e.first);
    t.pairs.push_back(e.second);
  }
  const int n = static_cast<int>(t.angles.size());
  t.bestForBin.resize(kPhaseBins);
  for (int k = 0; k < kPhaseBins; ++k) {
    const double phi = -kPi + (k + 0.5) * (2 * kPi / kPhaseBins);
    const int hi = static_cast<int>(std::lower_bound(t.angles.begin(), t.angles.end(), phi) - t.angles.begin());
    int best = hi % n;
    double bestErr = std::fabs(wrap_angle(t.angles[best] - phi));
    const int lo = (hi - 1 + n) % n;
    if (std::fabs(wrap_angle(t.angles[lo] - phi)) < bestErr) best = lo;
    t.bestForBin[k] = best;
  }
  return t;
}

int phase_bin(double phi) {
  int k = static_cast<int>(std::floor((phi + kPi) * (kPhaseBins / (2 * kPi))));
  return std::clamp(k, 0, kPhaseBins - 1);
}

// Pair k of a table, k taken around the table.
IQ pair_at(const PhaseTable& t, int k) {
  const int n = static_cast<int>(t.pairs.size());
  return t.pairs[((k % n) + n) % n];
}

// How far pair k's angle lies from phase phi, in millimetres of a slot's
// distance: positive ahead of phi (towards larger k), negative behind.
double distance_error(const PhaseTable& t, int k, double phi, const Slot& s) {
  const int n = static_cast<int>(t.angles.size());
  return wrap_angle(t.angles[((k % n) + n) % n] - phi) * s.mmPerRadian;
}

// Neighbours of a table's best pair, tried in the order +1, -1, +2, -2, ...
// A pair whose distance error exceeds the bound can decode to no wanted
// depth, nor can any pair beyond it in the same direction (their errors only
// grow): that direction is then done. So the search stops where the table's
// angles leave the window a hit needs, after a few pairs when the signal is
// weak and its angles lie far apart.
class NeighbourWalk {
 public:
  NeighbourWalk(const PhaseTable& t, int best, double phi, const Slot& s, double boundMm)
      : m_t(t), m_best(best), m_phi(phi), m_slot(s), m_bound(boundMm) {}

  // Whether pair best + off can still hit; marks its direction done when not.
  bool worth_trying(int off) {
    bool& done = off > 0 ? m_aheadDone : m_behindDone;
    if (done) return false;
    const double e = distance_error(m_t, m_best + off, m_phi, m_slot);
    if (std::fabs(e) <= m_bound) return true;
    if ((e > 0) == (off > 0)) done = true;  // past phi: the rest of this side lies farther
    return false;
  }
  bool finished() const { return m_aheadDone && m_behindDone; }

 private:
  const PhaseTable& m_t;
  int m_best;
  double m_phi;
  const Slot& m_slot;
  double m_bound;
  bool m_aheadDone = false;
  bool m_behindDone = false;
};

// Slack added to the bounds of the neighbour search for the rounding of the
// library's single-precision decoding (a small fraction of a millimetre).
constexpr double kBoundSlackMm = 0.25;

// The library's distance of one frequency with neutral corrections, before
// unwrapping (dual frequency).
float decode_dual_slot(const Slot& s, IQ p) {
  const float phase = std::atan2(static_cast<float>(p.q), static_cast<float>(p.i));
  float d = phase * s.mmPerRadian;
  const float R = static_cast<float>(s.range);
  if (d < 0.f) d += R;
  else if (d > R) d -= R;
  return d / s.scale;
}

// Output of the dual-frequency conversion for a pixel before its truncation
// to whole millimetres; -1 where the pixel is rejected.
double decode_dual(const Slot& s1, const Slot& s2, IQ p1, IQ p2, float rz) {
  float d1 = decode_dual_slot(s1, p1);
  float d2 = decode_dual_slot(s2, p2);
  if (d1 == 0.f || d2 == 0.f) return -1;
  const int f1 = static_cast<int>(s1.frequency), f2 = static_cast<int>(s2.frequency);
  const int q1 = f1 / (f1 - f2), q2 = f2 / (f1 - f2);
  const int rc = f1 / std::abs(f1 - f2) * s1.range;
  float m = d1 * q1 - d2 * q2;
  if (m < 0) m += rc;
  else if (m > rc) m -= rc;
  const int t1 = static_cast<int>((m - d1) * (1.0 / s1.range) + 0.5);
  const int t2 = static_cast<int>((m - d2) * (1.0 / s2.range) + 0.5);
  d1 += static_cast<float>(t1 * s1.range);
  d2 += static_cast<float>(t2 * s2.range);
  if (d1 < 0) d1 += rc;
  else if (d1 >= rc) d1 -= rc;
  if (d2 < 0) d2 += rc;
  else if (d2 >= rc) d2 -= rc;
  if (std::fabs(d1 - d2) > 200.f) return -1;
  return static_cast<double>(rz) * ((d1 + d2) * 0.5);
}

double decode_single(const Slot& s, IQ p, float rz) {
  const float phase = std::atan2(static_cast<float>(p.q), static_cast<float>(p.i));
  const float R = static_cast<float>(s.range);
  float d = phase * s.mmPerRadian + R * 0.5f;
  if (d < 0.f) d += R;
  if (d > R) d -= R;
  d = d / s.scale;
  return static_cast<double>(d * rz);
}

// How well a decoded value hits depth z: 2 when it truncates to z with a
// margin that differences of a unit in the last place cannot undo, 1 when it
// truncates to z at all, 0 otherwise.
int hit(double v, int z) {
  const double frac = v - z;
  if (!(frac >= 0.0 && frac < 1.0)) return 0;
  return (frac >= 0.02 && frac <= 0.98) ? 2 : 1;
}

// Samples s0..s3 of a block around base level b carrying (I, Q): s0 - s2 = I,
// s1 - s3 = Q, s0 + s1 + s2 + s3 = 4b (4b + 1 when I + Q is odd), every
// sample within 0..1022. The caller keeps |I| + |Q| within room_of(b).
void split_block(int b, int vi, int vq, int out[4]) {
  const int total = 4 * b + ((vi + vq) & 1);
  const int ai = std::abs(vi), aq = std::abs(vq);
  const int cap = 2 * kMaxSample;
  const int lo = std::max(ai, total - (cap - aq));
  const int hi = std::min(cap - ai, total - aq);
  // Balanced share of the total for the in-phase pair, with I's parity.
  int si = std::clamp(total / 2, lo, hi);
  if (((si - ai) & 1) != 0) si = si + 1 <= hi ? si + 1 : si - 1;
  const int sq = total - si;
  out[0] = (si + vi) / 2;
  out[2] = (si - vi) / 2;
  out[1] = (sq + vq) / 2;
  out[3] = (sq - vq) / 2;
}

// Writes the blocks of depth pixels into a raw frame of sub-images of
// subSize samples, 2w samples a row, with the roles s0..s3 at the given
// (row, column) offsets inside a block.
struct FrameWriter {
  uint16_t* raw;
  std::size_t subSize;
  std::size_t stride;
  const int* roleRow;
  const int* roleCol;

  uint16_t& sample(int sub, int i, int j, int role) const {
    return raw[sub * subSize + (2 * static_cast<std::size_t>(i) + roleRow[role]) * stride +
               2 * static_cast<std::size_t>(j) + roleCol[role]];
  }
  // The block of pixel (i, j) in sub-image sub: base level b with the pair
  // (I, Q) spread over the roles so the block sums to 4b (or 4b + 1).
  void block(int sub, int i, int j, int b, int vi, int vq) const {
    int vals[4];
    split_block(b, vi, vq, vals);
    for (int r = 0; r < 4; ++r) sample(sub, i, j, r) = static_cast<uint16_t>(vals[r]);
  }
  // A block around b without a signal whose s0 is saturated.
  void saturated(int sub, int i, int j, int b) const {
    block(sub, i, j, b, 0, 0);
    sample(sub, i, j, 0) = kSaturated;
  }
};

}  // namespace

struct TofEncoder::Impl {
  TofEncoderConfig cfg;
  bool dual = true;
  Slot slot1, slot2;  // dual: 80 MHz (pair 1) and 100 MHz (pair 2); single: slot1
  std::vector<float> radial;  // per output pixel, read at the flipped table index
  layout::TemperatureWords tempWords = layout::kMirelTemperature;
  uint16_t tempHigh = 1 << layout::kTemperatureShift, tempLow = 40 << layout::kTemperatureShift;

  // Offsets (row, column) of the roles s0..s3 inside a block.
  int roleRow[4] = {};
  int roleCol[4] = {};

  // Phase tables per room (a multiple of kRoomStep), built on first use.
  mutable std::mutex tableMutex;
  mutable std::map<int, PhaseTable> tables;

  const PhaseTable& table(int room) const {
    room = std::max(kRoomStep, room / kRoomStep * kRoomStep);
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = tables.find(room);
    if (it == tables.end()) it = tables.emplace(room, build_table(room, cfg.amplitude, !dual)).first;
    return it->second;  // std::map nodes are stable
  }

  // The pairs whose decoding gives depth z at a pixel with radial factor
  // rz: the closest in phase to the distance along the ray, or, when they
  // miss (or hit only narrowly), the best of their neighbours in angle.
  void dual_pairs(const PhaseTable& t, int z, float rz, IQ& p1, IQ& p2) const;
  IQ single_pair(const PhaseTable& t, int z, float rz) const;

  bool encode(const uint16_t* depth, const uint16_t* ir, uint16_t* raw, const std::function<bool()>& go_on) const;
};

TofEncoder::TofEncoder(const TofEncoderConfig& config) : m_impl(std::make_unique<Impl>()) {
  Impl& m = *m_impl;
  m.cfg = config;
  const auto& c = m.cfg;
  if (c.width <= 0 || c.height <= 0) throw std::invalid_argument("TofEncoder: size must be positive");
  if (c.device_type != kvapi::MIREL && c.device_type != kvapi::MIREL_LIKE &&
      c.device_type != kvapi::OSKEN_TOF)
    throw std::invalid_argument("TofEncoder: device type must be 1, 2 or 4");
  if (c.stream_mode != kvapi::KV_TOF_D && c.stream_mode != kvapi::KV_TOF_S)
    throw std::invalid_argument("TofEncoder: stream mode must be 4 or 5");
  if (c.stream_mode == kvapi::KV_TOF_S && c.device_type == kvapi::MIREL_LIKE)
    throw std::invalid_argument("TofEncoder: device type 2 has no single-frequency mode");
  if (!(c.fx != 0.f) || !(c.fy != 0.f)) throw std::invalid_argument("TofEncoder: focal lengths must be non-zero");
  m.cfg.amplitude = std::clamp(m.cfg.amplitude, 8, 4096);

  m.dual = c.stream_mode == kvapi::KV_TOF_D;
  if (m.dual) {
    m.slot1 = make_slot(80000000.0, 1.f);
    m.slot2 = make_slot(100000000.0, 1.f);
  } else if (c.device_type == kvapi::OSKEN_TOF) {
    m.slot1 = make_slot(28000000.0, 1.023288f);
  } else {
    m.slot1 = make_slot(40000000.0, 1.f);
  }

  if (c.device_type == kvapi::OSKEN_TOF) {
    m.tempWords = layout::kOskenTemperature;
    m.tempHigh = 25 << layout::kTemperatureShift;  // 25 degrees in the whole-degree word
    m.tempLow = 0;
  }

  const int mode = (c.flip_mode >= 0 && c.flip_mode <= 3) ? c.flip_mode : 0;
  m.cfg.flip_mode = mode;
  for (int r = 0; r < 4; ++r) {
    m.roleRow[r] = layout::kRoles[mode][r][0];
    m.roleCol[r] = layout::kRoles[mode][r][1];
  }

  // Radial-to-z factor as the library builds it from undistorted rays,
  // stored per output pixel (the library reads its table at the mirrored pixel).
  const int w = c.width, h = c.height;
  m.radial.resize(static_cast<std::size_t>(w) * h);
  const bool flipV = mode == kvapi::FLIP_VERTICAL || mode == kvapi::FLIP_BOTH;
  const bool flipH = mode == kvapi::FLIP_HORIZONTAL || mode == kvapi::FLIP_BOTH;
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const int ti = flipV ? h - 1 - i : i;
      const int tj = flipH ? w - 1 - j : j;
      const float x = (static_cast<float>(tj) - c.cx) / c.fx;
      const float y = (static_cast<float>(ti) - c.cy) / c.fy;
      const float s = std::sqrt(y * y + x * x + 1.f);
      m.radial[static_cast<std::size_t>(i) * w + j] = static_cast<float>(1.0 / static_cast<double>(s));
    }
  }
}

TofEncoder::~TofEncoder() = default;
TofEncoder::TofEncoder(TofEncoder&&) noexcept = default;
TofEncoder& TofEncoder::operator=(TofEncoder&&) noexcept = default;

const TofEncoderConfig& TofEncoder::config() const { return m_impl->cfg; }

std::size_t TofEncoder::frame_samples() const {
  return raw_frame_samples(m_impl->cfg.stream_mode, m_impl->cfg.width, m_impl->cfg.height);
}

bool TofEncoder::encode(const uint16_t* depth, const uint16_t* ir, uint16_t* raw,
                        const std::function<bool()>& go_on) const {
  return m_impl->encode(depth, ir, raw, go_on);
}

std::vector<uint16_t> TofEncoder::encode(const std::vector<uint16_t>& depth, const std::vector<uint16_t>& ir) const {
  const std::size_t n = static_cast<std::size_t>(m_impl->cfg.width) * m_impl->cfg.height;
  if (depth.size() < n || (!ir.empty() && ir.size() < n))
    throw std::invalid_argument("TofEncoder: image smaller than the configured size");
  std::vector<uint16_t> raw(frame_samples());
  m_impl->encode(depth.data(), ir.empty() ? nullptr : ir.data(), raw.data(), nullptr);
  return raw;
}

void TofEncoder::Impl::dual_pairs(const PhaseTable& t, int z, float rz, IQ& p1, IQ& p2) const {
  const double target = (z + 0.5) / static_cast<double>(rz);  // distance along the ray
  auto phaseOf = [&](const Slot& s) {
    const double d = std::fmod(target, static_cast<double>(s.range));
    return wrap_angle(d / s.mmPerRadian);
  };
  const double phi1 = phaseOf(slot1), phi2 = phaseOf(slot2);
  const int k1 = t.bestForBin[phase_bin(phi1)];
  const int k2 = t.bestForBin[phase_bin(phi2)];
  p1 = pair_at(t, k1);
  p2 = pair_at(t, k2);
  int best = hit(decode_dual(slot1, slot2, p1, p2, rz), z);
  if (best == 2) return;
  // The decoded depth is rz times the mean of the two unwrapped distances,
  // which the unwrapping keeps within 200 mm of each other (well inside
  // either range): a hit keeps one pair's error within the other's plus the
  // width 1 / rz of the wanted millimetre.
  const double window = 1.0 / static_cast<double>(rz) + kBoundSlackMm;
  NeighbourWalk walk1(t, k1, phi1, slot1, std::fabs(distance_error(t, k2, phi2, slot2)) + window);
  NeighbourWalk walk2(t, k2, phi2, slot2, std::fabs(distance_error(t, k1, phi1, slot1)) + window);
  for (int step = 1; step <= kFallbackSearch && best < 2; ++step) {
    const int off = (step % 2 ? 1 : -1) * ((step + 1) / 2);
    for (int which = 0; which < 2; ++which) {
      if (!(which == 0 ? walk1 : walk2).worth_trying(off)) continue;
      const IQ c1 = which == 0 ? pair_at(t, k1 + off) : pair_at(t, k1);
      const IQ c2 = which == 0 ? pair_at(t, k2) : pair_at(t, k2 + off);
      const int h = hit(decode_dual(slot1, slot2, c1, c2, rz), z);
      if (h > best) {
        best = h;
        p1 = c1;
        p2 = c2;
      }
    }
    if (walk1.finished() && walk2.finished()) break;
  }
}

IQ TofEncoder::Impl::single_pair(const PhaseTable& t, int z, float rz) const {
  const double target = (z + 0.5) / static_cast<double>(rz);  // distance along the ray
  const double range = slot1.range;
  const double d = std::fmod(target * slot1.scale, range);
  const double phi = wrap_angle((d - range * 0.5) / slot1.mmPerRadian);
  const int k1 = t.bestForBin[phase_bin(phi)];
  IQ p1 = pair_at(t, k1);
  int best = hit(decode_single(slot1, p1, rz), z);
  // A hit lies within half the wanted millimetre's width, scale / rz, of the target.
  NeighbourWalk walk(t, k1, phi, slot1, 0.5 * slot1.scale / static_cast<double>(rz) + kBoundSlackMm);
  for (int step = 1; step <= kFallbackSearch && best < 2 && !walk.finished(); ++step) {
    const int off = (step % 2 ? 1 : -1) * ((step + 1) / 2);
    if (!walk.worth_trying(off)) continue;
    const IQ c = pair_at(t, k1 + off);
    const int h = hit(decode_single(slot1, c, rz), z);
    if (h > best) {
      best = h;
      p1 = c;
    }
  }
  return p1;
}

bool TofEncoder::Impl::encode(const uint16_t* depth, const uint16_t* ir, uint16_t* raw,
                              const std::function<bool()>& go_on) const {
  const int w = cfg.width, h = cfg.height;
  const std::size_t subSize = layout::SubImageSamples(w, h);
  const int subCount = dual ? layout::kDualSubImages : layout::kSingleSubImages;
  std::fill(raw, raw + subSize * subCount, uint16_t{0});
  const FrameWriter out{raw, subSize, static_cast<std::size_t>(2) * w, roleRow, roleCol};
  // Neighbouring pixels mostly share their base level: the table of the last
  // room asked for is kept at hand rather than looked up under the lock.
  int lastRoom = -1;
  const PhaseTable* lastTable = nullptr;
  auto tableFor = [&](int b) -> const PhaseTable& {
    const int room = room_of(b);
    if (room != lastRoom) {
      lastTable = &table(room);
      lastRoom = room;
    }
    return *lastTable;
  };

  for (int i = layout::kFirstPixelRow; i < h; ++i) {
    if (go_on && !go_on()) return false;
    for (int j = 0; j < w; ++j) {
      const std::size_t p = static_cast<std::size_t>(i) * w + j;
      const int b = std::clamp(ir ? ir[p] / 2 : cfg.base_level, 1, kMaxSample - 1);
      const int z = depth[p];
      if (z == 0) {  // no depth: no signal
        for (int s = 0; s < subCount; ++s) out.block(s, i, j, b, 0, 0);
      } else if (z == 1) {  // saturated
        for (int s = 0; s < subCount; ++s) out.saturated(s, i, j, b);
      } else if (dual) {
        IQ p1, p2;
        dual_pairs(tableFor(b), z, radial[p], p1, p2);
        // Each pair carries its vector in A (+) and B (-).
        out.block(layout::kPair2.a, i, j, b, p2.i, p2.q);
        out.block(layout::kPair2.b, i, j, b, -p2.i, -p2.q);
        out.block(layout::kPair1.a, i, j, b, p1.i, p1.q);
        out.block(layout::kPair1.b, i, j, b, -p1.i, -p1.q);
      } else {
        const IQ p1 = single_pair(tableFor(b), z, radial[p]);
        out.block(0, i, j, b, p1.i, p1.q);
      }
    }
  }
  // A frame too small to hold the temperature words simply goes without them.
  const std::size_t total = subSize * subCount;
  if (tempWords.End() <= total) {
    raw[tempWords.high] = tempHigh;
    raw[tempWords.low] = tempLow;
  }
  return true;
}

std::size_t raw_frame_samples(int stream_mode, int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  if (stream_mode != kvapi::KV_TOF_D && stream_mode != kvapi::KV_TOF_S) return 0;
  return layout::FrameSamples(stream_mode == kvapi::KV_TOF_D, width, height);
}

kvapi::CalibrationRecord make_neutral_calibration(int device_type, const kvapi::IntrinsicsRecord& depth,
                                                  const std::string& serial) {
  kvapi::CalibrationRecord rec;
  rec.serialNumber = serial;
  rec.depth = kvapi::IntrinsicsRecord{};
  rec.depth.fx = depth.fx;
  rec.depth.fy = depth.fy;
  rec.depth.cx = depth.cx;
  rec.depth.cy = depth.cy;
  rec.depth.width = depth.width;
  rec.depth.height = depth.height;
  if (device_type == kvapi::OSKEN_TOF) {
    rec.color.fx = 948.63586f;
    rec.color.fy = 944.20496f;
    rec.color.cx = 983.40295f;
    rec.color.cy = 575.15253f;
    rec.color.width = kvapi::kColorGridWidth;
    rec.color.height = kvapi::kColorGridHeight;
  }
  // Temperature drift: at the 25 degrees the encoder writes, the cubic
  // c0*T^3 + c3 with c0 = 2^-14 and c3 = -15625 * 2^-14 is exactly 0 in any
  // floating-point evaluation (every term is a small integer times 2^-14).
  // The first model subtracts the constant of its first frequency, the second
  // model adds it.
  const float c0 = 1.0f / 16384.0f;
  const float c3 = 15625.0f / 16384.0f;
  rec.tempOffset80[0] = c0;
  rec.tempOffset80[3] = device_type == kvapi::OSKEN_TOF ? -c3 : c3;
  rec.tempOffset100[0] = c0;
  rec.tempOffset100[3] = -c3;
  return rec;
}

}  // namespace kvsim
