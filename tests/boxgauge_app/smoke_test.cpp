// Runs the built program against the simulated camera on a virtual X server
// with OpenCV's real window backend, presses its keys as a user would (real
// key events through the X server) and checks what it prints and which
// windows it shows. The simulated scene is a 400 x 300 x 200 mm box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_contents.h"
#include "permission_override.h"
#include "scoped_work_dir.h"
#include "x_window_close.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

using kvtest::file_contents;

// Polls `done` every 100 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// What the program says once the camera has sent nothing for 3 s.
const std::string kSilence = "no frames from the camera for 3 s (unplugged, or not answering)\n";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the screen shows, from the X server's screen file (X window dump
// format: a header of big-endian 32-bit words, a colour map, then the pixels,
// 32 bits each with blue in the lowest byte).
class Screenshot {
 public:
  explicit Screenshot(const fs::path& file) : data_(file_contents(file)) {
    if (data_.size() < 100) return;
    const auto word = [&](size_t i) {
      const auto* b = reinterpret_cast<const unsigned char*>(data_.data()) + 4 * i;
      return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    };
    const uint32_t header = word(0), bits_per_pixel = word(11), colours = word(19);
    width_ = static_cast<int>(word(4));
    height_ = static_cast<int>(word(5));
    line_ = word(12);
    offset_ = size_t{header} + size_t{colours} * 12;
    if (bits_per_pixel != 32 || word(7) != 0 || offset_ + size_t{line_} * height_ > data_.size()) width_ = height_ = 0;
  }
  bool ok() const { return width_ > 0; }
  // Blue, green, red of a pixel.
  std::array<int, 3> at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + offset_ + size_t{line_} * y + 4 * size_t(x);
    return {p[0], p[1], p[2]};
  }
  // Pixels in the rectangle whose colour passes `test`.
  int count(int x0, int y0, int x1, int y1, const std::function<bool(const std::array<int, 3>&)>& test) const {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, height_); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, width_); ++x) n += test(at(x, y));
    return n;
  }

 private:
  std::string data_;
  int width_ = 0, height_ = 0;
  uint32_t line_ = 0;
  size_t offset_ = 0;
};

// A private X server, ended with the test. Its screen can be read back.
class VirtualDisplay {
 public:
  VirtualDisplay() : screen_dir_("boxgauge_screen") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string dir = screen_dir_.path().string();
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", "-fbdir", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes its display number and a line end once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }
  Screenshot screenshot() const { return Screenshot(screen_dir_.path() / "Xvfb_screen0"); }

