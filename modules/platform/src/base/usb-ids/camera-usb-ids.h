// The supported cameras: one row a product, with what its USB vendor and
// product id mean, as a kernel driver's id table carries its per-device data.
// Discovery, the camera factory, the SDK's context and devices, the built-in
// calibrations and the simulated cameras all read them here, so the product
// and the simulators cannot disagree on an id, and a new camera is a new row.
//
// A vendor id names the model (and with it the camera class the factory
// makes); the product id names the product of that model. The first model's
// product id tells its variant, and so do the raw video modes its capture
// library lists, where no USB id is seen; the second model's camera reports
// its variant itself (its device type), so its row leaves it open.
//
// This folder holds nothing else: the simulators get it on their include
// path (target vt3usbids) without the rest of the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt3 {
namespace platform {

// The camera models. The values are the SDK's camera model codes (what its
// device information answers).
enum class camera_model : int {
  osken = 0,  // second model: a UVC camera (uvc_windows_camera)
  mirel = 1,  // first model: reached through its vendor capture library (sonix_windows_camera)
};

// What a product id tells of the camera's modulation.
enum class camera_variant {
  reported,          // the camera reports it (the second model's device type)
  dual_frequency,    // first model, dual frequency
  single_frequency,  // first model, single frequency
};

// A raw video mode of the first model's capture library: the size of one
// sub-image of the raw phase frame, twice the size of the depth image it
// carries.
struct capture_mode {
  uint32_t width;
  uint32_t height;
};
// Raw modes a row can list.
inline constexpr size_t kMaxCaptureModes = 2;

// One supported product.
struct usb_camera {
  uint16_t vid;
  uint16_t pid;
  camera_model model;
  camera_variant variant;
  const char* name;  // for people (test traces); the product prints none
  // First model: the raw modes its capture library lists for this variant,
  // smaller first (the rest {0, 0}). None for a camera that reports its
  // variant.
  capture_mode capture_modes[kMaxCaptureModes];
};

// The ids by name, for the rows below and for the simulators, which each
// play one particular camera. The product reads the rows.
//
// Second model, Osken.
constexpr uint16_t kOskenVendorId = 0x2207;
constexpr uint16_t kOskenProductId = 0x0016;
// First model, Mirel.
constexpr uint16_t kMirelVendorId = 0x2222;
constexpr uint16_t kMirelDualFreqProductId = 0x6666;
constexpr uint16_t kMirelSingleFreqProductId = 0x7777;

// In the order in which discovery compares every device with them.
inline constexpr usb_camera kUsbCameras[] = {
    {kOskenVendorId, kOskenProductId, camera_model::osken, camera_variant::reported, "Osken", {}},
    // 320x240 and 640x480 depth.
    {kMirelVendorId, kMirelDualFreqProductId, camera_model::mirel, camera_variant::dual_frequency,
     "Mirel dual frequency", {{640, 480}, {1280, 960}}},
    // 320x240 depth.
    {kMirelVendorId, kMirelSingleFreqProductId, camera_model::mirel, camera_variant::single_frequency,
     "Mirel single frequency", {{640, 480}}},
};

constexpr bool same_mode(capture_mode a, capture_mode b) { return a.width == b.width && a.height == b.height; }

// How many raw modes a row lists.
constexpr size_t capture_mode_count(const usb_camera& c) {
  size_t n = 0;
  while (n < kMaxCaptureModes && c.capture_modes[n].width != 0) ++n;
  return n;
}

// Whether a row lists a raw mode.
constexpr bool lists_capture_mode(const usb_camera& c, capture_mode m) {
  for (size_t i = 0; i < capture_mode_count(c); ++i) {
    if (same_mode(c.capture_modes[i], m)) return true;
  }
  return false;
}

// A row's widest raw mode, the last it lists; {0, 0} for a row without.
constexpr capture_mode widest_capture_mode(const usb_camera& c) {
  const size_t n = capture_mode_count(c);
  return n == 0 ? capture_mode{0, 0} : c.capture_modes[n - 1];
}

// Every product listed once, and every row of a vendor of one model: the
// factory chooses the camera class by the vendor id alone. Of two rows of a
// model with raw modes, the later one does not list the earlier one's
// widest mode: discovery takes the first row whose widest mode a camera
// lists (find_model_by_widest_mode), and would otherwise take the earlier
// row for a camera of the later one.
constexpr bool usb_camera_rows_agree() {
  for (const usb_camera& a : kUsbCameras) {
    for (const usb_camera& b : kUsbCameras) {
      if (&a == &b) continue;
      if (a.vid == b.vid && (a.pid == b.pid || a.model != b.model)) return false;
      if (&a < &b && a.model == b.model && capture_mode_count(a) > 0 &&
          lists_capture_mode(b, widest_capture_mode(a))) {
        return false;
      }
    }
  }
  return true;
}
static_assert(usb_camera_rows_agree(),
              "a product listed twice, a vendor id with two camera models, or a variant its raw modes cannot tell");

// The first row that `match` accepts; null when none does.
template <class Match>
constexpr const usb_camera* find_row(Match match) {
  for (const usb_camera& c : kUsbCameras) {
    if (match(c)) return &c;
  }
  return nullptr;
}

// The row of (vid, pid); null for a camera that is not supported.
constexpr const usb_camera* find_usb_camera(uint16_t vid, uint16_t pid) {
  return find_row([=](const usb_camera& c) { return c.vid == vid && c.pid == pid; });
}

// The first row of a vendor id (every row of a vendor has its model); null
// for a vendor without a supported camera.
constexpr const usb_camera* find_usb_vendor(uint16_t vid) {
  return find_row([=](const usb_camera& c) { return c.vid == vid; });
}

// The row of a model's product id, whatever the vendor id; null when the
// model has no such product.
constexpr const usb_camera* find_model_product(camera_model model, uint16_t pid) {
  return find_row([=](const usb_camera& c) { return c.model == model && c.pid == pid; });
}

// The row of a model's variant; null when the model has no such variant.
constexpr const usb_camera* find_model_variant(camera_model model, camera_variant variant) {
  return find_row([=](const usb_camera& c) { return c.model == model && c.variant == variant; });
}

// The first row of a model whose widest raw mode `listed` accepts (a camera
// lists it): the variant of a camera that only its capture library sees;
// null when none does.
template <class Listed>
constexpr const usb_camera* find_model_by_widest_mode(camera_model model, Listed listed) {
  return find_row([&](const usb_camera& c) {
    return c.model == model && capture_mode_count(c) > 0 && listed(widest_capture_mode(c));
  });
}

}  // namespace platform
}  // namespace vt3
