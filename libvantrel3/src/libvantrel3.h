// libvantrel3: the public interface of the Vantrel camera SDK.
//
// Objects come from the exported free functions at the end of this header and
// from factory operations; everything else is reached through the virtual
// operations of the interface classes. The order of the virtual operations in
// every interface class is part of the binary interface: never reorder, insert
// or remove one.
//
// Who destroys what:
// - the caller: the context (vt3_create_context), configurations
//   (vt3_create_config), framesets (wait_for_frames, align_depth_to_rgb) and
//   point clouds (depth_to_point_cloud), each with delete;
// - the context: its device information with its device (query_device) and
//   its pipeline (vt3_create_pipeline). These classes have protected
//   destructors, so a caller's delete does not compile; the objects stay
//   valid until the context goes or replaces them;
// - nobody: sensors and process engines live until the process ends. Their
//   destructors are protected too, so a caller's delete does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <kvapi/Reconstruction.h>
// The log line (log_file_base, log_site, VT3_LOG_ERROR, VT3_LOG_ERROR_AT), shared with
// the camera platform layer.
#include <kvcommon/vt3_log.h>

#if defined(VT3_STATIC)
#define VT3_API
#else
#define VT3_API __attribute__((visibility("default")))
#endif

namespace vt3 {

// ---------------------------------------------------------------------------
// Codes and records shared by the SDK and the camera platform layer.
// ---------------------------------------------------------------------------

// Result code. Operations that can fail take a vt3_error& as last parameter and
// write it only on their documented failure (or success) paths.
enum vt3_error : int32_t {
  VT3_ERROR_SUCCESS = 0,
  VT3_ERROR_INVALID_PID = 1,
  VT3_ERROR_INVALID_VID = 2,
  VT3_ERROR_DEVICE_NOT_FOUND = 3,
  VT3_ERROR_INVALID_FORMAT = 4,
  VT3_ERROR_INCONSISTENCY_RES = 5,
  VT3_ERROR_OPEN_FAILED = 6,
  VT3_ERROR_NOT_IMPLEMENTED = 7,
  VT3_ERROR_INVALID_INSTANCE = 8,
};

// Kind of a stream; also the index of every per-stream table (five entries,
// index 0 unused).
enum vt3_stream : int32_t {
  VT3_STREAM_RAW = 1,
  VT3_STREAM_DEPTH = 2,
  VT3_STREAM_RGB = 3,
  VT3_STREAM_IR = 4,
};
constexpr int VT3_STREAM_TABLE_SIZE = 5;

// Ids of the device information texts.
enum vt3_camera_info : int32_t {
  VT3_CAMERA_INFO_NAME = 0,
  VT3_CAMERA_INFO_SERIAL_NUMBER = 1,
  VT3_CAMERA_INFO_FIRMWARE_VERSION = 2,
  VT3_CAMERA_INFO_RECONSTRUCTION_VERSION = 3,
  VT3_CAMERA_INFO_RECOMMENDED_FIRMWARE_VERSION = 4,
  VT3_CAMERA_INFO_RECOMMENDED_RECONSTRUCTION_VERSION = 5,
  VT3_CAMERA_INFO_PRODUCT_ID = 6,
};

// Sensor option ids; option values are uint16_t.
enum vt3_option : int32_t {
  VT3_OPTION_EXPOSURE = 0,
  VT3_OPTION_EXPOSURE_RANGE = 1,
  VT3_OPTION_DISTANCE_RANGE = 2,
  VT3_OPTION_AUX_RANGE = 3,
  VT3_OPTION_CONTROL_A4 = 4,
  VT3_OPTION_CONTROL_A5 = 5,
  VT3_OPTION_FLIP_VERTICAL = 6,
  VT3_OPTION_FLIP_HORIZONTAL = 7,
  VT3_OPTION_DEPTH_IMAGE_FILTER = 8,
};

// Pinhole model of one stream, in pixels; coeffs are k1, k2, p1, p2, k3.
struct vt3_intrinsics {
  int width;
  int height;
  float ppx;
  float ppy;
  float fx;
  float fy;
  float coeffs[5];
};

// One entry of a device's list of supported formats.
struct vt3_format {
  vt3_stream stream;
  int width;
  int height;
};

// Type carried by the SDK's exceptions. The SDK itself never throws one; the
// single enumerator only names the zero value.
enum vt3_exception_type : int32_t {
  VT3_EXCEPTION_TYPE_UNKNOWN = 0,
};

// ---------------------------------------------------------------------------
// Exceptions.
// ---------------------------------------------------------------------------

class VT3_API libvantrel_exception : public std::exception {
 public:
  libvantrel_exception(const std::string& msg, vt3_exception_type t) : message(msg), type(t) {}
  libvantrel_exception(const libvantrel_exception&) = default;
  libvantrel_exception(libvantrel_exception&&) noexcept = default;
  libvantrel_exception& operator=(const libvantrel_exception&) = default;
  libvantrel_exception& operator=(libvantrel_exception&&) noexcept = default;
  ~libvantrel_exception() override = default;
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
  vt3_exception_type type;
};

// Exported for the SDK's callers; constructing one prints a log line.
class VT3_API recoverable_exception : public libvantrel_exception {
 public:
  recoverable_exception(const std::string& msg, vt3_exception_type t);
  recoverable_exception(const recoverable_exception& other);
  recoverable_exception(recoverable_exception&& other) noexcept;
  recoverable_exception& operator=(const recoverable_exception& other);
  recoverable_exception& operator=(recoverable_exception&& other) noexcept;
  ~recoverable_exception() override;
};

// ---------------------------------------------------------------------------
// Interface classes.
// ---------------------------------------------------------------------------

using FilterType = kvapi::FilterType;

namespace platform {
class platform_interface;
}  // namespace platform

class context;
class device;
class device_info;
class sensor;
class pipeline_callback;

// Which stream is wanted at which size, and (once streaming) its intrinsics.
// No virtual destructor.
class VT3_API stream_profile {
 public:
  virtual uint16_t get_width() const = 0;
  virtual uint16_t get_height() const = 0;
  virtual vt3_stream get_stream() const = 0;
  virtual vt3_intrinsics get_intrinsics() const = 0;
  virtual bool enable() const = 0;