 private:
  kvtest::ScopedTempDir screen_dir_;  // where the server keeps its screen
  pid_t pid_ = -1;
  std::string name_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// boxgauge started in the working directory with the simulated camera `camera`
// on `display` and the further variables `env`; standard output and error go
// to files there. `in_child`, when given, runs in the new process just before
// the program (after the output files are open): a working folder of its
// own, limits, another user.
class Program {
 public:
  Program(const fs::path& dir, const std::string& display, const std::string& camera, const Environment& env,
          const std::function<void()>& in_child = {})
      : dir_(dir) {
    // A program started earlier in this folder left its output here: it goes
    // first, so that none of it is read as this program's.
    fs::remove(dir / "out.txt");
    fs::remove(dir / "err.txt");
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      setenv("VT3_SIM_CAMERA", camera.c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      // Under AddressSanitizer the X keyboard library trips the strict string
      // check inside its own strndup; the program keeps every other check.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":strict_string_checks=0";
      setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
      // The program quits by its key, so a sanitizer build checks for leaks at
      // its exit; those of the window backend's libraries are not its own.
      setenv("LSAN_OPTIONS", "suppressions=" KV_LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
      if (std::freopen("/dev/null", "r", stdin) == nullptr || std::freopen((dir / "out.txt").c_str(), "w", stdout) == nullptr ||
          std::freopen((dir / "err.txt").c_str(), "w", stderr) == nullptr) {
        _exit(126);
      }
      if (in_child) in_child();
      execl(BOXGAUGE_EXE, BOXGAUGE_EXE, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Standard output so far (read on from where the last call stopped).
  const std::string& out() {
    std::ifstream in(dir_ / "out.txt", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(out_.size()));
    out_.append(std::istreambuf_iterator<char>(in), {});
    return out_;
  }
  std::string err() const { return file_contents(dir_ / "err.txt"); }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { kill(pid_, sig); }
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Waits for the program to end by itself; its wait status, or -1.
  int wait_exit(std::chrono::milliseconds limit) {
    if (!eventually([&] { return !running(); }, limit)) return -1;
    return exited_ ? status_ : -1;
  }

 private:
  fs::path dir_;
  std::string out_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// xdotool on the virtual display.
class Desktop {
 public:
  explicit Desktop(std::string display) : display_(std::move(display)) {}

  // Ids of the windows titled exactly `title`.
  std::vector<std::string> windows(const std::string& title) const {
    return id_list(run("search --name '^" + title + "$'"));
  }
  // Ids of the windows titled exactly `title` that the process `pid` opened.
  std::vector<std::string> windows_of(pid_t pid, const std::string& title) const {
    return id_list(run("search --all --pid " + std::to_string(pid) + " --name '^" + title + "$'"));
  }
  bool shows(const std::string& title) const { return !windows(title).empty(); }
  // Screen position of the first window titled `title`; false when none.
  bool position_of(const std::string& title, int& x, int& y) const {
    const std::vector<std::string> ids = windows(title);
    if (ids.empty()) return false;
    const std::string out = run("getwindowgeometry " + ids.front());
    const size_t at = out.find("Position: ");
    return at != std::string::npos && std::sscanf(out.c_str() + at, "Position: %d,%d", &x, &y) == 2;
  }
  // Kills the X client of the first window titled `title`, as a crashed or
  // restarted X server ends its connection.
  void kill_client(const std::string& title) const {
    const std::vector<std::string> ids = windows(title);
    if (!ids.empty()) run("windowkill " + ids.front());
  }
  // Closes the windows titled `title` as the window manager's close button
  // does; false when there was none or the request could not be sent.
  bool close(const std::string& title) const {
    const std::vector<std::string> ids = windows(title);
    bool sent = !ids.empty();
    for (const std::string& id : ids) sent = kvtest::request_window_close(display_, id) && sent;
    return sent;
  }
  // Moves the pointer off every window, so that the next key press moves it
  // onto its window (windows of a new run open where the old ones were).
  void park_pointer() const { run("mousemove 1270 1010"); }
  // Moves the windows titled `title` to (x, y) on the screen.
  void move(const std::string& title, int x, int y) const {
    for (const std::string& id : windows(title)) run("windowmove " + id + " " + std::to_string(x) + " " + std::to_string(y));
  }
  // "<width>x<height>" of the first window titled `title`, or empty.
  std::string size_of(const std::string& title) const {
    const std::vector<std::string> ids = windows(title);
    if (ids.empty()) return {};
    const std::string out = run("getwindowgeometry " + ids.front());
    const size_t at = out.find("Geometry: ");
    if (at == std::string::npos) return {};
    const size_t end = out.find('\n', at);
    return out.substr(at + 10, end == std::string::npos ? std::string::npos : end - at - 10);
  }

  // Presses `key` with the pointer over one of the program's windows (the X
  // server gives key events to the window under the pointer). The pointer goes
  // to the window's lower right corner, which on a view the small keys window
  // (which may still be closing just after a view opened) does not cover; a
  // key given to a window that is going away is lost. Tries for a few seconds to find a window, since a
  // window search can fail while windows come and go.
  bool press(const std::string& key) const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    do {
      for (const char* title : {"DEPTH", "IR", "RGBD", "KEYS"}) {
        const std::vector<std::string> ids = windows(title);
        if (ids.empty()) continue;
        int w = 0, h = 0;
        if (std::sscanf(size_of(title).c_str(), "%dx%d", &w, &h) != 2 || w < 20 || h < 20) continue;
        const std::string spot = " " + std::to_string(w - 10) + " " + std::to_string(h - 10);
        // One xdotool call: the server handles the move before the key. (No
        // --sync: it waits 15 s when the pointer is already in place.)
        run("mousemove --window " + ids.front() + spot + " key " + key);
        return true;
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // One xdotool command line, its commands chained; its output.
  std::string run(const std::string& args) const {
    const std::string cmd = "DISPLAY=" + display_ + " xdotool " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
  }

 private:
  // The window ids of a search, one a line.
  static std::vector<std::string> id_list(const std::string& out) {
    std::vector<std::string> found;
    size_t start = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start))
      if (nl > start) found.push_back(out.substr(start, nl - start));
    return found;
  }
  std::string display_;
};

struct Figures {
  int count = 0;  // complete length, width and height sets printed
  double length = 0, width = 0, height = 0;
};

// The last complete set of figures the measurement printed: a line
// "box_length: L box_width: W", then a line "box_height: H".
Figures last_figures(const std::string& out) {
  Figures f;
  double length = 0, width = 0;
  bool have_lw = false;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    if (out.compare(start, 4, "box_") != 0) continue;
    const std::string line = out.substr(start, nl - start);
    double a = 0, b = 0;
    if (std::sscanf(line.c_str(), "box_length: %lf box_width: %lf", &a, &b) == 2) {
      length = a;
      width = b;
      have_lw = true;
    } else if (have_lw && std::sscanf(line.c_str(), "box_height: %lf", &a) == 1) {
      f.length = length;
      f.width = width;
      f.height = a;
      ++f.count;
      have_lw = false;
    }
  }
  return f;
}

// Length and width within two pixels of the simulated camera at the floor
// (1150 mm) plus a millimetre; the height, from depth alone, within 2 mm.
double side_tolerance(double fx) { return 2.0 * 1150.0 / fx + 1.0; }
bool is_the_box(const Figures& f, double fx) {
  return f.count > 0 && std::abs(f.length - 400.0) <= side_tolerance(fx) &&
         std::abs(f.width - 300.0) <= side_tolerance(fx) && std::abs(f.height - 200.0) <= 2.0;
}
void expect_box(const Figures& f, double fx) {
  EXPECT_NEAR(f.length, 400.0, side_tolerance(fx));
  EXPECT_NEAR(f.width, 300.0, side_tolerance(fx));
  EXPECT_NEAR(f.height, 200.0, 2.0);
}

std::string tail(const std::string& out) { return out.substr(out.size() > 3000 ? out.size() - 3000 : 0); }

class BoxgaugeSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
  }
  // Starts the program and waits until it shows its views.
  void start(const std::string& camera, const Environment& env = {}, const std::function<void()>& in_child = {}) {
    program = std::make_unique<Program>(dir.path(), display.name(), camera, env, in_child);
    const bool shown = eventually(
        [&] {
          return !program->running() || program->out().find("error:") != std::string::npos ||
                 (desktop.shows("DEPTH") && desktop.shows("IR") && !desktop.shows("KEYS"));
        },
        120s);
    const std::string out = program->out();
    ASSERT_EQ(out.find("error:"), std::string::npos) << "simulated camera not found:\n" << out;
    ASSERT_TRUE(program->running()) << out.substr(0, 3000) << program->err();
    ASSERT_TRUE(shown) << tail(out);
  }
  // Waits until the printed figures are those of the box. A camera whose
  // calibration for the running size is still downloading measures with the
  // built-in record for some seconds first, and the first frames after a
  // start may be off.
  void expect_the_box(double fx) {
    eventually([&] { return is_the_box(last_figures(program->out()), fx); }, 120s);
    const std::string out = program->out();
    const Figures f = last_figures(out);
    ASSERT_GT(f.count, 0) << tail(out);
    expect_box(f, fx);
    if (!is_the_box(f, fx)) ADD_FAILURE() << tail(out);
  }
  // Presses `key` and waits until the program has printed `line` once more.
  void press_and_wait(const std::string& key, const std::string& line, std::chrono::milliseconds limit = 120s) {
    const size_t before = count_of(program->out(), line);
    ASSERT_TRUE(desktop.press(key)) << "no window of the program to press " << key << " in";
    ASSERT_TRUE(eventually([&] { return !program->running() || count_of(program->out(), line) > before; }, limit))
        << "no \"" << line << "\" after key " << key << "\n" << tail(program->out());
    ASSERT_TRUE(program->running()) << "key " << key << " ended the program:\n" << program->err();
  }
  // Waits until the program has printed `first` at or after position `from`
  // of its output, and `then` after that; false when it has not within 30 s.
  bool prints_in_order(const std::string& first, const std::string& then, size_t from) {
    return eventually(
        [&] {
          const std::string& out = program->out();
          const size_t said = out.find(first, from);
          return said != std::string::npos && out.find(then, said) != std::string::npos;
        },
        30s);
  }
  // Unplugs the simulated camera by creating the file `unplug` and waits
  // until the program has taken the last frames that were on their way: its
  // output stands still (every pass with frames prints the measurement). The
  // silence is said 3 s after the last frame, so a key pressed now comes
  // while a dump request would wait for frames that do not come.
  void unplug_and_wait_for_the_last_frame(const fs::path& unplug) {
    std::ofstream(unplug) << "pulled";
    size_t size = program->out().size();
    int still = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const size_t now = program->out().size();
          still = now == size ? still + 1 : 0;
          size = now;
          return still >= 5;  // 500 ms
        },
        60s));
  }
  // 'd', once the camera is unplugged, until the silence is said (3 s after
  // the last frame) since `from`. A frame still on its way (the program can
  // fall behind the camera under load) may serve a 'd' and write its dump,
  // said with a `dump_line`: 'd' is then pressed again.
  void press_d_until_the_silence(size_t from, const std::string& dump_line) {
    for (int press = 0; press < 10; ++press) {
      const size_t served = count_of(program->out().substr(from), dump_line);
      ASSERT_TRUE(desktop.press("d"));
      ASSERT_TRUE(eventually(
          [&] {
            const std::string since = program->out().substr(from);
            return since.find(kSilence) != std::string::npos || count_of(since, dump_line) > served;
          },
          30s))
          << tail(program->out());
      if (program->out().find(kSilence, from) != std::string::npos) return;
    }
    FAIL() << "frames kept coming after the unplug\n" << tail(program->out());
  }
  // 'd', once the camera is unplugged and its last frames taken, until a
  // request is left waiting. Under load the program can fall behind the
  // camera and, after a pause longer than the stillness above, take a burst
  // of frames that were still on their way: one of them serves the request
  // and writes its dump (its "_IR.raw" line), and 'd' is pressed again. A
  // request that no frame has served within 700 ms is taken to wait, with
  // time left before the silence is said, 3 s after the last frame.
  void ask_for_a_dump_that_waits() {
    for (int press = 0; press < 10; ++press) {
      const size_t served = count_of(program->out(), "_IR.raw");
      ASSERT_TRUE(desktop.press("d"));
      std::this_thread::sleep_for(700ms);
      if (count_of(program->out(), "_IR.raw") == served) return;
    }
    FAIL() << "frames kept coming after the unplug\n" << tail(program->out());
  }
  // The dump folder holds as many dumps as were said written (each with its
  // "_IR.raw" line): those that late frames served, and no other.
  void expect_dumps_in_the_folder(size_t said) {
    size_t dumps = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "dump")) {
      const std::string name = e.path().filename().string();
      if (name.size() >= 7 && name.compare(name.size() - 7, 7, "_IR.raw") == 0) ++dumps;
    }
    EXPECT_EQ(dumps, said) << tail(program->out());
  }
  // How a program ended whose camera was unplugged with a dump request left
  // waiting (ask_for_a_dump_that_waits): its exit status, its output since
  // the unplug, and the dumps said written in all the runs.
  struct EndingWithADumpWaiting {
    int status = -1;
    std::string since;
    size_t dumps_said = 0;
  };
  // Starts the program on the second model's camera, unplugs the camera once
  // the box is measured, leaves a dump request waiting and runs `end` (the
  // ending under test); waits until the program has ended. On a loaded
  // machine the request may not wait until `end` is taken: the silence,
  // said 3 s after the last frame, can come first and give it up, or a frame
  // still on its way can come later than ask_for_a_dump_that_waits looks and
  // serve it. Such a run did not test the ending; it is run again (at most
  // three runs).
  EndingWithADumpWaiting end_with_a_dump_waiting(const std::function<void()>& end) {
    EndingWithADumpWaiting ending;
    for (int run = 1; run <= 3; ++run) {
      const fs::path unplug = dir.path() / ("unplug" + std::to_string(run));
      start("osken-dual", {{"LD_LIBRARY_PATH", OSKEN_USB_STANDIN_DIR}, {"VT3_SIM_UNPLUG", unplug.string()}});
      if (HasFatalFailure()) return ending;
      expect_the_box(380.0);
      const size_t from = program->out().size();
      unplug_and_wait_for_the_last_frame(unplug);
      ask_for_a_dump_that_waits();
      if (HasFatalFailure()) return ending;
      const size_t served = count_of(program->out().substr(from), "_IR.raw");
      end();
      ending.status = program->wait_exit(120s);
      ending.since = program->out().substr(from);
      ending.dumps_said += count_of(ending.since, "_IR.raw");
      const bool silence_first = ending.since.find(kSilence) != std::string::npos;
      const bool served_late = count_of(ending.since, "_IR.raw") > served;
      if (ending.status == -1 || !(silence_first || served_late)) break;
    }
    return ending;
  }
  // Key n: the depth and infrared views replace the keys window, and the box
  // is measured again.
  void back_to_the_320x240_views() {
    const int before = last_figures(program->out()).count;
    press_and_wait("n", "   switch320x240\n");
    EXPECT_TRUE(eventually(
        [&] {
          return last_figures(program->out()).count > before && desktop.shows("DEPTH") && desktop.shows("IR") &&
                 !desktop.shows("KEYS");
        },
        120s));
  }
  void quit() {
    ASSERT_TRUE(desktop.press("q"));
    const int status = program->wait_exit(120s);
    ASSERT_NE(status, -1) << "key q did not end the program";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << program->err();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = program->err();
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
  }

  kvtest::ScopedWorkDir dir{"boxgauge_smoke"};
  VirtualDisplay display;
  Desktop desktop{display.name()};
  std::unique_ptr<Program> program;
};

}  // namespace

