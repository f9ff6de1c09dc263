// Height and bottom corners, the last steps of measure(). The box's front
// side (below the two top corners lowest in the image) is probed step by step
// (kProbeStep) down the plane normal until the depth image shows floor instead
// of side face. From that probe one of two rings around the box is sampled for
// floor points, and the height is taken from the densest run of large
// distances among them. The bottom corners lie one height below the top
// corners.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "volume_measurement.h"
#include "volume_shared.h"

using namespace volume_detail;

namespace {

constexpr int kProbeStep = 50;           // mm the side probe walks down the normal at each step
constexpr int kProbeLimit = 10000;
constexpr float kVerticalMargin = 0.5f;  // a step moving the point less than this is "vertical"
// On the first step the two side edges' projected steps may differ by at most
// a factor 5 (unless both are 2 pixels or shorter).
constexpr float kMaxSideRatio = 5.0f;
constexpr float kMinSideRatio = 0.2f;
constexpr float kMinSideStep = 2.0f;
constexpr int kSideSamples = 7;          // at 0.2, 0.3, ..., 0.8 across the side
constexpr float kSideFaceStep = 10.0f;   // median depth change marking the side face
constexpr float kMinProbedHeight = 50.0f;  // the probe must find more than this
constexpr float kRingGrowth = 0.3f;      // the floor ring reaches 30 % of each diagonal outwards
// Floor samples lie 50 mm to 1100 mm (method 1) or 1000 mm (method 2) below
// the top face, bounds excluded.
constexpr double kFloorWindowNear = 50.0;
constexpr double kFloorWindowFarMethod1 = 1100.0;
constexpr double kFloorWindowFarMethod2 = 1000.0;
// Columns between floor samples, times 1 (or 2 for a wide ring): 2 inside the
// ring, 6 where a pixel is not (skipping faster over the box and the outside).
constexpr int kInsideRingColumns = 2;
constexpr int kOutsideRingColumns = 6;
constexpr size_t kMinFloorSamples = 50;
// The height is taken from a run of floor samples within 20 mm, longer than
// N / 10, starting above the 85th and at most at the 98th percentile.
constexpr double kHeightCandidateFrom = 0.85;
constexpr double kHeightCandidateTo = 0.98;
constexpr float kHeightRunTolerance = 20.0f;
constexpr int kHeightRunDivisor = 10;
// The search for a candidate's run goes down from it, no further than the
// middle of the samples (N / 2), and gives the candidate up, saying so, once
// it is more than N / 4 below it.
constexpr int kHeightSearchEndDivisor = 2;
constexpr int kHeightGiveUpDivisor = 4;

// Float to int for pixel coordinates that may lie far outside the image (or be
// NaN): truncated toward zero within +-1e6, saturated beyond, NaN to -1e6.
constexpr float kPixelLimit = 1e6f;
int trunc_pixel(float v) {
  if (!(v > -kPixelLimit)) return -static_cast<int>(kPixelLimit);
  if (!(v < kPixelLimit)) return static_cast<int>(kPixelLimit);
  return static_cast<int>(v);
}
int round_pixel(float v) {
  if (!(v > -kPixelLimit)) return -static_cast<int>(kPixelLimit);
  if (!(v < kPixelLimit)) return static_cast<int>(kPixelLimit);
  return cvRound(v);
}

// ---- the steps of the side probe

// One probe step at s mm: the lower corners a and b moved s and s + kProbeStep
// mm down the plane normal, projected into the image.
struct ProbeStep {
  cv::Point2f q1, q2;  // corner a at s, one step further down
  cv::Point2f q3, q4;  // corner b at s, one step further down

