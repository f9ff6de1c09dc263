// Sensor of the second camera model.
//
// The camera computes depth and infrared itself. One camera frame is the
// camera's own composition (the layout is defined once in
// uvc-camera-protocol.h):
//
//   raw mode:  [raw image: raw width x raw height x 2 bytes]
//              [colour block, when colour is enabled and the camera sent one]
//   otherwise: [depth: w x h x 2 bytes][infrared: w x h x 2 bytes]
//              [colour block, when colour is enabled]
//   colour block: [N: 32-bit little-endian][N bytes of one MJPEG image]
//                 [N again: 32-bit little-endian trailer]
//
// Depth and infrared go to the pipeline straight from the camera's buffer;
// only the colour image is decoded, to YUYV (Y0 U Y1 V per pixel pair; the
// decoder is mjpeg-decoder.h), into a buffer the sensor keeps from frame to
// frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config.h"
#include "platform_interface.h"
#include "process_engine.h"
#include "sensor.h"

namespace vt3 {

class device_impl;

// The colour camera's intrinsics kept in otherOffset1 (fx, fy, cx, cy, k1, k2,
// p1, p2, k3); all zero but the size when fewer than nine values are there.
vt3_intrinsics intrinsics_from_calib_list(int width, int height, ParamentsCalib calib);

// Byte counts of the parts a camera frame must hold, from the stream profiles.
struct osken_frame_sizes {
  bool raw_mode = false;
  bool colour = false;
  uint64_t raw_bytes = 0;    // raw profile, when enabled
  uint64_t depth_bytes = 0;  // depth profile, when enabled
  uint64_t ir_bytes = 0;     // infrared profile, when enabled
  // The depth profile's size, counted also when depth is disabled (outside
  // raw mode).
  uint64_t depth_profile_bytes = 0;
};

// What splitting one camera frame found.
enum class osken_split_status {
  ok,                 // the parts lie at the offsets below
  short_frame,        // shorter than its image parts: dropped silently
  no_colour_block,    // fewer than 8 bytes where the colour block starts
  colour_too_long,    // the colour length reaches past the frame
  trailer_mismatch,   // the trailer differs from the length
};

struct osken_frame_split {
  osken_split_status status = osken_split_status::short_frame;
  uint64_t ir_offset = 0;      // infrared image (outside raw mode)
  bool has_colour = false;     // a colour block to decode follows
  uint64_t colour_offset = 0;  // start of the MJPEG bytes
  uint32_t colour_length = 0;  // N
  uint32_t colour_trailer = 0; // T (valid from the trailer check on)
};

// Splits one camera frame of size bytes. Every offset is computed in 64 bits
// from 16-bit sizes and a 32-bit length, so no sum can wrap.
osken_frame_split split_osken_frame(const osken_frame_sizes& sizes, const uint8_t* data, uint32_t size);

class sensor_osken_depth final : public sensor_base, private platform::onframe_callback {
 public:
  // provider: where the engine made by init finds the reconstruction
  // instance (the library's own when null).
  sensor_osken_depth(platform::platform_interface* platform, device_impl* device,
                     process_engine_impl::instance_provider provider = nullptr);
  ~sensor_osken_depth() override;
  sensor_osken_depth(const sensor_osken_depth&) = delete;
  sensor_osken_depth& operator=(const sensor_osken_depth&) = delete;

  int set_filter_params(FilterType filter_type, float* values, int count) override;
  int get_filter_params(FilterType filter_type, float* values, int* count) override;
  void init(vt3_error& error) override;
  int start(pipeline_callback* callback, config* cfg, vt3_error& error) override;
  process_engine* get_process_engine() override;
  // Read from the camera object each time it is asked.
  int get_device_type() override;

  // The camera object's frame receiver.
  platform::onframe_callback* as_frame_callback() { return this; }
  void onframe(const uint8_t* data, uint32_t size, int reserved) override;

  device_impl* device;                     // the owning device; borrowed

  // Inspection for tests: the engine (null before init).
  process_engine_impl* engine() const { return engine_.get(); }
  std::size_t run_buffer_bytes() const override;

 private:
  // The step of start that sensor_base::prepare_start runs: the library's
  // Init with the depth calibration, for the camera's device type (a camera
  // of another type: no Init). This camera reads both calibrations when it
  // opens, so it takes no calibration receiver.
  void set_up_library(const ParamentsCalib& calib, int width, int height) override;
  // The colour intrinsics into the configuration, when colour is enabled.
  void publish_colour_intrinsics(const start_plan& plan) const;
  // This camera flips and filters by itself: the options go straight to it.
  int flip_option(vt3_option id, uint16_t value) override;
  int set_depth_filter_option(uint16_t value) override;
  int depth_filter_option(uint16_t* value) override;
  osken_frame_sizes frame_sizes(const stream_profile_impl& raw, const stream_profile_impl& depth,
                                const stream_profile_impl& ir, const stream_profile_impl& rgb) const;
  // Checks and decodes the colour block of a split frame into colour_image_;
  // false (with the log line) when the frame must be dropped.
  bool decode_colour(const osken_frame_split& split, const uint8_t* data, const stream_profile_impl& rgb);
  void free_run_buffers() override;

  // Made by init; handed out borrowed for as long as the sensor lives (the
  // devices never destroy their sensors).
  std::unique_ptr<process_engine_impl> engine_;
  process_engine_impl::instance_provider provider_;
  // The last decoded colour image, under state_mutex_; the pipeline copies
  // it on delivery.
  std::vector<uint8_t> colour_image_;
};

}  // namespace vt3