  stream_profile() {}
  stream_profile(const stream_profile&) {}
  stream_profile(stream_profile&&) noexcept {}
  stream_profile& operator=(const stream_profile&) { return *this; }
  stream_profile& operator=(stream_profile&&) noexcept { return *this; }

 protected:
  ~stream_profile() = default;
};

class VT3_API stream_profile_impl final : public stream_profile {
 public:
  stream_profile_impl(vt3_stream stream = VT3_STREAM_DEPTH, int width = 0, int height = 0, bool enabled = false);
  explicit stream_profile_impl(const stream_profile* other);
  stream_profile_impl(const stream_profile_impl& other);
  stream_profile_impl(stream_profile_impl&& other) noexcept;
  stream_profile_impl& operator=(const stream_profile_impl& other);
  stream_profile_impl& operator=(stream_profile_impl&& other) noexcept;
  ~stream_profile_impl();

  uint16_t get_width() const override;
  uint16_t get_height() const override;
  vt3_stream get_stream() const override;
  vt3_intrinsics get_intrinsics() const override;
  bool enable() const override;

  // false also sets width and height to 0.
  void set_enable(bool enabled);
  void set_intrinsics(vt3_intrinsics intrinsics);

  vt3_stream stream;
  uint16_t width;
  uint16_t height;
  bool enabled;
  vt3_intrinsics intrinsics;
};

// One image of one stream with its own copy of the stream profile.
class VT3_API frame {
 public:
  virtual uint16_t get_width() const = 0;
  virtual uint16_t get_height() const = 0;
  virtual vt3_stream get_stream() const = 0;
  // Pixel buffer; depth, infrared and raw frames hold uint16_t samples.
  virtual uint8_t* get_data() const = 0;
  virtual const stream_profile* get_profile() const = 0;
  // Writes "<prefix>-<width>x<height>.raw"; 0 when written, -1 when not (a
  // point cloud writes nothing and always answers -1).
  virtual int dump_to_file(const char* prefix) const = 0;
  virtual ~frame() {}
};

class VT3_API depth_frame : public frame {
 public:
  // Colour-coded image (three bytes per pixel), made once and kept by the
  // frame; later calls return the same image whatever their arguments.
  virtual uint8_t* apply_colormap(const uint16_t* depth, int width, int height) = 0;
};

class VT3_API ir_frame : public frame {};
class VT3_API rgb_frame : public frame {};
class VT3_API raw_frame : public frame {};

// A point cloud: x, y, z floats (millimetres) per depth pixel, row-major.
class VT3_API points : public frame {
 public:
  virtual float* get_vertices() = 0;
  // Number of floats: three per point.
  virtual int get_vertices_size() = 0;
};

// At most one frame per stream; owns its frames.
class VT3_API frameset {
 public:
  virtual depth_frame* get_depth_frame() = 0;
  virtual rgb_frame* get_rgb_frame() = 0;
  virtual ir_frame* get_ir_frame() = 0;
  virtual raw_frame* get_raw_frame() = 0;
  virtual ~frameset() {}
};

// The SDK's gate to the reconstruction library. No virtual destructor: the
// caller never destroys an engine.
class VT3_API process_engine {
 public:
  // The caller owns the result; null when no calibration of this size is
  // loaded or the frame is unusable.
  virtual points* depth_to_point_cloud(const depth_frame* depth, bool undistort, vt3_error& error) = 0;
  // *width, *height: wanted grid in, produced grid out (640 puts colour on
  // the 640x480 depth grid, any other width depth on the colour grid). The
  // caller owns the frameset. Null when these frames cannot be aligned, with
  // the reason in error (and a log line the first time for each reason):
  // VT3_ERROR_NOT_IMPLEMENTED when no calibration of a camera with colour is
  // loaded (the first camera model, or no depth started yet);
  // VT3_ERROR_INVALID_FORMAT for depth other than 640x480 as last started,
  // or colour other than 1920x1080, the size the colour camera's calibration
  // is for (960x540 colour streams but cannot be aligned). Null frames: null,
  // error unchanged.
  virtual frameset* align_depth_to_rgb(const depth_frame* depth, const rgb_frame* rgb, int* width, int* height,
                                       vt3_error& error) = 0;
  virtual int apply_filter(uint16_t* depth, FilterType filter_type, int width, int height) = 0;
  virtual int undistort(const uint16_t* in, int width, int height, uint16_t* out, bool depth) = 0;

