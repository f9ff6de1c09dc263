// Dump folder, file names and the bytes of raw, PLY and BMP dumps.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "dumps.h"
#include "fakes.h"
#include "file_contents.h"
#include "permission_override.h"
#include "scoped_work_dir.h"

namespace fs = std::filesystem;
using namespace boxgauge;

namespace {

using kvtest::file_contents;

class DumpTest : public fakes::AppTest {};

}  // namespace

TEST_F(DumpTest, MakeDirsCreatesOnlyPrefixesEndingInSeparator) {
  EXPECT_EQ(make_dirs("a/b/c"), 0);
  EXPECT_TRUE(fs::is_directory("a"));
  EXPECT_TRUE(fs::is_directory("a/b"));
  EXPECT_FALSE(fs::exists("a/b/c"));

  // Everything already there: nothing new, success.
  const auto before = std::distance(fs::recursive_directory_iterator("."), fs::recursive_directory_iterator());
  EXPECT_EQ(make_dirs("a/b/"), 0);
  EXPECT_EQ(make_dirs((dir_ / "a/").string()), 0);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator("."), fs::recursive_directory_iterator()), before);

  // The dump folder of a working directory, absolute path.
  const std::string dd = dump_dir_for((dir_ / "w1").string());
  EXPECT_EQ(dd, (dir_ / "w1").string() + "/dump/");
  EXPECT_EQ(make_dirs(dd), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "w1" / "dump"));

  // Paths far longer than any fixed buffer work the same.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "segment_" + std::to_string(i) + "/";
  EXPECT_EQ(make_dirs(deep), 0);
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(DumpTest, MakeDirsFailsWhereAFileBlocksThePath) {
  std::ofstream("blocker") << "x";
  EXPECT_EQ(make_dirs("blocker/sub/"), -1);
  EXPECT_FALSE(fs::exists("blocker/sub"));
  EXPECT_EQ(make_dirs(""), 0);
  // The first prefix that could not be made, and why.
  std::string failure;
  EXPECT_EQ(make_dirs("made/blocker/sub/", &failure), 0);
  EXPECT_EQ(failure, "");
  std::ofstream("made/blocker/file") << "x";
  EXPECT_EQ(make_dirs("made/blocker/file/sub/", &failure), -1);
  EXPECT_EQ(failure, "cannot create made/blocker/file/ (File exists)");
}

TEST_F(DumpTest, WorkDirIsTheCurrentDirectory) {
  EXPECT_EQ(fs::path(get_work_dir()), fs::current_path());
}

TEST_F(DumpTest, FileNames) {
  EXPECT_EQ(ir_dump_base(0, 640, 480) + "_cloudpoint.ply", "0_640-480_cloudpoint.ply");
  EXPECT_EQ(ir_dump_base(1, 320, 240) + "_IR.raw", "1_320-240_IR.raw");
  EXPECT_EQ(rgbd_dump_base(7, 640, 480, 1700000123) + "_rgb.bmp", "7_640x480-1700000123_rgb.bmp");
  // The paths of the dump being served: its number, in the state's folder.
  state.dump_count = 3;
  EXPECT_EQ(ir_dump_path(state, IrDumpFile::kPointCloud, 640, 480), dump("3_640-480_cloudpoint.ply").string());
  EXPECT_EQ(ir_dump_path(state, IrDumpFile::kDepth, 320, 240), dump("3_320-240_depth.raw").string());
  EXPECT_EQ(ir_dump_path(state, IrDumpFile::kInfrared, 640, 480), dump("3_640-480_IR.raw").string());
}

// The free-number search reads the number of every name the dumps are given,
// so that no file of an earlier dump is ever taken for a free number.
TEST_F(DumpTest, EveryDumpFileTakesItsNumber) {
  state.dump_count = 12;
  const std::string paths[] = {
      ir_dump_path(state, IrDumpFile::kPointCloud, 640, 480), ir_dump_path(state, IrDumpFile::kDepth, 640, 480),
      ir_dump_path(state, IrDumpFile::kInfrared, 320, 240),   state.dump_dir + rgbd_dump_base(12, 64, 48, 9) + "_rgb.bmp",
  };
  for (const std::string& path : paths) {
    fs::remove_all(dir_ / "dump");
    fs::create_directory(dir_ / "dump");
    std::ofstream(path) << "x";
    EXPECT_EQ(first_free_dump_number(state.dump_dir, 12), 13) << path;
    EXPECT_EQ(first_free_dump_number(state.dump_dir, 11), 11) << path;
  }
}

