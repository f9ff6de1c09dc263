// Depth-to-colour registration of the second camera model: every depth pixel
// becomes a 3-D point (ray tables), moves into the colour camera's frame and is
// projected with the colour intrinsics plus a horizontal parallax shift. The
// result lies either on the 640x480 depth grid or on the colour grid. The
// corrections of "offset.txt" are read by offset_file.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#if defined(KVAPI_TEST_BUILD) && __has_include(<opencv2/highgui.hpp>)
#include <opencv2/highgui.hpp>
#define KV_REGISTRATION_WINDOW 1
#include <kvcommon/display_probe.h>
#endif

#include "ReconstructionImpl.h"
#include "build_variant.h"
#include "instruction_sets.h"

namespace kvapi {

namespace {

#ifdef KV_REGISTRATION_WINDOW
// The debug window needs a display: the probe connects once to the default
// display and remembers the answer.
bool DisplayAvailable() {
  static const bool available = kvcommon::XDisplayReachable();
  return available;
}
#endif

constexpr size_t kDepthPixels = static_cast<size_t>(kDepthGridWidth) * kDepthGridHeight;

// Depth values below this are never projected.
constexpr uint16_t kMinProjectedDepth = 10;

// Rotation and translation (mm) from the depth camera to the colour camera when
// the record carries none.
constexpr double kDefaultRotation[9] = {0.9997647,  -0.018764954, -0.010885184, 0.01876177,  0.9998239,
                                        -0.00039459707, 0.010890671, 0.00019027888, 0.9999407};
constexpr double kDefaultTranslation[3] = {-42.98093, -0.38901865, -0.5919332};

// Colour intrinsics used when the record's are zero (the same the colour maps
// fall back to).
constexpr double kBuiltInColorFx = 948.63586;
constexpr double kBuiltInColorFy = 944.20496;
constexpr double kBuiltInColorCx = 983.40295;
constexpr double kBuiltInColorCy = 575.15253;

// Limits of a usable correction: a rotation delta beyond half a turn, or a
// distance or shift beyond these, is not a correction but a broken value.
constexpr double kMaxRotationDelta = 3.14159265358979323846;
constexpr double kMaxDistanceOrShift = 1.0e6;
constexpr double kMaxPixelsPerMm = 1.0e3;

bool FitsMap(const cv::Mat& map, int width, int height, int type = CV_32FC1) {
  return !map.empty() && map.type() == type && map.cols == width && map.rows == height;
}

// The colour pixel (u[i], v[i]) that each of count depth pixels lands on, u[i]
// = -1 for a pixel that is not projected: below the minimum depth, outside
// viewBounds (xmin, xmax, ymin, ymax; none when null), or rejected by the
// projection. The arithmetic of ColorProjection::Project, operation for
// operation, written without branches so that the compiler runs several
// pixels at once.
inline __attribute__((always_inline)) void LandingPixelsLoop(
    const uint16_t* __restrict depth, const float* __restrict rayX, const float* __restrict rayY, size_t count,
    const ReconstructionImpl::ColorProjection& p, const float* viewBounds, int* __restrict u, int* __restrict v) {
  const double r0 = p.r[0], r1 = p.r[1], r2 = p.r[2], r3 = p.r[3], r4 = p.r[4], r5 = p.r[5], r6 = p.r[6],
               r7 = p.r[7], r8 = p.r[8], t0 = p.t[0], t1 = p.t[1], t2 = p.t[2];
  const double fx = p.fx, fy = p.fy, cx = p.cx, cy = p.cy;
  const long long shift = p.shift, width = p.colorWidth, height = p.colorHeight;
  const float inf = std::numeric_limits<float>::infinity();
  const float xmin = viewBounds ? viewBounds[0] : -inf, xmax = viewBounds ? viewBounds[1] : inf;
  const float ymin = viewBounds ? viewBounds[2] : -inf, ymax = viewBounds ? viewBounds[3] : inf;
  for (size_t i = 0; i < count; ++i) {
    const float rx = rayX[i], ry = rayY[i];
    const double z = depth[i];
    const double x = z * rx;
    const double y = z * ry;
    const double xc = r0 * x + r1 * y + r2 * z + t0;
    const double yc = r3 * x + r4 * y + r5 * z + t1;
    const double zc = r6 * x + r7 * y + r8 * z + t2;
    const double pu = xc / zc * fx + cx;
    const double pv = yc / zc * fy + cy;
    const bool ok = (depth[i] >= kMinProjectedDepth) & (xmin <= rx) & (rx <= xmax) & (ymin <= ry) & (ry <= ymax) &
                    (zc > 0) & (std::fabs(pu) < 1e9) & (std::fabs(pv) < 1e9);
    // Below 1e9 the truncation to int is the truncation to long long.
    const long long iu = static_cast<long long>(static_cast<int>(ok ? pu : 0.0)) + shift;
    const long long iv = static_cast<int>(ok ? pv : 0.0);
    const bool inside = ok & (iu >= 0) & (iu < width) & (iv >= 0) & (iv < height);
    u[i] = inside ? static_cast<int>(iu) : -1;
    v[i] = inside ? static_cast<int>(iv) : 0;
  }
}

// The loop built for AVX2 and for the baseline; neither enables fused
// multiply-add, so both round alike. Chosen at the first call
// (instruction_sets.h).
__attribute__((target("avx2"))) void LandingPixelsAvx2(const uint16_t* depth, const float* rayX, const float* rayY,
                                                        size_t count, const ReconstructionImpl::ColorProjection& p,
                                                        const float* viewBounds, int* u, int* v) {
  LandingPixelsLoop(depth, rayX, rayY, count, p, viewBounds, u, v);
}

void LandingPixelsBaseline(const uint16_t* depth, const float* rayX, const float* rayY, size_t count,
                           const ReconstructionImpl::ColorProjection& p, const float* viewBounds, int* u, int* v) {
  LandingPixelsLoop(depth, rayX, rayY, count, p, viewBounds, u, v);
}

void LandingPixels(const uint16_t* depth, const float* rayX, const float* rayY, size_t count,
                   const ReconstructionImpl::ColorProjection& p, const float* viewBounds, int* u, int* v) {
  static const bool avx2 = IsaAvailable(Isa::kAvx2);
  (avx2 ? LandingPixelsAvx2 : LandingPixelsBaseline)(depth, rayX, rayY, count, p, viewBounds, u, v);
}

// Hands the colour grid's results over: the depth grid filtered by the 5x5
// median (ReconstructionImpl::MedianOfWrittenRegion; every non-zero cell of
// grid lies inside written) replaces the caller's depth buffer (allocated by
// the caller with array new), and colorOut becomes the colour output.
// Nothing is stored when the allocation or the filter fails.
void HandOverColorGrid(std::unique_ptr<uint8_t[]> colorOut, const cv::Mat& grid, const cv::Rect& written,
                       uint8_t** color, uint16_t** depth, int* width, int* height) {
  const int colorWidth = grid.cols, colorHeight = grid.rows;
  std::unique_ptr<uint16_t[]> depthOut(new uint16_t[static_cast<size_t>(colorWidth) * colorHeight]);
  cv::Mat depthWrap(colorHeight, colorWidth, CV_16UC1, depthOut.get());
  ReconstructionImpl::MedianOfWrittenRegion(grid, written, depthWrap);

  // Nothing below can fail.
  delete[] *depth;
  *depth = depthOut.release();
  *color = colorOut.release();
  *width = colorWidth;
  *height = colorHeight;
}

#ifdef KV_REGISTRATION_WINDOW
// Once Init saw "offset.txt" and a display can be reached, shows the
// undistorted colour image (colorWidth BGR pixels a row) as it lands on the
// depth grid, undistorted with the depth maps, in the window "color_result":
// for checking corrections. With viewBounds only rays inside them count.
void ShowColorOnDepthGrid(const uint16_t* depth, const float* rayX, const float* rayY,
                          const ReconstructionImpl::ColorProjection& projection, const float* viewBounds,
                          const uint8_t* undistortedColor, int colorWidth, const cv::Mat& depthMapX,
                          const cv::Mat& depthMapY) {
  if (s_offsetFileSeen.load() == 0 || !DisplayAvailable()) return;
  cv::Mat onDepthGrid = cv::Mat::zeros(kDepthGridHeight, kDepthGridWidth, CV_8UC3);
  for (size_t k = 0; k < kDepthPixels; ++k) {
    const uint16_t d = depth[k];
    const float rx = rayX[k], ry = rayY[k];
    const bool inView = viewBounds == nullptr ||
                        (viewBounds[0] <= rx && rx <= viewBounds[1] && viewBounds[2] <= ry && ry <= viewBounds[3]);
    int u, v;
    if (d < kMinProjectedDepth || !inView || !projection.Project(rx, ry, d, &u, &v)) continue;
    std::memcpy(onDepthGrid.ptr<uint8_t>() + k * 3,
                undistortedColor + (static_cast<size_t>(v) * colorWidth + static_cast<size_t>(u)) * 3, 3);
  }
  cv::Mat shown;
  cv::remap(onDepthGrid, shown, depthMapX, depthMapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  try {
    cv::imshow("color_result", shown);
    cv::waitKey(1);
  } catch (const cv::Exception&) {
    // The window is a debugging aid only.
  }
}
#endif

}  // namespace

bool ReconstructionImpl::RegistrationCorrections::RotationDeltasUsable(const float* v) {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > kMaxRotationDelta) return false;
  }
  return true;
}

