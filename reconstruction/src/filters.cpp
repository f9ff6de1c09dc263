#include "ReconstructionImpl.h"

namespace kvapi {

void ReconstructionImpl::ApplyFilter(uint16_t*, int, int, int) {}
void ReconstructionImpl::SetFilterParams(int, float*, int) {}
void ReconstructionImpl::GetFilterParams(int, float*, int* count) { *count = 1; }
void ReconstructionImpl::GetFilterList(int*, int* count, bool*) { *count = 0; }

void FilterParams::EdgeFilter(uint16_t*, int, int) {}
void FilterParams::NeighborDiffFilter(uint16_t*, int, int) {}
void FilterParams::SpikeFilter(uint16_t*, int, int) {}
void FilterParams::SpeckleFilter(uint16_t*, int, int) {}
void FilterParams::ReservedFilter(uint16_t*, int, int) {}

}  // namespace kvapi
