// Time-of-flight encoder of the simulated hardware.
//
// Turns a depth image (Z in mm, row-major, 0 = nothing measured, 1 = saturated)
// and optionally an infrared image into the raw phase frame that a camera of
// either model would deliver: 10-bit samples in 16-bit words, one sub-image of
// 2w x 2h samples per pixel block set (four for dual frequency, one for single
// frequency), empty first sample rows and the temperature words in place.
//
// The frame is the inverse of the reconstruction library's RawToDepth when
// the library is initialised with make_neutral_calibration() for the same
// device type and intrinsics (and set to the same flip mode, with the filter
// chain off): the library then hands back the input depth (rows 0 and 1
// excepted, which it never computes) - exactly for dual frequency; for
// single frequency a few pixels whose dim base level leaves too coarse a
// phase grid may come back 1 mm off - and RawToIR hands back twice the
// encoded base level (the IR input rounded down to even, within 2..2042).
//
// Encoding a 640x480 dual-frequency frame takes about 0.1 s, at any
// amplitude; an encoder builds its phase tables on first use and is safe to
// share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvapi/Reconstruction.h"
#include "kvsim/scene.h"

namespace kvsim {

struct TofEncoderConfig {
  // kvapi::MIREL, kvapi::MIREL_LIKE (dual frequency only) or kvapi::OSKEN_TOF.
  int device_type = kvapi::MIREL;
  // kvapi::KV_TOF_D (4, dual 80/100 MHz) or kvapi::KV_TOF_S (5, single
  // frequency: 40 MHz first model, 28 MHz second model).
  int stream_mode = kvapi::KV_TOF_D;
  // Depth image size. It must equal the size of the library's per-pixel
  // tables (for the first model's single-frequency mode that is 320 x 240).
  int width = 640;
  int height = 480;
  // kvapi::FlipMode the library will be set to (0..3).
  int flip_mode = kvapi::FLIP_NONE;
  // Depth intrinsics as the library uses them (after Init's plausibility
  // correction; pass values inside its bounds and they stay unchanged).
  float fx = 560.f;
  float fy = 560.f;
  float cx = 319.5f;
  float cy = 239.5f;
  // Upper bound of the radius of the in-phase/quadrature vector in sample
  // units (the library's amplitude is radius * pi / 2). Each pixel uses the
  // largest radius its base level leaves room for, up to this bound: a block
  // around base level b carries |I| + |Q| <= min(4b, 4088 - 4b). Larger
  // radii resolve the phase more finely.
  int amplitude = 4096;
  // Base level of every sample where no infrared image is given.
  uint16_t base_level = 400;
};

class TofEncoder {
 public:
  explicit TofEncoder(const TofEncoderConfig& config);
  ~TofEncoder();
  TofEncoder(TofEncoder&&) noexcept;
  TofEncoder& operator=(TofEncoder&&) noexcept;
  TofEncoder(const TofEncoder&) = delete;
  TofEncoder& operator=(const TofEncoder&) = delete;

  const TofEncoderConfig& config() const;

  // Samples of one raw frame: 16*w*h (dual) or 4*w*h (single).
  std::size_t frame_samples() const;

  // depth: w*h values (Z in mm; 0 encodes "no valid depth" as zero amplitude,
  // 1 encodes a saturated block). ir: w*h values or null; the base level of a
  // pixel is ir/2 (clamped to the 10-bit range), or config().base_level when
  // ir is null. raw: frame_samples() values, overwritten entirely.
  // Depth beyond the unambiguous range is encoded modulo that range.
  // go_on, when given, is asked before each row of pixel blocks: once it
  // answers false the frame is given up, part-written, and encode returns
  // false; otherwise it returns true.
  bool encode(const uint16_t* depth, const uint16_t* ir, uint16_t* raw,
              const std::function<bool()>& go_on = nullptr) const;
  std::vector<uint16_t> encode(const std::vector<uint16_t>& depth,
                               const std::vector<uint16_t>& ir = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Samples of a raw frame for a mode and depth size (0 for an unknown mode).
std::size_t raw_frame_samples(int stream_mode, int width, int height);

// Calibration whose corrections are all neutral for the device type: zero
// distortion, wiggling, fitting and offsets, and temperature coefficients that
// make the drift exactly 0 at the temperature words TofEncoder writes.
// depth: fx, fy, cx, cy, width and height of the depth camera (distortion is
// ignored and set to 0). For the second model the colour block is filled with
// plausible intrinsics at the colour grid size (kvapi::kColorGridWidth x
// kvapi::kColorGridHeight) without distortion.
kvapi::CalibrationRecord make_neutral_calibration(int device_type, const kvapi::IntrinsicsRecord& depth,
                                                  const std::string& serial = "SIM0000001");

// A pinhole camera as an intrinsics record (fx, fy, cx, cy, width, height; no
// distortion), and the pinhole camera of a record's fx, fy, cx, cy and size
// (its distortion is left out).
inline kvapi::IntrinsicsRecord intrinsics_record(const PinholeCamera& cam) {
  kvapi::IntrinsicsRecord r;
  r.fx = static_cast<float>(cam.fx);
  r.fy = static_cast<float>(cam.fy);
  r.cx = static_cast<float>(cam.cx);
  r.cy = static_cast<float>(cam.cy);
  r.width = cam.width;
  r.height = cam.height;
  return r;
}

inline PinholeCamera pinhole_camera(const kvapi::IntrinsicsRecord& r) {
  PinholeCamera cam;
  cam.width = r.width;
  cam.height = r.height;
  cam.fx = r.fx;
  cam.fy = r.fy;
  cam.cx = r.cx;
  cam.cy = r.cy;
  return cam;
}

}  // namespace kvsim
