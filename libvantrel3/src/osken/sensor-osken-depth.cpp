// Sensor of the second camera model: options, start and frame splitting
// (layout in sensor-osken-depth.h); the colour decoder is mjpeg-decoder.cpp.
#include "osken/sensor-osken-depth.h"

#include <algorithm>

#include "context.h"
#include "kvcommon/raw_phase_frame.h"
#include "osken/mjpeg-decoder.h"
#include "uvc-camera-protocol.h"

namespace vt3 {

namespace {

namespace wire = platform::osken;
namespace layout = kvcommon::rawframe;

// The scale passed to set_mode_exposure_scale in start: this one when the mode is kWideModeWidth
// wide, the next one for any other width.
constexpr float kWideExposureScale = 8.975049f;     // bits 0x410F99CD
constexpr float kNarrowExposureScale = 15.943877f;  // bits 0x417F1A1F

// The fixed places the frame receiver's log lines name.
constexpr log_site kColourLengthSite{"onframe", 293};
constexpr log_site kColourTrailerSite{"onframe", 299};
constexpr log_site kColourDecodeSite{"onframe", 310};

// A disabled profile counts zero bytes, so the next image in the frame begins where the last
// enabled one ends. The product is taken in 64 bits so that width x height x kImageSampleBytes
// cannot wrap.
uint64_t image_bytes(const stream_profile_impl& p) {
  return p.enable() ? uint64_t{p.get_width()} * p.get_height() * wire::kImageSampleBytes : 0u;
}

// One filter block of ten floats from the caller's first min(count, 10) values.
void fill_block(const float* values, int count, float (&block)[wire::kFilterValues]) {
  // The whole block is zeroed first, so slots past the caller's values are zero. For example, a
  // count of 3 copies values[0..2] and leaves seven zeros; a negative count copies nothing; a
  // count of 14 copies only ten values.
  std::fill(std::begin(block), std::end(block), 0.0f);
  const int n = std::min<int>(std::max(count, 0), static_cast<int>(wire::kFilterValues));
  if (values != nullptr) std::copy(values, values + n, block);
}

// These are the filters sent to the camera; every other type is handled by sensor_base.
bool camera_filter(FilterType type) {
  return type == kvapi::FILTER_MEDIAN || type == kvapi::FILTER_AMPLITUDE || type == kvapi::FILTER_EDGE;
}

}  // namespace

// --- calibration -----------------------------------------------------------------

vt3_intrinsics intrinsics_from_calib_list(int width, int height, ParamentsCalib calib) {
  kvapi::IntrinsicsRecord colour;  // all zero without the list
  kvapi::ColorIntrinsicsFromList(calib.otheroffset1().data(), calib.otheroffset1_size(), colour);
  return stream_intrinsics(width, height, colour);
}

// --- frame splitting ---------------------------------------------------------------

osken_frame_split split_osken_frame(const osken_frame_sizes& sizes, const uint8_t* data, uint32_t size) {
  // Each early return leaves split as it was default-constructed, with has_colour false and no
  // colour offset set.
  osken_frame_split split;
  const uint64_t frame = size;
  if (data == nullptr) return split;
  if (sizes.raw_mode) {
    // The raw image alone: depth and infrared are not sent in raw mode,
    // whatever their profiles say.
    if (frame < sizes.raw_bytes) return split;
  } else if (frame < sizes.depth_profile_bytes || frame < sizes.depth_bytes + sizes.ir_bytes) {
    return split;
  }
  // Infrared follows the depth image. With depth disabled, depth_bytes is 0, so infrared starts at
  // the frame's first byte.
  split.ir_offset = sizes.depth_bytes;
  if (!sizes.colour) {
    split.status = osken_split_status::ok;
    return split;
  }
  // c is where the colour block starts: after the raw image in raw mode, or after depth and
  // infrared otherwise.
  const uint64_t c = sizes.raw_mode ? sizes.raw_bytes : sizes.depth_bytes + sizes.ir_bytes;
  if (frame < c + wire::kColourOverheadBytes) {
    // In raw mode a camera that sends no colour block leaves the raw image
    // alone; outside raw mode the block is missing.
    split.status = sizes.raw_mode && frame == c ? osken_split_status::ok : osken_split_status::no_colour_block;
    return split;
  }
  split.colour_length = kvcommon::load_le32(data + c);
  // The sum is taken in 64 bits, so a length read from the frame near 2^32 cannot wrap around and
  // pass the check. The block is the length field, the JPEG data and a trailer.
  if (c + wire::kColourOverheadBytes + split.colour_length > frame) {
    split.status = osken_split_status::colour_too_long;
    return split;
  }
  // The JPEG data start right after the little-endian length field. The trailer follows the data
  // and must repeat the same length.
  split.colour_offset = c + wire::kColourLengthBytes;
  split.colour_trailer = kvcommon::load_le32(data + split.colour_offset + split.colour_length);
  if (split.colour_trailer != split.colour_length) {
    split.status = osken_split_status::trailer_mismatch;
    return split;
  }
  split.has_colour = true;
  split.status = osken_split_status::ok;
  return split;
}

// --- sensor ----------------------------------------------------------------------------

sensor_osken_depth::sensor_osken_depth(platform::platform_interface* platform_object, device_impl* owner,
                                       process_engine_impl::instance_provider provider)
    : sensor_base(platform_object), device(owner), provider_(provider) {}

sensor_osken_depth::~sensor_osken_depth() = default;

void sensor_osken_depth::init(vt3_error& error) {
  // A failed open sets the error but does not return: the engine is still created and the camera
  // info is still registered.
  if (platform->open_device() != 0) error = VT3_ERROR_OPEN_FAILED;
  // The engine is created only once, so a second init keeps the existing one.
  if (engine_ == nullptr) engine_.reset(new process_engine_impl(provider_));
  std::string version;
  engine_->get_reconstruction_version(version);
  if (device != nullptr) device->register_info(VT3_CAMERA_INFO_RECONSTRUCTION_VERSION, version);
  const int type = get_device_type();
  if (device != nullptr) {
    // A name is set only for the two known device types; any other value leaves the name
    // unchanged.
    if (type == layout::kSingleFrequencyDevice) device->update_info(VT3_CAMERA_INFO_NAME, "Vantrel Osken SINGLE-FREQ");
    if (type == layout::kDualFrequencyDevice) device->update_info(VT3_CAMERA_INFO_NAME, "Vantrel Osken DUAL-FREQ");
  }
}

process_engine* sensor_osken_depth::get_process_engine() { return engine_.get(); }

int sensor_osken_depth::get_device_type() {
  // The result is whatever value the platform call leaves in type, or 0 if it writes none.
  uint16_t type = 0;
  platform->get_device_type(type);
  return type;
}

// --- options -----------------------------------------------------------------------------

int sensor_osken_depth::flip_option(vt3_option id, uint16_t value) {
  // Any id other than VT3_OPTION_FLIP_VERTICAL flips horizontally.
  return id == VT3_OPTION_FLIP_VERTICAL ? platform->set_flip_ver(value) : platform->set_flip_hor(value);
}

int sensor_osken_depth::set_depth_filter_option(uint16_t value) { return platform->set_depth_image_filter(value); }

int sensor_osken_depth::depth_filter_option(uint16_t* value) { return platform->get_depth_image_filter(value); }

// --- filter parameters: the camera's own filters or the library ---------------------------

int sensor_osken_depth::set_filter_params(FilterType filter_type, float* values, int count) {
  if (!camera_filter(filter_type)) return sensor_base::set_filter_params(filter_type, values, count);
  // A null values pointer is refused only when values are promised. A null pointer with a count of
  // zero sends a block of all zeros.
  if (values == nullptr && count > 0) return -1;
  float block[wire::kFilterValues];
  fill_block(values, count, block);
  // The camera receives the caller's count as given, while the block always holds ten floats.
  const uint32_t n = static_cast<uint32_t>(count);
  switch (filter_type) {
    case kvapi::FILTER_MEDIAN:
      return platform->set_median_filter(block, n);
    case kvapi::FILTER_AMPLITUDE:
      return platform->set_ampli_filter(block, n);
    default:
      return platform->set_edge_filter(block, n);
  }
}

// The camera writes the caller's values only when it answered; the count
// then follows. A camera that did not answer leaves both: -1.
int sensor_osken_depth::get_filter_params(FilterType filter_type, float* values, int* count) {
  if (!camera_filter(filter_type)) return sensor_base::get_filter_params(filter_type, values, count);
  if (values == nullptr || count == nullptr) return -1;
  uint32_t n = 0;
  int result = 0;
  switch (filter_type) {
    case kvapi::FILTER_MEDIAN:
      result = platform->get_median_filter(values, &n);
      break;
    case kvapi::FILTER_AMPLITUDE:
      result = platform->get_ampli_filter(values, &n);
      break;
    default:
      result = platform->get_edge_filter(values, &n);
      break;
  }
  if (result != 0) return -1;
  *count = static_cast<int>(n);
  return 0;
}

// --- start and stop ------------------------------------------------------------------------

int sensor_osken_depth::start(pipeline_callback* callback, config* cfg, vt3_error& error) {
  start_plan plan;
  // prepare_start fills plan. Only the not_ready case is logged here; any other failure returns
  // without a log.
  const start_check check = prepare_start(callback, cfg, plan, error);
  if (check == start_check::not_ready) VT3_LOG_ERROR("start without a configuration or before init\n");
  if (check != start_check::ok) return -1;
  // The colour intrinsics are published from the plan before the camera is configured or started.
  publish_colour_intrinsics(plan);

  const camera_formats& formats = plan.formats;
  // The formats must be set before platform->start, which begins the stream.
  platform->set_format(formats.raw, formats.depth, formats.ir, formats.rgb);
  // Counted from the first buffer of this start on.
  start_skip.store(kStartSkip);
  const int started = platform->start(as_frame_callback());
  // The mode size and the exposure scale are stored even when the start failed.
  mode_width.store(formats.mode_width);
  mode_height.store(formats.mode_height);
  set_mode_exposure_scale(formats.mode_width == kWideModeWidth ? kWideExposureScale : kNarrowExposureScale);
  // A camera that cannot stream (gone, or not answering; the camera object
  // logs why) sends no frame: the caller is told.
  if (started != 0) {
    error = VT3_ERROR_OPEN_FAILED;
    return -1;
  }
  // On success, start returns whatever reapply_stored_exposure returns.
  return reapply_stored_exposure();
}

void sensor_osken_depth::set_up_library(const ParamentsCalib& calib, int width, int height) {
  // The library works on the 640x480 grid.
  const kvapi::CalibrationRecord record = depth_calibration_record(calib, width, height, width == 320);
  switch (get_device_type()) {
    case layout::kSingleFrequencyDevice:
      engine_->init_reconstruction(kvapi::OSKEN_TOF, kvapi::KV_TOF_S, record, width, height);
      break;
    case layout::kDualFrequencyDevice:
      engine_->init_reconstruction(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, record, width, height);
      break;
    // An unknown device type leaves the library's reconstruction uninitialised for this start.
    default:
      break;
  }
}

void sensor_osken_depth::publish_colour_intrinsics(const start_plan& plan) const {
  // The colour camera's intrinsics come from the calibration read last, all
  // zero without depth and infrared; they take the colour size.
  const stream_profile_impl& rgb = plan.profiles.rgb;
  // With colour disabled, nothing is published for VT3_STREAM_RGB.
  if (!rgb.enable()) return;
  const vt3_intrinsics colour = intrinsics_from_calib_list(rgb.get_width(), rgb.get_height(), plan.calib);
  plan.profiles.config->set_stream_intrinsics(VT3_STREAM_RGB, colour);
}

// --- frame receiver ----------------------------------------------------------------------

osken_frame_sizes sensor_osken_depth::frame_sizes(const stream_profile_impl& raw, const stream_profile_impl& depth,
                                                  const stream_profile_impl& ir,
                                                  const stream_profile_impl& rgb) const {
  osken_frame_sizes sizes;
  sizes.raw_mode = raw.enable();
  sizes.colour = rgb.enable();
  sizes.raw_bytes = image_bytes(raw);
  sizes.depth_bytes = image_bytes(depth);
  sizes.ir_bytes = image_bytes(ir);
  // Unlike depth_bytes, this counts the depth profile's size whether or not depth is enabled;
  // split_osken_frame uses it as the frame's minimum outside raw mode.
  sizes.depth_profile_bytes = uint64_t{depth.get_width()} * depth.get_height() * wire::kImageSampleBytes;
  return sizes;
}

bool sensor_osken_depth::decode_colour(const osken_frame_split& split, const uint8_t* data,
                                       const stream_profile_impl& rgb) {
  // Only the two malformed-block cases are logged. Any status other than ok returns false
  // silently.
  switch (split.status) {
    case osken_split_status::colour_too_long:
      VT3_LOG_ERROR_AT(kColourLengthSite, "Mjpeg2Yuyv ERROR!!! mjpeg_size:%d\n\n",
                       static_cast<int>(split.colour_length));
      return false;
    case osken_split_status::trailer_mismatch:
      VT3_LOG_ERROR_AT(kColourTrailerSite, "Mjpeg2Yuyv ERROR!!! mjpeg_size:%d  check_mjpeg_size:%d  \n\n",
                       static_cast<int>(split.colour_length), static_cast<int>(split.colour_trailer));
      return false;
    case osken_split_status::ok:
      break;
    default:
      return false;
  }
  // An ok split without colour, such as a raw-mode frame whose camera sent no colour block, counts
  // as success with nothing decoded.
  if (!split.has_colour) return true;
  const std::size_t bytes = std::size_t{rgb.get_width()} * rgb.get_height() * kYuyvBytesPerPixel;
  // Kept between frames: the pipeline copies the image on delivery.
  if (colour_image_.size() != bytes) colour_image_.assign(bytes, 0);
  if (!Mjpeg2Yuyv(rgb.get_width(), rgb.get_height(), colour_image_.data(), data + split.colour_offset,
                  split.colour_length)) {
    VT3_LOG_ERROR_AT(kColourDecodeSite,
                     "Mjpeg2Yuyv ERROR!!!   stat:%d   mjpeg_size:%d  check_mjpeg_size:%d  \n\n", 0,
                     static_cast<int>(split.colour_length), static_cast<int>(split.colour_trailer));
    return false;
  }
  return true;
}

std::size_t sensor_osken_depth::run_buffer_bytes() const {
  // The lock is taken because the capture thread resizes colour_image_ in decode_colour.
  std::lock_guard<std::mutex> lock(state_mutex_);
  return colour_image_.capacity();
}

// Swapping with an empty vector releases the capacity, which clear() would keep.
void sensor_osken_depth::free_run_buffers() { std::vector<uint8_t>().swap(colour_image_); }

void sensor_osken_depth::onframe(const uint8_t* data, uint32_t size, int /*reserved*/) {
  // Start skipping is checked before the lock is taken, so skipped buffers never wait on
  // state_mutex_.
  if (take_start_skip()) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (config_ == nullptr || callback_ == nullptr) return;  // not streaming
  // The profiles are copied under the lock, so the whole frame is split and delivered with one
  // consistent configuration.
  const stream_profile_impl raw = config_->copy_profile(VT3_STREAM_RAW);
  const stream_profile_impl depth = config_->copy_profile(VT3_STREAM_DEPTH);
  const stream_profile_impl rgb = config_->copy_profile(VT3_STREAM_RGB);
  const stream_profile_impl ir = config_->copy_profile(VT3_STREAM_IR);
  const osken_frame_split split = split_osken_frame(frame_sizes(raw, depth, ir, rgb), data, size);
  // Short frames and frames missing their colour block are dropped silently; decode_colour logs
  // the other colour failures.
  if (split.status == osken_split_status::short_frame || split.status == osken_split_status::no_colour_block) return;
  // A frame whose colour block fails delivers nothing, raw mode included.
  if (rgb.enable() && !decode_colour(split, data, rgb)) return;

  if (raw.enable()) {
    // In raw mode only the raw image, at the frame's start, is delivered; depth and infrared are
    // not, whatever their profiles say.
    callback_->on_raw_frame({&raw, data});
  } else {
    if (depth.enable()) callback_->on_depth_frame({&depth, data});
    if (ir.enable()) callback_->on_ir_frame({&ir, data + split.ir_offset});
  }
  // The image points into colour_image_, which the next frame overwrites.
  if (split.has_colour) callback_->on_rgb_frame({&rgb, colour_image_.data()});
}

}  // namespace vt3
