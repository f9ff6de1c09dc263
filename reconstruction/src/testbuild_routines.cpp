// Image filters, small solvers, an earlier registration, a colour
// undistortion and debug file writers of the test build.
#ifdef KVAPI_TEST_BUILD

#include "testbuild_routines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ReconstructionImpl.h"

namespace kvapi {
namespace debug {

namespace {

template <typename T>
bool Usable(const T* image, int w, int h) {
  return image != nullptr && w > 0 && h > 0;
}

// Row-major offset computed in size_t so that row*w cannot overflow int on large images; Index(h,
// 0, w) is the pixel count and marks the end of the whole-image copies below.
size_t Index(int row, int col, int w) { return static_cast<size_t>(row) * static_cast<size_t>(w) + col; }

// Median of n values: the middle element after sorting.
template <typename T>
T Median(T* values, int n) {
  for (int i = 1; i < n; ++i) {  // insertion sort of at most nine values
    const T v = values[i];
    int k = i;
    for (; k > 0 && values[k - 1] > v; --k) values[k] = values[k - 1];
    values[k] = v;
  }
  // For odd n this is the true median (n = 9 gives index 4). For the even counts that border
  // windows produce, it is the upper of the two middle values, e.g. n = 4 gives index 2. The
  // caller's array is reordered.
  return values[n / 2];
}

}  // namespace

void MedianFilter3x3(int16_t* image, int w, int h) {
  // Images narrower or shorter than 3 have no interior pixel and come back unchanged; the
  // outermost rows and columns are never written.
  if (!Usable(image, w, h) || w < 3 || h < 3) return;
  for (int i = 1; i <= h - 2; ++i) {
    // Window columns: left, middle, right; each holds rows i-1, i, i+1.
    int16_t window[3][3];
    // Preloads columns 0 and 1 into slots 0 and 1, so each step only has to add the column to the
    // right of j.
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < 3; ++r) window[k][r] = image[Index(i - 1 + r, k, w)];
    int oldest = 0;  // the column slot to replace next
    for (int j = 1; j <= w - 2; ++j) {
      // The incoming column j+1 goes two slots after the oldest, which is the slot that held
      // column j-2. At j = 1, oldest is 0 and slot 2 is not yet filled; at j = 2, oldest is 1 and
      // slot 0, holding column 0, is overwritten.
      const int slot = (oldest + 2) % 3;
      for (int r = 0; r < 3; ++r) window[slot][r] = image[Index(i - 1 + r, j + 1, w)];
      int16_t sorted[9];
      // Slot order does not matter for a median, so the 3x3 window is copied flat and the copy is
      // sorted, leaving the window intact for the next step.
      std::memcpy(sorted, window, sizeof sorted);
      // Columns j and j+1 were read before this write, so the new value reaches the windows of the
      // next row but not the rest of this row.
      image[Index(i, j, w)] = Median(sorted, 9);
      oldest = (oldest + 1) % 3;
    }
  }
}

void FillHolesFromNeighbours(uint16_t* image, int w, int h) {
  if (!Usable(image, w, h)) return;
  // A two-pixel border is skipped, so images under 5 wide or tall are unchanged. The scan runs
  // top-left to bottom-right, so a pixel filled here is already the left or upper neighbour of
  // later pixels, and one valid value can spread along a whole run of holes.
  for (int i = 2; i <= h - 3; ++i) {
    for (int j = 2; j <= w - 3; ++j) {
      uint16_t& v = image[Index(i, j, w)];
      if (v >= 11) continue;
      const uint16_t left = image[Index(i, j - 1, w)];
      const uint16_t up = image[Index(i - 1, j, w)];
      const uint16_t upLeft = image[Index(i - 1, j - 1, w)];
      const uint16_t upRight = image[Index(i - 1, j + 1, w)];
      // Neighbours are tried in a fixed order: with left 5, up 300 and up-left 400, the hole takes
      // 300, because up is checked before up-left.
      if (left >= 11) {
        v = left;
      } else if (up >= 11) {
        v = up;
      } else if (upLeft >= 11) {
        v = upLeft;
      } else if (upRight > 10) {
        v = upRight;
      }
    }
  }
}

void FillInvalidByMedian(int16_t* image, int w, int h) {
  if (!Usable(image, w, h)) return;
  // Reads come from this copy, so each median uses original values and a filled pixel does not
  // feed the medians of its neighbours.
  const std::vector<int16_t> src(image, image + Index(h, 0, w));
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const int16_t v = src[Index(i, j, w)];
      // Only 0 and 1 count as invalid. The window still includes the centre and any other invalid
      // neighbours, so a window made mostly of zeros yields 0 again.
      if (v != 0 && v != 1) continue;
      int16_t values[9];
      int n = 0;
      // The window is clipped to the image: 9 values inside, 6 on an edge, 4 at a corner.
      for (int y = std::max(i - 1, 0); y <= std::min(i + 1, h - 1); ++y)
        for (int x = std::max(j - 1, 0); x <= std::min(j + 1, w - 1); ++x) values[n++] = src[Index(y, x, w)];
      image[Index(i, j, w)] = Median(values, n);
    }
  }
}

