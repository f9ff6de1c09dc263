#include "ReconstructionImpl.h"

namespace kvapi {

int ReconstructionImpl::RawToIR(const uint16_t*, uint16_t*, int, int) { return 0; }
int ReconstructionImpl::DepthToPointCloud(const uint16_t*, float*, int, int, bool) { return 0; }

}  // namespace kvapi
