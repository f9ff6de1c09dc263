// Test doubles for the SDK: a camera-less sensor that the test drives as the
// camera thread, a device and device information around it, a recording
// reconstruction library, and a scoped temporary working directory.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "context.h"
#include "libvantrel3.h"
#include "process_engine.h"
#include "scoped_work_dir.h"

namespace vt3test {

// A sensor with no camera behind it. start records the callback and the configuration, optionally
// writes intrinsics and reports a chosen error. deliver then calls that callback on the caller's
// thread, so a test or its own thread acts as the camera. Its counters and callback are atomics
// because threaded tests start and stop from one thread while another delivers.
class fake_sensor : public vt3::sensor {
 public:
  // get_device_type returns this value unchanged; the default is 2.
  explicit fake_sensor(int device_type = 2) : device_type_(device_type) {}

  // Option and calibration calls do nothing: get_option_range, get_option and set_option return
  // -1, and the other calls return 0 or nothing.
  int get_option_range(vt3::vt3_option, uint16_t*, uint16_t*, vt3::vt3_error&) override { return -1; }
  int get_option(vt3::vt3_option, uint16_t*, vt3::vt3_error&) override { return -1; }
  int set_option_range(vt3::vt3_option, uint16_t, uint16_t) override { return 0; }
  int set_option(vt3::vt3_option, uint16_t, vt3::vt3_error&) override { return -1; }
  bool reserved_option_query() override { return false; }
  int set_calib_depth_320_240(const uint8_t*, uint16_t) override { return 0; }
  int set_calib_depth_640_480(const uint8_t*, uint16_t) override { return 0; }
  int set_serial_number(const uint8_t*) override { return 0; }
  int apply_filter(uint16_t*, vt3::FilterType, int, int) override { return 0; }
  int set_filter_params(vt3::FilterType, float*, int) override { return 0; }
  int get_filter_params(vt3::FilterType, float*, int*) override { return 0; }
  void init(vt3::vt3_error&) override {}
  void reserved_hook() override {}

  // Returns 0 on every path, even when it reports start_error through `error`.
  int start(vt3::pipeline_callback* cb, vt3::config* cfg, vt3::vt3_error& error) override {
    ++starts;
    // config is nullptr when cfg is not a config_impl, and then no intrinsics are written.
    config = dynamic_cast<vt3::config_impl*>(cfg);
    if (config != nullptr && set_intrinsics_on_start) {
      // Depth and IR both get fx = fy = 500 and principal point (319.5, 239.5). Width and height
      // come from each stream's profile, and every other field keeps the value the profile already
      // had.
      for (vt3::vt3_stream s : {vt3::VT3_STREAM_DEPTH, vt3::VT3_STREAM_IR}) {
        vt3::vt3_intrinsics in = config->get_profile(s)->get_intrinsics();
        in.width = config->get_profile(s)->get_width();
        in.height = config->get_profile(s)->get_height();
        in.fx = in.fy = 500.f;
        in.ppx = 319.5f;
        in.ppy = 239.5f;
        config->set_stream_intrinsics(s, in);
      }
    }
    // error is only overwritten when a failure was chosen; otherwise the caller's value is left as
    // it was.
    if (start_error != vt3::VT3_ERROR_SUCCESS) error = start_error;
    // The callback is stored even after an error, so the pipeline still receives images. A
    // concurrent deliver sees either the old pointer or the new one.
    callback.store(cb);
    return 0;
  }
  vt3::process_engine* get_process_engine() override { return engine; }
  int stop(vt3::vt3_error&) override {
    ++stops;
    // Clearing the callback here means later deliveries reach nothing. A test turns this off to
    // imitate a camera that keeps sending after stop.
    if (clear_callback_on_stop) callback.store(nullptr);
    return 0;
  }
  int get_device_type() override { return device_type_; }

  // Delivers one image as the camera thread would.
  void deliver(const vt3::stream_profile* profile, const void* data) {
    // The callback is loaded once, so the null check and the call use the same pointer even if
    // stop clears it meanwhile.
    vt3::pipeline_callback* cb = callback.load();
    if (cb == nullptr) return;
    // The buffer only points at the caller's profile and data, which stay valid only for this
    // call.
    const vt3::stream_buffer buffer{profile, data};
    switch (profile->get_stream()) {
      case vt3::VT3_STREAM_DEPTH: cb->on_depth_frame(buffer); break;
      case vt3::VT3_STREAM_IR: cb->on_ir_frame(buffer); break;
      case vt3::VT3_STREAM_RGB: cb->on_rgb_frame(buffer); break;
      case vt3::VT3_STREAM_RAW: cb->on_raw_frame(buffer); break;
    }
  }

