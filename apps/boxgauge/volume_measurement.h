// Box measurement from one depth frame and the matching infrared frame. (The
// boxgauge program that drives it is measurement_volume.h / .cpp.)
//
// VolumeMeasurement finds the top face of a box seen from above (plane fit by
// RANSAC with principal-component refits), its outline and four corners, the
// top edge lines (first on the outline, then on the infrared edge image), and
// from them the box's length, width and height in millimetres together with the
// four bottom corners.
//
// Coordinates: pixels by column u and row v; camera coordinates in mm with x to
// the right, y down and z along the viewing direction. The top plane is stored
// as a unit normal n and offset d with n.p + d = 0, n.z > 0 and d <= 0, so
// n.p + d is the distance of p below the top face.
//
// The selection lists (selected_pixels, plane_pixels, dists2org_pixels) hold
// cv::Point with x = row and y = column; outline, corner and line lists use the
// usual x = column, y = row.
//
// Every failed step prints one line on standard output (the eigen-solver failure
// on standard error) and measure() returns false. Not thread-safe.
//
// The steps of measure() live one per file, named in volume_shared.h.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

class VolumeMeasurement {
 public:
  VolumeMeasurement();

  // Image setters. The object takes the size of the images it is given: the
  // depth image sets `width` and `height`; the infrared image must have the same
  // size when measure() runs. The pointer must hold image_width * image_height
  // samples, row-major. A null pointer or a size that is not positive or above
  // 8192 returns false and leaves the stored image unchanged.
  bool set_depth_image(const uint16_t* depth, int image_width, int image_height);
  bool set_ir_image(const uint16_t* ir, int image_width, int image_height);

  // Runs the whole measurement; true when length, width and height were found.
  bool measure();

  // The random steps reseed from the clock (seconds) on every call. A fixed seed
  // replaces the clock, so a run can be repeated exactly.
  void set_random_seed(unsigned seed) { fixed_seed_ = seed; }
  void clear_random_seed() { fixed_seed_.reset(); }

  // ---- steps of measure(), each group in its own file ----
  bool depth_to_points();
  // Top plane and top face (volume_plane_fit.cpp).
  bool select_points_by_center();
  bool select_points_by_plane(int threshold);
  bool extract_top_face();
  bool fit_plane_pca(const std::vector<Eigen::Vector3f>& points, Eigen::Vector3f& normal, float& d);
  bool ransacPlaneFitting(const std::vector<Eigen::Vector3f>& points, int iterations, float threshold,
                          float& residual, bool first);
  bool fit_top_plane(int passes);
  // Length and width (volume_length_width.cpp).
  bool cal_box_length_width();
  bool corners_to_3d(const std::vector<cv::Point2f>& corners, std::vector<cv::Point3f>& points,
                     std::vector<float>& lengths);
  // Four corner points on the top-face outline (volume_top_corners.cpp).
  bool find_top_corners(std::vector<int>& indices);
  bool find_remaining_corners(int first, int second, int& third, int& fourth);
  // Top edge lines (volume_edge_lines.cpp).
  bool fit_edge_lines(const std::vector<int>& indices);
  bool refit_edge_lines(std::vector<cv::Vec4f>& lines);
  bool ransac_fitline(const std::vector<cv::Point>& points, cv::Vec4f& line);
  bool cal_four_lines_intersection(const std::vector<cv::Vec4f>& lines, std::vector<cv::Point2f>& corners);
  static float point_line_distance(const cv::Point2f& a, const cv::Point2f& u, const cv::Point2f& p);
  // Height and bottom corners (volume_height.cpp).
  bool cal_box_height();
  bool pick_lower_corners(int& a, int& b);
  bool probe_side_height(int a, int b);
  bool cal_height(int method);
  // Floor samples in a ring around the top face (method 1), or around the top
  // face and the bottom corners placed at the probed height (method 2).
  bool cal_dists2org_again();
  bool cal_dists2org_again(float probed_height);
  bool select_qualifying_height(const std::vector<float>& dists, float& height);
  bool cal_bottom_corners();

  // ---- state ----
  int width = 640;
  int height = 480;
  std::pair<int, int> center_rows{1000, 0};
  std::pair<int, int> center_cols{1000, 0};
  cv::Mat edge_image;  // CV_16S, edge strength of the last infrared image
  std::vector<uint16_t> depth_data;
  std::vector<Eigen::Vector3f> cloud_points;
  std::vector<cv::Point> selected_pixels;  // x = row, y = column
  std::vector<Eigen::Vector3f> selected_points;
  std::vector<cv::Point> top_rect_contour_points;  // quarter-resolution mask coordinates
  std::vector<cv::Point> top_rect_corner_points;
  std::vector<cv::Point2f> coarse_corners;
  std::vector<cv::Point3f> top_corners_3d;
  std::vector<float> edge_lengths;
  std::vector<float> dists2org;
  std::vector<cv::Point> dists2org_pixels;  // x = row, y = column
  std::vector<cv::Point2f> probe_bottom_corners_2d;
  std::vector<cv::Point3f> probe_bottom_corners_3d;
  std::vector<cv::Point3f> bottom_corners_3d;
  Eigen::Vector3f plane_normal = Eigen::Vector3f::Zero();
  float plane_d = 0.0f;
  Eigen::Vector3f prev_plane_normal = Eigen::Vector3f::Zero();
  float ransac_residual = 0.0f;
  float fx = 559.405f;
  float fy = 559.411f;
  float cx = 321.779f;
  float cy = 242.043f;
  std::vector<cv::Point2f> top_corners_2d;
  std::vector<cv::Point2f> bottom_corners_2d;
  float box_length = 0.0f;
  float box_width = 0.0f;
  float box_height = 0.0f;
  std::vector<cv::Point> plane_pixels;  // x = row, y = column

 private:
  void reserve_lists();
  unsigned seed_now() const;
  cv::Point2f project(const cv::Point3f& q) const;

  std::optional<unsigned> fixed_seed_;
};

// Strict interior of an outline on a grid: 255 for every cell that lies inside
// the closed polygon `contour` and not on it (as cv::pointPolygonTest(.., false)
// > 0 decides for integer cells), 0 elsewhere. The outline must be an 8-connected
// chain as cv::findContours returns it with cv::CHAIN_APPROX_NONE.
cv::Mat contour_strict_interior(const std::vector<cv::Point>& contour, cv::Size grid);
