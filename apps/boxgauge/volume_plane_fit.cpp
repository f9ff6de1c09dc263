// Top plane and top face, the first step of measure(): the plane of the box's
// top face and the image pixels that belong to it. The plane is seeded from
// the points of a small window at the image centre (the box must lie there),
// fitted by a RANSAC search with a principal-component refit, then refined:
// select the grid points near the plane, keep the connected region around the
// image centre, fit again, until the normal settles or the passes run out.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "volume_measurement.h"
#include "volume_shared.h"

using namespace volume_detail;

namespace {

// The selections sample one pixel per top-face mask cell (every 4th row and
// column), and the top face is found on the mask of the selected pixels: a
// coarser grid would leave empty cells between them, which the mask's opening
// erases, so the step is the cell and not a number of its own.
constexpr int kSelectionStep = kMaskCell;
constexpr float kMinCentreDepth = 100.0f;  // nearer centre points are not the box
constexpr size_t kMinCentrePoints = 50;
constexpr size_t kMinPlanePoints = 100;
constexpr int kMorphologyKernel = 3;     // 3 x 3 rectangle opening and closing the mask
constexpr int kPlaneRansacIterations = 100;
constexpr int kMinRansacPoints = 50;
constexpr float kRansacStartScore = 1e7f;  // initial best score, worse than any real one
// A best hypothesis needs more than N / 5 of the points as inliers.
constexpr int kMinInlierDivisor = 5;
// The search stops once more than 99 % of the points are inliers.
constexpr double kEarlyStopPercent = 99.0;
// Refinement fits skip hypotheses tilted by more than about 25.8 degrees
// (cosine 0.9) from the previous normal.
constexpr float kMinNormalAgreement = 0.9f;
constexpr float kFirstRansacThreshold = 15.0f;
// Later fits: inlier threshold max(2.5 x residual, 20); plane selection
// threshold max(3.5 x residual, 25), truncated to whole millimetres.
constexpr double kRansacResidualFactor = 2.5;
constexpr double kMinRansacThreshold = 20.0;
constexpr double kSelectionResidualFactor = 3.5;
constexpr double kMinSelectionThreshold = 25.0;
constexpr float kConvergedNormalDot = 0.999f;  // normals of two passes this close: stop

// Thresholds of the refinement passes, from the residual of the fit before.
float ransac_threshold(float residual) {
  return static_cast<float>(std::max(kRansacResidualFactor * residual, kMinRansacThreshold));
}
int selection_threshold(float residual) {
  return static_cast<int>(std::max(kSelectionResidualFactor * residual, kMinSelectionThreshold));
}

// ---- the steps of one RANSAC plane search

// Three different indices below n from the run-time library's generator: i0
// once, then i1 and i2 drawn again until all three differ.
void draw_three(int n, int& i0, int& i1, int& i2) {
  i0 = std::rand() % n;
  i1 = std::rand() % n;
  i2 = std::rand() % n;
  while (i0 == i1 || i0 == i2 || i1 == i2) {
    i1 = std::rand() % n;
    i2 = std::rand() % n;
  }
}

// The plane n.p + d = 0 through three points, turned so that n.z > 0. False
// when its normal lies in the image plane (n.z = 0), which includes three
// points on one line (a zero cross product stays zero).
bool plane_through(const Eigen::Vector3f& p0, const Eigen::Vector3f& p1, const Eigen::Vector3f& p2,
                   Eigen::Vector3f& n, float& d) {
  n = (p1 - p0).cross(p2 - p0);
  const float len = n.norm();
  if (len > 0.0f) n /= len;
  if (n.z() == 0.0f) return false;
  d = -n.dot(p0);
  if (n.z() < 0.0f) {
    n = -n;
    d = -d;
  }
  return true;
}

// The points closer to a plane than the threshold (strictly): how many, and
// the sum of their distances. Counted only; the inliers of the best
// hypothesis are collected once, by inliers_of.
struct PlaneSupport {
  int count = 0;
  float sum = 0.0f;
};

PlaneSupport support_of(const Eigen::Vector3f* pts, int n_points, const Eigen::Vector3f& n, float d,
                        float threshold) {
  PlaneSupport s;
  for (int k = 0; k < n_points; ++k) {
    const float dist = std::fabs(n.dot(pts[k]) + d);
    if (dist < threshold) {
      ++s.count;
      s.sum += dist;
    }
  }
  return s;
}

std::vector<Eigen::Vector3f> inliers_of(const Eigen::Vector3f* pts, int n_points, const Eigen::Vector3f& n, float d,
                                        float threshold, int count) {
  std::vector<Eigen::Vector3f> inliers;
  inliers.reserve(static_cast<size_t>(count));
  for (int k = 0; k < n_points; ++k) {
    if (std::fabs(n.dot(pts[k]) + d) < threshold) inliers.push_back(pts[k]);
  }
  return inliers;
}

}  // namespace

