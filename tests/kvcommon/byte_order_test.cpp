// The byte-order helpers against known byte patterns, at run time (the memcpy
// path) and at compile time (the byte-by-byte path), at every alignment, and
// stores that write their 2 or 4 bytes and nothing beside them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <kvcommon/byte_order.h>

namespace {

using namespace kvcommon;

// Four bytes in memory order and what each load makes of them.
struct pattern {
  uint8_t bytes[4];
  uint16_t le16, be16;  // of bytes 0 and 1
  uint32_t le32, be32;
};

constexpr pattern kPatterns[] = {
    {{0x01, 0x02, 0x03, 0x04}, 0x0201, 0x0102, 0x04030201u, 0x01020304u},
    {{0xEF, 0xBE, 0xAD, 0xDE}, 0xBEEF, 0xEFBE, 0xDEADBEEFu, 0xEFBEADDEu},
    {{0x00, 0x00, 0x00, 0x00}, 0x0000, 0x0000, 0x00000000u, 0x00000000u},
    {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu},
    // A set top bit in every position: no sign extension of a byte.
    {{0x80, 0x00, 0x00, 0x00}, 0x0080, 0x8000, 0x00000080u, 0x80000000u},
    {{0x00, 0x80, 0x00, 0x80}, 0x8000, 0x0080, 0x80008000u, 0x00800080u},
    {{0xFF, 0x00, 0x7F, 0x80}, 0x00FF, 0xFF00, 0x807F00FFu, 0xFF007F80u},
    // Wire values of this system: 614400 (one 640x480 YUYV frame), 700, 0x1234.
    {{0x00, 0x60, 0x09, 0x00}, 0x6000, 0x0060, 614400u, 0x00600900u},
    {{0xBC, 0x02, 0x00, 0x00}, 700, 0xBC02, 700u, 0xBC020000u},
    {{0x34, 0x12, 0x00, 0x00}, 0x1234, 0x3412, 0x1234u, 0x34120000u},
};

// ---------------------------------------------------------------- compile time

constexpr bool LoadsMatchAtCompileTime() {
  for (const pattern& p : kPatterns) {
    if (load_le16(p.bytes) != p.le16 || load_be16(p.bytes) != p.be16) return false;
    if (load_le32(p.bytes) != p.le32 || load_be32(p.bytes) != p.be32) return false;
  }
  return true;
}
static_assert(LoadsMatchAtCompileTime(), "constant-evaluated loads read the known patterns");

constexpr bool StoresMatchAtCompileTime() {
  for (const pattern& p : kPatterns) {
    uint8_t b[4] = {};
    store_le32(p.le32, b);
    for (int i = 0; i < 4; ++i) if (b[i] != p.bytes[i]) return false;
    store_be32(p.be32, b);
    for (int i = 0; i < 4; ++i) if (b[i] != p.bytes[i]) return false;
    uint8_t c[2] = {};
    store_le16(p.le16, c);
    if (c[0] != p.bytes[0] || c[1] != p.bytes[1]) return false;
    store_be16(p.be16, c);
    if (c[0] != p.bytes[0] || c[1] != p.bytes[1]) return false;
  }
  return true;
}
static_assert(StoresMatchAtCompileTime(), "constant-evaluated stores write the known patterns");

// ---------------------------------------------------------------- run time

// A buffer whose bytes around the pattern carry a guard value, so that a load
// that reads a neighbour or a store that writes one shows.
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kOffsets = 8;  // every alignment of a 4- and 8-byte word
using guarded = std::array<uint8_t, kOffsets + 4 + kOffsets>;

guarded with_pattern_at(size_t offset, const uint8_t (&bytes)[4]) {
  guarded g;
  g.fill(kGuard);
  std::memcpy(g.data() + offset, bytes, 4);
  return g;
}

// The memcpy path: the loads are called with bytes only known at run time.
TEST(ByteOrder, LoadsReadKnownPatternsAtEveryAlignment) {
  for (const pattern& p : kPatterns) {
    for (size_t offset = 0; offset < kOffsets; ++offset) {
      const guarded g = with_pattern_at(offset, p.bytes);
      const uint8_t* at = g.data() + offset;
      EXPECT_EQ(load_le16(at), p.le16) << int(p.bytes[0]) << " at offset " << offset;
      EXPECT_EQ(load_be16(at), p.be16) << int(p.bytes[0]) << " at offset " << offset;
      EXPECT_EQ(load_le32(at), p.le32) << int(p.bytes[0]) << " at offset " << offset;
      EXPECT_EQ(load_be32(at), p.be32) << int(p.bytes[0]) << " at offset " << offset;
    }
  }
}

TEST(ByteOrder, StoresWriteKnownPatternsAndNothingBeside) {
  for (const pattern& p : kPatterns) {
    for (size_t offset = 0; offset < kOffsets; ++offset) {
      struct store_case {
        const char* name;
        void (*store)(uint32_t, uint8_t*);
        uint32_t value;
        size_t width;
      };
      const store_case cases[] = {
          {"store_le16", [](uint32_t v, uint8_t* at) { store_le16(static_cast<uint16_t>(v), at); }, p.le16, 2},
          {"store_be16", [](uint32_t v, uint8_t* at) { store_be16(static_cast<uint16_t>(v), at); }, p.be16, 2},
          {"store_le32", [](uint32_t v, uint8_t* at) { store_le32(v, at); }, p.le32, 4},
          {"store_be32", [](uint32_t v, uint8_t* at) { store_be32(v, at); }, p.be32, 4},
      };
      for (const store_case& c : cases) {
        guarded g;
        g.fill(kGuard);
        c.store(c.value, g.data() + offset);
        for (size_t i = 0; i < g.size(); ++i) {
          const bool inside = i >= offset && i < offset + c.width;
          const uint8_t want = inside ? p.bytes[i - offset] : kGuard;
          EXPECT_EQ(g[i], want) << c.name << "(" << c.value << ") at offset " << offset << ", byte " << i;
        }
      }
    }
  }
}

// Store then load gives the value back, and the two orders are each other's
// byte reversal.
TEST(ByteOrder, RoundTripsAndReversal) {
  const uint32_t values[] = {0u,          1u,          0x7Fu,       0x80u,       0xFFu,      0x100u,
                             0x7FFFu,     0x8000u,     0xFFFFu,     0x10000u,    0x12345678u, 0x7FFFFFFFu,
                             0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 614400u,     0xDEADBEEFu};
  for (const uint32_t v : values) {
    for (size_t offset = 0; offset < kOffsets; ++offset) {
      const uint16_t v16 = static_cast<uint16_t>(v);
      guarded g;
      g.fill(kGuard);
      uint8_t* at = g.data() + offset;

      store_le16(v16, at);
      EXPECT_EQ(load_le16(at), v16) << v << " at offset " << offset;
      EXPECT_EQ(load_be16(at), static_cast<uint16_t>(v16 << 8 | v16 >> 8)) << v;
      store_be16(v16, at);
      EXPECT_EQ(load_be16(at), v16) << v << " at offset " << offset;

      store_le32(v, at);
      EXPECT_EQ(load_le32(at), v) << v << " at offset " << offset;
      EXPECT_EQ(load_le16(at), v16) << "the low half comes first: " << v;
      EXPECT_EQ(load_be32(at), (v >> 24) | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | (v << 24)) << v;
      store_be32(v, at);
      EXPECT_EQ(load_be32(at), v) << v << " at offset " << offset;
      EXPECT_EQ(load_be16(at), static_cast<uint16_t>(v >> 16)) << "the high half comes first: " << v;
    }
  }
}

}  // namespace