bool ReconstructionImpl::RegistrationCorrections::ShiftParamsUsable(const float* v) {
  return std::isfinite(v[0]) && std::fabs(v[0]) <= kMaxDistanceOrShift && std::isfinite(v[1]) &&
         std::fabs(v[1]) <= kMaxDistanceOrShift && std::isfinite(v[2]) && std::fabs(v[2]) <= kMaxPixelsPerMm;
}

void ReconstructionImpl::RegistrationCorrections::SetShiftParams(const float* v) {
  distanceSplit = static_cast<int>(v[0]);  // truncation toward zero
  addPixelGlobal = static_cast<int>(v[1]);
  distance2pixel = v[2];
}

uint16_t ReconstructionImpl::CentreDistance(const uint16_t* depth, int width, int height, int fallback,
                                            int* count) {
  long long sum = 0;
  int n = 0;
  for (int r = height / 2 - 1; r <= height / 2 + 1; ++r) {
    for (int c = width / 2 - 1; c <= width / 2 + 1; ++c) {
      const uint16_t d = depth[static_cast<size_t>(r) * width + c];
      if (d > 10) {
        sum += d;
        ++n;
      }
    }
  }
  if (count != nullptr) *count = n;
  return static_cast<uint16_t>(n >= 3 ? sum / n : fallback);
}

