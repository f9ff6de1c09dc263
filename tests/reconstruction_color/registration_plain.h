// The registration in its plain form, as it was before its per-pixel loops
// were tuned: float undistortion maps handed to cv::remap, an out-of-line
// projection, every YUYV pair converted as a row of its own, and the median
// run over the whole colour grid. The tuned library must give the same bytes;
// the equivalence tests compare the two. It shares with the library only the
// preparation (pose, corrections, centre distance), which was not changed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"

namespace plainreg {

using kvapi::IntrinsicsRecord;
using kvapi::ReconstructionImpl;

constexpr int kDepthWidth = 640;
constexpr int kDepthHeight = 480;
constexpr size_t kDepthPixels = static_cast<size_t>(kDepthWidth) * kDepthHeight;
// Depths below this count as no measurement: they are never projected, and on the colour grid a
// cell holding less than this is a hole that the neighbour fill may overwrite.
constexpr uint16_t kMinProjectedDepth = 10;

// The result of one registration: the outputs as the caller receives them.
struct Registered {
  std::vector<uint8_t> color;
  std::vector<uint16_t> depth;
  int width = 0, height = 0;
};

// Builds the point (rayX*d, rayY*d, d), moves it into the colour camera with the row-major
// rotation r and translation t, and projects it with fx, fy, cx, cy. u and v are written only on
// success. Example: fx = 100, cx = 50, identity pose, rayX = 0.125 and d = 1000 give pu = 62.5, so
// u = 62.
__attribute__((noinline)) inline bool Project(const ReconstructionImpl::ColorProjection& p, float rayX, float rayY,
                                              uint16_t d, int* u, int* v) {
  const double z = d;
  const double x = z * rayX;
  const double y = z * rayY;
  const double xc = p.r[0] * x + p.r[1] * y + p.r[2] * z + p.t[0];
  const double yc = p.r[3] * x + p.r[4] * y + p.r[5] * z + p.t[1];
  const double zc = p.r[6] * x + p.r[7] * y + p.r[8] * z + p.t[2];
  // Written as a negation so that a NaN depth coordinate is rejected along with points on or
  // behind the camera plane.
  if (!(zc > 0)) return false;
  const double pu = xc / zc * p.fx + p.cx;
  const double pv = yc / zc * p.fy + p.cy;
  // Keeps the double-to-long-long casts below in range; NaN and infinity also fail here.
  if (!(std::fabs(pu) < 1e9) || !(std::fabs(pv) < 1e9)) return false;
  // The cast truncates toward zero, so -0.5 becomes row or column 0. The shift is added after
  // truncation and can push a point outside the image.
  const long long iu = static_cast<long long>(pu) + p.shift;
  const long long iv = static_cast<long long>(pv);
  if (iu < 0 || iu >= p.colorWidth || iv < 0 || iv >= p.colorHeight) return false;
  *u = static_cast<int>(iu);
  *v = static_cast<int>(iv);
  return true;
}

inline void ScatterOnColorGrid(const uint16_t* depth, const float* rayX, const float* rayY, size_t count,
                               const ReconstructionImpl::ColorProjection& projection, cv::Mat& grid,
                               const float* viewBounds) {
  // Offsets as {row, column} from the projected pixel. They reach two cells up and left but only
  // one down and right, so the fill runs only when the pixel is at least two cells from every
  // edge.
  static constexpr int kFill[11][2] = {{0, -1}, {-1, 0}, {-1, -1}, {0, 1},   {1, -1}, {-1, 1},
                                       {1, 0},  {1, 1},  {-2, -2}, {0, -2}, {-2, 0}};
  const int w = grid.cols, h = grid.rows;
  for (size_t k = 0; k < count; ++k) {
    const uint16_t d = depth[k];
    if (d < kMinProjectedDepth) continue;
    const float rx = rayX[k], ry = rayY[k];
    if (viewBounds != nullptr &&
        !(viewBounds[0] <= rx && rx <= viewBounds[1] && viewBounds[2] <= ry && ry <= viewBounds[3])) {
      continue;
    }
    int u, v;
    if (!Project(projection, rx, ry, d, &u, &v)) continue;
    // The projected cell is overwritten unconditionally, so when several points land on one cell
    // the last in scan order wins. Neighbours are filled only while they are still holes.
    grid.at<uint16_t>(v, u) = d;
    if (u >= 2 && u < w - 2 && v >= 2 && v < h - 2) {
      for (const auto& o : kFill) {
        uint16_t& cell = grid.at<uint16_t>(v + o[0], u + o[1]);
        if (cell < kMinProjectedDepth) cell = d;
      }
    }
  }
}

inline void UndistortColor(const ReconstructionImpl& impl, const uint8_t* yuyv, int colorWidth, int colorHeight,
                           cv::Mat& undistortedColor) {
  // Wraps the caller's buffer without copying, at two bytes per pixel. The const_cast is needed
  // only because the Mat header takes a non-const pointer.
  const cv::Mat packed(colorHeight, colorWidth, CV_8UC2, const_cast<uint8_t*>(yuyv));
  cv::Mat bgr;
  cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_YUYV);
  // Nearest-neighbour sampling; samples that fall outside the source image become black.
  cv::remap(bgr, undistortedColor, impl.m_colorMapX, impl.m_colorMapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
}

// Bounds of the undistorted depth view in ray coordinates: xmin, xmax, ymin, ymax.
inline void ViewBounds(const ReconstructionImpl& impl, float bounds[4]) {
  const IntrinsicsRecord& di = impl.m_calibration.depth;
  bounds[0] = (0 - di.cx) / di.fx;
  // The upper bounds are the rays through the last column and row, scaled by m_scale.
  bounds[1] = ((kDepthWidth - 1) * static_cast<float>(impl.m_scale) - di.cx) / di.fx;
  bounds[2] = (0 - di.cy) / di.fy;
  bounds[3] = ((kDepthHeight - 1) * static_cast<float>(impl.m_scale) - di.cy) / di.fy;
}

inline Registered OnDepthGrid(const ReconstructionImpl& impl, const uint16_t* depth, const uint8_t* yuyv,
                              int colorWidth, int colorHeight) {
  const cv::Mat depthIn(kDepthHeight, kDepthWidth, CV_16UC1, const_cast<uint16_t*>(depth));
  cv::Mat undistortedDepth;
  // Nearest sampling keeps every output depth a measured value, never a blend of two.
  cv::remap(depthIn, undistortedDepth, impl.m_depthMapX, impl.m_depthMapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));

