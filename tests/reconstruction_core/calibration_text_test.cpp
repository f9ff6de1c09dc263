// The calibration text file that every Init leaves in the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "core_test_support.h"

namespace {

using kvapi::CalibrationRecord;
using kvtest::CleanCalibration;
using kvtest::Impl;

// Builds a record with every written field set to a distinct value, so each line of the
// calibration text can be checked; fields left alone, such as fitting100 and otherOffset5, come
// out as zeros or empty braces.
CalibrationRecord FullRecord() {
  CalibrationRecord c;
  c.serialNumber = "ABC123";
  c.depth.fx = 556.545105f;
  c.depth.fy = 558.206177f;
  c.depth.cx = 315.446808f;
  c.depth.cy = 238.530472f;
  c.depth.k1 = 0.125f;
  c.depth.k2 = -0.25f;
  c.depth.p1 = 0.001f;
  c.depth.p2 = -0.002f;
  c.depth.k3 = 0.5f;
  c.globalOffset80 = 0.5f;
  c.globalOffset100 = -303.f;
  c.wigglingError80Count = 2;
  c.wigglingError80[0] = -17.5f;
  c.wigglingError80[1] = 26.2f;
  c.wigglingError80[2] = 99.f;  // beyond the count
  const float fitting80[6] = {1.5f, -0.25f, 0.125f, 0.f, 0.f, 0.0625f};
  std::copy(fitting80, fitting80 + 6, c.fitting80);
  const float temp80[4] = {0.000012345f, 0.f, 0.f, 1.5f};
  std::copy(temp80, temp80 + 4, c.tempOffset80);
  const float temp100[4] = {-0.5f, 0.25f, 0.f, 2.f};
  std::copy(temp100, temp100 + 4, c.tempOffset100);
  c.depthOffset = -12;
  c.fittingOffset80[0] = 0.25f;
  c.fittingOffset80[5] = -1.f;
  c.color.fx = 948.5f;
  c.color.fy = 944.25f;
  c.color.cx = 983.75f;
  c.color.cy = 575.125f;
  c.color.k1 = -0.09375f;
  c.otherOffset2[0] = c.otherOffset2[4] = c.otherOffset2[8] = 1.f;
  c.otherOffset3[0] = -25.5f;
  c.otherOffset3[1] = 0.75f;
  c.otherOffset3[2] = 3.f;
  c.otherOffset4Count = 3;
  c.otherOffset4[0] = 0.5f;
  c.otherOffset4[1] = -0.25f;
  c.otherOffset4[2] = 2.f;
  return c;
}

const char kGolden[] =
    "cameraMatrix = { 556.545105,0,315.446808,0,558.206177,238.530472,0,0,1}\n"
    "distCoeffs= { 0.125000,-0.250000,0.001000,-0.002000,0.500000}\n"
    "globalOffset80 = { 0.500000}\n"
    "globalOffset100 = { -303.000000}\n"
    "wigglingError80 = { -17,26}\n"
    "wigglingError100 = { }\n"
    "fitting80 = { 1.500000,-0.250000,0.125000,0.000000,0.000000,0.062500}\n"
    "fitting100 = { 0.000000,0.000000,0.000000,0.000000,0.000000,0.000000}\n"
    "tempOffset80 = { 0.000012345,0.000000000,0.000000000,1.500000000}\n"
    "tempOffset100 = { -0.500000000,0.250000000,0.000000000,2.000000000}\n"
    "serialNumber = { ABC123 }\n"
    "depthOffset = { -12 }\n"
    "fittingOffset80 = {0.250000,0.000000,0.000000,0.000000,0.000000,-1.000000}\n"
    "fittingOffset100 = {0.000000,0.000000,0.000000,0.000000,0.000000,0.000000}\n"
    "otherOffset1 = {948.500000,944.250000,983.750000,575.125000,-0.093750,0.000000,0.000000,0.000000,0.000000}\n"
    "otherOffset2 = {1.000000000,0.000000000,0.000000000,0.000000000,1.000000000,0.000000000,0.000000000,"
    "0.000000000,1.000000000}\n"
    "otherOffset3 = {-25.500000,0.750000,3.000000}\n"
    "otherOffset4 = {0.500000,-0.250000,2.000000}\n"
    "otherOffset5 = {}\n"
    "MIRELStreamType::KV_TOF_D\n";

TEST(CalibrationText, InitWritesTheFileByteForByte) {
  kvtest::TempWorkDir dir;
  ASSERT_EQ(Impl().Init(kvapi::MIREL, kvapi::KV_TOF_D, FullRecord(), 640, 480), 0);
  // Init leaves exactly one entry in the fresh directory, the text file named after the serial.
  EXPECT_EQ(dir.EntryCount(), 1u);
  EXPECT_EQ(dir.Read("paraments_calibABC123.txt"), kGolden);
}

TEST(CalibrationText, SecondInitReplacesTheContent) {
  kvtest::TempWorkDir dir;
  ASSERT_EQ(Impl().Init(kvapi::MIREL, kvapi::KV_TOF_D, FullRecord(), 640, 480), 0);
  // OSKEN_TOF fixtures carry fx = fy = 380, so only fx is out of bounds here.
  CalibrationRecord c = CleanCalibration(kvapi::OSKEN_TOF, "ABC123");
  c.depth.fx = 200.f;  // corrected to 400 before it is written
  // Same serial, so the same file name: the second Init must overwrite the file rather than append
  // to it.
  ASSERT_EQ(Impl().Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_S, c, 640, 480), 0);
  const std::string text = dir.Read("paraments_calibABC123.txt");
  // rfind at position 0 matches only at the start, so the file must begin with the corrected
  // matrix, fx 400 and fy 380 on the diagonal.
  EXPECT_EQ(text.rfind("cameraMatrix = { 400.000000,0,320.000000,0,380.000000,240.000000,0,0,1}\n", 0), 0u);
  const std::string tail = "otherOffset5 = {}\nOSKEN_TOFStreamType::KV_TOF_S\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Twenty newlines are nineteen key lines plus the stream line, with nothing left over from the
  // first Init.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

// Device types 1 and 2 both name MIREL and type 4 names OSKEN_TOF, while mode 4 names KV_TOF_D and
// mode 5 names KV_TOF_S; every case overwrites the same file for serial "L".
TEST(CalibrationText, LastLineNamesModelAndStreamMode) {
  kvtest::TempWorkDir dir;
  const struct {
    int type, mode;
    const char* line;
  } cases[] = {{1, 5, "MIRELStreamType::KV_TOF_S"},
               {4, 4, "OSKEN_TOFStreamType::KV_TOF_D"},
               {2, 4, "MIRELStreamType::KV_TOF_D"},
               {4, 5, "OSKEN_TOFStreamType::KV_TOF_S"}};
  for (const auto& k : cases) {
    ASSERT_EQ(Impl().Init(k.type, k.mode, CleanCalibration(k.type, "L"), 640, 480), 0);
    const std::string text = dir.Read("paraments_calibL.txt");
    // The leading "}\n" ties the last line to the close of the otherOffset5 line, so any extra
    // line in between fails.
    const std::string expected = std::string("}\n") + k.line + "\n";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << k.type << "/" << k.mode;
  }
}

TEST(CalibrationText, EmptySerialNumberGivesTheBareName) {
  kvtest::TempWorkDir dir;
  // The file name is the prefix and extension alone, and the serial line keeps its two spaces
  // around nothing.
  ASSERT_EQ(Impl().Init(1, 4, CleanCalibration(1, ""), 640, 480), 0);
  const std::string text = dir.Read("paraments_calib.txt");
  EXPECT_NE(text.find("\nserialNumber = {  }\n"), std::string::npos);
}

TEST(CalibrationText, SerialsThatAreNoPlainFileNameWriteNoFile) {
  // Parent references, path separators of either kind, a drive-like colon, a double dot inside a
  // name, an embedded zero byte, control characters and DEL are all refused.
  const std::string bad[] = {"../evil",  "a/b",  "/abs",         "a\\b", "C:x", "x..y", "..",
                             std::string("a\0b", 3), "a\nb", "tab\there", std::string("\x7f"), "\x1b[31m"};
  for (const std::string& serial : bad) {
    kvtest::TempWorkDir dir;
    SCOPED_TRACE(::testing::PrintToString(serial));
    EXPECT_FALSE(kvapi::ReconstructionImpl::IsSafeSerialNumber(serial));
    EXPECT_EQ(Impl().Init(1, 4, CleanCalibration(1, serial), 640, 480), 0);  // Init itself succeeds
    // A refused serial only skips the file: nothing is created, and the stored record keeps the
    // serial as given.
    EXPECT_EQ(dir.EntryCount(), 0u);
    EXPECT_EQ(Impl().m_calibration.serialNumber, serial);
  }
  // Letters, digits, hyphen, underscore, a single inner dot and bytes above 127 are accepted.
  for (const std::string good : {"SN-01_a.b", "A1B2C3", "\xe5\xba\x8f"}) {
    EXPECT_TRUE(kvapi::ReconstructionImpl::IsSafeSerialNumber(good)) << good;
  }
}

// Lines of WriteCalibration's output, by key.
std::string LineOf(const std::string& text, const std::string& key) {
  // Returns the first line that starts with key, without its newline, or an empty string when no
  // line matches.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

TEST(WriteCalibration, CountsAreLimitedToTheArrays) {
  CalibrationRecord c;
  // Count 200 is cut to 128 and 300 to 256, while -5 and the smallest int give no entries at all.
  c.wigglingError80Count = 200;
  c.wigglingError100Count = -5;
  c.otherOffset4Count = 300;
  c.otherOffset5Count = std::numeric_limits<int>::min();
  for (int i = 0; i < 256; ++i) c.wigglingError80[i] = static_cast<float>(i);
  std::stringstream out;
  Impl().WriteCalibration(out, c);
  const std::string text = out.str();
  // WriteCalibration alone writes nineteen lines; the model and stream line in the file comes from
  // Init.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  const std::string w80 = LineOf(text, "wigglingError80 = { ");
  // 128 values, 0 through 127, give 127 commas and end in 127.
  EXPECT_EQ(std::count(w80.begin(), w80.end(), ','), 127);
  EXPECT_EQ(w80.substr(w80.size() - 5), ",127}");
  EXPECT_EQ(LineOf(text, "wigglingError100 = { "), "wigglingError100 = { }");
  const std::string o4 = LineOf(text, "otherOffset4 = {");
  EXPECT_EQ(std::count(o4.begin(), o4.end(), ','), 255);
  EXPECT_EQ(LineOf(text, "otherOffset5 = {"), "otherOffset5 = {}");
}

TEST(WriteCalibration, WholeNumbersAreTruncatedTowardZero) {
  CalibrationRecord c;
  c.wigglingError80Count = 6;
  const float values[6] = {-17.5f, 26.2f, -0.5f, 3e9f, 1e20f, -1e20f};
  std::copy(values, values + 6, c.wigglingError80);
  c.wigglingError100Count = 1;
  c.wigglingError100[0] = std::numeric_limits<float>::quiet_NaN();
  std::stringstream out;
  Impl().WriteCalibration(out, c);
  // Truncation toward zero turns -0.5 into 0 with no sign, and values past the int range are
  // printed in full: 3e9 as 3000000000 and 1e20f as the exact value the float holds.
  EXPECT_EQ(LineOf(out.str(), "wigglingError80 = { "),
            "wigglingError80 = { -17,26,0,3000000000,100000002004087734272,-100000002004087734272}");
  // NaN has no whole-number form, so only the presence of "nan" in the line is checked.
  EXPECT_NE(LineOf(out.str(), "wigglingError100 = { ").find("nan"), std::string::npos);
}

}  // namespace
