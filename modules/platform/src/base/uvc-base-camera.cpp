// The second camera model on the UVC host layer: construction, opening with
// the calibration read-out, the extension-unit controls, the stream and the
// calibration upload.
#include "uvc-base-camera.h"

#include <cstdio>
#include <cstring>

#include <kvcommon/vt3_log.h>

#include "calib-record-bytes.h"
#include "platform_sleep.h"

namespace vt3 {
namespace platform {

using namespace osken;

namespace {

constexpr uint32_t kStreamSettleMs = 30;  // after the stream starts, before the flips
constexpr uint32_t kEepromWriteMs = 30;   // after each byte of a calibration upload
// Largest record an upload writes into either calibration area. The 320x240
// area ends where the 640x480 area begins; the 640x480 area is given the same
// room, since nothing is known of the EEPROM above it (and a record of up to
// 65535 bytes behind 3072 + 26 would run past address 0xFFFF onto the 320x240
// area).
constexpr uint16_t kCalibAreaCapacity = static_cast<uint16_t>(kCalibArea320Capacity);
// The fixed places the log lines name.
constexpr log_site kInitSite{"uvc_base_camera", 39};
constexpr log_site kFindDeviceSite{"uvc_base_camera", 48};
constexpr log_site kOpenSite{"open_device", 60};
constexpr log_site kGetModeSite{"start", 322};
constexpr log_site kStartStreamingSite{"start", 334};

}  // namespace

// ---------------------------------------------------------------- readers

std::vector<uint8_t> read_calib_chunks(
    const std::function<void(uint8_t (&reply)[kCalibChunkBytes])>& next_chunk) {
  uint8_t reply[kCalibChunkBytes] = {};
  next_chunk(reply);
  calib_chunk chunk = decode_calib_chunk(reply);
  std::vector<uint8_t> buffer(chunk.total, 0);
  size_t latest_total = chunk.total;

  // Copies a chunk's data to `at`, keeping only what falls inside the buffer.
  auto copy_chunk = [&buffer](const calib_chunk& c, size_t at) {
    size_t n = c.length < kCalibChunkMaxData ? c.length : kCalibChunkMaxData;
    if (at >= buffer.size()) return;
    if (n > buffer.size() - at) n = buffer.size() - at;
    std::memcpy(buffer.data() + at, c.data, n);
  };

  copy_chunk(chunk, 0);
  size_t position = chunk.end_offset;
  for (size_t chunks = 1; position < latest_total && chunks < kCalibReadMaxChunks; ++chunks) {
    std::memset(reply, 0, sizeof(reply));
    next_chunk(reply);
    chunk = decode_calib_chunk(reply);
    copy_chunk(chunk, position);
    // A chunk that does not move the position on would repeat for ever.
    if (chunk.end_offset <= position) break;
    position = chunk.end_offset;
    latest_total = chunk.total;
  }
  if (latest_total < buffer.size()) buffer.resize(latest_total);
  return buffer;
}

std::string firmware_text(const uint8_t (&b)[kFirmwareVersionBytes]) {
  char text[64];
  std::snprintf(text, sizeof(text), "v%d.%d.%d.%d_%d%02d%02d", b[0], b[1], b[2], b[3], kvcommon::load_be16(b + 4), b[6],
                b[7]);
  return text;
}

std::string serial_text(const uint8_t (&block)[kSerialBytes]) {
  if (block[0] >= kSerialInvalidFirst) return std::string();
  size_t n = 0;
  while (n < kSerialBytes && block[n] != kSerialEnd) ++n;
  return std::string(reinterpret_cast<const char*>(block), n);
}

// ---------------------------------------------------------------- lifetime

uvc_base_camera::uvc_base_camera(uint16_t vid_, uint16_t pid_) {
  vid = vid_;
  pid = pid_;
  int result = uvc_init(&uvc_ctx, nullptr);
  if (result < 0) {
    uvc_ctx = nullptr;
    VT3_LOG_ERROR_AT(kInitSite, "uvc_init:%d\n", result);
    return;
  }
  result = uvc_find_device(uvc_ctx, &uvc_dev, vid, pid, nullptr);
  if (result < 0) {
    uvc_dev = nullptr;
    VT3_LOG_ERROR_AT(kFindDeviceSite, "uvc_find_device:%d\n", result);
  }
}

uvc_base_camera::~uvc_base_camera() { release(); }

void uvc_base_camera::release() {
  streaming = false;
  // Closing the context closes the handle, which stops its stream (joining its
  // frame-callback thread) and releases its interfaces first; then the event
  // thread ends and the context's libusb context closes.
  if (uvc_dev) uvc_unref_device(uvc_dev);
  if (uvc_ctx) uvc_exit(uvc_ctx);
  uvc_devh = nullptr;
  uvc_dev = nullptr;
  uvc_ctx = nullptr;
  xu_id = 0;
  frame_callback = nullptr;
}

int uvc_base_camera::open_device() {
  if (!uvc_dev) return -1;
  // Opened again: the handle open until now is closed first (stopping its
  // stream), as no second handle to the device could claim its interfaces.
  if (uvc_devh) {
    streaming = false;
    uvc_close(uvc_devh);
    uvc_devh = nullptr;
    xu_id = 0;
  }
  uvc_device_handle* devh = nullptr;
  const int result = uvc_open(uvc_dev, &devh);
  if (result < 0) {
    VT3_LOG_ERROR_AT(kOpenSite, "uvc_open:%d\n", result);
    return -1;
  }
  uvc_devh = devh;
  const uvc_extension_unit* unit = uvc_get_extension_units(uvc_devh);
  xu_id = unit ? unit->bUnitID : 0;
  if (!unit) return -1;
  read_calib(XU_CALIB_320_240, calib_depth_320_240);
  read_calib(XU_CALIB_640_480, calib_depth_640_480);
  return 0;
}

void uvc_base_camera::read_calib(uint8_t selector, ParamentsCalib& record) {
  const std::vector<uint8_t> bytes = read_calib_chunks(
      [&](uint8_t (&reply)[kCalibChunkBytes]) { get_unit(selector, reply, kCalibChunkBytes); });
  if (!decode_record(bytes.data(), bytes.size(), &record)) std::printf("Failed to parse paraments_calib\n");
}

// ---------------------------------------------------------------- unit requests

// Unit ids are never 0, so xu_id 0 means no extension unit was found.
bool uvc_base_camera::unit_ready() const { return uvc_devh != nullptr && xu_id != 0; }

// A failure (a camera that stopped answering, or was unplugged) is logged
// here, where every request passes: also those whose callers go on after one
// (set_format, the stream's start, the flips that start re-sends).
int uvc_base_camera::set_unit(uint8_t selector, const uint8_t* payload, uint16_t length) {
  const int result = unit_ready() ? uvc_set_ctrl(uvc_devh, xu_id, selector, payload, length) : UVC_ERROR_NO_DEVICE;
  if (result < 0) VT3_LOG_ERROR("uvc_set_ctrl 0x%02X:%d\n", static_cast<unsigned>(selector), result);
  return result;
}

int uvc_base_camera::get_unit(uint8_t selector, uint8_t* reply, uint16_t length) {
  if (!unit_ready()) return UVC_ERROR_NO_DEVICE;
  return uvc_get_ctrl(uvc_devh, xu_id, selector, reply, length, UVC_GET_CUR);
}

namespace {

// What the operations that report 0 or -1 make of a SET's result (a failure
// is logged by set_unit).
int set_status(int result) { return result < 0 ? -1 : 0; }

// Whether a GET of `length` bytes filled its whole reply. A reply cut short
// holds part of a value at most: as good as none. Failures are logged, except
// for a camera that was never opened (its open was logged).
bool whole_reply(uint8_t selector, int result, uint16_t length, bool unit_ready) {
  if (result == length) return true;
  if (!unit_ready) return false;
  if (result < 0) {
    VT3_LOG_ERROR("uvc_get_ctrl 0x%02X:%d\n", static_cast<unsigned>(selector), result);
  } else {
    VT3_LOG_ERROR("uvc_get_ctrl 0x%02X: %d of %u bytes\n", static_cast<unsigned>(selector), result,
                  static_cast<unsigned>(length));
  }
  return false;
}

}  // namespace

int uvc_base_camera::set_switch(uint8_t selector, uint16_t on) {
  const uint8_t payload[kSwitchBytes] = {static_cast<uint8_t>(on ? 1 : 0)};
  return set_status(set_unit(selector, payload, kSwitchBytes));
}

// ---------------------------------------------------------------- stream

int uvc_base_camera::set_format(const stream_format& raw, const stream_format& depth, const stream_format& ir,
                                const stream_format& rgb) {
  const uint8_t reset[kCommandBytes] = {};
  set_unit(XU_FORMAT_RESET, reset, kCommandBytes);
  uint8_t payload[kStreamFormatBytes] = {};
  const stream_format* records[kStreamRecordCount] = {&raw, &depth, &ir, &rgb};
  for (size_t i = 0; i < kStreamRecordCount; ++i) {
    stream_record r;
    r.width = static_cast<uint16_t>(records[i]->width);
    r.height = static_cast<uint16_t>(records[i]->height);
    r.stream = static_cast<uint8_t>(records[i]->stream);
    encode_stream_record(r, payload + i * kStreamRecordBytes);
  }
  set_unit(XU_STREAM_FORMAT, payload, kStreamFormatBytes);
  return 0;
}

int uvc_base_camera::start(onframe_callback* callback) {
  // The receiver changes only while no stream runs: a second start while
  // streaming fails below and must neither redirect the running stream's
  // frames nor write what its frame thread reads.
  if (!streaming) frame_callback = callback;
  int result =
      uvc_get_stream_ctrl_format_size(uvc_devh, &stream_ctrl, UVC_FRAME_FORMAT_YUYV, kCarrierWidth, kCarrierHeight,
                                      kCarrierFps);
  if (result < 0) {
    VT3_LOG_ERROR_AT(kGetModeSite, "get_mode:%d\n", result);
    return -1;
  }
  const uint8_t stream_on[kCommandBytes] = {};
  set_unit(XU_STREAM_ON, stream_on, kCommandBytes);
  result = uvc_start_streaming(uvc_devh, &stream_ctrl, &uvc_base_camera::uvc_frame_callback, this, 0);
  if (result < 0) {
    VT3_LOG_ERROR_AT(kStartStreamingSite, "start_streaming:%d\n", result);
    return -1;
  }
  sleep_ms(kStreamSettleMs);
  set_flip_ver(static_cast<uint16_t>((flip_ver_hor_flag & kFlipVertical) ? 1 : 0));
  set_flip_hor(static_cast<uint16_t>((flip_ver_hor_flag & kFlipHorizontal) ? 1 : 0));
  streaming = true;
  return 0;
}

int uvc_base_camera::stop() {
  // Cleared first: frames still in flight are dropped. The host layer returns
  // once the frame-callback thread has ended, so no onframe runs after this.
  streaming = false;
  uvc_stop_streaming(uvc_devh);
  return 0;
}

void uvc_base_camera::uvc_frame_callback(uvc_frame* frame, void* user) {
  auto* camera = static_cast<uvc_base_camera*>(user);
  if (!camera->streaming) return;
  onframe_callback* receiver = camera->frame_callback;
  if (!receiver) return;
  receiver->onframe(static_cast<const uint8_t*>(frame->data), static_cast<uint32_t>(frame->data_bytes), 0);
}

// ---------------------------------------------------------------- calibration records

int uvc_base_camera::get_calib_depth_320_240(ParamentsCalib* out, on_calib_callback*) {
  if (out) out->CopyFrom(calib_depth_320_240);
  return 0;
}

int uvc_base_camera::get_calib_depth_640_480(ParamentsCalib* out, on_calib_callback*) {
  if (out) out->CopyFrom(calib_depth_640_480);
  return 0;
}

int uvc_base_camera::set_calib_depth_320_240(const uint8_t* data, uint16_t length) {
  return write_calib_area(kCalibBase320, data, length);
}

int uvc_base_camera::set_calib_depth_640_480(const uint8_t* data, uint16_t length) {
  return write_calib_area(kCalibBase640, data, length);
}

bool uvc_base_camera::write_eeprom(uint16_t address, uint8_t value) {
  uint8_t packet[kEepromWriteBytes] = {kEepromBusAddress, 0, 0, value};
  kvcommon::store_be16(address, packet + 1);  // the address high byte first
  const bool written = set_unit(XU_EEPROM_WRITE, packet, kEepromWriteBytes) >= 0;
  sleep_ms(kEepromWriteMs);
  return written;
}

// Checked before the first byte goes out: a record longer than its area would
// overwrite the other area's header and record. A write the camera does not
// take ends the upload: the record is broken from there on whatever follows,
// and a camera that is gone would otherwise hold the caller for the whole
// paced upload.
int uvc_base_camera::write_calib_area(uint16_t base, const uint8_t* data, uint16_t length) {
  if (!data && length > 0) return -1;
  if (length > kCalibAreaCapacity) {
    VT3_LOG_ERROR("calibration record of %u bytes does not fit its area (0 to %u bytes); not written\n",
                  static_cast<unsigned>(length), static_cast<unsigned>(kCalibAreaCapacity));
    return -1;
  }
  const digest_bytes digest = md5_of(data, length);
  const auto header = encode_calib_eeprom_header(make_calib_eeprom_header(digest.data(), length));
  for (size_t i = 0; i < header.size(); ++i) {
    if (!write_eeprom(static_cast<uint16_t>(base + i), header[i])) return -1;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (!write_eeprom(static_cast<uint16_t>(base + kAreaData + i), data[i])) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- single values

// The setters and getters report a transfer that failed with -1 (a getter
// then writes nothing), so that the sensor's options report it to their
// callers instead of a value the camera never gave.
int uvc_base_camera::set_exposure(uint16_t value) {
  uint8_t payload[kValueBytes];
  kvcommon::store_le16(value, payload);
  return set_status(set_unit(XU_EXPOSURE, payload, kValueBytes));
}

int uvc_base_camera::get_exposure(uint16_t* value) {
  if (!value) return -1;
  uint8_t reply[kValueBytes] = {};
  const int result = get_unit(XU_GET_EXPOSURE, reply, kValueBytes);
  if (!whole_reply(XU_GET_EXPOSURE, result, kValueBytes, unit_ready())) return -1;
  *value = kvcommon::load_le16(reply);
  return 0;
}

int uvc_base_camera::get_device_type(uint16_t& type) {
  uint8_t reply[kValueBytes] = {};
  const int result = get_unit(XU_DEVICE_TYPE, reply, kValueBytes);
  if (!whole_reply(XU_DEVICE_TYPE, result, kValueBytes, unit_ready())) return -1;
  type = kvcommon::load_le16(reply);
  return 0;
}

std::string uvc_base_camera::get_firmware_version() {
  uint8_t reply[kFirmwareVersionBytes] = {};
  get_unit(XU_FIRMWARE_VERSION, reply, kFirmwareVersionBytes);
  return firmware_text(reply);
}

std::string uvc_base_camera::get_serial_number() {
  // A read that fails leaves the '#' in front: the text is empty.
  uint8_t block[kSerialBytes] = {kSerialEnd};
  get_unit(XU_GET_SERIAL, block, kSerialBytes);
  return serial_text(block);
}

int uvc_base_camera::set_serial_number(const uint8_t* block) {
  if (!block) return UVC_ERROR_INVALID_PARAM;
  return set_unit(XU_SET_SERIAL, block, kSerialBytes);
}

int uvc_base_camera::set_control_a4(uint16_t on) { return set_switch(XU_CONTROL_A4, on); }

int uvc_base_camera::set_control_a5(uint16_t on) { return set_switch(XU_CONTROL_A5, on); }

// The flag's bit changes whatever the transfer's outcome; start re-sends it.
int uvc_base_camera::set_flip(uint16_t bit, uint8_t selector, uint16_t on) {
  store_flip_bit(bit, on != 0);
  return set_switch(selector, on);
}

int uvc_base_camera::set_flip_ver(uint16_t on) { return set_flip(kFlipVertical, XU_FLIP_VER, on); }

int uvc_base_camera::set_flip_hor(uint16_t on) { return set_flip(kFlipHorizontal, XU_FLIP_HOR, on); }

int uvc_base_camera::set_control_a8(uint16_t level) {
  const uint8_t payload[kSwitchBytes] = {static_cast<uint8_t>(level < kMaxControlLevel ? level : kMaxControlLevel)};
  return set_status(set_unit(XU_CONTROL_A8, payload, kSwitchBytes));
}

int uvc_base_camera::set_control_a9(uint16_t on) { return set_switch(XU_CONTROL_A9, on); }

int uvc_base_camera::set_depth_image_filter(uint16_t on) { return set_switch(XU_DEPTH_IMAGE_FILTER, on); }

int uvc_base_camera::get_depth_image_filter(uint16_t* on) {
  if (!on) return -1;
  uint8_t reply[kSwitchBytes] = {};
  const int result = get_unit(XU_GET_DEPTH_IMAGE_FILTER, reply, kSwitchBytes);
  if (!whole_reply(XU_GET_DEPTH_IMAGE_FILTER, result, kSwitchBytes, unit_ready())) return -1;
  *on = reply[0];
  return 0;
}

// ---------------------------------------------------------------- filter blocks

int uvc_base_camera::get_filter(uint8_t selector, float values[10], uint32_t* count) {
  if (!values || !count) return -1;
  uint8_t reply[kFilterBlockBytes] = {};
  const int result = get_unit(selector, reply, kFilterBlockBytes);
  if (!whole_reply(selector, result, kFilterBlockBytes, unit_ready())) return -1;
  const filter_block block = decode_filter_block(reply);
  *count = block.count;
  std::memcpy(values, block.values, sizeof(block.values));
  return 0;
}

int uvc_base_camera::set_filter(uint8_t selector, const float values[10], uint32_t count) {
  filter_block block;
  block.count = count;
  if (values) std::memcpy(block.values, values, sizeof(block.values));
  uint8_t payload[kFilterBlockBytes];
  encode_filter_block(block, payload);
  return set_unit(selector, payload, kFilterBlockBytes);
}

void uvc_base_camera::print_filter(const char* name, const float values[10], uint32_t count) {
  std::printf("%s:%d  \n", name, static_cast<int>(count));
  for (size_t i = 0; i < kFilterValues; ++i) std::printf("%f \t", values ? values[i] : 0.0f);
  std::printf("\n");
}

int uvc_base_camera::get_median_filter(float values[10], uint32_t* count) {
  return get_filter(XU_GET_MEDIAN_FILTER, values, count);
}

int uvc_base_camera::get_edge_filter(float values[10], uint32_t* count) {
  return get_filter(XU_GET_EDGE_FILTER, values, count);
}

int uvc_base_camera::get_ampli_filter(float values[10], uint32_t* count) {
  return get_filter(XU_GET_AMPLI_FILTER, values, count);
}

int uvc_base_camera::set_median_filter(const float values[10], uint32_t count) {
  return set_filter(XU_SET_MEDIAN_FILTER, values, count);
}

int uvc_base_camera::set_edge_filter(const float values[10], uint32_t count) {
  print_filter("set_edge_filter", values, count);
  return set_filter(XU_SET_EDGE_FILTER, values, count);
}

int uvc_base_camera::set_ampli_filter(const float values[10], uint32_t count) {
  print_filter("set_ampli_filter", values, count);
  return set_filter(XU_SET_AMPLI_FILTER, values, count);
}

}  // namespace platform
}  // namespace vt3
