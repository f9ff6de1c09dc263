// Helpers for the depth, infrared, point-cloud and filter tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ReconstructionImpl.h"
#include "owned_reconstruction.h"
#include "scoped_work_dir.h"
#include "kvsim/tof_encoder.h"
#include "kvcommon/raw_phase_frame.h"

namespace depthtest {

namespace layout = kvcommon::rawframe;

// Init writes its calibration text file into the working directory: every
// test that initialises runs in a fresh temporary directory.
class TempWorkDir : public kvtest::ScopedWorkDir {
 public:
  TempWorkDir() : ScopedWorkDir("kvdepth") {}
};

struct Camera {
  int device = kvapi::MIREL;
  int mode = kvapi::KV_TOF_D;
  int width = 640;
  int height = 480;
  float fx = 560.f, fy = 560.f, cx = 319.5f, cy = 239.5f;
};

// A camera of the given model and size with an off-centre principal point and
// focal lengths inside the library's plausibility bounds.
inline Camera OffCentreCamera(int device, int mode, int width, int height) {
  Camera c;
  c.device = device;
  c.mode = mode;
  c.width = width;
  c.height = height;
  const float s = width / 640.f;
  const float f = device == kvapi::OSKEN_TOF ? 380.f : 560.f;
  c.fx = f * s;
  c.fy = (f + 4.f) * s;
  c.cx = 337.25f * s;
  c.cy = 226.75f * s;
  return c;
}

inline kvapi::IntrinsicsRecord Intrinsics(const Camera& c) {
  kvapi::IntrinsicsRecord r;
  r.fx = c.fx;
  r.fy = c.fy;
  r.cx = c.cx;
  r.cy = c.cy;
  r.width = c.width;
  r.height = c.height;
  return r;
}

inline kvapi::CalibrationRecord NeutralCalibration(const Camera& c) {
  return kvsim::make_neutral_calibration(c.device, Intrinsics(c));
}

inline void InitOrFail(kvapi::ReconstructionImpl& impl, const Camera& c, const kvapi::CalibrationRecord& cal) {
  ASSERT_EQ(impl.Init(c.device, c.mode, cal, c.width, c.height), 0);
  ASSERT_EQ(impl.m_tableWidth, c.width);
  ASSERT_EQ(impl.m_tableHeight, c.height);
}

inline kvsim::TofEncoderConfig EncoderConfig(const Camera& c, int flip = 0) {
  kvsim::TofEncoderConfig e;
  e.device_type = c.device;
  e.stream_mode = c.mode;
  e.width = c.width;
  e.height = c.height;
  e.flip_mode = flip;
  e.fx = c.fx;
  e.fy = c.fy;
  e.cx = c.cx;
  e.cy = c.cy;
  return e;
}

// RawToDepth into a vector (the library's buffer is freed with delete[]).
inline std::vector<uint16_t> Depth(kvapi::ReconstructionImpl& impl, const std::vector<uint16_t>& raw, int w, int h) {
  uint16_t* out = nullptr;
  impl.RawToDepth(raw.data(), &out, w, h);
  std::vector<uint16_t> v;
  if (out != nullptr) v.assign(out, out + static_cast<size_t>(w) * h);
  delete[] out;
  return v;
}

// Radial-to-z factor of an undistorted pinhole ray, as the tables hold it.
inline double RadialToZ(const Camera& c, int i, int j) {
  const double x = (j - c.cx) / c.fx, y = (i - c.cy) / c.fy;
  return 1.0 / std::sqrt(x * x + y * y + 1.0);
}

// Integer in-phase/quadrature pair within the radius whose angle comes
// closest to the phase (never exactly phase 0).
struct Pair {
  int i = 0, q = 0;
};
inline Pair PairForPhase(double phi, int radius = 420) {
  Pair best;
  double bestErr = 1e9;
  for (int a = -radius; a <= radius; ++a) {
    for (int sign : {-1, 1}) {
      const double rest = std::sqrt(std::max(0.0, double(radius) * radius - double(a) * a));
      // Points near the circle only: the angle resolution is best there.
      for (int b = static_cast<int>(rest) - 6; b <= static_cast<int>(rest); ++b) {
        if (b < 0) continue;
        const int q = sign * b;
        if (q == 0 && a > 0) continue;
        double err = std::fabs(std::atan2(double(q), double(a)) - phi);
        err = std::min(err, 2 * M_PI - err);
        if (err < bestErr) {
          bestErr = err;
          best = {a, q};
        }
      }
    }
  }
  return best;
}

// Phase (in (-pi, pi]) at which the library's distance of one dual-frequency
// slot, before unwrapping, is d (0 < d < range).
inline double PhaseForWrappedDistance(double d, double mmPerRadian) {
  double phi = d / mmPerRadian;
  if (phi > M_PI) phi -= 2 * M_PI;
  return phi;
}

constexpr double kMmPerRadian80 = 298.41553;
constexpr double kMmPerRadian100 = 238.73242;

// A raw frame built block by block (no flip). All samples start at the base
// level with zero amplitude; temperature words as the encoder writes them.
class RawFrame {
 public:
  RawFrame(int device, int mode, int width, int height, int base = 511)
      : w_(width), h_(height), dual_(mode == kvapi::KV_TOF_D), base_(base) {
    samples_.assign(kvsim::raw_frame_samples(mode, width, height), static_cast<uint16_t>(base));
    if (device == kvapi::OSKEN_TOF) {
      SetWord(layout::kOskenTemperature.high, 25 << layout::kTemperatureShift);
      SetWord(layout::kOskenTemperature.low, 0);
    } else {
      SetTemperatureWords(1, 40);
    }
  }
  void SetWord(size_t index, uint16_t v) {
    if (index < samples_.size()) samples_[index] = v;
  }
  // First-model temperature words a, b (the upper 8 bits of the samples).
  void SetTemperatureWords(int a, int b) {
    SetWord(layout::kMirelTemperature.high, static_cast<uint16_t>(a << layout::kTemperatureShift));
    SetWord(layout::kMirelTemperature.low, static_cast<uint16_t>(b << layout::kTemperatureShift));
  }
  // Samples s0..s3 (roles without flip) of sub-image sub at pixel (i, j).
  void SetBlock(int sub, int i, int j, int s0, int s1, int s2, int s3) {
    const int values[4] = {s0, s1, s2, s3};
    for (int r = 0; r < 4; ++r) {
      const int(&at)[2] = layout::kRoles[kvapi::FLIP_NONE][r];
      At(sub, layout::kBlockSide * i + at[0], layout::kBlockSide * j + at[1]) = static_cast<uint16_t>(values[r]);
    }
  }
  // A block around the base level carrying the pair (I, Q).
  void SetVector(int sub, int i, int j, Pair p) {
    const int s2 = p.i >> 1, s0 = p.i - s2;
    const int s3 = p.q >> 1, s1 = p.q - s3;
    SetBlock(sub, i, j, base_ + s0, base_ + s1, base_ - s2, base_ - s3);
  }
  // Dual frequency: pair 1 (80 MHz) and pair 2 (100 MHz) each as +v in its
  // A sub-image and -v in its B sub-image (amplitude |v|).
  void SetDual(int i, int j, Pair p1, Pair p2) {
    SetVector(layout::kPair1.a, i, j, p1);
    SetVector(layout::kPair1.b, i, j, {-p1.i, -p1.q});
    SetVector(layout::kPair2.a, i, j, p2);
    SetVector(layout::kPair2.b, i, j, {-p2.i, -p2.q});
  }
  // Dual frequency with chosen amplitude vectors: pair 1's B sub-image
  // carries a3 and pair 2's A sub-image a0 (the sub-images whose amplitude is
  // tested), the others make up the phase pairs.
  void SetDualWithAmplitudes(int i, int j, Pair p1, Pair p2, Pair a3, Pair a0) {
    SetVector(layout::kPair1.b, i, j, a3);
    SetVector(layout::kPair1.a, i, j, {2 * p1.i + a3.i, 2 * p1.q + a3.q});
    SetVector(layout::kPair2.a, i, j, a0);
    SetVector(layout::kPair2.b, i, j, {a0.i - 2 * p2.i, a0.q - 2 * p2.q});
  }
  // Dual frequency from the wrapped distances of the two slots.
  void SetWrappedDistances(int i, int j, double d80, double d100, int radius = 420) {
    SetDual(i, j, PairForPhase(PhaseForWrappedDistance(d80, kMmPerRadian80), radius),
            PairForPhase(PhaseForWrappedDistance(d100, kMmPerRadian100), radius));
  }
  uint16_t& At(int sub, int row, int col) {
    return samples_[static_cast<size_t>(sub) * layout::SubImageSamples(w_, h_) +
                    static_cast<size_t>(row) * layout::kBlockSide * w_ + col];
  }
  const std::vector<uint16_t>& samples() const { return samples_; }
  std::vector<uint16_t>& samples() { return samples_; }

 private:
  int w_, h_;
  bool dual_;
  int base_;
  std::vector<uint16_t> samples_;
};

}  // namespace depthtest