int ReconstructionImpl::HorizontalShift(uint16_t mean, const RegistrationCorrections& c) {
  int shift = c.addPixelGlobal;
  if (mean > 10 && mean < 800) shift = static_cast<int>((static_cast<double>(mean) - 800) * 0.08 + shift);
  if (mean < static_cast<uint16_t>(c.distanceSplit)) {
    shift = static_cast<int>(static_cast<float>(static_cast<long long>(mean) - c.distanceSplit) * c.distance2pixel +
                             static_cast<float>(shift));
  }
  return shift;
}

cv::Rect ReconstructionImpl::ScatterOnColorGrid(const uint16_t* depth, const float* rayX, const float* rayY,
                                                size_t count, const ColorProjection& projection, cv::Mat& grid,
                                                const float* viewBounds) {
  const int w = grid.cols, h = grid.rows;
  const ptrdiff_t rowStep = static_cast<ptrdiff_t>(grid.step1());
  uint16_t* const cells = grid.ptr<uint16_t>();
  int minU = w, maxU = -1, minV = h, maxV = -1;

  // In blocks: first the landing pixels of the block, then the writes in
  // scan order. Projected and written in one loop, a pixel's reads of cells
  // that the previous pixel writes would wait for that pixel's whole
  // projection.
  constexpr size_t kBlock = 640;
  int landingU[kBlock], landingV[kBlock];
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t n = std::min(kBlock, count - start);
    LandingPixels(depth + start, rayX + start, rayY + start, n, projection, viewBounds, landingU, landingV);
    for (size_t i = 0; i < n; ++i) {
      const int u = landingU[i], v = landingV[i];
      if (u < 0) continue;
      const uint16_t d = depth[start + i];
      uint16_t* const cell = cells + v * rowStep + u;
      *cell = d;
      minU = std::min(minU, u);
      maxU = std::max(maxU, u);
      minV = std::min(minV, v);
      maxV = std::max(maxV, v);
      if (u < 2 || u >= w - 2 || v < 2 || v >= h - 2) continue;
      // Holes (below the minimum depth) around the cell receive d. Each
      // neighbour is written back whatever it holds: whether it is a hole
      // follows no pattern a branch predictor could learn.
      const auto fill = [d](uint16_t& neighbour) {
        const uint16_t old = neighbour;
        neighbour = old < kMinProjectedDepth ? d : old;
      };
      uint16_t* const up2 = cell - 2 * rowStep;
      uint16_t* const up1 = cell - rowStep;
      uint16_t* const down1 = cell + rowStep;
      // (row offset, column offset): (0, -1), (-1, 0), (-1, -1), (0, +1),
      // (+1, -1), (-1, +1), (+1, 0), (+1, +1), (-2, -2), (0, -2), (-2, 0).
      fill(cell[-1]);
      fill(up1[0]);
      fill(up1[-1]);
      fill(cell[1]);
      fill(down1[-1]);
      fill(up1[1]);
      fill(down1[0]);
      fill(down1[1]);
      fill(up2[-2]);
      fill(cell[-2]);
      fill(up2[0]);
    }
  }
  if (maxU < 0) return cv::Rect();
  // The fills reach two cells up and left and one down and right.
  return cv::Rect(cv::Point(std::max(minU - 2, 0), std::max(minV - 2, 0)),
                  cv::Point(std::min(maxU + 1, w - 1) + 1, std::min(maxV + 1, h - 1) + 1));
}