  ReconstructionImpl::ColorProjection projection;
  impl.PrepareRegistration(undistortedDepth.ptr<uint16_t>(), colorWidth, colorHeight, &projection);
  float b[4];
  ViewBounds(impl, b);

  const uint16_t* ud = undistortedDepth.ptr<uint16_t>();
  std::vector<uint32_t> target;
  std::vector<uint8_t> gathered;
  const size_t colorRowBytes = static_cast<size_t>(colorWidth) * 2;
  for (size_t k = 0; k < kDepthPixels; ++k) {
    const uint16_t d = ud[k];
    if (d < kMinProjectedDepth) continue;
    const float rx = impl.m_rayX[k], ry = impl.m_rayY[k];
    if (!(b[0] <= rx && rx <= b[1] && b[2] <= ry && ry <= b[3])) continue;
    int u, v;
    if (!Project(projection, rx, ry, d, &u, &v)) continue;
    // Looks up the colour maps at the projected pixel. This gives the source pixel in the
    // distorted YUYV frame, so only the pixels that are needed get converted.
    const int sx = cv::saturate_cast<short>(impl.m_colorMapX.at<float>(v, u));
    const int sy = cv::saturate_cast<short>(impl.m_colorMapY.at<float>(v, u));
    // A source outside the frame leaves the pixel black, matching the constant border.
    if (sx < 0 || sx >= colorWidth || sy < 0 || sy >= colorHeight) continue;
    // A YUYV pair starts at an even column and spans four bytes shared by two pixels.
    const uint8_t* pair = yuyv + static_cast<size_t>(sy) * colorRowBytes + static_cast<size_t>(sx & ~1) * 2;
    gathered.insert(gathered.end(), pair, pair + 4);
    // The low 31 bits hold the depth index (at most 307199). Bit 31 records which half of the pair
    // the pixel is.
    target.push_back(static_cast<uint32_t>(k) | (static_cast<uint32_t>(sx & 1) << 31));
  }

  cv::Mat registered = cv::Mat::zeros(kDepthHeight, kDepthWidth, CV_8UC3);
  if (!target.empty()) {
    // Each gathered pair becomes a row of its own with two pixels, so cvtColor converts every pair
    // independently. which*3 then picks the left or right BGR pixel.
    const cv::Mat pairs(static_cast<int>(target.size()), 2, CV_8UC2, gathered.data());
    cv::Mat pairsBgr;
    cv::cvtColor(pairs, pairsBgr, cv::COLOR_YUV2BGR_YUYV);
    uint8_t* out = registered.ptr<uint8_t>();
    for (size_t n = 0; n < target.size(); ++n) {
      const size_t k = target[n] & 0x7fffffffu;
      const size_t which = target[n] >> 31;
      std::memcpy(out + k * 3, pairsBgr.ptr<uint8_t>(static_cast<int>(n)) + which * 3, 3);
    }
  }
  cv::Mat colorOut;
  // The registered colour image goes through the same depth maps a second time before it is
  // returned.
  cv::remap(registered, colorOut, impl.m_depthMapX, impl.m_depthMapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));

  Registered r;
  r.color.assign(colorOut.data, colorOut.data + kDepthPixels * 3);
  r.depth.assign(ud, ud + kDepthPixels);
  r.width = kDepthWidth;
  r.height = kDepthHeight;
  return r;
}

// withViewTest: the ray test of the depth view before projecting, as the test
// build of the library does on this grid.
inline Registered OnColorGrid(const ReconstructionImpl& impl, const uint16_t* depth, const uint8_t* yuyv,
                              int colorWidth, int colorHeight, bool withViewTest) {
  // On this grid the depth is scattered raw, without the undistortion that OnDepthGrid applies,
  // and PrepareRegistration sees the raw depth as well.
  const size_t colorPixels = static_cast<size_t>(colorWidth) * static_cast<size_t>(colorHeight);
  cv::Mat undistorted;
  UndistortColor(impl, yuyv, colorWidth, colorHeight, undistorted);
  ReconstructionImpl::ColorProjection projection;
  impl.PrepareRegistration(depth, colorWidth, colorHeight, &projection);

  float b[4];
  ViewBounds(impl, b);
  cv::Mat grid = cv::Mat::zeros(colorHeight, colorWidth, CV_16UC1);
  // A null bounds pointer turns off the ray test, so every depth of at least 10 is tried.
  ScatterOnColorGrid(depth, impl.m_rayX.get(), impl.m_rayY.get(), kDepthPixels, projection, grid, withViewTest ? b : nullptr);
  cv::Mat filtered;
  // A 5x5 median over the whole grid, holes included.
  cv::medianBlur(grid, filtered, 5);

  Registered r;
  r.color.assign(undistorted.data, undistorted.data + colorPixels * 3);
  r.depth.assign(filtered.ptr<uint16_t>(), filtered.ptr<uint16_t>() + colorPixels);
  r.width = colorWidth;
  r.height = colorHeight;
  return r;
}

}  // namespace plainreg
