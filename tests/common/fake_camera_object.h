// A camera object without a camera: it answers from its fields and records
// what the sensor asks of it, so a test can drive a sensor's start, options and
// frame receiver directly (the test plays the camera's frame thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform_interface.h"

namespace vt3test {

// Every counter and recorded value is a public field that a test reads after driving the sensor;
// each override returns 0 except open_device, which returns open_result, and set_serial_number.
class fake_camera_object : public vt3::platform::platform_interface {
 public:
  // Holds the ten slots of one filter and the count the caller passed; read and write copy all ten
  // slots whatever the count is.
  struct filter_state {
    float values[10] = {};
    uint32_t count = 0;
  };

  // Setting open_result to nonzero lets a test make opening fail; opens is counted either way.
  int open_device() override {
    ++opens;
    return open_result;
  }
  // Keeps the receiver pointer without owning it; deliver uses it only while streaming is set.
  int start(vt3::platform::onframe_callback* cb) override {
    ++starts;
    frame_callback = cb;
    streaming = true;
    return 0;
  }
  // Clears streaming but keeps frame_callback, so frames delivered after stop are dropped and a
  // later start replaces the receiver.
  int stop() override {
    ++stops;
    streaming = false;
    return 0;
  }
  int set_format(const vt3::platform::stream_format& raw, const vt3::platform::stream_format& depth,
                 const vt3::platform::stream_format& ir, const vt3::platform::stream_format& rgb) override {
    // Replaced on every call, in the order raw, depth, ir, rgb.
    formats = {raw, depth, ir, rgb};
    return 0;
  }
  // Each read of either resolution appends its callback, so calib_callbacks grows by one per read
  // of both sizes together.
  int get_calib_depth_320_240(ParamentsCalib* out, vt3::platform::on_calib_callback* cb) override {
    calib_callbacks.push_back(cb);
    *out = calib_depth_320_240;
    ++calib_320_reads;
    return 0;
  }
  int get_calib_depth_640_480(ParamentsCalib* out, vt3::platform::on_calib_callback* cb) override {
    calib_callbacks.push_back(cb);
    *out = calib_depth_640_480;
    ++calib_640_reads;
    return 0;
  }
  // Only the length is kept; uploaded_320 starts at -1 so a test can tell no upload from a
  // zero-length one.
  int set_calib_depth_320_240(const uint8_t*, uint16_t length) override {
    uploaded_320 = length;
    return 0;
  }
  int set_calib_depth_640_480(const uint8_t*, uint16_t length) override {
    uploaded_640 = length;
    return 0;
  }
  // exposure_writes keeps every value in order, while exposure_register holds only the last, which
  // get_exposure returns.
  int set_exposure(uint16_t value) override {
    exposure_writes.push_back(value);
    exposure_register = value;
    return 0;
  }
  int get_exposure(uint16_t* value) override {
    *value = exposure_register;
    return 0;
  }
  int get_device_type(uint16_t& type) override {
    type = device_type;
    return 0;
  }
  std::string get_firmware_version() override { return firmware; }
  std::string get_serial_number() override { return serial; }
  // Returns 20 rather than 0 and records nothing.
  int set_serial_number(const uint8_t*) override { return 20; }
  // Each control is logged through record, so set_control_a4(1) appends "a4=1" to controls.
  int set_control_a4(uint16_t on) override { return record("a4", on); }
  int set_control_a5(uint16_t on) override { return record("a5", on); }
  int set_flip_ver(uint16_t on) override { return record("flip_ver", on); }
  int set_flip_hor(uint16_t on) override { return record("flip_hor", on); }
  int set_control_a8(uint16_t level) override { return record("a8", level); }
  int set_control_a9(uint16_t on) override { return record("a9", on); }
  // Stored so that get_depth_image_filter reads it back, and also logged like the other controls.
  int set_depth_image_filter(uint16_t on) override {
    depth_image_filter = on;
    return record("depth_image_filter", on);
  }
  int get_depth_image_filter(uint16_t* on) override {
    *on = depth_image_filter;
    return 0;
  }
  int get_median_filter(float values[10], uint32_t* count) override { return read(median, values, count); }
  int get_edge_filter(float values[10], uint32_t* count) override { return read(edge, values, count); }
  int set_median_filter(const float values[10], uint32_t count) override { return write(median, values, count); }
  int set_edge_filter(const float values[10], uint32_t count) override { return write(edge, values, count); }
  int get_ampli_filter(float values[10], uint32_t* count) override { return read(ampli, values, count); }
  int set_ampli_filter(const float values[10], uint32_t count) override { return write(ampli, values, count); }

  // Hands one frame to the receiver the sensor registered, as the camera's
  // frame thread would.
  void deliver(const uint8_t* data, uint32_t size) {
    // The third argument is always 0; with no receiver, or after stop, the frame is dropped
    // silently.
    if (frame_callback != nullptr && streaming) frame_callback->onframe(data, size, 0);
  }
  // The size is narrowed to uint32_t for the pointer overload.
  void deliver(const std::vector<uint8_t>& frame) { deliver(frame.data(), static_cast<uint32_t>(frame.size())); }

  int open_result = 0;
  uint16_t device_type = 2;
  uint16_t exposure_register = 0;
  uint16_t depth_image_filter = 0;
  std::string firmware = "v1.2.3.4_20230216";
  std::string serial = "AB12";
  filter_state median, edge, ampli;

  int opens = 0, starts = 0, stops = 0, calib_320_reads = 0, calib_640_reads = 0;
  // -1 means that no calibration upload has happened.
  int uploaded_320 = -1, uploaded_640 = -1;
  std::vector<vt3::platform::stream_format> formats;
  std::vector<vt3::platform::on_calib_callback*> calib_callbacks;
  std::vector<uint16_t> exposure_writes;
  std::vector<std::string> controls;  // "name=value" in call order

 private:
  // Returns 0 so that each setter can return its result directly.
  int record(const char* name, uint16_t value) {
    controls.push_back(std::string(name) + "=" + std::to_string(value));
    return 0;
  }
  static int read(const filter_state& from, float* values, uint32_t* count) {
    for (int i = 0; i < 10; ++i) values[i] = from.values[i];
    *count = from.count;
    return 0;
  }
  static int write(filter_state& to, const float* values, uint32_t count) {
    for (int i = 0; i < 10; ++i) to.values[i] = values[i];
    to.count = count;
    return 0;
  }
};

}  // namespace vt3test
