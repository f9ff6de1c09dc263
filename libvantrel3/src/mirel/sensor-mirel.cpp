// Sensors of the first camera model.
#include "mirel/sensor-mirel.h"

#include <cstring>

#include "context.h"
#include "kvcommon/raw_phase_frame.h"
#include "platform-factory.h"
#include "platform_sleep.h"

namespace vt3 {

namespace {

namespace layout = kvcommon::rawframe;

constexpr uint32_t kFormatSettleMs = 30;  // pause before and after set_format
constexpr uint32_t kFlipExposureMs = 100;  // how long the flip exposure is held
constexpr int kFlipSkip = 3;               // depth images dropped after a flip

// The exposure of a sensor mode: the limits of the exposure option and the
// ratio of option units to the camera's exposure register (option value =
// register x scale). The scales are the camera's own figures, bit for bit.
struct mode_exposure {
  option_range range;
  float scale;
};
// The wide mode (kWideModeWidth, depth 640x480).
constexpr mode_exposure kWideModeExposure{{1800, 0}, 64.10256f};  // bits 0x42803483
// Every other mode (depth 320x240).
constexpr mode_exposure kNarrowModeExposure{{580, 0}, 40.700039f};  // bits 0x4222CCD7 (40.7 would be 0x4222CCCD)

}  // namespace

// --- phase sub-frames and samples -------------------------------------------

phase_frame_set::phase_frame_set(int32_t samples_per_subframe)
    : frame(layout::kDualSubImages * static_cast<std::size_t>(samples_per_subframe > 0 ? samples_per_subframe : 0), 0),
      count(samples_per_subframe > 0 ? samples_per_subframe : 0) {
  for (std::size_t i = 0; i < layout::kDualSubImages; ++i) {
    buffers[i].reset(new phase_buffer());
    buffers[i]->samples = frame.data() + i * static_cast<std::size_t>(count);
    buffers[i]->count = count;
  }
}

int phase_subimage(uint16_t phase_id) { return layout::SubImageOfPhaseId(phase_id); }

namespace {

// Byte 2k and byte 2k+1 read as one little-endian word; the byte-order
// helper's word load lets the loop run on whole vectors.
inline __attribute__((always_inline)) void unpack_words(const uint8_t* packed, std::size_t count, uint16_t* out) {
  for (std::size_t k = 0; k < count; ++k) out[k] = layout::UnpackSample(packed + layout::kPackedSampleBytes * k);
}

void unpack_baseline(const uint8_t* packed, std::size_t count, uint16_t* out) { unpack_words(packed, count, out); }

__attribute__((target("avx2"))) void unpack_avx2(const uint8_t* packed, std::size_t count, uint16_t* out) {
  unpack_words(packed, count, out);
}

}  // namespace

void unpack_samples(const uint8_t* packed, std::size_t count, uint16_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    unpack_avx2(packed, count, out);
  } else {
    unpack_baseline(packed, count, out);
  }
}

// --- construction, init ------------------------------------------------------

sensor_mirel::sensor_mirel(platform::platform_interface* platform_object, device_impl* owner)
    : sensor_base(platform_object), device(owner) {}

sensor_mirel::~sensor_mirel() = default;

void sensor_mirel::init(vt3_error& error) {
  if (platform->open_device() != 0) error = VT3_ERROR_OPEN_FAILED;
  if (device != nullptr) device->update_info(VT3_CAMERA_INFO_NAME, camera_name());
  if (engine_ == nullptr) engine_ = new process_engine_impl();
  std::string version;
  engine_->get_reconstruction_version(version);
  if (device != nullptr) device->register_info(VT3_CAMERA_INFO_RECONSTRUCTION_VERSION, version);
}

process_engine* sensor_mirel::get_process_engine() { return engine_; }

// --- options -----------------------------------------------------------------

int sensor_mirel::depth_filter_option(uint16_t* value) {
  bool on = false;
  if (engine_ != nullptr) engine_->get_depth_filter_enable(&on);
  *value = on ? 1 : 0;
  return 0;
}

