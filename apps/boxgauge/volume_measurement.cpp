#include "volume_measurement.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <opencv2/imgproc.hpp>

namespace {

// ---------------------------------------------------------------- tuning
// The numbers that steer the measurement, by step. Lengths are millimetres,
// image distances pixels. Each has the type (float or double) that its
// comparison or product is computed in; the results depend on it.

// Images.
constexpr int kMaxImageSide = 8192;      // far above any depth camera's size
constexpr int kEdgeSobelAperture = 5;    // Sobel kernel of the infrared edge image

// Top plane and top face.
constexpr int kCentreWindowHalf = 30;    // the seed window: image centre +-30 rows and columns
constexpr int kSelectionStep = 4;        // selections sample every 4th row and column
constexpr float kMinCentreDepth = 100.0f;  // nearer centre points are not the box
constexpr size_t kMinCentrePoints = 50;
constexpr size_t kMinPlanePoints = 100;
constexpr int kMaskCell = 4;             // one top-face mask cell per 4 x 4 pixel block
constexpr int kMorphologyKernel = 3;     // 3 x 3 rectangle opening and closing the mask
constexpr int kRefinementPasses = 5;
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

// Corners, length and width.
// The farthest outline pair is a diagonal when both side sums exceed 1.1 x
// their distance, or when it splits the outline into two arcs of nearly equal
// point counts (ratio strictly between 0.9 and 1.1).
constexpr double kDiagonalSideRatio = 1.1;
constexpr double kDiagonalCountRatioLow = 0.9;
constexpr double kDiagonalCountRatioHigh = 1.1;
// Opposite edges must agree: L0/L2 and L1/L3 within 0.7 to 1.3, inclusive.
constexpr double kMinOppositeEdgeRatio = 0.7;
constexpr double kMaxOppositeEdgeRatio = 1.3;
constexpr float kMinBoxSide = 50.0f;     // length, width or height below 5 cm is refused

// Top edge lines.
constexpr int kOutlineTrimDivisor = 6;   // a sixth of each outline edge is left off at either end
// The refit samples a coarse edge from 2/10 to below 8/10 of its length.
constexpr float kEdgeSampleFromTenths = 2.0f;
constexpr double kEdgeSampleToTenths = 8.0;
constexpr int kProbeHalfWidth = 20;      // probes 0 to 19 pixels to each side of the edge
constexpr int kLineRansacIterations = 100;
constexpr float kLineInlierDistance = 3.0f;
constexpr int kMinLinePoints = 10;
constexpr double kLineFitAccuracy = 0.01;  // cv::fitLine reps and aeps

// Height.
constexpr int kProbeStep = 50;           // the side probe walks down the normal in 50 mm steps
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

bool finite2(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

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

// The top-face mask: one cell per kMaskCell x kMaskCell block, covering a last
// partial block as well.
cv::Size mask_grid(int w, int h) {
  return cv::Size((w + kMaskCell - 1) / kMaskCell, (h + kMaskCell - 1) / kMaskCell);
}

// Thresholds of the refinement passes, from the residual of the fit before.
float ransac_threshold(float residual) {
  return static_cast<float>(std::max(kRansacResidualFactor * residual, kMinRansacThreshold));
}
int selection_threshold(float residual) {
  return static_cast<int>(std::max(kSelectionResidualFactor * residual, kMinSelectionThreshold));
}

// Unit normal of the line from a to b, single precision.
cv::Point2f line_normal(const cv::Point2f& a, const cv::Point2f& b) {
  cv::Point2f u(b.y - a.y, a.x - b.x);
  const float len = std::sqrt(u.x * u.x + u.y * u.y);
  return cv::Point2f(u.x / len, u.y / len);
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

VolumeMeasurement::VolumeMeasurement() {
  reserve_lists();
  top_rect_corner_points.reserve(4);
  coarse_corners.reserve(4);
  top_corners_3d.reserve(4);
  edge_lengths.reserve(4);
  probe_bottom_corners_2d.reserve(4);
  probe_bottom_corners_3d.reserve(4);
  bottom_corners_3d.reserve(4);
  top_corners_2d.reserve(4);
  bottom_corners_2d.reserve(4);
}

void VolumeMeasurement::reserve_lists() {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  depth_data.reserve(n);
  cloud_points.reserve(n);
  selected_pixels.reserve(n);
  selected_points.reserve(n);
  top_rect_contour_points.reserve(n);
  dists2org.reserve(n);
  dists2org_pixels.reserve(n);
  plane_pixels.reserve(n);
}

unsigned VolumeMeasurement::seed_now() const {
  if (fixed_seed_) return *fixed_seed_;
  return static_cast<unsigned>(std::time(nullptr));
}

cv::Point2f VolumeMeasurement::project(const cv::Point3f& q) const {
  return cv::Point2f(q.x / q.z * fx + cx, q.y / q.z * fy + cy);
}

// ---------------------------------------------------------------- images

namespace {
// Sizes a depth camera delivers; anything else is a caller's mistake.
bool size_ok(int w, int h) { return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide; }
}  // namespace

bool VolumeMeasurement::set_depth_image(const uint16_t* depth, int image_width, int image_height) {
  if (depth == nullptr || !size_ok(image_width, image_height)) {
    std::cout << "set_depth_image invalid image;" << std::endl;
    return false;
  }
  if (image_width != width || image_height != height) {
    width = image_width;
    height = image_height;
    reserve_lists();
  }
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  depth_data.clear();
  depth_data.insert(depth_data.end(), depth, depth + n);
  return true;
}

bool VolumeMeasurement::set_ir_image(const uint16_t* ir, int image_width, int image_height) {
  if (ir == nullptr || !size_ok(image_width, image_height)) {
    std::cout << "set_ir_image invalid image;" << std::endl;
    return false;
  }
  const cv::Mat image(image_height, image_width, CV_16UC1, const_cast<uint16_t*>(ir));
  cv::Mat gx, gy, ax, ay;
  cv::Sobel(image, gx, CV_16S, 1, 0, kEdgeSobelAperture, 1.0, 0.0, cv::BORDER_DEFAULT);
  cv::Sobel(image, gy, CV_16S, 0, 1, kEdgeSobelAperture, 1.0, 0.0, cv::BORDER_DEFAULT);
  cv::absdiff(gx, cv::Scalar(0), ax);
  cv::absdiff(gy, cv::Scalar(0), ay);
  edge_image = ax + ay;
  return true;
}

bool VolumeMeasurement::depth_to_points() {
  cloud_points.clear();
  const float ifx = static_cast<float>(1.0 / fx);
  const float ify = static_cast<float>(1.0 / fy);
  for (int v = 0; v < height; ++v) {
    const float yv = (static_cast<float>(v) - cy) * ify;
    const uint16_t* row = depth_data.data() + static_cast<size_t>(v) * width;
    for (int u = 0; u < width; ++u) {
      const float z = static_cast<float>(row[u]);
      cloud_points.emplace_back(z * ((static_cast<float>(u) - cx) * ifx), z * yv, z);
    }
  }
  return true;
}

bool VolumeMeasurement::measure() {
  if (depth_data.empty() || depth_data.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    std::cout << "measure no depth image;" << std::endl;
    return false;
  }
  if (edge_image.empty()) {
    std::cout << "measure no infrared image;" << std::endl;
    return false;
  }
  if (edge_image.cols != width || edge_image.rows != height) {
    std::cout << "measure depth and infrared sizes differ;" << std::endl;
    return false;
  }
  if (width / 2 - kCentreWindowHalf < 0 || height / 2 - kCentreWindowHalf < 0) {
    std::cout << "measure image smaller than the centre window;" << std::endl;
    return false;
  }
  if (!(std::isfinite(fx) && std::isfinite(fy) && std::isfinite(cx) && std::isfinite(cy)) || !(fx > 0.0f) ||
      !(fy > 0.0f)) {
    std::cout << "measure intrinsics not usable;" << std::endl;
    return false;
  }

  depth_to_points();
  center_rows = {height / 2 - kCentreWindowHalf, height / 2 + kCentreWindowHalf};
  center_cols = {width / 2 - kCentreWindowHalf, width / 2 + kCentreWindowHalf};
  if (!select_points_by_center()) return false;
  if (!fit_top_plane(kRefinementPasses)) return false;
  if (!cal_box_length_width()) return false;
  if (!cal_box_height()) return false;
  cal_bottom_corners();
  return true;
}

// ---------------------------------------------------------------- top plane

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

  float best_score = kRansacStartScore;
  int best_count = 0;
  Eigen::Vector3f best_n = Eigen::Vector3f::Zero();
  float best_d = 0.0f;
  const Eigen::Vector3f* pts = points.data();

  for (int i = 0; i < iterations; ++i) {
    const int i0 = std::rand() % n_points;
    int i1 = std::rand() % n_points;
    int i2 = std::rand() % n_points;
    while (i0 == i1 || i0 == i2 || i1 == i2) {
      i1 = std::rand() % n_points;
      i2 = std::rand() % n_points;
    }
    const Eigen::Vector3f& p0 = pts[i0];
    Eigen::Vector3f n = (pts[i1] - p0).cross(pts[i2] - p0);
    const float len = n.norm();
    if (len > 0.0f) n /= len;
    if (n.z() == 0.0f) continue;
    float d = -n.dot(p0);
    if (n.z() < 0.0f) {
      n = -n;
      d = -d;
    }
    if (!first && n.dot(prev_plane_normal) < kMinNormalAgreement) continue;
    if (d > 0.0f) continue;

    // Count and sum only; the inliers of the best hypothesis are collected once.
    int count = 0;
    float sum = 0.0f;
    for (int k = 0; k < n_points; ++k) {
      const float dist = std::fabs(n.dot(pts[k]) + d);
      if (dist < threshold) {
        ++count;
        sum += dist;
      }
    }
    const float score = (sum / static_cast<float>(count + 1)) * static_cast<float>(n_points / (count + 1));
    if (score < best_score && count > n_points / kMinInlierDivisor) {
      best_score = score;
      best_count = count;
      residual = sum / static_cast<float>(count + 1);
      best_n = n;
      best_d = d;
    }
    if (100.0 * best_count > kEarlyStopPercent * n_points) {
      std::cout << "ransc times: " << i << std::endl;
      break;
    }
  }

  if (best_count > 0) {
    std::vector<Eigen::Vector3f> inliers;
    inliers.reserve(static_cast<size_t>(best_count));
    for (int k = 0; k < n_points; ++k) {
      if (std::fabs(best_n.dot(pts[k]) + best_d) < threshold) inliers.push_back(pts[k]);
    }
    fit_plane_pca(inliers, plane_normal, plane_d);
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

// ---------------------------------------------------------------- length and width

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

bool VolumeMeasurement::find_top_corners(std::vector<int>& indices) {
  top_rect_corner_points.clear();
  indices.clear();
  if (top_rect_contour_points.empty()) {
    std::cout << "top_rect_contour_points is empty! " << std::endl;
    return false;
  }
  const std::vector<cv::Point>& pts = top_rect_contour_points;
  const int m = static_cast<int>(pts.size());
  // A top face cut by the image border has no true outline there.
  const cv::Size grid = mask_grid(width, height);
  const int last_col = grid.width - 1;
  const int last_row = grid.height - 1;
  for (const cv::Point& p : pts) {
    if (p.x <= 0 || p.y <= 0 || p.x >= last_col || p.y >= last_row) {
      std::cout << "top_rect_contour_points touches the image border;" << std::endl;
      return false;
    }
  }

  float maxd = 0.0f;
  int first = -1, second = -1;
  for (int i = 0; i < m - 1; ++i) {
    for (int j = i + 1; j < m; ++j) {
      const float dist = point_dist(pts[i], pts[j]);
      if (dist > maxd) {
        maxd = dist;
        first = i;
        second = j;
      }
    }
  }
  int third = -1, fourth = -1;
  float max1 = 0.0f, max2 = 0.0f;
  if (first >= 0) {
    for (int k = first + 1; k < second; ++k) {
      const float s = static_cast<float>(point_dist_d(pts[k], pts[first]) + point_dist_d(pts[k], pts[second]));
      if (s > max1) {
        max1 = s;
        third = k;
      }
    }
    for (int k = second + 1; k < m + first; ++k) {
      const int idx = k % m;
      const float s = static_cast<float>(point_dist_d(pts[idx], pts[first]) + point_dist_d(pts[idx], pts[second]));
      if (s > max2) {
        max2 = s;
        fourth = idx;
      }
    }
  }
  if (first < 0 || third < 0 || fourth < 0) {
    std::cout << "find_top_corners outline too short;" << std::endl;
    return false;
  }
  top_rect_corner_points.push_back(pts[first]);
  top_rect_corner_points.push_back(pts[second]);
  top_rect_corner_points.push_back(pts[third]);
  top_rect_corner_points.push_back(pts[fourth]);

  const float ratio1 = max1 / maxd;
  const float ratio2 = max2 / maxd;
  const float num_ratio = static_cast<float>(second - first) / static_cast<float>(m - second + first);
  std::cout << "maxdistance : " << maxd << "     max_distance1:  " << max1 << "     max_distance2 : " << max2
            << std::endl;
  std::cout << "ratio1: " << ratio1 << "   ratio2:  " << ratio2 << std::endl;
  std::cout << "allnum: " << m << "  num1:  " << second - first << "  num2: " << m - second + first << std::endl;
  std::cout << "num ratio: " << num_ratio << std::endl;

  const bool diagonal =
      (static_cast<double>(ratio1) > kDiagonalSideRatio && static_cast<double>(ratio2) > kDiagonalSideRatio) ||
      (static_cast<double>(num_ratio) > kDiagonalCountRatioLow &&
       static_cast<double>(num_ratio) < kDiagonalCountRatioHigh);
  if (diagonal) {
    std::cout << "The first two points are diagonal ;" << std::endl;
  } else {
    top_rect_corner_points.resize(2);
    std::cout << "The first two points are the edges; " << std::endl;
  }
  std::cout << "first :" << first << "  second:" << second << "  third: " << third << "   fourth:" << fourth
            << std::endl;
  if (!diagonal) {
    if (!find_remaining_corners(first, second, third, fourth)) return false;
    top_rect_corner_points.push_back(pts[third]);
    top_rect_corner_points.push_back(pts[fourth]);
  }
  std::cout << "first :" << first << "  second:" << second << "  third: " << third << "   fourth:" << fourth
            << std::endl;
  indices = {first, second, third, fourth};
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

// ---------------------------------------------------------------- edge lines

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
      int best = 0;
      cv::Point found(0, 0);
      for (int m = 0; m < kProbeHalfWidth; ++m) {
        for (int sign = 0; sign < 2; ++sign) {
          const float fm = sign == 0 ? static_cast<float>(m) : -static_cast<float>(m);
          const cv::Point q(cv::Point2f(base.x + fm * u.x, base.y + fm * u.y));
          if (q.y >= 0 && q.y < height - 1 && q.x >= 0 && q.x < width - 1) {
            const int value = static_cast<uint16_t>(edge_image.at<int16_t>(q.y, q.x));
            if (value > best) {
              best = value;
              found = q;
            }
          }
        }
      }
      edge.push_back(found);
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

// ---------------------------------------------------------------- height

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
  const Eigen::Vector3f& nv = plane_normal;
  const cv::Point3f n(nv.x(), nv.y(), nv.z());
  const cv::Point3f A = top_corners_3d[a];
  const cv::Point3f B = top_corners_3d[b];
  const float ifx = static_cast<float>(1.0 / fx);
  const float ify = static_cast<float>(1.0 / fy);
  auto back_project = [&](const cv::Point2f& p, float z) {
    return cv::Point3f(z * (p.x - cx) * ifx, z * (p.y - cy) * ify, z);
  };
  auto inside = [&](const cv::Point2f& p) {
    return p.x > 0.0f && p.x < static_cast<float>(width) && p.y > 0.0f && p.y < static_cast<float>(height);
  };
  auto readable = [&](const cv::Point2f& p) {
    return p.x >= 0.0f && p.x < static_cast<float>(width) && p.y >= 0.0f && p.y < static_cast<float>(height);
  };

  std::vector<float> diffs;
  std::vector<cv::Point3f> side_points;
  bool first = true;
  int count = 0;
  for (int s = 0; s < kProbeLimit; s += kProbeStep) {
    ++count;
    const cv::Point2f q1 = project(A + static_cast<float>(s) * n);
    const cv::Point2f q2 = project(A + static_cast<float>(s + kProbeStep) * n);
    const cv::Point2f q3 = project(B + static_cast<float>(s) * n);
    const cv::Point2f q4 = project(B + static_cast<float>(s + kProbeStep) * n);
    if (!finite2(q1) || !finite2(q2) || !finite2(q3) || !finite2(q4)) {
      std::cout << "probe_side_height projection failed;" << std::endl;
      return false;
    }
    if (q1.y >= q2.y - kVerticalMargin || q3.y >= q4.y - kVerticalMargin) {
      std::cout << "Box approximately vertical_1;" << std::endl;
      box_height = 0.0f;
      return true;
    }
    if (first) {
      first = false;
      const float d1 = static_cast<float>(cv::norm(q2 - q1));
      const float d2 = static_cast<float>(cv::norm(q4 - q3));
      const float r = d1 / d2;
      if ((r > kMaxSideRatio || r < kMinSideRatio) && std::max(d1, d2) > kMinSideStep) {
        std::cout << "There are no conditions for calculating height_1;" << std::endl;
        return false;
      }
    }
    // Sample lines across the side at this step (pa) and one step further
    // down (pb), at the fractions 0.2, 0.3, ..., 0.8 from corner a to b.
    cv::Point2f pa[kSideSamples], pb[kSideSamples];
    bool readable_all = inside(q1) && inside(q3);
    for (int k = 1; k <= kSideSamples && readable_all; ++k) {
      const double f = (k + 1) / 10.0;
      pa[k - 1] = cv::Point2f(static_cast<float>(q1.x + f * (q3.x - q1.x)), static_cast<float>(q1.y + f * (q3.y - q1.y)));
      pb[k - 1] = cv::Point2f(static_cast<float>(q2.x + f * (q4.x - q2.x)), static_cast<float>(q2.y + f * (q4.y - q2.y)));
      // The line one step further down may leave the image even when the
      // corners at this step are inside: such a step is skipped like one with
      // a corner outside.
      readable_all = readable(pa[k - 1]) && readable(pb[k - 1]);
    }
    if (!readable_all) {
      std::cout << "There are no conditions for calculating height_2;" << std::endl;
      continue;
    }
    diffs.clear();
    side_points.clear();
    for (int k = 0; k < kSideSamples; ++k) {
      const float za = depth_data[static_cast<size_t>(static_cast<int>(pa[k].y)) * width + static_cast<int>(pa[k].x)];
      const float zb = depth_data[static_cast<size_t>(static_cast<int>(pb[k].y)) * width + static_cast<int>(pb[k].x)];
      const cv::Point3f Pa = back_project(pa[k], za);
      const cv::Point3f Pb = back_project(pb[k], zb);
      diffs.push_back(n.dot(Pb - Pa));
      side_points.push_back(Pa);
    }
    std::sort(diffs.begin(), diffs.end());
    if (diffs[kSideSamples / 2] >= kSideFaceStep) continue;  // the median: still side face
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
  std::cout << " temp_height:    ";
  float sum = 0.0f;
  for (const cv::Point3f& p : side_points) {
    const float h = n.dot(p) + plane_d;
    std::cout << h << "  ";
    sum += h;
  }
  box_height = sum / static_cast<float>(kSideSamples);
  std::cout << std::endl;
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
  for (int i = hi; i > lo; --i) {
    // The values are sorted, so the run below candidate i is within 20 mm
    // exactly when its far end is; the search would report at i - n/4 - 1.
    const int j = i - run - 1;
    if (j > n / 2 && j >= 0 && dists[i] - dists[j] < kHeightRunTolerance) {
      height_out = dists[(i + j) / 2] + plane_d;
      return true;
    }
    if (i - n / 4 - 1 > n / 2) std::cout << " this is no qualifying height ;" << std::endl;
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
