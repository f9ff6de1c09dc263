#include "ReconstructionImpl.h"

namespace kvapi {

void ReconstructionImpl::WriteCalibration(std::stringstream&, CalibrationRecord) {}

}  // namespace kvapi
