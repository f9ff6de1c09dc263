// The boxgauge program (measurement_volume.h). The mode switches print this
// file's name, so it keeps it; the box measurement is volume_measurement.cpp.
#include "measurement_volume.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "dumps.h"
#include "ending.h"
#include "frame_rate.h"
#include "views.h"
#include "window_system.h"

namespace boxgauge {

using namespace vt3;

void print_support_format(device* dev, vt3_error& error) {
  const std::vector<vt3_stream> streams = dev->get_support_streams(error);
  for (vt3_stream stream : streams) {
    std::printf("support stream:%s \n", vt3_stream_to_string(stream));
    const std::vector<vt3_format> formats = dev->get_support_formats(stream, error);
    for (const vt3_format& f : formats) std::printf("\t\t support format:%d x %d \n", f.width, f.height);
  }
  std::fflush(stdout);
}

void print_device_info(device* dev) {
  vt3_error error = VT3_ERROR_SUCCESS;
  std::printf("\tCAMERA NAME: %s\n\n", vt3_get_device_info(dev, VT3_CAMERA_INFO_NAME, error));
  std::printf("    SERIAL NUMBER: %s\n\n", vt3_get_device_info(dev, VT3_CAMERA_INFO_SERIAL_NUMBER, error));
  std::printf("    FIRMWARE VERSION: %s\n\n", vt3_get_device_info(dev, VT3_CAMERA_INFO_FIRMWARE_VERSION, error));
  std::printf("    RECOMMENDED FIRMWARE VERSION: %s\n\n",
              vt3_get_device_info(dev, VT3_CAMERA_INFO_RECOMMENDED_FIRMWARE_VERSION, error));
  std::printf("    RECONSTRUCTION VERSION: %s\n\n",
              vt3_get_device_info(dev, VT3_CAMERA_INFO_RECONSTRUCTION_VERSION, error));
  std::printf("    RECOMMENDED RECONSTRUCTION VERSION: %s\n\n",
              vt3_get_device_info(dev, VT3_CAMERA_INFO_RECOMMENDED_RECONSTRUCTION_VERSION, error));
  std::fflush(stdout);
}

namespace {

sensor* current_sensor(AppState& s) { return s.device != nullptr ? s.device->get_sensor(s.error) : nullptr; }

// How far `v` lies outside [min, max]; 0 inside.
int distance_outside(int v, int min, int max) { return v < min ? min - v : v > max ? v - max : 0; }

// The end of every line that says the camera did not take a setting or did
// not answer a read.
constexpr const char* kRefused = " refused by the camera";

// An SDK call of the keys failed: a negative result. (The second model's
// camera filters answer a set with the bytes they transferred.)
bool refused(int result) { return result < 0; }

// The line of a key whose SDK call failed: "set" or "read", what the key sets
// or reads, and kRefused. It carries no value: the camera gave none.
void say_refused(const char* verb, const char* what) { std::cout << verb << ' ' << what << kRefused << std::endl; }

// Keys '+' and '-': sends exp_value + step, kept within 50 to 3000, and prints
// it. A value the sensor refuses is said, with the range it accepts in its
// running mode, and exp_value keeps the last accepted value, so the next key
// steps from there. One exception: a refused value nearer to that range than
// exp_value is kept as the value to step from, because the start value (1000)
// may lie outside the range (below 580 at 320 x 240 on the first model) and
// the keys must be able to walk into it.
void step_exposure(AppState& s, int step) {
  const int value = std::clamp(s.exp_value + step, 50, 3000);
  sensor* sn = current_sensor(s);
  const int result = sn != nullptr ? sn->set_option(VT3_OPTION_EXPOSURE, static_cast<uint16_t>(value), s.error) : 0;
  std::cout << "exp:" << value << std::endl;
  if (result == 0) {
    s.exp_value = value;
    return;
  }
  uint16_t max = 0;
  uint16_t min = 0;
  vt3_error range_error = VT3_ERROR_SUCCESS;
  std::cout << "exposure " << value << kRefused;
  // A value inside the range that the camera did not take (it stopped
  // answering) is said without the range, which would not explain it.
  if (sn->get_option_range(VT3_OPTION_EXPOSURE_RANGE, &max, &min, range_error) == 0 &&
      distance_outside(value, min, max) > 0) {
    std::cout << " (range " << min << " to " << max << ")";
    if (distance_outside(value, min, max) < distance_outside(s.exp_value, min, max)) s.exp_value = value;
  }
  std::cout << std::endl;
}

// Filter parameters in the ten-float array of the SDK's calls. send_filter
// returns it as it stands after the call (the SDK writes clamped values back),
// read_filter as the SDK filled it. `refused` when the call failed: the values
// then say nothing of the camera's. (Without a sensor no call is made.)
struct FilterArray {
  float v[10] = {};
  bool refused = false;
};
FilterArray send_filter(AppState& s, FilterType kind, const std::vector<float>& values) {
  FilterArray a;
  const int n = static_cast<int>(std::min<std::size_t>(values.size(), 10));
  std::copy_n(values.begin(), n, a.v);
  if (sensor* sn = current_sensor(s)) a.refused = refused(sn->set_filter_params(kind, a.v, n));
  return a;
}

FilterArray read_filter(AppState& s, FilterType kind) {
  FilterArray a;
  int count = 0;
  if (sensor* sn = current_sensor(s)) a.refused = refused(sn->get_filter_params(kind, a.v, &count));
  return a;
}

// Keys ',' and '.': sends `values` as the filter's parameters, reads them
// back and prints "read <what>: " with as many values read as were sent,
// three blanks apart; a call that failed is said instead (say_refused).
void send_and_read_back(AppState& s, FilterType kind, const std::vector<float>& values, const char* what) {
  if (send_filter(s, kind, values).refused) say_refused("set", what);
  const FilterArray r = read_filter(s, kind);
  if (r.refused) {
    say_refused("read", what);
    return;
  }
  std::cout << "read " << what << ": ";
  for (std::size_t i = 0; i < values.size() && i < 10; ++i) std::cout << (i > 0 ? "   " : "") << r.v[i];
  std::cout << std::endl;
}

// Keys '0' to '3': sends the named parameters and prints, after `line_start`,
// each name, " = " and the value the SDK wrote back, run together; or, when
// the SDK refused them, the names alone (say_refused).
struct FilterParameter {
  const char* name;
  float value;
};
void set_filter_key(AppState& s, FilterType kind, const char* line_start,
                    std::initializer_list<FilterParameter> parameters) {
  std::vector<float> values;
  std::string names;
  for (const FilterParameter& p : parameters) {
    values.push_back(p.value);
    names += (names.empty() ? "" : ", ") + std::string(p.name);
  }
  const FilterArray a = send_filter(s, kind, values);
  if (a.refused) {
    say_refused("set", names.c_str());
    return;
  }
  std::cout << line_start;
  int i = 0;
  for (const FilterParameter& p : parameters) std::cout << p.name << " = " << a.v[i++];
  std::cout << std::endl;
}

// The mode-switch keys. Each row: the keys that make the switch, the mode it
// sets (infrared or colour, and the frame size it prints), the windows it
// closes, the streams it enables, and the start of its printed line.
struct StreamRequest {
  vt3_stream stream;
  int width;
  int height;
};
struct ModeSwitch {
  std::string_view keys;
  bool infrared;
  int frame_width;
  int frame_height;
  std::vector<const char*> close;
  std::vector<StreamRequest> streams;
  const char* line_prefix;
};

const std::vector<ModeSwitch>& mode_switches() {
  static const std::vector<ModeSwitch> table = {
      {"am", true, 640, 480, {"RGBD"}, {{VT3_STREAM_DEPTH, 640, 480}, {VT3_STREAM_IR, 640, 480}}, ""},
      {"n", true, 320, 240, {"RGBD"}, {{VT3_STREAM_DEPTH, 320, 240}, {VT3_STREAM_IR, 320, 240}}, ""},
      {"b", false, 640, 480, {"DEPTH", "IR"}, {{VT3_STREAM_DEPTH, 640, 480}, {VT3_STREAM_RGB, 1920, 1080}}, "mapping "},
      // "MAP_COLOR" is never opened; closing it does nothing.
      {"kp", false, 640, 480, {"DEPTH", "IR", "MAP_COLOR"},
       {{VT3_STREAM_DEPTH, 640, 480}, {VT3_STREAM_RGB, 1920, 1080}}, "mapping "},
      {"o", false, 640, 480, {"DEPTH", "IR", "MAP_COLOR"}, {{VT3_STREAM_RAW, 640, 480}}, "mapping "},
  };
  return table;
}

// Keys are compared as cv::waitKey returns them, whole (no masking).
const ModeSwitch* mode_switch_for(int key) {
  for (const ModeSwitch& row : mode_switches()) {
    for (char k : row.keys) {
      if (static_cast<unsigned char>(k) == key) return &row;
    }
  }
  return nullptr;
}

// The row's streams that the camera does not offer at their size, as
// "Depth 640x480"; none when the device lists no format at all (nothing can be
// judged then). Raw data is asked for by the depth size whose raw frames are
// wanted, so it is judged by the depth sizes.
std::vector<std::string> streams_not_offered(AppState& s, const ModeSwitch& m) {
  std::vector<std::string> missing;
  if (s.device == nullptr) return missing;
  vt3_error error = VT3_ERROR_SUCCESS;
  if (s.device->get_all_support_formats(error).empty()) return missing;
  for (const StreamRequest& st : m.streams) {
    const vt3_stream listed_as = st.stream == VT3_STREAM_RAW ? VT3_STREAM_DEPTH : st.stream;
    const std::vector<vt3_format> formats = s.device->get_support_formats(listed_as, error);
    const bool offered = std::any_of(formats.begin(), formats.end(), [&](const vt3_format& f) {
      return f.width == st.width && f.height == st.height;
    });
    if (!offered) {
      missing.push_back(std::string(vt3_stream_to_string(st.stream)) + " " + std::to_string(st.width) + "x" +
                        std::to_string(st.height));
    }
  }
  return missing;
}

// Starts the pipeline with the configuration: frames are due from now on.
// False, with one line naming the SDK's code, when the start failed. The
// frame watch follows the pipeline: it starts here, with a start that
// succeeded, and stops wherever the pipeline is stopped.
bool start_streams(AppState& s) {
  if (s.pipeline == nullptr) return false;
  s.error = VT3_ERROR_SUCCESS;
  s.pipeline->start(s.config, s.error);
  if (s.error == VT3_ERROR_SUCCESS) {
    s.frames.started(FrameWatch::Clock::now());
    return true;
  }
  const vt3_error failed = s.error;
  std::printf("start failed: %s\n", vt3_error_to_string(failed));
  std::fflush(stdout);
  return false;
}

// Stops the pipeline, closes the row's windows, enables its streams, starts
// again and prints the row's line with `switch_line`, the line of the key
// switch statement. A mode the camera cannot serve (a stream it does not
// offer, or a failed start) is said once; the pipeline is then not started
// (or has failed), and the views are closed so that no frozen picture stays:
// the keys window takes the next key.
void switch_mode(AppState& s, const ModeSwitch& m, int switch_line) {
  const std::vector<std::string> not_offered = streams_not_offered(s, m);
  s.infrared_mode = m.infrared;
  s.frame_width = m.frame_width;
  s.frame_height = m.frame_height;
  if (s.pipeline != nullptr) s.pipeline->stop(s.error);
  s.frames.stopped();
  if (s.config != nullptr) s.config->disable_all_streams(s.error);
  for (const char* title : m.close) windows().destroy_window(title);
  if (s.config != nullptr) {
    for (const StreamRequest& st : m.streams) {
      s.config->enable_stream(st.stream, static_cast<uint16_t>(st.width), static_cast<uint16_t>(st.height), s.error);
    }
  }
  bool streaming = false;
  if (!not_offered.empty()) {
    std::string list;
    for (const std::string& stream : not_offered) list += (list.empty() ? "" : ", ") + stream;
    std::printf("%s not offered by the camera: nothing to show in this mode\n", list.c_str());
    std::fflush(stdout);
  } else {
    streaming = start_streams(s);
  }
  if (!streaming) {
    for (const char* title : {"DEPTH", "IR", "RGBD"}) windows().destroy_window(title);
  }
  std::printf("%s%s  %d   switch%dx%d\n", m.line_prefix, __FILE__, switch_line, s.frame_width, s.frame_height);
  std::fflush(stdout);
}

// Why a dump asked for now would have no frame to be made of, as the end of
// the line that says so; "" while frames are on their way. No stream runs, or
// the camera has sent nothing for longer than it ever pauses: the request is
// then refused at once (or given up, when it was waiting), not kept for a
// frame that may come minutes later, of another scene or in another mode.
std::string no_frame_for_a_dump(const AppState& s) {
  if (!s.frames.streaming()) return "no stream is running (press d again in a mode that streams)";
  if (s.frames.silent()) return "no frames from the camera (press d again once they come)";
  return "";
}

void quit_sequence(AppState& s) {
  give_up_dump_at_the_end(s);
  frame_rate.running = false;
  s.frames.stopped();
  if (s.pipeline != nullptr) s.pipeline->stop(s.error);
  delete s.context;  // also destroys its pipeline and device
  s.context = nullptr;
  s.pipeline = nullptr;
  s.device = nullptr;
  windows().destroy_all_windows();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (frame_rate.fps_worker.joinable()) frame_rate.fps_worker.join();
  s.quit_requested = true;
}

}  // namespace

void handle_key(int key, AppState& s) {
  // clang-format off
  const int switch_line = __LINE__; switch (key) {
    // clang-format on
    case '+':
      step_exposure(s, 100);
      break;
    case '-':
      step_exposure(s, -100);
      break;
    case ',':
      send_and_read_back(s, kvapi::FILTER_SPECKLE, {40.0f, 80.0f}, "SPECKLE_value");
      break;
    case '.':
      s.amp_value -= 1;
      std::cout << "set amp_value: " << s.amp_value << std::endl;
      send_and_read_back(s, kvapi::FILTER_AMPLITUDE, {static_cast<float>(s.amp_value)}, "amp_value");
      break;
    case '0':
      set_filter_key(s, kvapi::FILTER_AMPLITUDE, "set ",
                     {{"amplititud_threshold", static_cast<float>(s.filter_test_value)}});
      break;
    case '1':
      set_filter_key(s, kvapi::FILTER_MEDIAN, "set ",
                     {{"median_ksize", static_cast<float>(s.filter_test_value)}, {"median_iterations", 1.0f}});
      break;
    case '2':
      set_filter_key(s, kvapi::FILTER_EDGE, "set ", {{"edge_threshold", static_cast<float>(s.filter_test_value)}});
      break;
    case '3':
      set_filter_key(s, kvapi::FILTER_SPECKLE, "Set ",
                     {{"speckle_max_diff", static_cast<float>(s.filter_test_value)}, {"speckle_size", 100.0f}});
      break;
    case 'h':
      send_filter(s, kvapi::FILTER_AMPLITUDE, {static_cast<float>(s.filter_test_value)});
      break;
    case 'c': {
      uint16_t value = 1;
      bool set_refused = false;
      bool read_refused = false;
      if (sensor* sn = current_sensor(s)) {
        set_refused = refused(sn->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, value, s.error));
        read_refused = refused(sn->get_option(VT3_OPTION_DEPTH_IMAGE_FILTER, &value, s.error));
      }
      if (set_refused) say_refused("set", "VT3_OPTION_DEPTH_IMAGE_FILTER");
      if (read_refused) {
        say_refused("read", "VT3_OPTION_DEPTH_IMAGE_FILTER");
      } else {
        std::printf("VT3_OPTION_DEPTH_IMAGE_FILTER:%d \n", value);
        std::fflush(stdout);
      }
      break;
    }
    case 'd':
      ask_for_dump(s, no_frame_for_a_dump(s));
      break;
    case 't':
      s.is_undistort = !s.is_undistort;
      std::cout << "is_undistort:" << (s.is_undistort ? 1 : 0) << std::endl;
      break;
    case 'q':
      quit_sequence(s);
      break;
    default:
      // The mode switches, from their table; any other key does nothing.
      if (const ModeSwitch* m = mode_switch_for(key)) switch_mode(s, *m, switch_line);
      break;
  }
}

