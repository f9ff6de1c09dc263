// Camera discovery: the Linux USB device list, then the first model's capture
// library.
#include "uvc.h"

#include <algorithm>

#include "SonixCamera.h"
#include "camera-usb-ids.h"
#include "platform-factory.h"
#include "sonix-windows-camera.h"

namespace vt3 {
namespace platform {

namespace {

// Vendor and product ids of the USB devices present, in the system's order,
// read through the UVC host layer's libusb table (the real libusb unless a
// test has put a simulated bus behind it).
std::vector<std::pair<uint16_t, uint16_t>> usb_device_ids() {
  std::vector<std::pair<uint16_t, uint16_t>> ids;
  uvc_context* ctx = nullptr;
  if (uvc_init(&ctx, nullptr) != 0) return ids;  // no USB access: nothing listed
  const uvc_usb_backend* usb = ctx->usb;
  libusb_device** list = nullptr;
  const ssize_t count = usb->get_device_list(ctx->usb_ctx, &list);
  for (ssize_t i = 0; i < count && list[i]; ++i) {
    libusb_device_descriptor descriptor{};
    if (usb->get_device_descriptor(list[i], &descriptor) != 0) continue;
    ids.emplace_back(descriptor.idVendor, descriptor.idProduct);
  }
  if (count >= 0) usb->free_device_list(list, 1);
  uvc_exit(ctx);
  return ids;
}

int ignore_frame(uint8_t*, uint32_t) { return 0; }

// Asks the first model's capture library for its camera: the row of its
// variant, told by the widest raw mode the camera lists; null when the
// library sees no camera, or one without a raw mode of this model.
const usb_camera* capture_library_camera() {
  if (SonixCam_Init(0) != 0) return nullptr;
  if (SonixCam_SelectDevice(0) != 0) return nullptr;
  bool open = false;
  bool opened_here = false;
  if (SonixCam_IsOpenCamera(&open) != 0) open = false;
  if (!open) {
    if (SonixCam_OpenCamera(0, 0, &ignore_frame) != 0) {
      // Present, but its modes cannot be listed.
      return find_model_variant(camera_model::mirel, camera_variant::dual_frequency);
    }
    opened_here = true;
  }
  const std::vector<preview_resolution> modes = list_preview_resolutions();
  if (opened_here) SonixCam_CloseCamera();
  return find_model_by_widest_mode(camera_model::mirel, [&](capture_mode wanted) {
    return std::any_of(modes.begin(), modes.end(), [&](const preview_resolution& m) {
      return m.width == wanted.width && m.height == wanted.height;
    });
  });
}

}  // namespace

bool is_supported_camera(uint16_t vid, uint16_t pid) { return find_usb_camera(vid, pid) != nullptr; }

bool first_supported_camera(const std::vector<std::pair<uint16_t, uint16_t>>& devices, uint16_t& vid,
                            uint16_t& pid) {
  for (const auto& d : devices) {
    if (is_supported_camera(d.first, d.second)) {
      vid = d.first;
      pid = d.second;
      return true;
    }
  }
  return false;
}

int enumerate_devices(uint16_t& vid, uint16_t& pid) {
  if (first_supported_camera(usb_device_ids(), vid, pid)) return 0;
  const usb_camera* camera = capture_library_camera();
  if (camera == nullptr) return -1;
  vid = camera->vid;
  pid = camera->pid;
  return 0;
}

}  // namespace platform
}  // namespace vt3