void MeanFilter3x3(uint16_t* image, int w, int h) {
  if (!Usable(image, w, h)) return;
  const std::vector<uint16_t> src(image, image + Index(h, 0, w));
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      // Values of 9 or less are kept, yet they still count in the means of their neighbours.
      if (src[Index(i, j, w)] <= 9) continue;
      // n counts only in-image cells, and uint32 easily holds nine 65535 values. Example: on the
      // top edge with rows 10, 20, 30 and 40, 50, 60 the mean is 210 / 6 = 35.
      uint32_t sum = 0, n = 0;
      for (int y = std::max(i - 1, 0); y <= std::min(i + 1, h - 1); ++y)
        for (int x = std::max(j - 1, 0); x <= std::min(j + 1, w - 1); ++x, ++n) sum += src[Index(y, x, w)];
      image[Index(i, j, w)] = static_cast<uint16_t>(sum / n);
    }
  }
}

void BilateralWeights(const uint16_t* patch, int size, uint16_t centre, const double* spatial, double* weights) {
  if (patch == nullptr || spatial == nullptr || weights == nullptr || size <= 0) return;
  const int n = size * size;
  double total = 0;
  for (int k = 0; k < n; ++k) {
    // The range weight is exp(-d²/(2·40²)). A difference of 40 multiplies the spatial weight by
    // about 0.61; a difference of 120 multiplies it by about 0.011.
    const double d = std::abs(static_cast<int>(patch[k]) - static_cast<int>(centre));
    weights[k] = spatial[k] * std::exp(-0.5 * d * d / 1600.0);
    total += weights[k];
  }
  // Normalising makes the weights sum to 1, so WeightedSum returns a weighted mean; a zero total
  // leaves the weights unnormalised.
  if (total > 0) {
    for (int k = 0; k < n; ++k) weights[k] /= total;
  }
}

void ExtractPatch(int row, int col, const uint16_t* image, int w, int h, uint16_t* patch, int size) {
  if (!Usable(image, w, h) || patch == nullptr || size <= 0) return;
  // half = size/2 centres odd windows, so size 9 covers row-4..row+4. An even size reaches one
  // pixel further before the centre than after it.
  const int half = size / 2;
  for (int dy = 0; dy < size; ++dy) {
    for (int dx = 0; dx < size; ++dx) {
      const int y = row - half + dy, x = col - half + dx;
      patch[dy * size + dx] = (y >= 0 && y < h && x >= 0 && x < w) ? image[Index(y, x, w)] : 0;
    }
  }
}

uint16_t WeightedSum(const uint16_t* patch, const double* weights, int count) {
  if (patch == nullptr || weights == nullptr) return 0;
  uint16_t sum = 0;
  for (int k = 0; k < count; ++k) {
    // Each term is added in double, and the running sum is truncated toward zero and then reduced
    // modulo 65536 by the unsigned conversion: 3 + 2.7 gives 5, and 65530 + 10.4 gives 4.
    const double term = static_cast<double>(sum) + patch[k] * weights[k];
    sum = static_cast<uint16_t>(static_cast<long long>(term));
  }
  return sum;
}