namespace {

// Depth-and-infrared step for one complete pair. True once the frames have
// been shown; frames that cannot be used together are skipped with a line on
// standard output, and false.
bool process_ir_pair(AppState& s, depth_frame* depth, ir_frame* ir) {
  const int w = depth->get_width();
  const int h = depth->get_height();
  auto* depth_data = reinterpret_cast<uint16_t*>(depth->get_data());
  auto* ir_data = reinterpret_cast<uint16_t*>(ir->get_data());
  if (w <= 0 || h <= 0 || depth_data == nullptr || ir_data == nullptr) {
    std::cout << "frame without image data" << std::endl;
    return false;
  }
  if (ir->get_width() != w || ir->get_height() != h) {
    std::cout << "IR frame " << ir->get_width() << "x" << ir->get_height() << " does not match depth frame " << w
              << "x" << h << std::endl;
    return false;
  }

  if (const stream_profile* profile = depth->get_profile()) {
    const vt3_intrinsics intr = profile->get_intrinsics();
    s.measurement.fx = intr.fx;
    s.measurement.fy = intr.fy;
    s.measurement.cx = intr.ppx;
    s.measurement.cy = intr.ppy;
  }

  process_engine* engine = s.pipeline->get_process_engine(s.error);
  if (engine != nullptr) {
    engine->apply_filter(depth_data, kvapi::FILTER_SPECKLE, w, h);
    engine->apply_filter(depth_data, kvapi::FILTER_MEDIAN, w, h);
    if (s.is_undistort) engine->undistort(depth_data, w, h, depth_data, true);
  }

  const std::unique_ptr<points> cloud(engine != nullptr ? engine->depth_to_point_cloud(depth, s.is_undistort, s.error)
                                                         : nullptr);
  if (s.save_request) {
    const std::string path = ir_dump_path(s, IrDumpFile::kPointCloud, w, h);
    if (cloud != nullptr && cloud->get_vertices() != nullptr &&
        static_cast<long long>(cloud->get_vertices_size()) >= 3LL * w * h) {
      save_ply(cloud->get_vertices(), w, h, path);
    } else {
      std::cout << "no point cloud for " << path << std::endl;
    }
  }

  s.measurement.set_depth_image(depth_data, w, h);
  s.measurement.set_ir_image(ir_data, w, h);
  s.measurement.measure();

  if (s.is_undistort && engine != nullptr) engine->undistort(ir_data, w, h, ir_data, true);

  show_depth(s, depth_data, w, h, "DEPTH");
  show_ir(s, ir_data, w, h, "IR");
  return true;
}

bool holds_a_frame(frameset* fs) {
  return fs != nullptr && (fs->get_depth_frame() != nullptr || fs->get_ir_frame() != nullptr ||
                           fs->get_rgb_frame() != nullptr || fs->get_raw_frame() != nullptr);
}

}  // namespace