  process_engine() {}
  process_engine(const process_engine&) {}
  process_engine(process_engine&&) noexcept {}
  process_engine& operator=(const process_engine&) { return *this; }
  process_engine& operator=(process_engine&&) noexcept { return *this; }

 protected:
  ~process_engine() = default;
};

// One stream profile per stream.
class VT3_API config {
 public:
  // Checks the size against the fixed formats. Before its context has found
  // a device nothing changes; once its context is destroyed nothing changes
  // and error is VT3_ERROR_DEVICE_NOT_FOUND (the profiles set before stay, for
  // a pipeline of another context).
  virtual void enable_stream(vt3_stream stream, uint16_t width, uint16_t height, vt3_error& error) = 0;
  virtual void disable_stream(vt3_stream stream) = 0;
  virtual void disable_all_streams(vt3_error& error) = 0;

  config() {}
  config(const config&) {}
  config& operator=(const config&) { return *this; }
  virtual ~config() {}
};

// Option operations at the head of the sensor's table. An id the camera model
// does not handle: -1 with VT3_ERROR_NOT_IMPLEMENTED. A camera that does not
// answer (it stopped, or was unplugged): -1, the error and *value unchanged.
class VT3_API option_interface {
 public:
  virtual int get_option_range(vt3_option id, uint16_t* max, uint16_t* min, vt3_error& error) = 0;
  virtual int get_option(vt3_option id, uint16_t* value, vt3_error& error) = 0;
  virtual int set_option_range(vt3_option id, uint16_t max, uint16_t min) = 0;
  // -1 also for an exposure outside VT3_OPTION_EXPOSURE_RANGE (nothing
  // changes). A value the camera did not take is still kept for the next
  // start (the exposure; the flips' state), which applies it again.
  virtual int set_option(vt3_option id, uint16_t value, vt3_error& error) = 0;

