// The camera-object interface of the platform layer: one physical camera under
// the SDK core, with the two callback interfaces that run the other way.
//
// The order of the virtual operations is part of the SDK's binary interface:
// never reorder, insert or remove one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "paraments_calib.pb.h"

// Exported from the SDK's shared library.
#define VT3_PLATFORM_API __attribute__((visibility("default")))

namespace vt3 {
namespace platform {

// One stream's video format; set_format takes four of them (raw, depth,
// infrared, colour). stream holds a vt3_stream value, 0 when unused.
struct stream_format {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stream = 0;
};

// Receives every camera buffer. The buffer belongs to the camera and is valid
// only during the call; the third argument is always 0.
class VT3_PLATFORM_API onframe_callback {
 public:
  virtual void onframe(const uint8_t* data, uint32_t size, int reserved) = 0;

  onframe_callback() = default;
  onframe_callback(const onframe_callback&) = default;
  onframe_callback(onframe_callback&&) = default;
  onframe_callback& operator=(const onframe_callback&) = default;
  onframe_callback& operator=(onframe_callback&&) = default;

 protected:
  ~onframe_callback() = default;
};

// Receives a calibration record that the first model's camera downloaded in
// the background. The record comes by value: the receiver owns its copy.
class VT3_PLATFORM_API on_calib_callback {
 public:
  virtual void on_calib_depth_320_240(ParamentsCalib calib) = 0;
  virtual void on_calib_depth_640_480(ParamentsCalib calib) = 0;

  on_calib_callback() = default;
  on_calib_callback(const on_calib_callback&) = default;
  on_calib_callback(on_calib_callback&&) = default;
  on_calib_callback& operator=(const on_calib_callback&) = default;
  on_calib_callback& operator=(on_calib_callback&&) = default;

 protected:
  ~on_calib_callback() = default;
};

// One physical camera. Camera objects come from create_platform and are never
// destroyed through this interface (the destructor is not virtual).
// Operations return 0 for success and -1 for failure unless noted otherwise
// (beside stop, set_serial_number and the three filter setters).
// A failure includes a transfer to the camera that failed (a camera that
// stopped answering, or was unplugged): the operation says so, and a getter
// then leaves what its arguments point to as it was.
class VT3_PLATFORM_API platform_interface {
 public:
  uint16_t vid = 0;
  uint16_t pid = 0;
  ParamentsCalib calib_depth_320_240;
  ParamentsCalib calib_depth_640_480;
  // The bits of flip_ver_hor_flag.
  static constexpr uint16_t kFlipVertical = 1u << 1;    // set_flip_ver
  static constexpr uint16_t kFlipHorizontal = 1u << 0;  // set_flip_hor
  // kFlipVertical | kFlipHorizontal, or fewer. Atomic: the flip setters may
  // run on one thread while a start reads the flag on another; each setter
  // changes its own bit in one step.
  std::atomic<uint16_t> flip_ver_hor_flag{0};
  // Exposure last set through the sensor's option; kept by the sensors only.
  uint16_t exposure = 3000;
  uint32_t mode_width = 0;
  uint32_t mode_height = 0;
  std::atomic<bool> streaming{false};
  onframe_callback* frame_callback = nullptr;

  virtual int open_device() = 0;
  virtual int start(onframe_callback* callback) = 0;
  // The second model answers 0 also for a camera that is gone: its stream
  // ends either way.
  virtual int stop() = 0;
  virtual int set_format(const stream_format& raw, const stream_format& depth, const stream_format& ir,
                         const stream_format& rgb) = 0;
  virtual int get_calib_depth_320_240(ParamentsCalib* out, on_calib_callback* callback) = 0;
  virtual int get_calib_depth_640_480(ParamentsCalib* out, on_calib_callback* callback) = 0;
  // Writes a calibration record with its header into the camera's area for
  // that depth size: 0 once written, -1 when refused before anything is
  // written (a record longer than the area holds; on the first model also an
  // empty one), and -1 when a write fails on the way: the upload ends there
  // (a record cut short fails its digest check, so no reader takes it).
  virtual int set_calib_depth_320_240(const uint8_t* data, uint16_t length) = 0;
  virtual int set_calib_depth_640_480(const uint8_t* data, uint16_t length) = 0;
  virtual int set_exposure(uint16_t value) = 0;
  virtual int get_exposure(uint16_t* value) = 0;
  virtual int get_device_type(uint16_t& type);
  virtual std::string get_firmware_version() = 0;
  virtual std::string get_serial_number() = 0;
  // Not 0 for success on the second model: the control transfer's result
  // (the bytes it sent, or a negative USB error). The first: 0 or -1.
  virtual int set_serial_number(const uint8_t* block) = 0;
  virtual int set_control_a4(uint16_t on) = 0;
  virtual int set_control_a5(uint16_t on) = 0;
  virtual int set_flip_ver(uint16_t on) = 0;
  virtual int set_flip_hor(uint16_t on) = 0;
  virtual int set_control_a8(uint16_t level) = 0;
  virtual int set_control_a9(uint16_t on) = 0;
  virtual int set_depth_image_filter(uint16_t on) = 0;
  virtual int get_depth_image_filter(uint16_t* on) = 0;
  // The filter getters write all ten values and the count, or (-1) nothing.
  // The setters are not 0 for success on the second model: they answer with
  // the control transfer's result (the bytes it sent, or a negative USB
  // error). The first model's do nothing and answer 0.
  virtual int get_median_filter(float values[10], uint32_t* count) = 0;
  virtual int get_edge_filter(float values[10], uint32_t* count) = 0;
  virtual int set_median_filter(const float values[10], uint32_t count) = 0;
  virtual int set_edge_filter(const float values[10], uint32_t count) = 0;
  virtual int get_ampli_filter(float values[10], uint32_t* count) = 0;
  virtual int set_ampli_filter(const float values[10], uint32_t count) = 0;
  virtual uint16_t get_flip_ver_hor_flag();

  platform_interface();
  platform_interface(const platform_interface& other);
  platform_interface(platform_interface&& other) noexcept;
  platform_interface& operator=(const platform_interface& other);
  platform_interface& operator=(platform_interface&& other) noexcept;
  ~platform_interface();

 protected:
  // Sets (on) or clears one bit of flip_ver_hor_flag, in one step.
  void store_flip_bit(uint16_t bit, bool on) {
    if (on) {
      flip_ver_hor_flag.fetch_or(bit);
    } else {
      flip_ver_hor_flag.fetch_and(static_cast<uint16_t>(~bit));
    }
  }
};

}  // namespace platform
}  // namespace vt3