void BilateralFilter9x9(uint16_t* image, int w, int h) {
  if (!Usable(image, w, h)) return;
  constexpr int kSize = 9, kCount = kSize * kSize;
  double spatial[kCount];
  double total = 0;
  // Spatial Gaussian with sigma 3 over offsets -4..4, normalised so that its 81 entries sum to 1
  // before range weighting.
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const double g = std::exp(-0.5 * (dy * dy + dx * dx) / 9.0);
      spatial[(dy + 4) * kSize + dx + 4] = g;
      total += g;
    }
  }
  for (double& g : spatial) g /= total;
  // Results go to a copy, so every window reads unfiltered pixels. Pixels within 4 of a border
  // keep their values, and images 8 or fewer pixels wide or tall are unchanged.
  std::vector<uint16_t> out(image, image + Index(h, 0, w));
  uint16_t patch[kCount];
  double weights[kCount];
  for (int i = 4; i < h - 4; ++i) {
    for (int j = 4; j < w - 4; ++j) {
      // Every window lies wholly inside the image here, so ExtractPatch never zero-fills.
      ExtractPatch(i, j, image, w, h, patch, kSize);
      BilateralWeights(patch, kSize, image[Index(i, j, w)], spatial, weights);
      out[Index(i, j, w)] = WeightedSum(patch, weights, kCount);
    }
  }
  std::copy(out.begin(), out.end(), image);
}

void BilateralFilter(uint16_t* image, int radius, double sigmaSpace, double sigmaRange, int w, int h) {
  // A negative radius, or a non-positive or NaN sigma, leaves the image unchanged. Radius 0 keeps
  // every pixel, since only the centre contributes, with weight 1.
  if (!Usable(image, w, h) || radius < 0 || !(sigmaSpace > 0) || !(sigmaRange > 0)) return;
  radius = std::min(radius, 64);  // keeps the window bounded
  constexpr int kRangeEntries = 7500;
  std::vector<double> range(kRangeEntries);
  // Range weights are looked up by absolute difference; all differences of 7499 or more share the
  // last entry.
  for (int d = 0; d < kRangeEntries; ++d) range[d] = std::exp(-(double(d) * d) / (2 * sigmaRange * sigmaRange));
  const std::vector<uint16_t> src(image, image + Index(h, 0, w));
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const int v = src[Index(i, j, w)];
      double sum = 0, weightSum = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          // Only offsets inside the disc count: radius 2 uses 13 of the 25 square offsets.
          if (dy * dy + dx * dx > radius * radius) continue;
          // Clamping repeats border pixels, so near an edge the nearest border value is counted
          // once for each offset that falls outside the image.
          const int y = std::clamp(i + dy, 0, h - 1), x = std::clamp(j + dx, 0, w - 1);
          const int u = src[Index(y, x, w)];
          const int diff = std::min(std::abs(u - v), kRangeEntries - 1);
          const double weight = std::exp(-(dy * dy + dx * dx) / (2 * sigmaSpace * sigmaSpace)) * range[diff];
          sum += weight * u;
          weightSum += weight;
        }
      }
      // The centre offset adds weight 1, so weightSum is at least 1; the result is the weighted
      // mean truncated toward zero.
      if (weightSum > 0) image[Index(i, j, w)] = static_cast<uint16_t>(sum / weightSum);
    }
  }
}

float BilinearSample(const uint16_t* image, float x, float y, int w, int h) {
  // !(x >= 0) also rejects NaN. x = w-1 and y = h-1 are accepted, and there floor and ceil give
  // the same pixel.
  if (!Usable(image, w, h) || !(x >= 0.f) || !(y >= 0.f) || x > w - 1 || y > h - 1) return 0.f;
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const int x1 = static_cast<int>(std::ceil(x)), y1 = static_cast<int>(std::ceil(y));
  // Example: x = 2.25 gives x0 = 2, x1 = 3 and fx = 0.25, so each row blends 75 % of column 2 with
  // 25 % of column 3. At an integer coordinate x0 equals x1 and fx is 0.
  const float fx = x - x0, fy = y - y0;
  const float top = image[Index(y0, x0, w)] * (1 - fx) + image[Index(y0, x1, w)] * fx;
  const float bottom = image[Index(y1, x0, w)] * (1 - fx) + image[Index(y1, x1, w)] * fx;
  return top * (1 - fy) + bottom * fy;
}

