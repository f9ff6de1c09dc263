/*
 * Turns depth, infrared and aligned colour frames into the images of the DEPTH, IR and RGBD
 * windows, with overlays of the box measurement, mouse readouts and the frame rate. Each show_
 * function checks the size, saves a dump while one is requested, renders, and hands the image to
 * the window system; only show_depth counts frames for the rate thread. The render_ functions all
 * stretch 16-bit samples to 8-bit gray through gray_image. on_rgbd_frame aligns depth to colour
 * before showing them. on_mouse writes the pressed point into the state's mouse_point, which the
 * next render reads; after release it holds (-1, -1), which the renders' x >= 1 tests ignore.
 */
#include "views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "dumps.h"
#include "frame_rate.h"
#include "window_system.h"

namespace boxgauge {

namespace {

// Three ints take at most 33 characters plus 11 fixed ones, so the 64-byte buffer never truncates.
std::string readout_text(int x, int y, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " (x:%d,y:%d,d:%d)", x, y, d);
  return buf;
}

cv::Point rounded(const cv::Point2f& p) { return cv::Point(cvRound(p.x), cvRound(p.y)); }

// A measured figure cut toward zero; values outside the int range (or not a
// number) are shown at the nearest limit (or as 0) instead of overflowing.
std::string figure_text(float v) {
  // NaN must be caught first: every comparison with it is false, so it would reach the cast.
  // 2147483648.0f is 2^31, the first float above INT_MAX; the float just below it, 2147483520,
  // still fits an int.
  if (std::isnan(v)) return "0";
  if (v >= 2147483648.0f) return std::to_string(std::numeric_limits<int>::max());
  if (v <= -2147483648.0f) return std::to_string(std::numeric_limits<int>::min());
  return std::to_string(static_cast<int>(v));
}

bool valid_size(int w, int h) { return w > 0 && h > 0; }

// The IR overlay is laid out for a 640 x 480 image; at 640 x 480 every value
// below is the layout's own. At another size the crosshair and the labels
// move with the image and the crosshair's size and the strokes scale with its
// smaller ratio, so everything stays on the image. The text size
// scales the same way but not below two thirds, where it would no longer be
// legible (at 320 x 240 it would be 7 pixels high); each figure keeps its
// place after its label at the text's scale.
class IrLayout {
 public:
  // Example at 320 x 240: sx_ = sy_ = s_ = 0.5 and text_ = max(0.5, 0.667) = 0.667, so at(320,
  // 240) is (160, 120), length(2) is 1 and font_scale(0.6) is 0.4.
  IrLayout(int w, int h)
      : sx_(w / 640.0), sy_(h / 480.0), s_(std::min(sx_, sy_)), text_(std::max(s_, kSmallestText)) {}
  cv::Point at(int x, int y) const { return cv::Point(cvRound(x * sx_), cvRound(y * sy_)); }
  // Floored at 1 so that a scaled radius or stroke never shrinks to nothing.
  int length(int v) const { return std::max(1, cvRound(v * s_)); }
  double font_scale(double v) const { return v * text_; }
  // A figure at `offset` (layout pixels) after its label at (x, y).
  cv::Point after(int x, int y, int offset) const {
    const cv::Point label = at(x, y);
    // The offset scales with the text, not with sx_, so the figure follows its label's drawn
    // width; an offset of 86 at 320 x 240 gives round(86 * 0.667) = 57 pixels.
    return cv::Point(label.x + cvRound(offset * text_), label.y);
  }

 private:
  static constexpr double kSmallestText = 2.0 / 3.0;
  double sx_;
  double sy_;
  double s_;
  double text_;
};

}  // namespace

cv::Mat gray_image(const uint16_t* samples, int w, int h) {
  // Wraps the caller's samples without copying; they are only read, so the const_cast does not
  // lead to a write.
  cv::Mat src(h, w, CV_16UC1, const_cast<uint16_t*>(samples));
  cv::Mat stretched;
  // Min-max stretching is per frame: the darkest sample becomes 0 and the brightest 255, whatever
  // their absolute values. A dtype of -1 keeps the 16-bit type, and convertScaleAbs then saturates
  // it to 8 bits.
  cv::normalize(src, stretched, 0, 255, cv::NORM_MINMAX, -1);
  cv::Mat gray = cv::Mat::zeros(h, w, CV_8UC1);
  cv::convertScaleAbs(stretched, gray, 1, 0);
  return gray;
}