void ReconstructionImpl::MedianOfWrittenRegion(const cv::Mat& grid, const cv::Rect& written, cv::Mat& out) {
  constexpr int kAperture = 5, kReach = kAperture / 2;
  // Outside the box grown by the reach of the aperture every aperture, also
  // where the border is replicated, sees only zeros. At the edge of the grown
  // box the filter replicates cells that are zero, as the cells beyond it
  // are, so inside it the result is that of the whole grid.
  const cv::Rect filtered = written.empty() ? cv::Rect()
                                            : (cv::Rect(written.x - kReach, written.y - kReach,
                                                        written.width + 2 * kReach, written.height + 2 * kReach) &
                                               cv::Rect(0, 0, grid.cols, grid.rows));
  const size_t rowBytes = static_cast<size_t>(out.cols) * sizeof(uint16_t);
  for (int row = 0; row < out.rows; ++row) {
    uint8_t* const line = out.ptr<uint8_t>(row);
    if (row < filtered.y || row >= filtered.y + filtered.height) {
      std::memset(line, 0, rowBytes);
    } else {
      std::memset(line, 0, static_cast<size_t>(filtered.x) * sizeof(uint16_t));
      const size_t right = static_cast<size_t>(filtered.x + filtered.width) * sizeof(uint16_t);
      std::memset(line + right, 0, rowBytes - right);
    }
  }
  if (filtered.empty()) return;
  cv::Mat target = out(filtered);
  cv::medianBlur(grid(filtered), target, kAperture);
}

void ReconstructionImpl::DepthViewBounds(float* bounds) const {
  const IntrinsicsRecord& di = m_calibration.depth;
  bounds[0] = (0 - di.cx) / di.fx;
  bounds[1] = ((kDepthGridWidth - 1) * static_cast<float>(m_scale) - di.cx) / di.fx;
  bounds[2] = (0 - di.cy) / di.fy;
  bounds[3] = ((kDepthGridHeight - 1) * static_cast<float>(m_scale) - di.cy) / di.fy;
}

bool ReconstructionImpl::RegistrationReady(int colorWidth, int colorHeight) const {
  if (!m_initialised || m_deviceType != OSKEN_TOF) return false;
  if (m_tableWidth != kDepthGridWidth || m_tableHeight != kDepthGridHeight) return false;
  if (m_rayX == nullptr || m_rayY == nullptr) return false;
  if (!FitsMap(m_depthMapX, kDepthGridWidth, kDepthGridHeight) ||
      !FitsMap(m_depthMapY, kDepthGridWidth, kDepthGridHeight) ||
      !FitsMap(m_depthMapNearest, kDepthGridWidth, kDepthGridHeight, CV_16SC2)) {
    return false;
  }
  return FitsMap(m_colorMapX, colorWidth, colorHeight) && FitsMap(m_colorMapY, colorWidth, colorHeight) &&
         FitsMap(m_colorMapNearest, colorWidth, colorHeight, CV_16SC2) &&
         m_colorStripeSourceRows.size() ==
             static_cast<size_t>((colorHeight + kColorStripeRows - 1) / kColorStripeRows);
}

std::vector<int> ReconstructionImpl::StripeSourceRows(const cv::Mat& nearest, int stripeRows) {
  std::vector<int> limits;
  int limit = 0;
  for (int y0 = 0; y0 < nearest.rows; y0 += stripeRows) {
    for (int y = y0; y < std::min(y0 + stripeRows, nearest.rows); ++y) {
      const short* source = nearest.ptr<short>(y);
      for (int x = 0; x < nearest.cols; ++x, source += 2) {
        if (source[0] >= 0 && source[0] < nearest.cols && source[1] >= 0 && source[1] < nearest.rows) {
          limit = std::max(limit, source[1] + 1);
        }
      }
    }
    limits.push_back(limit);
  }
  return limits;
}

