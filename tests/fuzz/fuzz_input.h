// The byte format of every fuzz target's input, read by the targets and
// written by the seed generator, so seeds and targets cannot disagree.
//
// An input is a sequence of fields read front to back: fixed-width integers
// (little-endian) and blobs (a 16-bit little-endian length, then that many
// bytes). Reading past the end yields zeros and empty blobs, so every input,
// however short or long, is a valid one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kvcommon/byte_order.h>

namespace kvfuzz {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

  uint8_t u8() {
    return pos_ < size_ ? data_[pos_++] : 0;
  }
  // The bytes of a braced list are read in order, front to back.
  uint16_t u16() {
    const uint8_t b[2] = {u8(), u8()};
    return kvcommon::load_le16(b);
  }
  uint32_t u32() {
    const uint8_t b[4] = {u8(), u8(), u8(), u8()};
    return kvcommon::load_le32(b);
  }
  bool flag() { return (u8() & 1) != 0; }
  // A value in [lo, hi].
  uint32_t range(uint32_t lo, uint32_t hi) {
    const uint32_t span = hi - lo + 1;
    return span == 0 ? u32() : lo + u32() % span;
  }
  std::vector<uint8_t> blob() {
    size_t n = u16();
    if (n > remaining()) n = remaining();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // Everything not read yet.
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> out(data_ + (pos_ < size_ ? pos_ : size_), data_ + size_);
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer& u16(uint16_t v) {
    bytes.resize(bytes.size() + 2);
    kvcommon::store_le16(v, bytes.data() + bytes.size() - 2);
    return *this;
  }
  Writer& u32(uint32_t v) {
    bytes.resize(bytes.size() + 4);
    kvcommon::store_le32(v, bytes.data() + bytes.size() - 4);
    return *this;
  }
  Writer& flag(bool v) { return u8(v ? 1 : 0); }
  // The value a Reader's range(lo, hi) turns back into v.
  Writer& range(uint32_t lo, uint32_t v) { return u32(v - lo); }
  Writer& blob(const std::vector<uint8_t>& b) {
    const size_t n = b.size() < 0xFFFF ? b.size() : 0xFFFF;
    u16(static_cast<uint16_t>(n));
    bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  Writer& blob(const std::string& s) { return blob(std::vector<uint8_t>(s.begin(), s.end())); }
  Writer& raw(const std::vector<uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }

  std::vector<uint8_t> bytes;
};

// count bytes made by repeating pattern (zeros when it is empty): large
// camera buffers from small inputs.
inline std::vector<uint8_t> tile(const std::vector<uint8_t>& pattern, size_t count) {
  std::vector<uint8_t> out(count, 0);
  if (!pattern.empty()) {
    for (size_t i = 0; i < count; ++i) out[i] = pattern[i % pattern.size()];
  }
  return out;
}

}  // namespace kvfuzz