int sensor_mirel::set_depth_filter_option(uint16_t value) {
  if (engine_ != nullptr) engine_->set_depth_filter_enable(value != 0);
  return 0;
}

int sensor_mirel::flip_option(vt3_option id, uint16_t value) {
  std::lock_guard<std::mutex> lock(flip_mutex_);
  int result = 0;
  int mode = kvapi::FLIP_NONE;
  {
    // The exposure the flip holds and restores is not to be changed
    // meanwhile; the library is told after, with the exposure free again.
    std::lock_guard<std::mutex> exposure_lock(exposure_mutex_);
    // In the wide mode the flip holds a short exposure and then restores the
    // one it read; an exposure that cannot be read is left alone rather than
    // restored as 0.
    uint16_t saved = 0;
    const bool exposure_steps = mode_width.load() == kWideModeWidth && platform->get_exposure(&saved) == 0;
    if (exposure_steps) {
      platform->set_exposure(truncated_low16(flip_exposure(id) / static_cast<double>(exposure_scale)));
      platform::sleep_ms(kFlipExposureMs);
    }
    result = id == VT3_OPTION_FLIP_VERTICAL ? platform->set_flip_ver(value) : platform->set_flip_hor(value);
    // The flag word is read even when the camera refused the flip: the
    // library then keeps the unchanged state.
    mode = flip_mode_of_flags(platform->get_flip_ver_hor_flag());
    if (exposure_steps) platform->set_exposure(saved);
  }
  flip_skip.store(kFlipSkip);
  if (engine_ != nullptr) engine_->set_flip_mode(mode);
  return result;
}

// --- calibration and start -------------------------------------------------------

kvapi::CalibrationRecord sensor_mirel::record_for(const ParamentsCalib& calib, int width, int height) const {
  // The dual-frequency library works on the 640x480 sub-image grid.
  return depth_calibration_record(calib, width, height, dual_frequency() && width == 320);
}

void sensor_mirel::set_up_library(const ParamentsCalib& calib, int width, int height) {
  engine_->init_reconstruction(kvapi::MIREL, stream_type(), record_for(calib, width, height), width, height);
  std::lock_guard<std::mutex> lock(flip_mutex_);
  engine_->set_flip_mode(flip_mode_of_flags(platform->get_flip_ver_hor_flag()));
}

int sensor_mirel::start(pipeline_callback* callback, config* cfg, vt3_error& error) {
  // The capture library serves one stream per process. While another
  // context's stream runs, this start changes nothing: not the camera, not
  // the reconstruction library that stream decodes with.
  if (platform::streams_for_another(platform)) {
    VT3_LOG_ERROR("the camera streams for another context: not started\n");
    error = VT3_ERROR_OPEN_FAILED;
    return -1;
  }
  start_plan plan;
  const start_check check = prepare_start(callback, cfg, plan, error);
  if (check == start_check::not_ready) VT3_LOG_ERROR("start without a configuration or before init\n");
  if (check != start_check::ok) return -1;

  camera_formats& formats = plan.formats;
  // This camera is set up for its sensor mode through the raw format, which
  // takes the mode's size whichever streams are enabled.
  formats.raw.width = formats.mode_width;
  formats.raw.height = formats.mode_height;
  // Without raw frames wanted, the disabled raw profile only tells the frame
  // assembly the size of the raw frame the camera sends. That size follows
  // from the mode, whatever the caller's configuration left there (its
  // disable_stream clears it; one filled for the other camera type is wrong).
  if (!plan.profiles.raw.enable() && formats.mode_width != 0) {
    const std::size_t rows = layout::StackSubImages(get_device_type(), formats.mode_height);
    plan.profiles.config->set_profile(
        stream_profile_impl(VT3_STREAM_RAW, static_cast<int>(formats.mode_width), static_cast<int>(rows), false));
  }
  set_camera_formats(formats);
  set_run_mode(formats);
  return start_camera(error);
}

