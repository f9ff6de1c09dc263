// The window operations the program uses, behind one small interface so that
// the views, the key handler and the frame loop run without a display in
// tests. The default implementation calls OpenCV's highgui.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace boxgauge {

using MouseHandler = void (*)(int event, int x, int y, int flags, void* userdata);

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // namedWindow with flag 0 (resizable).
  virtual void named_window(const std::string& title) = 0;
  virtual void set_mouse_callback(const std::string& title, MouseHandler handler) = 0;
  virtual void resize_window(const std::string& title, int width, int height) = 0;
  virtual void imshow(const std::string& title, const cv::Mat& image) = 0;
  virtual void destroy_window(const std::string& title) = 0;
  virtual void destroy_all_windows() = 0;
  virtual int wait_key(int delay_ms) = 0;
};

// The window system in use; highgui unless a test installed another.
WindowSystem& windows();
// Installs `ws` (not owned); nullptr restores highgui.
void set_window_system(WindowSystem* ws);

}  // namespace boxgauge
