#include "ReconstructionImpl.h"

namespace kvapi {

void ReconstructionImpl::RawToDepth(const uint16_t*, uint16_t** depth, int, int) { *depth = nullptr; }

}  // namespace kvapi
