// Whether this processor has the instruction sets of instruction_sets.h.
// Compiled for the baseline like the rest of the library.
#include "instruction_sets.h"

namespace kvapi {

bool IsaAvailable(Isa isa) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
  switch (isa) {
    case Isa::kAvx2: return avx2;
    case Isa::kAvx512: return avx512;
    default: return true;
  }
}

}  // namespace kvapi
