// Colour-coded depth and the colour table.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ReconstructionImpl.h"
#include "color_support.h"
#include "kvcommon/color_table.h"

namespace {

using Bgr = std::array<int, 3>;

Bgr ColourOf(int depth, int minDistance, int maxDistance) {
  auto* impl = colortest::Impl();
  impl->SetDistanceRange(minDistance, maxDistance);
  const uint16_t d = static_cast<uint16_t>(depth);
  uint8_t* image = nullptr;
  impl->DepthToColorImage(&image, &d, 1, 1);
  std::unique_ptr<uint8_t[]> owned(image);
  return {image[0], image[1], image[2]};
}

struct RampCase {
  int depth, minDistance, maxDistance;
  Bgr expected;
};

TEST(DepthToColorImage, RampAtSegmentBoundariesAndRanges) {
  // f = trunc((d - lo) / (hi - lo) * 1021); with the range 0..1021 f equals d.
  const RampCase cases[] = {
      {0, 0, 7500, {0, 0, 0}},          // no depth
      {1, 0, 7500, {127, 0, 170}},      // saturated
      {2, 0, 7500, {127, 0, 0}},        // at the minimum
      {3750, 0, 7500, {128, 255, 127}},  // f = 510
      {7500, 0, 7500, {0, 0, 128}},     // at the maximum
      {8000, 0, 7500, {0, 0, 128}},     // beyond: the range widens to 8000
      {128, 0, 1021, {255, 0, 0}},      // end of the first segment
      {129, 0, 1021, {255, 1, 0}},
      {383, 0, 1021, {255, 255, 0}},
      {384, 0, 1021, {254, 255, 1}},
      {638, 0, 1021, {0, 255, 255}},
      {639, 0, 1021, {0, 254, 255}},
      {893, 0, 1021, {0, 0, 255}},
      {894, 0, 1021, {0, 0, 128}},
      {1021, 0, 1021, {0, 0, 128}},
      {500, 1000, 2000, {127, 0, 0}},   // below a custom range
      {1500, 1000, 2000, {128, 255, 127}},  // f = 510
      {2500, 1000, 2000, {0, 0, 128}},  // above it
      // Crossed range (min 3000, max 1000): only values outside [1000, 3000]
      // give a span; anything else has hi == lo.
      {2000, 3000, 1000, {0, 0, 128}},
      {500, 3000, 1000, {127, 0, 0}},    // lo 500, hi 1000: f = 0
      {5000, 3000, 1000, {0, 0, 128}},   // lo 3000, hi 5000: f = 1021
      {2, 5, 5, {127, 0, 0}},            // lo 2, hi 5
      {5, 5, 5, {0, 0, 128}},            // hi == lo
      {100, -1000, 1000, {77, 255, 178}},  // negative minimum: f = trunc(1100 / 2000 * 1021) = 561
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColourOf(c.depth, c.minDistance, c.maxDistance), c.expected)
        << "depth " << c.depth << " range " << c.minDistance << ".." << c.maxDistance;
  }
}

TEST(DepthToColorImage, LargeImagesMatchPixelByPixelColouring) {
  // Every 16-bit value in one image (large enough for the look-up table) must
  // give the same bytes as the value coloured on its own, for several ranges,
  // including a change of range between two images on the same thread.
  auto* impl = colortest::Impl();
  std::vector<uint16_t> all(65536);
  for (int d = 0; d < 65536; ++d) all[d] = static_cast<uint16_t>(d);
  const int ranges[][2] = {{0, 7500}, {1000, 2000}, {3000, 1000}, {-5, 70000}, {4, 4}};
  for (const auto& r : ranges) {
    impl->SetDistanceRange(r[0], r[1]);
    uint8_t* image = nullptr;
    impl->DepthToColorImage(&image, all.data(), 256, 256);
    std::unique_ptr<uint8_t[]> owned(image);
    ASSERT_NE(image, nullptr);
    for (int d = 0; d < 65536; d += (d < 9000 ? 1 : 97)) {
      const Bgr single = ColourOf(d, r[0], r[1]);
      ASSERT_EQ((Bgr{image[d * 3], image[d * 3 + 1], image[d * 3 + 2]}), single)
          << "depth " << d << " range " << r[0] << ".." << r[1];
    }
  }
}

TEST(DepthToColorImage, NoImageForNoInput) {
  auto* impl = colortest::Impl();
  const uint16_t d = 1000;
  uint8_t sentinel = 0;
  uint8_t* image = &sentinel;
  impl->DepthToColorImage(&image, nullptr, 4, 4);
  EXPECT_EQ(image, nullptr);
  image = &sentinel;
  impl->DepthToColorImage(&image, &d, 0, 1);
  EXPECT_EQ(image, nullptr);
  image = &sentinel;
  impl->DepthToColorImage(&image, &d, 1, -3);
  EXPECT_EQ(image, nullptr);
  impl->DepthToColorImage(nullptr, &d, 1, 1);  // nowhere to store: nothing happens
}

TEST(ColorTable, TellingEntriesAndTexture) {
  auto* impl = colortest::Impl();
  uint8_t* table = nullptr;
  int count = 0;
  impl->GetColorTable(&table, &count);
  std::unique_ptr<uint8_t[]> owned(table);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(count, 360);
  auto entry = [&](int i) { return Bgr{table[i * 3], table[i * 3 + 1], table[i * 3 + 2]}; };
  const std::pair<int, Bgr> telling[] = {
      {0, {128, 0, 0}},     {1, {128, 0, 0}},       {2, {128, 0, 0}},     {3, {126, 0, 0}},
      {44, {255, 0, 0}},    {49, {255, 4, 0}},      {90, {255, 129, 0}},  {135, {255, 255, 0}},
      {140, {248, 255, 7}}, {181, {127, 255, 129}}, {182, {128, 255, 128}}, {227, {0, 255, 255}},
      {231, {0, 246, 255}}, {273, {0, 128, 255}},   {318, {0, 0, 255}},   {323, {0, 0, 242}},
      {359, {0, 0, 143}},
  };
  for (const auto& t : telling) EXPECT_EQ(entry(t.first), t.second) << "entry " << t.first;

  // The segments: which channels are fixed, and where the ramps saturate.
  for (int i = 0; i < 360; ++i) {
    const Bgr e = entry(i);
    if (i <= 48) {
      EXPECT_TRUE(e[1] == 0 && e[2] == 0 && (i < 44 || e[0] == 255)) << i;
    } else if (i <= 139) {
      EXPECT_TRUE(e[0] == 255 && e[2] == 0 && (i < 135 || e[1] == 255)) << i;
    } else if (i <= 230) {
      EXPECT_TRUE(e[1] == 255 && (i < 227 || (e[0] == 0 && e[2] == 255))) << i;
    } else if (i <= 322) {
      EXPECT_TRUE(e[0] == 0 && e[2] == 255 && (i < 318 || e[1] == 0)) << i;
    } else {
      EXPECT_TRUE(e[0] == 0 && e[1] == 0 && e[2] >= 143 && e[2] <= 242) << i;
    }
    // Within a segment neighbouring entries differ by a few units only.
    if (i > 0 && i != 49 && i != 140 && i != 231 && i != 323) {
      const Bgr p = entry(i - 1);
      for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(e[c] - p[c]), 6) << i;
    }
  }

  // The same bytes as the shared definition that the SDK hands out.
  EXPECT_EQ(0, std::memcmp(table, kvcommon::kColorTable, 1080));
}

}  // namespace
