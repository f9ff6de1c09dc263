// "offset.txt": parsing of the number list and reading of the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ReconstructionImpl.h"
#include "color_support.h"
#include "scoped_fifo.h"

namespace {

using kvapi::ReconstructionImpl;
using Corrections = ReconstructionImpl::RegistrationCorrections;

TEST(ParseOffsetList, NumberListBetweenTheLastBraces) {
  const struct {
    const char* line;
    std::vector<float> expected;
  } cases[] = {
      {"offset = {1, 2,3}", {1, 2, 3}},
      {"offset={ 1.5 }", {1.5f}},
      {"offset {1,}", {1, 0}},                      // a trailing comma gives a final 0
      {"offset {}", {}},                            // no values
      {"offset {   }", {0}},                        // one blank piece: 0
      {"a{9} offset {1,2} b {-3, 4e2}", {-3, 400}},  // the last "{" and the last "}"
      {"offset {0x10, +2}", {16, 2}},
      {"offset {1, 2\r}", {1, 2}},
      // Loosely written lists read the way atof reads each piece.
      {"offset 1, 2, 3", {0, 2, 3}},          // no "{": from the start of the line
      {"1, -2.5, 3 offset", {1, -2.5f, 3}},   // text behind a number is ignored
      {"offset {1, 2, 3", {1, 2, 3}},         // no "}": to the end of the line
      {"offset = 4, 5}", {0, 5}},             // "}" without "{"
      {"offset 1, 2} {", {}},                 // nothing behind the last "{"
      {"offset {1, 2} 7 {3,", {3, 0}},        // "}" before the last "{" does not count
      {"offset {1, two, 3}", {1, 0, 3}},      // a word reads 0
      {"offset {1 2, 3}", {1, 3}},            // the first number of a piece
      {"offset {1.0f, 2.5f, -3e1mm}", {1, 2.5f, -30}},
      // A piece that is not finite as a float spoils the whole list.
      {"offset {1, nan, 3}", {}},
      {"offset {1, inf}", {}},
      {"offset {1, -infinity}", {}},
      {"offset {1, 1e39}", {}},  // beyond float
      {"offset {1, 1e999}", {}},  // beyond double
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReconstructionImpl::ParseOffsetList(c.line), c.expected) << c.line;
  }
}

bool SameCorrections(const Corrections& a, const Corrections& b) {
  return a.rotate[0] == b.rotate[0] && a.rotate[1] == b.rotate[1] && a.rotate[2] == b.rotate[2] &&
         a.distanceSplit == b.distanceSplit && a.addPixelGlobal == b.addPixelGlobal &&
         a.distance2pixel == b.distance2pixel;
}

Corrections Make(float rx, float ry, float rz, int split, int add, float d2p) {
  Corrections c;
  c.rotate[0] = rx;
  c.rotate[1] = ry;
  c.rotate[2] = rz;
  c.distanceSplit = split;
  c.addPixelGlobal = add;
  c.distance2pixel = d2p;
  return c;
}

