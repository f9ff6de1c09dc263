// Internal vocabulary of the SDK and the camera platform layer: the public
// codes and records, the exceptions and the log line (VT3_LOG_ERROR).
#pragma once

#include "libvantrel3.h"
