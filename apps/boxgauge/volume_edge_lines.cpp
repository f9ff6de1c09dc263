// Top edge lines, inside the length-and-width step: given four corner points
// on the top-face outline, a straight line is fitted to each edge and
// neighbouring lines are intersected into corners, twice: first on the
// outline itself at mask resolution (coarse_corners), then across each coarse
// edge on the infrared edge image at full resolution, where the strongest
// edge response is searched. Both fits are a RANSAC line search followed by a
// least-squares fit on the best inliers.
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "volume_measurement.h"
#include "volume_shared.h"

using namespace volume_detail;

namespace {

constexpr int kOutlineTrimDivisor = 6;   // a sixth of each outline edge is left off at either end
// The refit samples a coarse edge from 2/10 to below 8/10 of its length.
constexpr float kEdgeSampleFromTenths = 2.0f;
constexpr double kEdgeSampleToTenths = 8.0;
constexpr int kProbeHalfWidth = 20;      // probes 0 to 19 pixels to each side of the edge
constexpr int kLineRansacIterations = 100;
constexpr float kLineInlierDistance = 3.0f;
constexpr int kMinLinePoints = 10;
constexpr double kLineFitAccuracy = 0.01;  // cv::fitLine reps and aeps

// The pixel of strongest response in the edge image (CV_16S, values read as
// unsigned) on the probe line across an edge at `base` with unit normal u:
// the nearest pixels to base, base + u, base - u, base + 2u, base - 2u, ...,
// up to 19 pixels to either side, the first of equal responses winning.
// Pixels on the last row or column are skipped. (0, 0) when no probe reads
// above 0.
cv::Point strongest_edge_point(const cv::Mat& edge_image, const cv::Point2f& base, const cv::Point2f& u) {
  int best = 0;
  cv::Point found(0, 0);
  for (int m = 0; m < kProbeHalfWidth; ++m) {
    for (int sign = 0; sign < 2; ++sign) {
      const float fm = sign == 0 ? static_cast<float>(m) : -static_cast<float>(m);
      const cv::Point q(cv::Point2f(base.x + fm * u.x, base.y + fm * u.y));
      if (q.y >= 0 && q.y < edge_image.rows - 1 && q.x >= 0 && q.x < edge_image.cols - 1) {
        const int value = static_cast<uint16_t>(edge_image.at<int16_t>(q.y, q.x));
        if (value > best) {
          best = value;
          found = q;
        }
      }
    }
  }
  return found;
}

}  // namespace

float VolumeMeasurement::point_line_distance(const cv::Point2f& a, const cv::Point2f& u, const cv::Point2f& p) {
  return std::fabs((p.x - a.x) * u.x + (p.y - a.y) * u.y);
}

bool VolumeMeasurement::fit_edge_lines(const std::vector<int>& idx) {
  coarse_corners.clear();
  const std::vector<cv::Point>& pts = top_rect_contour_points;
  const int m = static_cast<int>(pts.size());
  if (idx.size() != 4 || m == 0) {
    std::cout << "fit_edge_lines needs four corner indices;" << std::endl;
    return false;
  }
  for (int k : idx) {
    if (k < 0 || k >= m) {
      std::cout << "fit_edge_lines needs four corner indices;" << std::endl;
      return false;
    }
  }
  const int a[4] = {idx[0], idx[1], idx[2], idx[3]};
  const int b[4] = {idx[1], idx[2], idx[3], idx[0] + m};
  std::vector<cv::Vec4f> lines(4);
  std::vector<cv::Point> edge;
  for (int j = 0; j < 4; ++j) {
    const int g = b[j] - a[j];
    edge.clear();
    const int trim = g / kOutlineTrimDivisor;
    for (int k = a[j] + trim; k < b[j] - trim; ++k) edge.push_back(pts[k % m]);
    if (!ransac_fitline(edge, lines[j])) return false;
  }
  if (!cal_four_lines_intersection(lines, coarse_corners)) return false;
  // Mask cells to image pixels.
  const float scale = static_cast<float>(kMaskCell);
  for (cv::Point2f& c : coarse_corners) {
    c.x *= scale;
    c.y *= scale;
  }
  return true;
}