TEST_F(BoxgaugeSmoke, DualFrequencyCameraMeasuresAndSurvivesEveryModeKey) {
  start("dual");
  EXPECT_NE(program->out().find("support stream:"), std::string::npos);
  EXPECT_NE(program->out().find("CAMERA NAME: "), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir.path() / "dump"));
  expect_the_box(560.0);

  // Depth and colour, and raw data: this camera has no colour stream, so no
  // view is open and the keys window takes the keys.
  for (const char* key : {"k", "p", "o", "b"}) {
    press_and_wait(key, "   switch640x480\n");
    EXPECT_TRUE(eventually([&] { return desktop.shows("KEYS") && !desktop.shows("DEPTH"); }, 30s)) << key;
    EXPECT_FALSE(desktop.shows("IR")) << key;
  }

  back_to_the_320x240_views();

  const int before = last_figures(program->out()).count;
  press_and_wait("a", "   switch640x480\n");
  EXPECT_TRUE(eventually([&] { return last_figures(program->out()).count > before && !desktop.shows("KEYS"); }, 120s));
  expect_the_box(560.0);
  quit();
}

#ifdef OSKEN_USB_STANDIN_DIR
// The second camera model (served through the USB library stand-in) has a
// colour stream: each depth-and-colour key replaces the depth and infrared
// views by the RGBD view.
TEST_F(BoxgaugeSmoke, SecondModelShowsTheColourViewForEachColourKeyAndMeasures) {
  start("osken-dual", {{"LD_LIBRARY_PATH", OSKEN_USB_STANDIN_DIR}});
  EXPECT_NE(program->out().find("support stream:Rgb \n"), std::string::npos);
  expect_the_box(380.0);

  for (const char* key : {"b", "k", "p"}) {
    press_and_wait(key, "mapping ");
    EXPECT_TRUE(eventually(
        [&] { return desktop.shows("RGBD") && !desktop.shows("DEPTH") && !desktop.shows("KEYS"); }, 120s))
        << key;
    EXPECT_FALSE(desktop.shows("IR")) << key;
    // Half the composite of three 640 x 480 panels and two 40-pixel strips:
    // the colour image was registered onto the depth grid and shown.
    EXPECT_EQ(desktop.size_of("RGBD"), "1000x240") << key;

    const int before = last_figures(program->out()).count;
    press_and_wait("a", "   switch640x480\n");
    // Settled: the views are open and the keys window that stood in for them
    // has gone (a key given to a window that is closing is lost).
    EXPECT_TRUE(eventually(
        [&] {
          return last_figures(program->out()).count > before && !desktop.shows("RGBD") && desktop.shows("DEPTH") &&
                 desktop.shows("IR") && !desktop.shows("KEYS");
        },
        120s))
        << key;
  }
  expect_the_box(380.0);
  quit();
}
#endif

