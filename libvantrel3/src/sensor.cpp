// Calibration conversions and the steps shared by the sensors.
#include "sensor.h"

#include <algorithm>

#include "config.h"
#include "kvcommon/raw_phase_frame.h"
#include "process_engine.h"

namespace vt3 {

namespace {

namespace layout = kvcommon::rawframe;

// Copies at most capacity values of a repeated field, converted to float;
// returns how many were copied.
template <typename Repeated>
int copy_values(const Repeated& from, float* to, int capacity) {
  // With a field of 10 values and capacity 6, n is 6, so the last four values are dropped and 6 is
  // returned; a shorter field returns its own size and leaves the rest of to untouched.
  const int n = std::min(from.size(), capacity);
  for (int i = 0; i < n; ++i) to[i] = static_cast<float>(from.Get(i));
  return n;
}

// The depth camera's focal lengths, centre and distortion into the nine
// fields of block; its size and reserved words are left alone.
void fill_depth_intrinsics(const ParamentsCalib& calib, kvapi::IntrinsicsRecord& block) {
  // The nine values come from two sub-messages of the calibration; stream_intrinsics reads only
  // these nine fields of a block, so nothing else of block needs to be set for it.
  const CameraMatrix& m = calib.cameramatrix();
  const DistCoeffs& d = calib.distcoeffs();
  block.k1 = d.k1();
  block.k2 = d.k2();
  block.p1 = d.p1();
  block.p2 = d.p2();
  block.k3 = d.k3();
  block.fx = m.fx();
  block.fy = m.fy();
  block.cx = m.cx();
  block.cy = m.cy();
}

}  // namespace

vt3_intrinsics stream_intrinsics(int width, int height, const kvapi::IntrinsicsRecord& block) {
  // Value-initialised, so every field not assigned below stays zero.
  vt3_intrinsics out{};
  out.width = width;
  out.height = height;
  out.ppx = block.cx;
  out.ppy = block.cy;
  out.fx = block.fx;
  out.fy = block.fy;
  // Coefficient order is k1, k2, p1, p2, k3: two radial terms, the two tangential terms, then the
  // third radial term, the order of OpenCV's distortion vector.
  out.coeffs[0] = block.k1;
  out.coeffs[1] = block.k2;
  out.coeffs[2] = block.p1;
  out.coeffs[3] = block.p2;
  out.coeffs[4] = block.k3;
  return out;
}

vt3_intrinsics intrinsics_from_calib(int width, int height, ParamentsCalib calib) {
  // Only the nine intrinsics fields of this local record are filled; that is enough, because
  // stream_intrinsics reads nothing else of it.
  kvapi::IntrinsicsRecord depth;
  fill_depth_intrinsics(calib, depth);
  return stream_intrinsics(width, height, depth);
}

void fill_calibration_record(ParamentsCalib calib, kvapi::CalibrationRecord& record) {
  // Both modulation frequencies are fixed library constants; the calibration does not supply them.
  record.frequency1 = kvapi::kDualFrequency1;
  record.frequency2 = kvapi::kDualFrequency2;
  record.serialNumber = calib.serialnumber();
  fill_depth_intrinsics(calib, record.depth);
  // The library decodes the colour-camera intrinsics from the flat list in otheroffset1, given its
  // pointer and length.
  kvapi::ColorIntrinsicsFromList(calib.otheroffset1().data(), calib.otheroffset1_size(), record.color);
  record.globalOffset80 = static_cast<float>(calib.globaloffset80());
  record.globalOffset100 = static_cast<float>(calib.globaloffset100());
  // The step is derived from the length of the 80 table alone; one step field serves both wiggling
  // tables.
  record.wigglingStep = kvapi::WigglingStep(calib.wigglingerror80_size());
  // The library uses at most kMaxWigglingValues of each table.
  record.wigglingError80Count =
      copy_values(calib.wigglingerror80(), record.wigglingError80, kvapi::kMaxWigglingValues);
  record.wigglingError100Count =
      copy_values(calib.wigglingerror100(), record.wigglingError100, kvapi::kMaxWigglingValues);
  // The counts of these fixed-size tables are discarded, so a shorter field leaves the remaining
  // slots as the record held them.
  copy_values(calib.fitting80(), record.fitting80, 6);
  copy_values(calib.fitting100(), record.fitting100, 6);
  copy_values(calib.tempoffset80(), record.tempOffset80, 4);
  copy_values(calib.tempoffset100(), record.tempOffset100, 4);
  record.depthOffset = calib.depthoffset();
  copy_values(calib.fitting80offset(), record.fittingOffset80, 6);
  copy_values(calib.fitting100offset(), record.fittingOffset100, 6);
  copy_values(calib.otheroffset2(), record.otherOffset2, 9);
  copy_values(calib.otheroffset3(), record.otherOffset3, 3);
  // Only these two tables and the two wiggling tables keep a count of the values copied.
  record.otherOffset4Count = copy_values(calib.otheroffset4(), record.otherOffset4, kvapi::kMaxOtherOffsetValues);
  record.otherOffset5Count = copy_values(calib.otheroffset5(), record.otherOffset5, kvapi::kMaxOtherOffsetValues);
}

kvapi::CalibrationRecord depth_calibration_record(const ParamentsCalib& calib, int width, int height,
                                                  bool grid_doubled) {
  kvapi::CalibrationRecord record;
  fill_calibration_record(calib, record);
  // Example: a 320x240 record with fx 200 and cx 160 becomes fx 400 and cx 320, fitting the
  // 640x480 grid, while width and height below are still stored exactly as passed.
  if (grid_doubled) {
    record.depth.fx *= 2.0f;
    record.depth.fy *= 2.0f;
    record.depth.cx *= 2.0f;
    record.depth.cy *= 2.0f;
  }
  // Set after fill_calibration_record, which leaves the size fields of the depth block alone.
  record.depth.width = width;
  record.depth.height = height;
  return record;
}

// --- sensor_base ---------------------------------------------------------------

int sensor_base::get_option_range(vt3_option id, uint16_t* max, uint16_t* min, vt3_error& error) {
  // The range is copied under exposure_mutex_ and written out after unlocking; either pointer may
  // be null to skip that half.
  option_range range{};
  {
    std::lock_guard<std::mutex> lock(exposure_mutex_);
    switch (id) {
      case VT3_OPTION_EXPOSURE_RANGE:
        range = exposure_range;
        break;
      case VT3_OPTION_DISTANCE_RANGE:
        range = distance_range;
        break;
      case VT3_OPTION_AUX_RANGE:
        range = aux_range;
        break;
      // An unknown id sets the error and returns before max or min is touched.
      default:
        error = VT3_ERROR_NOT_IMPLEMENTED;
        return -1;
    }
  }
  if (max != nullptr) *max = range.max;
  if (min != nullptr) *min = range.min;
  return 0;
}

int sensor_base::set_option_range(vt3_option id, uint16_t max, uint16_t min) {
  {
    std::lock_guard<std::mutex> lock(exposure_mutex_);
    switch (id) {
      case VT3_OPTION_EXPOSURE_RANGE:
        exposure_range = {max, min};
        break;
      case VT3_OPTION_DISTANCE_RANGE:
        distance_range = {max, min};
        break;
      case VT3_OPTION_AUX_RANGE:
        aux_range = {max, min};
        break;
      // Any other id is ignored and the call still returns 0.
      default:
        break;
    }
  }
  // The engine is told after exposure_mutex_ is released, and only when init has made one; note it
  // takes (min, max) while this method takes (max, min).
  if (id == VT3_OPTION_DISTANCE_RANGE) {
    if (process_engine_impl* engine = own_engine()) engine->set_distance_range(min, max);
  }
  return 0;
}

void sensor_base::attach(pipeline_callback* callback, config_impl* cfg) {
  // Both pointers change together under state_mutex_, so a thread reading them under this lock
  // sees either the old pair or the new one.
  std::lock_guard<std::mutex> lock(state_mutex_);
  callback_ = callback;
  config_ = cfg;
}

start_check sensor_base::take_profiles(pipeline_callback* callback, config* cfg, start_profiles& out,
                                       vt3_error& error) {
  // A configuration of another implementation fails the cast and, like a missing engine, returns
  // not_ready with nothing attached.
  auto* given = dynamic_cast<config_impl*>(cfg);
  if (given == nullptr || get_process_engine() == nullptr) return start_check::not_ready;
  attach(callback, given);
  out.config = given;
  // The profiles are copied, so later edits to the configuration do not change this start.
  out.raw = given->copy_profile(VT3_STREAM_RAW);
  out.depth = given->copy_profile(VT3_STREAM_DEPTH);
  out.rgb = given->copy_profile(VT3_STREAM_RGB);
  out.ir = given->copy_profile(VT3_STREAM_IR);
  // Checked only when both streams are on; by now the sink and the configuration are already
  // attached.
  if (out.depth.enable() && out.ir.enable() &&
      (out.depth.get_width() != out.ir.get_width() || out.depth.get_height() != out.ir.get_height())) {
    error = VT3_ERROR_INCONSISTENCY_RES;
    return start_check::inconsistent_res;
  }
  return start_check::ok;
}

start_check sensor_base::prepare_start(pipeline_callback* callback, config* cfg, start_plan& plan,
                                       vt3_error& error) {
  const start_check check = take_profiles(callback, cfg, plan.profiles, error);
  if (check != start_check::ok) return check;
  const start_profiles& p = plan.profiles;
  plan.formats = formats_for(p);
  // The depth size's calibration sets the library up and gives the depth
  // intrinsics.
  if (p.depth.enable()) {
    const int w = p.depth.get_width();
    const int h = p.depth.get_height();
    // read_calibration picks the 320x240 table for width 320 and the 640x480 table for any other
    // width.
    plan.calib = read_calibration(w);
    set_up_library(plan.calib, w, h);
    p.config->set_stream_intrinsics(VT3_STREAM_DEPTH, intrinsics_from_calib(w, h, plan.calib));
  }
  if (p.ir.enable()) {
    // The calibration is read again, chosen by the depth format's width.
    plan.calib = read_calibration(static_cast<int>(plan.formats.depth.width));
    const vt3_intrinsics ir = intrinsics_from_calib(p.ir.get_width(), p.ir.get_height(), plan.calib);
    p.config->set_stream_intrinsics(VT3_STREAM_IR, ir);
  }
  return start_check::ok;
}

ParamentsCalib sensor_base::read_calibration(int depth_width) {
  ParamentsCalib calib;
  // Any width other than exactly 320, zero included, reads the 640x480 calibration.
  if (depth_width == 320) {
    platform->get_calib_depth_320_240(&calib, as_calib_callback());
  } else {
    platform->get_calib_depth_640_480(&calib, as_calib_callback());
  }
  return calib;
}

camera_formats sensor_base::formats_for(const start_profiles& p) {
  camera_formats f;
  // Each enabled stream below overwrites mode_width and mode_height, so infrared wins over depth
  // and depth over raw.
  if (p.raw.enable()) {
    // The raw profile stacks the frame's sub-images; the camera is set up
    // for one. A camera of another type gets no raw rows.
    const auto h = static_cast<uint32_t>(layout::UnstackSubImages(get_device_type(), p.raw.get_height()));
    f.raw = {p.raw.get_width(), h, VT3_STREAM_RAW};
    f.mode_width = f.raw.width;
    f.mode_height = f.raw.height;
  }
  if (p.depth.enable()) {
    const uint32_t w = p.depth.get_width();
    const uint32_t h = p.depth.get_height();
    f.depth = {w, h, VT3_STREAM_DEPTH};
    f.mode_width = layout::kBlockSide * w;
    f.mode_height = layout::kBlockSide * h;
  }
  if (p.ir.enable()) {
    const uint32_t w = p.ir.get_width();
    const uint32_t h = p.ir.get_height();
    // Without depth the depth format takes the infrared size, with no stream.
    if (!p.depth.enable()) f.depth = {w, h, 0};
    f.ir = {w, h, VT3_STREAM_IR};
    f.mode_width = layout::kBlockSide * w;
    f.mode_height = layout::kBlockSide * h;
  }
  // Colour never changes the mode size.
  if (p.rgb.enable()) f.rgb = {p.rgb.get_width(), p.rgb.get_height(), VT3_STREAM_RGB};
  return f;
}

int sensor_base::get_option(vt3_option id, uint16_t* value, vt3_error& error) {
  // *value is written only after success; a failing model step gives -1 without setting error.
  uint16_t read = 0;
  int result = 0;
  switch (id) {
    case VT3_OPTION_EXPOSURE:
      result = exposure_option(&read);
      break;
    case VT3_OPTION_DEPTH_IMAGE_FILTER:
      result = depth_filter_option(&read);
      break;
    default:
      error = VT3_ERROR_NOT_IMPLEMENTED;
      return -1;
  }
  if (result != 0) return -1;
  if (value != nullptr) *value = read;
  return 0;
}

int sensor_base::set_option(vt3_option id, uint16_t value, vt3_error& error) {
  switch (id) {
    case VT3_OPTION_EXPOSURE:
      // Results pass through unchanged; the two control switches go straight to the camera with no
      // range check.
      return set_exposure_option(value);
    case VT3_OPTION_CONTROL_A4:
      return platform->set_control_a4(value);
    case VT3_OPTION_CONTROL_A5:
      return platform->set_control_a5(value);
    case VT3_OPTION_FLIP_VERTICAL:
    case VT3_OPTION_FLIP_HORIZONTAL:
      return flip_option(id, value);
    case VT3_OPTION_DEPTH_IMAGE_FILTER:
      return set_depth_filter_option(value);
    default:
      error = VT3_ERROR_NOT_IMPLEMENTED;
      return -1;
  }
}

int sensor_base::stop(vt3_error& /*error*/) {
  // platform->stop runs before state_mutex_ is taken, the lock that the first model's capture
  // thread holds while it computes a frame.
  const int result = platform->stop();
  // The configuration and the sink may be destroyed after a stop: a late
  // camera frame or calibration download must not reach them.
  std::lock_guard<std::mutex> lock(state_mutex_);
  config_ = nullptr;
  callback_ = nullptr;
  // Buffers are freed under the lock, after the sink is detached, so no receiver path can reach
  // them through a live sink.
  free_run_buffers();
  return result;
}

void sensor_base::stop_if_started() {
  bool started;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A non-null sink marks a started sensor; stop clears it, so a second call does nothing.
    started = callback_ != nullptr;
  }
  // The error is local and discarded.
  vt3_error error = VT3_ERROR_SUCCESS;
  if (started) stop(error);
}