TEST_F(DumpTest, RawFileHoldsTheSamplesLittleEndian) {
  for (auto [w, h, bytes] : {std::tuple{640, 480, 614400}, std::tuple{320, 240, 153600}}) {
    std::vector<uint16_t> s(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint16_t>(i * 7919u);
    const fs::path p = dump(ir_dump_base(0, w, h) + "_depth.raw");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(save_raw(p.string(), s.data(), w, h));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), p.string() + "\n");
    const std::string data = file_contents(p);
    ASSERT_EQ(data.size(), static_cast<size_t>(bytes));
    for (size_t i : {size_t{0}, size_t{1}, s.size() / 2, s.size() - 1}) {
      EXPECT_EQ(static_cast<uint8_t>(data[2 * i]), s[i] & 0xff);
      EXPECT_EQ(static_cast<uint8_t>(data[2 * i + 1]), s[i] >> 8);
    }
  }
}

namespace {

// Why a dump file cannot be written: a folder to write into, made so, and the
// reason the error line gives.
struct UnwritableCase {
  const char* what;
  std::function<std::string(const fs::path& dir)> prepare;  // returns the folder to write into
  const char* reason;
};

std::vector<UnwritableCase> unwritable_cases() {
  return {
      {"folder missing", [](const fs::path& d) { return (d / "missing").string() + "/"; }, "No such file or directory"},
      {"dump is a file",
       [](const fs::path& d) {
         std::ofstream(d / "plain") << "x";
         return (d / "plain").string() + "/";
       },
       "Not a directory"},
  };
}

}  // namespace

// A dump file that cannot be written is named in an error line, with no
// success line.
TEST_F(DumpTest, RawAndPlyFilesThatCannotBeWrittenAreReportedAsErrors) {
  std::vector<uint16_t> s(12, 5);
  std::vector<float> v(36, 1.0f);
  for (const UnwritableCase& c : unwritable_cases()) {
    const std::string dir = c.prepare(dir_);
    for (const std::string name : {"0_4-3_depth.raw", "0_4-3_cloudpoint.ply"}) {
      const std::string p = dir + name;
      testing::internal::CaptureStdout();
      const bool written = name.find(".raw") != std::string::npos ? save_raw(p, s.data(), 4, 3) : save_ply(v.data(), 4, 3, p);
      EXPECT_FALSE(written) << c.what;
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "dump failed: cannot write " + p + " (" + c.reason + ")\n")
          << c.what;
      EXPECT_FALSE(fs::exists(p)) << c.what;
    }
  }
  testing::internal::CaptureStdout();
  EXPECT_FALSE(save_raw(dump("null.raw").string(), nullptr, 4, 3));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "dump failed: cannot write " + dump("null.raw").string() + " (no image data)\n");
}