void process_frameset(AppState& s) {
  if (s.pipeline == nullptr) return;
  const std::unique_ptr<frameset> fs(s.pipeline->wait_for_frames(15000, s.error));
  const std::string silence = s.frames.pass(holds_a_frame(fs.get()), FrameWatch::Clock::now());
  if (!silence.empty()) std::cout << silence << std::endl;
  // A request still waiting when the frames stop (the silence said just now,
  // or a mode switch that started nothing) is given up.
  if (s.save_request) {
    const std::string no_frame = no_frame_for_a_dump(s);
    if (!no_frame.empty()) give_up_dump(s, no_frame);
  }
  if (fs == nullptr) return;
  // A pending dump request is served by this pass: its number is claimed now
  // and held to the end of the pass (dumps.h).
  DumpPass dump(s);
  // An OpenCV error on a frame ends that frame's step, not the program: a
  // pending dump then waits for the next.
  try {
    if (s.infrared_mode) {
      depth_frame* depth = fs->get_depth_frame();
      ir_frame* ir = fs->get_ir_frame();
      // Without a usable pair the request stays for the next one.
      if (depth != nullptr && ir != nullptr && process_ir_pair(s, depth, ir)) dump.finish();
    } else {
      depth_frame* depth = fs->get_depth_frame();
      rgb_frame* color = fs->get_rgb_frame();
      on_rgbd_frame(s, depth, color, s.pipeline->get_process_engine(s.error));
      // Served by a depth and colour pair, even where no aligned frames were
      // shown, and by raw data alone, of which nothing is dumped. As in
      // depth-and-infrared mode, a pass without them (none came, or one
      // stream's frame alone) leaves the request for the next.
      if ((depth != nullptr && color != nullptr) || fs->get_raw_frame() != nullptr) dump.finish();
    }
  } catch (const cv::Exception& e) {
    std::cout << "frame skipped: " << opencv_error_text(e) << std::endl;
  }
}