bool take_one(std::atomic<int32_t>& left) {
  // compare_exchange_weak reloads seen on failure, spurious or not, so two threads racing at 1
  // give exactly one true and the counter never goes below zero; starting at 5, five calls return
  // true and the sixth false.
  int32_t seen = left.load();
  while (seen > 0) {
    if (left.compare_exchange_weak(seen, seen - 1)) return true;
  }
  return false;
}

bool sensor_base::take_start_skip() { return take_one(start_skip); }

int sensor_base::set_exposure_option(uint16_t value) {
  std::lock_guard<std::mutex> lock(exposure_mutex_);
  return apply_exposure_locked(value);
}

int sensor_base::apply_exposure_locked(uint16_t value) {
  // The range is inclusive at both ends; a value outside returns -1 before the stored exposure
  // changes.
  if (value > exposure_range.max || value < exposure_range.min) return -1;
  // Stored before the register write, so even a failed write leaves the value for
  // reapply_stored_exposure.
  platform->exposure = value;
  // Example: value 1000 with scale 2.5 writes register 400; any fraction is truncated.
  return platform->set_exposure(truncated_low16(static_cast<float>(value) / exposure_scale));
}

int sensor_base::exposure_option(uint16_t* value) const {
  std::lock_guard<std::mutex> lock(exposure_mutex_);
  uint16_t reg = 0;
  if (platform->get_exposure(&reg) != 0) return -1;
  *value = truncated_low16(static_cast<float>(reg) * exposure_scale);
  return 0;
}