TEST(ReadOffsetFile, FileContentsToCorrections) {
  colortest::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const Corrections none;  // the defaults: any "no change" leaves these
  const Corrections good = Make(0.01f, -0.02f, 0.005f, 1500, 5, 0.03f);
  const std::string goodLine = "offset = {0.01, -0.02, 0.005, 1500.9, 5.7, 0.03, 1}";
  const struct {
    const char* name;
    std::string content;
    bool applies;
    Corrections expected;
  } cases[] = {
      {"plain", goodLine + "\n", true, good},
      {"no final newline", goodLine, true, good},
      {"CRLF line ends", "# registration\r\n" + goodLine + "\r\n", true, good},
      {"more than seven values", "offset {0.01, -0.02, 0.005, 1500, 5, 0.03, 1, 77, 88}", true, good},
      {"truncation toward zero", "offset {0, 0, 0, -5.9, -3.2, 0, 1}", true, Make(0, 0, 0, -5, -3, 0)},
      {"last offset line wins", "offset {1, 1, 1, 1, 1, 1, 1}\nnote\n" + goodLine + "\nend\n", true, good},
      {"lines without the word are ignored", goodLine + "\n{0, 0, 0, 9, 9, 9, 1}\n", true, good},
      {"empty file", "", false, none},
      {"no offset line", "{0.01, -0.02, 0.005, 1500, 5, 0.03, 1}\n", false, none},
      {"six values", "offset {0.01, -0.02, 0.005, 1500, 5, 0.03}", false, none},
      {"switch 0.5", "offset {0.01, -0.02, 0.005, 1500, 5, 0.03, 0.5}", false, none},
      {"switch from a trailing comma", "offset {0.01, -0.02, 0.005, 1500, 5, 0.03,}", false, none},
      {"NaN", "offset {nan, 0, 0, 1500, 5, 0.03, 1}", false, none},
      {"huge split", "offset {0, 0, 0, 1e30, 5, 0.03, 1}", false, none},
      {"huge shift", "offset {0, 0, 0, 1500, -3e9, 0.03, 1}", false, none},
      {"huge pixels per mm", "offset {0, 0, 0, 1500, 5, 1e20, 1}", false, none},
      {"rotation beyond half a turn", "offset {4, 0, 0, 1500, 5, 0.03, 1}", false, none},
      {"switch as a word", "offset {0.01, -0.02, 0.005, 1500, 5, 0.03, on}", false, none},
      // Lines written loosely, as existing files have them, still apply.
      {"a word reads 0", "offset {0.01, x, 0.005, 1500, 5, 0.03, 1}", true, Make(0.01f, 0, 0.005f, 1500, 5, 0.03f)},
      {"missing braces", "offset 0.01, -0.02, 0.005, 1500, 5, 0.03, 1", true,
       Make(0, -0.02f, 0.005f, 1500, 5, 0.03f)},
      {"the word at the end", "0.01, -0.02, 0.005, 1500.9, 5.7, 0.03, 1 // offset", true, good},
      {"missing closing brace", "offset {0.01, -0.02, 0.005, 1500, 5, 0.03, 1", true, good},
      {"C float literals", "offset = {0.01f, -0.02f, 0.005f, 1500.9f, 5.7f, 0.03f, 1.0f};", true, good},
      {"units behind numbers", "offset {0.01rad, -0.02rad, 0.005rad, 1500mm, 5px, 0.03, 1}", true, good},
      {"good line then a broken last one", goodLine + "\noffset {0.01, -0.02}\n", false, none},
      {"binary junk", std::string("offset {\0\1\2}", 13) + "\n\xff\xfe", false, none},
  };
  for (const auto& c : cases) {
    dir.Write("offset.txt", c.content);
    Corrections got;
    EXPECT_EQ(ReconstructionImpl::ReadOffsetFile(dir.path().string(), &got), c.applies) << c.name;
    EXPECT_TRUE(SameCorrections(got, c.expected)) << c.name;
  }

  std::filesystem::remove(dir.path() / "offset.txt");
  Corrections got;
  EXPECT_FALSE(ReconstructionImpl::ReadOffsetFile(dir.path().string(), &got)) << "missing file";
  EXPECT_TRUE(SameCorrections(got, none));
  std::filesystem::create_directory(dir.path() / "offset.txt");
  EXPECT_FALSE(ReconstructionImpl::ReadOffsetFile(dir.path().string(), &got)) << "a folder of that name";
  EXPECT_TRUE(SameCorrections(got, none));

  // A named pipe is never opened: the open would wait for a writer.
  std::filesystem::remove(dir.path() / "offset.txt");
  kvtest::ScopedFifo fifo(dir.path() / "offset.txt");
  bool applied = true;
  EXPECT_TRUE(fifo.ReturnsWithin([&] { applied = ReconstructionImpl::ReadOffsetFile(dir.path().string(), &got); },
                                 std::chrono::seconds(20)))
      << "the read waited on the named pipe";
  EXPECT_FALSE(applied);
  EXPECT_TRUE(SameCorrections(got, none));
}