double Determinant(const double* m, int n) {
  // Laplace expansion along row 0, recursing on minors, which gives n! leaf terms (720 for n = 6);
  // n outside 1..6 gives 0.
  if (m == nullptr || n < 1 || n > 6) return 0;
  if (n == 1) return m[0];
  double det = 0;
  double minor[36];
  for (int col = 0; col < n; ++col) {
    // Minor without row 0 and this column, kept at row stride 6.
    for (int r = 1; r < n; ++r) {
      int k = 0;
      for (int c = 0; c < n; ++c) {
        if (c != col) minor[(r - 1) * 6 + k++] = m[r * 6 + c];
      }
    }
    const double sign = (col % 2 == 0) ? 1.0 : -1.0;
    // Example for n = 2: column 0 adds m[0]*m[7] and column 1 subtracts m[1]*m[6], which is ad -
    // bc with row 1 starting at index 6.
    det += sign * m[col] * Determinant(minor, n - 1);
  }
  return det;
}

void Adjugate(const double* m, int n, double* out) {
  if (m == nullptr || out == nullptr || n < 1 || n > 6) return;
  // A 1x1 matrix has adjugate 1, so InvertMatrix returns 1/m[0].
  if (n == 1) {
    out[0] = 1.0;
    return;
  }
  double minor[36];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      int rr = 0;
      for (int r = 0; r < n; ++r) {
        if (r == i) continue;
        int cc = 0;
        for (int c = 0; c < n; ++c) {
          if (c != j) minor[rr * 6 + cc++] = m[r * 6 + c];
        }
        ++rr;
      }
      const double sign = ((i + j) % 2 == 0) ? 1.0 : -1.0;
      // Cofactor (i, j) is stored at (j, i), giving the transpose of the cofactor matrix; only the
      // top-left n x n block of out, at stride 6, is written.
      out[j * 6 + i] = sign * Determinant(minor, n - 1);  // transposed
    }
  }
}

bool InvertMatrix(const double* m, int n, double* out) {
  if (m == nullptr || out == nullptr || n < 1 || n > 6) return false;
  const double det = Determinant(m, n);
  if (det == 0.0) return false;
  double adj[36] = {};
  Adjugate(m, n, adj);
  // inverse = adjugate / det, written only to the n x n block at stride 6.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) out[i * 6 + j] = adj[i * 6 + j] / det;
  return true;
}

bool FitQuadraticSurface(const float* points, int count, double* coefficients) {
  if (points == nullptr || coefficients == nullptr || count <= 0) return false;
  // Normal equations: a accumulates Σ row·rowᵀ and b accumulates Σ row·z, with row = (1, x, y, x²,
  // xy, y²). Points are packed as x, y, z triples.
  double a[36] = {}, b[6] = {};
  for (int k = 0; k < count; ++k) {
    const double x = points[3 * k], y = points[3 * k + 1], z = points[3 * k + 2];
    const double row[6] = {1, x, y, x * x, x * y, y * y};
    for (int i = 0; i < 6; ++i) {
      b[i] += row[i] * z;
      for (int j = 0; j < 6; ++j) a[i * 6 + j] += row[i] * row[j];
    }
  }
  double inverse[36];
  // a has rank at most count, so fewer than six points leave it without full rank. The
  // coefficients are the inverse times b.
  if (!InvertMatrix(a, 6, inverse)) return false;
  for (int i = 0; i < 6; ++i) {
    double c = 0;
    for (int j = 0; j < 6; ++j) c += inverse[i * 6 + j] * b[j];
    coefficients[i] = c;
  }
  return true;
}