  bool finite() const { return finite2(q1) && finite2(q2) && finite2(q3) && finite2(q4); }
  // Going one step further down moves a corner down the image by no more
  // than half a pixel: the box is seen about straight from above.
  bool vertical() const { return q1.y >= q2.y - kVerticalMargin || q3.y >= q4.y - kVerticalMargin; }
  // The two side edges' projected steps are alike (judged on the first step).
  bool sides_alike() const {
    const float d1 = static_cast<float>(cv::norm(q2 - q1));
    const float d2 = static_cast<float>(cv::norm(q4 - q3));
    const float r = d1 / d2;
    return !((r > kMaxSideRatio || r < kMinSideRatio) && std::max(d1, d2) > kMinSideStep);
  }
};

// Sample points on the line across the side at a step (at) and one step
// further down (below), at the fractions 0.2, 0.3, ..., 0.8 from corner a to b.
struct SideLines {
  cv::Point2f at[kSideSamples];
  cv::Point2f below[kSideSamples];
};

// The sample lines of a step, or false when they cannot all be read: q1 or q3
// not strictly inside the image, or a sample point outside it (the line one
// step further down may leave the image even when the corners at this step
// are inside; such a step is skipped like one with a corner outside).
bool sample_side_lines(const ProbeStep& q, int width, int height, SideLines& lines) {
  const auto inside = [&](const cv::Point2f& p) {
    return p.x > 0.0f && p.x < static_cast<float>(width) && p.y > 0.0f && p.y < static_cast<float>(height);
  };
  const auto readable = [&](const cv::Point2f& p) {
    return p.x >= 0.0f && p.x < static_cast<float>(width) && p.y >= 0.0f && p.y < static_cast<float>(height);
  };
  if (!inside(q.q1) || !inside(q.q3)) return false;
  for (int k = 1; k <= kSideSamples; ++k) {
    const double f = (k + 1) / 10.0;
    cv::Point2f& pa = lines.at[k - 1];
    cv::Point2f& pb = lines.below[k - 1];
    pa = cv::Point2f(static_cast<float>(q.q1.x + f * (q.q3.x - q.q1.x)),
                     static_cast<float>(q.q1.y + f * (q.q3.y - q.q1.y)));
    pb = cv::Point2f(static_cast<float>(q.q2.x + f * (q.q4.x - q.q2.x)),
                     static_cast<float>(q.q2.y + f * (q.q4.y - q.q2.y)));
    if (!readable(pa) || !readable(pb)) return false;
  }
  return true;
}

// Reads the depth under both sample lines: `side_points` becomes the 3-D
// points of the upper line, and the result is the median of the seven depth
// changes from the upper to the lower line along the normal n (10 mm or more:
// both lines still lie on the side face).
float side_step_median(const VolumeMeasurement& vm, const cv::Point3f& n, const SideLines& lines,
                       std::vector<cv::Point3f>& side_points) {
  const float ifx = static_cast<float>(1.0 / vm.fx);
  const float ify = static_cast<float>(1.0 / vm.fy);
  const auto point_at = [&](const cv::Point2f& p) {
    const float z = vm.depth_data[static_cast<size_t>(static_cast<int>(p.y)) * vm.width + static_cast<int>(p.x)];
    return cv::Point3f(z * (p.x - vm.cx) * ifx, z * (p.y - vm.cy) * ify, z);
  };
  float diffs[kSideSamples];
  side_points.clear();
  for (int k = 0; k < kSideSamples; ++k) {
    const cv::Point3f pa = point_at(lines.at[k]);
    const cv::Point3f pb = point_at(lines.below[k]);
    diffs[k] = n.dot(pb - pa);
    side_points.push_back(pa);
  }
  std::sort(diffs, diffs + kSideSamples);
  return diffs[kSideSamples / 2];
}

// The mean height of the side points below the top face, printed with each.
float mean_height_below_top(const cv::Point3f& n, float d, const std::vector<cv::Point3f>& side_points) {
  std::cout << " temp_height:    ";
  float sum = 0.0f;
  for (const cv::Point3f& p : side_points) {
    const float h = n.dot(p) + d;
    std::cout << h << "  ";
    sum += h;
  }
  std::cout << std::endl;
  return sum / static_cast<float>(kSideSamples);
}

}  // namespace

bool VolumeMeasurement::cal_box_height() {
  int a = -1, b = -1;
  pick_lower_corners(a, b);
  if (!probe_side_height(a, b)) return false;
  return box_height == 0.0f ? cal_height(1) : cal_height(2);
}

bool VolumeMeasurement::pick_lower_corners(int& a, int& b) {
  int best1 = 0, best2 = 0;
  a = b = -1;
  for (int k = 0; k < 4 && k < static_cast<int>(top_corners_2d.size()); ++k) {
    const int y = trunc_pixel(top_corners_2d[k].y);
    if (y > best1) {
      best2 = best1;
      b = a;
      best1 = y;
      a = k;
    } else if (y > best2) {
      best2 = y;
      b = k;
    }
  }
  return true;
}