TEST_F(BoxgaugeSmoke, SingleFrequencyCameraStartsInAModeItOffers) {
  start("single");
  const std::string out = program->out();
  EXPECT_NE(out.find("depth 640x480 not offered, starting at 320x240\n"), std::string::npos) << out.substr(0, 2000);
  expect_the_box(280.0);
  quit();
}

// A start that fails ends with a failure status, so that a script or a
// service manager sees it.
TEST(BoxgaugeNoCamera, EndsWithTheErrorText) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  kvtest::ScopedWorkDir dir("boxgauge_nocam");
  // A display is there; no window is opened on this path.
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  const std::string cmd = std::string("VT3_SIM_CAMERA=none DISPLAY=") + display.name() + " timeout 20 '" +
                          BOXGAUGE_EXE + "' </dev/null >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  const std::string out = file_contents("out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(WEXITSTATUS(status), 124) << "timed out\n" << out;
  EXPECT_EQ(out.rfind("version:", 0), 0u) << out;
  const size_t err = out.find("error:");
  ASSERT_NE(err, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), " \n") << out;  // "error:%s \n" is the last line
  EXPECT_EQ(out.find('\n', err), out.size() - 1) << out;
  EXPECT_EQ(out.find("support stream:"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path() / "dump"));
}

// Without a display the program says so in one line and ends with a failure
// status before it opens the camera (the window backend would otherwise end
// the process at its first window).
TEST(BoxgaugeNoDisplay, EndsAtOnceWithOneLine) {
  struct Case {
    const char* what;
    std::string display;
    std::string expected;
  };
  // A display number no X server serves (servers take the lowest free ones).
  std::string unserved;
  for (int n = 4000; n < 4100 && unserved.empty(); ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) unserved = ":" + number;
  }
  ASSERT_FALSE(unserved.empty());
  const Case cases[] = {
      {"DISPLAY empty", "", "error:no display: DISPLAY is not set \n"},
      {"no server", unserved, "error:no display: cannot connect to the X server of DISPLAY \"" + unserved + "\" \n"},
  };
  for (const Case& c : cases) {
    kvtest::ScopedWorkDir dir("boxgauge_nodisplay");
    Program program(dir.path(), c.display, "dual", {});
    const int status = program.wait_exit(60s);
    const std::string out = program.out();
    ASSERT_NE(status, -1) << c.what << ": still running\n" << out;
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": status " << status << "\n" << out << program.err();
    EXPECT_NE(WEXITSTATUS(status), 0) << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
    // The camera was never opened: nothing but the program's two output files.
    EXPECT_EQ(dir.EntryCount(), 2u) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "dump")) << c.what;
  }
}

namespace {

// Red text as the window backend shows it: the view is scaled into its
// window, so red letters on the grey image come out blended.
bool reddish(const std::array<int, 3>& bgr) { return bgr[2] >= 120 && bgr[1] <= 90 && bgr[0] <= 90; }

}  // namespace

// The single-frequency camera streams 320 x 240 only: the IR view must still
// show all three figures on its image, "HEIGHT: " and its figure along the
// bottom and "WIDTH: " and its figure in the right part of the top.
TEST_F(BoxgaugeSmoke, SingleFrequencyIrViewShowsItsFiguresOnTheImage) {
  start("single");
  expect_the_box(280.0);
  // Uncover the IR window: both views open at the same place.
  desktop.move("DEPTH", 700, 0);
  int x = -1, y = -1;
  ASSERT_TRUE(desktop.position_of("IR", x, y));
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(desktop.size_of("IR").c_str(), "%dx%d", &w, &h), 2);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  int bottom = 0, top_right = 0;
  const bool seen = eventually(
      [&] {
        const Screenshot shot = display.screenshot();
        if (!shot.ok()) return false;
        bottom = shot.count(x, y + h * 7 / 10, x + w, y + h, reddish);
        top_right = shot.count(x + w * 6 / 10, y, x + w, y + h * 3 / 10, reddish);
        return bottom > 20 && top_right > 20;
      },
      30s);
  EXPECT_TRUE(seen) << "red text pixels: " << bottom << " along the bottom, " << top_right << " top right";
  quit();
}

// A mode the camera cannot serve (640 x 480 on the single-frequency camera) is
// said once; no frozen view stays: the keys window takes the keys, and the
// size the camera offers works again.
TEST_F(BoxgaugeSmoke, SingleFrequencyCameraSaysWhichModeItCannotServe) {
  start("single");
  expect_the_box(280.0);
  const std::string refusal = "Depth 640x480, Ir 640x480 not offered by the camera";
  for (const char* key : {"a", "m"}) {
    const size_t from = program->out().size();
    press_and_wait(key, "   switch640x480\n");
    EXPECT_TRUE(eventually([&] { return desktop.shows("KEYS") && !desktop.shows("DEPTH") && !desktop.shows("IR"); },
                           30s))
        << key;
    std::this_thread::sleep_for(2s);  // frames would have come by now
    const std::string since = program->out().substr(from);
    EXPECT_EQ(count_of(since, refusal), 1u) << key << "\n" << tail(since);
    EXPECT_EQ(since.find("dropped"), std::string::npos) << key << "\n" << tail(since);
  }
  back_to_the_320x240_views();
  expect_the_box(280.0);
  quit();
}

// At 320 x 240 the single-frequency camera takes exposures up to 580: each
// refused value is said with the range, and the keys step from the last value
// the camera took (from the start value 1000, '-' walks down into the range).
TEST_F(BoxgaugeSmoke, ExposureKeysSayWhenTheCameraRefusesAValue) {
  start("single");
  const struct {
    const char* key;
    int sent;
    bool refused;
  } steps[] = {{"plus", 1100, true}, {"plus", 1100, true}, {"minus", 900, true}, {"minus", 800, true},
               {"minus", 700, true}, {"minus", 600, true}, {"minus", 500, false}, {"plus", 600, true}};
  for (const auto& st : steps) {
    const std::string sent = "exp:" + std::to_string(st.sent) + "\n";
    const std::string refused = "exposure " + std::to_string(st.sent) + " refused by the camera (range 0 to 580)\n";
    const size_t from = program->out().size();
    press_and_wait(st.key, sent, 30s);
    if (st.refused) {
      EXPECT_TRUE(eventually([&] { return program->out().find(sent + refused, from) != std::string::npos; }, 10s))
          << st.sent << "\n" << program->out().substr(from, 2000);
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(program->out().find("refused", from), std::string::npos) << st.sent;
    }
  }
  quit();
}

