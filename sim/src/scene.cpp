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

  const Pose pose = camera_pose(scene);
  const double yaw = scene.yaw_deg * kPi / 180.0;
  const double cyaw = std::cos(yaw), syaw = std::sin(yaw);
  const Vec3 box_centre{scene.offset_x, scene.offset_y, scene.height * 0.5};
  const double half[3] = {scene.length * 0.5, scene.width * 0.5, scene.height * 0.5};
  const bool box = scene.box_present && scene.length > 0 && scene.width > 0 && scene.height > 0;

  std::vector<double> exact_z(n, 0.0);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const double dx = (u - camera.cx) / camera.fx;
      const double dy = (v - camera.cy) / camera.fy;
      // Ray direction in the floor frame; its parameter t equals camera Z.
      const Vec3 d = dx * pose.ax + dy * pose.ay + pose.az;
      double best_t = std::numeric_limits<double>::infinity();
      SurfaceLabel best = SurfaceLabel::None;

      if (d.z < 0.0) {
        const double t = -pose.centre.z / d.z;
        if (t > 0.0) {
          best_t = t;
          best = SurfaceLabel::Floor;
        }
      }
      if (box) {
        // Ray in the box's own frame (slab test).
        const Vec3 o = pose.centre - box_centre;
        const double o_b[3] = {cyaw * o.x + syaw * o.y, -syaw * o.x + cyaw * o.y, o.z};
        const double d_b[3] = {cyaw * d.x + syaw * d.y, -syaw * d.x + cyaw * d.y, d.z};
        double t_near = -std::numeric_limits<double>::infinity();
        double t_far = std::numeric_limits<double>::infinity();
        int near_axis = -1;
        bool miss = false;
        for (int a = 0; a < 3 && !miss; ++a) {
          if (d_b[a] == 0.0) {
            if (std::fabs(o_b[a]) > half[a]) miss = true;
            continue;
          }
          double t1 = (-half[a] - o_b[a]) / d_b[a];
          double t2 = (half[a] - o_b[a]) / d_b[a];
          if (t1 > t2) std::swap(t1, t2);
          if (t1 > t_near) {
            t_near = t1;
            near_axis = a;
          }
          t_far = std::min(t_far, t2);
          if (t_near > t_far) miss = true;
        }
        if (!miss && near_axis >= 0 && t_near > 0.0 && t_near < best_t) {
          best_t = t_near;
          best = near_axis == 2 ? SurfaceLabel::Top : SurfaceLabel::Side;
        }
      }
      const size_t i = static_cast<size_t>(v) * w + u;
      out.label[i] = best;
      if (best == SurfaceLabel::None) continue;
      const double z = std::round(best_t);
      out.depth[i] = static_cast<uint16_t>(std::clamp(z, 0.0, 65535.0));
      out.ir[i] = best == SurfaceLabel::Top    ? scene.ir_top
                  : best == SurfaceLabel::Side ? scene.ir_side
                                               : scene.ir_floor;
      exact_z[i] = best_t;
    }
  }

  // Imperfections in a fixed order so one seed gives one image.
  std::mt19937 rng(scene.seed);
  if (scene.depth_noise_sigma > 0.0) {
    std::normal_distribution<double> noise(0.0, scene.depth_noise_sigma);
    for (size_t i = 0; i < n; ++i) {
      if (out.label[i] == SurfaceLabel::None) continue;
      // Round once, after the noise.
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
