#include "window_system.h"

#include <opencv2/highgui.hpp>

namespace boxgauge {
namespace {

class HighGuiWindows final : public WindowSystem {
 public:
  void named_window(const std::string& title) override { cv::namedWindow(title, 0); }
  void set_mouse_callback(const std::string& title, MouseHandler handler) override {
    cv::setMouseCallback(title, handler, nullptr);
  }
  void resize_window(const std::string& title, int width, int height) override {
    cv::resizeWindow(title, width, height);
  }
  void imshow(const std::string& title, const cv::Mat& image) override { cv::imshow(title, image); }
  void destroy_window(const std::string& title) override { cv::destroyWindow(title); }
  void destroy_all_windows() override { cv::destroyAllWindows(); }
  int wait_key(int delay_ms) override { return cv::waitKey(delay_ms); }
};

HighGuiWindows highgui_windows;
WindowSystem* current = &highgui_windows;

}  // namespace

WindowSystem& windows() { return *current; }

void set_window_system(WindowSystem* ws) { current = ws != nullptr ? ws : &highgui_windows; }

}  // namespace boxgauge
