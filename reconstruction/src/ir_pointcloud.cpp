// Infrared image from a raw phase frame, and point clouds from depth images.
#include <algorithm>
#include <cstring>

#include "kvcommon/raw_phase_frame.h"
#include "ReconstructionImpl.h"
#include "build_variant.h"
#include "instruction_sets.h"

namespace kvapi {

namespace {

using kvcommon::rawframe::BlockColumnStart;
using kvcommon::rawframe::BlockRowStart;
using kvcommon::rawframe::SubImageStride;

// One row of the infrared image: half the sum of each 2x2 block. Each pair
// of samples is read as one 32-bit word (left sample in the low half), so
// the loop runs on whole vectors.
inline __attribute__((always_inline)) void IrRow(const uint16_t* top, const uint16_t* bottom, uint16_t* out,
                                                 size_t w) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample pairs are read as little-endian words");
  static_assert(kvcommon::rawframe::kBlockSide == 2, "a block row's two samples are read as one 32-bit word");
  for (size_t j = 0; j < w; ++j) {
    uint32_t t, b;
    std::memcpy(&t, top + BlockColumnStart(j), sizeof t);
    std::memcpy(&b, bottom + BlockColumnStart(j), sizeof b);
    const uint32_t sum = (t & 0xffffu) + (t >> 16) + (b & 0xffffu) + (b >> 16);
    out[j] = static_cast<uint16_t>(sum >> 1);
  }
}

inline __attribute__((always_inline)) void IrRows(const uint16_t* raw, uint16_t* ir, size_t w, int height) {
  const size_t stride = SubImageStride(w);
  for (int i = kvcommon::rawframe::kFirstPixelRow; i < height; ++i) {
    const uint16_t* top = raw + BlockRowStart(static_cast<size_t>(i), w);
    IrRow(top, top + stride, ir + static_cast<size_t>(i) * w, w);
  }
}

void IrRowsBaseline(const uint16_t* raw, uint16_t* ir, size_t w, int height) { IrRows(raw, ir, w, height); }

__attribute__((target("avx2"))) void IrRowsAvx2(const uint16_t* raw, uint16_t* ir, size_t w, int height) {
  IrRows(raw, ir, w, height);
}

}  // namespace

// Half the sum of each pixel's 2x2 block of sub-image 0; rows 0 and 1 carry
// the sensor's housekeeping rows and are 0. Null buffers or a non-positive
// size: nothing is read or written.
int ReconstructionImpl::RawToIR(const uint16_t* raw, uint16_t* ir, int width, int height) {
  if (raw == nullptr || ir == nullptr || width <= 0 || height <= 0) return 0;
  const size_t w = static_cast<size_t>(width);
  const size_t emptyRows = std::min<size_t>(kvcommon::rawframe::kFirstPixelRow, static_cast<size_t>(height));
  std::memset(ir, 0, emptyRows * w * sizeof(uint16_t));
  static const bool avx2 = IsaAvailable(Isa::kAvx2);
  if (avx2) {
    IrRowsAvx2(raw, ir, w, height);
  } else {
    IrRowsBaseline(raw, ir, w, height);
  }
  return 0;
}

// One point per pixel: z is the depth, x and y are z times the pixel's ray.
// Rows and columns 0, 1 and the last ones, a right-angled triangle at each
// corner and, with clipToView, rays outside the pinhole image of the sensor
// give (0, 0, 0). The library mutex is held for the whole call so a
// concurrent Init cannot free the ray tables under the loop.
int ReconstructionImpl::DepthToPointCloud(const uint16_t* depth, float* xyz, int width, int height,
                                          bool clipToView) {
  if (depth == nullptr || xyz == nullptr || width <= 0 || height <= 0) return -1;
  std::lock_guard<std::mutex> lock(s_libraryMutex);
  if (!m_initialised) return -1;

  const bool colourGrid = width == kColorGridWidth || height == kColorGridHeight;
  const IntrinsicsRecord& cam = colourGrid ? m_calibration.color : m_calibration.depth;
  const float fx = cam.fx, fy = cam.fy, cx = cam.cx, cy = cam.cy;
  // Only the first point cloud after a registration uses pinhole rays (in a
  // build that has them at all).
  const bool aligned = kBuild.pinholeRaysAfterRegistration && m_aligned;
  if constexpr (kBuild.pinholeRaysAfterRegistration) m_aligned = false;

  const float* rayX = colourGrid ? m_colorRayX.get() : m_rayX.get();
  const float* rayY = colourGrid ? m_colorRayY.get() : m_rayY.get();
  const int tableW = colourGrid ? m_calibration.color.width : m_tableWidth;
  const int tableH = colourGrid ? m_calibration.color.height : m_tableHeight;
  const bool tablesFit = rayX != nullptr && rayY != nullptr && tableW == width && tableH == height;
  // Pinhole rays after a registration: the depth intrinsics on the depth
  // grid, the colour intrinsics at any other size.
  const IntrinsicsRecord& pin =
      (width == kDepthGridWidth && height == kDepthGridHeight) ? m_calibration.depth : m_calibration.color;
  const float pfx = pin.fx, pfy = pin.fy, pcx = pin.cx, pcy = pin.cy;
  if (aligned ? (pfx == 0.f || pfy == 0.f) : !tablesFit) return -1;

  const int scale = m_scale;
  int leg = 60 / scale;
  if (width == 320) leg /= 2;
  const float xmin = (0 - cx) / fx;
  const float xmax = ((width - 1) * scale - cx) / fx;
  const float ymin = (0 - cy) / fy;
  const float ymax = ((height - 1) * scale - cy) / fy;

  const size_t w = static_cast<size_t>(width);
  std::memset(xyz, 0, w * static_cast<size_t>(height) * 3 * sizeof(float));
  for (int i = 2; i <= height - 2; ++i) {
    // The corner triangles as a column interval of this row.
    const int jlo = std::max({2, leg - i, i - height + leg});
    const int jhi = std::min({width - 2, width + height - leg - i, width - leg + i});
    const uint16_t* drow = depth + static_cast<size_t>(i) * w;
    float* out = xyz + static_cast<size_t>(i) * w * 3;
    const float* rx = aligned ? nullptr : rayX + static_cast<size_t>(i) * w;
    const float* ry = aligned ? nullptr : rayY + static_cast<size_t>(i) * w;
    const float pinY = (static_cast<float>(i) - pcy) / pfy;
    for (int j = jlo; j <= jhi; ++j) {
      const float x = aligned ? (static_cast<float>(j) - pcx) / pfx : rx[j];
      const float y = aligned ? pinY : ry[j];
      if (clipToView && !(x >= xmin && x <= xmax && y >= ymin && y <= ymax)) continue;
      const float z = static_cast<float>(drow[j]);
      out[3 * j] = x * z;
      out[3 * j + 1] = y * z;
      out[3 * j + 2] = z;
    }
  }
  return 0;
}

}  // namespace kvapi
