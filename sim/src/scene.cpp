#include "kvsim/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace kvsim {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Vec3 {
  double x, y, z;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Camera axes expressed in the floor frame.
struct Pose {
  Vec3 centre;
  Vec3 ax, ay, az;
};

Pose camera_pose(const BoxScene& scene) {
  const double t = scene.tilt_deg * kPi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  const Vec3 ex{1, 0, 0}, ey{0, -1, 0}, ez{0, 0, -1};  // tilt 0: looking down
  Pose p;
  p.centre = {0.0, 0.0, scene.camera_height};
  p.ax = ex;
  p.ay = c * ey + s * ez;
  p.az = (-s) * ey + c * ez;
  return p;
}

// What a pixel's ray meets first: its parameter t (equal to camera Z) and
// the surface; None with t infinite when it meets nothing.
struct Hit {
  double t = std::numeric_limits<double>::infinity();
  SurfaceLabel label = SurfaceLabel::None;
};

// The scene as the rays see it: the camera pose, and the box (when there is
// one) as the slab test takes it, in its own frame: centred on the origin,
// turned by the yaw about the floor normal, with half its size along each
// axis and the camera centre in that frame.
struct SceneGeometry {
  Pose pose;
  bool box = false;
  double cyaw = 1.0, syaw = 0.0;
  double half[3] = {};
  double origin[3] = {};
};

SceneGeometry scene_geometry(const BoxScene& scene) {
  SceneGeometry g;
  g.pose = camera_pose(scene);
  const double yaw = scene.yaw_deg * kPi / 180.0;
  g.cyaw = std::cos(yaw);
  g.syaw = std::sin(yaw);
  g.box = scene.box_present && scene.length > 0 && scene.width > 0 && scene.height > 0;
  g.half[0] = scene.length * 0.5;
  g.half[1] = scene.width * 0.5;
  g.half[2] = scene.height * 0.5;
  const Vec3 box_centre{scene.offset_x, scene.offset_y, scene.height * 0.5};
  const Vec3 o = g.pose.centre - box_centre;
  g.origin[0] = g.cyaw * o.x + g.syaw * o.y;
  g.origin[1] = -g.syaw * o.x + g.cyaw * o.y;
  g.origin[2] = o.z;
  return g;
}

// The floor (z = 0), for a ray going down.
Hit hit_floor(const Pose& pose, Vec3 d) {
  Hit hit;
  if (d.z < 0.0) {
    const double t = -pose.centre.z / d.z;
    if (t > 0.0) {
      hit.t = t;
      hit.label = SurfaceLabel::Floor;
    }
  }
  return hit;
}

// The box by the slab test, when the ray enters it in front of the camera and
// nearer than hit: the top when it enters through a horizontal face, a side
// otherwise.
void hit_box(const SceneGeometry& g, Vec3 d, Hit& hit) {
  const double d_b[3] = {g.cyaw * d.x + g.syaw * d.y, -g.syaw * d.x + g.cyaw * d.y, d.z};
  double t_near = -std::numeric_limits<double>::infinity();
  double t_far = std::numeric_limits<double>::infinity();
  int near_axis = -1;
  for (int a = 0; a < 3; ++a) {
    if (d_b[a] == 0.0) {
      if (std::fabs(g.origin[a]) > g.half[a]) return;
      continue;
    }
    double t1 = (-g.half[a] - g.origin[a]) / d_b[a];
    double t2 = (g.half[a] - g.origin[a]) / d_b[a];
    if (t1 > t2) std::swap(t1, t2);
    if (t1 > t_near) {
      t_near = t1;
      near_axis = a;
    }
    t_far = std::min(t_far, t2);
    if (t_near > t_far) return;
  }
  if (near_axis >= 0 && t_near > 0.0 && t_near < hit.t) {
    hit.t = t_near;
    hit.label = near_axis == 2 ? SurfaceLabel::Top : SurfaceLabel::Side;
  }
}

