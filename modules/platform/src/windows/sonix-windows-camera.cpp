// The first camera model over its vendor capture library: modes, frames,
// sensor registers, serial number and firmware text. Its calibration records
// (EEPROM, cache files, download, upload) are in sonix-calib-storage.cpp.
#include "sonix-windows-camera.h"

#include <cstring>

#include <kvcommon/byte_order.h>
#include <kvcommon/raw_phase_frame.h>
#include <kvcommon/vt3_log.h>

#include "SonixCamera.h"
#include "platform_sleep.h"

namespace vt3 {
namespace platform {

namespace {

// The capture library's one preview, for the whole process (it has one camera
// and one frame callback): the camera object that runs it and the frame
// receiver of that object.
//
// Concurrency: open_device, set_format, start and stop test or change
// `streaming` and make their capture-library calls (close and open, video
// format, preview start and stop) under one hold of the mutex. A start's
// claim and another object's open, format change or stop therefore never
// interleave: whichever comes second sees the first one's result. Nothing
// else is locked while it is held (the register and calibration locks are
// taken only outside it).
struct preview_owner {
  std::mutex mutex;
  const sonix_windows_camera* streaming = nullptr;
  // Set by start under the mutex; the frame callback reads it without.
  std::atomic<onframe_callback*> receiver{nullptr};
};
preview_owner& preview() {
  static preview_owner* owner = new preview_owner();  // never destroyed: camera objects outlive statics
  return *owner;
}

// With preview().mutex held: whether an object other than self runs the
// preview. When it does and `refused` names what the caller leaves undone, a
// log line says so.
bool taken_by_another(const sonix_windows_camera* self, const char* refused = nullptr) {
  const preview_owner& owner = preview();
  const bool taken = owner.streaming != nullptr && owner.streaming != self;
  if (taken && refused != nullptr) {
    VT3_LOG_ERROR("the camera streams for another context: %s while it does\n", refused);
  }
  return taken;
}

using kvcommon::rawframe::kCaptureRawFormat;
using kvcommon::rawframe::kWideModeWidth;
constexpr uint32_t kModeChangeMs = 100;
constexpr uint32_t kRegisterSettleMs = 10;
constexpr size_t kFirmwareTextSize = 60;
// Mode indexes the capture library is asked for: 0 to 255.
constexpr int kMaxPreviewModes = 256;
}  // namespace

std::vector<preview_resolution> list_preview_resolutions() {
  std::vector<preview_resolution> modes;
  int count = 0;
  SonixCam_GetPreviewResolutionCount(&count);
  if (count > kMaxPreviewModes) count = kMaxPreviewModes;
  for (int i = 0; i < count; ++i) {
    SonixCam_ResolutionInfo info{};
    if (SonixCam_GetPreviewResolutionInfo(i, &info) != 0) break;
    if (info.format != kCaptureRawFormat) continue;
    preview_resolution mode;
    mode.index = static_cast<uint32_t>(i);
    mode.width = info.width;
    mode.height = info.height;
    mode.fps = info.width == 640 && info.height == 480 ? 45 : 10;
    modes.push_back(mode);
  }
  return modes;
}

sonix_windows_camera::sonix_windows_camera(uint16_t vid_, uint16_t pid_) {
  vid = vid_;
  pid = pid_;
  // A library that does not initialise makes open_device fail later.
  if (SonixCam_Init(0) == 0) SonixCam_SelectDevice(0);
}

sonix_windows_camera::~sonix_windows_camera() {
  end_downloads_and_wait();
  std::lock_guard<std::mutex> lock(preview().mutex);
  if (preview().streaming == this) preview().streaming = nullptr;
}

bool sonix_windows_camera::streams_for_another() const {
  std::lock_guard<std::mutex> lock(preview().mutex);
  return taken_by_another(this);
}

void sonix_windows_camera::release() {
  if (streaming) stop();
  end_downloads_and_wait();
}

int sonix_windows_camera::sonix_frame_callback(uint8_t* data, uint32_t size) {
  if (onframe_callback* receiver = preview().receiver.load()) receiver->onframe(data, size, 0);
  return 0;
}

int sonix_windows_camera::open_device() {
  std::lock_guard<std::mutex> lock(preview().mutex);
  if (taken_by_another(this, "it is not opened again")) return -1;
  bool open = false;
  if (SonixCam_IsOpenCamera(&open) == 0 && open) SonixCam_CloseCamera();
  if (SonixCam_OpenCamera(0, 0, &sonix_windows_camera::sonix_frame_callback) != 0) return -1;
  preview_resolutions = list_preview_resolutions();
  return 0;
}

int sonix_windows_camera::set_format(const stream_format& raw, const stream_format&, const stream_format&,
                                     const stream_format&) {
  std::lock_guard<std::mutex> lock(preview().mutex);
  if (taken_by_another(this, "its video format is not changed")) return -1;
  for (const preview_resolution& mode : preview_resolutions) {
    if (mode.width != raw.width || mode.height != raw.height) continue;
    if (SonixCam_SetVideoFormat(0, mode.index) != 0) return -1;
    mode_width = mode.width;
    mode_height = mode.height;
    return 0;
  }
  return 0;
}

int sonix_windows_camera::write_flip_register() {
  // write_register sends the high byte first; the flag's low byte must go
  // first, so it is handed the flag's little-endian bytes read high first.
  uint8_t flag[2];
  kvcommon::store_le16(flip_ver_hor_flag, flag);
  return write_register(kSensorSlave, kFlipRegister, kvcommon::load_be16(flag));
}

int sonix_windows_camera::start(onframe_callback* callback) {
  {
    std::lock_guard<std::mutex> lock(preview().mutex);
    if (taken_by_another(this, "it is not started")) return -1;
    preview().streaming = this;
    preview().receiver.store(callback);
    // A preview the library cannot begin (the camera is gone) sends no frame:
    // the caller is told, and the library is left to whoever opens it next.
    const int result = SonixCam_StartPreview();
    if (result != 0) {
      preview().streaming = nullptr;
      VT3_LOG_ERROR("the capture library does not start the preview: %d\n", result);
      return -1;
    }
  }
  sleep_ms(kModeChangeMs);

  // In the 1280-wide mode the exposure is off while the flips change. When
  // the exposure cannot be read it is left alone rather than restored as 0.
  bool exposure_steps = false;
  uint16_t saved = 0;
  if (mode_width == kWideModeWidth) {
    uint8_t bytes[2] = {0, 0};
    exposure_steps = read_register(kSensorSlave, kExposureRegister, bytes, 2);
    if (exposure_steps) {
      saved = kvcommon::load_be16(bytes);
      set_exposure(0);
      sleep_ms(kModeChangeMs);
    }
  }
  {
    std::lock_guard<std::mutex> lock(flip_mutex);
    write_flip_register();
  }
  if (exposure_steps) {
    sleep_ms(kModeChangeMs);
    set_exposure(saved);
  }
  streaming = true;
  return 0;
}

int sonix_windows_camera::stop() {
  streaming = false;
  calib_download_busy_320_240 = false;
  calib_download_busy_640_480 = false;
  std::lock_guard<std::mutex> lock(preview().mutex);
  if (taken_by_another(this)) return -1;  // not this object's preview
  preview().streaming = nullptr;
  if (SonixCam_StopPreview() != 0) return -1;
  bool open = false;
  SonixCam_IsOpenCamera(&open);
  if (!open) return -1;
  bool previewing = false;
  SonixCam_IsPreviewing(&previewing);
  return 0;
}

int sonix_windows_camera::write_register(uint8_t slave, uint16_t address, uint16_t value) {
  std::lock_guard<std::mutex> lock(register_mutex);
  uint8_t data[2];
  uint8_t length;
  if (slave == kSensorSlave) {
    kvcommon::store_be16(value, data);
    length = 2;
  } else {
    data[0] = static_cast<uint8_t>(value & 0xFF);
    length = 1;
  }
  if (SonixCam_SensorRegisterCustomWrite(slave, address, 2, data, length, 0) != 0) return -1;
  // The next transfer on the bus starts at least one settle later.
  sleep_ms(kRegisterSettleMs);
  return 0;
}

bool sonix_windows_camera::read_register(uint8_t slave, uint16_t address, uint8_t* buffer, uint8_t length) {
  std::lock_guard<std::mutex> lock(register_mutex);
  return SonixCam_SensorRegisterCustomRead(slave, address, 2, buffer, length, 0) == 0;
}

// A transfer the capture library reports as failed is reported (-1; a read
// then writes nothing), so that the sensor's options tell their callers.
int sonix_windows_camera::set_exposure(uint16_t value) {
  return write_register(kSensorSlave, kExposureRegister, value);
}

int sonix_windows_camera::get_exposure(uint16_t* value) {
  uint8_t bytes[2] = {0, 0};
  if (!value || !read_register(kSensorSlave, kExposureRegister, bytes, 2)) return -1;
  *value = kvcommon::load_be16(bytes);
  return 0;
}

std::string sonix_windows_camera::get_serial_number() {
  uint8_t buffer[kSerialLength] = {'#'};
  for (uint16_t i = 0; i < kSerialLength; ++i) {
    // A byte that cannot be read keeps the buffer's previous content.
    read_register(kEepromSlave, static_cast<uint16_t>(kSerialAddress + i), &buffer[i], 1);
    if (buffer[i] == '#') break;
  }
  if (buffer[0] >= 0x80) return std::string();
  size_t n = 0;
  while (n < kSerialLength && buffer[n] != '#' && buffer[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(buffer), n);
}

// The first write that fails ends it: the text is broken from there on.
int sonix_windows_camera::set_serial_number(const uint8_t* block) {
  if (!block) return -1;
  for (uint16_t i = 0; i < kSerialLength; ++i) {
    if (write_register(kEepromSlave, static_cast<uint16_t>(kSerialAddress + i), block[i]) != 0) return -1;
  }
  return 0;
}

std::string sonix_windows_camera::get_firmware_version() {
  uint8_t buffer[kFirmwareTextSize] = {};
  if (SonixCam_GetFwVersion(buffer, kFirmwareTextSize, 1, 0) != 0) return "none";
  const size_t n = strnlen(reinterpret_cast<const char*>(buffer), kFirmwareTextSize);
  const std::string text(reinterpret_cast<const char*>(buffer), n);
  const size_t dash = text.rfind('-');
  return dash == std::string::npos ? text : text.substr(dash + 1);
}

// The flag's bit changes also when the register write fails (-1): start
// writes the register from the flag.
int sonix_windows_camera::set_flip(uint16_t bit, uint16_t on) {
  if (calib_download_busy()) return -1;
  std::lock_guard<std::mutex> lock(flip_mutex);
  store_flip_bit(bit, on != 0);
  return write_flip_register();
}

int sonix_windows_camera::set_flip_ver(uint16_t on) { return set_flip(kFlipVertical, on); }

int sonix_windows_camera::set_flip_hor(uint16_t on) { return set_flip(kFlipHorizontal, on); }

// Switches and filter blocks belong to the other camera model.
int sonix_windows_camera::set_control_a4(uint16_t) { return 0; }
int sonix_windows_camera::set_control_a5(uint16_t) { return 0; }
int sonix_windows_camera::set_control_a8(uint16_t) { return 0; }
int sonix_windows_camera::set_control_a9(uint16_t) { return 0; }
int sonix_windows_camera::set_depth_image_filter(uint16_t) { return 0; }
int sonix_windows_camera::get_depth_image_filter(uint16_t*) { return 0; }
// The filter getters read nothing: -1, as for any read that gives nothing.
int sonix_windows_camera::get_median_filter(float[10], uint32_t*) { return -1; }
int sonix_windows_camera::get_edge_filter(float[10], uint32_t*) { return -1; }
int sonix_windows_camera::set_median_filter(const float[10], uint32_t) { return 0; }
int sonix_windows_camera::set_edge_filter(const float[10], uint32_t) { return 0; }
int sonix_windows_camera::get_ampli_filter(float[10], uint32_t*) { return -1; }
int sonix_windows_camera::set_ampli_filter(const float[10], uint32_t) { return 0; }

}  // namespace platform
}  // namespace vt3