// The keys window shows its whole picture pixel for pixel: the window has the
// picture's size and no tool or status bar, so its corners are the picture's
// background.
TEST_F(BoxgaugeSmoke, KeysWindowShowsItsWholePicture) {
  start("dual");
  press_and_wait("o", "   switch640x480\n");
  ASSERT_TRUE(eventually([&] { return desktop.shows("KEYS") && !desktop.shows("DEPTH"); }, 30s));
  // The window takes its size once the picture is in it.
  eventually([&] { return desktop.size_of("KEYS") == "520x120"; }, 10s);
  EXPECT_EQ(desktop.size_of("KEYS"), "520x120");
  int x = -1, y = -1;
  ASSERT_TRUE(desktop.position_of("KEYS", x, y));
  const auto background = [](const std::array<int, 3>& bgr) { return bgr == std::array<int, 3>{40, 40, 40}; };
  EXPECT_TRUE(eventually(
      [&] {
        const Screenshot shot = display.screenshot();
        return shot.ok() && shot.count(x, y, x + 4, y + 4, background) == 16 &&
               shot.count(x + 516, y + 116, x + 520, y + 120, background) == 16;
      },
      30s));
  quit();
}

// The dump folder removed while the program runs, then a file in its place:
// the dump key names every file it could not write and reports none saved.
TEST_F(BoxgaugeSmoke, ADumpThatCannotBeWrittenIsReportedAsAnError) {
  start("dual");
  const struct {
    const char* what;
    std::function<void()> spoil;
    const char* reason;
  } cases[] = {
      {"folder removed", [&] { fs::remove_all(dir.path() / "dump"); }, "No such file or directory"},
      {"file in its place", [&] { std::ofstream(dir.path() / "dump") << "x"; }, "Not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    c.spoil();
    const std::string base = (dir.path() / "dump" / (std::to_string(n) + "_640-480")).string();
    const size_t from = program->out().size();
    press_and_wait("d", "dump failed: cannot write " + base + "_IR.raw (" + c.reason + ")\n", 30s);
    const std::string since = program->out().substr(from);
    for (const char* end : {"_cloudpoint.ply", "_depth.raw", "_IR.raw"}) {
      EXPECT_NE(since.find("dump failed: cannot write " + base + end + " (" + c.reason + ")\n"), std::string::npos)
          << c.what << "\n" << tail(since);
      EXPECT_EQ(since.find("\n" + base + end + "\n"), std::string::npos) << c.what;
    }
    ++n;
  }
  quit();
}

// A second run in the same folder numbers its dumps on from the first run's:
// nothing the first run wrote is overwritten.
TEST_F(BoxgaugeSmoke, ARestartNeverOverwritesEarlierDumps) {
  const fs::path dump_dir = dir.path() / "dump";
  std::vector<std::pair<fs::path, std::string>> earlier;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    start("dual");
    const std::string base = (dump_dir / (std::to_string(run) + "_640-480")).string();
    press_and_wait("d", base + "_IR.raw\n", 30s);
    for (const char* end : {"_cloudpoint.ply", "_depth.raw", "_IR.raw"}) EXPECT_TRUE(fs::exists(base + end)) << end;
    EXPECT_EQ(fs::file_size(base + "_IR.raw"), 614400u);
    quit();
    desktop.park_pointer();
    // The next run's output starts afresh (the test must not read this run's
    // before the next program has replaced it).
    fs::remove(dir.path() / "out.txt");
    fs::remove(dir.path() / "err.txt");
    for (const auto& [path, bytes] : earlier) EXPECT_EQ(file_contents(path), bytes) << path;
    for (const char* end : {"_cloudpoint.ply", "_depth.raw", "_IR.raw"})
      earlier.emplace_back(base + end, file_contents(base + end));
  }
}

namespace {

// The files of a dump folder that are not whole dump files: a hidden file
// that a write left behind, or a raw or PLY file shorter than its size says.
// Empty when every file is complete.
std::vector<std::string> unfinished_dump_files(const fs::path& dump_dir) {
  std::vector<std::string> bad;
  std::error_code ec;
  for (fs::directory_iterator it(dump_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int w = 0, h = 0;
    if (name.empty() || name[0] == '.' || std::sscanf(name.c_str(), "%*d_%d-%d_", &w, &h) != 2) {
      bad.push_back(name);
      continue;
    }
    const std::string data = file_contents(it->path());
    const auto ends_with = [&](const std::string& end) {
      return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    const size_t lines = count_of(data, "\n");
    const bool whole = ends_with(".raw") ? data.size() == size_t{2} * w * h
                       : ends_with(".ply") ? !data.empty() && data.back() == '\n' && lines == size_t{9} + size_t(w) * h
                                           : false;
    if (!whole) bad.push_back(name + " (" + std::to_string(data.size()) + " bytes)");
  }
  return bad;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += i + "\n";
  return out;
}

}  // namespace

namespace {

// The dump files that a program's output names as written, by dump number:
// the rest of each name after the number and "_" ("640-480_IR.raw").
std::map<int, std::set<std::string>> dumps_named(const std::string& out, const fs::path& dump_dir) {
  const std::string prefix = dump_dir.string() + "/";
  std::map<int, std::set<std::string>> named;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    if (out.compare(start, prefix.size(), prefix) != 0) continue;
    const std::string name = out.substr(start + prefix.size(), nl - start - prefix.size());
    int n = -1;
    int used = 0;
    if (std::sscanf(name.c_str(), "%d_%n", &n, &used) == 1 && used > 0) named[n].insert(name.substr(used));
  }
  return named;
}

}  // namespace

// Two programs in one folder, 'd' pressed in both at nearly the same moment,
// again and again: every dump either of them serves is written whole under a
// number of its own. None is lost to a number that the other took between the
// choice and the write, and no number holds files of both.
TEST_F(BoxgaugeSmoke, TwoProgramsInOneFolderKeepEveryDump) {
  start("dual");
  // The second program works in the same folder; its output goes elsewhere.
  kvtest::ScopedTempDir second_out("boxgauge_second");
  Program second(second_out.path(), display.name(), "dual", {});
  Program* const programs[] = {program.get(), &second};
  // Each program's two views side by side, the second program's below the
  // first's, so that the pointer can be put on either program's DEPTH view.
  std::string depth_view[2];
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = programs[i]->pid();
    ASSERT_TRUE(eventually(
        [&] {
          return desktop.windows_of(pid, "DEPTH").size() == 1 && desktop.windows_of(pid, "IR").size() == 1 &&
                 desktop.windows_of(pid, "KEYS").empty();
        },
        120s))
        << "program " << i + 1 << " shows no views\n" << tail(programs[i]->out());
    depth_view[i] = desktop.windows_of(pid, "DEPTH").front();
    const std::string y = i == 0 ? " 0" : " 520";
    desktop.run("windowmove " + depth_view[i] + " 0" + y + " windowmove " + desktop.windows_of(pid, "IR").front() +
                " 640" + y);
  }
  std::string presses;
  for (int round = 0; round < 10; ++round) {
    for (const std::string& view : depth_view) presses += " mousemove --window " + view + " 630 470 key d";
    presses += " sleep 0.25";
  }
  desktop.run(presses);
  // Settled: neither program has said anything about a dump file for 3 s.
  const auto said = [&] { return count_of(programs[0]->out(), "_IR.raw") + count_of(second.out(), "_IR.raw"); };
  const auto end = std::chrono::steady_clock::now() + 120s;
  for (size_t before = said(); std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(3s);
    const size_t now = said();
    if (now == before) break;
    before = now;
  }