  std::atomic<vt3::pipeline_callback*> callback{nullptr};
  // Overwritten on every start; nullptr after a foreign configuration.
  vt3::config_impl* config = nullptr;
  // Returned by get_process_engine; nullptr unless a test sets it.
  vt3::process_engine* engine = nullptr;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  vt3::vt3_error start_error = vt3::VT3_ERROR_SUCCESS;
  bool set_intrinsics_on_start = false;
  // A camera that keeps delivering after stop (the pipeline must cope).
  bool clear_callback_on_stop = true;

 private:
  int device_type_;
};

class fake_device : public vt3::device_impl {
 public:
  // The sensor is registered with the device, and the product id "6666" is what
  // vt3_get_device_info reports for VT3_CAMERA_INFO_PRODUCT_ID.
  fake_device(vt3::device_info* owner, vt3::sensor* s) : device_impl(nullptr, owner) {
    add_sensor(s);
    register_info(vt3::VT3_CAMERA_INFO_PRODUCT_ID, "6666");
  }
  // Reports depth and IR as its streams and no formats at all.
  std::vector<vt3::vt3_stream> get_support_streams(vt3::vt3_error&) override {
    return {vt3::VT3_STREAM_DEPTH, vt3::VT3_STREAM_IR};
  }
  std::vector<vt3::vt3_format> get_support_formats(vt3::vt3_stream, vt3::vt3_error&) override { return {}; }
  std::vector<vt3::vt3_format> get_all_support_formats(vt3::vt3_error&) override { return {}; }
};

class fake_device_info : public vt3::device_info_impl {
 public:
  fake_device_info(int model, vt3::sensor* s) : device_info_impl(nullptr), model_(model), sensor_(s) {}
  int get_camera_model(vt3::vt3_error&) const override { return model_; }
  vt3::device* create_device() override {
    // The device is built on the first call only, so every later call returns the same object.
    if (device_ == nullptr) device_ = new fake_device(this, sensor_);
    return device_;
  }