bool GaussEliminate(int n, double* augmented) {
  if (augmented == nullptr || n < 1) return false;
  // Row r, column c is at r*(n+1)+c; column n holds the right-hand side.
  const int stride = n + 1;
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    // Partial pivoting: the row with the largest magnitude in this column, from the diagonal down,
    // is swapped up.
    for (int r = col + 1; r < n; ++r) {
      if (std::fabs(augmented[r * stride + col]) > std::fabs(augmented[pivot * stride + col])) pivot = r;
    }
    if (augmented[pivot * stride + col] == 0.0) return false;
    if (pivot != col) {
      for (int c = 0; c < stride; ++c) std::swap(augmented[pivot * stride + c], augmented[col * stride + c]);
    }
    const double p = augmented[col * stride + col];
    // Columns left of col are already zero in this row, so scaling starts at col and leaves 1 on
    // the diagonal.
    for (int c = col; c < stride; ++c) augmented[col * stride + c] /= p;
    // Rows above the pivot are eliminated as well as rows below, which leaves the identity on the
    // left, so no back substitution is needed.
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = augmented[r * stride + col];
      if (f == 0.0) continue;
      for (int c = col; c < stride; ++c) augmented[r * stride + c] -= f * augmented[col * stride + c];
    }
  }
  return true;
}

bool FitPlaneLeastSquares(const float* points, int count, double* coefficients) {
  if (points == nullptr || coefficients == nullptr || count <= 0) return false;
  // m is the 3x4 augmented normal system [Σ row·rowᵀ | Σ row·z] with row = (1, x, y), at stride 4
  // as GaussEliminate(3) expects.
  double m[12] = {};
  for (int k = 0; k < count; ++k) {
    const double x = points[3 * k], y = points[3 * k + 1], z = points[3 * k + 2];
    const double row[3] = {1, x, y};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i * 4 + j] += row[i] * row[j];
      m[i * 4 + 3] += row[i] * z;
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) std::printf("%f   ", m[i * 4 + j]);
    std::printf("\n");
  }
  if (!GaussEliminate(3, m)) return false;
  // After elimination the last column holds c0, c1, c2 in order. Example: the points (0,0,1),
  // (1,0,3) and (0,1,2) give z = 1 + 2x + y.
  for (int i = 0; i < 3; ++i) coefficients[i] = m[i * 4 + 3];
  return true;
}

void Kalman1DInit(Kalman1D* state, double value, double variance) {
  if (state == nullptr) return;
  state->x = value;
  state->p = variance;
}

double Kalman1DUpdate(Kalman1D* state, double z) {
  if (state == nullptr) return 0;
  // Scalar random-walk model: A = H = 1, process noise Q = 200, measurement noise R = 500.
  constexpr double A = 1, H = 1, Q = 200, R = 500;
  state->x = A * state->x;
  state->p = A * A * state->p + Q;
  // Example: starting from p = 0, the prediction gives p = 200 and k = 200/700 ≈ 0.286, so x moves
  // 28.6 % of the way to z and p becomes about 142.9.
  const double k = state->p * H / (H * H * state->p + R);
  state->x += k * (z - H * state->x);
  state->p = (1 - k * H) * state->p;
  return state->x;
}

void Kalman2DInit(Kalman2D* state, double position, double velocity, const double* covariance) {
  if (state == nullptr) return;
  state->x[0] = position;
  state->x[1] = velocity;
  // p is the 2x2 covariance stored row-major as p00, p01, p10, p11; a null covariance starts at
  // zero uncertainty.
  for (int i = 0; i < 4; ++i) state->p[i] = covariance != nullptr ? covariance[i] : 0.0;
}

double Kalman2DUpdate(Kalman2D* state, double z) {
  if (state == nullptr) return 0;
  // Constant-velocity model with time step 0.1. Process and measurement noise are equal and tiny,
  // so the position follows measurements closely; q is added only to the diagonal of P.
  constexpr double dt = 0.1, q = 0.000001, r = 0.000001;
  // Predict: x = F x, P = F P F' + Q with F = (1, dt / 0, 1).
  const double x0 = state->x[0] + dt * state->x[1], x1 = state->x[1];
  const double* p = state->p;
  // F P Fᵀ expanded by hand: p00 + dt(p01 + p10) + dt² p11, p01 + dt p11, p10 + dt p11, and p11.
  const double p00 = p[0] + dt * (p[2] + p[1]) + dt * dt * p[3] + q;
  const double p01 = p[1] + dt * p[3];
  const double p10 = p[2] + dt * p[3];
  const double p11 = p[3] + q;
  // Update with H = (1, 0).
  const double s = p00 + r;
  // Because only position is measured, S is a scalar and the gain is the first column of the
  // predicted P divided by S.
  const double k0 = p00 / s, k1 = p10 / s;
  const double innovation = z - x0;
  state->x[0] = x0 + k0 * innovation;
  state->x[1] = x1 + k1 * innovation;
  // P = (I - K H) P, written out element by element with the predicted values.
  state->p[0] = (1 - k0) * p00;
  state->p[1] = (1 - k0) * p01;
  state->p[2] = p10 - k1 * p00;
  state->p[3] = p11 - k1 * p01;
  return state->x[0];
}

