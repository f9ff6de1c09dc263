// Parameters of the depth filters, owned by the reconstruction instance.
#pragma once

#include <cstdint>

namespace kvapi {

// Thirteen 16-bit words in this order; the defaults are the camera's.
class FilterParams {
 public:
  uint16_t amplititud_threshold = 6;
  uint16_t neighbor_diff_ratio = 15;
  uint16_t edge_threshold = 50;
  uint16_t speckle_size = 100;
  uint16_t speckle_max_diff = 40;
  uint16_t reserved_128 = 0;
  uint16_t reserved_256 = 0;
  uint16_t spike_threshold = 30;
  uint16_t median_ksize = 3;
  uint16_t median_iterations = 1;
  uint16_t gaussian_ksize = 3;
  uint16_t gaussian_iterations = 1;
  uint16_t reserved_512 = 100;

  void EdgeFilter(uint16_t* depth, int width, int height);
  void NeighborDiffFilter(uint16_t* depth, int width, int height);
  void SpikeFilter(uint16_t* depth, int width, int height);
  void SpeckleFilter(uint16_t* depth, int width, int height);
  void ReservedFilter(uint16_t* depth, int width, int height);
};

}  // namespace kvapi