 private:
  int model_;
  vt3::sensor* sensor_;
};

// A context holding a fake device whose sensor is `s`.
inline vt3::context_impl* make_context(vt3::sensor* s, int model = 1) {
  auto* ctx = new vt3::context_impl();
  // The context adopts the device information; the sensor is only pointed to, and the caller keeps
  // it alive for as long as the context lives.
  ctx->adopt_device_info(new fake_device_info(model, s));
  return ctx;
}

// Records the library calls the engine makes; point clouds are pinhole
// back-projections with fx = fy = 500 and the centre of the image.
class recording_reconstruction : public kvapi::Reconstruction {
 public:
  void GetVersion(std::string& version) override {
    log("GetVersion");
    version = "fake";
  }
  // Records for example "Init 2 1 640x480" and returns init_result, so a test can make
  // initialisation fail.
  int Init(int deviceType, int streamMode, const kvapi::CalibrationRecord&, int width, int height) override {
    log("Init " + std::to_string(deviceType) + " " + std::to_string(streamMode) + " " + std::to_string(width) + "x" +
        std::to_string(height));
    return init_result;
  }
  // Back-projects each pixel through a pinhole at the image centre. For 640x480, pixel (0, 0) at
  // depth 1000 gives x = (0 - 319.5) / 500 * 1000 = -639, y = (0 - 239.5) / 500 * 1000 = -479 and
  // z = 1000.
  int DepthToPointCloud(const uint16_t* depth, float* xyz, int width, int height, bool clip) override {
    log("DepthToPointCloud " + std::to_string(width) + "x" + std::to_string(height) + (clip ? " clip" : ""));
    for (int i = 0; i < height; ++i)
      for (int j = 0; j < width; ++j) {
        const float z = depth[i * width + j];
        // The index is computed in size_t, and each pixel takes three floats.
        float* p = xyz + 3 * (static_cast<size_t>(i) * width + j);
        p[0] = (j - (width - 1) / 2.f) / 500.f * z;
        p[1] = (i - (height - 1) / 2.f) / 500.f * z;
        p[2] = z;
      }
    return 0;
  }
  int RawToIR(const uint16_t*, uint16_t*, int, int) override { return 0; }
  void RawToDepth(const uint16_t*, uint16_t**, int, int) override {}
  // The caller receives a zeroed buffer of width * height * 3 bytes allocated with new[].
  void DepthToColorImage(uint8_t** image, const uint16_t*, int width, int height) override {
    log("DepthToColorImage");
    *image = new uint8_t[static_cast<size_t>(width) * height * 3]();
  }
  void RegisterDepthColor(uint8_t** color, uint16_t** depth, const uint8_t*, int colorWidth, int colorHeight,
                          int* width, int* height) override {
    log("RegisterDepthColor " + std::to_string(colorWidth) + "x" + std::to_string(colorHeight) + " want " +
        std::to_string(*width));
    // With register_gives_nothing set, color, depth, width and height all keep what the caller
    // passed.
    if (register_gives_nothing) return;
    // A requested width of 640 keeps the depth buffer and sets the height to 480. Any other width
    // swaps the depth buffer for a zeroed one of the colour size, so the caller's old pointer is
    // freed.
    if (*width == 640) {
      *height = 480;
    } else {
      // Colour grid: the depth buffer is replaced by one of the colour size.
      delete[] * depth;
      *depth = new uint16_t[static_cast<size_t>(colorWidth) * colorHeight]();
      *width = colorWidth;
      *height = colorHeight;
    }
    *color = new uint8_t[static_cast<size_t>(*width) * *height * 3];
    // The colour bytes repeat 1, 2, 3, so every pixel reads (1, 2, 3).
    for (size_t i = 0; i < static_cast<size_t>(*width) * *height * 3; ++i) (*color)[i] = static_cast<uint8_t>(i % 3 + 1);
  }
  void GetIntrinsics(kvapi::IntrinsicsRecord*, kvapi::IntrinsicsRecord*, kvapi::CalibrationRecord) override {}
  void GetDistanceRange(int*, int*) override {}
  void SetDistanceRange(int min, int max) override {
    log("SetDistanceRange " + std::to_string(min) + " " + std::to_string(max));
  }
  void GetDefaultDistanceRange(int*, int*) override {}
  void GetColorTable(uint8_t**, int*) override {}
  void SetFlipMode(int mode) override { log("SetFlipMode " + std::to_string(mode)); }
  void GetFilterEnabled(bool* on) override {
    log("GetFilterEnabled");
    *on = filter_enabled;
  }
  void SetFilterEnabled(bool on) override {
    log(std::string("SetFilterEnabled ") + (on ? "1" : "0"));
    filter_enabled = on;
  }
  void ApplyFilter(uint16_t*, int filterType, int width, int height) override {
    log("ApplyFilter " + std::to_string(filterType) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  // Writes into the caller's array: a first value of 250 comes back as 200.
  void SetFilterParams(int filterType, float* values, int count) override {
    log("SetFilterParams " + std::to_string(filterType) + " " + std::to_string(count));
    if (count > 0 && values[0] > 200.f) values[0] = 200.f;
  }
  // Always reports a single value of 7, whatever the filter type, so `values` must hold at least
  // one float.
  void GetFilterParams(int filterType, float* values, int* count) override {
    log("GetFilterParams " + std::to_string(filterType));
    values[0] = 7.f;
    *count = 1;
  }
  void GetFilterList(int*, int*, bool*) override {}
  void WriteCalibration(std::stringstream&, kvapi::CalibrationRecord) override {}
  void Undistort(const void*, int width, int height, void*, bool depthGrid) override {
    log("Undistort " + std::to_string(width) + "x" + std::to_string(height) + (depthGrid ? " depth" : " colour"));
  }

  // Returns a copy taken under the lock, so a test can read it while engine threads are still
  // logging.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int init_result = 0;
  bool register_gives_nothing = false;  // RegisterDepthColor leaves every output alone
  bool filter_enabled = false;

 private:
  // Every logging method goes through here, which keeps calls_ consistent when it is appended to
  // from several threads.
  void log(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Makes a fresh temporary directory the working directory for its lifetime.
class scoped_temp_dir : public kvtest::ScopedWorkDir {
 public:
  // Everything but the name argument comes from kvtest::ScopedWorkDir.
  scoped_temp_dir() : ScopedWorkDir("vt3sdk") {}
};

}  // namespace vt3test