void choose_start_size(AppState& s) {
  s.frame_width = 640;
  s.frame_height = 480;
  if (s.device == nullptr) return;
  const std::vector<vt3_format> formats = s.device->get_support_formats(VT3_STREAM_DEPTH, s.error);
  const auto offered = [&](int w, int h) {
    return std::any_of(formats.begin(), formats.end(), [&](const vt3_format& f) { return f.width == w && f.height == h; });
  };
  if (formats.empty() || offered(640, 480)) return;
  // The camera cannot stream the usual start mode: take 320x240, or else the
  // first depth size it lists.
  if (offered(320, 240)) {
    s.frame_width = 320;
    s.frame_height = 240;
  } else {
    s.frame_width = formats.front().width;
    s.frame_height = formats.front().height;
  }
  std::printf("depth 640x480 not offered, starting at %dx%d\n", s.frame_width, s.frame_height);
  std::fflush(stdout);
}

void run_frame_loop(AppState& s) {
  while (!s.quit_requested) {
    if (termination_signal() != 0) {
      quit_sequence(s);
      break;
    }
    process_frameset(s);
    handle_key(windows().wait_key(30), s);
  }
}

void pause_console() {
  if (!isatty(STDIN_FILENO)) return;
  std::printf("Press any key to continue . . . ");
  std::fflush(stdout);
  termios saved{};
  const bool have_mode = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_mode) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  // A termination signal ends the wait as a key does.
  pollfd in{STDIN_FILENO, POLLIN, 0};
  while (termination_signal() == 0 && poll(&in, 1, 100) == 0) {
  }
  if (termination_signal() == 0) {
    char c = 0;
    [[maybe_unused]] const ssize_t n = read(STDIN_FILENO, &c, 1);
  }
  if (have_mode) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::printf("\n");
  std::fflush(stdout);
}

