// Internals of the simulated second-model camera shared by its sources.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "oskencam/oskencam_sim.h"
#include "platform_interface.h"

namespace oskensim {

// The firmware keeps its flips as the camera object keeps its flag: 0xA6
// sets the vertical bit, 0xA7 the horizontal one.
constexpr uint16_t kFlipVerticalBit = vt3::platform::platform_interface::kFlipVertical;
constexpr uint16_t kFlipHorizontalBit = vt3::platform::platform_interface::kFlipHorizontal;

bool record_used(const stream_record& r);
inline bool operator==(const stream_record& a, const stream_record& b) {
  return a.width == b.width && a.height == b.height && a.stream == b.stream;
}
inline bool operator==(const format& a, const format& b) {
  return a.raw == b.raw && a.depth == b.depth && a.ir == b.ir && a.rgb == b.rgb;
}

// Everything a frame depends on besides the scene.
struct frame_inputs {
  format fmt;
  uint16_t flips = 0;
  uint16_t device_type = 0;
  faults fault;
  bool operator==(const frame_inputs& o) const {
    return fmt == o.fmt && flips == o.flips && device_type == o.device_type &&
           fault.wrong_trailer == o.fault.wrong_trailer &&
           fault.length_past_frame == o.fault.length_past_frame &&
           fault.jpeg_other_size == o.fault.jpeg_other_size &&
           fault.truncated_jpeg_bytes == o.fault.truncated_jpeg_bytes &&
           fault.short_frame_bytes == o.fault.short_frame_bytes;
  }
};

std::vector<uint16_t> mirrored(const std::vector<uint16_t>& image, int width, int height, uint16_t flips);
// The colour camera's image of the scene, RGB.
std::vector<uint8_t> render_colour(const kvsim::BoxScene& scene, int width, int height);

// Builds frames and keeps what it rendered (views per size, JPEGs, raw
// samples, the last frame). Not thread-safe: one owner at a time.
class Composer {
 public:
  explicit Composer(const kvsim::BoxScene& scene) : m_scene(scene) {}
  std::shared_ptr<const std::vector<uint8_t>> frame(const frame_inputs& in);
  std::vector<uint8_t> compose(const frame_inputs& in);

 private:
  using size_key = std::pair<int, int>;
  const kvsim::RenderedScene& depth_view(int width, int height);
  const std::vector<uint8_t>& jpeg(int width, int height);
  const std::vector<uint16_t>& raw(int width, int height, uint16_t device_type);

  kvsim::BoxScene m_scene;
  std::map<size_key, kvsim::RenderedScene> m_depth_views;
  std::map<size_key, std::vector<uint8_t>> m_jpegs;
  std::map<size_key, std::vector<uint16_t>> m_raws;
  std::shared_ptr<const std::vector<uint8_t>> m_frame;
  frame_inputs m_frame_inputs;
};

}  // namespace oskensim