// Noise and dropouts in a fixed order, so that one seed gives one image:
// depth noise on exact_z (rounded once, after the noise), dropouts, infrared
// noise. Pixels that meet nothing get no noise.
void add_imperfections(const BoxScene& scene, const std::vector<double>& exact_z, RenderedScene& out) {
  const size_t n = out.depth.size();
  std::mt19937 rng(scene.seed);
  if (scene.depth_noise_sigma > 0.0) {
    std::normal_distribution<double> noise(0.0, scene.depth_noise_sigma);
    for (size_t i = 0; i < n; ++i) {
      if (out.label[i] == SurfaceLabel::None) continue;
      const double z = exact_z[i] + noise(rng);
      out.depth[i] = static_cast<uint16_t>(std::clamp(std::round(z), 0.0, 65535.0));
    }
  }
  if (scene.dropout_fraction > 0.0) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    for (size_t i = 0; i < n; ++i) {
      if (uni(rng) < scene.dropout_fraction) out.depth[i] = 0;
    }
  }
  if (scene.ir_noise_sigma > 0.0) {
    std::normal_distribution<double> noise(0.0, scene.ir_noise_sigma);
    for (size_t i = 0; i < n; ++i) {
      if (out.label[i] == SurfaceLabel::None) continue;
      const double v = static_cast<double>(out.ir[i]) + noise(rng);
      out.ir[i] = static_cast<uint16_t>(std::clamp(std::round(v), 0.0, 65535.0));
    }
  }
}

}  // namespace

Point3 floor_to_camera(const BoxScene& scene, const Point3& fp) {
  const Pose pose = camera_pose(scene);
  const Vec3 rel = Vec3{fp.x, fp.y, fp.z} - pose.centre;
  return {dot(rel, pose.ax), dot(rel, pose.ay), dot(rel, pose.az)};
}

RenderedScene render_scene(const BoxScene& scene, const PinholeCamera& camera) {
  RenderedScene out;
  const int w = std::max(camera.width, 0);
  const int h = std::max(camera.height, 0);
  out.width = w;
  out.height = h;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  out.depth.assign(n, 0);
  out.ir.assign(n, 0);
  out.label.assign(n, SurfaceLabel::None);
  if (n == 0 || !(camera.fx != 0.0) || !(camera.fy != 0.0)) return out;

  const SceneGeometry g = scene_geometry(scene);
  std::vector<double> exact_z(n, 0.0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const double dx = (u - camera.cx) / camera.fx;
      const double dy = (v - camera.cy) / camera.fy;
      // Ray direction in the floor frame; its parameter t equals camera Z.
      const Vec3 d = dx * g.pose.ax + dy * g.pose.ay + g.pose.az;
      Hit hit = hit_floor(g.pose, d);
      if (g.box) hit_box(g, d, hit);

      const size_t i = static_cast<size_t>(v) * w + u;
      out.label[i] = hit.label;
      if (hit.label == SurfaceLabel::None) continue;
      out.depth[i] = static_cast<uint16_t>(std::clamp(std::round(hit.t), 0.0, 65535.0));
      out.ir[i] = hit.label == SurfaceLabel::Top    ? scene.ir_top
                  : hit.label == SurfaceLabel::Side ? scene.ir_side
                                                    : scene.ir_floor;
      exact_z[i] = hit.t;
    }
  }
  add_imperfections(scene, exact_z, out);
  return out;
}

std::vector<uint16_t> mirrored(const std::vector<uint16_t>& image, int width, int height, bool vertical,
                               bool horizontal) {
  if (!vertical && !horizontal) return image;
  std::vector<uint16_t> out(image.size());
  for (int i = 0; i < height; ++i) {
    const int si = vertical ? height - 1 - i : i;
    for (int j = 0; j < width; ++j) {
      const int sj = horizontal ? width - 1 - j : j;
      out[static_cast<size_t>(i) * width + j] = image[static_cast<size_t>(si) * width + sj];
    }
  }
  return out;
}

}  // namespace kvsim