 protected:
  ~option_interface() = default;
};

// The device's camera sensor: options, filters and streaming. Borrowed from
// its device (get_sensor) and destroyed by nobody: the device, the pipeline
// and the camera's frame thread go on using it, so the caller never deletes
// a sensor (the destructor is protected).
class VT3_API sensor : public option_interface {
 public:
  virtual bool reserved_option_query() = 0;
  // Writes an encoded calibration record into the camera: 0 once written, -1
  // when the camera refuses it before writing anything (longer than its area
  // for that depth size holds), and -1 when a write does not reach the camera:
  // the upload ends there and the record stays unusable until written again.
  virtual int set_calib_depth_320_240(const uint8_t* data, uint16_t length) = 0;
  virtual int set_calib_depth_640_480(const uint8_t* data, uint16_t length) = 0;
  // The second camera model answers with the transfer's result (20 bytes, or
  // a negative error), the first with 0 or -1.
  virtual int set_serial_number(const uint8_t* block) = 0;
  virtual int apply_filter(uint16_t* depth, FilterType filter_type, int width, int height) = 0;
  // FILTER_MEDIAN, FILTER_AMPLITUDE and FILTER_EDGE are the second camera
  // model's own: the setter answers with the transfer's result (a negative
  // error when it failed); the getter needs room for ten values and gives 0,
  // or -1 with values and count unchanged when the camera does not answer.
  virtual int set_filter_params(FilterType filter_type, float* values, int count) = 0;
  virtual int get_filter_params(FilterType filter_type, float* values, int* count) = 0;
  virtual void init(vt3_error& error) = 0;
  virtual void reserved_hook() = 0;
  virtual int start(pipeline_callback* callback, config* cfg, vt3_error& error) = 0;
  virtual process_engine* get_process_engine() = 0;
  virtual int stop(vt3_error& error) = 0;
  virtual int get_device_type() = 0;

 protected:
  virtual ~sensor() {}
};

// The attached camera. Owned by its device information, which its context
// owns: the caller never destroys a device (the destructor is protected).
class VT3_API device {
 public:
  // The camera's sensor, borrowed: never delete it (see sensor).
  virtual sensor* get_sensor(vt3_error& error) = 0;
  virtual void* reserved_query(vt3_error& error) = 0;
  virtual int get_camera_model(vt3_error& error) = 0;
  virtual std::vector<vt3_stream> get_support_streams(vt3_error& error) = 0;
  virtual std::vector<vt3_format> get_support_formats(vt3_stream stream, vt3_error& error) = 0;
  virtual std::vector<vt3_format> get_all_support_formats(vt3_error& error) = 0;

  device() {}
  device(const device&) {}
  device& operator=(const device&) { return *this; }

 protected:
  virtual ~device() {}
};

// What the context found: the camera model and the device. Owned by the
// context: the caller never destroys it (the destructor is protected).
class VT3_API device_info {
 public:
  // 1 for the first camera model, 0 for the second.
  virtual int get_camera_model(vt3_error& error) const = 0;
  virtual device* get_device(vt3_error& error) const = 0;

  device_info() {}
  device_info(const device_info&) {}
  device_info& operator=(const device_info&) { return *this; }

