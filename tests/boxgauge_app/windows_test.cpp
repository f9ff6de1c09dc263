// The program's windows: closing what is not open, OpenCV errors, and keys
// that stay reachable (and a paced loop) while no view is open.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "fakes.h"
#include "measurement_volume.h"
#include "window_system.h"

using namespace boxgauge;

namespace {

// Behaves as highgui's Qt backend does: its GUI goes away with its last
// window; closing, resizing or a mouse callback then throw, and wait_key
// returns at once while no window is open.
class QtLikeWindows final : public WindowSystem {
 public:
  std::set<std::string> open;
  std::deque<int> keys;
  int teardowns = 0;

  void named_window(const std::string& t, int) override { open.insert(t); }
  void set_mouse_callback(const std::string&, MouseHandler, void*) override { need_gui("cvSetMouseCallback"); }
  void resize_window(const std::string&, int, int) override { need_gui("cvResizeWindow"); }
  void imshow(const std::string& t, const cv::Mat&) override { open.insert(t); }
  void destroy_window(const std::string& t) override {
    need_gui("cvDestroyWindow");
    open.erase(t);
    if (open.empty()) ++teardowns;
  }
  void destroy_all_windows() override { open.clear(); }
  bool window_visible(const std::string& t) override {
    need_gui("cvGetPropVisible_QT");
    return open.count(t) != 0;
  }
  // The user's close button: the window goes, and with the last one the GUI.
  void close_by_user(const std::string& t) { open.erase(t); }
  int wait_key(int) override {
    if (open.empty() || keys.empty()) return -1;
    const int k = keys.front();
    keys.pop_front();
    return k;
  }

 private:
  void need_gui(const char* func) {
    if (open.empty()) throw cv::Exception(cv::Error::StsNullPtr, "NULL guiReceiver (please create a window)", func,
                                          __FILE__, __LINE__);
  }
};

class WindowsTest : public fakes::SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    set_window_system(&qt);
  }

  QtLikeWindows qt;
};

using Clock = std::chrono::steady_clock;

}  // namespace

TEST_F(WindowsTest, ModeKeysLeaveTheKeysWindowOpenAndNeverThrow) {
  for (int key : {'b', 'k', 'p', 'o'}) {
    boxgauge::windows().named_window("DEPTH");
    boxgauge::windows().named_window("IR");
    EXPECT_EQ(qt.open, (std::set<std::string>{"DEPTH", "IR"})) << char(key);  // a view closed the keys window
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(handle_key(key, state)) << char(key);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(qt.open, std::set<std::string>{kKeysWindow}) << char(key);
    EXPECT_TRUE(boxgauge::windows().is_open(kKeysWindow));
    EXPECT_FALSE(boxgauge::windows().is_open("MAP_COLOR"));
  }
  EXPECT_EQ(qt.teardowns, 0);  // the backend never ran out of windows

  // Back to depth and infrared: the first view replaces the keys window.
  testing::internal::CaptureStdout();
  handle_key('a', state);
  testing::internal::GetCapturedStdout();
  boxgauge::windows().named_window("DEPTH");
  EXPECT_EQ(qt.open, std::set<std::string>{"DEPTH"});
  EXPECT_FALSE(boxgauge::windows().is_open(kKeysWindow));
}

TEST_F(WindowsTest, BackendErrorsArePrintedAsOneLineAndSwallowed) {
  // A window closed behind the program's back (by the window manager): the
  // backend has no window left and throws on the next operation.
  boxgauge::windows().named_window("DEPTH");
  qt.open.clear();
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(boxgauge::windows().resize_window("DEPTH", 640, 480));
  EXPECT_NO_THROW(boxgauge::windows().set_mouse_callback("DEPTH", nullptr));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "window resize \"DEPTH\" failed: NULL guiReceiver (please create a window)\n"
            "window mouse callback \"DEPTH\" failed: NULL guiReceiver (please create a window)\n");
}