  const fs::path dump_dir = dir.path() / "dump";
  const std::set<std::string> whole_dump = {"640-480_cloudpoint.ply", "640-480_depth.raw", "640-480_IR.raw"};
  std::map<int, std::set<std::string>> named[2];
  std::set<std::string> written;
  for (int i = 0; i < 2; ++i) {
    const std::string out = programs[i]->out();
    EXPECT_EQ(out.find("dump failed"), std::string::npos) << "program " << i + 1 << "\n" << tail(out);
    named[i] = dumps_named(out, dump_dir);
    EXPECT_GE(named[i].size(), 2u) << "program " << i + 1 << " served too few dumps\n" << tail(out);
    for (const auto& [n, files] : named[i]) {
      EXPECT_EQ(files, whole_dump) << "program " << i + 1 << ", dump " << n;
      for (const std::string& f : files) written.insert(std::to_string(n) + "_" + f);
    }
  }
  for (const auto& [n, files] : named[0]) EXPECT_EQ(named[1].count(n), 0u) << "both programs wrote dump " << n;
  std::set<std::string> in_folder;
  for (const auto& entry : fs::directory_iterator(dump_dir)) in_folder.insert(entry.path().filename().string());
  EXPECT_EQ(in_folder, written);
  EXPECT_EQ(joined(unfinished_dump_files(dump_dir)), "");

  for (int i = 0; i < 2; ++i) {
    desktop.run("mousemove --window " + depth_view[i] + " 630 470 key q");
    const int status = programs[i]->wait_exit(120s);
    ASSERT_NE(status, -1) << "key q did not end program " << i + 1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << programs[i]->err();
  }
}

// The X connection broken under the program (a crashed or restarted X server
// does the same): the window backend ends the process. It ends with one line
// and a failure status, never an abort, and no dump file is left cut short.
TEST_F(BoxgaugeSmoke, ALostDisplayConnectionEndsWithOneLineAndAFailureStatus) {
  start("dual");
  press_and_wait("d", "_IR.raw\n", 30s);
  desktop.kill_client("DEPTH");
  const int status = program->wait_exit(60s);
  ASSERT_NE(status, -1) << "still running after its display connection broke\n" << tail(program->out());
  const std::string err = program->err();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << err;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
  const std::string out = program->out();
  const std::string line = "the window system ended the program (display connection lost?)\n";
  ASSERT_GE(out.size(), line.size());
  EXPECT_EQ(out.substr(out.size() - line.size()), line) << tail(out);
  EXPECT_EQ(count_of(out, line), 1u);
  EXPECT_EQ(joined(unfinished_dump_files(dir.path() / "dump")), "");
}

// The user closes the only window (the keys window, in a mode this camera has
// no streams for) with the window manager's close button: it comes back, so
// there is always a window to press the keys in.
TEST_F(BoxgaugeSmoke, ClosingTheLastWindowBringsTheKeysWindowBack) {
  start("dual");
  press_and_wait("b", "   switch640x480\n");
  ASSERT_TRUE(eventually([&] { return desktop.shows("KEYS") && !desktop.shows("DEPTH"); }, 30s));
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> before = desktop.windows("KEYS");
    ASSERT_TRUE(desktop.close("KEYS")) << round;
    EXPECT_TRUE(eventually(
        [&] {
          const std::vector<std::string> now = desktop.windows("KEYS");
          return !now.empty() && now != before;
        },
        30s))
        << round << ": no window left\n" << tail(program->out());
    ASSERT_TRUE(program->running()) << program->err();
  }
  back_to_the_320x240_views();
  quit();
}

