// Parameters of the depth filters, owned by the reconstruction instance.
#pragma once

#include <atomic>
#include <cstdint>

namespace kvapi {

// Thirteen 16-bit words in this order; the defaults are the camera's. Which
// filter code sets, reports and uses each word, and the ranges: one row per
// code in filters.cpp.
//
// The words are atomic (each still 16 bits wide): SetFilterParams may run on
// the SDK's thread while RawToDepth reads the threshold and runs the filter
// chain on the camera's frame thread. A change applies from the next filter
// call or conversion on.
class FilterParams {
 public:
  using Word = std::atomic<uint16_t>;

  Word amplititud_threshold{6};
  Word neighbor_diff_ratio{15};
  Word edge_threshold{50};
  Word speckle_size{100};
  Word speckle_max_diff{40};
  Word reserved_128{0};
  Word reserved_256{0};
  Word spike_threshold{30};
  Word median_ksize{3};
  Word median_iterations{1};
  Word gaussian_ksize{3};
  Word gaussian_iterations{1};
#ifndef KVAPI_TEST_BUILD
  Word reserved_512{100};
#endif

  // Upper bound of median_iterations (each pass runs under the library mutex
  // when it is part of RawToDepth's chain).
  static constexpr int kMaxMedianIterations = 10;

  static uint16_t Get(const Word& w) { return w.load(std::memory_order_relaxed); }
  static void Put(Word& w, uint16_t v) { w.store(v, std::memory_order_relaxed); }

  // Each works in place on a width x height image; a null image or a
  // non-positive size is left alone.
  void EdgeFilter(uint16_t* depth, int width, int height);
  void NeighborDiffFilter(uint16_t* depth, int width, int height);
  void SpikeFilter(uint16_t* depth, int width, int height);
  void SpeckleFilter(uint16_t* depth, int width, int height);
  void ReservedFilter(uint16_t* depth, int width, int height);
  // Sobel-like gradient test: a pixel whose summed vertical and horizontal
  // response exceeds 150 in magnitude becomes 0. The test build's code 32;
  // defined only in that build (build_variant.h).
  void GradientFilter(uint16_t* depth, int width, int height);

  // The small-region rule written out pixel by pixel; SpeckleFilter uses it
  // where OpenCV's signed 16-bit speckle filter cannot represent the image.
  static void SpeckleByHand(uint16_t* depth, int width, int height, int maxDiff, int maxSize);
};
#ifdef KVAPI_TEST_BUILD
static_assert(sizeof(FilterParams) == 24, "FilterParams is 12 16-bit words");
#else
static_assert(sizeof(FilterParams) == 26, "FilterParams is 13 16-bit words");
#endif

}  // namespace kvapi
