#include "ReconstructionImpl.h"

namespace kvapi {

void ReconstructionImpl::DepthToColorImage(uint8_t** image, const uint16_t*, int, int) { *image = nullptr; }
void ReconstructionImpl::GetColorTable(uint8_t** table, int* count) {
  *table = nullptr;
  *count = 0;
}

}  // namespace kvapi
