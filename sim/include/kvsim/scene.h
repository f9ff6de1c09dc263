// Scene renderer of the simulated hardware: a floor plane and an optional box
// seen through a pinhole camera. Produces ground-truth depth (Z in mm, not range
// along the ray) and an infrared image with distinct top, side and floor levels.
//
// Geometry: the camera centre sits camera_height mm above the floor. With tilt 0
// the optical axis points straight down; the camera x axis runs along the floor's
// x axis and the camera y axis along the floor's -y axis. A positive tilt turns
// the camera about its own x axis so that the optical axis leans towards the
// floor's +y side: the upper image rows (small v) then see farther floor, and the
// floor depth of a pixel is camera_height / (cos(tilt) + sin(tilt) (v - cy) / fy).
// Pixels are sampled at integer coordinates (u = column, v = row): the ray of
// pixel (u, v) is ((u - cx) / fx, (v - cy) / fy, 1) in camera coordinates.
#pragma once

#include <cstdint>
#include <vector>

namespace kvsim {

struct PinholeCamera {
  int width = 640;
  int height = 480;
  double fx = 560.0;
  double fy = 560.0;
  double cx = 319.5;
  double cy = 239.5;
};

struct BoxScene {
  // Box size in mm: length along the box's own x axis, width along its y axis.
  double length = 400.0;
  double width = 300.0;
  double height = 200.0;
  bool box_present = true;
  // Rotation of the box about the floor normal, degrees.
  double yaw_deg = 0.0;
  // Box centre on the floor, mm, relative to the floor point straight below the camera.
  double offset_x = 0.0;
  double offset_y = 0.0;
  // Camera centre height above the floor, mm, and tilt (pitch about the camera x axis), degrees.
  double camera_height = 1450.0;
  double tilt_deg = 0.0;
  // Infrared levels.
  uint16_t ir_top = 1200;
  uint16_t ir_side = 700;
  uint16_t ir_floor = 300;
  // Imperfections, all reproducible from the seed.
  double depth_noise_sigma = 0.0;  // mm, Gaussian
  double dropout_fraction = 0.0;   // share of pixels set to 0 depth
  double ir_noise_sigma = 0.0;     // IR counts, Gaussian
  uint32_t seed = 1;
};

// What a pixel's ray hits first.
enum class SurfaceLabel : uint8_t { None = 0, Floor = 1, Side = 2, Top = 3 };

struct RenderedScene {
  int width = 0;
  int height = 0;
  std::vector<uint16_t> depth;  // row-major, mm, 0 where nothing is hit
  std::vector<uint16_t> ir;     // row-major
  // Ground truth per pixel (row-major), before dropouts: the surface hit.
  std::vector<SurfaceLabel> label;
};

RenderedScene render_scene(const BoxScene& scene, const PinholeCamera& camera);

// A width x height image (row-major) as a sensor mirrored top to bottom
// and/or left to right reads it out; a plain copy when neither is set.
std::vector<uint16_t> mirrored(const std::vector<uint16_t>& image, int width, int height, bool vertical,
                               bool horizontal);

// Camera-coordinate position (mm) of a floor-frame point (x, y, z; z up, origin
// on the floor straight below the camera) for the scene's camera pose.
struct Point3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};
Point3 floor_to_camera(const BoxScene& scene, const Point3& floor_point);

}  // namespace kvsim
