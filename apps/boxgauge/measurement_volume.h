// The boxgauge program: start-up, frame loop, command keys, mode switches,
// quit sequence and the frames-per-second thread. (The box measurement it
// runs on every frame is VolumeMeasurement, volume_measurement.h.)
#pragma once

#include "frame_watch.h"
#include "libvantrel3.h"

namespace boxgauge {

// State of the frame loop.
struct LoopState {
  bool infrared_mode = true;  // false: depth and colour (also raw data alone)
  int frame_width = 640;
  int frame_height = 480;
  int exp_value = 1000;
  int amp_value = 6;
  bool is_undistort = false;
  bool quit_requested = false;
  vt3::vt3_error error = vt3::VT3_ERROR_SUCCESS;
  vt3::context* context = nullptr;   // owned; destroyed by the quit sequence
  vt3::device* device = nullptr;     // borrowed from the context
  vt3::pipeline* pipeline = nullptr; // owned by the context
  vt3::config* config = nullptr;     // owned, never destroyed
  FrameWatch frames;                  // says when the camera stops sending
};

void print_support_format(vt3::device* device, vt3::vt3_error& error);
void print_device_info(vt3::device* device);

// Sets frame_width and frame_height for the start mode: 640x480 when the
// device lists that depth size (or lists none), otherwise 320x240 when listed,
// otherwise the first listed depth size. Prints a line when it departs from
// 640x480.
void choose_start_size(LoopState& state);
// Acts on one key as cv::waitKey returned it; other values do nothing.
void handle_key(int key, LoopState& state);
// One frame step: takes a frameset, processes and shows it, destroys it.
void process_frameset(LoopState& state);
// Frame steps and key checks until the quit sequence has run, by the quit
// key or after a termination signal (see ending.h).
void run_frame_loop(LoopState& state);

// Body of fps_worker: publishes the frames counted in each second to `fps`.
void fps_thread();
// Stand-in for the console's "pause": waits for one key when standard input
// is a terminal, and returns at once otherwise.
void pause_console();

// The whole program. Returns 1 when it cannot start (no display, no camera),
// else 0 after the quit key; a termination signal ends the process by that
// signal once the program has quit (ending.h).
int run_boxgauge();

}  // namespace boxgauge
