// A reconstruction instance of the test's own, beside the process-wide one
// that Reconstruction::CreateInstance makes and never frees. Its tables and
// filter record are freed when it goes out of scope, so the leak checker sees
// nothing, and each test starts from the constructor's values.
#pragma once

#include "ReconstructionImpl.h"

namespace kvtest {

struct OwnedImpl {
  kvapi::ReconstructionImpl impl;
};

}  // namespace kvtest
