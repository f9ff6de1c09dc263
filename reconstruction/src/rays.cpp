#include "ReconstructionImpl.h"

namespace kvapi {

void ReconstructionImpl::BuildRayTables(float*, float*, IntrinsicsRecord, int) {}
void ReconstructionImpl::BuildUndistortMaps(CalibrationRecord) {}
void ReconstructionImpl::Undistort(const void*, int, int, void*, bool) {}

}  // namespace kvapi
