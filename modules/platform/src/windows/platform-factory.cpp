// The camera object for a vendor id.
#include "platform-factory.h"

#include "sonix-windows-camera.h"
#include "uvc-windows-camera.h"

namespace vt3 {
namespace platform {

namespace {
constexpr uint16_t kUvcCameraVid = 0x2207;
constexpr uint16_t kSonixCameraVid = 0x2222;
}  // namespace

platform_interface* create_platform(uint16_t vid, uint16_t pid) {
  switch (vid) {
    case kUvcCameraVid:
      return new uvc_windows_camera(vid, pid);
    case kSonixCameraVid:
      return new sonix_windows_camera(vid, pid);
    default:
      return nullptr;
  }
}

}  // namespace platform
}  // namespace vt3