cv::Mat render_depth(const uint16_t* depth, int w, int h, VolumeMeasurement& measurement,
                     cv::Point mouse, int fps_value) {
  cv::Mat show = gray_image(depth, w, h);

  const std::string caption = std::to_string(w) + "x" + std::to_string(h) + " fps:" + std::to_string(fps_value);
  int baseline = 0;
  const cv::Size size = cv::getTextSize(caption, cv::FONT_HERSHEY_COMPLEX, 1.0, 2, &baseline);
  // The baseline y equals the text height, so the centred caption's top touches the image's top
  // edge.
  cv::putText(show, caption, cv::Point(show.cols / 2 - size.width / 2, size.height), cv::FONT_HERSHEY_COMPLEX,
              1.0, cv::Scalar(0, 255, 255), 2, 2, false);

  // The bounds keep the row-major index y * w + x inside the frame, and they exclude the (-1, -1)
  // that on_mouse sets on release.
  if (mouse.x >= 1 && mouse.y >= 1 && mouse.x < w && mouse.y < h) {
    const int d = depth[static_cast<std::size_t>(mouse.y) * w + mouse.x];
    cv::putText(show, readout_text(mouse.x, mouse.y, d), cv::Point(std::min(mouse.x, h - 10), mouse.y),
                cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(128, 128, 128), 1, 1);
    cv::circle(show, mouse, 3, cv::Scalar(255, 0, 0), 0, 8);
  }

  // Runs the measurement again on the images already set; the plane pixels and corners are drawn
  // only when it succeeds.
  if (measurement.measure()) {
    for (const cv::Point& p : measurement.plane_pixels) {
      // Plane pixels hold x = row, y = column.
      if (p.x >= 0 && p.x < h && p.y >= 0 && p.y < w) show.at<uint8_t>(p.x, p.y) = 255;
    }
    const char* labels[] = {"1", "2", "3", "4"};
    // At most four corners get labels "1" to "4", so a longer list cannot index past the labels.
    const std::size_t corners = std::min<std::size_t>(4, measurement.top_corners_2d.size());
    for (std::size_t i = 0; i < corners; ++i) {
      const cv::Point c = rounded(measurement.top_corners_2d[i]);
      cv::putText(show, labels[i], c, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255), 2, 8);
      cv::circle(show, c, 2, cv::Scalar(255), -1, 8);
    }
  }
  return show;
}

cv::Mat render_ir(uint16_t* ir, int w, int h, VolumeMeasurement& measurement) {
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < count; ++i) {
    // Clamps the caller's buffer in place, before stretching, so that a few bright returns
    // saturate at 255 instead of pressing the rest of the image dark; a sample of 1000 becomes
    // 255.
    if (ir[i] >= 256) ir[i] = 255;
  }
  cv::Mat show;
  cv::cvtColor(gray_image(ir, w, h), show, cv::COLOR_GRAY2BGR);

  const IrLayout layout(w, h);
  const cv::Scalar green(0, 255, 0);
  // The crosshair is centred on the layout's (320, 240), with a radius of 30 and arms 25 on each
  // side, all scaled by IrLayout.
  cv::circle(show, layout.at(320, 240), layout.length(30), green, layout.length(2), 8);
  cv::line(show, layout.at(295, 240), layout.at(345, 240), green, layout.length(2), 8);
  cv::line(show, layout.at(320, 215), layout.at(320, 265), green, layout.length(2), 8);

  const cv::Scalar red(0, 0, 255);
  const auto text = [&](const std::string& t, cv::Point at) {
    cv::putText(show, t, at, cv::FONT_HERSHEY_SIMPLEX, layout.font_scale(0.6), red, layout.length(2), 8);
  };
  text("LENGTH: ", layout.at(50, 40));
  text("WIDTH: ", layout.at(320, 40));
  text("HEIGHT: ", layout.at(50, 460));

  if (measurement.measure()) {
    const auto& top = measurement.top_corners_2d;
    const auto& bottom = measurement.bottom_corners_2d;
    if (top.size() >= 4 && bottom.size() >= 4) {
      // j wraps 3 to 0 so that each ring of four corners closes; the bottom ring is blue, the top
      // ring green and the uprights red (BGR).
      for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        cv::line(show, rounded(bottom[i]), rounded(bottom[j]), cv::Scalar(255, 0, 0), 2, 8);
        cv::line(show, rounded(top[i]), rounded(top[j]), cv::Scalar(0, 255, 0), 2, 8);
        cv::line(show, rounded(top[i]), rounded(bottom[i]), cv::Scalar(0, 0, 255), 2, 8);
      }
    }
    // Each offset is the figure's x minus its label's x at 640 x 480: the figures start at x 136,
    // 388 and 130.
    text(figure_text(measurement.box_length), layout.after(50, 40, 136 - 50));
    text(figure_text(measurement.box_width), layout.after(320, 40, 388 - 320));
    text(figure_text(measurement.box_height), layout.after(50, 460, 130 - 50));
  }
  return show;
}

