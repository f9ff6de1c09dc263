// The live views of boxgauge: "DEPTH" (depth with a frames-per-second caption,
// a mouse read-out and the top-face overlay), "IR" (infrared with a crosshair,
// the box outline and its three figures) and, in depth-and-colour mode, "RGBD"
// (colour, depth and depth-masked colour side by side).
//
// The render_* functions draw into a new image and touch no window, so they
// can be checked without a display; the show_* functions add the dump of a
// pending request and the window calls. The views keep nothing between
// frames: they read and write the program's state (app_state.h), and the
// DEPTH view counts its frames for the frames-per-second thread (frame_rate.h).
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "app_state.h"
#include "libvantrel3.h"
#include "volume_measurement.h"

namespace boxgauge {

// Width of each of the two strips between the RGBD panels.
constexpr int kRgbdStrip = 40;

// A 16-bit image stretched min-max to 0..255 into an 8-bit one-channel image.
cv::Mat gray_image(const uint16_t* samples, int w, int h);

// The DEPTH display image (8-bit, one channel). Runs measurement.measure() and
// draws the plane pixels and corner labels when it succeeds.
cv::Mat render_depth(const uint16_t* depth, int w, int h, VolumeMeasurement& measurement,
                     cv::Point mouse, int fps_value);
// The IR display image (8-bit, three channels). Clamps the buffer in place to at
// most 255 first. Runs measurement.measure() and draws the outline and figures
// when it succeeds. The crosshair, labels and figures are placed for 640 x 480
// and scaled to the image at other sizes.
cv::Mat render_ir(uint16_t* ir, int w, int h, VolumeMeasurement& measurement);

// The RGBD composite (3w + 2 * kRgbdStrip columns) with its read-outs. Also
// returns the colour panel (wrapping `color`) and the masked panel, both free
// of any overlay.
cv::Mat render_rgbd(const uint16_t* depth, uint8_t* color, int w, int h, cv::Point mouse,
                    cv::Mat& color_panel, cv::Mat& masked_panel);

void show_depth(AppState& state, uint16_t* depth, int w, int h, const char* title);
void show_ir(AppState& state, uint16_t* ir, int w, int h, const char* title);
void show_rgbd(AppState& state, const uint16_t* depth, uint8_t* color, int w, int h);
// Depth-and-colour pass: registers the colour image onto the depth grid and
// shows the result. Does nothing when a frame or the engine is missing.
void on_rgbd_frame(AppState& state, vt3::depth_frame* depth, vt3::rgb_frame* color, vt3::process_engine* engine);

// Mouse callback of the DEPTH and RGBD windows. `userdata` is the cv::Point
// that keeps the left-button position (the state's mouse_point).
void on_mouse(int event, int x, int y, int flags, void* userdata);

}  // namespace boxgauge