bool VolumeMeasurement::refit_edge_lines(std::vector<cv::Vec4f>& lines) {
  if (coarse_corners.size() != 4 || edge_image.empty() || edge_image.cols != width || edge_image.rows != height) {
    std::cout << "refit_edge_lines no edge image;" << std::endl;
    return false;
  }
  // Corners far outside the image come from nearly parallel outline edges; the
  // edge search across them would read nothing but cost a long walk.
  for (const cv::Point2f& c : coarse_corners) {
    if (!finite2(c) || c.x < -width || c.x > 2.0f * width || c.y < -height || c.y > 2.0f * height) {
      std::cout << "refit_edge_lines coarse corners outside the image;" << std::endl;
      return false;
    }
  }
  cv::Point2f c[5] = {coarse_corners[0], coarse_corners[1], coarse_corners[2], coarse_corners[3], coarse_corners[0]};
  float len[4];
  for (int j = 0; j < 4; ++j) {
    const double dx = static_cast<double>(c[j].x) - c[j + 1].x, dy = static_cast<double>(c[j].y) - c[j + 1].y;
    len[j] = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    if (!(len[j] > 0.0f)) {
      std::cout << "refit_edge_lines degenerate coarse edge;" << std::endl;
      return false;
    }
  }
  std::vector<cv::Point> edge;
  for (int j = 0; j < 4; ++j) {
    const cv::Point2f dv = c[j + 1] - c[j];
    const float ulen = std::sqrt(dv.x * dv.x + dv.y * dv.y);
    const cv::Point2f u(-dv.y / ulen, dv.x / ulen);
    edge.clear();
    for (int s = static_cast<int>(kEdgeSampleFromTenths * len[j] / 10.0f);
         static_cast<double>(s) < kEdgeSampleToTenths * len[j] / 10.0; ++s) {
      const float t = static_cast<float>(s) / len[j];
      const cv::Point2f base(c[j].x + t * dv.x, c[j].y + t * dv.y);
      edge.push_back(strongest_edge_point(edge_image, base, u));
    }
    cv::Vec4f line;
    if (!ransac_fitline(edge, line)) return false;
    lines.push_back(line);
  }
  return true;
}

bool VolumeMeasurement::ransac_fitline(const std::vector<cv::Point>& points, cv::Vec4f& line) {
  cv::RNG rng(static_cast<uint32_t>(seed_now()));
  const int n = static_cast<int>(points.size());
  if (n < kMinLinePoints) {
    std::cout << " ransac_fitline points less than 10;" << std::endl;
    return false;
  }
  int best_count = 0;
  cv::Point2f best_p, best_u;
  for (int it = 0; it < kLineRansacIterations; ++it) {
    const int a = rng.uniform(0, n - 1);
    int b = rng.uniform(0, n - 1);
    while (a == b) b = rng.uniform(0, n - 1);
    const cv::Point2f p(points[a]), q(points[b]);
    const cv::Point2f u = line_normal(p, q);
    int count = 0;
    for (const cv::Point& r : points) {
      if (point_line_distance(p, u, cv::Point2f(r)) < kLineInlierDistance) ++count;
    }
    if (count > best_count) {
      best_count = count;
      best_p = p;
      best_u = u;
    }
  }
  if (best_count < kMinLinePoints) {
    std::cout << "ransac_fitline error; " << std::endl;
    return false;
  }
  std::vector<cv::Point> best;
  best.reserve(static_cast<size_t>(best_count));
  for (const cv::Point& r : points) {
    if (point_line_distance(best_p, best_u, cv::Point2f(r)) < kLineInlierDistance) best.push_back(r);
  }
  cv::fitLine(best, line, cv::DIST_L2, 0, kLineFitAccuracy, kLineFitAccuracy);
  return true;
}

bool VolumeMeasurement::cal_four_lines_intersection(const std::vector<cv::Vec4f>& lines,
                                                    std::vector<cv::Point2f>& corners) {
  const size_t n = lines.size();
  for (size_t k = 0; k < 4 && n == 4; ++k) {
    const cv::Vec4f& l1 = lines[k];
    const cv::Vec4f& l2 = lines[(k + 1) % 4];
    const float a1 = l1[1], b1 = -l1[0], c1 = l1[0] * l1[3] - l1[1] * l1[2];
    const float a2 = l2[1], b2 = -l2[0], c2 = l2[0] * l2[3] - l2[1] * l2[2];
    const float den = a2 * b1 - a1 * b2;
    // Parallel or degenerate lines have no corner; the list stays short.
    if (!(den != 0.0f)) continue;
    const float y = (a1 * c2 - a2 * c1) / den;
    const float x = std::fabs(a1) > std::fabs(a2) ? (-c1 - b1 * y) / a1 : (-c2 - b2 * y) / a2;
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    corners.emplace_back(x, y);
  }
  if (corners.size() != 4) {
    std::cout << "cal_four_lines_intersection not equal to 4; " << std::endl;
    return false;
  }
  return true;
}
