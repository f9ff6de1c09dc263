// Camera discovery: the Linux USB device list, then the first model's capture
// library.
#include "uvc.h"

#include "SonixCamera.h"
#include "camera-usb-ids.h"
#include "kvcommon/raw_phase_frame.h"
#include "platform-factory.h"

namespace vt3 {
namespace platform {

namespace {

using kvcommon::rawframe::kCaptureRawFormat;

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

// Asks the first model's capture library for its camera, and which variant
// it is.
bool capture_library_camera(camera_variant& variant) {
  if (SonixCam_Init(0) != 0) return false;
  if (SonixCam_SelectDevice(0) != 0) return false;
  bool open = false;
  bool opened_here = false;
  if (SonixCam_IsOpenCamera(&open) != 0) open = false;
  if (!open) {
    if (SonixCam_OpenCamera(0, 0, &ignore_frame) != 0) {
      variant = camera_variant::dual_frequency;  // present, but its modes cannot be listed
      return true;
    }
    opened_here = true;
  }
  int count = 0;
  if (SonixCam_GetPreviewResolutionCount(&count) != 0) count = 0;
  if (count > 256) count = 256;
  bool dual = false;
  bool single = false;
  for (int i = 0; i < count; ++i) {
    SonixCam_ResolutionInfo info{};
    if (SonixCam_GetPreviewResolutionInfo(i, &info) != 0) break;
    if (info.format != kCaptureRawFormat) continue;
    if (info.width == 1280 && info.height == 960) dual = true;
    if (info.width == 640 && info.height == 480) single = true;
  }
  if (opened_here) SonixCam_CloseCamera();
  if (dual) {
    variant = camera_variant::dual_frequency;
  } else if (single) {
    variant = camera_variant::single_frequency;
  } else {
    return false;  // no raw mode: not a camera of this model
  }
  return true;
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
  camera_variant variant = camera_variant::reported;
  if (!capture_library_camera(variant)) return -1;
  const usb_camera* camera = find_model_variant(camera_model::mirel, variant);
  if (camera == nullptr) return -1;
  vid = camera->vid;
  pid = camera->pid;
  return 0;
}

}  // namespace platform
}  // namespace vt3
