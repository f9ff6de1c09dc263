#include "uvc-windows-camera.h"

namespace vt3 {
namespace platform {

uvc_windows_camera::uvc_windows_camera(uint16_t vid, uint16_t pid) : uvc_base_camera(vid, pid) {}

}  // namespace platform
}  // namespace vt3
