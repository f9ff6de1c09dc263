// Runs the built program against the simulated camera on a virtual X server
// with OpenCV's real window backend, presses its keys as a user would (real
// key events through the X server) and checks what it prints and which
// windows it shows. The simulated scene is a 400 x 300 x 200 mm box.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file_contents.h"
#include "scoped_work_dir.h"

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

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A private X server, ended with the test.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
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

 private:
  pid_t pid_ = -1;
  std::string name_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// boxgauge started in the working directory with the simulated camera `camera`
// on `display` and the further variables `env`; standard output and error go
// to files there.
class Program {
 public:
  Program(const fs::path& dir, const std::string& display, const std::string& camera, const Environment& env)
      : dir_(dir) {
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
    const std::string out = run("search --name '^" + title + "$'");
    std::vector<std::string> ids;
    size_t start = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start))
      if (nl > start) ids.push_back(out.substr(start, nl - start));
    return ids;
  }
  bool shows(const std::string& title) const { return !windows(title).empty(); }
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

 private:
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
  void start(const std::string& camera, const Environment& env = {}) {
    program = std::make_unique<Program>(dir.path(), display.name(), camera, env);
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
  void press_and_wait(const std::string& key, const std::string& line) {
    const size_t before = count_of(program->out(), line);
    ASSERT_TRUE(desktop.press(key)) << "no window of the program to press " << key << " in";
    ASSERT_TRUE(eventually([&] { return !program->running() || count_of(program->out(), line) > before; }, 120s))
        << "no \"" << line << "\" after key " << key;
    ASSERT_TRUE(program->running()) << "key " << key << " ended the program:\n" << program->err();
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

  // Back to depth and infrared: the views replace the keys window, and the
  // box is measured again.
  int before = last_figures(program->out()).count;
  press_and_wait("n", "   switch320x240\n");
  EXPECT_TRUE(eventually(
      [&] {
        return last_figures(program->out()).count > before && desktop.shows("DEPTH") && desktop.shows("IR") &&
               !desktop.shows("KEYS");
      },
      120s));

  before = last_figures(program->out()).count;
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

TEST(BoxgaugeNoCamera, EndsWithTheErrorText) {
  kvtest::ScopedWorkDir dir("boxgauge_nocam");
  // No window is opened on this path, so no display is needed.
  const std::string cmd =
      std::string("VT3_SIM_CAMERA=none DISPLAY= timeout 20 '") + BOXGAUGE_EXE + "' </dev/null >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  const std::string out = file_contents("out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.rfind("version:", 0), 0u) << out;
  const size_t err = out.find("error:");
  ASSERT_NE(err, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), " \n") << out;  // "error:%s \n" is the last line
  EXPECT_EQ(out.find('\n', err), out.size() - 1) << out;
  EXPECT_EQ(out.find("support stream:"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path() / "dump"));
}