void ReconstructionImpl::UndistortColor(const uint8_t* yuyv, int colorWidth, int colorHeight,
                                        cv::Mat& undistortedColor) {
  const cv::Mat packed(colorHeight, colorWidth, CV_8UC2, const_cast<uint8_t*>(yuyv));
  cv::Mat& bgr = m_registrationBgr;
  bgr.create(colorHeight, colorWidth, CV_8UC3);
  undistortedColor.create(colorHeight, colorWidth, CV_8UC3);
  // Rows of bgr not converted yet are never read: every source pixel inside
  // the image lies above the stripe's limit, and one outside gives the
  // border.
  int converted = 0;
  for (int y0 = 0, stripe = 0; y0 < colorHeight; y0 += kColorStripeRows, ++stripe) {
    const int limit = m_colorStripeSourceRows[static_cast<size_t>(stripe)];
    if (limit > converted) {
      cv::Mat rows = bgr.rowRange(converted, limit);
      cv::cvtColor(packed.rowRange(converted, limit), rows, cv::COLOR_YUV2BGR_YUYV);
      converted = limit;
    }
    const int y1 = std::min(y0 + kColorStripeRows, colorHeight);
    cv::Mat out = undistortedColor.rowRange(y0, y1);
    cv::remap(bgr, out, m_colorMapNearest.rowRange(y0, y1), cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
              cv::Scalar::all(0));
  }
}

void ReconstructionImpl::SelectColorPose(const double* defaultRotation, const double* defaultTranslation,
                                         ColorProjection* projection, RegistrationCorrections* fromRecord,
                                         RegistrationCorrections* active) const {
  const CalibrationRecord& cal = m_calibration;
  const IntrinsicsRecord& c = cal.color;

  // Rotation and translation: the record's when it has colour intrinsics and a
  // usable (finite, not all-zero) rotation, else the defaults.
  double rotation[9], translation[3];
  std::memcpy(rotation, defaultRotation, sizeof rotation);
  std::memcpy(translation, defaultTranslation, sizeof translation);
  if (c.fx != 0.f) {
    bool finite = true, nonZero = false;
    for (float value : cal.otherOffset2) {
      finite = finite && std::isfinite(value);
      nonZero = nonZero || value != 0.f;
    }
    for (float value : cal.otherOffset3) finite = finite && std::isfinite(value);
    if (finite && nonZero) {
      for (int i = 0; i < 9; ++i) rotation[i] = cal.otherOffset2[i];
      for (int i = 0; i < 3; ++i) translation[i] = cal.otherOffset3[i];
    }
  }

  *fromRecord = RegistrationCorrections();
  const int extra = ClampCount(cal.otherOffset4Count, kMaxOtherOffsetValues);
  if (extra >= 3 && RegistrationCorrections::RotationDeltasUsable(&cal.otherOffset4[0])) {
    for (int i = 0; i < 3; ++i) fromRecord->rotate[i] = cal.otherOffset4[i];
  }
  if (extra >= 6 && RegistrationCorrections::ShiftParamsUsable(&cal.otherOffset4[3])) {
    fromRecord->SetShiftParams(&cal.otherOffset4[3]);
  }

  // "offset.txt" overrides the record, but only when Init saw it.
  *active = *fromRecord;
  if (s_offsetFileSeen.load() != 0) ReadOffsetFile(m_workDir, active);

  cv::Mat r(3, 3, CV_64F, rotation);
  cv::Mat rvec;
  cv::Rodrigues(r, rvec);
  for (int i = 0; i < 3; ++i) rvec.at<double>(i) += active->rotate[i];
  cv::Mat corrected;
  cv::Rodrigues(rvec, corrected);

  ColorProjection& p = *projection;
  for (int i = 0; i < 9; ++i) p.r[i] = corrected.at<double>(i / 3, i % 3);
  for (int i = 0; i < 3; ++i) p.t[i] = translation[i];
  const bool ownIntrinsics = c.fx != 0.f && c.fy != 0.f && c.cx != 0.f && c.cy != 0.f && std::isfinite(c.fx) &&
                             std::isfinite(c.fy) && std::isfinite(c.cx) && std::isfinite(c.cy);
  p.fx = ownIntrinsics ? c.fx : kBuiltInColorFx;
  p.fy = ownIntrinsics ? c.fy : kBuiltInColorFy;
  p.cx = ownIntrinsics ? c.cx : kBuiltInColorCx;
  p.cy = ownIntrinsics ? c.cy : kBuiltInColorCy;
}