cv::Mat contour_strict_interior(const std::vector<cv::Point>& contour, cv::Size grid) {
  cv::Mat inside = cv::Mat::zeros(grid, CV_8UC1);
  if (contour.empty()) return inside;
  // The filled polygon holds the cells inside and on the outline; an 8-connected
  // chain has no lattice point on its segments other than its own points, so
  // clearing those leaves exactly the strict interior.
  std::vector<std::vector<cv::Point>> one{contour};
  cv::drawContours(inside, one, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  for (const cv::Point& p : contour) {
    if (p.x >= 0 && p.y >= 0 && p.x < grid.width && p.y < grid.height) inside.at<uint8_t>(p.y, p.x) = 0;
  }
  return inside;
}

bool VolumeMeasurement::select_points_by_center() {
  selected_points.clear();
  selected_pixels.clear();
  for (int r = center_rows.first; r < center_rows.second; r += kSelectionStep) {
    for (int c = center_cols.first; c < center_cols.second; c += kSelectionStep) {
      const Eigen::Vector3f& p = cloud_points[static_cast<size_t>(r) * width + c];
      if (p.z() > kMinCentreDepth) {
        selected_pixels.emplace_back(r, c);
        selected_points.push_back(p);
      }
    }
  }
  if (selected_points.size() < kMinCentrePoints) {
    std::cout << "select_points_by_center select points less than 50;" << std::endl;
    return false;
  }
  return true;
}

bool VolumeMeasurement::select_points_by_plane(int threshold) {
  selected_points.clear();
  selected_pixels.clear();
  const float t = static_cast<float>(threshold);
  const Eigen::Vector3f n = plane_normal;
  const float d = plane_d;
  for (int r = 0; r < height; r += kSelectionStep) {
    const Eigen::Vector3f* row = cloud_points.data() + static_cast<size_t>(r) * width;
    for (int c = 0; c < width; c += kSelectionStep) {
      const Eigen::Vector3f& p = row[c];
      if (t > std::fabs(n.dot(p) + d)) {
        selected_pixels.emplace_back(r, c);
        selected_points.push_back(p);
      }
    }
  }
  if (selected_points.size() < kMinPlanePoints) {
    std::cout << "select_points_by_plane select points less than 100;" << std::endl;
    return false;
  }
  return true;
}

bool VolumeMeasurement::extract_top_face() {
  top_rect_contour_points.clear();
  const cv::Size grid = mask_grid(width, height);
  cv::Mat mask = cv::Mat::zeros(grid, CV_8UC1);
  for (const cv::Point& px : selected_pixels) mask.at<uint8_t>(px.x / kMaskCell, px.y / kMaskCell) = 255;

  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kMorphologyKernel, kMorphologyKernel),
                                                   cv::Point(-1, -1));
  cv::Mat opened, closed;
  cv::morphologyEx(mask, opened, cv::MORPH_OPEN, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
  cv::morphologyEx(opened, closed, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(closed, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);

  std::vector<cv::Point> pixels;
  std::vector<Eigen::Vector3f> points;
  pixels.swap(selected_pixels);
  points.swap(selected_points);
  selected_pixels.clear();
  selected_points.clear();

  // The image centre in mask cells.
  const cv::Point2f centre(static_cast<float>(width / 2 / kMaskCell), static_cast<float>(height / 2 / kMaskCell));
  const std::vector<cv::Point>* face = nullptr;
  for (const auto& contour : contours) {
    if (cv::pointPolygonTest(contour, centre, false) > 0) {
      face = &contour;
      break;
    }
  }
  if (face != nullptr) {
    top_rect_contour_points = *face;
    // Filled once instead of one point-in-polygon test per pixel.
    const cv::Mat inside = contour_strict_interior(*face, grid);
    for (size_t i = 0; i < pixels.size(); ++i) {
      const cv::Point& px = pixels[i];
      if (inside.at<uint8_t>(px.x / kMaskCell, px.y / kMaskCell) != 0) {
        selected_pixels.push_back(px);
        selected_points.push_back(points[i]);
      }
    }
  }
  return true;
}

bool VolumeMeasurement::fit_plane_pca(const std::vector<Eigen::Vector3f>& points, Eigen::Vector3f& normal,
                                      float& d) {
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  Eigen::MatrixXf m(3, n);
  for (Eigen::Index i = 0; i < n; ++i) m.col(i) = points[static_cast<size_t>(i)];
  const Eigen::Vector3f centroid = m.rowwise().mean();
  m.colwise() -= centroid;
  const Eigen::Matrix3f s = m * m.transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(s, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) {
    std::cerr << "EigenSolver failed!" << std::endl;
    return false;
  }
  normal = solver.eigenvectors().col(0);
  d = -normal.dot(centroid);
  if (d > 0) {
    normal = -normal;
    d = -d;
  }
  return true;
}

bool VolumeMeasurement::ransacPlaneFitting(const std::vector<Eigen::Vector3f>& points, int iterations,
                                           float threshold, float& residual, bool first) {
  plane_normal = Eigen::Vector3f::Zero();
  plane_d = 0.0f;
  std::srand(seed_now());

  const int n_points = static_cast<int>(points.size());
  if (n_points < kMinRansacPoints) {
    std::cout << "ransacPlaneFitting  numPoints less than 50;  " << std::endl;
    std::cout << "numPoints  " << n_points << std::endl;
    return false;
  }

  // Hypotheses: planes through three points drawn at random, scored by the
  // mean distance of their inliers times N / (inliers + 1); lower is better.
  float best_score = kRansacStartScore;
  int best_count = 0;
  Eigen::Vector3f best_n = Eigen::Vector3f::Zero();
  float best_d = 0.0f;
  const Eigen::Vector3f* pts = points.data();
  for (int i = 0; i < iterations; ++i) {
    int i0 = 0, i1 = 0, i2 = 0;
    draw_three(n_points, i0, i1, i2);
    Eigen::Vector3f n;
    float d = 0.0f;
    if (!plane_through(pts[i0], pts[i1], pts[i2], n, d)) continue;
    if (!first && n.dot(prev_plane_normal) < kMinNormalAgreement) continue;
    if (d > 0.0f) continue;  // the camera is not above this plane
    const PlaneSupport s = support_of(pts, n_points, n, d, threshold);
    const float score = (s.sum / static_cast<float>(s.count + 1)) * static_cast<float>(n_points / (s.count + 1));
    if (score < best_score && s.count > n_points / kMinInlierDivisor) {
      best_score = score;
      best_count = s.count;
      residual = s.sum / static_cast<float>(s.count + 1);
      best_n = n;
      best_d = d;
    }
    if (100.0 * best_count > kEarlyStopPercent * n_points) {
      std::cout << "ransc times: " << i << std::endl;
      break;
    }
  }

  // The best hypothesis refitted through all its inliers; without one the
  // normal stays zero and the fit fails.
  if (best_count > 0) {
    fit_plane_pca(inliers_of(pts, n_points, best_n, best_d, threshold, best_count), plane_normal, plane_d);
  }
  std::cout << (best_count * 100) / n_points << " " << residual << std::endl;
  if (plane_normal.z() > 0.0f) return true;
  std::cout << "ransacPlaneFitting failed !!" << std::endl;
  return false;
}

bool VolumeMeasurement::fit_top_plane(int passes) {
  if (!ransacPlaneFitting(selected_points, kPlaneRansacIterations, kFirstRansacThreshold, ransac_residual, true))
    return false;
  prev_plane_normal = plane_normal;
  select_points_by_plane(selection_threshold(ransac_residual));
  extract_top_face();
  for (int i = 0; i < passes; ++i) {
    if (!ransacPlaneFitting(selected_points, kPlaneRansacIterations, ransac_threshold(ransac_residual),
                            ransac_residual, false))
      return false;
    if (!select_points_by_plane(selection_threshold(ransac_residual))) return false;
    extract_top_face();
    if (prev_plane_normal.dot(plane_normal) > kConvergedNormalDot) {
      std::cout << "num_iterate: " << i << std::endl;
      break;
    }
    prev_plane_normal = plane_normal;
  }
  std::cout << "last_ransac_equation " << ":  " << plane_normal.x() << "x + " << plane_normal.y() << "y + "
            << plane_normal.z() << "z + " << plane_d << " = 0" << std::endl;
  plane_pixels = selected_pixels;
  return true;
}