cv::Mat render_rgbd(const uint16_t* depth, uint8_t* color, int w, int h, cv::Point mouse, cv::Mat& color_panel,
                    cv::Mat& masked_panel) {
  // The composite is colour | strip1 | depth | strip2 | masked, each panel w wide and each strip s
  // wide, so panel k starts at x = k * (w + s).
  const int s = kRgbdStrip;
  cv::Mat depth_panel;
  cv::cvtColor(gray_image(depth, w, h), depth_panel, cv::COLOR_GRAY2BGR);
  // color_panel wraps the colour buffer without copying, and the caller gets it for saving, so it
  // lives no longer than the frame.
  color_panel = cv::Mat(h, w, CV_8UC3, color);
  const cv::Mat strip1(h, s, CV_8UC3, cv::Scalar(204, 0, 0));
  const cv::Mat strip2(h, s, CV_8UC3, cv::Scalar(0, 255, 0));

  masked_panel = cv::Mat::zeros(h, w, CV_8UC3);
  for (int v = 0; v < h; ++v) {
    const uint16_t* d = depth + static_cast<std::size_t>(v) * w;
    const cv::Vec3b* src = color_panel.ptr<cv::Vec3b>(v);
    cv::Vec3b* dst = masked_panel.ptr<cv::Vec3b>(v);
    for (int u = 0; u < w; ++u) {
      // Depth of 10 or less counts as no depth, so those pixels stay black in the masked panel.
      if (d[u] > 10) dst[u] = src[u];
    }
  }

  cv::Mat composite;
  cv::hconcat(std::vector<cv::Mat>{color_panel, strip1, depth_panel, strip2, masked_panel}, composite);

  const cv::Scalar text_colour(0, 0, 255);
  auto text = [&](const std::string& t, cv::Point at) {
    cv::putText(composite, t, at, cv::FONT_HERSHEY_COMPLEX, 1.0, text_colour, 2, 8);
  };
  auto ring = [&](cv::Point at, const cv::Scalar& colour) { cv::circle(composite, at, 10, colour, 0, 8); };

  const int cx = w / 2;
  const int cy = h / 2;
  // The centre readout is drawn at the same spot in each of the three panels.
  const std::string centre = readout_text(cx, cy, depth[static_cast<std::size_t>(cy) * w + cx]);
  text(centre, cv::Point(2 * w + 2 * s + cx, cy));
  ring(cv::Point(2 * w + 2 * s + cx, cy), cv::Scalar(255, 255, 0));
  text(centre, cv::Point(w + s + cx, cy));
  ring(cv::Point(w + s + cx, cy), cv::Scalar(255, 0, 0));
  text(centre, cv::Point(cx, cy));
  ring(cv::Point(cx, cy), cv::Scalar(255, 255, 0));

  const int x = mouse.x;
  const int y = mouse.y;
  // A point in the colour panel shows its readout there and its depth in the depth panel; in the
  // depth or masked panel x is first turned back into a panel column, e.g. x = w + s + 5 gives px
  // = 5. The strips and each panel's first column match no branch.
  if (x >= 1 && y >= 1 && y < h) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    if (x < w) {
      const int d = depth[row + x];
      text(readout_text(x, y, d), cv::Point(x, y));
      ring(cv::Point(x, y), cv::Scalar(255, 255, 0));
      char buf[32];
      std::snprintf(buf, sizeof buf, " d:%d", d);
      text(buf, cv::Point(x + w + s, y));
      ring(cv::Point(x + w + s, y), cv::Scalar(255, 255, 0));
    } else if (x > w + s && x < 2 * w + s) {
      const int px = x - w - s;
      ring(cv::Point(x, y), cv::Scalar(255, 233, 0));
      text(readout_text(px, y, depth[row + px]), cv::Point(x, y));
    } else if (x > 2 * w + 2 * s && x < 3 * w + 2 * s) {
      const int px = x - 2 * w - 2 * s;
      text(readout_text(px, y, depth[row + px]), cv::Point(x, y));
      ring(cv::Point(x, y), cv::Scalar(255, 255, 0));
    }
  }
  return composite;
}

