// Depth filters: parameters in and out, and each filter on small images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <opencv2/calib3d.hpp>

#include "depth_test_support.h"

using kvapi::FilterParams;
using kvapi::ReconstructionImpl;

namespace {

using Image = std::vector<uint16_t>;

std::vector<int> Words(const FilterParams& p) {
  return {FilterParams::Get(p.amplititud_threshold), FilterParams::Get(p.neighbor_diff_ratio),
          FilterParams::Get(p.edge_threshold),       FilterParams::Get(p.speckle_size),
          FilterParams::Get(p.speckle_max_diff),     FilterParams::Get(p.reserved_128),
          FilterParams::Get(p.reserved_256),         FilterParams::Get(p.spike_threshold),
          FilterParams::Get(p.median_ksize),         FilterParams::Get(p.median_iterations),
          FilterParams::Get(p.gaussian_ksize),       FilterParams::Get(p.gaussian_iterations),
          FilterParams::Get(p.reserved_512)};
}

const std::vector<int> kDefaults = {6, 15, 50, 100, 40, 0, 0, 30, 3, 1, 3, 1, 100};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FilterParams, DefaultsAndLayout) {
  kvtest::OwnedImpl owned;
  kvapi::ReconstructionImpl& impl = owned.impl;
  EXPECT_EQ(Words(*impl.m_filterParams), kDefaults);
  bool on = false;
  impl.GetFilterEnabled(&on);
  EXPECT_TRUE(on);
}

// SetFilterParams: inputs -> values written back into the caller's array and
// the words that change (index in declared order, value).
TEST(FilterParams, SetClampsWritesBackAndStores) {
  struct Case {
    int code;
    std::vector<float> in;
    int count;
    std::vector<float> back;
    std::vector<std::pair<int, int>> changed;
  };
  const Case cases[] = {
      {2, {-3}, 1, {-0.f}, {{0, 0}}},
      {2, {55.7f}, 1, {55.7f}, {{0, 55}}},
      {2, {kNaN}, 1, {kNaN}, {}},
      {4, {250}, 1, {200}, {{2, 200}}},
      {4, {5}, 1, {20}, {{2, 20}}},
      {16, {9}, 1, {10}, {{7, 10}}},
      {32, {101}, 1, {100}, {{1, 100}}},
      {128, {150}, 1, {100}, {{5, 100}}},
      {256, {-1}, 1, {0}, {{6, 0}}},
      {512, {301}, 1, {300}, {{12, 300}}},
      {512, {10}, 0, {10}, {}},  // count 0: nothing read
      {1, {50, 1}, 2, {5, 1}, {{8, 5}, {9, 1}}},
      {1, {4}, 1, {4}, {}},
      {1, {7, 2}, 2, {5, 2}, {{8, 5}, {9, 2}}},
      {1, {5}, 1, {5}, {{8, 5}}},
      {1, {3, -1}, 2, {3, 0}, {{9, 0}}},          // a negative count of passes is 0 ...
      {1, {3, 70000}, 2, {3, 10}, {{9, 10}}},     // ... and a huge one 10
      {1, {kNaN, kNaN}, 2, {kNaN, kNaN}, {}},
      {8, {50, 100}, 2, {50, 100}, {{4, 50}, {3, 100}}},
      {8, {10, 500}, 2, {24, 200}, {{4, 24}, {3, 200}}},
      {8, {60, 500}, 1, {60, 500}, {{4, 60}}},   // second value never read with count 1
      {64, {5, 9}, 2, {5, 5}, {{10, 5}, {11, 5}}},
      {64, {5, 0, 0}, 3, {5, 0, 0}, {{10, 5}}},  // count > 2 with a zero second value: kernel only
      {64, {3, 2, 0}, 3, {3, 2, 0}, {{11, 2}}},
      {64, {4, 2}, 2, {4, 2}, {{11, 2}}},
      {64, {5}, 1, {5}, {{10, 5}}},
      {3, {50}, 1, {50}, {}},
      {0, {50}, 1, {50}, {}},
  };
  for (const Case& c : cases) {
    kvtest::OwnedImpl owned;
    kvapi::ReconstructionImpl& impl = owned.impl;
    std::vector<float> values = c.in;
    impl.SetFilterParams(c.code, values.data(), c.count);
    std::vector<int> want = kDefaults;
    for (auto [word, value] : c.changed) want[word] = value;
    SCOPED_TRACE(testing::Message() << "code " << c.code << " first " << c.in[0]);
    EXPECT_EQ(Words(*impl.m_filterParams), want);
    for (size_t k = 0; k < values.size(); ++k) {
      if (std::isnan(c.back[k])) {
        EXPECT_TRUE(std::isnan(values[k]));
      } else {
        EXPECT_EQ(values[k], c.back[k]) << k;
      }
    }
  }
}

