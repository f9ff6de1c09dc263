// Colour-coded depth (a five-segment blue-to-red ramp over the distance range)
// and the fixed colour table.
#include <algorithm>
#include <cstring>
#include <memory>

#include "ReconstructionImpl.h"
#include "kvcommon/color_table.h"

namespace kvapi {

namespace {

// Blue, green, red of one depth value for the range [minDistance, maxDistance];
// a depth outside the range widens it for this value alone.
inline void RampColor(int d, int minDistance, int maxDistance, uint8_t* bgr) {
  if (d == 0) {
    bgr[0] = bgr[1] = bgr[2] = 0;
    return;
  }
  if (d == 1) {  // saturated
    bgr[0] = 127;
    bgr[1] = 0;
    bgr[2] = 170;
    return;
  }
  const double lo = std::min(minDistance, d);
  const double hi = std::max(maxDistance, d);
  if (hi == lo) {
    bgr[0] = 0;
    bgr[1] = 0;
    bgr[2] = 128;
    return;
  }
  // lo <= d <= hi, so 0 <= f <= 1021.
  const int f = static_cast<int>((static_cast<double>(d) - lo) / (hi - lo) * 1021);
  if (f <= 128) {
    bgr[0] = static_cast<uint8_t>(f + 127);
    bgr[1] = 0;
    bgr[2] = 0;
  } else if (f <= 383) {
    bgr[0] = 255;
    bgr[1] = static_cast<uint8_t>(f - 128);
    bgr[2] = 0;
  } else if (f <= 638) {
    bgr[0] = static_cast<uint8_t>(638 - f);
    bgr[1] = 255;
    bgr[2] = static_cast<uint8_t>(f - 383);
  } else if (f <= 893) {
    bgr[0] = 0;
    bgr[1] = static_cast<uint8_t>(893 - f);
    bgr[2] = 255;
  } else {
    bgr[0] = 0;
    bgr[1] = 0;
    bgr[2] = 128;
  }
}

// The ramp for every 16-bit depth value at one distance range. Each thread
// keeps the table of the range it used last, so a frame costs one look-up per
// pixel while the range stays the same.
struct RampTable {
  static constexpr size_t kEntries = 65536;
  int minDistance = 0;
  int maxDistance = 0;
  std::unique_ptr<uint8_t[]> bgr;

  const uint8_t* For(int minD, int maxD) {
    if (!bgr) {
      bgr.reset(new uint8_t[kEntries * 3]);
    } else if (minD == minDistance && maxD == maxDistance) {
      return bgr.get();
    }
    for (size_t d = 0; d < kEntries; ++d) RampColor(static_cast<int>(d), minD, maxD, &bgr[d * 3]);
    minDistance = minD;
    maxDistance = maxD;
    return bgr.get();
  }
};

// Below this many pixels the image is coloured directly rather than through
// a table of all 65536 values.
constexpr size_t kTableThreshold = 16384;

}  // namespace

void ReconstructionImpl::DepthToColorImage(uint8_t** image, const uint16_t* depth, int width, int height) {
  if (image == nullptr) return;
  if (depth == nullptr || width <= 0 || height <= 0) {
    *image = nullptr;
    return;
  }
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The range is read once, so one image never mixes two ranges.
  const int minDistance = m_minDistance.load(std::memory_order_relaxed);
  const int maxDistance = m_maxDistance.load(std::memory_order_relaxed);

  std::unique_ptr<uint8_t[]> out(new uint8_t[pixels * 3]);
  uint8_t* dst = out.get();
  if (pixels < kTableThreshold) {
    for (size_t p = 0; p < pixels; ++p) RampColor(depth[p], minDistance, maxDistance, dst + p * 3);
  } else {
    thread_local RampTable table;
    const uint8_t* lut = table.For(minDistance, maxDistance);
    for (size_t p = 0; p < pixels; ++p) {
      const uint8_t* c = lut + static_cast<size_t>(depth[p]) * 3;
      dst[p * 3 + 0] = c[0];
      dst[p * 3 + 1] = c[1];
      dst[p * 3 + 2] = c[2];
    }
  }
  *image = out.release();
}

void ReconstructionImpl::GetColorTable(uint8_t** table, int* count) {
  if (table == nullptr) return;
  uint8_t* copy = new uint8_t[kvcommon::kColorTableBytes];
  std::memcpy(copy, kvcommon::kColorTable, kvcommon::kColorTableBytes);
  *table = copy;
  if (count != nullptr) *count = kvcommon::kColorTableEntries;
}

}  // namespace kvapi