void sensor_mirel::set_camera_formats(const camera_formats& formats) {
  platform::sleep_ms(kFormatSettleMs);
  platform->set_format(formats.raw, formats.depth, formats.ir, formats.rgb);
  platform::sleep_ms(kFormatSettleMs);
}

void sensor_mirel::set_run_mode(const camera_formats& formats) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    assembled_ = nullptr;
    const uint32_t samples = formats.mode_width * formats.mode_height;
    if (dual_frequency()) phases_.reset(new phase_frame_set(static_cast<int32_t>(samples)));
  }
  mode_width.store(formats.mode_width);
  mode_height.store(formats.mode_height);
  const mode_exposure& exposure = formats.mode_width == kWideModeWidth ? kWideModeExposure : kNarrowModeExposure;
  set_mode_exposure(exposure.range, exposure.scale);
}

int sensor_mirel::start_camera(vt3_error& error) {
  // Counted from the first buffer after the camera's start, which has then
  // written the flips the library was just told.
  camera_starting.store(true);
  start_skip.store(kStartSkip);
  const int started = platform->start(as_frame_callback());
  camera_starting.store(false);
  if (started != 0) {
    // Another context's stream took the camera since the check in start, or
    // the capture library could not begin the preview (the camera is gone);
    // the camera has said which. This sensor lets go of the sink and the
    // configuration, and the camera leaves another context's stream alone.
    error = VT3_ERROR_OPEN_FAILED;
    vt3_error ignored = VT3_ERROR_SUCCESS;
    stop(ignored);
    return -1;
  }
  return reapply_stored_exposure();
}

std::size_t sensor_mirel::run_buffer_bytes() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const std::size_t phases = phases_ != nullptr ? phases_->frame.capacity() : 0;
  return (phases + raw_frame_.capacity() + ir_image_.capacity()) * sizeof(uint16_t);
}

void sensor_mirel::free_run_buffers() {
  phases_.reset();
  assembled_ = nullptr;
  std::vector<uint16_t>().swap(raw_frame_);
  std::vector<uint16_t>().swap(ir_image_);
}

void sensor_mirel::on_calib_depth_320_240(ParamentsCalib calib) { on_calib(320, 240, std::move(calib)); }
void sensor_mirel::on_calib_depth_640_480(ParamentsCalib calib) { on_calib(640, 480, std::move(calib)); }

void sensor_mirel::on_calib(int width, int height, ParamentsCalib calib) {
  const uint32_t block = layout::kBlockSide;
  if (mode_width.load() != block * width || mode_height.load() != block * height) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (config_ == nullptr || engine_ == nullptr) return;  // stopped
  const vt3_intrinsics intrinsics = intrinsics_from_calib(width, height, calib);
  engine_->init_reconstruction(kvapi::MIREL, stream_type(), record_for(calib, width, height), width, height);
  config_->set_stream_intrinsics(VT3_STREAM_IR, intrinsics);
  config_->set_stream_intrinsics(VT3_STREAM_DEPTH, intrinsics);
}

// --- frame assembly ----------------------------------------------------------------

void sensor_mirel::drop(const char* why, uint32_t size) {
  const uint64_t n = dropped_.fetch_add(1) + 1;
  // A camera that keeps sending unusable buffers must not flood the output.
  if (n <= 8 || n % 1000 == 0) {
    VT3_LOG_ERROR("camera buffer of %u bytes dropped (%llu so far): %s\n", size, static_cast<unsigned long long>(n),
                  why);
  }
}

void sensor_mirel::onframe(const uint8_t* data, uint32_t size, int /*reserved*/) {
  if (camera_starting.load()) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (config_ == nullptr || callback_ == nullptr) return;  // not streaming
  const stream_profile_impl raw = config_->copy_profile(VT3_STREAM_RAW);
  const stream_profile_impl depth = config_->copy_profile(VT3_STREAM_DEPTH);
  const stream_profile_impl ir = config_->copy_profile(VT3_STREAM_IR);
  if (data == nullptr) {
    drop("no data", size);
    return;
  }
  const bool assembled = dual_frequency() ? assemble_dual(data, size, raw) : assemble_single(data, size, raw);
  if (!assembled) return;

  // The images computed from the raw frame must fit in it.
  const std::size_t raw_samples = static_cast<std::size_t>(raw.get_width()) * raw.get_height();
  for (const stream_profile_impl* p : {&depth, &ir}) {
    if (!raw.enable() && p->enable() &&
        layout::FrameSamples(dual_frequency(), p->get_width(), p->get_height()) != raw_samples) {
      drop("image size does not match the raw frame", size);
      return;
    }
  }
  deliver(raw, depth, ir);
}

