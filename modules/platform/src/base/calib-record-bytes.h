// A calibration record as bytes, the same for both camera models: the MD5
// digest its EEPROM header carries (calib-eeprom-header.h) and its decoding
// into ParamentsCalib.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "calib-eeprom-header.h"
#include "paraments_calib.pb.h"

namespace vt3 {
namespace platform {

using digest_bytes = std::array<uint8_t, kCalibDigestBytes>;

// MD5 of the record bytes (data may be null when size is 0).
digest_bytes md5_of(const uint8_t* data, size_t size);

// Decodes into a fresh record; *out is replaced only when decoding succeeds.
bool decode_record(const uint8_t* data, size_t size, ParamentsCalib* out);

}  // namespace platform
}  // namespace vt3