int run_boxgauge() {
  catch_termination_signals();
  // The program's one state. Static: the configuration is never destroyed
  // and lives until the process ends, held by this state after the function
  // has returned, and the windows' mouse callback points into it.
  static AppState s;
  // Without a display the window backend would end the process at its first
  // window, after the camera has been opened: ask first.
  const std::string no_display = display_problem();
  if (!no_display.empty()) {
    std::printf("error:%s \n", no_display.c_str());
    std::fflush(stdout);
    return 1;
  }

  std::printf("version:%s \n", vt3_get_version(s.error));
  std::fflush(stdout);

  s.context = vt3_create_context(s.error);
  s.device = s.context != nullptr ? s.context->query_device(s.error) : nullptr;
  if (s.error != VT3_ERROR_SUCCESS || s.device == nullptr) {
    std::printf("error:%s \n", vt3_error_to_string(s.error));
    std::fflush(stdout);
    delete s.context;
    return 1;
  }

  print_support_format(s.device, s.error);
  print_device_info(s.device);

  s.pipeline = vt3_create_pipeline(s.context, s.error);
  s.config = vt3_create_config(s.context, s.error);
  choose_start_size(s);
  if (s.config != nullptr) {
    s.config->enable_stream(VT3_STREAM_DEPTH, static_cast<uint16_t>(s.frame_width),
                            static_cast<uint16_t>(s.frame_height), s.error);
    s.config->enable_stream(VT3_STREAM_IR, static_cast<uint16_t>(s.frame_width),
                            static_cast<uint16_t>(s.frame_height), s.error);
  }
  start_streams(s);

  frame_rate.running = true;
  frame_rate.fps_worker = std::thread(fps_thread);
  guard_run(&s);

  set_up_dump_folder(s);

  s.exp_value = 1000;
  s.amp_value = 6;
  s.is_undistort = false;

  run_frame_loop(s);
  guard_run(nullptr);
  if (termination_signal() == 0) pause_console();
  if (const int sig = termination_signal()) end_by_signal(sig);
  return 0;
}

}  // namespace boxgauge
