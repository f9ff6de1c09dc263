// Byte order of the wire and file formats: the one place where 16- and 32-bit
// unsigned integers are read from and written to bytes.
//
//   load_le16 / load_le32    little-endian (low byte first) from p[0..1] / p[0..3]
//   load_be16 / load_be32    big-endian (high byte first)
//   store_le16 / store_le32  the reverse; the value comes first, then the bytes
//   store_be16 / store_be32
//
// p may sit at any address (no alignment is assumed) and must hold the 2 or 4
// bytes; bounds are the caller's (its format's checked reader). The result
// does not depend on the host's own byte order.
//
// All are constexpr. At run time each moves the bytes with one memcpy and
// reorders them only on a host of the other order: a loop over a buffer's
// words then compiles to whole-vector loads and stores, as plain uint16_t
// accesses would (byte assembly with shifts does not vectorize as well). In a
// constant expression they assemble the bytes one by one; the table test
// checks both.
//
// Header only, no dependencies beyond the standard library.
#pragma once

#include <cstdint>
#include <cstring>

namespace kvcommon {

namespace byte_order_detail {

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
static_assert(kHostLittleEndian || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "a host of mixed byte order");

// The host-order word at p, and its store.
inline uint16_t host16(const uint8_t* p) {
  uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t host32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void put_host16(uint16_t v, uint8_t* p) { std::memcpy(p, &v, sizeof v); }
inline void put_host32(uint32_t v, uint8_t* p) { std::memcpy(p, &v, sizeof v); }

}  // namespace byte_order_detail

// ---------------------------------------------------------------- loads

constexpr uint16_t load_le16(const uint8_t* p) {
  if (__builtin_is_constant_evaluated()) return static_cast<uint16_t>(p[0] | p[1] << 8);
  const uint16_t v = byte_order_detail::host16(p);
  return byte_order_detail::kHostLittleEndian ? v : __builtin_bswap16(v);
}

constexpr uint32_t load_le32(const uint8_t* p) {
  if (__builtin_is_constant_evaluated()) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  const uint32_t v = byte_order_detail::host32(p);
  return byte_order_detail::kHostLittleEndian ? v : __builtin_bswap32(v);
}

constexpr uint16_t load_be16(const uint8_t* p) {
  if (__builtin_is_constant_evaluated()) return static_cast<uint16_t>(p[0] << 8 | p[1]);
  const uint16_t v = byte_order_detail::host16(p);
  return byte_order_detail::kHostLittleEndian ? __builtin_bswap16(v) : v;
}

constexpr uint32_t load_be32(const uint8_t* p) {
  if (__builtin_is_constant_evaluated()) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }
  const uint32_t v = byte_order_detail::host32(p);
  return byte_order_detail::kHostLittleEndian ? __builtin_bswap32(v) : v;
}

// ---------------------------------------------------------------- stores

constexpr void store_le16(uint16_t v, uint8_t* p) {
  if (__builtin_is_constant_evaluated()) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return;
  }
  byte_order_detail::put_host16(byte_order_detail::kHostLittleEndian ? v : __builtin_bswap16(v), p);
}

constexpr void store_le32(uint32_t v, uint8_t* p) {
  if (__builtin_is_constant_evaluated()) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    return;
  }
  byte_order_detail::put_host32(byte_order_detail::kHostLittleEndian ? v : __builtin_bswap32(v), p);
}

constexpr void store_be16(uint16_t v, uint8_t* p) {
  if (__builtin_is_constant_evaluated()) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return;
  }
  byte_order_detail::put_host16(byte_order_detail::kHostLittleEndian ? __builtin_bswap16(v) : v, p);
}

constexpr void store_be32(uint32_t v, uint8_t* p) {
  if (__builtin_is_constant_evaluated()) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return;
  }
  byte_order_detail::put_host32(byte_order_detail::kHostLittleEndian ? __builtin_bswap32(v) : v, p);
}

}  // namespace kvcommon
