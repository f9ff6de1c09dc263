// Stream configuration: one profile per stream.
#pragma once

#include <memory>
#include <mutex>

#include "types.h"

namespace vt3 {

class context_link;

// The fixed image sizes of the streams, smaller first: enable_stream accepts
// these whatever the camera, and each device lists those its model offers.
struct image_size {
  int width;
  int height;
};
inline constexpr image_size kDepthSizes[] = {{320, 240}, {640, 480}};  // depth and infrared
// The larger colour size is the colour camera's grid, the one registration
// takes.
inline constexpr image_size kColourSizes[] = {{960, 540}, {kvapi::kColorGridWidth, kvapi::kColorGridHeight}};

// Whether (width, height) is a depth/infrared size a camera can deliver.
bool is_depth_format(int width, int height);
// Whether (width, height) is a colour size a camera can deliver.
bool is_rgb_format(int width, int height);

class config_impl : public config {
 public:
  // Bound to a context of this SDK through the link it shares with it, so
  // that it outlives the context safely; any other context is taken as it
  // is, for the configuration's life.
  explicit config_impl(const context* owner);
  ~config_impl() override;

  void enable_stream(vt3_stream stream, uint16_t width, uint16_t height, vt3_error& error) override;
  void disable_stream(vt3_stream stream) override;
  void disable_all_streams(vt3_error& error) override;

  // The profile at a stream index, valid while the configuration lives; null
  // for an index outside 0..4.
  stream_profile_impl* get_profile(vt3_stream stream);
  const stream_profile_impl* get_profile(vt3_stream stream) const;
  void set_stream_intrinsics(vt3_stream stream, vt3_intrinsics intrinsics);
  // Replaces the profile of its stream (profile.stream, 0..4).
  void set_profile(const stream_profile_impl& profile);

  // A consistent copy of one profile (never half of an intrinsics update).
  stream_profile_impl copy_profile(vt3_stream stream) const;
  // Copies all five profiles of another configuration into this one.
  void copy_profiles_from(const config_impl& other);

  stream_profile_impl profiles[VT3_STREAM_TABLE_SIZE];

 private:
  // The context, while it lives; used only to reach the device's sensor.
  std::shared_ptr<const context_link> owner_;
  // Orders intrinsics updates (download thread) against profile copies.
  mutable std::mutex profile_mutex_;
};

}  // namespace vt3
