// Top corners, the start of the length-and-width step: four corner points
// on the outline of the top face. The farthest pair of outline points is
// either a diagonal of the face, and then the point of each arc between them
// farthest from both is a further corner, or the two ends of one edge, and
// then the other two corners are searched from that edge.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "volume_measurement.h"
#include "volume_shared.h"

using namespace volume_detail;

namespace {

// The farthest outline pair is a diagonal when both side sums exceed 1.1 x
// their distance, or when it splits the outline into two arcs of nearly equal
// point counts (ratio strictly between 0.9 and 1.1).
constexpr double kDiagonalSideRatio = 1.1;
constexpr double kDiagonalCountRatioLow = 0.9;
constexpr double kDiagonalCountRatioHigh = 1.1;

// Euclidean distance of two integer points, in double, stored as float.
float point_dist(const cv::Point& a, const cv::Point& b) {
  const double dx = static_cast<double>(a.x) - b.x;
  const double dy = static_cast<double>(a.y) - b.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

double point_dist_d(const cv::Point& a, const cv::Point& b) {
  const double dx = static_cast<double>(a.x) - b.x;
  const double dy = static_cast<double>(a.y) - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// A top face cut by the image border has no true outline there.
bool touches_border(const std::vector<cv::Point>& outline, cv::Size grid) {
  const int last_col = grid.width - 1;
  const int last_row = grid.height - 1;
  return std::any_of(outline.begin(), outline.end(), [&](const cv::Point& p) {
    return p.x <= 0 || p.y <= 0 || p.x >= last_col || p.y >= last_row;
  });
}

// The four corner candidates of an outline: the farthest pair (first <
// second; among equal distances the pair met first) and, on the arc from
// first to second and on the arc from second round to first, the point with
// the largest sum of distances to both (third and fourth, with those sums).
// An index that was never found stays -1.
struct CornerCandidates {
  int first = -1, second = -1, third = -1, fourth = -1;
  float maxd = 0.0f;  // distance of the farthest pair
  float max1 = 0.0f;  // distance sum of the third
  float max2 = 0.0f;  // distance sum of the fourth
};

// The point of pts[from], ..., pts[to - 1] (indices taken round the outline)
// with the strictly largest sum of distances to pts[first] and pts[second]
// above `best`, which it raises; -1 when none.
int widest_point(const std::vector<cv::Point>& pts, int from, int to, int first, int second, float& best) {
  const int m = static_cast<int>(pts.size());
  int found = -1;
  for (int k = from; k < to; ++k) {
    const int idx = k % m;
    const float s = static_cast<float>(point_dist_d(pts[idx], pts[first]) + point_dist_d(pts[idx], pts[second]));
    if (s > best) {
      best = s;
      found = idx;
    }
  }
  return found;
}

CornerCandidates corner_candidates(const std::vector<cv::Point>& pts) {
  const int m = static_cast<int>(pts.size());
  CornerCandidates c;
  for (int i = 0; i < m - 1; ++i) {
    for (int j = i + 1; j < m; ++j) {
      const float dist = point_dist(pts[i], pts[j]);
      if (dist > c.maxd) {
        c.maxd = dist;
        c.first = i;
        c.second = j;
      }
    }
  }
  if (c.first < 0) return c;
  c.third = widest_point(pts, c.first + 1, c.second, c.first, c.second, c.max1);
  c.fourth = widest_point(pts, c.second + 1, m + c.first, c.first, c.second, c.max2);
  return c;
}

// Whether the farthest pair is a diagonal of the face, said with the figures
// it is judged by.
bool pair_is_diagonal(const CornerCandidates& c, int m) {
  const float ratio1 = c.max1 / c.maxd;
  const float ratio2 = c.max2 / c.maxd;
  const float num_ratio = static_cast<float>(c.second - c.first) / static_cast<float>(m - c.second + c.first);
  std::cout << "maxdistance : " << c.maxd << "     max_distance1:  " << c.max1 << "     max_distance2 : " << c.max2
            << std::endl;
  std::cout << "ratio1: " << ratio1 << "   ratio2:  " << ratio2 << std::endl;
  std::cout << "allnum: " << m << "  num1:  " << c.second - c.first << "  num2: " << m - c.second + c.first
            << std::endl;
  std::cout << "num ratio: " << num_ratio << std::endl;
  const bool diagonal =
      (static_cast<double>(ratio1) > kDiagonalSideRatio && static_cast<double>(ratio2) > kDiagonalSideRatio) ||
      (static_cast<double>(num_ratio) > kDiagonalCountRatioLow &&
       static_cast<double>(num_ratio) < kDiagonalCountRatioHigh);
  std::cout << (diagonal ? "The first two points are diagonal ;" : "The first two points are the edges; ")
            << std::endl;
  return diagonal;
}

void print_indices(const CornerCandidates& c) {
  std::cout << "first :" << c.first << "  second:" << c.second << "  third: " << c.third << "   fourth:" << c.fourth
            << std::endl;
}

}  // namespace

bool VolumeMeasurement::find_top_corners(std::vector<int>& indices) {
  top_rect_corner_points.clear();
  indices.clear();
  const std::vector<cv::Point>& pts = top_rect_contour_points;
  if (pts.empty()) {
    std::cout << "top_rect_contour_points is empty! " << std::endl;
    return false;
  }
  if (touches_border(pts, mask_grid(width, height))) {
    std::cout << "top_rect_contour_points touches the image border;" << std::endl;
    return false;
  }
  CornerCandidates c = corner_candidates(pts);
  if (c.first < 0 || c.third < 0 || c.fourth < 0) {
    std::cout << "find_top_corners outline too short;" << std::endl;
    return false;
  }
  const bool diagonal = pair_is_diagonal(c, static_cast<int>(pts.size()));
  top_rect_corner_points = {pts[c.first], pts[c.second]};
  if (diagonal) {
    top_rect_corner_points.push_back(pts[c.third]);
    top_rect_corner_points.push_back(pts[c.fourth]);
  }
  print_indices(c);
  // The ends of one edge: the other two corners are searched from it.
  if (!diagonal) {
    if (!find_remaining_corners(c.first, c.second, c.third, c.fourth)) return false;
    top_rect_corner_points.push_back(pts[c.third]);
    top_rect_corner_points.push_back(pts[c.fourth]);
  }
  print_indices(c);
  indices = {c.first, c.second, c.third, c.fourth};
  std::sort(indices.begin(), indices.end());
  return true;
}

bool VolumeMeasurement::find_remaining_corners(int first, int second, int& third, int& fourth) {
  const std::vector<cv::Point>& pts = top_rect_contour_points;
  const int m = static_cast<int>(pts.size());
  const cv::Point c0 = top_rect_corner_points[0];
  const cv::Point c1 = top_rect_corner_points[1];
  const cv::Point2f u01 = line_normal(cv::Point2f(c0), cv::Point2f(c1));

  float best = 0.0f;
  third = -1;
  for (int k = 0; k < m; ++k) {
    const float s = static_cast<float>(point_dist_d(pts[k], c0) + point_dist_d(pts[k], c1) +
                                       point_line_distance(cv::Point2f(c0), u01, cv::Point2f(pts[k])));
    if (s > best) {
      best = s;
      third = k;
    }
  }
  if (third < 0) {
    std::cout << "find_remaining_corners no corner found;" << std::endl;
    return false;
  }

  float temp_dis1 = 0.0f, temp_dis2 = 0.0f;
  int temp_idx1 = 0, temp_idx2 = 0;
  bool set1 = false, set2 = false;
  const cv::Point2f pf(pts[first]), ps(pts[second]), pt(pts[third]);
  const cv::Point2f u13 = line_normal(pf, pt);
  const cv::Point2f u23 = line_normal(ps, pt);
  auto scan = [&](int from, int to, const cv::Point2f& a, const cv::Point2f& u, float& dis, int& idx, bool& set) {
    for (int k = from; k <= to; ++k) {
      const int i = k % m;
      const float dist = point_line_distance(a, u, cv::Point2f(pts[i]));
      if (dist > dis) {
        dis = dist;
        idx = i;
        set = true;
      }
    }
  };
  if (first < third && third < second) {
    std::cout << " first_idx < third_idx < second_idx" << std::endl;
    scan(first + 1, third - 1, pf, u13, temp_dis1, temp_idx1, set1);
    scan(third + 1, second - 1, ps, u23, temp_dis2, temp_idx2, set2);
  } else if (third < first) {
    std::cout << " 0 < third_idx < first_idx " << std::endl;
    scan(third + 1, first - 1, pf, u13, temp_dis1, temp_idx1, set1);
    scan(second + 1, m + third - 1, ps, u23, temp_dis2, temp_idx2, set2);
  } else {
    std::cout << " second_idx < third_idx < top_rect_contour_points.size " << std::endl;
    scan(third + 1, m + first - 1, pf, u13, temp_dis1, temp_idx1, set1);
    scan(second + 1, third - 1, ps, u23, temp_dis2, temp_idx2, set2);
  }
  std::cout << "temp_dis1 : " << temp_dis1 << "  temp_dis2:   " << temp_dis2 << "  temp_idx1: " << temp_idx1
            << " temp_idx2: " << temp_idx2 << std::endl;
  const bool take1 = temp_dis1 > temp_dis2;
  if (take1 ? !set1 : !set2) {
    std::cout << "find_remaining_corners no fourth corner;" << std::endl;
    return false;
  }
  fourth = take1 ? temp_idx1 : temp_idx2;
  return true;
}
