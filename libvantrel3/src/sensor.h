// Sensors: the SDK objects between one camera object and the rest of the SDK.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kvcommon/raw_phase_frame.h"
#include "paraments_calib.pb.h"
#include "platform_interface.h"
#include "types.h"

namespace vt3 {

class config_impl;
class process_engine_impl;

// One stored option range.
struct option_range {
  uint16_t max;
  uint16_t min;
};

// Width of the camera's sensor mode that carries 640x480 depth images (both
// models); every other mode carries 320x240.
using kvcommon::rawframe::kWideModeWidth;

// What a start works from: the configuration it was given and copies of the
// profiles of the four streams.
struct start_profiles {
  config_impl* config = nullptr;  // borrowed (the pipeline's); attached to the sensor
  stream_profile_impl raw, depth, rgb, ir;
};

// What the first step of a start found.
enum class start_check {
  ok,                // attached, profiles taken, depth and infrared agree
  not_ready,         // no configuration of this SDK, or before init: nothing done
  inconsistent_res,  // depth and infrared sizes differ: attached, error set
};

// The four formats a start sets the camera to (raw, depth, infrared, colour:
// the order of set_format), and the sensor mode (twice the depth size, or
// the raw size) they give.
struct camera_formats {
  platform::stream_format raw, depth, ir, rgb;
  uint32_t mode_width = 0;
  uint32_t mode_height = 0;
};

// What the steps a start shares between the models worked out.
struct start_plan {
  start_profiles profiles;
  camera_formats formats;
  // The calibration read last: the infrared one, else the depth one; empty
  // when neither stream is enabled.
  ParamentsCalib calib;
};

// Members shared by every sensor class.
class sensor_base : public sensor {
 public:
  // Camera buffers dropped after every start.
  static constexpr int kStartSkip = 5;
  // The stored ranges of a new sensor: exposure in option units until start
  // sets the mode's own; distance in millimetres; the third range likewise.
  static constexpr option_range kInitialExposureRange{3000, 0};
  static constexpr option_range kInitialDistanceRange{7500, 0};
  static constexpr option_range kInitialAuxRange{7500, 0};

  explicit sensor_base(platform::platform_interface* camera) : platform(camera) {}

  bool reserved_option_query() override { return false; }
  void reserved_hook() override {}

  // The options, one switch for both models: the exposure and the two
  // control switches here, the flips and the depth image filter through the
  // model's own steps below; any other id is not implemented. A camera
  // transfer that fails gives -1, with the value and the error untouched.
  int get_option(vt3_option id, uint16_t* value, vt3_error& error) override;
  int set_option(vt3_option id, uint16_t value, vt3_error& error) override;

  // Forwarded to the camera object.
  int set_calib_depth_320_240(const uint8_t* data, uint16_t length) override;
  int set_calib_depth_640_480(const uint8_t* data, uint16_t length) override;
  int set_serial_number(const uint8_t* block) override;
  // Stops the camera, then forgets the configuration and the sink.
  int stop(vt3_error& error) override;
  // Stops the sensor when it was started and not stopped since; its device
  // calls it when it goes. A sensor that does not stream is left alone, so
  // its camera object never stops a stream another sensor runs.
  void stop_if_started();
  // Forwarded to the process engine (-1 before init made one).
  int apply_filter(uint16_t* depth, FilterType filter_type, int width, int height) override;
  int set_filter_params(FilterType filter_type, float* values, int count) override;
  int get_filter_params(FilterType filter_type, float* values, int* count) override;

  // The three stored ranges (ids 1 to 3); every other id is not implemented.
  int get_option_range(vt3_option id, uint16_t* max, uint16_t* min, vt3_error& error) override;
  // Stores a range (the distance range also goes to the library); any other
  // id changes nothing. Nothing is checked.
  int set_option_range(vt3_option id, uint16_t max, uint16_t min) override;

  // Exposure limits and the ratio between option units and the camera's
  // exposure register; set by start. The three stored ranges, the scale and
  // the camera object's stored exposure (platform->exposure) are guarded by
  // exposure_mutex_: a start writes them on the thread that starts while the
  // options may be set and read on another.
  option_range exposure_range = kInitialExposureRange;
  float exposure_scale = 1.0f;
  option_range distance_range = kInitialDistanceRange;
  option_range aux_range = kInitialAuxRange;

  platform::platform_interface* platform;  // the camera object; borrowed

  // Width and height of the camera's sensor mode (twice the depth size, or
  // the raw size when only raw data streams); set by start.
  std::atomic<uint32_t> mode_width{0};
  std::atomic<uint32_t> mode_height{0};
  // Camera buffers still to be dropped after a start.
  std::atomic<int32_t> start_skip{kStartSkip};

  // Bytes the image buffers of the current run hold; 0 once stopped.
  virtual std::size_t run_buffer_bytes() const { return 0; }

