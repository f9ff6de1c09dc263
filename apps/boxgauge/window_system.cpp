/*
 * Implements the window layer over highgui: HighGuiWindows forwards each WindowSystem call
 * straight to the matching cv:: function, and Windows routes every backend call through guarded,
 * so an OpenCV exception becomes one printed line and a false result. Windows adds a title to
 * open_ only after a successful open, removes it after any close attempt, and drops titles the
 * backend reports as not visible before each key wait. The keys window is opened whenever open_
 * would become or already is empty, and closed when any other title opens. windows() builds one
 * Windows over the static highgui backend on first use, and set_window_system swaps the backend
 * and clears open_.
 */
#include "window_system.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <thread>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <kvcommon/display_probe.h>

namespace boxgauge {
namespace {

class HighGuiWindows final : public WindowSystem {
 public:
  void named_window(const std::string& title, int flags) override { cv::namedWindow(title, flags); }
  void set_mouse_callback(const std::string& title, MouseHandler handler, void* userdata) override {
    cv::setMouseCallback(title, handler, userdata);
  }
  void resize_window(const std::string& title, int width, int height) override {
    cv::resizeWindow(title, width, height);
  }
  void imshow(const std::string& title, const cv::Mat& image) override { cv::imshow(title, image); }
  void destroy_window(const std::string& title) override { cv::destroyWindow(title); }
  void destroy_all_windows() override { cv::destroyAllWindows(); }
  int wait_key(int delay_ms) override { return cv::waitKey(delay_ms); }
  // 1 shown, 0 gone; a backend that cannot tell (-1) keeps the window.
  bool window_visible(const std::string& title) override {
    return cv::getWindowProperty(title, cv::WND_PROP_VISIBLE) != 0;
  }
};

// The keys window's picture: what the program waits for, and the keys.
cv::Mat keys_picture() {
  static const char* const lines[] = {
      "No view is open (waiting for frames, or none in this mode).",
      "a / m: depth and infrared 640x480    n: 320x240",
      "b / k / p: depth and colour    o: raw data",
      "+ / -: exposure    d: dump    t: undistort    q: quit",
  };
  cv::Mat img(120, 520, CV_8UC3, cv::Scalar(40, 40, 40));
  // Baselines at 26, 52, 78 and 104 keep all four text lines inside the 120-pixel-high picture.
  int y = 26;
  for (const char* line : lines) {
    cv::putText(img, line, cv::Point(10, y), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
    y += 26;
  }
  return img;
}

// The default backend, a static object so windows() and set_window_system can point at it for the
// whole run.
HighGuiWindows highgui_windows;

}  // namespace

std::string display_problem() {
  // The window backend (Qt) connects to the X server named by DISPLAY unless it
  // is told to use another platform; then it needs no X server.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // For example, QT_QPA_PLATFORM=offscreen returns "" here, while a value starting with "xcb", an
  // empty one or none goes on to the X server check.
  if (platform != nullptr && *platform != '\0' && std::string(platform).rfind("xcb", 0) != 0) return "";

  if (kvcommon::XDisplayReachable()) return "";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "no display: DISPLAY is not set";
  return std::string("no display: cannot connect to the X server of DISPLAY \"") + display + "\"";
}

std::string opencv_error_text(const cv::Exception& e) {
  // Newlines become spaces so the message fits the single line that guarded prints.
  std::string text = e.err;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

template <class Op>
bool Windows::guarded(const char* what, const std::string& title, Op op) {
  try {
    op();
    return true;
  } catch (const cv::Exception& e) {
    std::cout << "window " << what << " \"" << title << "\" failed: " << opencv_error_text(e) << std::endl;
    return false;
  }
}

void Windows::named_window(const std::string& title) {
  // A title whose open threw is not recorded, and the keys window then stays; opening any other
  // title closes the keys window.
  if (!guarded("open", title, [&] { backend_->named_window(title, 0); })) return;
  open_.insert(title);
  if (title != kKeysWindow) destroy_window(kKeysWindow);
}

void Windows::set_mouse_callback(const std::string& title, MouseHandler handler, void* userdata) {
  guarded("mouse callback", title, [&] { backend_->set_mouse_callback(title, handler, userdata); });
}

void Windows::resize_window(const std::string& title, int width, int height) {
  guarded("resize", title, [&] { backend_->resize_window(title, width, height); });
}

void Windows::imshow(const std::string& title, const cv::Mat& image) {
  guarded("show", title, [&] { backend_->imshow(title, image); });
}

void Windows::destroy_window(const std::string& title) {
  if (!is_open(title)) return;
  // Never let the last window go while the program runs: the keys window
  // takes over first.
  if (title != kKeysWindow && open_.size() == 1) open_keys_window();
  guarded("close", title, [&] { backend_->destroy_window(title); });
  // The title is erased even when the backend close threw, so it counts as closed either way.
  open_.erase(title);
}

void Windows::destroy_all_windows() {
  guarded("close all", "", [&] { backend_->destroy_all_windows(); });
  open_.clear();
}

int Windows::wait_key(int delay_ms) {
  // The deadline is taken before pruning and the backend wait, so the whole call lasts at least
  // delay_ms; a negative delay counts as 0 for the deadline only, and the backend still receives
  // the original value.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0));
  forget_closed_windows();
  if (open_.empty()) open_keys_window();
  int key = -1;
  guarded("wait key", "", [&] { key = backend_->wait_key(delay_ms); });
  std::this_thread::sleep_until(deadline);
  return key;
}

void Windows::forget_closed_windows() {
  for (auto it = open_.begin(); it != open_.end();) {
    bool visible = false;
    // highgui's Qt backend throws once its last window has gone: then none is.
    try {
      visible = backend_->window_visible(*it);
    } catch (const cv::Exception&) {
    }
    // A window whose visibility check threw is treated as not visible and forgotten.
    it = visible ? std::next(it) : open_.erase(it);
  }
}

void Windows::reset(WindowSystem& backend) {
  backend_ = &backend;
  open_.clear();
}

void Windows::open_keys_window() {
  if (is_open(kKeysWindow)) return;
  if (!guarded("open", kKeysWindow, [&] { backend_->named_window(kKeysWindow, kKeysWindowFlags); })) return;
  open_.insert(kKeysWindow);
  // Built once, on the first opening, and reused each time the keys window opens again.
  static const cv::Mat picture = keys_picture();
  imshow(kKeysWindow, picture);
}

Windows& windows() {
  static Windows w(highgui_windows);
  return w;
}

void set_window_system(WindowSystem* ws) { windows().reset(ws != nullptr ? *ws : highgui_windows); }

}  // namespace boxgauge
