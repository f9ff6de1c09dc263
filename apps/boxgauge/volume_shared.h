// What several steps of VolumeMeasurement share; internal to the measurement's
// own sources (volume_*.cpp), not for its callers.
//
// The measurement is split by step, one file each, as an image library splits
// a module by algorithm:
//   volume_measurement.cpp   the object: images, back-projection, measure()
//   volume_plane_fit.cpp     top plane and top face
//   volume_top_corners.cpp   four corner points on the top-face outline
//   volume_edge_lines.cpp    the four top edge lines and their corners
//   volume_length_width.cpp  the corners in 3-D, length and width
//   volume_height.cpp        height and bottom corners
//
// The numbers that steer a step stand at the top of its file. Lengths are
// millimetres, image distances pixels. Each has the type (float or double)
// that its comparison or product is computed in; the results depend on it.
#pragma once

#include <cmath>

#include <opencv2/core.hpp>

namespace volume_detail {

// One top-face mask cell per 4 x 4 pixel block (plane fit, corners, edge lines).
// The plane fit's selections sample one pixel per cell (kSelectionStep).
constexpr int kMaskCell = 4;
// Length, width or height below 5 cm is refused.
constexpr float kMinBoxSide = 50.0f;

// The top-face mask: one cell per kMaskCell x kMaskCell block, covering a last
// partial block as well.
inline cv::Size mask_grid(int w, int h) {
  return cv::Size((w + kMaskCell - 1) / kMaskCell, (h + kMaskCell - 1) / kMaskCell);
}

inline bool finite2(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Unit normal of the line from a to b, single precision.
inline cv::Point2f line_normal(const cv::Point2f& a, const cv::Point2f& b) {
  cv::Point2f u(b.y - a.y, a.x - b.x);
  const float len = std::sqrt(u.x * u.x + u.y * u.y);
  return cv::Point2f(u.x / len, u.y / len);
}

}  // namespace volume_detail
