// Length and width, the second step of measure(): four corner points on the
// top-face outline (volume_top_corners.cpp), the edge lines fitted through
// them and intersected into the top corners (volume_edge_lines.cpp), the
// corners lifted onto the top plane, and the four edges measured.
#include <cmath>
#include <iostream>

#include "volume_measurement.h"
#include "volume_shared.h"

using namespace volume_detail;

namespace {

// Opposite edges must agree: L0/L2 and L1/L3 within 0.7 to 1.3, inclusive.
constexpr double kMinOppositeEdgeRatio = 0.7;
constexpr double kMaxOppositeEdgeRatio = 1.3;

}  // namespace

bool VolumeMeasurement::cal_box_length_width() {
  top_corners_2d.clear();
  top_corners_3d.clear();
  edge_lengths.clear();
  std::vector<int> indices;
  if (!find_top_corners(indices)) return false;
  if (!fit_edge_lines(indices)) return false;
  std::vector<cv::Vec4f> lines;
  if (!refit_edge_lines(lines)) return false;
  if (!cal_four_lines_intersection(lines, top_corners_2d)) return false;
  if (!corners_to_3d(top_corners_2d, top_corners_3d, edge_lengths)) return false;
  const float a = (edge_lengths[0] + edge_lengths[2]) / 2;
  const float b = (edge_lengths[1] + edge_lengths[3]) / 2;
  if (a > b) {
    box_length = a;
    box_width = b;
  } else {
    box_length = b;
    box_width = a;
  }
  std::cout << "box_length:   " << box_length << "     box_width:  " << box_width << std::endl;
  if (!(box_length >= kMinBoxSide) || !(box_width >= kMinBoxSide)) {
    std::cout << "box_length or box_width less than 5 cm" << std::endl;
    return false;
  }
  return true;
}

bool VolumeMeasurement::corners_to_3d(const std::vector<cv::Point2f>& corners, std::vector<cv::Point3f>& points,
                                      std::vector<float>& lengths) {
  if (corners.size() != 4) {
    std::cout << "corners_to_3d needs four corners;" << std::endl;
    return false;
  }
  const float ifx = static_cast<float>(1.0 / fx);
  const float ify = static_cast<float>(1.0 / fy);
  const Eigen::Vector3f& n = plane_normal;
  for (int k = 0; k < 4; ++k) {
    const float x = (corners[k].x - cx) * ifx;
    const float y = (corners[k].y - cy) * ify;
    const float t = -plane_d / (n.x() * x + n.y() * y + n.z());
    // The ray must meet the top plane in front of the camera.
    if (!(t > 0.0f) || !std::isfinite(t) || !std::isfinite(x) || !std::isfinite(y)) {
      std::cout << "corners_to_3d ray does not meet the top plane;" << std::endl;
      return false;
    }
    points.emplace_back(x * t, y * t, t);
  }
  for (int k = 0; k < 4; ++k) {
    const cv::Point3f& a = points[k];
    const cv::Point3f& b = points[(k + 1) % 4];
    const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y,
                 dz = static_cast<double>(b.z) - a.z;
    lengths.push_back(static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz)));
  }
  const float r1 = lengths[0] / lengths[2];
  const float r2 = lengths[1] / lengths[3];
  // Written so that a NaN ratio fails.
  const bool ok = r1 >= kMinOppositeEdgeRatio && r1 <= kMaxOppositeEdgeRatio && r2 >= kMinOppositeEdgeRatio &&
                  r2 <= kMaxOppositeEdgeRatio;
  if (!ok) {
    std::cout << "length and width ratio error;" << std::endl;
    return false;
  }
  return true;
}