bool sensor_mirel::assemble_dual(const uint8_t* data, uint32_t size, const stream_profile_impl& raw) {
  if (phases_ == nullptr) return false;
  const std::size_t raw_samples = static_cast<std::size_t>(raw.get_width()) * raw.get_height();
  const std::size_t count = static_cast<std::size_t>(phases_->count);
  // The raw profile must describe the frame the camera was started for.
  if (count == 0 || raw_samples != layout::StackSubImages(get_device_type(), count)) {
    drop("raw profile does not match the camera mode", size);
    return false;
  }
  const std::size_t sub_bytes = count * layout::kPackedSampleBytes;
  if (size < sub_bytes || size < layout::kPhaseIdEnd) {
    drop("shorter than one phase sub-frame", size);
    return false;
  }
  const uint16_t phase_id = layout::ReadPhaseId(data);
  const int index = phase_subimage(phase_id);
  if (index < 0) {
    // Counts as a start frame but is never stored nor completes a frame.
    take_start_skip();
    drop("unknown phase id", size);
    return false;
  }
  phase_buffer& slot = *phases_->buffers[index];
  unpack_samples(data, count, slot.samples);
  slot.filled = 1;
  if (take_start_skip()) return false;
  for (const auto& b : phases_->buffers) {
    if (b->filled == 0) return false;
  }
  assembled_ = phases_->frame.data();
  // The pair that just arrived stays: the next pair completes the next frame
  // together with it. The other pair is used up.
  const layout::SubImagePair used = layout::OtherPair(index);
  phases_->buffers[used.a]->filled = 0;
  phases_->buffers[used.b]->filled = 0;
  return true;
}

bool sensor_mirel::assemble_single(const uint8_t* data, uint32_t size, const stream_profile_impl& raw) {
  const std::size_t raw_samples = static_cast<std::size_t>(raw.get_width()) * raw.get_height();
  if (raw_samples == 0 || raw_samples != static_cast<std::size_t>(mode_width.load()) * mode_height.load()) {
    drop("raw profile does not match the camera mode", size);
    return false;
  }
  if (size < raw_samples * layout::kPackedSampleBytes) {
    drop("shorter than one raw frame", size);
    return false;
  }
  if (take_start_skip()) return false;
  raw_frame_.resize(raw_samples);
  unpack_samples(data, raw_samples, raw_frame_.data());
  assembled_ = raw_frame_.data();
  return true;
}

void sensor_mirel::deliver(const stream_profile_impl& raw, const stream_profile_impl& depth,
                           const stream_profile_impl& ir) {
  if (raw.enable()) {
    callback_->on_raw_frame({&raw, assembled_});
    return;
  }
  kvapi::Reconstruction* library = kvapi::Reconstruction::CreateInstance();
  if (ir.enable()) {
    ir_image_.resize(static_cast<std::size_t>(ir.get_width()) * ir.get_height());
    library->RawToIR(assembled_, ir_image_.data(), ir.get_width(), ir.get_height());
  }
  if (depth.enable()) {
    uint16_t* image = nullptr;
    library->RawToDepth(assembled_, &image, depth.get_width(), depth.get_height());
    std::unique_ptr<uint16_t[]> owned(image);
    const bool held_back = take_one(flip_skip);
    if (!held_back && owned) callback_->on_depth_frame({&depth, owned.get()});
  }
  if (ir.enable()) callback_->on_ir_frame({&ir, ir_image_.data()});
}

}  // namespace vt3
