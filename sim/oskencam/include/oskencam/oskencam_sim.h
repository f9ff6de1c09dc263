// The simulated second-model camera (Osken, USB ids of camera-usb-ids.h) on the
// simulated USB bus of uvcdev. Tests attach one to uvcsim::Bus and drive it
// through the UVC host layer exactly as the product does; the product's code
// never sees this header.
//
// The device: interface 0 video control (camera terminal 1, processing unit
// 2, vendor extension unit 3, output terminal 4), interface 1 video streaming
// with one format, YUYV 640x480 at 30 frames per second (the carrier mode),
// isochronous (alternate settings 1-4 up to 3 x 1024-byte packets) or bulk.
//
// The extension unit's firmware answers GET_CUR/SET_CUR of the control map in
// uvc-camera-protocol.h (a request of another selector, direction or length
// stalls): stream records, exposure, switches, flips, calibration chunks,
// EEPROM writes, firmware bytes, serial block, device type, filter blocks.
// The calibration chunks of 0xC1/0xC2 come from the EEPROM areas at 1024 and
// 3072: when a read-out starts (read position 0) the area is checked (marker
// 01 02 03 04, version 01 00, a length that fits, the MD5 of the data at +26);
// a valid area is served in chunks of at most 55 bytes, an invalid one as a
// calibration of total length 0. Each selector keeps its own read position,
// which returns to 0 after the last chunk.
//
// Frames, from the committed stream until the stream ends (alternate setting
// 0 or release), one every frame interval, composed from the last 0xA1
// records:
// - raw record in use (raw mode): the time-of-flight encoder's phase samples
//   of the scene (kvsim::TofEncoder, second model, dual frequency for device
//   type 2 with four sub-frames stacked, single frequency for type 1), raw
//   width x raw height (x 4 for type 2) 16-bit little-endian samples, with
//   the signal level of four times the scene's infrared and no flips; the
//   reconstruction library initialised with the camera's calibration turns
//   them into the scene's depth; depth and infrared are not sent;
// - otherwise the depth image (when the depth record is in use) then the
//   infrared image (when the infrared record is in use), each w x h 16-bit
//   little-endian: depth in mm exactly as the scene renders it, infrared the
//   scene's levels; both mirrored as the flips (0xA6, 0xA7) say;
// - colour record in use: behind the above (also behind a raw image), the
//   32-bit little-endian length N, N bytes of one baseline JPEG (4:2:2) of the
//   colour camera's view at the colour record's size, then N again;
// - no record in use: one carrier frame of 614400 zero bytes.
// Frames are cut into payloads of the negotiated payload size with 12-byte
// headers (frame id toggling, end of frame on the last payload, PTS and SCR
// at the 48 MHz device clock). When the host falls more than four frames
// behind, frames are dropped, as a camera would.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvapi/Reconstruction.h"
#include "kvcommon/raw_phase_frame.h"
#include "camera-usb-ids.h"
#include "kvsim/scene.h"
#include "uvc-camera-protocol.h"
#include "uvcdev/uvcdev_sim.h"

namespace oskensim {

using vt3::platform::osken::stream_record;

constexpr uint16_t kVendorId = vt3::platform::kOskenVendorId;
constexpr uint16_t kProductId = vt3::platform::kOskenProductId;
constexpr uint8_t kExtensionUnitId = 3;
constexpr uint16_t kDefaultExposure = 188;  // what the SDK writes for its default 3000
constexpr uint32_t kDeviceClockHz = 48000000;

// What the camera gets wrong, for the host's fault paths. All off by default;
// set_faults() changes them while the camera runs (no_extension_unit only at
// construction).
struct faults {
  bool wrong_trailer = false;        // the colour trailer is N + 1
  bool length_past_frame = false;    // the colour length says one byte more than the frame holds
  bool jpeg_other_size = false;      // the JPEG is 1280x720 (960x540 when 1280x720 was asked)
  uint32_t truncated_jpeg_bytes = 0; // the JPEG loses this many bytes at its end (length and trailer agree)
  uint32_t short_frame_bytes = 0;    // every frame loses this many bytes at its end
  bool no_extension_unit = false;    // descriptors without the extension unit
  bool stuck_chunks = false;         // every calibration chunk repeats the first end offset
  bool growing_total = false;        // every calibration chunk reports a total 55 bytes larger
};

struct camera_config {
  // Answered by 0xCB: kvcommon::rawframe::kDualFrequencyDevice (2) or
  // kSingleFrequencyDevice (1).
  uint16_t device_type = kvcommon::rawframe::kDualFrequencyDevice;
  kvsim::BoxScene scene = default_scene();
  // Time between two frames; 33333 is the carrier mode's 30 frames per second.
  uint32_t frame_interval_us = 33333;
  faults fault;
  bool bulk = false;  // bulk streaming endpoint instead of isochronous alternate settings
  std::string serial = "OSKD20260001";  // in the serial block, ended by '#'
  std::array<uint8_t, 8> firmware = {1, 2, 3, 4, 7, 231, 2, 16};  // v1.2.3.4_20230216
  bool calibrated = true;  // EEPROM areas hold the factory calibration (else 0xFF)
  uint16_t exposure = kDefaultExposure;

