// The state of the boxgauge program: one AppState, made by run_boxgauge and
// passed by reference to the frame loop, the key handler, the views and the
// dump writers. Only the main thread uses it: the views run inside the frame
// loop, and OpenCV calls the mouse callback inside the loop's own window calls
// (chiefly the wait for a key), so nothing here needs a lock. The little that
// the frames-per-second thread shares lives apart, in frame_rate.h.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "frame_watch.h"
#include "libvantrel3.h"
#include "volume_measurement.h"

namespace boxgauge {

struct AppState {
  // ---- camera and streams
  vt3::vt3_error error = vt3::VT3_ERROR_SUCCESS;  // the one error variable of the SDK calls
  vt3::context* context = nullptr;    // owned; destroyed by the quit sequence
  vt3::device* device = nullptr;      // borrowed from the context
  vt3::pipeline* pipeline = nullptr;  // owned by the context
  vt3::config* config = nullptr;      // owned, never destroyed
  bool infrared_mode = true;          // false: depth and colour (also raw data alone)
  int frame_width = 640;
  int frame_height = 480;
  FrameWatch frames;                  // says when the camera stops sending

  // ---- what the keys send and set
  int exp_value = 1000;
  int amp_value = 6;
  bool is_undistort = false;
  int filter_test_value = 50;         // first parameter of keys '0', '1', '2', '3' and 'h'
  bool quit_requested = false;

  // ---- measurement and views
  // The one box measurement: the loop feeds it, the views run it again and
  // draw its results.
  VolumeMeasurement measurement;
  // Last left-button position in the DEPTH or RGBD window; (-1, -1) when none.
  cv::Point mouse_point{-1, -1};

  // ---- dumps
  std::string work_dir;
  // Empty when the working directory could not be read.
  std::string dump_dir;
  // Why dumps cannot be written (the working directory could not be read, or
  // the dump folder could not be made); empty once the folder is there.
  std::string dump_dir_problem;
  // The dump request (dumps.h, which alone changes these two). Set by key
  // 'd'; the next processed frame is dumped.
  bool save_request = false;
  // First number of the file names of the next dump: grows by one with every
  // request served, and skips the numbers whose files already exist or that
  // another program holds for a dump it is writing (DumpClaim).
  int dump_count = 0;
};

}  // namespace boxgauge
