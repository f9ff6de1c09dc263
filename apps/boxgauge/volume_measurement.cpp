// The measurement object and its driver: construction, the two image setters,
// the back-projection of the depth image, and measure(), which runs the steps
// in order. Each step has its own file (see volume_shared.h). Not to be
// confused with measurement_volume.cpp, the boxgauge program that feeds this
// object the camera's frames.
#include "volume_measurement.h"

#include <cmath>
#include <ctime>
#include <iostream>

#include <opencv2/imgproc.hpp>

namespace {

constexpr int kMaxImageSide = 8192;      // far above any depth camera's size
constexpr int kEdgeSobelAperture = 5;    // Sobel kernel of the infrared edge image
constexpr int kCentreWindowHalf = 30;    // the seed window: image centre +-30 rows and columns
constexpr int kRefinementPasses = 5;     // plane refits after the first fit

// Sizes a depth camera delivers; anything else is a caller's mistake.
bool size_ok(int w, int h) { return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide; }

}  // namespace

// The corner and edge lists reserve four slots each, one per box corner or edge; the per-pixel
// lists are sized by reserve_lists from the default 640 x 480.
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

// Reserves one entry per pixel of the current size (640 x 480 gives 307200), so filling the
// per-pixel lists during a measurement does not reallocate.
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

// Without a fixed seed, the result has whole-second resolution, so calls within the same second
// reseed identically.
unsigned VolumeMeasurement::seed_now() const {
  if (fixed_seed_) return *fixed_seed_;
  return static_cast<unsigned>(std::time(nullptr));
}

// Pinhole projection of a camera point back to pixel coordinates; q.z must be nonzero.
cv::Point2f VolumeMeasurement::project(const cv::Point3f& q) const {
  return cv::Point2f(q.x / q.z * fx + cx, q.y / q.z * fy + cy);
}

bool VolumeMeasurement::set_depth_image(const uint16_t* depth, int image_width, int image_height) {
  if (depth == nullptr || !size_ok(image_width, image_height)) {
    std::cout << "set_depth_image invalid image;" << std::endl;
    return false;
  }
  // Reserving again only on a size change keeps repeated frames of one size free of reallocation.
  if (image_width != width || image_height != height) {
    width = image_width;
    height = image_height;
    reserve_lists();
  }
  // Copies exactly width * height samples, replacing the previous frame.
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
  // Wraps the caller's buffer without copying; the const_cast only satisfies the cv::Mat
  // constructor, and the buffer is only read by Sobel.
  const cv::Mat image(image_height, image_width, CV_16UC1, const_cast<uint16_t*>(ir));
  cv::Mat gx, gy, ax, ay;
  cv::Sobel(image, gx, CV_16S, 1, 0, kEdgeSobelAperture, 1.0, 0.0, cv::BORDER_DEFAULT);
  cv::Sobel(image, gy, CV_16S, 0, 1, kEdgeSobelAperture, 1.0, 0.0, cv::BORDER_DEFAULT);
  // absdiff against zero gives the absolute gradient, and the CV_16S sum saturates at 32767.
  cv::absdiff(gx, cv::Scalar(0), ax);
  cv::absdiff(gy, cv::Scalar(0), ay);
  edge_image = ax + ay;
  return true;
}

// Back-projects every pixel as (z(u - cx)/fx, z(v - cy)/fy, z) with the raw depth z, so cloud
// index v * width + u matches the depth layout; zero depth yields the origin.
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
  // The seed window needs at least 60 rows and 60 columns.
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
  // Half-open ranges; for 640 x 480 the window is rows 210 to 270 and columns 290 to 350.
  center_rows = {height / 2 - kCentreWindowHalf, height / 2 + kCentreWindowHalf};
  center_cols = {width / 2 - kCentreWindowHalf, width / 2 + kCentreWindowHalf};
  if (!select_points_by_center()) return false;
  if (!fit_top_plane(kRefinementPasses)) return false;
  if (!cal_box_length_width()) return false;
  if (!cal_box_height()) return false;
  // Its result is not checked, so measure() succeeds once the height is found.
  cal_bottom_corners();
  return true;
}
