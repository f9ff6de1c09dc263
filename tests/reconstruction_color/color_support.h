// Shared set-up for the colour-coding and registration tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"
#include "scoped_work_dir.h"

namespace colortest {

// Runs the test inside a fresh temporary directory (Init writes its
// calibration text file and probes "offset.txt" in the working directory).
class ScopedTempDir : public kvtest::ScopedWorkDir {
 public:
  ScopedTempDir() : ScopedWorkDir("kvcolor") {}
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream out(path() / name, std::ios::binary | std::ios::trunc);
    out << content;
  }
};

inline kvapi::ReconstructionImpl* Impl() {
  return static_cast<kvapi::ReconstructionImpl*>(kvapi::Reconstruction::CreateInstance());
}

// A second-model record without lens distortion whose arithmetic is exact:
// depth fx = fy = 512 (corrected by Init to 256), cx = 320, cy = 240; colour
// intrinsics `scale` times the corrected depth ones; identity rotation, zero
// translation and, through otherOffset4, no parallax shift (for centre
// distances of at least 800 mm).
inline kvapi::CalibrationRecord ExactRecord(double scale = 3.0) {
  kvapi::CalibrationRecord r;
  r.serialNumber = "COLORTEST";
  r.depth.fx = r.depth.fy = 512.f;
  r.depth.cx = 320.f;
  r.depth.cy = 240.f;
  r.color.fx = r.color.fy = static_cast<float>(256 * scale);
  r.color.cx = static_cast<float>(320 * scale);
  r.color.cy = static_cast<float>(240 * scale);
  r.otherOffset2[0] = r.otherOffset2[4] = r.otherOffset2[8] = 1.f;
  r.otherOffset4Count = 6;  // no deltas, split 0, shift 0, 0 pixels per mm
  return r;
}

constexpr int kColorWidth = 1920;
constexpr int kColorHeight = 1080;

// A YUYV image whose pixels differ from each of their neighbours.
inline std::vector<uint8_t> PositionCodedYuyv(int width = kColorWidth, int height = kColorHeight) {
  std::vector<uint8_t> yuyv(static_cast<size_t>(width) * height * 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &yuyv[(static_cast<size_t>(y) * width + x) * 2];
      p[0] = static_cast<uint8_t>(40 + (x * 7 + y * 31) % 170);  // luma, per pixel
      // chroma, per pixel pair: U for the even, V for the odd pixel
      p[1] = static_cast<uint8_t>(x % 2 == 0 ? 100 + ((x / 2) % 7) * 8 : 100 + (y % 5) * 11);
    }
  }
  return yuyv;
}

inline cv::Mat ToBgr(const std::vector<uint8_t>& yuyv, int width = kColorWidth, int height = kColorHeight) {
  cv::Mat bgr;
  cv::cvtColor(cv::Mat(height, width, CV_8UC2, const_cast<uint8_t*>(yuyv.data())), bgr, cv::COLOR_YUV2BGR_YUYV);
  return bgr;
}

}  // namespace colortest