TEST(FilterParams, GetAnswersPerCode) {
  kvtest::OwnedImpl owned;
  kvapi::ReconstructionImpl& impl = owned.impl;
  float set[2] = {50, 120};
  impl.SetFilterParams(kvapi::FILTER_SPECKLE, set, 2);
  struct {
    int code, count;
    std::vector<float> values;
  } cases[] = {{1, 2, {3, 1}},  {2, 1, {6}},   {4, 1, {50}},  {8, 2, {120, 50}}, {16, 1, {30}}, {32, 1, {15}},
               {64, 2, {3, 1}}, {128, 1, {0}}, {256, 1, {0}}, {512, 1, {}},      {3, 1, {}}};
  for (const auto& c : cases) {
    float out[2] = {-1, -1};
    int count = 0;
    impl.GetFilterParams(c.code, out, &count);
    EXPECT_EQ(count, c.count) << c.code;
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(out[k], k < c.values.size() ? c.values[k] : -1.f) << c.code;
  }
  int list[3] = {};
  int count = 0;
  bool flag = true;
  impl.GetFilterList(list, &count, &flag);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::vector<int>(list, list + 3), (std::vector<int>{8, 16, 32}));
  EXPECT_FALSE(flag);
}

class Filter : public ::testing::Test {
 protected:
  Image Run(Image img, int code, int w, int h) {
    impl_.ApplyFilter(img.data(), code, w, h);
    return img;
  }
  kvtest::OwnedImpl owned_;
  kvapi::ReconstructionImpl& impl_ = owned_.impl;
};

TEST_F(Filter, UnknownCodesAndBadBuffersDoNothing) {
  const Image img = {1, 2, 3, 4, 500, 6, 7, 8, 9};
  for (int code : {0, 2, 3, 5, 128, 256, 512, 1024, -1}) EXPECT_EQ(Run(img, code, 3, 3), img) << code;
  impl_.ApplyFilter(nullptr, kvapi::FILTER_MEDIAN, 3, 3);
  Image copy = img;
  impl_.ApplyFilter(copy.data(), kvapi::FILTER_MEDIAN, 0, 3);
  impl_.ApplyFilter(copy.data(), kvapi::FILTER_SPECKLE, 3, -3);
  EXPECT_EQ(copy, img);
}

TEST_F(Filter, MedianRemovesASpikeAndRepeats) {
  Image img(7 * 7, 1000);
  img[3 * 7 + 3] = 5000;
  EXPECT_EQ(Run(img, kvapi::FILTER_MEDIAN, 7, 7), Image(49, 1000));
  // The centre of a 3x3 cluster survives a 3x3 median but not a 5x5 one.
  for (int i = 2; i <= 4; ++i)
    for (int j = 2; j <= 4; ++j) img[i * 7 + j] = 5000;
  EXPECT_EQ(Run(img, kvapi::FILTER_MEDIAN, 7, 7)[3 * 7 + 3], 5000);
  float p[2] = {5, 1};
  impl_.SetFilterParams(kvapi::FILTER_MEDIAN, p, 2);
  EXPECT_EQ(Run(img, kvapi::FILTER_MEDIAN, 7, 7), Image(49, 1000));
  // Zero passes leave the image alone.
  float none[2] = {5, 0};
  impl_.SetFilterParams(kvapi::FILTER_MEDIAN, none, 2);
  EXPECT_EQ(Run(img, kvapi::FILTER_MEDIAN, 7, 7), img);
}

TEST_F(Filter, GaussianSmoothsSymmetrically) {
  Image img(9 * 9, 1000);
  EXPECT_EQ(Run(img, kvapi::FILTER_GAUSSIAN, 9, 9), img);  // flat stays flat
  img[4 * 9 + 4] = 2000;
  const Image once = Run(img, kvapi::FILTER_GAUSSIAN, 9, 9);
  EXPECT_LT(once[4 * 9 + 4], 2000);
  EXPECT_GT(once[4 * 9 + 3], 1000);
  EXPECT_EQ(once[4 * 9 + 3], once[4 * 9 + 5]);
  EXPECT_EQ(once[3 * 9 + 4], once[5 * 9 + 4]);
  EXPECT_EQ(once[0], 1000);
  float p[2] = {5, 3};
  impl_.SetFilterParams(kvapi::FILTER_GAUSSIAN, p, 2);
  const Image wide = Run(img, kvapi::FILTER_GAUSSIAN, 9, 9);
  EXPECT_LT(wide[4 * 9 + 4], once[4 * 9 + 4]);
  EXPECT_GT(wide[4 * 9 + 2], 1000);
}

