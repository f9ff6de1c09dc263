// USB vendor and product ids of the supported cameras and the models they
// mean. Discovery, the camera factory, the SDK's context and devices, the
// built-in calibrations and the simulated cameras all read them here, so the
// product and the simulators cannot disagree on an id.
//
// This folder holds nothing else: the simulators get it on their include
// path (target vt3usbids) without the rest of the platform layer.
#pragma once

#include <cstdint>

namespace vt3 {
namespace platform {

// Second model, Osken: a UVC camera (uvc_windows_camera).
constexpr uint16_t kOskenVendorId = 0x2207;
constexpr uint16_t kOskenProductId = 0x0016;

// First model, Mirel: reached through its vendor capture library
// (sonix_windows_camera). The product id tells the variant.
constexpr uint16_t kMirelVendorId = 0x2222;
constexpr uint16_t kMirelDualFreqProductId = 0x6666;
constexpr uint16_t kMirelSingleFreqProductId = 0x7777;

}  // namespace platform
}  // namespace vt3
