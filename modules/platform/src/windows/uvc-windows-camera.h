// The second camera model as the factory makes it: the UVC camera, unchanged.
#pragma once

#include <cstdint>

#include "uvc-base-camera.h"

namespace vt3 {
namespace platform {

class VT3_PLATFORM_API uvc_windows_camera final : public uvc_base_camera {
 public:
  uvc_windows_camera(uint16_t vid, uint16_t pid);
};

}  // namespace platform
}  // namespace vt3
