// Sensors of the first camera model (vendor capture library): options,
// calibration and start, and the assembly of raw phase frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config.h"
#include "kvcommon/raw_phase_frame.h"
#include "platform_interface.h"
#include "process_engine.h"
#include "sensor.h"

namespace vt3 {

class device_impl;

// Exposure (option units) held while the camera flips in the wide mode; the
// dual-frequency camera's vertical flip holds a shorter one.
constexpr double kFlipExposure = 1000.0;
constexpr double kDualVerticalFlipExposure = 100.0;

// One stored phase sub-frame: its place in the set's raw frame.
struct phase_buffer {
  uint16_t* samples = nullptr;  // count unpacked samples inside phase_frame_set::frame
  uint16_t filled = 0;
  int32_t count = 0;
};

// The four sub-frames of a dual-frequency raw frame, by sub-image index.
// Each sub-frame is unpacked as it arrives straight into its sub-image of
// one raw phase frame (four sub-images of count samples back to back), so a
// completed frame is read where it lies: no copy of the packed sub-frames,
// and the other pair, kept from before, is not unpacked again.
struct phase_frame_set {
  explicit phase_frame_set(int32_t samples_per_subframe);
  std::vector<uint16_t> frame;  // kDualSubImages x count samples
  std::unique_ptr<phase_buffer> buffers[kvcommon::rawframe::kDualSubImages];
  int32_t count;
};

// Sub-image index of a dual-frequency phase id (kvcommon::rawframe::
// kPhaseSubFrames); -1 for any other id.
int phase_subimage(uint16_t phase_id);
// Unpacks count 10-bit samples, each packed in two bytes: (b0 << 2) | (b1 & 3).
void unpack_samples(const uint8_t* packed, std::size_t count, uint16_t* out);

// What the two first-model sensors share; the variants differ in the
// constants below and in how a camera buffer becomes a raw frame.
class sensor_mirel : public sensor_base,
                     protected platform::onframe_callback,
                     protected platform::on_calib_callback {
 public:
  sensor_mirel(platform::platform_interface* platform, device_impl* device);
  ~sensor_mirel() override;
  sensor_mirel(const sensor_mirel&) = delete;
  sensor_mirel& operator=(const sensor_mirel&) = delete;

  void init(vt3_error& error) override;
  int start(pipeline_callback* callback, config* cfg, vt3_error& error) override;
  process_engine* get_process_engine() override;

  // The camera object's frame receiver and calibration receiver.
  platform::onframe_callback* as_frame_callback() { return this; }
  platform::on_calib_callback* as_calib_callback() override { return this; }

  void onframe(const uint8_t* data, uint32_t size, int reserved) override;
  void on_calib_depth_320_240(ParamentsCalib calib) override;
  void on_calib_depth_640_480(ParamentsCalib calib) override;

  // Depth images still to be dropped after a flip.
  std::atomic<int32_t> flip_skip{0};
  // Set while the camera's start runs. The capture library delivers from the
  // preview's start on, but the camera writes its flips only later: until
  // then a buffer may still be mirrored as an earlier context left the image
  // sensor, unlike what the library was told. Such buffers are dropped before
  // start_skip counts.
  std::atomic<bool> camera_starting{false};

  device_impl* device;                     // the owning device; borrowed

  // Inspection for tests: the engine (null before init).
  process_engine_impl* engine() const { return engine_; }
  std::size_t run_buffer_bytes() const override;
  // Frames dropped because the buffer or the profiles did not fit.
  uint64_t dropped_buffers() const { return dropped_.load(); }

 protected:
  virtual bool dual_frequency() const = 0;
  virtual const char* camera_name() const = 0;
  // Exposure written during a flip in the wide mode (option units).
  virtual double flip_exposure(vt3_option id) const = 0;

 private:
  int stream_type() const { return dual_frequency() ? kvapi::KV_TOF_D : kvapi::KV_TOF_S; }
  // The step of start that sensor_base::prepare_start runs: the library's
  // Init with the depth calibration, then the library's flip mode as the
  // camera's flag says.
  void set_up_library(const ParamentsCalib& calib, int width, int height) override;
  // The steps of start after prepare_start: the camera formats with the
  // pauses this camera needs around them; the run's phase buffers, mode and
  // mode exposure; the camera's start.
  void set_camera_formats(const camera_formats& formats);
  void set_run_mode(const camera_formats& formats);
  int start_camera(vt3_error& error);
  kvapi::CalibrationRecord record_for(const ParamentsCalib& calib, int width, int height) const;
  void on_calib(int width, int height, ParamentsCalib calib);
  // The flips hold a short exposure in the wide mode and tell the library;
  // the depth image filter is the library's.
  int flip_option(vt3_option id, uint16_t value) override;
  int set_depth_filter_option(uint16_t value) override;
  int depth_filter_option(uint16_t* value) override;
  // Frame path; called with state_mutex_ held.
  bool assemble_dual(const uint8_t* data, uint32_t size, const stream_profile_impl& raw);
  bool assemble_single(const uint8_t* data, uint32_t size, const stream_profile_impl& raw);
  void deliver(const stream_profile_impl& raw, const stream_profile_impl& depth, const stream_profile_impl& ir);
  void drop(const char* why, uint32_t size);
  void free_run_buffers() override;

  // Under state_mutex_ (shared with the capture thread and the download
  // thread): phases_, raw_frame_, assembled_ and ir_image_.
  process_engine_impl* engine_ = nullptr;  // owned, never freed
  std::unique_ptr<phase_frame_set> phases_;
  // The single-frequency raw frame; the dual-frequency one is phases_->frame.
  std::vector<uint16_t> raw_frame_;
  // The raw frame the last assembly completed.
  const uint16_t* assembled_ = nullptr;
  std::vector<uint16_t> ir_image_;
  std::atomic<uint64_t> dropped_{0};
  // Orders a flip option (camera flip, flag read, library told) with start's
  // telling the library the camera's flag, so that the library's flip mode
  // ends up as the flag says whichever threads flip and start.
  std::mutex flip_mutex_;
};

class sensor_mirel_dual_freq final : public sensor_mirel {
 public:
  using sensor_mirel::sensor_mirel;
  int get_device_type() override { return kvcommon::rawframe::kDualFrequencyDevice; }

 protected:
  bool dual_frequency() const override { return true; }
  const char* camera_name() const override { return "Vantrel Mirel DUAL-FREQ"; }
  double flip_exposure(vt3_option id) const override {
    return id == VT3_OPTION_FLIP_VERTICAL ? kDualVerticalFlipExposure : kFlipExposure;
  }
};

class sensor_mirel_single_freq final : public sensor_mirel {
 public:
  using sensor_mirel::sensor_mirel;
  int get_device_type() override { return kvcommon::rawframe::kSingleFrequencyDevice; }

 protected:
  bool dual_frequency() const override { return false; }
  const char* camera_name() const override { return "Vantrel Mirel SINGLE-FREQ"; }
  double flip_exposure(vt3_option) const override { return kFlipExposure; }
};

}  // namespace vt3
