#include "ReconstructionImpl.h"

namespace kvapi {

void ReconstructionImpl::RegisterDepthColor(uint8_t**, uint16_t**, const uint8_t*, int, int, int*, int*) {}

}  // namespace kvapi
