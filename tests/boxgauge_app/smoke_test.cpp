// Runs the built program against the simulated camera under a virtual X
// server, stopped by a timeout (its keys come from OpenCV windows).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(BoxgaugeSmoke, StartsStreamsAndSurvivesUntilStopped) {
  if (!on_path("xvfb-run") || !on_path("timeout")) GTEST_SKIP() << "xvfb-run or timeout not installed";
  const fs::path old_dir = fs::current_path();
  char tmpl[] = "/tmp/boxgauge_smoke_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::current_path(dir);

  // Under AddressSanitizer the X keyboard library trips the strict string
  // check inside its own strndup; the program's code keeps every other check.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_env =
      std::string("ASAN_OPTIONS='") + (asan != nullptr ? asan : "") + ":strict_string_checks=0' ";
  const std::string cmd = asan_env + std::string("VT3_SIM_CAMERA=dual xvfb-run -a -s '-screen 0 1280x1024x24' timeout -s INT 20 '") +
                          BOXGAUGE_EXE + "' </dev/null >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const int code = WEXITSTATUS(status);
  std::ifstream in("out.txt");
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  std::ifstream ein("err.txt");
  const std::string err((std::istreambuf_iterator<char>(ein)), {});

  EXPECT_EQ(out.rfind("version:", 0), 0u) << out;
  if (out.find("error:") != std::string::npos) {
    // No camera: the program says so and ends by itself with 0.
    EXPECT_EQ(code, 0) << out << err;
    EXPECT_FALSE(fs::exists(dir / "dump"));
  } else {
    // Streaming: it ran until the timeout stopped it (124) without crashing.
    EXPECT_EQ(code, 124) << out << err;
    EXPECT_NE(out.find("support stream:"), std::string::npos) << out;
    EXPECT_NE(out.find("CAMERA NAME: "), std::string::npos) << out;
    // The measurement ran on streamed frames.
    EXPECT_NE(out.find("box_length:"), std::string::npos) << out.substr(0, 4000);
    EXPECT_TRUE(fs::is_directory(dir / "dump"));
  }
  fs::current_path(old_dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(BoxgaugeSmoke, NoCameraEndsWithTheErrorText) {
  const fs::path old_dir = fs::current_path();
  char tmpl[] = "/tmp/boxgauge_nocam_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::current_path(dir);
  // No window is opened on this path, so no display is needed.
  const std::string cmd =
      std::string("VT3_SIM_CAMERA=none timeout 20 '") + BOXGAUGE_EXE + "' </dev/null >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  std::ifstream in("out.txt");
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.rfind("version:", 0), 0u) << out;
  const size_t err = out.find("error:");
  ASSERT_NE(err, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), " \n") << out;  // "error:%s \n" is the last line
  EXPECT_EQ(out.find('\n', err), out.size() - 1) << out;
  EXPECT_EQ(out.find("support stream:"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir / "dump"));
  fs::current_path(old_dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
