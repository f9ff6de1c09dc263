// Built-in calibration records of one calibrated unit of each variant, used
// until a camera's own record has been downloaded. Their source is the text
// files fallback/*.txtpb; the build encodes them as ParamentsCalib records
// (protoc --encode=ParamentsCalib) into sonix-fallback-records.h.
#include "camera-usb-ids.h"
#include "sonix-fallback-records.h"
#include "sonix-windows-camera.h"

namespace vt3 {
namespace platform {

std::vector<uint8_t> sonix_windows_camera::fallback_calibration(uint16_t pid, int depth_width) {
  using namespace fallback_records;
  const bool w320 = depth_width == 320;
  const usb_camera* camera = find_model_product(camera_model::mirel, pid);
  if (camera == nullptr) return {};
  switch (camera->variant) {
    case camera_variant::dual_frequency:
      return w320 ? std::vector<uint8_t>(std::begin(k_dual_320), std::end(k_dual_320))
                  : std::vector<uint8_t>(std::begin(k_dual_640), std::end(k_dual_640));
    case camera_variant::single_frequency:
      return w320 ? std::vector<uint8_t>(std::begin(k_single_320), std::end(k_single_320))
                  : std::vector<uint8_t>(std::begin(k_single_640), std::end(k_single_640));
    case camera_variant::reported:
      break;
  }
  return {};
}

}  // namespace platform
}  // namespace vt3
