// The instruction sets the library's loops are built for beside the
// baseline, and whether this processor has them. Each loop built for several
// sets picks its build at run time with IsaAvailable, at its first call
// rather than through a loader resolver, which would run before a
// sanitizer's run time is up.
#pragma once

namespace kvapi {

enum class Isa { kBaseline, kAvx2, kAvx512 };

// True when this processor runs code built for isa (the processor is asked
// once per set).
bool IsaAvailable(Isa isa);

}  // namespace kvapi
