// The camera object for a vendor id.
#include "platform-factory.h"

#include "camera-usb-ids.h"
#include "sonix-windows-camera.h"
#include "uvc-windows-camera.h"

namespace vt3 {
namespace platform {

platform_interface* create_platform(uint16_t vid, uint16_t pid) {
  // Only the vendor id picks the class; pid is just handed to the new object.
  const usb_camera* vendor = find_usb_vendor(vid);
  if (vendor == nullptr) return nullptr;
  switch (vendor->model) {
    case camera_model::osken:
      return new uvc_windows_camera(vid, pid);
    case camera_model::mirel:
      return new sonix_windows_camera(vid, pid);
  }
  // Reached for a model value the switch does not list.
  return nullptr;
}

void release_platform(platform_interface* camera) {
  // dynamic_cast of null gives null, so a null camera, or one of neither class, does nothing.
  if (auto* uvc = dynamic_cast<uvc_base_camera*>(camera)) {
    uvc->release();
  } else if (auto* sonix = dynamic_cast<sonix_windows_camera*>(camera)) {
    sonix->release();
  }
}

bool streams_for_another(const platform_interface* camera) {
  const auto* sonix = dynamic_cast<const sonix_windows_camera*>(camera);
  // Only a sonix_windows_camera can stream for another object; any other type, and null, gives
  // false.
  return sonix != nullptr && sonix->streams_for_another();
}

}  // namespace platform
}  // namespace vt3
