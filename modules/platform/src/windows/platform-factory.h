// Finding the attached camera and making its camera object.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform_interface.h"

namespace vt3 {
namespace platform {

// Vendor and product id of the first supported camera: 0 when one was found
// (vid and pid written), -1 otherwise (both left untouched).
//
// On Linux the USB device list (libusb) is searched first, in the order the
// system lists the devices. The first model reaches the host through its
// vendor capture library, which reports the camera itself: when no listed USB
// device is supported, the capture library is asked whether it sees a camera,
// and its variant is told by the widest raw video mode it offers, as the
// table of supported cameras lists each variant's modes (camera-usb-ids.h).
// A camera that the library sees but that cannot be opened to list its modes
// counts as the dual-frequency camera; opening it later fails and says so.
int enumerate_devices(uint16_t& vid, uint16_t& pid);

// A new camera object for a vendor id (the caller owns it); null for a vendor
// id without a camera class in this build.
platform_interface* create_platform(uint16_t vid, uint16_t pid);

// Has a camera object give back what it holds on the bus and the threads it
// runs (its stream, downloads, device handle, host context), for when its
// device goes. The object itself stays allocated, inert: camera objects live
// until the process ends. Null is ignored.
void release_platform(platform_interface* camera);

// Whether the camera behind this object streams for another camera object of
// the process (the first model's capture library serves one stream per
// process); such an object can neither be opened nor started meanwhile.
// False for null and for cameras without that limit.
bool streams_for_another(const platform_interface* camera);

// Whether (vid, pid) is one of the supported cameras.
bool is_supported_camera(uint16_t vid, uint16_t pid);
// The first supported pair of a device list, in list order; false when none.
bool first_supported_camera(const std::vector<std::pair<uint16_t, uint16_t>>& devices, uint16_t& vid,
                            uint16_t& pid);

}  // namespace platform
}  // namespace vt3