TEST(ReadOffsetFile, FileLargerThanAnySoundOneIsRefusedUnread) {
  // A sound file is a handful of short lines. The registration reopens it
  // for every frame, so one past 64 KiB is not read: one line says so, and
  // the corrections stay as for a missing file. Each file holds a good line
  // and then zeros to its size (a sparse tail, never written).
  colortest::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::filesystem::path file = dir.path() / "offset.txt";
  const struct {
    const char* name;
    std::uintmax_t size;
    bool applies;
  } cases[] = {
      {"64 KiB", 65536, true},
      {"64 KiB and a byte", 65537, false},
      {"2 GiB", std::uintmax_t{2} << 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("offset.txt", "offset = {0.01, -0.02, 0.005, 1500, 5, 0.03, 1}\n");
    std::filesystem::resize_file(file, c.size);
    Corrections got;
    testing::internal::CaptureStdout();
    const bool applied = ReconstructionImpl::ReadOffsetFile(dir.path().string(), &got);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(applied, c.applies);
    if (c.applies) {
      EXPECT_TRUE(SameCorrections(got, Make(0.01f, -0.02f, 0.005f, 1500, 5, 0.03f)));
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_TRUE(SameCorrections(got, Corrections()));
      EXPECT_EQ(printed, file.string() + ": larger than 65536 bytes, ignored\n");
    }
  }
}

TEST(HorizontalShift, CentreDistanceRules) {
  const Corrections defaults;  // split 2000, 10 pixels, 0.025 pixels per mm
  const struct {
    int mean;
    Corrections c;
    int expected;
  } cases[] = {
      {2000, defaults, 10},   // not below the split: the global shift alone
      {5000, defaults, 10},
      {500, defaults, -51},   // trunc((500-800)*0.08+10) = -14, trunc(-1500*0.025-14) = -51
      {1000, defaults, -15},  // trunc(-1000*0.025+10) = -15
      {10, defaults, -39},    // not above 10: only the split rule, trunc(-1990*0.025+10)
      {799, defaults, -21},   // trunc(-0.08+10) = 9, then trunc(-1201*0.025+9)
      {1500, Make(0, 0, 0, 0, 7, 0.5f), 7},       // split 0: the rule never applies
      {1500, Make(0, 0, 0, 65536 + 2000, 0, 1.f), -66036},  // split compared as 16-bit (2000)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReconstructionImpl::HorizontalShift(static_cast<uint16_t>(c.mean), c.c), c.expected)
        << "mean " << c.mean;
  }
}

TEST(CentreDistance, MeanOfTheCentrePixelsAboveTen) {
  std::vector<uint16_t> depth(640 * 480, 0);
  auto at = [&](int r, int c) -> uint16_t& { return depth[r * 640 + c]; };
  int count = -1;
  EXPECT_EQ(ReconstructionImpl::CentreDistance(depth.data(), 640, 480, 2000, &count), 2000);
  EXPECT_EQ(count, 0);
  at(239, 319) = 1000;
  at(241, 321) = 1003;
  at(240, 320) = 10;   // not above 10
  at(238, 320) = 500;  // outside the 3x3 block
  EXPECT_EQ(ReconstructionImpl::CentreDistance(depth.data(), 640, 480, 1234, &count), 1234);  // two: fallback
  EXPECT_EQ(count, 2);
  at(240, 321) = 1001;
  EXPECT_EQ(ReconstructionImpl::CentreDistance(depth.data(), 640, 480, 1234, &count), 1001);  // 3004 / 3
  EXPECT_EQ(count, 3);
  EXPECT_EQ(ReconstructionImpl::CentreDistance(depth.data(), 640, 480, 70000, nullptr), 1001);
  at(240, 321) = 0;
  EXPECT_EQ(ReconstructionImpl::CentreDistance(depth.data(), 640, 480, 70000, nullptr), 70000 - 65536);
}

}  // namespace
