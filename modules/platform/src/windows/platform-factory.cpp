// The camera object for a vendor id.
#include "platform-factory.h"

#include "libvantrel3.h"
#include "sonix-windows-camera.h"

namespace vt3 {
namespace platform {

platform_interface* create_platform(uint16_t vid, uint16_t pid) {
  switch (vid) {
    case 0x2222:
      return new sonix_windows_camera(vid, pid);
    case 0x2207:
      // The second model's UVC camera is not part of this build.
      VT3_LOG_ERROR("no camera class for vendor 0x%04X product 0x%04X in this build\n", vid, pid);
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace platform
}  // namespace vt3
