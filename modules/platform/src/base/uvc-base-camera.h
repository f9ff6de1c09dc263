// The second camera model: a USB video device whose frames arrive in one
// carrier mode and whose every other function (stream selection, exposure,
// flips, switches, filter parameters, identity, calibration read-out and
// storage) is a GET_CUR or SET_CUR request on its vendor extension unit. The
// wire formats are in uvc-camera-protocol.h.
//
// A camera object owns its host-layer context, the found device and the open
// handle. The SDK keeps camera objects until the process ends but has each
// give them back (release) when its device goes; tests destroy theirs. The
// class holds no lock: control requests may be sent while frames
// stream (the host layer and libusb serialise the USB traffic), and the frame
// callback reads only the atomic `streaming` flag and the receiver that start
// stored before the stream began.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform_interface.h"
#include "uvc-camera-protocol.h"
#include "uvc.h"

namespace vt3 {
namespace platform {

// Bound of the chunked calibration read: a camera that keeps sending chunks
// cannot hold open_device for long. Totals and end offsets are 16-bit, so
// the buffer never exceeds 64 KiB, and an end offset that must advance ends
// the read after at most 65535 chunks; sound chunks carry up to 55 bytes, so
// 2048 chunks cover the largest total with room to spare.
constexpr size_t kCalibReadMaxChunks = 2048;

// Assembles one encoded calibration from the chunks that next_chunk fetches
// (each call fills one 60-byte reply, zeros when nothing arrived). The buffer
// is sized by the first chunk's total; each chunk's data (at most 55 bytes)
// go to the current position and only the part inside the buffer is kept.
// The read ends when the position reaches the latest total, when a chunk's end
// offset does not advance, or after kCalibReadMaxChunks chunks. The result
// holds the bytes to parse: the latest total, never more than the buffer.
std::vector<uint8_t> read_calib_chunks(
    const std::function<void(uint8_t (&reply)[osken::kCalibChunkBytes])>& next_chunk);

// "v" b0 "." b1 "." b2 "." b3 "_" (b4 x 256 + b5) b6 b7, decimal, b6 and b7
// with at least two digits.
std::string firmware_text(const uint8_t (&bytes)[osken::kFirmwareVersionBytes]);
// The block's bytes up to the first '#' (all 20 without one, zero bytes
// included); empty when the first byte is 0x80 or more.
std::string serial_text(const uint8_t (&block)[osken::kSerialBytes]);

class VT3_PLATFORM_API uvc_base_camera : public platform_interface {
 public:
  uvc_base_camera(uint16_t vid, uint16_t pid);
  // Releases what release() releases.
  ~uvc_base_camera();
  // One context and handle per camera object: copies would free them twice.
  uvc_base_camera(const uvc_base_camera&) = delete;
  uvc_base_camera& operator=(const uvc_base_camera&) = delete;

  int open_device() override;
  int start(onframe_callback* callback) override;
  int stop() override;
  int set_format(const stream_format& raw, const stream_format& depth, const stream_format& ir,
                 const stream_format& rgb) override;
  int get_calib_depth_320_240(ParamentsCalib* out, on_calib_callback* callback) override;
  int get_calib_depth_640_480(ParamentsCalib* out, on_calib_callback* callback) override;
  int set_calib_depth_320_240(const uint8_t* data, uint16_t length) override;
  int set_calib_depth_640_480(const uint8_t* data, uint16_t length) override;
  int set_exposure(uint16_t value) override;
  int get_exposure(uint16_t* value) override;
  int get_device_type(uint16_t& type) override;
  std::string get_firmware_version() override;
  std::string get_serial_number() override;
  int set_serial_number(const uint8_t* block) override;
  int set_control_a4(uint16_t on) override;
  int set_control_a5(uint16_t on) override;
  int set_flip_ver(uint16_t on) override;
  int set_flip_hor(uint16_t on) override;
  int set_control_a8(uint16_t level) override;
  int set_control_a9(uint16_t on) override;
  int set_depth_image_filter(uint16_t on) override;
  int get_depth_image_filter(uint16_t* on) override;
  int get_median_filter(float values[10], uint32_t* count) override;
  int get_edge_filter(float values[10], uint32_t* count) override;
  int set_median_filter(const float values[10], uint32_t count) override;
  int set_edge_filter(const float values[10], uint32_t count) override;
  int get_ampli_filter(float values[10], uint32_t* count) override;
  int set_ampli_filter(const float values[10], uint32_t count) override;

  // Gives back everything the object holds on the bus: stops the stream,
  // closes the handle (releasing its interfaces), drops the device and ends
  // the host-layer context with its event thread. The object stays allocated
  // but inert: open_device and start fail, the other operations send nothing.
  void release();

  // Handed to uvc_start_streaming with the camera as user pointer: passes the
  // frame to the receiver while `streaming` is set, drops it otherwise.
  static void uvc_frame_callback(uvc_frame* frame, void* user);

  uvc_context* uvc_ctx = nullptr;
  uvc_device* uvc_dev = nullptr;
  uvc_device_handle* uvc_devh = nullptr;
  uvc_stream_ctrl stream_ctrl{};
  uint8_t xu_id = 0;

 private:
  // One class request on the extension unit; the result is the transfer's
  // (bytes moved or a negative error). Without an open device and its
  // extension unit (the device information reads the texts even of a camera
  // that failed to open) nothing is sent and the result is
  // UVC_ERROR_NO_DEVICE; a GET's reply stays as the caller prepared it.
  bool unit_ready() const;
  int set_unit(uint8_t selector, const uint8_t* payload, uint16_t length);
  int get_unit(uint8_t selector, uint8_t* reply, uint16_t length);
  int set_switch(uint8_t selector, uint16_t on);
  int set_flip(uint16_t bit, uint8_t selector, uint16_t on);
  int get_filter(uint8_t selector, float values[10], uint32_t* count);
  int set_filter(uint8_t selector, const float values[10], uint32_t count);
  void print_filter(const char* name, const float values[10], uint32_t count);
  void read_calib(uint8_t selector, ParamentsCalib& record);
  int write_calib_area(uint16_t base, const uint8_t* data, uint16_t length);
  bool write_eeprom(uint16_t address, uint8_t value);
};

}  // namespace platform
}  // namespace vt3