// Started in a working folder that has been removed: the dump key says that
// the folder cannot be resolved and writes nothing anywhere (not under the
// filesystem root either).
TEST_F(BoxgaugeSmoke, InAWorkingFolderThatIsGoneADumpIsRefused) {
  const fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  const int gone_fd = ::open(gone.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(gone_fd, 0);
  fs::remove(gone);
  const bool root_dump_before = fs::exists("/dump");
  start("dual", {}, [gone_fd] {
    if (fchdir(gone_fd) != 0) _exit(125);
  });
  ::close(gone_fd);
  const size_t from = program->out().size();
  press_and_wait("d", "dump failed: cannot resolve the working folder (No such file or directory)\n", 30s);
  // A request would be served by the next pass with frames: give it some.
  const int before = last_figures(program->out()).count;
  EXPECT_TRUE(eventually([&] { return last_figures(program->out()).count > before + 2; }, 60s));
  const std::string since = program->out().substr(from);
  EXPECT_EQ(since.find("_640-480_"), std::string::npos) << tail(since);
  EXPECT_EQ(fs::exists("/dump"), root_dump_before);
  quit();
}

// SIGTERM, SIGINT or SIGHUP (the terminal closed) while a dump is being
// written: the program finishes the frame it is on (all three files of the
// dump, whole), quits, says so in one line and ends by the signal. No file is
// left cut short or half-named.
TEST_F(BoxgaugeSmoke, ATerminationSignalDuringADumpFinishesItAndEndsCleanly) {
  const struct {
    int sig;
    const char* line;
  } cases[] = {{SIGTERM, "SIGTERM: the program ends\n"},
               {SIGINT, "SIGINT: the program ends\n"},
               {SIGHUP, "SIGHUP: the program ends\n"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    start("dual");
    const std::string base = (dir.path() / "dump" / (std::to_string(n) + "_640-480")).string();
    ASSERT_TRUE(desktop.press("d"));
    // The point cloud is the first file of a dump; the raw images follow in
    // the same frame step.
    ASSERT_TRUE(eventually([&] { return program->out().find(base + "_cloudpoint.ply\n") != std::string::npos; }, 30s))
        << tail(program->out());
    program->signal(c.sig);
    const int status = program->wait_exit(60s);
    ASSERT_NE(status, -1) << "still running after the signal";
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << program->err();
    EXPECT_EQ(WTERMSIG(status), c.sig);
    const std::string out = program->out();
    ASSERT_GE(out.size(), std::string(c.line).size());
    EXPECT_EQ(out.substr(out.size() - std::string(c.line).size()), c.line) << tail(out);
    for (const char* end : {"_cloudpoint.ply", "_depth.raw", "_IR.raw"}) EXPECT_TRUE(fs::exists(base + end)) << end;
    EXPECT_EQ(joined(unfinished_dump_files(dir.path() / "dump")), "");
    EXPECT_EQ(program->err().find("terminate called"), std::string::npos);
    desktop.park_pointer();
    fs::remove(dir.path() / "out.txt");
    fs::remove(dir.path() / "err.txt");
    ++n;
  }
}

// The reader of the program's output goes away while a dump is written: the
// output is piped into a command that stops at the dump's first file, as in
// `boxgauge | grep -m1 _cloudpoint.ply`. As on a hang-up, the pass finishes
// the dump (its other files too), the program quits and ends by SIGPIPE, and
// no claim or part file is left behind.
TEST_F(BoxgaugeSmoke, AnOutputWhoseReaderIsGoneEndsTheProgramAfterTheDump) {
  if (!on_path("grep")) GTEST_SKIP() << "grep not installed";
  start("dual", {}, [] {
    // Standard output into a pipe that grep reads; grep writes the line it
    // stops at into out.txt. SIGPIPE takes its default action, as in a
    // shell's pipeline.
    int fds[2];
    if (pipe(fds) != 0) _exit(125);
    const pid_t reader = fork();
    if (reader == 0) {
      if (dup2(fds[0], STDIN_FILENO) < 0) _exit(127);
      close(fds[0]);
      close(fds[1]);
      execlp("grep", "grep", "-m1", "_cloudpoint.ply", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (reader < 0 || dup2(fds[1], STDOUT_FILENO) < 0) _exit(125);
    close(fds[0]);
    close(fds[1]);
    ::signal(SIGPIPE, SIG_DFL);
  });
  const std::string base = (dir.path() / "dump" / "0_640-480").string();
  ASSERT_TRUE(desktop.press("d"));
  const int status = program->wait_exit(60s);
  ASSERT_NE(status, -1) << "still running after its reader went away";
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << program->err();
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(program->out(), base + "_cloudpoint.ply\n");
  for (const char* end : {"_cloudpoint.ply", "_depth.raw", "_IR.raw"}) EXPECT_TRUE(fs::exists(base + end)) << end;
  EXPECT_EQ(joined(unfinished_dump_files(dir.path() / "dump")), "");
  EXPECT_EQ(program->err().find("terminate called"), std::string::npos);
}

// A process killed while it writes a dump file (here by the file size limit,
// whose signal cannot be caught as a request to quit) never leaves a file cut
// short under a dump name: the bytes only get the name once they are whole.
TEST_F(BoxgaugeSmoke, AFileCutShortByADeathNeverTakesADumpName) {
  constexpr rlim_t kLimit = 1 << 20;  // above a raw image, below the point cloud
  start("dual", {}, [] {
    // Standard output goes where the limit does not apply; no core file.
    const rlimit size{kLimit, kLimit}, core{0, 0};
    if (std::freopen("/dev/null", "w", stdout) == nullptr || setrlimit(RLIMIT_FSIZE, &size) != 0 ||
        setrlimit(RLIMIT_CORE, &core) != 0) {
      _exit(125);
    }
  });
  ASSERT_TRUE(desktop.press("d"));
  const int status = program->wait_exit(60s);
  ASSERT_NE(status, -1) << "the point cloud was written whole";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  std::vector<std::string> named;
  for (const auto& entry : fs::directory_iterator(dir.path() / "dump")) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') named.push_back(name + " (" + std::to_string(entry.file_size()) + " bytes)");
  }
  EXPECT_EQ(joined(named), "");
}

// A working folder the program may not write into: the dump says that the
// dump folder cannot be made, and why, instead of the files' "No such file or
// directory". (The superuser writes anywhere, so the program runs without
// that power: permission_override.h.)
TEST_F(BoxgaugeSmoke, ADumpFolderThatCannotBeMadeIsSaidWithItsReason) {
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  start("dual", {}, [&] {
    if (chdir(locked.c_str()) != 0) _exit(125);
    if (!kvtest::drop_permission_override()) _exit(124);
  });
  const size_t from = program->out().size();
  const std::string line = "dump failed: cannot create " + (locked / "dump").string() + "/ (Permission denied)\n";
  press_and_wait("d", line, 30s);
  const int before = last_figures(program->out()).count;
  EXPECT_TRUE(eventually([&] { return last_figures(program->out()).count > before + 2; }, 60s));
  const std::string since = program->out().substr(from);
  EXPECT_EQ(count_of(since, "dump failed:"), 1u) << tail(since);
  EXPECT_EQ(since.find("No such file or directory"), std::string::npos) << tail(since);
  EXPECT_FALSE(fs::exists(locked / "dump"));
  // The calibration download's cache cannot be written either, and its line
  // gives the folder's reason, not the missing folder's.
  const std::string cache_line = "calibration cache file cannot be written: " + (locked / "paraments").string() + "/";
  EXPECT_TRUE(eventually([&] { return program->out().find(cache_line) != std::string::npos; }, 60s));
  const std::string out = program->out();
  const size_t at = out.find(cache_line);
  ASSERT_NE(at, std::string::npos) << tail(out);
  const std::string said = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(said.find(" (Permission denied)"), std::string::npos) << said;
  quit();
  fs::permissions(locked, fs::perms::owner_all);
}

#ifdef OSKEN_USB_STANDIN_DIR
// 'd' while the camera sends nothing (unplugged) is answered at once: no dump
// is written, and the user is told to ask again once frames come. A request
// made just before the silence is said goes with it, said the same way,
// rather than wait for a frame that may come much later.
TEST_F(BoxgaugeSmoke, ADumpAskedForWhileTheCameraSendsNothingIsRefusedAtOnce) {
  const fs::path unplug = dir.path() / "unplug";
  start("osken-dual", {{"LD_LIBRARY_PATH", OSKEN_USB_STANDIN_DIR}, {"VT3_SIM_UNPLUG", unplug.string()}});
  expect_the_box(380.0);
  const std::string refused = "dump not written: no frames from the camera (press d again once they come)\n";
  const size_t from = program->out().size();
  unplug_and_wait_for_the_last_frame(unplug);
  ASSERT_NO_FATAL_FAILURE(press_d_until_the_silence(from, "_IR.raw"));
  EXPECT_TRUE(prints_in_order(kSilence, refused, from)) << tail(program->out());

  press_and_wait("d", refused, 5s);
  expect_dumps_in_the_folder(count_of(program->out().substr(from), "_IR.raw"));
  quit();
  EXPECT_EQ(program->out().find("dump not written: no frame came"), std::string::npos) << tail(program->out());
}

// The same in depth-and-colour mode: a dump asked for once the camera has
// stopped waits for a frame, as in depth-and-infrared mode, and is said not
// written when the silence is said; the passes without frames before it do
// not use it up unsaid. (Nothing is printed per frame in this mode, so the
// last frame on its way cannot be seen: a 'd' that one of them served wrote
// its dump, and 'd' is pressed again.)
TEST_F(BoxgaugeSmoke, InColourModeADumpAskedForAfterTheCameraStopsIsSaidNotWritten) {
  const fs::path unplug = dir.path() / "unplug";
  start("osken-dual", {{"LD_LIBRARY_PATH", OSKEN_USB_STANDIN_DIR}, {"VT3_SIM_UNPLUG", unplug.string()}});
  press_and_wait("b", "mapping ");
  ASSERT_TRUE(eventually([&] { return desktop.shows("RGBD") && !desktop.shows("DEPTH") && !desktop.shows("KEYS"); },
                         120s));
  const std::string refused = "dump not written: no frames from the camera (press d again once they come)\n";
  const size_t from = program->out().size();
  std::ofstream(unplug) << "pulled";
  ASSERT_NO_FATAL_FAILURE(press_d_until_the_silence(from, "save rgbd:"));
  EXPECT_TRUE(prints_in_order(kSilence, refused, from)) << tail(program->out());
  quit();
  EXPECT_EQ(program->out().find("dump not written: no frame came", from), std::string::npos) << tail(program->out());
}

// The program quit while a dump still waits for frames: it says that the dump
// was not written.
TEST_F(BoxgaugeSmoke, AtQuitADumpStillWaitingForFramesIsSaidNotWritten) {
  // Keys that reach the window backend within one of its event passes are
  // read as the last of them alone: 'q' comes after the pass that took 'd'.
  const EndingWithADumpWaiting ending = end_with_a_dump_waiting([&] { ASSERT_TRUE(desktop.press("q")); });
  ASSERT_NE(ending.status, -1) << "key q did not end the program";
  EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0) << ending.status << "\n" << program->err();
  EXPECT_NE(ending.since.find("dump not written: no frame came before the program ended\n"), std::string::npos)
      << tail(ending.since);
  expect_dumps_in_the_folder(ending.dumps_said);
}

// The display connection lost while a dump still waits for frames: as at
// 'q', the program says that the dump was not written, then ends with its one
// line and a failure status.
TEST_F(BoxgaugeSmoke, ALostDisplayWithADumpStillWaitingSaysItWasNotWritten) {
  const EndingWithADumpWaiting ending = end_with_a_dump_waiting([&] { desktop.kill_client("DEPTH"); });
  ASSERT_NE(ending.status, -1) << "still running after its display connection broke\n" << tail(program->out());
  ASSERT_TRUE(WIFEXITED(ending.status)) << "status " << ending.status << "\n" << program->err();
  EXPECT_EQ(WEXITSTATUS(ending.status), 1);
  const std::string end =
      "dump not written: no frame came before the program ended\n"
      "the window system ended the program (display connection lost?)\n";
  ASSERT_GE(ending.since.size(), end.size()) << ending.since;
  EXPECT_EQ(ending.since.substr(ending.since.size() - end.size()), end) << tail(ending.since);
  expect_dumps_in_the_folder(ending.dumps_said);
}

// The second model's camera unplugged: each key whose setting or read the
// camera did not answer says so and prints no value it did not read. The
// speckle filter's parameters are kept by the host's reconstruction library,
// not the camera, which still takes and reads them.
TEST_F(BoxgaugeSmoke, AfterAnUnplugEachSettingKeySaysWhatTheCameraRefused) {
  const fs::path unplug = dir.path() / "unplug";
  start("osken-dual", {{"LD_LIBRARY_PATH", OSKEN_USB_STANDIN_DIR}, {"VT3_SIM_UNPLUG", unplug.string()}});
  const size_t from = program->out().size();
  std::ofstream(unplug) << "pulled";
  ASSERT_TRUE(eventually(
      [&] { return program->out().find("no frames from the camera for 3 s", from) != std::string::npos; }, 30s))
      << tail(program->out());
  const struct {
    const char* key;
    std::vector<std::string> lines;  // in this order
    std::string never;               // a value line it must not print
  } cases[] = {
      {"period",
       {"set amp_value: 5\n", "set amp_value refused by the camera\n", "read amp_value refused by the camera\n"},
       "read amp_value: "},
      {"c",
       {"set VT3_OPTION_DEPTH_IMAGE_FILTER refused by the camera\n",
        "read VT3_OPTION_DEPTH_IMAGE_FILTER refused by the camera\n"},
       "VT3_OPTION_DEPTH_IMAGE_FILTER:"},
      {"0", {"set amplititud_threshold refused by the camera\n"}, "set amplititud_threshold = "},
      {"1", {"set median_ksize, median_iterations refused by the camera\n"}, "set median_ksize = "},
      {"2", {"set edge_threshold refused by the camera\n"}, "set edge_threshold = "},
      {"3", {"Set speckle_max_diff = 50speckle_size = 100\n"}, "refused"},
      // The library answers the speckle pair in the reverse order.
      {"comma", {"read SPECKLE_value: 80   40\n"}, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const size_t before = program->out().size();
    press_and_wait(c.key, c.lines.back(), 30s);
    const std::string since = program->out().substr(before);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = since.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << since;
    }
    EXPECT_EQ(since.find(c.never), std::string::npos) << since;
  }
  quit();
}

// The second model's camera unplugged while it streams (the USB library
// stand-in fails every transfer from the moment the switch file exists): the
// program says once that no frames come, refuses the exposure it could not
// send and says that a new start failed; closing the frozen views leaves the
// keys window, and 'q' still quits.
TEST_F(BoxgaugeSmoke, AnUnpluggedCameraIsSaidOnceAndEveryFailureIsReported) {
  const fs::path unplug = dir.path() / "unplug";
  start("osken-dual", {{"LD_LIBRARY_PATH", OSKEN_USB_STANDIN_DIR}, {"VT3_SIM_UNPLUG", unplug.string()}});
  expect_the_box(380.0);
  EXPECT_EQ(program->out().find(kSilence), std::string::npos);

  const size_t from = program->out().size();
  std::ofstream(unplug) << "pulled";
  ASSERT_TRUE(eventually([&] { return program->out().find(kSilence, from) != std::string::npos; }, 30s))
      << tail(program->out());
  std::this_thread::sleep_for(4s);  // long enough to be said again, were it said more than once
  EXPECT_EQ(count_of(program->out().substr(from), kSilence), 1u) << tail(program->out());

  press_and_wait("plus", "exp:1100\n", 30s);
  EXPECT_TRUE(eventually(
      [&] { return program->out().find("exp:1100\nexposure 1100 refused by the camera\n", from) != std::string::npos; },
      10s))
      << tail(program->out());

  for (const char* view : {"DEPTH", "IR"}) EXPECT_TRUE(desktop.close(view)) << view;
  EXPECT_TRUE(
      eventually([&] { return desktop.shows("KEYS") && !desktop.shows("DEPTH") && !desktop.shows("IR"); }, 30s));

  const size_t before_switch = program->out().size();
  press_and_wait("a", "   switch640x480\n", 30s);
  const std::string since = program->out().substr(before_switch);
  EXPECT_NE(since.find("start failed: Open Failed\n"), std::string::npos) << tail(since);
  EXPECT_TRUE(eventually([&] { return desktop.shows("KEYS") && !desktop.shows("DEPTH"); }, 30s));
  quit();
}
#endif
