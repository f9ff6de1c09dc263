// The boxgauge program: start-up, frame loop, command keys, mode switches and
// quit sequence. (The box measurement it runs on every frame is
// VolumeMeasurement, volume_measurement.h.) The program's state is one
// AppState (app_state.h), handed to each of these; what the frames-per-second
// thread shares is in frame_rate.h.
#pragma once

#include "app_state.h"
#include "libvantrel3.h"

namespace boxgauge {

void print_support_format(vt3::device* device, vt3::vt3_error& error);
void print_device_info(vt3::device* device);

// Sets frame_width and frame_height for the start mode: 640x480 when the
// device lists that depth size (or lists none), otherwise 320x240 when listed,
// otherwise the first listed depth size. Prints a line when it departs from
// 640x480.
void choose_start_size(AppState& state);
// Acts on one key as cv::waitKey returned it; other values do nothing.
void handle_key(int key, AppState& state);
// One frame step: takes a frameset, processes and shows it, destroys it.
void process_frameset(AppState& state);
// Frame steps and key checks until the quit sequence has run, by the quit
// key or after a termination signal (see ending.h).
void run_frame_loop(AppState& state);

// Stand-in for the console's "pause": waits for one key when standard input
// is a terminal, and returns at once otherwise.
void pause_console();

// The whole program. Returns 1 when it cannot start (no display, no camera),
// else 0 after the quit key; a termination signal ends the process by that
// signal once the program has quit (ending.h).
int run_boxgauge();

}  // namespace boxgauge