TEST_F(WindowsTest, ClosingAWindowThatIsNotOpenDoesNothing) {
  fakes::Log calls;
  fakes::Windows recording(calls);
  set_window_system(&recording);
  boxgauge::windows().destroy_window("MAP_COLOR");
  boxgauge::windows().destroy_window("DEPTH");
  EXPECT_TRUE(calls.empty());
  boxgauge::windows().named_window("RGBD");
  boxgauge::windows().named_window("DEPTH");
  boxgauge::windows().destroy_window("DEPTH");
  boxgauge::windows().destroy_window("DEPTH");
  EXPECT_EQ(calls, (fakes::Log{"named RGBD", "named DEPTH", "destroy DEPTH"}));
}

TEST_F(WindowsTest, WaitingWithoutAViewOpensTheKeysWindowAndTakesTheFullDelay) {
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(boxgauge::windows().wait_key(30), -1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(qt.open, std::set<std::string>{kKeysWindow});

  // A key that comes at once still leaves the pass its 30 ms.
  qt.keys = {'q'};
  const auto before = Clock::now();
  EXPECT_EQ(boxgauge::windows().wait_key(30), 'q');
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(30));
}

TEST_F(WindowsTest, LoopWithoutFramesIsPacedAndStillQuits) {
  qt.keys = {-1, -1, -1, 'b', -1, 'q'};
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  run_frame_loop(state);
  const auto took = Clock::now() - start;
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state.quit_requested);
  EXPECT_TRUE(context_destroyed);
  EXPECT_GE(took, std::chrono::milliseconds(6 * 30));
  EXPECT_TRUE(qt.open.empty());  // the quit sequence closed everything
}

// The keys window takes the size of its picture and shows it without the
// backend's tool and status bars, which would squeeze it; the views keep the
// resizable windows with the bars.
TEST_F(WindowsTest, TheKeysWindowIsSizedByItsPicture) {
  fakes::Log calls;
  fakes::Windows recording(calls);
  set_window_system(&recording);
  boxgauge::windows().wait_key(1);
  ASSERT_EQ(recording.flags.count(kKeysWindow), 1u);
  EXPECT_EQ(recording.flags[kKeysWindow], cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  EXPECT_TRUE(fakes::matching(calls, "resize").empty());
  ASSERT_EQ(recording.shown.size(), 1u);
  const cv::Mat& picture = recording.shown[0].second;
  // Every line of the picture fits its width.
  EXPECT_EQ(picture.cols, 520);
  cv::Mat lit;
  cv::inRange(picture, cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255), lit);
  const cv::Rect text = cv::boundingRect(lit);
  EXPECT_LT(text.x + text.width, picture.cols);
  EXPECT_LT(text.y + text.height, picture.rows);

  boxgauge::windows().named_window("DEPTH");
  EXPECT_EQ(recording.flags["DEPTH"], 0);
}

// A window the user closes with the window manager's close button: a view
// comes back with its next picture, and when no window is left the keys
// window opens (again), so there is always one to press the keys in.
TEST_F(WindowsTest, AWindowTheUserClosesIsForgottenAndTheKeysStayReachable) {
  struct Case {
    const char* what;
    std::vector<std::string> views;   // open before
    std::vector<std::string> closed;  // closed by the user
    std::set<std::string> after;      // open after the next wait for a key
  };
  const Case cases[] = {
      {"the keys window, alone", {}, {kKeysWindow}, {kKeysWindow}},
      {"one view of two", {"DEPTH", "IR"}, {"DEPTH"}, {"IR"}},
      {"both views", {"DEPTH", "IR"}, {"DEPTH", "IR"}, {kKeysWindow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt.open.clear();
    set_window_system(&qt);
    for (const std::string& view : c.views) boxgauge::windows().named_window(view);
    boxgauge::windows().wait_key(1);
    for (const std::string& title : c.closed) qt.close_by_user(title);
    boxgauge::windows().wait_key(1);
    EXPECT_EQ(qt.open, c.after);
    for (const char* title : {"DEPTH", "IR", kKeysWindow}) {
      EXPECT_EQ(boxgauge::windows().is_open(title), c.after.count(title) != 0) << title;
    }
    qt.keys = {'q'};
    EXPECT_EQ(boxgauge::windows().wait_key(1), 'q');
  }
}