bool VolumeMeasurement::probe_side_height(int a, int b) {
  if (a < 0 || b < 0 || a >= static_cast<int>(top_corners_3d.size()) || b >= static_cast<int>(top_corners_3d.size())) {
    std::cout << "probe_side_height lower corners not found;" << std::endl;
    return false;
  }
  const cv::Point3f n(plane_normal.x(), plane_normal.y(), plane_normal.z());
  const cv::Point3f A = top_corners_3d[a];
  const cv::Point3f B = top_corners_3d[b];
  std::vector<cv::Point3f> side_points;  // of the last step that could be read
  for (int s = 0, count = 1; s < kProbeLimit; s += kProbeStep, ++count) {
    const ProbeStep q{project(A + static_cast<float>(s) * n), project(A + static_cast<float>(s + kProbeStep) * n),
                      project(B + static_cast<float>(s) * n), project(B + static_cast<float>(s + kProbeStep) * n)};
    if (!q.finite()) {
      std::cout << "probe_side_height projection failed;" << std::endl;
      return false;
    }
    if (q.vertical()) {
      std::cout << "Box approximately vertical_1;" << std::endl;
      box_height = 0.0f;
      return true;
    }
    if (count == 1 && !q.sides_alike()) {
      std::cout << "There are no conditions for calculating height_1;" << std::endl;
      return false;
    }
    SideLines lines;
    if (!sample_side_lines(q, width, height, lines)) {
      std::cout << "There are no conditions for calculating height_2;" << std::endl;
      continue;
    }
    if (side_step_median(*this, n, lines, side_points) >= kSideFaceStep) continue;
    // Floor under the lower line.
    if (count == 1) {
      std::cout << "Box approximately vertical_2;" << std::endl;
      box_height = 0.0f;
      return true;
    }
    break;
  }
  if (side_points.size() != static_cast<size_t>(kSideSamples)) {
    std::cout << "probe_side_height no side samples;" << std::endl;
    return false;
  }
  box_height = mean_height_below_top(n, plane_d, side_points);
  std::cout << " box_height: " << box_height << std::endl;
  return box_height > kMinProbedHeight;
}

bool VolumeMeasurement::cal_height(int method) {
  const bool ok = method == 1 ? cal_dists2org_again() : cal_dists2org_again(box_height);
  if (!ok) return false;
  if (!select_qualifying_height(dists2org, box_height)) return false;
  std::cout << "box_height: " << box_height << std::endl;
  if (!(box_height >= kMinBoxSide)) {
    std::cout << "box_height less than 5 cm;" << std::endl;
    return false;
  }
  return true;
}

namespace {

cv::Point nearest(const cv::Point2f& p) { return cv::Point(round_pixel(p.x), round_pixel(p.y)); }

// Each corner of a quadrilateral moved outwards along its diagonal by 30 % of it,
// in the order c2 - e02, c0 + e02, c3 - e13, c1 + e13.
void grow_quad(const cv::Point2f c[4], std::vector<cv::Point>& out) {
  const cv::Point2f e02 = kRingGrowth * (c[0] - c[2]);
  const cv::Point2f e13 = kRingGrowth * (c[1] - c[3]);
  out.push_back(nearest(c[2] - e02));
  out.push_back(nearest(c[0] + e02));
  out.push_back(nearest(c[3] - e13));
  out.push_back(nearest(c[1] + e13));
}

}  // namespace

// Common part of both forms: floor samples between the inner and outer hull.
static bool collect_ring(VolumeMeasurement& vm, const std::vector<cv::Point>& inner_pts,
                         const std::vector<cv::Point>& outer_pts, double far_offset) {
  std::vector<cv::Point> inner, outer;
  cv::convexHull(inner_pts, inner, false, true);
  cv::convexHull(outer_pts, outer, false, true);
  int rmin = outer[0].y, rmax = outer[0].y, cmin = outer[0].x, cmax = outer[0].x;
  for (const cv::Point& p : outer) {
    rmin = std::min(rmin, p.y);
    rmax = std::max(rmax, p.y);
    cmin = std::min(cmin, p.x);
    cmax = std::max(cmax, p.x);
  }
  rmin = std::max(rmin, 0);
  cmin = std::max(cmin, 0);
  rmax = std::min(rmax, vm.height);
  cmax = std::min(cmax, vm.width);
  const double lo = -static_cast<double>(vm.plane_d) + kFloorWindowNear;
  const double hi = -static_cast<double>(vm.plane_d) + far_offset;
  // A ring taller or wider than half the image is sampled half as densely.
  const int row_step = rmax - rmin > vm.height / 2 ? 4 : 2;
  const int base = cmax - cmin > vm.width / 2 ? 2 : 1;
  const Eigen::Vector3f n = vm.plane_normal;
  for (int r = rmin; r < rmax; r += row_step) {
    for (int c = cmin; c < cmax;) {
      int step = kOutsideRingColumns * base;
      if (cv::pointPolygonTest(outer, cv::Point2f(float(c), float(r)), false) > 0) {
        if (cv::pointPolygonTest(inner, cv::Point2f(float(c), float(r)), false) < 0) {
          step = kInsideRingColumns * base;
          const float t = n.dot(vm.cloud_points[static_cast<size_t>(r) * vm.width + c]);
          if (lo < t && t < hi) {
            vm.dists2org.push_back(t);
            vm.dists2org_pixels.emplace_back(r, c);
          }
        }
      }
      c += step;
    }
  }
  std::sort(vm.dists2org.begin(), vm.dists2org.end());
  if (vm.dists2org.size() < kMinFloorSamples) {
    std::cout << "cal_dists2org_again points less than 50;" << std::endl;
    return false;
  }
  return true;
}