void sensor_base::set_mode_exposure(option_range range, float scale) {
  std::lock_guard<std::mutex> lock(exposure_mutex_);
  // Range and scale change together under one lock, so an exposure set sees either both old or
  // both new.
  exposure_range = range;
  exposure_scale = scale;
}

void sensor_base::set_mode_exposure_scale(float scale) {
  std::lock_guard<std::mutex> lock(exposure_mutex_);
  exposure_scale = scale;
}

int sensor_base::reapply_stored_exposure() {
  std::lock_guard<std::mutex> lock(exposure_mutex_);
  // The stored value is applied in the current scale; outside the current range it gives -1 and
  // the register is left alone.
  return apply_exposure_locked(platform->exposure);
}

// Null when init made no engine or when the engine is of another type.
process_engine_impl* sensor_base::own_engine() { return dynamic_cast<process_engine_impl*>(get_process_engine()); }

int sensor_base::set_calib_depth_320_240(const uint8_t* data, uint16_t length) {
  return platform->set_calib_depth_320_240(data, length);
}

int sensor_base::set_calib_depth_640_480(const uint8_t* data, uint16_t length) {
  return platform->set_calib_depth_640_480(data, length);
}

int sensor_base::set_serial_number(const uint8_t* block) { return platform->set_serial_number(block); }