void show_depth(AppState& s, uint16_t* depth, int w, int h, const char* title) {
  if (depth == nullptr || !valid_size(w, h)) return;
  // The rate thread swaps this count out once a second, so fps counts DEPTH images only.
  frame_rate.frame_count.fetch_add(1);
  // The dump is saved before render_depth runs, so it holds the filtered samples without any
  // overlay.
  if (s.save_request) save_raw(ir_dump_path(s, IrDumpFile::kDepth, w, h), depth, w, h);
  const cv::Mat show = render_depth(depth, w, h, s.measurement, s.mouse_point, frame_rate.fps.load());
  Windows& ws = windows();
  ws.named_window(title);
  // The callback gets a pointer into s, which lives for the whole run, so the pointer stays valid
  // while the window exists.
  ws.set_mouse_callback(title, on_mouse, &s.mouse_point);
  ws.resize_window(title, w, h);
  ws.imshow(title, show);
}

void show_ir(AppState& s, uint16_t* ir, int w, int h, const char* title) {
  if (ir == nullptr || !valid_size(w, h)) return;
  // Saved before render_ir, which clamps ir in place; the dump therefore keeps the values above
  // 255.
  if (s.save_request) save_raw(ir_dump_path(s, IrDumpFile::kInfrared, w, h), ir, w, h);
  const cv::Mat show = render_ir(ir, w, h, s.measurement);
  Windows& ws = windows();
  ws.named_window(title);
  ws.resize_window(title, w, h);
  ws.imshow(title, show);
}

void show_rgbd(AppState& s, const uint16_t* depth, uint8_t* color, int w, int h) {
  if (depth == nullptr || color == nullptr || !valid_size(w, h)) return;
  cv::Mat color_panel;
  cv::Mat masked_panel;
  const cv::Mat composite = render_rgbd(depth, color, w, h, s.mouse_point, color_panel, masked_panel);
  Windows& ws = windows();
  ws.named_window("RGBD");
  ws.set_mouse_callback("RGBD", on_mouse, &s.mouse_point);
  // Saving has to come after render_rgbd, which fills both panels.
  if (s.save_request) save_rgbd(s, depth, color_panel, masked_panel, w, h);
  // The composite is three panels wide, so the window is shown at half its size.
  ws.resize_window("RGBD", composite.cols / 2, composite.rows / 2);
  ws.imshow("RGBD", composite);
}

void on_rgbd_frame(AppState& s, vt3::depth_frame* depth, vt3::rgb_frame* color, vt3::process_engine* engine) {
  if (depth == nullptr || color == nullptr || engine == nullptr) return;
  int width = 640;
  int height = 480;
  vt3::vt3_error error = vt3::VT3_ERROR_SUCCESS;
  // The aligned frameset is destroyed on return; its frames' data is only used by show_rgbd within
  // this call.
  const std::unique_ptr<vt3::frameset> aligned(engine->align_depth_to_rgb(depth, color, &width, &height, error));
  if (aligned == nullptr) return;
  vt3::depth_frame* aligned_depth = aligned->get_depth_frame();
  vt3::rgb_frame* aligned_color = aligned->get_rgb_frame();
  if (aligned_depth != nullptr && aligned_color != nullptr) {
    const int w = aligned_color->get_width();
    const int h = aligned_color->get_height();
    // A size mismatch would send the wrong row stride into the render, so the pair is reported and
    // not shown.
    if (aligned_depth->get_width() != w || aligned_depth->get_height() != h) {
      std::cout << "aligned depth " << aligned_depth->get_width() << "x" << aligned_depth->get_height()
                << " does not match aligned colour " << w << "x" << h << std::endl;
    } else {
      show_rgbd(s, reinterpret_cast<const uint16_t*>(aligned_depth->get_data()), aligned_color->get_data(), w, h);
    }
  }
}

void on_mouse(int event, int x, int y, int flags, void* userdata) {
  cv::Point* mouse_point = static_cast<cv::Point*>(userdata);
  // A left press, or a move with the left button held, tracks the pointer; a move without the
  // button held leaves the point unchanged.
  const bool dragging = event == cv::EVENT_MOUSEMOVE && (flags & cv::EVENT_FLAG_LBUTTON) != 0;
  if (event == cv::EVENT_LBUTTONDOWN || dragging) {
    std::printf("x:%d y:%d\n", x, y);
    std::fflush(stdout);
    if (mouse_point != nullptr) *mouse_point = cv::Point(x, y);
  } else if (event == cv::EVENT_LBUTTONUP) {
    if (mouse_point != nullptr) *mouse_point = cv::Point(-1, -1);
  }
}

}  // namespace boxgauge
