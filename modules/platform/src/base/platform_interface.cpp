/*
 * Gives the camera base class its copying and a default device type. The copy and move operations
 * are written out because std::atomic members cannot be copied: flip_ver_hor_flag and streaming
 * are read with load, and their values are stored in the target. Moving moves only the two
 * calibration records; every other field is copied, so source and target share the same
 * frame_callback receiver.
 */
#include "platform_interface.h"

#include <utility>

namespace vt3 {
namespace platform {

platform_interface::platform_interface() = default;

// After a copy both objects point at the same receiver, which neither of them owns.
platform_interface::platform_interface(const platform_interface& other)
    : vid(other.vid),
      pid(other.pid),
      calib_depth_320_240(other.calib_depth_320_240),
      calib_depth_640_480(other.calib_depth_640_480),
      flip_ver_hor_flag(other.flip_ver_hor_flag.load()),
      exposure(other.exposure),
      mode_width(other.mode_width),
      mode_height(other.mode_height),
      streaming(other.streaming.load()),
      frame_callback(other.frame_callback) {}

platform_interface::platform_interface(platform_interface&& other) noexcept
    : vid(other.vid),
      pid(other.pid),
      calib_depth_320_240(std::move(other.calib_depth_320_240)),
      calib_depth_640_480(std::move(other.calib_depth_640_480)),
      flip_ver_hor_flag(other.flip_ver_hor_flag.load()),
      exposure(other.exposure),
      mode_width(other.mode_width),
      mode_height(other.mode_height),
      streaming(other.streaming.load()),
      frame_callback(other.frame_callback) {}

platform_interface& platform_interface::operator=(const platform_interface& other) {
  // The self-check keeps the records from being copied onto themselves.
  if (this == &other) return *this;
  vid = other.vid;
  pid = other.pid;
  calib_depth_320_240 = other.calib_depth_320_240;
  calib_depth_640_480 = other.calib_depth_640_480;
  flip_ver_hor_flag = other.flip_ver_hor_flag.load();
  exposure = other.exposure;
  mode_width = other.mode_width;
  mode_height = other.mode_height;
  streaming = other.streaming.load();
  frame_callback = other.frame_callback;
  return *this;
}

platform_interface& platform_interface::operator=(platform_interface&& other) noexcept {
  // The moved-from object keeps its ids, settings and receiver; only its two records are moved
  // out.
  if (this == &other) return *this;
  vid = other.vid;
  pid = other.pid;
  calib_depth_320_240 = std::move(other.calib_depth_320_240);
  calib_depth_640_480 = std::move(other.calib_depth_640_480);
  flip_ver_hor_flag = other.flip_ver_hor_flag.load();
  exposure = other.exposure;
  mode_width = other.mode_width;
  mode_height = other.mode_height;
  streaming = other.streaming.load();
  frame_callback = other.frame_callback;
  return *this;
}

platform_interface::~platform_interface() = default;

// This is the answer for camera classes that do not override it: type 255 and success.
int platform_interface::get_device_type(uint16_t& type) {
  type = 255;
  return 0;
}

uint16_t platform_interface::get_flip_ver_hor_flag() { return flip_ver_hor_flag.load(); }

}  // namespace platform
}  // namespace vt3
