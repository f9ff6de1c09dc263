// Depth filters: one table row per filter code, the dispatch of ApplyFilter,
// SetFilterParams, GetFilterParams and GetFilterList through it, and the
// filters OpenCV does not have.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"
#include "build_variant.h"

namespace kvapi {

namespace {

bool UsableImage(const uint16_t* depth, int width, int height) {
  return depth != nullptr && width > 0 && height > 0;
}

// Clamps v to lo..hi; the clamped value is written back into the caller's
// slot when it changed. Returns the value to store.
float ClampBack(float& slot, float lo, float hi) {
  if (slot < lo) {
    slot = lo;
  } else if (slot > hi) {
    slot = hi;
  }
  return slot;
}

// Stores a clamped value (already inside 0..65535) truncated toward zero.
void Store(FilterParams::Word& word, float v) { FilterParams::Put(word, static_cast<uint16_t>(v)); }

using WordOf = FilterParams::Word FilterParams::*;

// One value of SetFilterParams: the word it goes to and the range it is
// clamped to.
struct FilterValue {
  WordOf word;
  float lo, hi;
};

struct FilterRow;
// Stores the caller's values (at least one, values not null) into the row's
// words, writing clamped values back.
using SetRule = void (*)(const FilterRow& row, FilterParams& p, float* values, int count);
// Filters a usable image in place.
using ApplyRule = void (*)(const FilterRow& row, FilterParams& p, uint16_t* depth, int width, int height);

// Everything about one filter code.
struct FilterRow {
  int code;
  FilterValue set[2];  // as SetFilterParams takes them; word null: no such value
  WordOf get[2];       // as GetFilterParams answers them; null: none
  SetRule store;
  ApplyRule apply;  // null: ApplyFilter does nothing
  bool listed;      // named by GetFilterList
};

// Each value the count allows is clamped into its word; a value that is not
// a number is left alone.
void SetClamped(const FilterRow& row, FilterParams& p, float* values, int count) {
  for (int k = 0; k < 2 && k < count; ++k) {
    const FilterValue& v = row.set[k];
    if (v.word != nullptr && !std::isnan(values[k])) Store(p.*v.word, ClampBack(values[k], v.lo, v.hi));
  }
}

// The blur filters take a kernel size, stored only when it is 3 or 5, and a
// number of passes.
void StoreKernel(const FilterValue& kernel, FilterParams& p, float value) {
  if (value == 3.f || value == 5.f) Store(p.*kernel.word, value);
}

// Median: with two values the kernel is first clamped (written back, not
// stored) to its range and the passes are stored; then the kernel.
void SetMedian(const FilterRow& row, FilterParams& p, float* values, int count) {
  if (count >= 2) {
    if (!std::isnan(values[0])) ClampBack(values[0], row.set[0].lo, row.set[0].hi);
    if (!std::isnan(values[1])) Store(p.*row.set[1].word, ClampBack(values[1], row.set[1].lo, row.set[1].hi));
  }
  StoreKernel(row.set[0], p, values[0]);
}

// Gaussian: the passes when there are exactly two values, or more with a
// non-zero second one; then the kernel (never clamped).
void SetGaussian(const FilterRow& row, FilterParams& p, float* values, int count) {
  if ((count == 2 || (count > 2 && values[1] != 0.f)) && !std::isnan(values[1])) {
    Store(p.*row.set[1].word, ClampBack(values[1], row.set[1].lo, row.set[1].hi));
  }
  StoreKernel(row.set[0], p, values[0]);
}

// The OpenCV blur, repeated: kernel and passes from the row's two words, the
// passes bounded by the top of their range.
template <bool kMedian>
void Blur(const FilterRow& row, FilterParams& p, uint16_t* depth, int width, int height) {
  const int ksize = FilterParams::Get(p.*row.set[0].word);
  const int passes = std::min<int>(FilterParams::Get(p.*row.set[1].word), static_cast<int>(row.set[1].hi));
  if ((ksize != 3 && ksize != 5) || passes <= 0) return;
  cv::Mat image(height, width, CV_16UC1, depth);
  cv::Mat result;
  for (int pass = 0; pass < passes; ++pass) {
    if (kMedian) {
      cv::medianBlur(image, result, ksize);
    } else {
      cv::GaussianBlur(image, result, cv::Size(ksize, ksize), 0, 0, cv::BORDER_REFLECT_101);
    }
    result.copyTo(image);  // image wraps the caller's buffer: copies in place
  }
}

// A filter of the record itself.
template <void (FilterParams::*kFilter)(uint16_t*, int, int)>
void Member(const FilterRow&, FilterParams& p, uint16_t* depth, int width, int height) {
  (p.*kFilter)(depth, width, height);
}

// Code 32 of this build (the test build's gradient test is defined only
// there).
constexpr ApplyRule NeighborDiffRule() {
  if constexpr (kBuild.gradientForNeighborDiff) {
    return &Member<&FilterParams::GradientFilter>;
  } else {
    return &Member<&FilterParams::NeighborDiffFilter>;
  }
}

using P = FilterParams;

// The speckle values in the order SetFilterParams takes them; the ranges
// belong to the positions.
constexpr WordOf kSpeckleFirst = kBuild.speckleSizeFirst ? &P::speckle_size : &P::speckle_max_diff;
constexpr WordOf kSpeckleSecond = kBuild.speckleSizeFirst ? &P::speckle_max_diff : &P::speckle_size;

constexpr FilterValue kNone{nullptr, 0.f, 0.f};

// One row per filter code, by code. FILTER_AMPLITUDE's word is read by
// RawToDepth; the words of the reserved codes are only stored and reported.
constexpr FilterRow kFilters[] = {
    {FILTER_MEDIAN, {{&P::median_ksize, 0.f, 5.f}, {&P::median_iterations, 0.f, P::kMaxMedianIterations}},
     {&P::median_ksize, &P::median_iterations}, &SetMedian, &Blur<true>, false},
    {FILTER_AMPLITUDE, {{&P::amplititud_threshold, 0.f, 100.f}, kNone}, {&P::amplititud_threshold, nullptr},
     &SetClamped, nullptr, false},
    {FILTER_EDGE, {{&P::edge_threshold, 20.f, 200.f}, kNone}, {&P::edge_threshold, nullptr}, &SetClamped,
     &Member<&P::EdgeFilter>, false},
    {FILTER_SPECKLE, {{kSpeckleFirst, 24.f, 100.f}, {kSpeckleSecond, 40.f, 200.f}},
     {&P::speckle_size, &P::speckle_max_diff}, &SetClamped, &Member<&P::SpeckleFilter>, true},
    {FILTER_SPIKE, {{&P::spike_threshold, 10.f, 100.f}, kNone}, {&P::spike_threshold, nullptr}, &SetClamped,
     &Member<&P::SpikeFilter>, true},
    {FILTER_NEIGHBOR_DIFF, {{&P::neighbor_diff_ratio, 5.f, 100.f}, kNone}, {&P::neighbor_diff_ratio, nullptr},
     &SetClamped, NeighborDiffRule(), true},
    // The kernel is never clamped: its range is unused.
    {FILTER_GAUSSIAN, {{&P::gaussian_ksize, 0.f, 0.f}, {&P::gaussian_iterations, 0.f, 5.f}},
     {&P::gaussian_ksize, &P::gaussian_iterations}, &SetGaussian, &Blur<false>, false},
    {FILTER_RESERVED_128, {{&P::reserved_128, 0.f, 100.f}, kNone}, {&P::reserved_128, nullptr}, &SetClamped,
     &Member<&P::ReservedFilter>, false},
    {FILTER_RESERVED_256, {{&P::reserved_256, 0.f, 100.f}, kNone}, {&P::reserved_256, nullptr}, &SetClamped,
     &Member<&P::ReservedFilter>, false},
#ifndef KVAPI_TEST_BUILD  // the test build's record has no word for code 512
    {FILTER_RESERVED_512, {{&P::reserved_512, 20.f, 300.f}, kNone}, {nullptr, nullptr}, &SetClamped, nullptr,
     false},
#endif
};

// The row of a code; null for a code without one (combinations of bits too).
const FilterRow* FindFilter(int code) {
  for (const FilterRow& row : kFilters) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

#ifdef KVAPI_TEST_BUILD
void ReconstructionImpl::ApplyFilter(uint16_t* depth, int filterType) {
  ApplyFilter(depth, filterType, m_width, m_height);
}
#endif

void ReconstructionImpl::ApplyFilter(uint16_t* depth, int filterType, int width, int height) {
  if (!UsableImage(depth, width, height)) return;
  const FilterRow* row = FindFilter(filterType);
  if (row != nullptr && row->apply != nullptr) row->apply(*row, *m_filterParams, depth, width, height);
}

void ReconstructionImpl::SetFilterParams(int filterType, float* values, int count) {
  if (values == nullptr || count < 1) return;
  const FilterRow* row = FindFilter(filterType);
  if (row != nullptr) row->store(*row, *m_filterParams, values, count);
}

void ReconstructionImpl::GetFilterParams(int filterType, float* values, int* count) {
  if (count == nullptr) return;
  *count = 1;
  if (values == nullptr) return;
  const FilterRow* row = FindFilter(filterType);
  if (row == nullptr || row->get[0] == nullptr) return;  // code 512 is set only
  int n = 0;
  for (WordOf word : row->get) {
    if (word != nullptr) values[n++] = static_cast<float>(FilterParams::Get((*m_filterParams).*word));
  }
  *count = n;
}

void ReconstructionImpl::GetFilterList(int* list, int* count, bool* flag) {
  int n = 0;
  for (const FilterRow& row : kFilters) {
    if (!row.listed) continue;
    if (list != nullptr) list[n] = row.code;
    ++n;
  }
  if (count != nullptr) *count = n;
  if (flag != nullptr) *flag = false;
}

// 2x2 deviation: a block whose four values scatter by more than the threshold
// loses its top-left pixel. Only that pixel changes, and the blocks visited
// later never include it, so filtering in place equals filtering a copy.
void FilterParams::EdgeFilter(uint16_t* depth, int width, int height) {
  if (!UsableImage(depth, width, height)) return;
  const long long t = Get(edge_threshold) + 1;
  // floor(sqrt(s)) > threshold exactly when s >= (threshold + 1)^2.
  const long long limit = t * t;
  for (int i = 2; i <= height - 2; ++i) {
    uint16_t* row = depth + static_cast<size_t>(i) * width;
    const uint16_t* next = row + width;
    for (int j = 0; j <= width - 2; ++j) {
      const int a = row[j], b = row[j + 1], c = next[j], d = next[j + 1];
      const int m = (a + b + c + d) >> 2;
      const long long da = a - m, db = b - m, dc = c - m, dd = d - m;
      if (da * da + db * db + dc * dc + dd * dd >= limit) row[j] = 0;
    }
  }
}

// Mean absolute difference to the valid 3x3 neighbours (centre included),
// compared with a share of the pixel's own value. The sums are 32 bits wide,
// so depths above 8191 mm do not wrap them.
void FilterParams::NeighborDiffFilter(uint16_t* depth, int width, int height) {
  if (!UsableImage(depth, width, height)) return;
  const uint32_t ratio = Get(neighbor_diff_ratio);
  const size_t w = static_cast<size_t>(width);
  const std::vector<uint16_t> src(depth, depth + w * static_cast<size_t>(height));
  // Sum and count of one neighbour u of a pixel of value v (zeros do not count).
  auto add = [](uint32_t v, uint32_t u, uint32_t& sum, uint32_t& n) {
    const uint32_t nonzero = u != 0;
    sum += nonzero * (u > v ? u - v : v - u);
    n += nonzero;
  };
  auto decide = [&](size_t p, uint32_t v, uint32_t sum, uint32_t n) {
    if (sum / n > (ratio * v) / 500) depth[p] = 0;  // n >= 1: the centre counts
  };
  for (int i = 0; i < height; ++i) {
    const bool innerRow = i > 0 && i + 1 < height;
    const uint16_t* up = &src[static_cast<size_t>(innerRow ? i - 1 : i) * w];
    const uint16_t* mid = &src[static_cast<size_t>(i) * w];
    const uint16_t* down = &src[static_cast<size_t>(innerRow ? i + 1 : i) * w];
    for (int j = 0; j < width; ++j) {
      const uint32_t v = mid[j];
      if (v == 0) continue;
      const size_t p = static_cast<size_t>(i) * w + j;
      uint32_t sum = 0, n = 0;
      if (innerRow && j > 0 && j + 1 < width) {
        for (const uint16_t* r : {up, mid, down}) {
          add(v, r[j - 1], sum, n);
          add(v, r[j], sum, n);
          add(v, r[j + 1], sum, n);
        }
      } else {
        const int i0 = std::max(i - 1, 0), i1 = std::min(i + 1, height - 1);
        const int j0 = std::max(j - 1, 0), j1 = std::min(j + 1, width - 1);
        for (int y = i0; y <= i1; ++y)
          for (int x = j0; x <= j1; ++x) add(v, src[static_cast<size_t>(y) * w + x], sum, n);
      }
      decide(p, v, sum, n);
    }
  }
}

namespace {

// One line of the spike rule: values at p[0], p[step], ... p[(n-1)*step].
void SpikeLine(uint16_t* p, int n, ptrdiff_t step) {
  int prev = 0;
  for (int k = 0; k + 1 < n; ++k) {
    uint16_t& cur = p[k * step];
    const int next = p[(k + 1) * step];
    const int fwd = (cur != 0 && next != 0) ? static_cast<int>(cur) - next : 0;
    const int back = -prev;
    prev = fwd;
    if (static_cast<long long>(back) * fwd > 0) cur = static_cast<uint16_t>((2 * static_cast<int>(cur) - back - fwd) / 2);
  }
}

}  // namespace

// A value above both neighbours or below both along a row (then a column)
// becomes their mean. Differences are taken in full integer width.
void FilterParams::SpikeFilter(uint16_t* depth, int width, int height) {
  if (!UsableImage(depth, width, height)) return;
  for (int i = 0; i < height; ++i) SpikeLine(depth + static_cast<size_t>(i) * width, width, 1);
  for (int j = 0; j < width; ++j) SpikeLine(depth + j, height, width);
}

void FilterParams::SpeckleByHand(uint16_t* depth, int width, int height, int maxDiff, int maxSize) {
  if (!UsableImage(depth, width, height)) return;
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<int> labels(n, 0);
  std::vector<uint8_t> small(1, 0);  // label 0 unused
  std::vector<size_t> stack;
  stack.reserve(n);
  int next = 1;
  for (size_t p = 0; p < n; ++p) {
    if (depth[p] == 0) continue;
    if (labels[p] != 0) {
      if (small[labels[p]]) depth[p] = 0;
      continue;
    }
    const int label = next++;
    labels[p] = label;
    stack.push_back(p);
    size_t size = 0;
    while (!stack.empty()) {
      const size_t q = stack.back();
      stack.pop_back();
      ++size;
      const int v = depth[q];
      const int row = static_cast<int>(q / width), col = static_cast<int>(q % width);
      auto visit = [&](size_t r) {
        if (labels[r] != 0 || depth[r] == 0) return;
        if (std::abs(static_cast<int>(depth[r]) - v) > maxDiff) return;
        labels[r] = label;
        stack.push_back(r);
      };
      if (row + 1 < height) visit(q + width);  // below
      if (row > 0) visit(q - width);           // above
      if (col + 1 < width) visit(q + 1);       // right
      if (col > 0) visit(q - 1);               // left
    }
    const bool speckle = size <= static_cast<size_t>(maxSize);
    small.push_back(speckle ? 1 : 0);
    if (speckle) depth[p] = 0;
  }
}

// Regions of 4-connected pixels whose neighbours differ by at most
// speckle_max_diff are removed when they have at most speckle_size pixels.
// OpenCV's speckle filter implements the same rule on signed 16-bit images;
// it is used when every value fits that type.
void FilterParams::SpeckleFilter(uint16_t* depth, int width, int height) {
  if (!UsableImage(depth, width, height)) return;
  const int maxDiff = Get(speckle_max_diff);
  const int maxSize = Get(speckle_size);
  const size_t n = static_cast<size_t>(width) * height;
  const bool fitsSigned = std::all_of(depth, depth + n, [](uint16_t v) { return v < 0x8000; });
  if (!fitsSigned) {
    SpeckleByHand(depth, width, height, maxDiff, maxSize);
    return;
  }
  cv::Mat view(height, width, CV_16SC1, depth);
  cv::filterSpeckles(view, 0, maxSize, maxDiff);
}

void FilterParams::ReservedFilter(uint16_t*, int, int) {}

#ifdef KVAPI_TEST_BUILD  // the test build's code 32
void FilterParams::GradientFilter(uint16_t* depth, int width, int height) {
  if (!UsableImage(depth, width, height)) return;
  cv::Mat image(height, width, CV_16UC1, depth);
  cv::Mat source;
  image.convertTo(source, CV_32F);
  // Correlation (no kernel flip) with zero borders: outside pixels add nothing.
  const cv::Matx33f vertical(1, 2, 1, 0, 0, 0, -1, -2, -1);
  const cv::Matx33f horizontal(1, 0, -1, 2, 0, -2, 1, 0, -1);
  cv::Mat gy, gx;
  cv::filter2D(source, gy, CV_32F, vertical, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
  cv::filter2D(source, gx, CV_32F, horizontal, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
  const cv::Mat sum = gy + gx;
  const size_t w = static_cast<size_t>(width);
  for (int i = 0; i < height; ++i) {
    const float* s = sum.ptr<float>(i);
    uint16_t* row = depth + static_cast<size_t>(i) * w;
    for (int j = 0; j < width; ++j) {
      if (std::fabs(s[j]) > 150.f) row[j] = 0;
    }
  }
}
#endif

}  // namespace kvapi
