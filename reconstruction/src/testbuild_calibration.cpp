// Built-in calibrations, the extra operations, the preset intrinsics rules and
// the projection matrix of the test build.
#ifdef KVAPI_TEST_BUILD

#include <algorithm>

#include <opencv2/calib3d.hpp>

#include "ReconstructionImpl.h"

namespace kvapi {

namespace {

// Holds one camera model's built-in calibration for one stream mode. Aggregate initialisation
// fills it in declaration order, so the preset constants below must list their values in exactly
// this order.
struct Preset {
  float fx, fy, cx, cy;
  float k1, k2, p1, p2, k3;
  float globalOffset80, globalOffset100;
  // These six coefficients per frequency are copied unchanged into CalibrationRecord::fitting80
  // and fitting100.
  float fitting80[6];
  float fitting100[6];
  const float* wiggling80;   // 39 values
  const float* wiggling100;  // 31 values
  // LoadDefaultCalibration copies this size into the depth intrinsics, and Init receives it as its
  // width and height.
  int width, height;         // the size the preset is meant for
};

constexpr float kMirelDualWiggling80[39] = {
    20.1f,  7.5f,   2.f,   10.f,  15.f,   23.4f,  26.2f, 28.45f, 23.05f, 6.8f,   -0.15f, -5.25f, -17.5f,
    -12.6f, -4.8f,  9.6f,  -1.7f, 5.5f,   -2.7f,  -3.8f, -0.85f, 3.25f,  16.2f,  32.65f, 42.f,   55.f,
    49.25f, 41.9f,  34.95f, 25.4f, 17.45f, 23.f,  28.85f, 27.1f, 38.2f,  31.5f,  36.1f,  22.5f,  18.f};

// Both presets of the first model share this table as their 100 MHz wiggling set.
constexpr float kMirelWiggling100[31] = {28.85f, 31.95f, 26.5f,  15.95f, 0.65f,  -11.1f, -15.35f, -25.55f,
                                         -23.05f, -17.95f, -16.8f, -13.7f, -16.5f, -12.55f, 5.3f,   24.3f,
                                         35.75f, 38.45f, 31.85f, 26.85f, 22.4f,  22.3f,  28.15f,  37.5f,
                                         39.f,   38.85f, 32.85f, 23.95f, 22.55f, 27.5f,  24.f};

constexpr float kOskenDualWiggling80[39] = {
    -3.92395f,   -1.49646f,  5.891724f,   9.55188f,    15.103638f,  8.388062f,  1.904907f,  -7.414673f,
    -8.75647f,   -15.251831f, -26.536133f, -37.498657f, -32.727173f, -25.11023f, -19.358643f, -6.137329f,
    -1.154419f,  -0.108032f, -0.875244f,  -10.580688f, -20.536621f, -26.174927f, -23.278809f, -17.788208f,
    9.696045f,   21.184448f, 14.899048f,  7.749878f,   6.311157f,   -6.254272f, 0.010864f,   0.383179f,
    15.057251f,  28.106323f, 41.27478f,   35.0531f,    35.565308f,  32.155884f, 26.261597f};

constexpr float kOskenDualWiggling100[31] = {
    11.303284f, 15.909241f, 13.492004f, 9.59967f,   1.508362f,  -7.231628f, -3.351257f, 0.588684f,
    4.474915f,  3.228943f,  -4.620178f, -16.913635f, -22.13861f, -18.884338f, -12.667175f, -6.864685f,
    -1.471497f, -0.968811f, -7.183777f, -9.56073f,  -15.759583f, -3.76239f,  -0.202942f, 7.320618f,
    3.709534f,  3.714417f,  -3.557068f, -9.012634f, -8.844177f, -0.44281f,  10.556702f};

constexpr float kMirelSingleWiggling80[39] = {
    28.72168f,  -29.624023f, -20.848633f, -14.338135f, -6.176758f,  -33.04785f, -17.363281f, -10.854858f,
    -2.420166f, 4.366821f,   13.072754f,  18.204834f,  21.641602f,  22.468506f, 17.46875f,   13.11084f,
    5.516846f,  -6.104004f,  -20.817871f, -24.960205f, -34.215332f, -41.33667f, -32.034668f, -34.87451f,
    -22.178467f, -5.817627f, 6.621582f,   19.087402f,  32.324707f,  39.14795f,  44.71216f,   41.004395f,
    37.50244f,  37.12549f,   21.720215f,  12.388428f,  2.335449f,   -4.66748f,  -19.42212f};

// The second model's single-frequency table; its 100 MHz table is the first 31 values.
constexpr float kOskenSingleWiggling[39] = {44.f,  47.f,  39.f,  32.f,  0.f,   -3.f,  -9.f,  -19.f, -31.f, -42.f,
                                            -52.f, -58.f, -57.f, -46.f, -37.f, -27.f, -15.f, -1.f,  12.f,  25.f,
                                            30.f,  39.f,  36.f,  34.f,  28.f,  15.f,  4.f,   -4.f,  -16.f, -21.f,
                                            -21.f, -17.f, -20.f, -7.f,  7.f,   15.f,  21.f,  36.f,  40.f};

// Dual-frequency preset for the first model at 640x480. Its two global offsets differ, unlike in
// the single-frequency presets.
const Preset kMirelDual = {556.5451f, 558.2062f, 315.4468f, 238.53047f, 0.31428f, -1.605089f, 0.001825f,
                           -0.002152f, 2.151922f, -303.f, -434.f,
                           {1.47409f, -0.606449f, 0.163358f, -0.00474786f, -0.0000321563f, -0.0319326f},
                           {-2.16496f, 0.604053f, -0.0528052f, -0.00193804f, -0.00462741f, -0.000298207f},
                           kMirelDualWiggling80, kMirelWiggling100, 640, 480};

const Preset kOskenDual = {371.61526f, 370.11548f, 318.19736f, 242.64874f, -0.32120526f, 0.15193057f,
                           -0.0013623928f, -0.00051780307f, -0.04359962f, -714.f, -815.f,
                           {2.24597f, -0.641817f, 0.099245f, -0.016865f, 0.003401f, -0.017134f},
                           {-2.95057f, 0.888918f, 0.147381f, -0.011644f, 0.002223f, -0.025663f},
                           kOskenDualWiggling80, kOskenDualWiggling100, 640, 480};

// Single-frequency preset for the first model at 320x240. The same global offset and the same
// fitting coefficients are used for both frequencies.
const Preset kMirelSingle = {239.60825f, 240.15727f, 160.30913f, 117.77461f, 0.14415f, -0.796502f, -0.006024f,
                             -0.000852f, 0.916774f, -1502.333f, -1502.333f,
                             {-2.218961f, 1.419181f, 0.152128f, -0.072597f, 0.072267f, -0.137033f},
                             {-2.218961f, 1.419181f, 0.152128f, -0.072597f, 0.072267f, -0.137033f},
                             kMirelSingleWiggling80, kMirelWiggling100, 320, 240};

// Both wiggling pointers refer to one 39-value table, so the 100 MHz copy takes its first 31
// entries.
const Preset kOskenSingle = {188.45703f, 184.0165f, 149.85715f, 117.71814f, -0.352592f, 0.098964f, 0.013662f,
                             0.005011f, -0.009983f, -1926.f, -1926.f,
                             {-2.387261f, 1.081272f, 0.391258f, 0.12209f, -0.024339f, -0.068912f},
                             {-2.385791f, 1.07671f, 0.387415f, 0.122993f, -0.023488f, -0.068202f},
                             kOskenSingleWiggling, kOskenSingleWiggling, 320, 240};

}  // namespace

// Builds a CalibrationRecord from the matching preset and hands it to SetCalibration, returning
// that call's result. It returns -1 without touching any state when the type or mode is
// unsupported.
int ReconstructionImpl::LoadDefaultCalibration(int deviceType, int streamMode) {
  // Only the two camera models and their two stream modes have presets;
  // anything else changes nothing.
  if (deviceType != MIREL && deviceType != OSKEN_TOF) return -1;
  if (streamMode != KV_TOF_D && streamMode != KV_TOF_S) return -1;
  {
    // Only the stored type and mode are guarded. SetCalibration reads them back for Init, so they
    // must be set before that call.
    std::lock_guard<std::mutex> lock(s_libraryMutex);
    m_deviceType = deviceType;
    m_streamMode = streamMode;
  }
  // Dual is the default, and single mode overrides it. For example, the second model with KV_TOF_S
  // ends up with kOskenSingle at 320x240.
  const Preset* preset = deviceType == MIREL ? &kMirelDual : &kOskenDual;
  if (streamMode == KV_TOF_S) preset = deviceType == MIREL ? &kMirelSingle : &kOskenSingle;

  CalibrationRecord record;
  record.frequency1 = kDualFrequency1;  // also for the single-frequency presets
  record.frequency2 = kDualFrequency2;
  IntrinsicsRecord& d = record.depth;
  d.k1 = preset->k1;
  d.k2 = preset->k2;
  d.p1 = preset->p1;
  d.p2 = preset->p2;
  d.k3 = preset->k3;
  d.fx = preset->fx;
  d.fy = preset->fy;
  d.cx = preset->cx;
  d.cy = preset->cy;
  // The presets carry no size of their own; they get the one their principal
  // point is meant for, so that Init has a size to build its tables at.
  d.width = preset->width;
  d.height = preset->height;
  record.globalOffset80 = preset->globalOffset80;
  record.globalOffset100 = preset->globalOffset100;
  // These counts match the table lengths, so each wiggling pointer in a preset must reach at least
  // 39 and 31 values.
  record.wigglingError80Count = 39;
  std::copy(preset->wiggling80, preset->wiggling80 + 39, record.wigglingError80);
  record.wigglingError100Count = 31;
  std::copy(preset->wiggling100, preset->wiggling100 + 31, record.wigglingError100);
  std::copy(preset->fitting80, preset->fitting80 + 6, record.fitting80);
  std::copy(preset->fitting100, preset->fitting100 + 6, record.fitting100);
  // The same record is passed for both arguments, and only the second one is used.
  return SetCalibration(record, record);
}

// Forwards to Init with the stored device type and stream mode. The size passed is the record's
// depth width and height, so a record without a size gives Init zeros.
int ReconstructionImpl::SetCalibration(CalibrationRecord depthCalibration, CalibrationRecord colorCalibration) {
  (void)depthCalibration;  // only the second record is used
  Reconstruction* self = this;
  return self->Init(m_deviceType, m_streamMode, colorCalibration, colorCalibration.depth.width,
                    colorCalibration.depth.height);
}

void ReconstructionImpl::Reserved(void*, void*, void*) {}

// Modifies the record in place when its intrinsics were made for a different resolution than the
// stream's. Records already matching the mode pass through unchanged.
void ReconstructionImpl::AdjustPresetIntrinsics(int deviceType, int streamMode, CalibrationRecord& record, int width,
                                                int height) {
  IntrinsicsRecord& d = record.depth;
  // The fx/fy test separates the two presets of the first model. A dual preset at fx 556.5 is
  // replaced by the single preset's fx of 239.6, and its distortion terms are replaced as well.
  if (streamMode == KV_TOF_S && deviceType == MIREL) {
    // A 640x480 calibration for the 320x240 mode: the built-in set replaces it.
    if (d.fx > 500.f && d.fy > 500.f) {
      d.fx = kMirelSingle.fx;
      d.fy = kMirelSingle.fy;
      d.cx = kMirelSingle.cx;
      d.cy = kMirelSingle.cy;
      d.k1 = kMirelSingle.k1;
      d.k2 = kMirelSingle.k2;
      d.p1 = kMirelSingle.p1;
      d.p2 = kMirelSingle.p2;
      d.k3 = kMirelSingle.k3;
    }
  } else if (streamMode == KV_TOF_D && (deviceType == OSKEN_TOF || deviceType == MIREL) && width == 320 &&
             height == 240) {
    // Dual mode at 320x240 with full-size intrinsics halves focal length and principal point. For
    // example, fx 556.5 becomes 278.3 and cx 315.4 becomes 157.7, and the second model's fx of
    // 371.6 becomes 185.8. Distortion terms are left as they are.
    const float limit = deviceType == OSKEN_TOF ? 300.f : 500.f;
    if (d.fx > limit && d.fy > limit) {
      d.fx /= 2;
      d.fy /= 2;
      d.cx /= 2;
      d.cy /= 2;
    }
  }
}

// Fills m_projection with the 4x4 row-major matrix that maps a depth pixel scaled by its depth,
// (u*z, v*z, z, 1), to color homogeneous coordinates. Dividing by the third component gives the
// color pixel.
void ReconstructionImpl::BuildProjection(const CalibrationRecord& calibration,
                                         const IntrinsicsRecord& colorIntrinsics) {
  static constexpr double kRotation[9] = {0.999539923,  -0.00163754070, -0.0302863036,
                                          0.00195854827, 0.999942192,   0.0105724736,
                                          0.0302672399,  -0.0106269267, 0.999485349};
  static constexpr double kTranslation[3] = {-43.5730347, 0.00192679172, -2.35643013};
  cv::Matx33d r;
  for (int i = 0; i < 9; ++i) {
    // The calibrated rotation is used only when its first entry is non-zero. Otherwise all nine
    // built-in values are used, never a mix of the two.
    r.val[i] = calibration.otherOffset2[0] != 0.f ? calibration.otherOffset2[i] : kRotation[i];
  }
  cv::Vec3d t;
  for (int i = 0; i < 3; ++i) {
    t[i] = calibration.otherOffset3[0] != 0.f ? calibration.otherOffset3[i] : kTranslation[i];
  }
  cv::Vec3d rvec;
  // Converting to an axis-angle vector lets the optional correction below be added as a small
  // rotation, and converting back yields a proper rotation matrix.
  cv::Rodrigues(r, rvec);
  // The correction is applied only when at least three values are present after clamping to
  // kMaxOtherOffsetValues.
  if (ClampCount(calibration.otherOffset4Count, kMaxOtherOffsetValues) > 2) {
    for (int i = 0; i < 3; ++i) rvec[i] += calibration.otherOffset4[i];
  }
  cv::Rodrigues(rvec, r);
  const IntrinsicsRecord& d = calibration.depth;
  const cv::Matx33d kd(d.fx, 0, d.cx, 0, d.fy, d.cy, 0, 0, 1);
  const cv::Matx33d k2(colorIntrinsics.fx, 0, colorIntrinsics.cx, 0, colorIntrinsics.fy, colorIntrinsics.cy, 0, 0,
                       1);
  // K2 * R * Kd^-1 applied to z*(u, v, 1) gives K2 * R * X. Adding K2 * t completes K2 * (R * X +
  // t), the point projected into the color camera.
  const cv::Matx33d m = k2 * r * kd.inv();
  const cv::Vec3d kt = k2 * t;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) m_projection[row * 4 + col] = static_cast<float>(m(row, col));
    m_projection[row * 4 + 3] = static_cast<float>(kt[row]);
  }
  // The bottom row stays 0 0 0 1, so the fourth homogeneous component passes through unchanged.
  m_projection[12] = m_projection[13] = m_projection[14] = 0.f;
  m_projection[15] = 1.f;
}

}  // namespace kvapi

#endif  // KVAPI_TEST_BUILD