void ReconstructionImpl::PrepareRegistration(const uint16_t* depthForCentre, int colorWidth, int colorHeight,
                                             ColorProjection* projection) const {
  RegistrationCorrections fromRecord, active;
  SelectColorPose(kDefaultRotation, kDefaultTranslation, projection, &fromRecord, &active);

  int centreCount = 0;
  // The fallback is the distance split before "offset.txt" applies.
  const uint16_t mean =
      CentreDistance(depthForCentre, kDepthGridWidth, kDepthGridHeight, fromRecord.distanceSplit, &centreCount);

  ColorProjection& p = *projection;
  p.shift = HorizontalShift(mean, active);
  p.colorWidth = colorWidth;
  p.colorHeight = colorHeight;

  if (kBuild.debugOutput && s_offsetFileSeen.load() != 0) {
    std::cout << "SN: " << m_calibration.serialNumber << std::endl;
    std::cout << "rotete: " << active.rotate[0] << "   y:" << active.rotate[1] << "  z: " << active.rotate[2]
              << std::endl;
    std::cout << "count:" << centreCount << "   d_average:" << mean << std::endl;
    std::cout << "distance_split : " << active.distanceSplit << "   add_pixel_global : " << active.addPixelGlobal
              << "   distance2pixel : " << active.distance2pixel << std::endl;
    std::cout << "h_offset : " << p.shift << "   v_offset : " << 0 << std::endl;
  }
}

size_t ReconstructionImpl::GatherLandingPairs(const uint16_t* depth, const ColorProjection& projection,
                                              const float* viewBounds, const uint8_t* yuyv, int colorWidth,
                                              int colorHeight) {
  std::vector<uint32_t>& target = m_registrationTargets;  // depth pixel index, pixel of the pair in bit 31
  std::vector<uint8_t>& gathered = m_registrationPairs;   // YUYV pairs, four bytes each
  target.resize(kDepthPixels);
  gathered.resize(kDepthPixels * 4);
  uint32_t* const targets = target.data();
  uint8_t* const pairs = gathered.data();
  const float* const rayX = m_rayX.get();
  const float* const rayY = m_rayY.get();
  const short* const sources = m_colorMapNearest.ptr<short>();
  const size_t sourceRowStep = m_colorMapNearest.step1();
  const size_t colorRowBytes = static_cast<size_t>(colorWidth) * 2;
  size_t found = 0;
  constexpr size_t kBlock = kDepthGridWidth;
  int landingU[kBlock], landingV[kBlock];
  for (size_t start = 0; start < kDepthPixels; start += kBlock) {
    LandingPixels(depth + start, rayX + start, rayY + start, kBlock, projection, viewBounds, landingU, landingV);
    for (size_t i = 0; i < kBlock; ++i) {
      const int u = landingU[i], v = landingV[i];
      if (u < 0) continue;
      const short* const source = sources + static_cast<size_t>(v) * sourceRowStep + static_cast<size_t>(u) * 2;
      const int sx = source[0], sy = source[1];
      if (sx < 0 || sx >= colorWidth || sy < 0 || sy >= colorHeight) continue;  // border: stays black
      std::memcpy(pairs + found * 4,
                  yuyv + static_cast<size_t>(sy) * colorRowBytes + static_cast<size_t>(sx & ~1) * 2, 4);
      targets[found] = static_cast<uint32_t>(start + i) | (static_cast<uint32_t>(sx & 1) << 31);
      ++found;
    }
  }
  return found;
}

void ReconstructionImpl::ConvertGatheredPairs(size_t found, cv::Mat& registered) {
  registered.create(kDepthGridHeight, kDepthGridWidth, CV_8UC3);
  registered.setTo(cv::Scalar::all(0));
  if (found == 0) return;
  const cv::Mat packed(1, static_cast<int>(found) * 2, CV_8UC2, m_registrationPairs.data());
  cv::Mat& pairsBgr = m_registrationPairsBgr;
  cv::cvtColor(packed, pairsBgr, cv::COLOR_YUV2BGR_YUYV);
  const uint8_t* const converted = pairsBgr.ptr<uint8_t>();
  const uint32_t* const targets = m_registrationTargets.data();
  uint8_t* const out = registered.ptr<uint8_t>();
  for (size_t n = 0; n < found; ++n) {
    const size_t k = targets[n] & 0x7fffffffu;
    const size_t which = targets[n] >> 31;
    std::memcpy(out + k * 3, converted + (n * 2 + which) * 3, 3);
  }
}