TEST_F(Filter, EdgeRemovesPixelsOfScatteredBlocks) {
  const int w = 6, h = 6;
  Image img(w * h, 0);
  img[3 * w + 3] = 1000;  // lone pixel: deviation 866 > 50
  EXPECT_EQ(Run(img, kvapi::FILTER_EDGE, w, h), Image(w * h, 0));

  // A smooth ramp (deviation 10) stays; a step of 120 gives the blocks across
  // it a deviation of 130 > 50 and removes their top-left pixels; with the
  // threshold at 140 they stay.
  Image ramp(w * h);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) ramp[i * w + j] = static_cast<uint16_t>(1000 + 10 * j + (j >= 3 ? 120 : 0));
  const Image out = Run(ramp, kvapi::FILTER_EDGE, w, h);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const bool cleared = i >= 2 && i <= h - 2 && j == 2;
      EXPECT_EQ(out[i * w + j], cleared ? 0 : ramp[i * w + j]) << i << "," << j;
    }
  }
  float t = 140;
  impl_.SetFilterParams(kvapi::FILTER_EDGE, &t, 1);
  EXPECT_EQ(Run(ramp, kvapi::FILTER_EDGE, w, h), ramp);

  // Rows 0, 1 and h-1 and column w-1 are never changed.
  Image noisy(w * h);
  std::mt19937 rng(3);
  for (auto& v : noisy) v = static_cast<uint16_t>(rng() % 60000);
  const Image f = Run(noisy, kvapi::FILTER_EDGE, w, h);
  for (int j = 0; j < w; ++j) {
    EXPECT_EQ(f[j], noisy[j]);
    EXPECT_EQ(f[w + j], noisy[w + j]);
    EXPECT_EQ(f[(h - 1) * w + j], noisy[(h - 1) * w + j]);
  }
  for (int i = 0; i < h; ++i) EXPECT_EQ(f[i * w + w - 1], noisy[i * w + w - 1]);
}

// Blocks of values up to 65535: the deviation never exceeds 16 bits.
TEST_F(Filter, EdgeOnExtremeValues) {
  const int w = 3, h = 4;
  Image img = {0, 0, 0, 0, 0, 0, 65535, 65535, 0, 0, 0, 0};
  const Image out = Run(img, kvapi::FILTER_EDGE, w, h);
  EXPECT_EQ(out[2 * w + 0], 0);
  EXPECT_EQ(out[2 * w + 1], 0);
}

TEST_F(Filter, SpikeOnRowsThenColumns) {
  EXPECT_EQ(Run({100, 300, 100}, kvapi::FILTER_SPIKE, 3, 1), (Image{100, 100, 100}));
  EXPECT_EQ(Run({100, 200, 300}, kvapi::FILTER_SPIKE, 3, 1), (Image{100, 200, 300}));
  EXPECT_EQ(Run({100, 20, 301}, kvapi::FILTER_SPIKE, 3, 1), (Image{100, 200, 301}));
  EXPECT_EQ(Run({0, 300, 100}, kvapi::FILTER_SPIKE, 3, 1), (Image{0, 300, 100}));  // a zero neighbour: no spike
  EXPECT_EQ(Run({100, 300, 100}, kvapi::FILTER_SPIKE, 1, 3), (Image{100, 100, 100}));
  // Row pass first, then columns on its result.
  const Image img = {100, 100, 100,  //
                     100, 400, 100,  //
                     100, 100, 100};
  EXPECT_EQ(Run(img, kvapi::FILTER_SPIKE, 3, 3), Image(9, 100));
  // Depths above 32767 are differenced in full width.
  EXPECT_EQ(Run({60000, 20000, 60000}, kvapi::FILTER_SPIKE, 3, 1), (Image{60000, 60000, 60000}));
}

TEST_F(Filter, NeighborDifference) {
  // 1000 among neighbours of 1000 and one of 1100: mean |diff| 100/9 = 11 <= 15*1000/500 = 30: kept.
  Image img(9, 1000);
  img[8] = 1100;
  EXPECT_EQ(Run(img, kvapi::FILTER_NEIGHBOR_DIFF, 3, 3)[4], 1000);
  // Three far neighbours of six valid ones: 900/6 = 150 > 30: cleared. Zero
  // neighbours do not count.
  img = {1300, 1300, 1300, 1000, 1000, 1000, 0, 0, 0};
  const Image out = Run(img, kvapi::FILTER_NEIGHBOR_DIFF, 3, 3);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[6], 0);  // zeros stay zeros
  // The means are taken before clearing: the 1300 row sees the original 1000s.
  // (1300: 3 far of 6 -> 900/6 = 150 > 39: cleared too.)
  EXPECT_EQ(out[1], 0);
}

