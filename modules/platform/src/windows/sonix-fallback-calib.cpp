#include "sonix-windows-camera.h"
namespace vt3 { namespace platform {
std::vector<uint8_t> sonix_windows_camera::fallback_calibration(uint16_t, int) { return {}; }
}}
