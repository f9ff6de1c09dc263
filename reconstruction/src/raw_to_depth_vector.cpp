// Vector form of the depth loops: the baseline build (the instruction set
// every x86-64 processor has) and the choice among the builds at run time.
#define KV_DEPTH_ISA baseline
#define KV_DEPTH_LANES 8
#include "raw_to_depth_vector_body.h"

namespace kvapi {
namespace depthloops {

namespace {

// The instruction set a frame of this width runs with: the one asked for,
// narrowed to what the processor has and to a vector no wider than the row.
bool Choose(Isa wanted, int width, Isa* chosen) {
  Isa isa = wanted;
  if (isa == Isa::kAvx512 && (!IsaAvailable(Isa::kAvx512) || width < 16)) isa = Isa::kAvx2;
  if (isa == Isa::kAvx2 && !IsaAvailable(Isa::kAvx2)) isa = Isa::kBaseline;
  *chosen = isa;
  return width >= 8;
}

}  // namespace

bool DualVector(const DualConstants& c, const int32_t* packedFitting, const Frame& f, Isa wanted) {
  Isa isa;
  if (packedFitting == nullptr || !Choose(wanted, f.width, &isa)) return false;
  switch (isa) {
    case Isa::kAvx512: avx512::Dual(c, packedFitting, f); break;
    case Isa::kAvx2: avx2::Dual(c, packedFitting, f); break;
    default: baseline::Dual(c, packedFitting, f); break;
  }
  return true;
}

bool SingleVector(const SingleConstants& c, const Frame& f, Isa wanted) {
  Isa isa;
  if (!Choose(wanted, f.width, &isa)) return false;
  switch (isa) {
    case Isa::kAvx512: avx512::Single(c, f); break;
    case Isa::kAvx2: avx2::Single(c, f); break;
    default: baseline::Single(c, f); break;
  }
  return true;
}

}  // namespace depthloops
}  // namespace kvapi