// The superuser writes into read-only folders, so the dump runs in a child
// process without that power (permission_override.h).
TEST_F(DumpTest, ReadOnlyFolderIsReportedAsAnError) {
  fs::permissions(dir_ / "dump", fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<uint16_t> s(12, 5);
  const std::string p = dump("0_4-3_IR.raw").string();
  const kvtest::ScopedTempDir out_dir("boxgauge_ro");
  const fs::path out_file = out_dir.path() / "out.txt";
  const pid_t child = fork();
  if (child == 0) {
    if (std::freopen(out_file.c_str(), "w", stdout) == nullptr) _exit(3);
    if (!kvtest::drop_permission_override()) _exit(2);
    const bool written = save_raw(p, s.data(), 4, 3);
    std::fflush(stdout);
    _exit(written ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  fs::permissions(dir_ / "dump", fs::perms::owner_all);
  const std::string out = file_contents(out_file);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the permission override cannot be dropped";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "dump failed: cannot write " + p + " (Permission denied)\n");
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(DumpTest, AnExistingFileIsNeverReplaced) {
  std::vector<uint16_t> s(12, 5);
  std::vector<float> v(36, 1.0f);
  cv::Mat img(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  const std::string dir = dump("").string();
  for (const char* name : {"0_4-3_depth.raw", "0_4-3_cloudpoint.ply", "5_4x3-9_depth.raw", "5_4x3-9_rgb.bmp",
                           "5_4x3-9_rgbd_result.bmp"}) {
    std::ofstream(dir + name) << "earlier";
  }
  testing::internal::CaptureStdout();
  EXPECT_FALSE(save_raw(dir + "0_4-3_depth.raw", s.data(), 4, 3));
  EXPECT_FALSE(save_ply(v.data(), 4, 3, dir + "0_4-3_cloudpoint.ply"));
  save_rgbd_files(dir, 5, 9, s.data(), img, img, 4, 3);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* name : {"0_4-3_depth.raw", "0_4-3_cloudpoint.ply", "5_4x3-9_depth.raw", "5_4x3-9_rgb.bmp",
                           "5_4x3-9_rgbd_result.bmp"}) {
    EXPECT_EQ(file_contents(dir + name), "earlier") << name;
    EXPECT_NE(out.find("dump failed: cannot write " + dir + name + " (File exists)\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("save "), std::string::npos) << out;
}

// Whatever becomes of a write, the folder holds only whole dump files under
// their names: the hidden name a file is written under goes once the file has
// its name, or when it cannot have it.
TEST_F(DumpTest, AWriteLeavesNothingButTheDumpFile) {
  std::vector<uint16_t> s(12, 5);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(save_raw(dump("0_4-3_depth.raw").string(), s.data(), 4, 3));
  EXPECT_FALSE(save_raw(dump("0_4-3_depth.raw").string(), s.data(), 4, 3));  // name taken
  EXPECT_FALSE(save_raw(dump("0_4-3_IR.raw").string(), nullptr, 4, 3));      // nothing to write
  testing::internal::GetCapturedStdout();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "dump")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"0_4-3_depth.raw"});
  EXPECT_EQ(file_contents(dump("0_4-3_depth.raw")).size(), 24u);
}

namespace {
struct FreeNumberCase {
  std::vector<std::string> files;
  int from;
  int expected;
};
}  // namespace

TEST_F(DumpTest, TheNextDumpSkipsNumbersWhoseFilesExist) {
  const FreeNumberCase cases[] = {
      {{}, 0, 0},
      {{"0_640-480_depth.raw"}, 0, 1},
      // Any file of a number takes it, whatever its size, mode or kind.
      {{"0_640-480_IR.raw", "1_320-240_cloudpoint.ply", "2_640x480-1700000000_rgb.bmp"}, 0, 3},
      {{"0_640-480_IR.raw", "2_640-480_IR.raw"}, 0, 1},
      {{"0_640-480_IR.raw", "2_640-480_IR.raw"}, 1, 1},
      {{"7_640-480_IR.raw"}, 7, 8},
      // Names of another form take no number.
      {{"notes.txt", "0.raw", "x_0_a", "-1_640-480_IR.raw", "12a_640-480_IR.raw"}, 0, 0},
  };
  for (const FreeNumberCase& c : cases) {
    fs::remove_all(dir_ / "dump");
    fs::create_directory(dir_ / "dump");
    for (const std::string& f : c.files) std::ofstream(dump(f)) << "x";
    EXPECT_EQ(first_free_dump_number(dump("").string(), c.from), c.expected) << testing::PrintToString(c.files);
  }
  // A folder that cannot be read: the number as it stands.
  EXPECT_EQ(first_free_dump_number((dir_ / "gone").string() + "/", 4), 4);
}

// A number is held by one claim at a time, and a claim never takes a number
// that has files, nor one a claim blocks (a writer's still running, or one
// left by a writer that died); given back, a number without files is free.
TEST_F(DumpTest, AClaimHoldsANumberNoOtherClaimOrFileHas) {
  const std::string dir = dump("").string();
  {
    DumpClaim first(dir, 0);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.number(), 0);
    EXPECT_TRUE(fs::exists(dump(".0.claim")));
    DumpClaim second(dir, 0);
    EXPECT_EQ(second.number(), 1);
    std::ofstream(dump("0_640-480_IR.raw")) << "x";
  }
  EXPECT_FALSE(fs::exists(dump(".0.claim")));  // given back
  EXPECT_FALSE(fs::exists(dump(".1.claim")));
  EXPECT_EQ(DumpClaim(dir, 0).number(), 1);  // 0 has a file; 1 none
  std::ofstream(dump(".1.claim")) << "";     // left by a writer that died
  EXPECT_EQ(DumpClaim(dir, 0).number(), 2);

  // Where no claim can be made, the free number all the same, unclaimed; the
  // dead writer's claim still keeps 1 from being used. (The superuser writes
  // anywhere: the claim is tried in a child process without that power,
  // permission_override.h.)
  fs::permissions(dir_ / "dump", fs::perms::owner_read | fs::perms::owner_exec);
  const pid_t child = fork();
  if (child == 0) {
    if (!kvtest::drop_permission_override()) _exit(2);
    const DumpClaim unwritable(dir, 0);
    std::fprintf(stderr, "held %d, number %d\n", unwritable.held() ? 1 : 0, unwritable.number());
    _exit(!unwritable.held() && unwritable.number() == 2 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  fs::permissions(dir_ / "dump", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the permission override cannot be dropped";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "held, or not the free number 2 (the child said which)";
  const DumpClaim gone((dir_ / "gone").string() + "/", 4);
  EXPECT_FALSE(gone.held());
  EXPECT_EQ(gone.number(), 4);
}

// Writers in several processes, each claiming from 0 again and again (as
// programs started one after another in one folder do), each writing three
// files under the number it holds: every number carries the three files of
// one writer, and no writer's dump is lost.
TEST_F(DumpTest, WritersInSeveralProcessesNeverShareANumber) {
  constexpr int kWriters = 6;
  constexpr int kDumps = 40;
  const std::string dir = dump("").string();
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = fork();
    if (child == 0) {
      bool all_written = true;
      for (int d = 0; d < kDumps; ++d) {
        const DumpClaim claim(dir, 0);
        for (const char* end : {"_a", "_b", "_c"}) {
          const std::string name = std::to_string(claim.number()) + "_w" + std::to_string(w) + end;
          all_written = write_new_file(dir + name, name.data(), name.size()).written && all_written;
        }
      }
      _exit(all_written ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer could not write a file";
  }
  std::map<int, std::vector<std::string>> by_number;
  for (const auto& entry : fs::directory_iterator(dir_ / "dump")) {
    const std::string name = entry.path().filename().string();
    by_number[std::stoi(name)].push_back(name.substr(name.find('_')));
  }
  EXPECT_EQ(by_number.size(), size_t{kWriters * kDumps});
  for (auto& [n, files] : by_number) {
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u) << "dump " << n << ": " << testing::PrintToString(files);
    const std::string writer = files[0].substr(0, files[0].rfind('_'));
    EXPECT_EQ(files, (std::vector<std::string>{writer + "_a", writer + "_b", writer + "_c"})) << "dump " << n;
  }
}

TEST_F(DumpTest, PlyFileByteForByte) {
  const int w = 3, h = 3;
  std::vector<float> v(w * h * 3, 99.9f);
  // Row 2 (after the two zeroed rows): truncation toward zero, both signs.
  const float row2[] = {12.7f, -3.9f, 1500.2f, -0.5f, 0.5f, 0.0f, 2147483648.0f, -3e9f, NAN};
  std::copy(std::begin(row2), std::end(row2), v.begin() + 2 * w * 3);
  const fs::path p = dump(ir_dump_base(0, w, h) + "_cloudpoint.ply");
  testing::internal::CaptureStdout();
  save_ply(v.data(), w, h, p.string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), p.string() + "\n");
  const std::string expected =
      "ply\n\t\t\tformat ascii 1.0\n\t\t\telement vertex 9\n\t\t\tproperty float x\n"
      "\t\t\tproperty float y\n\t\t\tproperty float z\n\t\t\telement face 0\n"
      "\t\t\tproperty list uchar int vertex_index\n\t\t\tend_header\n"
      "0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n"
      "12 -3 1500\n0 0 0\n2147483647 -2147483648 0\n";
  EXPECT_EQ(file_contents(p), expected);
}

TEST_F(DumpTest, PlyOfAFullFrame) {
  for (auto [w, h] : {std::pair{640, 480}, std::pair{320, 240}}) {
    std::vector<float> v(static_cast<size_t>(w) * h * 3, 7.0f);
    const std::string header = ply_header(w, h);
    EXPECT_NE(header.find("\t\t\telement vertex " + std::to_string(w * h) + "\n"), std::string::npos);
    const std::string body = ply_body(v.data(), w, h);
    std::istringstream in(body);
    std::string line;
    int n = 0, zeros = 0;
    while (std::getline(in, line)) {
      if (line == "0 0 0") ++zeros;
      else EXPECT_EQ(line, "7 7 7");
      ++n;
    }
    EXPECT_EQ(n, w * h);
    EXPECT_EQ(zeros, 2 * w);
  }
}

TEST_F(DumpTest, RgbdFilesShareOneBase) {
  const int w = 64, h = 48;
  std::vector<uint16_t> depth(w * h);
  for (int i = 0; i < w * h; ++i) depth[i] = static_cast<uint16_t>(i);
  cv::Mat color(h, w, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat masked = cv::Mat::zeros(h, w, CV_8UC3);
  masked(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(1, 2, 3));
  const std::string dir = dump("").string();
  testing::internal::CaptureStdout();
  save_rgbd_files(dir, 3, 1700000000, depth.data(), color, masked, w, h);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string base = dir + "3_64x48-1700000000";
  EXPECT_EQ(out, "save depth:" + base + "_depth.raw  \nsave rgb:" + base + "_rgb.bmp  \nsave rgbd:" + base +
                     "_rgbd_result.bmp  \n");
  const std::string raw = file_contents(base + "_depth.raw");
  ASSERT_EQ(raw.size(), size_t{2 * w * h});
  EXPECT_EQ(0, std::memcmp(raw.data(), depth.data(), raw.size()));
  const cv::Mat rgb = cv::imread(base + "_rgb.bmp", cv::IMREAD_UNCHANGED);
  const cv::Mat res = cv::imread(base + "_rgbd_result.bmp", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(rgb.type(), CV_8UC3);
  ASSERT_EQ(rgb.size(), cv::Size(w, h));
  EXPECT_EQ(cv::norm(rgb, color, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(res, masked, cv::NORM_INF), 0.0);
}

TEST_F(DumpTest, RgbdFilesThatCannotBeWrittenAreReportedAsErrors) {
  std::vector<uint16_t> depth(4, 1);
  cv::Mat img(2, 2, CV_8UC3, cv::Scalar(1, 1, 1));
  for (const UnwritableCase& c : unwritable_cases()) {
    const std::string dir = c.prepare(dir_);
    testing::internal::CaptureStdout();
    save_rgbd_files(dir, 0, 5, depth.data(), img, img, 2, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string base = dir + "0_2x2-5";
    EXPECT_EQ(out, "dump failed: cannot write " + base + "_depth.raw (" + c.reason + ")\n" +
                       "dump failed: cannot write " + base + "_rgb.bmp (" + c.reason + ")\n" +
                       "dump failed: cannot write " + base + "_rgbd_result.bmp (" + c.reason + ")\n")
        << c.what;
  }
  // One file that cannot be made: the others are written and say so.
  const std::string dir = dump("").string();
  testing::internal::CaptureStdout();
  save_rgbd_files(dir, 1, 5, depth.data(), cv::Mat(), img, 2, 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "save depth:" + dir + "1_2x2-5_depth.raw  \ndump failed: cannot write " + dir +
                     "1_2x2-5_rgb.bmp (no image data)\nsave rgbd:" + dir + "1_2x2-5_rgbd_result.bmp  \n");
}
