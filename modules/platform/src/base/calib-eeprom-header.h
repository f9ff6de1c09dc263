// The calibration areas in a camera's EEPROM and the header in front of each
// record, one definition for both camera models and their simulators.
//
// Two areas, at 1024 (320x240 depth) and 3072 (640x480 depth). Each starts
// with calib_eeprom_header; offsets from the area's base:
//
//   offset  size  content
//   0       16    MD5 digest of the record bytes (the record only)
//   16      4     marker 01 02 03 04
//   20      2     version 01 00
//   22      2     record length in bytes, little-endian (low byte at 22)
//
// The first model's record follows at 24, right behind the header; the second
// model's starts two bytes later (see uvc-camera-protocol.h). Writers set every
// field; readers use only the digest and the length.
//
// Header only; beyond the standard library it needs only the byte-order
// helpers (kvcommon/byte_order.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <kvcommon/byte_order.h>

namespace vt3 {
namespace platform {

constexpr uint16_t kCalibBase320 = 1024;
constexpr uint16_t kCalibBase640 = 3072;

// The header's image in the EEPROM: all bytes, no padding.
struct calib_eeprom_header {
  uint8_t digest[16];  // MD5 of the record bytes
  uint8_t marker[4];   // 01 02 03 04
  uint8_t version[2];  // 01 00
  uint8_t length[2];   // record length, little-endian
};
static_assert(sizeof(calib_eeprom_header) == 24, "the header is 24 bytes");

constexpr uint16_t kCalibHeaderDigest = offsetof(calib_eeprom_header, digest);
constexpr uint16_t kCalibHeaderLength = offsetof(calib_eeprom_header, length);
constexpr uint16_t kCalibHeaderSize = sizeof(calib_eeprom_header);
constexpr size_t kCalibDigestBytes = sizeof(calib_eeprom_header::digest);
static_assert(kCalibHeaderDigest == 0 && kCalibHeaderLength == 22, "header offsets");

constexpr uint8_t kCalibHeaderMarker[4] = {1, 2, 3, 4};
constexpr uint8_t kCalibHeaderVersion[2] = {1, 0};

// The header a writer puts in front of a record with this digest and length.
// digest: kCalibDigestBytes bytes.
inline calib_eeprom_header make_calib_eeprom_header(const uint8_t* digest, uint16_t length) {
  calib_eeprom_header h{};
  std::memcpy(h.digest, digest, sizeof(h.digest));
  std::memcpy(h.marker, kCalibHeaderMarker, sizeof(h.marker));
  std::memcpy(h.version, kCalibHeaderVersion, sizeof(h.version));
  kvcommon::store_le16(length, h.length);
  return h;
}

// The header's bytes in EEPROM order, offset 0 first.
inline std::array<uint8_t, kCalibHeaderSize> encode_calib_eeprom_header(const calib_eeprom_header& h) {
  std::array<uint8_t, kCalibHeaderSize> bytes{};
  std::memcpy(bytes.data(), &h, sizeof(h));
  return bytes;
}

// The record length a header states.
inline uint16_t calib_eeprom_length(const uint8_t (&length)[2]) {
  return kvcommon::load_le16(length);
}

}  // namespace platform
}  // namespace vt3