void FillHolesByVote5x5(uint16_t* image, int w, int h, int innerMinimum, int outerMinimum) {
  if (!Usable(image, w, h)) return;
  // Votes are read from image while results go to out, so a filled pixel never votes for another
  // hole in the same pass.
  std::vector<uint16_t> out(image, image + Index(h, 0, w));
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      if (image[Index(i, j, w)] != 0) continue;
      // A 5x5 window has at most 24 neighbours, so these arrays cannot overflow; distinct counts
      // the entries in use.
      uint16_t values[24];
      int counts[24];
      int distinct = 0, inner = 0, outer = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          if (dy == 0 && dx == 0) continue;
          const int y = i + dy, x = j + dx;
          if (y < 0 || y >= h || x < 0 || x >= w) continue;
          const uint16_t v = image[Index(y, x, w)];
          if (v == 0) continue;
          // Chebyshev distance 1 is the inner ring of 8 cells; distance 2 is the outer ring of 16.
          if (std::max(std::abs(dy), std::abs(dx)) == 1) {
            ++inner;
          } else {
            ++outer;
          }
          int k = 0;
          while (k < distinct && values[k] != v) ++k;
          if (k == distinct) {
            values[distinct] = v;
            counts[distinct++] = 0;
          }
          ++counts[k];
        }
      }
      // A hole is skipped only when both rings fall short: with minimums 3 and 6, 2 inner and 7
      // outer votes still fill it. distinct == 0 covers minimums of 0 or less when no neighbour is
      // valid.
      if ((inner < innerMinimum && outer < outerMinimum) || distinct == 0) continue;
      int best = 0;
      // Strict > keeps the earliest value in scan order on a tie: if 1000 is seen before 1200 and
      // each appears twice, the hole gets 1000.
      for (int k = 1; k < distinct; ++k) {
        if (counts[k] > counts[best]) best = k;
      }
      out[Index(i, j, w)] = values[best];
    }
  }
  std::copy(out.begin(), out.end(), image);
}

}  // namespace debug

// ---- members ----

namespace {

// Debug files go into the working directory under a plain name: no path
// separator, drive colon, "..", or control character, and not empty.
bool DebugFilePath(const std::string& name, std::filesystem::path* path) {
  // The resolved path is the working directory at call time joined with the bare name.
  if (name.empty() || !ReconstructionImpl::IsSafeSerialNumber(name)) return false;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  // If the working directory cannot be read, the write is refused.
  if (ec) return false;
  *path = dir / name;
  return true;
}

}  // namespace

