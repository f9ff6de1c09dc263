#include "ReconstructionImpl.h"

namespace kvapi {

int ReconstructionImpl::Init(int, int, const CalibrationRecord&, int, int) { return -1; }
int ReconstructionImpl::ReleaseTables() { return 0; }
void ReconstructionImpl::CorrectIntrinsics(int, CalibrationRecord&, int, int) {}

}  // namespace kvapi