int sensor_base::apply_filter(uint16_t* depth, FilterType filter_type, int width, int height) {
  process_engine_impl* engine = own_engine();
  // Without an engine the call returns -1 and depth is untouched.
  return engine != nullptr ? engine->apply_filter(depth, filter_type, width, height) : -1;
}

int sensor_base::set_filter_params(FilterType filter_type, float* values, int count) {
  process_engine_impl* engine = own_engine();
  return engine != nullptr ? engine->set_filter_params(filter_type, values, count) : -1;
}

int sensor_base::get_filter_params(FilterType filter_type, float* values, int* count) {
  process_engine_impl* engine = own_engine();
  return engine != nullptr ? engine->get_filter_params(filter_type, values, count) : -1;
}

int flip_mode_of_flags(uint16_t flags) {
  using platform::platform_interface;
  // Both bits give FLIP_BOTH, neither gives FLIP_NONE; any other bits of flags are ignored.
  const bool vertical = (flags & platform_interface::kFlipVertical) != 0;
  const bool horizontal = (flags & platform_interface::kFlipHorizontal) != 0;
  if (vertical && horizontal) return kvapi::FLIP_BOTH;
  if (vertical) return kvapi::FLIP_VERTICAL;
  if (horizontal) return kvapi::FLIP_HORIZONTAL;
  return kvapi::FLIP_NONE;
}

}  // namespace vt3