  // 400 x 300 x 200 mm box on the floor 1150 mm below the camera, infrared
  // levels inside the 8-bit range a viewer shows.
  static kvsim::BoxScene default_scene();
};

// Surface colours of the colour camera's image (RGB).
struct rgb {
  uint8_t r, g, b;
};
constexpr rgb kFloorColour{60, 90, 200};    // blue floor
constexpr rgb kBoxTopColour{230, 160, 40};  // orange box top
constexpr rgb kBoxSideColour{150, 90, 20};  // darker box sides
constexpr rgb kNothingColour{0, 0, 0};      // rays that hit nothing

// Intrinsics of the depth camera at a depth size: fx = fy = 380 x w / 640,
// principal point at the image centre ((w - 1) / 2, (h - 1) / 2); no
// distortion. The calibration records carry exactly these values, which the
// reconstruction library keeps as they are.
kvsim::PinholeCamera depth_camera(int width, int height);
// Intrinsics of the colour camera at a colour size: the 1920x1080 values of
// the record's otherOffset1 scaled by width / 1920 (all four); no distortion.
kvsim::PinholeCamera colour_camera(int width, int height);
// Pose of the colour camera: a point p in depth-camera coordinates (mm) is
// kColourRotation x p + kColourTranslation in colour-camera coordinates, the
// convention of otherOffset2 (row by row) and otherOffset3. The colour camera
// sits 40 mm along the depth camera's +x axis, looking the same way.
constexpr float kColourRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr float kColourTranslation[3] = {-40.f, 0.f, 0.f};

// The calibration the camera is made with for a depth width (320 selects the
// 320x240 record, anything else the 640x480 one): depth intrinsics of
// depth_camera(), the time-of-flight encoder's neutral corrections, colour
// intrinsics of colour_camera(1920, 1080) in otherOffset1, the pose above in
// otherOffset2 and otherOffset3, and otherOffset4 = {0, 0, 0, 0, 0, 0} (no
// rotation deltas, distance split 0, no pixel shift), so a registration maps
// depth onto colour by the pose alone while the scene centre lies 800 mm or
// more away.
kvapi::CalibrationRecord factory_calibration(int depth_width, const std::string& serial);
std::vector<uint8_t> encoded_factory_calibration(int depth_width, const std::string& serial);

// The stream records of a frame, in the order of 0xA1.
struct format {
  stream_record raw, depth, ir, rgb;
};

class Camera {
 public:
  // The bus whose lock guards the device (the process has one).
  explicit Camera(const camera_config& config, uvcsim::Bus& bus = uvcsim::Bus::get());
  ~Camera();  // stops the frame producer; the device stays on the bus but goes quiet
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const std::shared_ptr<uvcsim::Device>& device() const;
  const camera_config& config() const;
  void set_faults(const faults& fault);
  // Pulls the cable: the device leaves the bus for good (uvcsim::Bus::unplug),
  // its stream ends and no frame is made any more.
  void unplug();

  // Firmware state.
  format current_format() const;
  uint16_t flips() const;  // bit 1 vertical (0xA6), bit 0 horizontal (0xA7)
  uint16_t exposure() const;
  std::vector<uint8_t> eeprom() const;  // 64 KiB
  void eeprom_write(uint16_t address, const std::vector<uint8_t>& bytes);
  // Writes a calibration area as an upload does: digest, marker, version,
  // length, data at +26. base is 1024 or 3072.
  void eeprom_write_calibration(uint16_t base, const std::vector<uint8_t>& record);
  // What a read-out of 0xC1 (depth width 320) or 0xC2 (otherwise) serves now:
  // the valid EEPROM area's data, or nothing.
  std::vector<uint8_t> served_calibration(int depth_width) const;

  // Stream state.
  bool streaming() const;
  uint64_t frames_sent() const;
  uint64_t frames_dropped() const;

  // Ground truth. Depth (mm) and infrared at a depth size, mirrored as the
  // current flips say; the colour camera's image (RGB, before JPEG coding, never
  // mirrored) at a colour size.
  std::vector<uint16_t> scene_depth(int width, int height) const;
  std::vector<uint16_t> scene_ir(int width, int height) const;
  std::vector<uint8_t> scene_colour(int width, int height) const;
  // The frame the camera sends for the current records, flips and faults.
  std::vector<uint8_t> compose_frame() const;

  struct state;

 private:
  std::shared_ptr<state> m_state;
};

// Makes a camera and puts its device on the bus. The camera must outlive the
// host's use of the device (or be destroyed first, which silences it).
std::unique_ptr<Camera> attach(uvcsim::Bus& bus, const camera_config& config);

}  // namespace oskensim
