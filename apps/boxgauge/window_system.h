// The program's windows.
//
// WindowSystem is the bare set of window operations (OpenCV's highgui by
// default; tests install a fake). Windows sits in front of it and is what the
// views, the key handler and the frame loop call. It keeps three promises the
// bare operations do not:
//   - it knows which windows are open, so closing one that is not open does
//     nothing (highgui's Qt backend throws when asked to close a window after
//     its last window has gone);
//   - an OpenCV error in a window operation is printed as one line and the
//     program goes on;
//   - keys can always be pressed: while no view is open, a small "KEYS" window
//     (a list of the command keys) stays open, because highgui delivers keys
//     only to its own windows. It opens before the last view closes, so the
//     window backend never runs out of windows mid-run, and it closes when a
//     view opens. It takes the size of its picture, without the backend's
//     tool and status bars, so the picture is shown pixel for pixel;
//   - a window the user closes through the window manager (its close button)
//     is noticed before each wait for a key: a view opens again with its next
//     picture, and when none is left the keys window opens (again), so the
//     program never runs on without a window to press 'q' in.
// wait_key also waits its full delay whatever the backend does (highgui
// returns at once when no window is open, and early when a key comes).
#pragma once

#include <set>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

namespace boxgauge {

using MouseHandler = void (*)(int event, int x, int y, int flags, void* userdata);

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // namedWindow with the given flags (0: resizable, with the backend's bars).
  virtual void named_window(const std::string& title, int flags) = 0;
  // The handler is called with `userdata`, as cv::setMouseCallback does.
  virtual void set_mouse_callback(const std::string& title, MouseHandler handler, void* userdata) = 0;
  virtual void resize_window(const std::string& title, int width, int height) = 0;
  virtual void imshow(const std::string& title, const cv::Mat& image) = 0;
  virtual void destroy_window(const std::string& title) = 0;
  virtual void destroy_all_windows() = 0;
  virtual int wait_key(int delay_ms) = 0;
  // Whether the window is still on the screen (the user may have closed it).
  virtual bool window_visible(const std::string& title) = 0;
};

// Title of the window that keeps the keys reachable while no view is open.
inline constexpr const char* kKeysWindow = "KEYS";
// Its flags: sized by its picture and without tool and status bars, which
// would otherwise take part of the window and squeeze the picture.
inline constexpr int kKeysWindowFlags = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;

class Windows {
 public:
  explicit Windows(WindowSystem& backend) : backend_(&backend) {}

  // Opens `title` with flag 0, as every view does.
  void named_window(const std::string& title);
  void set_mouse_callback(const std::string& title, MouseHandler handler, void* userdata = nullptr);
  void resize_window(const std::string& title, int width, int height);
  void imshow(const std::string& title, const cv::Mat& image);
  // Closes `title` if it is open; otherwise does nothing.
  void destroy_window(const std::string& title);
  void destroy_all_windows();
  // Forgets the windows the user has closed, opens the keys window if no
  // window is open, then waits for a key for at least delay_ms; -1 when none
  // came.
  int wait_key(int delay_ms);

  bool is_open(const std::string& title) const { return open_.count(title) != 0; }

  // Forgets every window and uses `backend` from now on.
  void reset(WindowSystem& backend);

 private:
  // Runs one backend operation; an OpenCV error is printed and swallowed.
  // True when the operation completed.
  template <class Op>
  bool guarded(const char* what, const std::string& title, Op op);
  void open_keys_window();
  void forget_closed_windows();

  WindowSystem* backend_;
  std::set<std::string> open_;
};

// The message of an OpenCV error on one line, for the program's output.
std::string opencv_error_text(const cv::Exception& e);

// Why no window can be shown (no display to connect to), or "" when the
// window backend can reach one. highgui's backend ends the process when it
// cannot connect, at its first window operation; this asks the X server
// beforehand, the way the backend will.
std::string display_problem();

// The program's windows.
Windows& windows();
// Installs `ws` (not owned) as the backend and forgets all windows; nullptr
// restores highgui.
void set_window_system(WindowSystem* ws);

}  // namespace boxgauge