void ReconstructionImpl::UndistortColorImage(const uint8_t* in, int width, int height, uint8_t* out,
                                             bool depthIntrinsics) {
  if (in == nullptr || out == nullptr || width <= 0 || height <= 0) return;
  // A copy, so the fallback below never alters the stored calibration.
  IntrinsicsRecord c = depthIntrinsics ? m_calibration.depth : m_calibration.color;
  // The built-in colour intrinsics apply only on the colour path and only when the record has no
  // colour fx; depth intrinsics with a zero focal length stop at the next check.
  if (!depthIntrinsics && c.fx == 0.f) {
    c.fx = 948.63586f;
    c.fy = 944.20496f;
    c.cx = 983.40295f;
    c.cy = 575.1525f;
    c.k1 = -0.09826878f;
    c.k2 = 0.014067019f;
    c.p1 = 0.0033607031f;
    c.p2 = 0.001895969f;
    c.k3 = 0.003046452f;
  }
  if (c.fx == 0.f || c.fy == 0.f) return;
  // Each output pixel is mapped forward through the radial (k1, k2, k3) and tangential (p1, p2)
  // model to find its source pixel, which is sampled by nearest neighbour. At the principal point
  // x = y = 0, so the source is the same pixel.
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const double x = (u - c.cx) / c.fx, y = (v - c.cy) / c.fy;
      const double r2 = x * x + y * y;
      const double radial = 1 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2;
      const double xd = x * radial + 2 * c.p1 * x * y + c.p2 * (r2 + 2 * x * x);
      const double yd = y * radial + 2 * c.p2 * x * y + c.p1 * (r2 + 2 * y * y);
      // Adding 0.5 before truncation rounds positive values to nearest: 10.6 becomes 11.1, which
      // truncates to 11.
      const double su = xd * c.fx + c.cx + 0.5, sv = yd * c.fy + c.cy + 0.5;
      // in and out are both width x height with 3 bytes per pixel.
      uint8_t* dst = out + (static_cast<size_t>(v) * width + u) * 3;
      // Tested as doubles first, so no out-of-range value is converted.
      if (su > 0 && su < width && sv > 0 && sv < height) {
        const int iu = static_cast<int>(su), iv = static_cast<int>(sv);
        // Output pixels that map to the first or last source row or column are set to black as
        // well.
        if (iu > 0 && iu < width - 1 && iv > 0 && iv < height - 1) {
          std::memcpy(dst, in + (static_cast<size_t>(iv) * width + iu) * 3, 3);
          continue;
        }
      }
      dst[0] = dst[1] = dst[2] = 0;
    }
  }
}

