// Stand-ins for the SDK objects and the window system, recording what the
// program asks of them, so the key handler, the frame loop and the views run
// without a camera or a display.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.h"
#include "frame_rate.h"
#include "libvantrel3.h"
#include "measurement_volume.h"
#include "scoped_work_dir.h"
#include "window_system.h"

namespace fakes {

// One ordered log shared by all fakes, so tests can check call order.
using Log = std::vector<std::string>;

// A stream profile that reports the stream and sizes it was built with. Its intrinsics are zeroed
// apart from width and height, and intr_ is public so a test can set further fields before a frame
// hands the profile out.
class Profile final : public vt3::stream_profile {
 public:
  // Zeroing intr_ before setting the two sizes means every other intrinsic field reads 0 unless a
  // test changes it.
  Profile(vt3::vt3_stream s, int w, int h) : stream_(s), w_(w), h_(h) {
    intr_ = {};
    intr_.width = w;
    intr_.height = h;
  }
  uint16_t get_width() const override { return static_cast<uint16_t>(w_); }
  uint16_t get_height() const override { return static_cast<uint16_t>(h_); }
  vt3::vt3_stream get_stream() const override { return stream_; }
  vt3::vt3_intrinsics get_intrinsics() const override { return intr_; }
  bool enable() const override { return true; }
  vt3::vt3_intrinsics intr_;

 private:
  vt3::vt3_stream stream_;
  int w_, h_;
};

// Implements the frame getters once for each SDK frame type. The frame owns its bytes, so get_data
// stays valid while the frame lives, and profile_ repeats the frame's stream and sizes.
template <class Base>
class Frame : public Base {
 public:
  Frame(vt3::vt3_stream s, int w, int h, std::vector<uint8_t> bytes)
      : profile_(s, w, h), stream_(s), w_(w), h_(h), bytes_(std::move(bytes)) {}
  uint16_t get_width() const override { return static_cast<uint16_t>(w_); }
  uint16_t get_height() const override { return static_cast<uint16_t>(h_); }
  vt3::vt3_stream get_stream() const override { return stream_; }
  // Hands out the frame's own buffer. The const_cast lets a const frame return the writable
  // pointer the interface asks for, so writes through it change bytes_.
  uint8_t* get_data() const override { return const_cast<uint8_t*>(bytes_.data()); }
  const vt3::stream_profile* get_profile() const override { return &profile_; }
  // Writes no file and reports 0 whatever path it is given.
  int dump_to_file(const char*) const override { return 0; }
  Profile profile_;