 protected:
  // Counts one start frame down; true when the buffer is to be dropped.
  bool take_start_skip();
  // Hands the configuration and the sink of a start to the frame receiver.
  void attach(pipeline_callback* callback, config_impl* cfg);
  // The first step of every start: the configuration must be this SDK's and
  // init must have made the engine; then the sink and the configuration are
  // attached, the four profiles copied, and depth and infrared, when both are
  // enabled, must have one size (error = VT3_ERROR_INCONSISTENCY_RES). It
  // never touches the camera. A start that is not ready is logged by the
  // model's own start, so that the log line names it.
  start_check take_profiles(pipeline_callback* callback, config* cfg, start_profiles& out, vt3_error& error);
  // The steps of a start before the camera is set up, in the order they
  // run: take_profiles (nothing else is done unless it is ok); the camera
  // formats; the library set up with the depth size's calibration; the
  // depth and infrared intrinsics into the configuration.
  start_check prepare_start(pipeline_callback* callback, config* cfg, start_plan& plan, vt3_error& error);
  // The camera formats of the profiles; of the camera only the device type
  // is read, and only when raw is enabled.
  camera_formats formats_for(const start_profiles& p);
  // The calibration for a depth width (320 or other), from the camera
  // object, which may download it in the background and hand it to
  // as_calib_callback() later.
  ParamentsCalib read_calibration(int depth_width);
  // Where the camera object hands a calibration it downloads in the
  // background; null for a camera that reads both when it opens.
  virtual platform::on_calib_callback* as_calib_callback() { return nullptr; }
  // The model's own step of prepare_start: the library's Init with the
  // depth calibration.
  virtual void set_up_library(const ParamentsCalib& calib, int width, int height) = 0;
  // The model's own steps of the option switch: a flip (id
  // VT3_OPTION_FLIP_VERTICAL or VT3_OPTION_FLIP_HORIZONTAL) and the depth
  // image filter.
  virtual int flip_option(vt3_option id, uint16_t value) = 0;
  virtual int set_depth_filter_option(uint16_t value) = 0;
  // The switch into *value, or -1 (nothing written) when it cannot be read.
  virtual int depth_filter_option(uint16_t* value) = 0;
  // The exposure option: checked against the range, stored in the camera
  // object for the next start, written in register units.
  int set_exposure_option(uint16_t value);
  // The camera's exposure register in option units into *value, or -1
  // (nothing written) when the camera does not answer.
  int exposure_option(uint16_t* value) const;
  // A start's exposure steps: the mode's limits and scale (the second model
  // keeps its limits), then the stored exposure applied again in that scale
  // (-1 when it lies outside the limits).
  void set_mode_exposure(option_range range, float scale);
  void set_mode_exposure_scale(float scale);
  int reapply_stored_exposure();
  // The engine that init made, or null.
  process_engine_impl* own_engine();
  // set_exposure_option with exposure_mutex_ held.
  int apply_exposure_locked(uint16_t value);
  // Frees the image buffers a run fills; stop calls it with state_mutex_ held,
  // once the camera has stopped and the sink is detached. A stopped sensor so
  // holds no image memory, which matters most for the sensors kept for the
  // process after their context is gone (one set per context otherwise). The
  // next start and its frames allocate them again.
  virtual void free_run_buffers() {}

  // Guards the exposure state above. Held across the camera's exposure
  // write, so that a value and the scale it was converted with reach the
  // register together: a start that changes the scale either comes before a
  // set (which then uses the new scale) or after it (and re-applies the
  // stored value in the new scale). Not state_mutex_, which the first model's
  // capture thread holds while it computes a frame: an exposure write on the
  // two-wire bus must not hold up the frames. Taken after flip_mutex_ of the
  // first model's sensors and before the camera object's own locks; no other
  // SDK lock is taken while it is held.
  mutable std::mutex exposure_mutex_;

  // Guards config_ and callback_ (and what a model's frame receiver keeps
  // beside them) between the application's thread and the camera's threads.
  mutable std::mutex state_mutex_;
  config_impl* config_ = nullptr;          // borrowed; cleared by stop
  pipeline_callback* callback_ = nullptr;  // borrowed; cleared by stop
};

// Counts an atomic counter of frames still to be dropped down by one; true
// when it was above zero (this frame is dropped), false once it is zero.
bool take_one(std::atomic<int32_t>& left);

// A value truncated toward zero, low 16 bits: how option values and register
// values convert.
inline uint16_t truncated_low16(double v) { return static_cast<uint16_t>(static_cast<int64_t>(v)); }

// Stream intrinsics for an image of width x height from a record's block of
// intrinsics, or from the depth camera's intrinsics of a calibration.
vt3_intrinsics stream_intrinsics(int width, int height, const kvapi::IntrinsicsRecord& block);
vt3_intrinsics intrinsics_from_calib(int width, int height, ParamentsCalib calib);
// Fills a fresh (all-zero) record from a calibration; repeated fields are cut
// to what the record holds.
void fill_calibration_record(ParamentsCalib calib, kvapi::CalibrationRecord& record);
// The record the library is initialised with for a depth image of width x
// height; grid_doubled: the depth focal lengths and centre are doubled (the
// library works on the 640x480 grid for this 320x240 record).
kvapi::CalibrationRecord depth_calibration_record(const ParamentsCalib& calib, int width, int height,
                                                  bool grid_doubled);
// The library's flip mode for the camera's flag word (its bits
// platform_interface::kFlipVertical and kFlipHorizontal).
int flip_mode_of_flags(uint16_t flags);

}  // namespace vt3