void ReconstructionImpl::RegisterByProjectionMatrix(uint8_t** color, uint16_t** depth, const uint8_t* yuyv,
                                                    int colorWidth, int colorHeight, int* width, int* height) {
  // colorWidth must be even because YUYV packs two pixels into four bytes.
  if (color == nullptr || depth == nullptr || *depth == nullptr || yuyv == nullptr || width == nullptr ||
      height == nullptr || colorWidth <= 0 || colorHeight <= 0 || colorWidth % 2 != 0) {
    return;
  }
  // Held for the whole registration, including every read of the member maps and the matrix.
  std::lock_guard<std::mutex> lock(s_libraryMutex);
  if (!RegistrationReady(colorWidth, colorHeight)) return;
  // Wraps the caller's depth buffer without copying, so the buffer must hold a kDepthGridWidth x
  // kDepthGridHeight grid.
  const cv::Mat depthIn(kDepthGridHeight, kDepthGridWidth, CV_16UC1, *depth);
  cv::Mat undistortedDepth;
  // Nearest-neighbour remap keeps depth values unblended; pixels mapped from outside the grid
  // become 0.
  cv::remap(depthIn, undistortedDepth, m_depthMapX, m_depthMapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
  cv::Mat undistortedColor;
  UndistortColor(yuyv, colorWidth, colorHeight, undistortedColor);

  const size_t pixels = static_cast<size_t>(kDepthGridWidth) * kDepthGridHeight;
  // Value-initialised, so depth pixels without a colour match stay black.
  std::unique_ptr<uint8_t[]> out(new uint8_t[pixels * 3]());
  const float* m = m_projection;
  for (int r = 0; r < kDepthGridHeight; ++r) {
    const uint16_t* drow = undistortedDepth.ptr<uint16_t>(r);
    for (int c = 0; c < kDepthGridWidth; ++c) {
      const double d = drow[c];
      // Depth of 9 or less is treated as invalid.
      if (d <= 9) continue;
      // The third row is the homogeneous divisor.
      const double s = (m[8] * c + m[9] * r + m[10]) * d + m[11];
      if (!(s > 0)) continue;
      // Projects (c·d, r·d, d, 1) through the row-major 3x4 matrix m. Example: with m = [f 0 0 0;
      // 0 f 0 0; 0 0 1 0], s = d and (u, v) = (f·c, f·r).
      const double u = ((m[0] * c + m[1] * r + m[2]) * d + m[3]) / s;
      const double v = ((m[4] * c + m[5] * r + m[6]) * d + m[7]) / s;
      // The bounds are tested on the doubles, so the truncated indices stay within the colour
      // image; each colour row is read at 3 bytes per pixel.
      if (!(u >= 0 && u < colorWidth && v >= 0 && v < colorHeight)) continue;
      std::memcpy(out.get() + (static_cast<size_t>(r) * kDepthGridWidth + c) * 3,
                  undistortedColor.ptr<uint8_t>(static_cast<int>(v)) + static_cast<size_t>(u) * 3, 3);
    }
  }
  // The caller's depth is replaced with the undistorted grid, and *color receives an array from
  // new[], which the caller owns and must free with delete[]. The reported size is the depth grid,
  // not the colour image.
  std::memcpy(*depth, undistortedDepth.ptr<uint16_t>(), pixels * sizeof(uint16_t));
  *color = out.release();
  *width = kDepthGridWidth;
  *height = kDepthGridHeight;
}

void ReconstructionImpl::WriteRawDepth(const uint16_t* depth, const std::string& fileName) {
  std::filesystem::path path;
  if (depth == nullptr || m_width <= 0 || m_height <= 0 || !DebugFilePath(fileName, &path)) return;
  // wb+ truncates an existing file. The samples are written in host byte order with no header,
  // m_width x m_height of them, so depth must hold that many.
  std::FILE* file = std::fopen(path.c_str(), "wb+");
  if (file == nullptr) return;
  std::fwrite(depth, sizeof(uint16_t), static_cast<size_t>(m_width) * m_height, file);
  std::fclose(file);
}

void ReconstructionImpl::WritePointCloudPly(const float* xyz, const std::string& baseName) {
  std::filesystem::path path;
  // The file name is baseName_N.ply with N = m_plyCounter, e.g. scan_3.ply, and it passes the same
  // check as any other debug name.
  if (xyz == nullptr || m_width <= 0 || m_height <= 0 || baseName.empty() ||
      !DebugFilePath(baseName + "_" + std::to_string(m_plyCounter) + ".ply", &path)) {
    return;
  }
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return;
  // The counter advances only after a successful open, so a failed open reuses the same number
  // next time.
  ++m_plyCounter;
  const size_t count = static_cast<size_t>(m_width) * m_height;
  std::fprintf(file,
               "ply\n\t\t\tformat ascii 1.0\n\t\t\telement vertex %zu\n\t\t\tproperty float x\n"
               "\t\t\tproperty float y\n\t\t\tproperty float z\n\t\t\telement face 0\n"
               "\t\t\tproperty list uchar int vertex_index\n\t\t\tend_header\n",
               count);
  // Coordinates are written as integers truncated toward zero, although the header declares float
  // properties. NaN, infinities and magnitudes of 9e18 or more become 0, which keeps the cast
  // within the long long range.
  auto whole = [](float v) -> long long {
    return std::isfinite(v) && std::fabs(v) < 9.0e18f ? static_cast<long long>(v) : 0;
  };
  // The first two image rows are written as the origin, and the vertex count still matches the
  // header; min keeps images with fewer than two rows within count.
  const size_t zeroed = std::min(count, 2 * static_cast<size_t>(m_width));
  for (size_t p = 0; p < count; ++p) {
    if (p < zeroed) {
      std::fprintf(file, "0 0 0\n");
    } else {
      std::fprintf(file, "%lld %lld %lld\n", whole(xyz[3 * p]), whole(xyz[3 * p + 1]), whole(xyz[3 * p + 2]));
    }
  }
  std::fclose(file);
}

void ReconstructionImpl::SaveDepthAndPointCloud(const uint16_t* depth, const std::string& baseName) {
  std::filesystem::path unused;
  // Only validates baseName, so nothing is computed for a refused name; the writers check the
  // derived .raw and .ply names again.
  if (depth == nullptr || m_width <= 0 || m_height <= 0 || !DebugFilePath(baseName, &unused)) return;
  const int w = m_width, h = m_height;
  std::vector<float> xyz(static_cast<size_t>(w) * h * 3, 0.f);
  // xyz is sized for m_width x m_height points, the count both writers use.
  DepthToPointCloud(depth, xyz.data(), w, h, false);
  WriteRawDepth(depth, baseName + ".raw");
  WritePointCloudPly(xyz.data(), baseName);
}

}  // namespace kvapi

#endif  // KVAPI_TEST_BUILD