 protected:
  vt3::vt3_stream stream_;
  int w_, h_;
  std::vector<uint8_t> bytes_;
};

// Copies the samples' in-memory bytes, two per sample in host byte order, so 12 samples give 24
// bytes.
inline std::vector<uint8_t> bytes_of(const std::vector<uint16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

class DepthFrame final : public Frame<vt3::depth_frame> {
 public:
  DepthFrame(int w, int h, const std::vector<uint16_t>& s) : Frame(vt3::VT3_STREAM_DEPTH, w, h, bytes_of(s)) {}
  // Returns no colour image for any input.
  uint8_t* apply_colormap(const uint16_t*, int, int) override { return nullptr; }
  // Reads the bytes back as samples; this lines up because the constructor filled them with
  // bytes_of.
  const uint16_t* samples() const { return reinterpret_cast<const uint16_t*>(bytes_.data()); }
};
class IrFrame final : public Frame<vt3::ir_frame> {
 public:
  IrFrame(int w, int h, const std::vector<uint16_t>& s) : Frame(vt3::VT3_STREAM_IR, w, h, bytes_of(s)) {}
};
class RgbFrame final : public Frame<vt3::rgb_frame> {
 public:
  // Takes the pixel bytes as given, with no conversion, so a w by h three-channel image needs
  // w*h*3 bytes.
  RgbFrame(int w, int h, std::vector<uint8_t> bgr) : Frame(vt3::VT3_STREAM_RGB, w, h, std::move(bgr)) {}
};
class RawFrame final : public Frame<vt3::raw_frame> {
 public:
  RawFrame(int w, int h, const std::vector<uint16_t>& s) : Frame(vt3::VT3_STREAM_RAW, w, h, bytes_of(s)) {}
};

// A point cloud whose frame holds no bytes; the vertices live in v_. Deleting it increments the
// counter it was given, so tests can count freed clouds.
class Points final : public Frame<vt3::points> {
 public:
  Points(int w, int h, std::vector<float> v, std::atomic<int>* destroyed)
      : Frame(vt3::VT3_STREAM_DEPTH, w, h, {}), v_(std::move(v)), destroyed_(destroyed) {}
  ~Points() override {
    if (destroyed_) ++*destroyed_;
  }
  float* get_vertices() override { return v_.data(); }
  // Counts floats, not points: a 640 by 480 cloud reports 921600.
  int get_vertices_size() override { return static_cast<int>(v_.size()); }

 private:
  std::vector<float> v_;
  std::atomic<int>* destroyed_;
};

// Owns its frames through unique_ptr, and a getter returns null for any frame left unset. Deleting
// the set increments destroyed when one is given.
class FrameSet final : public vt3::frameset {
 public:
  std::unique_ptr<DepthFrame> depth;
  std::unique_ptr<IrFrame> ir;
  std::unique_ptr<RgbFrame> rgb;
  std::unique_ptr<RawFrame> raw;
  std::atomic<int>* destroyed = nullptr;
  ~FrameSet() override {
    if (destroyed) ++*destroyed;
  }
  vt3::depth_frame* get_depth_frame() override { return depth.get(); }
  vt3::rgb_frame* get_rgb_frame() override { return rgb.get(); }
  vt3::ir_frame* get_ir_frame() override { return ir.get(); }
  vt3::raw_frame* get_raw_frame() override { return raw.get(); }
};

// A processing engine that appends a line to the shared log for each call, so tests can check the
// order and arguments of processing steps.
class Engine final : public vt3::process_engine {
 public:
  explicit Engine(Log& log) : log_(log) {}
  std::atomic<int> points_destroyed{0};
  // Aligned output handed back by align_depth_to_rgb (moved out on use).
  std::function<vt3::frameset*()> make_aligned;

  // Builds w*h*3 floats, each i % 1000 + 0.75, so index 1003 holds 3.75. The caller owns the
  // returned cloud, and deleting it increments points_destroyed.
  vt3::points* depth_to_point_cloud(const vt3::depth_frame* depth, bool undistort, vt3::vt3_error&) override {
    log_.push_back(std::string("cloud undistort=") + (undistort ? "1" : "0"));
    const int w = depth->get_width(), h = depth->get_height();
    std::vector<float> v(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000) + 0.75f;
    return new Points(w, h, std::move(v), &points_destroyed);
  }
  // Logs the sizes *w and *h hold on entry and leaves them unchanged. Returns what make_aligned
  // builds, or null when it is unset.
  vt3::frameset* align_depth_to_rgb(const vt3::depth_frame*, const vt3::rgb_frame*, int* w, int* h,
                                    vt3::vt3_error&) override {
    log_.push_back("align " + std::to_string(*w) + "x" + std::to_string(*h));
    return make_aligned ? make_aligned() : nullptr;
  }
  // Runs inside apply_filter when set (e.g. to throw as OpenCV would).
  std::function<void()> on_filter;
  // on_filter runs before the log line, so a throw from it leaves no "filter" entry. The samples
  // are not touched; a call logs, for example, "filter 2 640x480".
  int apply_filter(uint16_t*, vt3::FilterType f, int w, int h) override {
    if (on_filter) on_filter();
    log_.push_back("filter " + std::to_string(static_cast<int>(f)) + " " + std::to_string(w) + "x" +
                   std::to_string(h));
    return 0;
  }
  // Records whether the call was in place (in and out the same buffer) and which kind of data it
  // got; out is never written.
  int undistort(const uint16_t* in, int, int, uint16_t* out, bool depth) override {
    log_.push_back(std::string("undistort same=") + (in == out ? "1" : "0") + " depth=" + (depth ? "1" : "0"));
    return 0;
  }

 private:
  Log& log_;
};

// One set_filter_params call: the kind, the first ten values as passed, before any clamp, and the
// count.
struct FilterCall {
  int kind;
  std::vector<float> values;
  int count;
};

// A sensor that records option and filter settings and can be made to refuse them or to bound
// exposure. Accepted filter values are kept per kind so a later get_filter_params reads them back.
class Sensor final : public vt3::sensor {
 public:
  explicit Sensor(Log& log) : log_(log) {}
  // Every set_option call lands here, refused ones included.
  std::vector<std::pair<int, uint16_t>> options_set;
  std::vector<FilterCall> filters_set;
  // Applied to the values of set_filter_params before they are written back.
  std::function<float(float)> clamp = [](float v) { return v; };
  uint16_t option_readback = 1;
  // The values last accepted for each filter kind, indexed by the kind's integer value.
  std::vector<float> stored[1024];
  // Counts every get_filter_params call, refused ones included.
  int filter_get_calls = 0;

  // A camera that no longer answers (unplugged): every set (refuse_sets) or
  // read (refuse_reads) of an option or of filter parameters returns -1 and
  // writes nothing back, as the SDK's sensors do when the camera's transfer
  // fails.
  bool refuse_sets = false;
  bool refuse_reads = false;
  // What set_filter_params returns when it succeeds: 0 from the library, the
  // bytes transferred from the second model's camera filters.
  int filter_set_result = 0;

  // Exposure values the sensor accepts; others make set_option return -1, as
  // the SDK's sensors do outside their mode's range.
  uint16_t exposure_min = 0;
  uint16_t exposure_max = 65535;
  // Only the exposure range is answered; any other option sets NOT_IMPLEMENTED and returns -1.
  int get_option_range(vt3::vt3_option id, uint16_t* max, uint16_t* min, vt3::vt3_error& error) override {
    if (id != vt3::VT3_OPTION_EXPOSURE_RANGE) {
      error = vt3::VT3_ERROR_NOT_IMPLEMENTED;
      return -1;
    }
    *max = exposure_max;
    *min = exposure_min;
    return 0;
  }
  // Gives option_readback for every option id unless reads are refused, in which case value is
  // left as it was.
  int get_option(vt3::vt3_option, uint16_t* value, vt3::vt3_error&) override {
    if (refuse_reads) return -1;
    *value = option_readback;
    return 0;
  }
  int set_option_range(vt3::vt3_option, uint16_t, uint16_t) override { return 0; }
  // Logging and recording come before the refusal checks, so refused calls still show in log and
  // options_set. The exposure bounds are inclusive: with min 100 and max 200, 200 is accepted and
  // 201 returns -1. Other options take any value.
  int set_option(vt3::vt3_option id, uint16_t value, vt3::vt3_error&) override {
    log_.push_back("set_option " + std::to_string(static_cast<int>(id)));
    options_set.emplace_back(static_cast<int>(id), value);
    if (refuse_sets) return -1;
    if (id == vt3::VT3_OPTION_EXPOSURE && (value < exposure_min || value > exposure_max)) return -1;
    return 0;
  }
  bool reserved_option_query() override { return false; }
  int set_calib_depth_320_240(const uint8_t*, uint16_t) override { return 0; }
  int set_calib_depth_640_480(const uint8_t*, uint16_t) override { return 0; }
  int set_serial_number(const uint8_t*) override { return 0; }
  int apply_filter(uint16_t*, vt3::FilterType, int, int) override { return 0; }
  // Ten floats are always copied for the record, so the caller's array must hold at least ten. The
  // clamp is applied in place, so the caller sees the clamped values, which are also the ones
  // stored for get_filter_params.
  int set_filter_params(vt3::FilterType kind, float* values, int count) override {
    filters_set.push_back({static_cast<int>(kind), std::vector<float>(values, values + 10), count});
    if (refuse_sets) return -1;
    for (int i = 0; i < count; ++i) values[i] = clamp(values[i]);
    stored[static_cast<int>(kind)].assign(values, values + count);
    return filter_set_result;
  }
  // Writes back the stored values and their count; a kind never set yields count 0. The caller's
  // array must have room for as many floats as were stored.
  int get_filter_params(vt3::FilterType kind, float* values, int* count) override {
    ++filter_get_calls;
    if (refuse_reads) return -1;
    const auto& s = stored[static_cast<int>(kind)];
    for (size_t i = 0; i < s.size(); ++i) values[i] = s[i];
    *count = static_cast<int>(s.size());
    return 0;
  }
  void init(vt3::vt3_error&) override {}
  void reserved_hook() override {}
  int start(vt3::pipeline_callback*, vt3::config*, vt3::vt3_error&) override { return 0; }
  vt3::process_engine* get_process_engine() override { return nullptr; }
  int stop(vt3::vt3_error&) override { return 0; }
  int get_device_type() override { return 1; }

 private:
  Log& log_;
};

// A device that returns the same sensor on every request and counts the requests.
class Device final : public vt3::device {
 public:
  explicit Device(vt3::sensor* s) : sensor_(s) {}
  int sensor_requests = 0;
  vt3::sensor* get_sensor(vt3::vt3_error&) override {
    ++sensor_requests;
    return sensor_;
  }
  void* reserved_query(vt3::vt3_error&) override { return nullptr; }
  int get_camera_model(vt3::vt3_error&) override { return 1; }
  // The formats listed per stream (a stream with none is not listed), by
  // default those of the second model.
  std::vector<vt3::vt3_format> depth_formats = {{vt3::VT3_STREAM_DEPTH, 320, 240}, {vt3::VT3_STREAM_DEPTH, 640, 480}};
  std::vector<vt3::vt3_format> ir_formats = {{vt3::VT3_STREAM_IR, 320, 240}, {vt3::VT3_STREAM_IR, 640, 480}};
  std::vector<vt3::vt3_format> rgb_formats = {{vt3::VT3_STREAM_RGB, 960, 540}, {vt3::VT3_STREAM_RGB, 1920, 1080}};
  // A stream is listed only while its format list is non-empty, in the order depth, infrared,
  // colour. After list_single_frequency_formats, colour drops out.
  std::vector<vt3::vt3_stream> get_support_streams(vt3::vt3_error&) override {
    std::vector<vt3::vt3_stream> streams;
    for (vt3::vt3_stream s : {vt3::VT3_STREAM_DEPTH, vt3::VT3_STREAM_IR, vt3::VT3_STREAM_RGB})
      if (!formats_of(s).empty()) streams.push_back(s);
    return streams;
  }
  std::vector<vt3::vt3_format> get_support_formats(vt3::vt3_stream s, vt3::vt3_error&) override {
    return formats_of(s);
  }
  // The depth, infrared and colour lists joined in that order.
  std::vector<vt3::vt3_format> get_all_support_formats(vt3::vt3_error&) override {
    std::vector<vt3::vt3_format> all;
    for (const auto* list : {&depth_formats, &ir_formats, &rgb_formats}) all.insert(all.end(), list->begin(), list->end());
    return all;
  }
  // The first model's single-frequency camera: depth and infrared at 320 x 240.
  void list_single_frequency_formats() {
    depth_formats = {{vt3::VT3_STREAM_DEPTH, 320, 240}};
    ir_formats = {{vt3::VT3_STREAM_IR, 320, 240}};
    rgb_formats.clear();
  }

 private:
  // Any stream other than the three gets a shared empty list, so it has no formats and is never
  // listed.
  const std::vector<vt3::vt3_format>& formats_of(vt3::vt3_stream s) const {
    static const std::vector<vt3::vt3_format> none;
    return s == vt3::VT3_STREAM_DEPTH ? depth_formats
           : s == vt3::VT3_STREAM_IR  ? ir_formats
           : s == vt3::VT3_STREAM_RGB ? rgb_formats
                                      : none;
  }
  vt3::sensor* sensor_;
};

// Logs each enabled stream as its integer value and size, in the form "enable <stream> 640x480";
// disabling a single stream is not logged.
class Config final : public vt3::config {
 public:
  explicit Config(Log& log) : log_(log) {}
  void enable_stream(vt3::vt3_stream s, uint16_t w, uint16_t h, vt3::vt3_error&) override {
    log_.push_back("enable " + std::to_string(static_cast<int>(s)) + " " + std::to_string(w) + "x" +
                   std::to_string(h));
  }
  void disable_stream(vt3::vt3_stream) override {}
  void disable_all_streams(vt3::vt3_error&) override { log_.push_back("disable_all"); }

 private:
  Log& log_;
};

// Each wait_for_frames takes the next builder from the front of framesets. An empty queue or an
// empty builder gives null, and the wait is logged either way.
class Pipeline final : public vt3::pipeline {
 public:
  Pipeline(Log& log, Engine* engine) : log_(log), engine_(engine) {}
  std::deque<std::function<vt3::frameset*()>> framesets;
  // Written to the error reference by start when not VT3_ERROR_SUCCESS.
  vt3::vt3_error start_error = vt3::VT3_ERROR_SUCCESS;
  // Logs "start" even when it reports an error. The error reference is left untouched unless
  // start_error says otherwise.
  void start(vt3::config*, vt3::vt3_error& error) override {
    log_.push_back("start");
    if (start_error != vt3::VT3_ERROR_SUCCESS) error = start_error;
  }
  vt3::process_engine* get_process_engine(vt3::vt3_error&) override { return engine_; }
  void stop(vt3::vt3_error&) override { log_.push_back("stop"); }
  vt3::frameset* wait_for_frames(int timeout_ms, vt3::vt3_error&) override {
    log_.push_back("wait " + std::to_string(timeout_ms));
    if (framesets.empty()) return nullptr;
    auto make = std::move(framesets.front());
    framesets.pop_front();
    return make ? make() : nullptr;
  }
  vt3::device* get_device(vt3::vt3_error&) override { return nullptr; }

 private:
  Log& log_;
  Engine* engine_;
};

// The destructor sets *destroyed_, which lets SdkTest know whether the program already deleted the
// context so it is not deleted twice.
class Context final : public vt3::context {
 public:
  explicit Context(bool* destroyed) : destroyed_(destroyed) {}
  ~Context() override { *destroyed_ = true; }
  vt3::device_info* get_device_info(vt3::vt3_error&) const override { return nullptr; }
  vt3::device* query_device(vt3::vt3_error&) override { return nullptr; }

 private:
  bool* destroyed_;
};

// A window system that logs every call, keeps copies of shown images, and returns scripted keys.
class Windows final : public boxgauge::WindowSystem {
 public:
  explicit Windows(Log& log) : log_(log) {}
  std::deque<int> keys;  // returned by wait_key; -1 once used up
  std::vector<std::pair<std::string, cv::Mat>> shown;
  std::map<std::string, int> flags;  // of each window opened, by title
  // Opening a window again clears any user close, so window_visible reports it as shown.
  void named_window(const std::string& t, int f) override {
    log_.push_back("named " + t);
    flags[t] = f;
    closed_by_user.erase(t);
  }
  // The mouse handler of each window with its user data, as last set.
  std::map<std::string, std::pair<boxgauge::MouseHandler, void*>> mouse;
  void set_mouse_callback(const std::string& t, boxgauge::MouseHandler handler, void* userdata) override {
    log_.push_back("mouse " + t);
    mouse[t] = {handler, userdata};
  }
  void resize_window(const std::string& t, int w, int h) override {
    log_.push_back("resize " + t + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void imshow(const std::string& t, const cv::Mat& m) override {
    log_.push_back("show " + t);
    // A clone is kept so that later changes to the caller's Mat do not alter the recorded image.
    shown.emplace_back(t, m.clone());
  }
  void destroy_window(const std::string& t) override { log_.push_back("destroy " + t); }
  void destroy_all_windows() override { log_.push_back("destroy_all"); }
  // Logs the wait time, then returns the next scripted key; -1 once the queue is empty.
  int wait_key(int ms) override {
    log_.push_back("key " + std::to_string(ms));
    if (keys.empty()) return -1;
    const int k = keys.front();
    keys.pop_front();
    return k;
  }
  // Windows the user closed with the window manager, until opened again.
  std::set<std::string> closed_by_user;
  // Any window not closed by the user counts as visible, including one never opened.
  bool window_visible(const std::string& t) override { return closed_by_user.count(t) == 0; }

 private:
  Log& log_;
};

// Runs the test inside a fresh temporary directory with a dump folder, with the
// fake window system installed, a fresh program state dumping into that
// folder and the frames-per-second counts reset.
class AppTest : public ::testing::Test {
 protected:
  // dump_dir ends in a separator because dump file names are appended to it directly, as in
  // dump_dir + "3_640-480_IR.raw".
  void SetUp() override {
    work_dir_.emplace("boxgauge_app");
    dir_ = work_dir_->path();
    std::filesystem::create_directory(dir_ / "dump");
    boxgauge::set_window_system(&windows);
    state.dump_dir = (dir_ / "dump").string() + "/";
    boxgauge::frame_rate.frame_count = 0;
    boxgauge::frame_rate.fps = 0;
  }
  // The window system is uninstalled before the work directory goes, so nothing keeps a pointer to
  // windows after the test.
  void TearDown() override {
    boxgauge::set_window_system(nullptr);
    work_dir_.reset();
  }
  // dump("") yields the folder path with a trailing separator, which the tests use as a dump
  // folder string.
  std::filesystem::path dump(const std::string& name) const { return dir_ / "dump" / name; }

  Log log;
  Windows windows{log};
  // Held in an optional so SetUp can create the directory and TearDown can remove it before the
  // fixture is destroyed.
  std::optional<kvtest::ScopedWorkDir> work_dir_;
  std::filesystem::path dir_;
  boxgauge::AppState state;
};

// AppTest with the fake SDK objects wired into the program state.
class SdkTest : public AppTest {
 protected:
  // The state points at objects owned by the fixture, except the context, which is heap-allocated
  // because the program may delete it itself.
  void SetUp() override {
    AppTest::SetUp();
    state.context = new Context(&context_destroyed);
    state.device = &device;
    state.pipeline = &pipeline;
    state.config = &config;
    // Streaming, as after the program's start.
    state.frames.started(boxgauge::FrameWatch::Clock::now());
  }
  // Deletes the context only if its destructor has not already run.
  void TearDown() override {
    if (!context_destroyed) delete state.context;
    AppTest::TearDown();
  }

  bool context_destroyed = false;
  Sensor sensor{log};
  Device device{&sensor};
  Engine engine{log};
  Pipeline pipeline{log, &engine};
  Config config{log};
};

// Keeps the log entries that start with prefix, in log order; rfind(prefix, 0) == 0 is a
// starts-with test, so "filter" matches "filter 2 64x48".
inline std::vector<std::string> matching(const Log& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : log)
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

}  // namespace fakes