// A sum of differences above 65535 must not wrap: 60000 among eight 51800s
// has mean 65600/9 = 7288 > 1800 and is removed.
TEST_F(Filter, NeighborDifferenceSumDoesNotWrap) {
  Image img(9, 51800);
  img[4] = 60000;
  EXPECT_EQ(Run(img, kvapi::FILTER_NEIGHBOR_DIFF, 3, 3)[4], 0);
}

Image Block(int w, int h, int top, int left, int bh, int bw, uint16_t v, Image img = {}) {
  if (img.empty()) img.assign(static_cast<size_t>(w) * h, 0);
  for (int i = top; i < top + bh; ++i)
    for (int j = left; j < left + bw; ++j) img[i * w + j] = v;
  return img;
}

TEST_F(Filter, SpeckleRemovesSmallRegions) {
  const int w = 20, h = 20;
  // 3x3 region: 9 <= 100 pixels, removed.
  EXPECT_EQ(Run(Block(w, h, 5, 5, 3, 3, 1500), kvapi::FILTER_SPECKLE, w, h), Image(w * h, 0));
  // 10x11 region: 110 pixels, kept; exactly 100 pixels (10x10): removed.
  const Image big = Block(w, h, 2, 2, 10, 11, 1500);
  EXPECT_EQ(Run(big, kvapi::FILTER_SPECKLE, w, h), big);
  EXPECT_EQ(Run(Block(w, h, 2, 2, 10, 10, 1500), kvapi::FILTER_SPECKLE, w, h), Image(w * h, 0));
  // Touching regions more than 40 apart are separate: the big one stays, the
  // small one next to it goes.
  const Image both = Block(w, h, 12, 2, 2, 2, 1541, big);
  EXPECT_EQ(Run(both, kvapi::FILTER_SPECKLE, w, h), big);
  // 40 apart: one region of 114 pixels, kept.
  const Image joined = Block(w, h, 12, 2, 2, 2, 1540, big);
  EXPECT_EQ(Run(joined, kvapi::FILTER_SPECKLE, w, h), joined);
  // Neighbours are 4-connected: a diagonal touch does not join.
  const Image diagonal = Block(w, h, 12, 13, 1, 1, 1500, big);
  EXPECT_EQ(Run(diagonal, kvapi::FILTER_SPECKLE, w, h), big);
}

// OpenCV's speckle filter (signed 16-bit) and the rule written out agree on
// random images; above 32767 the rule is applied by hand.
TEST_F(Filter, SpeckleMatchesTheRuleOnRandomImages) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 60; ++trial) {
    const int w = 5 + rng() % 60, h = 5 + rng() % 40;
    const int maxDiff = 24 + rng() % 77, maxSize = 40 + rng() % 161;
    Image img(static_cast<size_t>(w) * h);
    // Patches of nearby values, zeros and noise so regions of many sizes form.
    const int base = rng() % 2 ? 2000 : 29000;
    for (auto& v : img) {
      const int r = rng() % 10;
      v = r < 2 ? 0 : static_cast<uint16_t>(base + (rng() % (r < 7 ? 60 : 3000)));
    }
    Image byRule = img;
    FilterParams::SpeckleByHand(byRule.data(), w, h, maxDiff, maxSize);
    Image byOpenCv = img;
    cv::Mat view(h, w, CV_16SC1, byOpenCv.data());
    cv::filterSpeckles(view, 0, maxSize, maxDiff);
    ASSERT_EQ(byOpenCv, byRule) << "trial " << trial;
    float p[2] = {float(maxDiff), float(maxSize)};
    impl_.SetFilterParams(kvapi::FILTER_SPECKLE, p, 2);
    ASSERT_EQ(Run(img, kvapi::FILTER_SPECKLE, w, h), byRule) << "trial " << trial;
  }
  // 32767 next to 32768 differ by 1: one region of 2 x 60 pixels, kept.
  float defaults[2] = {40, 100};
  impl_.SetFilterParams(kvapi::FILTER_SPECKLE, defaults, 2);
  Image img = Block(60, 4, 1, 0, 1, 60, 32767);
  img = Block(60, 4, 2, 0, 1, 60, 32768, img);
  EXPECT_EQ(Run(img, kvapi::FILTER_SPECKLE, 60, 4), img);
}

}  // namespace