bool ReconstructionImpl::RegisterOnDepthGrid(uint8_t** color, uint16_t** depth, const uint8_t* yuyv,
                                             int colorWidth, int colorHeight, int* width, int* height) {
  if (!RegistrationReady(colorWidth, colorHeight)) return false;

  const cv::Mat depthIn(kDepthGridHeight, kDepthGridWidth, CV_16UC1, *depth);
  cv::Mat& undistortedDepth = m_registrationDepth;
  cv::remap(depthIn, undistortedDepth, m_depthMapNearest, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
  const uint16_t* ud = undistortedDepth.ptr<uint16_t>();

  ColorProjection projection;
  PrepareRegistration(ud, colorWidth, colorHeight, &projection);

  // Only rays inside the undistorted depth view are projected.
  float viewBounds[4];
  DepthViewBounds(viewBounds);

  // Only the colour pixels that depth pixels land on are needed: rather than
  // converting and undistorting the whole colour image, the YUYV pairs under
  // the landing pixels are gathered and converted in one call, giving the
  // bytes of the undistorted BGR image at the landing pixels.
  const size_t found = GatherLandingPairs(ud, projection, viewBounds, yuyv, colorWidth, colorHeight);
  cv::Mat& registered = m_registrationOnDepthGrid;
  ConvertGatheredPairs(found, registered);

  std::unique_ptr<uint8_t[]> colorOut(new uint8_t[kDepthPixels * 3]);
  cv::Mat colorWrap(kDepthGridHeight, kDepthGridWidth, CV_8UC3, colorOut.get());
  cv::remap(registered, colorWrap, m_depthMapNearest, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
  if (colorWrap.data != colorOut.get()) std::memcpy(colorOut.get(), colorWrap.data, kDepthPixels * 3);

  // Nothing below can fail: hand the results over.
  std::memcpy(*depth, ud, kDepthPixels * sizeof(uint16_t));
  *color = colorOut.release();
  *width = kDepthGridWidth;
  *height = kDepthGridHeight;
  return true;
}

std::unique_ptr<uint8_t[]> ReconstructionImpl::UndistortedColorCopy(const uint8_t* yuyv, int colorWidth,
                                                                    int colorHeight) {
  const size_t colorPixels = static_cast<size_t>(colorWidth) * static_cast<size_t>(colorHeight);
  std::unique_ptr<uint8_t[]> colorOut(new uint8_t[colorPixels * 3]);
  cv::Mat colorWrap(colorHeight, colorWidth, CV_8UC3, colorOut.get());
  UndistortColor(yuyv, colorWidth, colorHeight, colorWrap);
  if (colorWrap.data != colorOut.get()) std::memcpy(colorOut.get(), colorWrap.data, colorPixels * 3);
  return colorOut;
}

bool ReconstructionImpl::RegisterOnColorGrid(uint8_t** color, uint16_t** depth, const uint8_t* yuyv,
                                             int colorWidth, int colorHeight, int* width, int* height) {
  if (!RegistrationReady(colorWidth, colorHeight)) return false;
  const uint16_t* depthIn = *depth;

  // On the colour grid the colour output is the undistorted colour image.
  std::unique_ptr<uint8_t[]> colorOut = UndistortedColorCopy(yuyv, colorWidth, colorHeight);
  ColorProjection projection;
  PrepareRegistration(depthIn, colorWidth, colorHeight, &projection);

  float bounds[4];
  DepthViewBounds(bounds);
  const float* viewBounds = kBuild.colorGridViewTest ? bounds : nullptr;
  // The grid is kept between calls; only the box the last call wrote can
  // hold anything but zeros.
  cv::Mat& grid = m_registrationGrid;
  if (grid.rows == colorHeight && grid.cols == colorWidth && grid.type() == CV_16UC1) {
    grid(m_registrationGridWritten).setTo(cv::Scalar::all(0));
  } else {
    grid.create(colorHeight, colorWidth, CV_16UC1);
    grid.setTo(cv::Scalar::all(0));
  }
  m_registrationGridWritten = cv::Rect();
  const cv::Rect written =
      ScatterOnColorGrid(depthIn, m_rayX.get(), m_rayY.get(), kDepthPixels, projection, grid, viewBounds);
  m_registrationGridWritten = written;

#ifdef KV_REGISTRATION_WINDOW
  ShowColorOnDepthGrid(depthIn, m_rayX.get(), m_rayY.get(), projection, bounds, colorOut.get(), colorWidth,
                       m_depthMapX, m_depthMapY);
#endif

  HandOverColorGrid(std::move(colorOut), grid, written, color, depth, width, height);
  return true;
}

void ReconstructionImpl::RegisterDepthColor(uint8_t** color, uint16_t** depth, const uint8_t* yuyv, int colorWidth,
                                            int colorHeight, int* width, int* height) {
  // Everything that can fail is checked, and every result computed, before an
  // output is stored; a call that cannot register leaves all outputs as they
  // were (the caller keeps its depth buffer and its own *color value).
  if (color == nullptr || depth == nullptr || *depth == nullptr || yuyv == nullptr || width == nullptr ||
      height == nullptr) {
    return;
  }
  if (colorWidth <= 0 || colorHeight <= 0 || colorWidth % 2 != 0) return;
  const bool onDepthGrid = kBuild.registersOnDepthGrid && *width == kDepthGridWidth;
  try {
    // Both grids hold the library mutex, so an Init can never change the
    // tables and maps under a registration.
    std::lock_guard<std::mutex> lock(s_libraryMutex);
    const bool done = onDepthGrid ? RegisterOnDepthGrid(color, depth, yuyv, colorWidth, colorHeight, width, height)
                                  : RegisterOnColorGrid(color, depth, yuyv, colorWidth, colorHeight, width, height);
    if (done) {
      m_width = kDepthGridWidth;
      m_height = kDepthGridHeight;
      m_aligned = true;
    }
  } catch (const std::exception&) {
    // Allocation, lock or OpenCV failure: nothing has been stored.
  }
}

#ifdef KVAPI_TEST_BUILD
ReconstructionImpl::ColorProjection ReconstructionImpl::EarlyColorProjection(const uint16_t* depth, int colorWidth,
                                                                             int colorHeight) const {
  static constexpr double kEarlyRotation[9] = {0.9979966,    -0.01660038, -0.061050873, 0.0150793055, 0.9995664,
                                               -0.0252918,   0.061444256, 0.024320526,  0.9978142};
  static constexpr double kEarlyTranslation[3] = {-8.464713, 13.488879, 29.00275};
  RegistrationCorrections fromRecord, active;
  ColorProjection projection;
  SelectColorPose(kEarlyRotation, kEarlyTranslation, &projection, &fromRecord, &active);

  const uint16_t mean = CentreDistance(depth, kDepthGridWidth, kDepthGridHeight, fromRecord.distanceSplit);
  if (mean > 10 && mean < 600) {
    active.addPixelGlobal = static_cast<int>(active.addPixelGlobal + (static_cast<double>(mean) - 700) * 0.1);
  }
  int shift = active.addPixelGlobal;
  if (mean < static_cast<uint16_t>(active.distanceSplit)) {
    shift = static_cast<int>(static_cast<float>(static_cast<long long>(mean) - active.distanceSplit) *
                                 active.distance2pixel +
                             static_cast<float>(shift));
  }
  std::cout << "rotate_x:" << active.rotate[0] << "   rotate_y:" << active.rotate[1]
            << "  rotate_z: " << active.rotate[2] << std::endl;
  std::cout << "distance_split:" << active.distanceSplit << "   add_pixel_global:" << active.addPixelGlobal
            << "  distance2pixel: " << active.distance2pixel << std::endl;

  projection.shift = shift;
  projection.colorWidth = colorWidth;
  projection.colorHeight = colorHeight;
  return projection;
}

// An earlier colour-grid registration, kept for comparison: its own default
// rotation and translation, a different near-range shift rule, no view test,
// and its parameters always printed. No operation calls it.
void ReconstructionImpl::RegisterOnColorGridEarly(uint8_t** color, uint16_t** depth, const uint8_t* yuyv,
                                                  int colorWidth, int colorHeight, int* width, int* height) {
  if (color == nullptr || depth == nullptr || *depth == nullptr || yuyv == nullptr || width == nullptr ||
      height == nullptr || colorWidth <= 0 || colorHeight <= 0 || colorWidth % 2 != 0) {
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(s_libraryMutex);
    if (!RegistrationReady(colorWidth, colorHeight)) return;
    const uint16_t* depthIn = *depth;
    std::unique_ptr<uint8_t[]> colorOut = UndistortedColorCopy(yuyv, colorWidth, colorHeight);
    const ColorProjection projection = EarlyColorProjection(depthIn, colorWidth, colorHeight);

    cv::Mat grid(colorHeight, colorWidth, CV_16UC1, cv::Scalar::all(0));
    const cv::Rect written =
        ScatterOnColorGrid(depthIn, m_rayX.get(), m_rayY.get(), kDepthPixels, projection, grid, nullptr);

#ifdef KV_REGISTRATION_WINDOW
    ShowColorOnDepthGrid(depthIn, m_rayX.get(), m_rayY.get(), projection, nullptr, colorOut.get(), colorWidth,
                         m_depthMapX, m_depthMapY);
#endif

    HandOverColorGrid(std::move(colorOut), grid, written, color, depth, width, height);
    m_width = kDepthGridWidth;
    m_height = kDepthGridHeight;
    m_aligned = true;
  } catch (const std::exception&) {
    // Allocation, lock or OpenCV failure: nothing has been stored.
  }
}
#endif

}  // namespace kvapi