 protected:
  virtual ~device_info() {}
};

// The caller owns the context and destroys it with delete; that destroys its
// pipeline (stopped first) and its device information with the device.
class VT3_API context {
 public:
  // The device information of the last successful query_device, or null.
  // Owned by the context, like the device.
  virtual device_info* get_device_info(vt3_error& error) const = 0;
  // The attached camera's device, or null with the reason in error; among
  // them VT3_ERROR_OPEN_FAILED for a camera that cannot be opened, such as a
  // first-model camera while it streams for another context of the process
  // (its capture library serves one stream per process; that stream goes on).
  // The context owns the device (through its device information): never
  // delete it. It stays valid until the context is destroyed or a later
  // query_device finds a camera of a known model, which destroys it (with the
  // device information) and stops a pipeline streaming from it.
  virtual device* query_device(vt3_error& error) = 0;

  context() {}
  context(const context&) {}
  context& operator=(const context&) { return *this; }
  virtual ~context() {}
};

// Streams the enabled streams of a configuration. Owned by the context it was
// made for: the caller never destroys a pipeline (the destructor is
// protected); see vt3_create_pipeline.
class VT3_API pipeline {
 public:
  // VT3_ERROR_OPEN_FAILED when a first-model camera streams for another
  // context of the process: nothing starts, and that stream goes on.
  virtual void start(config* cfg, vt3_error& error) = 0;
  virtual process_engine* get_process_engine(vt3_error& error) = 0;
  virtual void stop(vt3_error& error) = 0;
  // Never blocks: a short poll of each enabled stream; the timeout is unused.
  virtual frameset* wait_for_frames(int timeout_ms, vt3_error& error) = 0;
  virtual device* get_device(vt3_error& error) = 0;

  pipeline() {}
  pipeline(const pipeline&) {}
  pipeline& operator=(const pipeline&) { return *this; }

 protected:
  virtual ~pipeline() {}
};

// One finished image handed from a sensor to its pipeline: width x height
// 16-bit samples (YUYV for colour) of the profile's size; valid during the
// call only.
struct stream_buffer {
  const stream_profile* profile;
  const void* data;
};

// How a sensor hands images to its pipeline (camera thread). No destructor.
class VT3_API pipeline_callback {
 public:
  virtual void on_depth_frame(const stream_buffer& buffer) = 0;
  virtual void on_rgb_frame(const stream_buffer& buffer) = 0;
  virtual void on_raw_frame(const stream_buffer& buffer) = 0;
  virtual void on_ir_frame(const stream_buffer& buffer) = 0;

 protected:
  ~pipeline_callback() = default;
};

// ---------------------------------------------------------------------------
// Exported free functions. None of them writes its vt3_error argument.
// ---------------------------------------------------------------------------

// "v0.7.1.0"
VT3_API const char* vt3_get_version(vt3_error& error);
// Text of a code; "UNKNOWN" outside 0..8. Prints "STRCASE_SINGLE:<code> " for known codes.
VT3_API const char* vt3_error_to_string(vt3_error code);
// Text of a stream; "UNKNOWN" outside 1..4.
VT3_API const char* vt3_stream_to_string(vt3_stream stream);
// Horizontal and vertical field of view in degrees into fov[0], fov[1].
VT3_API void vt3_fov(float* fov, const vt3_intrinsics* intrinsics, vt3_error& error);
// A fresh copy of the 360-entry colour table (1080 bytes); free with delete[].
VT3_API void vt3_get_colormap_table(uint8_t** table, int& count, vt3_error& error);
// A new, empty context; the caller owns it and destroys it with delete.
VT3_API context* vt3_create_context(vt3_error& error);
// Device information text, or "NONE".
VT3_API const char* vt3_get_device_info(const device* dev, vt3_camera_info id, vt3_error& error);
// A new configuration for the context; the caller owns it and destroys it
// with delete (it may outlive the context).
VT3_API config* vt3_create_config(const context* ctx, vt3_error& error);
// A pipeline for the device the context found (null before a successful
// query_device). The context owns it: never delete it. It stays valid until
// the context is destroyed or the next vt3_create_pipeline on the same
// context, which stops and destroys it.
VT3_API pipeline* vt3_create_pipeline(const context* ctx, vt3_error& error);

}  // namespace vt3