bool VolumeMeasurement::cal_dists2org_again() {
  dists2org.clear();
  dists2org_pixels.clear();
  const cv::Point2f c[4] = {top_corners_2d[0], top_corners_2d[1], top_corners_2d[2], top_corners_2d[3]};
  std::vector<cv::Point> outer, inner;
  grow_quad(c, outer);
  for (const cv::Point2f& p : c) inner.emplace_back(trunc_pixel(p.x), trunc_pixel(p.y));
  return collect_ring(*this, inner, outer, kFloorWindowFarMethod1);
}

bool VolumeMeasurement::cal_dists2org_again(float probed_height) {
  probe_bottom_corners_2d.resize(4);
  probe_bottom_corners_3d.resize(4);
  dists2org.clear();
  dists2org_pixels.clear();
  const cv::Point3f n(plane_normal.x(), plane_normal.y(), plane_normal.z());
  for (int k = 0; k < 4; ++k) {
    probe_bottom_corners_3d[k] = top_corners_3d[k] + probed_height * n;
    probe_bottom_corners_2d[k] = project(probe_bottom_corners_3d[k]);
  }
  const cv::Point2f c[4] = {top_corners_2d[0], top_corners_2d[1], top_corners_2d[2], top_corners_2d[3]};
  const cv::Point2f bc[4] = {probe_bottom_corners_2d[0], probe_bottom_corners_2d[1], probe_bottom_corners_2d[2],
                             probe_bottom_corners_2d[3]};
  std::vector<cv::Point> outer, inner;
  for (const cv::Point2f& p : bc) inner.push_back(nearest(p));
  for (const cv::Point2f& p : c) inner.push_back(nearest(p));
  grow_quad(c, outer);
  grow_quad(bc, outer);
  return collect_ring(*this, inner, outer, kFloorWindowFarMethod2);
}

bool VolumeMeasurement::select_qualifying_height(const std::vector<float>& dists, float& height_out) {
  const int n = static_cast<int>(dists.size());
  if (n < 1) return false;
  const int lo = static_cast<int>(n * kHeightCandidateFrom);
  const int hi = static_cast<int>(n * kHeightCandidateTo);
  const int run = n / kHeightRunDivisor;
  const int search_end = n / kHeightSearchEndDivisor;
  const int give_up = n / kHeightGiveUpDivisor;
  for (int i = hi; i > lo; --i) {
    // The values are sorted, so the search need not walk: the run below
    // candidate i is within 20 mm exactly when its far end is, and a candidate
    // without a run is given up where the search would first be more than
    // `give_up` below it, if it gets there.
    const int j = i - run - 1;
    if (j > search_end && j >= 0 && dists[i] - dists[j] < kHeightRunTolerance) {
      height_out = dists[(i + j) / 2] + plane_d;
      return true;
    }
    if (i - give_up - 1 > search_end) std::cout << " this is no qualifying height ;" << std::endl;
  }
  return false;
}

bool VolumeMeasurement::cal_bottom_corners() {
  bottom_corners_3d.resize(4);
  bottom_corners_2d.resize(4);
  const cv::Point3f n(plane_normal.x(), plane_normal.y(), plane_normal.z());
  for (int k = 0; k < 4 && k < static_cast<int>(top_corners_3d.size()); ++k) {
    bottom_corners_3d[k] = top_corners_3d[k] + box_height * n;
    bottom_corners_2d[k] = project(bottom_corners_3d[k]);
  }
  return true;
}
