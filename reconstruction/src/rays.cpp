// Ray tables (inverse lens distortion per pixel), undistortion maps and
// Undistort.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"
#include "build_variant.h"

namespace kvapi {

namespace {

// Colour intrinsics of the second model, for records that carry none.
IntrinsicsRecord BuiltInColorIntrinsics() {
  IntrinsicsRecord c;
  c.fx = 948.63586f;
  c.fy = 944.20496f;
  c.cx = 983.40295f;
  c.cy = 575.15253f;
  c.k1 = -0.098268777f;
  c.k2 = 0.014067019f;
  c.p1 = 0.0033607031f;
  c.p2 = 0.001895969f;
  c.k3 = 0.0030464521f;
  return c;
}

bool AllFinite(const IntrinsicsRecord& c) {
  for (float v : {c.fx, c.fy, c.cx, c.cy, c.k1, c.k2, c.p1, c.p2, c.k3}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The float maps and, from them, the same maps rounded for nearest-neighbour
// look-ups (the rounding cv::remap itself applies to float maps).
void BuildMaps(const IntrinsicsRecord& c, cv::Size size, cv::Mat& mapX, cv::Mat& mapY, cv::Mat& nearest) {
  const cv::Matx33f k(c.fx, 0.f, c.cx, 0.f, c.fy, c.cy, 0.f, 0.f, 1.f);
  const cv::Matx<float, 1, 5> distortion(c.k1, c.k2, c.p1, c.p2, c.k3);
  cv::initUndistortRectifyMap(k, distortion, cv::Matx33f::eye(), k, size, CV_32FC1, mapX, mapY);
  cv::Mat unused;
  cv::convertMaps(mapX, mapY, nearest, unused, CV_16SC2, true);
}

}  // namespace

void ReconstructionImpl::BuildRayTables(float* x, float* y, IntrinsicsRecord intrinsics, int selector) {
  const int w = intrinsics.width, h = intrinsics.height;
  if (x == nullptr || y == nullptr || w <= 0 || h <= 0) return;
  const float k1 = intrinsics.k1, k2 = intrinsics.k2, p1 = intrinsics.p1, p2 = intrinsics.p2, k3 = intrinsics.k3;
  const float fx = intrinsics.fx, fy = intrinsics.fy, cx = intrinsics.cx, cy = intrinsics.cy;
  int iterations = 1;
  if (selector == OSKEN_TOF) {
    iterations = 4;
  } else if (selector == MIREL) {
    iterations = kBuild.firstModelRayIterations;
  } else if (selector == 3) {  // the colour camera
    iterations = 20;
  }

  // Fixed-point inversion of the distortion model: each step moves the
  // estimate by the difference between its distorted image and the observed
  // normalised point (x0, y0). Pixels are independent; a row at a time keeps
  // the passes in cache and lets them vectorise.
  std::vector<float> x0(static_cast<size_t>(w));
  for (int j = 0; j < w; ++j) x0[j] = (static_cast<float>(j) - cx) / fx;
  for (int i = 0; i < h; ++i) {
    const float y0 = (static_cast<float>(i) - cy) / fy;
    float* xr = x + static_cast<size_t>(i) * static_cast<size_t>(w);
    float* yr = y + static_cast<size_t>(i) * static_cast<size_t>(w);
    for (int j = 0; j < w; ++j) {
      xr[j] = x0[j];
      yr[j] = y0;
    }
    for (int it = 0; it < iterations; ++it) {
      for (int j = 0; j < w; ++j) {
        const float xc = xr[j], yc = yr[j];
        const float r2 = yc * yc + xc * xc;
        const float u = r2 * k2 * r2 + (r2 * k1 + 1) + r2 * k3 * r2 * r2;
        xr[j] = xc - (2 * p1 * xc * yc + u * xc + (2 * xc * xc + r2) * p2 - x0[j]);
        yr[j] = yc - (2 * p2 * xc * yc + u * yc + (2 * yc * yc + r2) * p1 - y0);
      }
    }
  }
}

void ReconstructionImpl::BuildUndistortMaps(CalibrationRecord calibration) {
  BuildMaps(calibration.depth, cv::Size(m_width, m_height), m_depthMapX, m_depthMapY, m_depthMapNearest);
  if (m_deviceType != OSKEN_TOF) return;

  const IntrinsicsRecord& own = calibration.color;
  const bool ownUsable = own.fx != 0.f && own.fy != 0.f && own.cx != 0.f && own.cy != 0.f && AllFinite(own);
  const IntrinsicsRecord forMaps =
      ownUsable && !kBuild.colorMapsFromBuiltInIntrinsics ? own : BuiltInColorIntrinsics();
  if constexpr (kBuild.buildsProjectionMatrix) BuildProjection(calibration, forMaps);
  const int w = own.width, h = own.height;

  m_colorRayX.reset();
  m_colorRayY.reset();
  if (w > 0 && h > 0) {
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    m_colorRayX.reset(new float[pixels]);
    m_colorRayY.reset(new float[pixels]);
    if (own.fx != 0.f && own.fy != 0.f && AllFinite(own)) {
      BuildRayTables(m_colorRayX.get(), m_colorRayY.get(), own, 3);
    } else {
      // No colour intrinsics: rays of zero rather than divisions by zero.
      std::fill(m_colorRayX.get(), m_colorRayX.get() + pixels, 0.f);
      std::fill(m_colorRayY.get(), m_colorRayY.get() + pixels, 0.f);
    }
    BuildMaps(forMaps, cv::Size(w, h), m_colorMapX, m_colorMapY, m_colorMapNearest);
    m_colorStripeSourceRows = StripeSourceRows(m_colorMapNearest, kColorStripeRows);
  }
}

void ReconstructionImpl::Undistort(const void* src, int width, int height, void* dst, bool depthGrid) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
  const cv::Mat& mapX = depthGrid ? m_depthMapX : m_colorMapX;
  const cv::Mat& mapY = depthGrid ? m_depthMapY : m_colorMapY;
  // Only at the size the maps were built for; before the first Init (or, for
  // the colour grid, without a second-model Init) there are no maps.
  if (mapX.empty() || mapY.empty() || mapX.cols != width || mapX.rows != height || mapY.size() != mapX.size()) {
    return;
  }
  const int type = depthGrid ? CV_16UC1 : CV_16UC3;
  const cv::Mat in(height, width, type, const_cast<void*>(src));
  cv::Mat out;
  cv::remap(in, out, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  std::memcpy(dst, out.data, static_cast<size_t>(width) * static_cast<size_t>(height) * (depthGrid ? 2 : 6));
}

}  // namespace kvapi
