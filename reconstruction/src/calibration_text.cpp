// The calibration text file: one line per calibration quantity, then the
// camera model and stream mode.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ReconstructionImpl.h"

namespace kvapi {

namespace {

// Formats with a fixed number of decimals; 128 bytes hold even the largest float at nine decimals
// (about fifty characters).
std::string Fixed(float value, int decimals) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(value));
  return buffer;
}

// A float as a whole number, truncated toward zero.
std::string Whole(float value) {
  // long long reaches only about 9.22e18, so larger magnitudes, infinities and NaN go through
  // Fixed with no decimals and come out in printf's own spelling.
  if (std::isfinite(value) && std::fabs(value) < 9.0e18f) {
    return std::to_string(static_cast<long long>(value));
  }
  return Fixed(value, 0);
}

// Comma-separated with no spaces; a negative decimals selects whole numbers, so {1.5, -2.25} with
// kI gives "1,-2", and a count of 0 gives an empty string.
std::string Join(const float* values, int count, int decimals) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += decimals < 0 ? Whole(values[i]) : Fixed(values[i], decimals);
  }
  return text;
}

// The three formats Join accepts as its decimals argument.
constexpr int kF = 6;    // "%f"
constexpr int kF9 = 9;   // nine decimals
constexpr int kI = -1;   // whole number

}  // namespace

// The variable-length arrays are written only up to their counts after ClampCount bounds each
// against its array's maximum, so a bad count in the record does not make Join read past the
// array.
void ReconstructionImpl::WriteCalibration(std::stringstream& out, CalibrationRecord c) {
  const IntrinsicsRecord& d = c.depth;
  float colorValues[kColorIntrinsicsValues];
  ColorIntrinsicsToList(c.color, colorValues);
  const float distortion[5] = {d.k1, d.k2, d.p1, d.p2, d.k3};
  const int wiggling80 = ClampCount(c.wigglingError80Count, kMaxWigglingValues);
  const int wiggling100 = ClampCount(c.wigglingError100Count, kMaxWigglingValues);
  const int other4 = ClampCount(c.otherOffset4Count, kMaxOtherOffsetValues);
  const int other5 = ClampCount(c.otherOffset5Count, kMaxOtherOffsetValues);

  // The 3x3 matrix, row by row: fx,0,cx / 0,fy,cy / 0,0,1.
  out << "cameraMatrix = { " << Fixed(d.fx, kF) << ",0," << Fixed(d.cx, kF) << ",0," << Fixed(d.fy, kF) << ','
      << Fixed(d.cy, kF) << ",0,0,1}\n";
  out << "distCoeffs= { " << Join(distortion, 5, kF) << "}\n";
  out << "globalOffset80 = { " << Fixed(c.globalOffset80, kF) << "}\n";
  out << "globalOffset100 = { " << Fixed(c.globalOffset100, kF) << "}\n";
  out << "wigglingError80 = { " << Join(c.wigglingError80, wiggling80, kI) << "}\n";
  out << "wigglingError100 = { " << Join(c.wigglingError100, wiggling100, kI) << "}\n";
  out << "fitting80 = { " << Join(c.fitting80, 6, kF) << "}\n";
  out << "fitting100 = { " << Join(c.fitting100, 6, kF) << "}\n";
  out << "tempOffset80 = { " << Join(c.tempOffset80, 4, kF9) << "}\n";
  out << "tempOffset100 = { " << Join(c.tempOffset100, 4, kF9) << "}\n";
  // These two go through the stream's default formatting, not Fixed or Whole.
  out << "serialNumber = { " << c.serialNumber << " }\n";
  out << "depthOffset = { " << c.depthOffset << " }\n";
  out << "fittingOffset80 = {" << Join(c.fittingOffset80, 6, kF) << "}\n";
  out << "fittingOffset100 = {" << Join(c.fittingOffset100, 6, kF) << "}\n";
  // otherOffset1 carries the colour intrinsics, flattened by ColorIntrinsicsToList.
  out << "otherOffset1 = {" << Join(colorValues, kColorIntrinsicsValues, kF) << "}\n";
  out << "otherOffset2 = {" << Join(c.otherOffset2, 9, kF9) << "}\n";
  out << "otherOffset3 = {" << Join(c.otherOffset3, 3, kF) << "}\n";
  out << "otherOffset4 = {" << Join(c.otherOffset4, other4, kF) << "}\n";
  out << "otherOffset5 = {" << Join(c.otherOffset5, other5, kF) << "}\n";
}

// Rejects control bytes, DEL, both slashes, the colon and any "..", so the serial cannot name a
// path outside the file name.
bool ReconstructionImpl::IsSafeSerialNumber(const std::string& serial) {
  for (char ch : serial) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f || ch == '/' || ch == '\\' || ch == ':') return false;
  }
  return serial.find("..") == std::string::npos;
}

void ReconstructionImpl::WriteCalibrationFile(int deviceType, int streamMode) {
  // The serial number comes from the camera: it must not lead the file out of
  // the working directory or hold characters a file name cannot carry.
  if (!IsSafeSerialNumber(m_calibration.serialNumber)) return;

  std::stringstream text;
  WriteCalibration(text, m_calibration);
  // The last line joins camera and mode with no separator, e.g. "OSKEN_TOFStreamType::KV_TOF_D";
  // any other device is written as MIREL, any other mode as KV_TOF_S.
  text << (deviceType == OSKEN_TOF ? "OSKEN_TOF" : "MIREL")
       << (streamMode == KV_TOF_D ? "StreamType::KV_TOF_D" : "StreamType::KV_TOF_S");

  const std::filesystem::path file =
      std::filesystem::path(m_workDir) / ("paraments_calib" + m_calibration.serialNumber + ".txt");
  // The whole text is built before the file is opened, so truncation happens only when there is
  // something to write.
  std::ofstream out(file, std::ios::out | std::ios::trunc);
  if (!out) return;  // not an error: Init goes on without the file
  out << text.str() << '\n';
  out.flush();
}

}  // namespace kvapi
