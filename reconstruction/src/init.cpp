// Initialisation: calibration copy and correction, modulation frequencies,
// per-frequency working records and the per-pixel fitting and radial tables.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "ReconstructionImpl.h"
#include "build_variant.h"

namespace kvapi {

namespace {

constexpr double kSpeedOfLight = 300000000.0;  // m/s, as the calibration assumes
constexpr double kFourPi = 12.566370612;

// The frequencies a stream mode runs at before any override from the record;
// a mode without its own frequencies leaves the working copies at 0.
void DefaultFrequencies(int deviceType, int streamMode, FrequencyParams& f1, FrequencyParams& f2, int& width,
                        int& height) {
  if (streamMode == KV_TOF_S) {
    if (deviceType == OSKEN_TOF) {
      f1.frequency = f2.frequency = 28000000;
      f1.scale = f2.scale = 1.023288f;
    } else if (deviceType == MIREL) {
      f1.frequency = f2.frequency = 40000000;
      width = 320;
      height = 240;
    }
  } else if (streamMode == KV_TOF_D) {
    f1.frequency = kDualFrequency1;
    f2.frequency = kDualFrequency2;
  }
}

// MHz from the record to Hz; false when the value does not give a usable
// positive frequency in 32 bits.
bool OverrideFrequency(float mhz, int32_t& hz) {
  const double value = static_cast<double>(mhz) * 1000000.0;
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return false;
  hz = static_cast<int32_t>(value);  // truncation toward zero
  return true;
}

// Range and millimetres per radian of one frequency; false when the range does
// not fit the record's whole-millimetre field.
bool DeriveRange(FrequencyParams& f) {
  if (f.frequency <= 0) return false;
  const double freq = f.frequency;
  const double range = kSpeedOfLight / (2.0 * freq) * 1000.0;
  if (!(range >= 1.0) || range > std::numeric_limits<int32_t>::max()) return false;
  f.range = static_cast<int32_t>(range);
  f.mmPerRadian = static_cast<float>(kSpeedOfLight / (freq * kFourPi) * 1000.0);
  return true;
}

bool UsableScale(float s) { return std::isfinite(s) && s != 0.f; }

void CopyWiggling(FrequencyParams& f, int count, const float* values) {
  count = ReconstructionImpl::ClampCount(count, kMaxWigglingValues);
  f.wigglingCount = count;
  for (int i = 0; i < count; ++i) {
    f.wigglingTable[i] = values[i];
    f.wigglingTable[count + i] = values[i];
  }
  f.wigglingStep = WigglingStep(count);
}

// Fitting offset per pixel: c0 + c1 x + c2 y + c3 x^2 + c4 xy + c5 y^2 in
// hundreds of pixels, times 100.
void FillFittingTable(float* table, const float* c, int width, int height, int scale) {
  const long long count = static_cast<long long>(width) * height;
  for (long long p = 0; p < count; ++p) {
    const float x = static_cast<float>(p % width) * static_cast<float>(scale) / 100;
    const float y = static_cast<float>(p / width) * static_cast<float>(scale) / 100;
    table[p] = (((((c[1] * x + c[0]) + c[2] * y) + c[3] * x * x) + c[4] * x * y) + c[5] * y * y) * 100;
  }
}

// A per-pixel table, its entries not yet written.
template <typename T>
std::unique_ptr<T[]> NewTable(size_t pixels) {
  return std::unique_ptr<T[]>(new T[pixels]);
}

// Both fitting tables truncated toward zero and packed into one word per
// pixel (first table low, second high); null when a value is not a whole
// number of millimetres within 16 bits after truncation.
std::unique_ptr<int32_t[]> PackFittingTables(const float* first, const float* second, size_t pixels) {
  for (const float* table : {first, second}) {
    for (size_t p = 0; p < pixels; ++p) {
      if (!(std::fabs(table[p]) < 32768.f)) return nullptr;
    }
  }
  std::unique_ptr<int32_t[]> packed = NewTable<int32_t>(pixels);
  for (size_t p = 0; p < pixels; ++p) {
    const auto low = static_cast<uint16_t>(static_cast<int16_t>(first[p]));
    const auto high = static_cast<uint16_t>(static_cast<int16_t>(second[p]));
    packed[p] = static_cast<int32_t>(static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16));
  }
  return packed;
}

// The factor that turns distance along each pixel's ray into z:
// 1 / sqrt(x^2 + y^2 + 1), the sum in single precision, the division in
// double.
void FillRadialToZ(float* radialToZ, const float* rayX, const float* rayY, size_t pixels) {
  for (size_t p = 0; p < pixels; ++p) {
    const float s = std::sqrt(rayY[p] * rayY[p] + rayX[p] * rayX[p] + 1.0f);
    radialToZ[p] = static_cast<float>(1.0 / static_cast<double>(s));
  }
}

// The frequencies of both records for a stream mode, after the record's
// override, with their ranges and distances per radian; tableWidth and
// tableHeight become the size of the per-pixel tables. False when they give
// no usable pair: a frequency that is 0, negative or too large, a scale of 0
// or not finite, or in dual-frequency mode two equal frequencies or a
// combined range beyond 32 bits.
bool ChooseFrequencies(int deviceType, int streamMode, const CalibrationRecord& calibration, FrequencyParams& f1,
                       FrequencyParams& f2, int& tableWidth, int& tableHeight) {
  DefaultFrequencies(deviceType, streamMode, f1, f2, tableWidth, tableHeight);

  const int overrides = ReconstructionImpl::ClampCount(calibration.otherOffset5Count, kMaxOtherOffsetValues);
  const float* v = calibration.otherOffset5;
  if (overrides >= 2 && v[0] != 0.f && v[1] != 0.f) {
    if (!OverrideFrequency(v[0], f1.frequency) || !OverrideFrequency(v[1], f2.frequency)) return false;
  }
  if (overrides >= 4) {
    f1.scale = v[2];
    f2.scale = v[3];
  }
  if (!DeriveRange(f1) || !DeriveRange(f2)) return false;
  if (!UsableScale(f1.scale) || !UsableScale(f2.scale)) return false;
  if (streamMode == KV_TOF_D) {
    // The two frequencies are unwrapped against each other: they must differ,
    // and their combined range must fit in 32 bits.
    if (f1.frequency == f2.frequency) return false;
    const long long beat = std::llabs(static_cast<long long>(f1.frequency) - f2.frequency);
    if ((f1.frequency / beat) * static_cast<long long>(f1.range) > std::numeric_limits<int32_t>::max()) return false;
  }
  return true;
}

// Depth intrinsics the ray tables can be built from: finite values and
// non-zero focal lengths.
bool UsableDepthIntrinsics(const IntrinsicsRecord& d) {
  if (!std::isfinite(d.fx) || !std::isfinite(d.fy) || d.fx == 0.f || d.fy == 0.f) return false;
  for (float value : {d.cx, d.cy, d.k1, d.k2, d.p1, d.p2, d.k3}) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// The record's terms of each frequency: global offset (the first one times
// 1000 when its magnitude is below 100), wiggling table, fitting and drift
// coefficients, serial number.
void CopyFrequencyTerms(const CalibrationRecord& record, FrequencyParams& f1, FrequencyParams& f2) {
  const float g80 = record.globalOffset80;
  f1.globalOffset = g80 * (std::fabs(g80) < 100 ? 1000 : 1);
  f2.globalOffset = record.globalOffset100;

  CopyWiggling(f1, record.wigglingError80Count, record.wigglingError80);
  CopyWiggling(f2, record.wigglingError100Count, record.wigglingError100);

  for (int i = 0; i < 6; ++i) {
    f1.fitting[i] = record.fitting80[i];
    f2.fitting[i] = record.fitting100[i];
  }
  for (int i = 0; i < 4; ++i) {
    f1.tempCoeffs[i] = record.tempOffset80[i];
    f2.tempCoeffs[i] = record.tempOffset100[i];
  }
  f1.serialNumber = record.serialNumber;
  f2.serialNumber = record.serialNumber;
}

// The current working directory; empty when it cannot be read.
std::string CurrentDirectory() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

// Whether "offset.txt" in dir can be opened for reading.
bool OffsetFileOpens(const std::string& dir) {
  std::ifstream probe;
  return ReconstructionImpl::OpenOffsetFile(dir, &probe);
}

}  // namespace

int ReconstructionImpl::ClampCount(int count, int limit) {
  if (count < 0) return 0;
  return count > limit ? limit : count;
}

int ReconstructionImpl::Init(int deviceType, int streamMode, const CalibrationRecord& calibration, int width,
                             int height) {
  std::lock_guard<std::mutex> lock(s_libraryMutex);

  // Everything is checked before the previous tables are touched: a rejected
  // call leaves the library exactly as the last successful Init left it.
  InitPlan plan;
  if (!PlanInit(deviceType, streamMode, calibration, width, height, &plan)) return -1;

  // From here on the call succeeds (short of an allocation failure).
  m_deviceType = deviceType;
  m_streamMode = streamMode;
  ReleaseTables();
  m_width = width;
  m_height = height;
  m_calibration = std::move(plan.record);
  m_calibration.depth.width = plan.tableWidth;
  m_calibration.depth.height = plan.tableHeight;
  CopyFrequencyTerms(m_calibration, plan.f1, plan.f2);

  BuildPixelTables(deviceType, streamMode, plan.f1, plan.f2, plan.tableWidth, plan.tableHeight);
  m_calibration.color.width = kColorGridWidth;
  m_calibration.color.height = kColorGridHeight;
  BuildUndistortMaps(m_calibration);
  // The working directory: the folder of "offset.txt", which is only probed
  // here (the registration reads it at every call), and of the calibration
  // text file.
  m_workDir = CurrentDirectory();
  const bool offsetFileOpens = OffsetFileOpens(m_workDir);
  if constexpr (kBuild.writesCalibrationFile) WriteCalibrationFile(deviceType, streamMode);
  if (offsetFileOpens) s_offsetFileSeen.store(1);

  m_freq1 = std::move(plan.f1);
  m_freq2 = std::move(plan.f2);
  m_initialised = true;
  m_tableWidth = plan.tableWidth;
  m_tableHeight = plan.tableHeight;
  return 0;
}

bool ReconstructionImpl::PlanInit(int deviceType, int streamMode, const CalibrationRecord& calibration, int width,
                                  int height, InitPlan* plan) {
  if (deviceType != MIREL && deviceType != MIREL_LIKE && deviceType != OSKEN_TOF) return false;
  if (streamMode != KV_TOF_D && streamMode != KV_TOF_S) return false;
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > kMaxTablePixels) return false;

  plan->tableWidth = width;
  plan->tableHeight = height;
  if (!ChooseFrequencies(deviceType, streamMode, calibration, plan->f1, plan->f2, plan->tableWidth,
                         plan->tableHeight)) {
    return false;
  }

  plan->record = calibration;
  if constexpr (kBuild.presetIntrinsicsRules) {
    AdjustPresetIntrinsics(deviceType, streamMode, plan->record, width, height);
  } else {
    CorrectIntrinsics(deviceType, plan->record, width, height);
  }
  return UsableDepthIntrinsics(plan->record.depth);
}

void ReconstructionImpl::BuildPixelTables(int deviceType, int streamMode, const FrequencyParams& f1,
                                          const FrequencyParams& f2, int tableWidth, int tableHeight) {
  // The fitting polynomial is in 640-wide pixel units; m_scale is 1 again
  // whenever Init is not running, also when an allocation failure ends it.
  struct ScaleReset {
    int& scale;
    ~ScaleReset() { scale = 1; }
  } scaleReset{m_scale};
  if (m_calibration.depth.width == 320) {
    m_scale = 2;
  } else if (m_calibration.depth.width == 640) {
    m_scale = 1;
  }
  if (streamMode == KV_TOF_S && deviceType == MIREL) m_scale = 1;

  const size_t pixels = static_cast<size_t>(tableWidth) * static_cast<size_t>(tableHeight);
  m_rayX = NewTable<float>(pixels);
  m_rayY = NewTable<float>(pixels);
  BuildRayTables(m_rayX.get(), m_rayY.get(), m_calibration.depth, deviceType);

  m_fittingOffset1 = NewTable<float>(pixels);
  m_fittingOffset2 = NewTable<float>(pixels);
  FillFittingTable(m_fittingOffset1.get(), f1.fitting, tableWidth, tableHeight, m_scale);
  FillFittingTable(m_fittingOffset2.get(), f2.fitting, tableWidth, tableHeight, m_scale);
  m_packedFitting = PackFittingTables(m_fittingOffset1.get(), m_fittingOffset2.get(), pixels);

  m_radialToZ = NewTable<float>(pixels);
  FillRadialToZ(m_radialToZ.get(), m_rayX.get(), m_rayY.get(), pixels);
}

int ReconstructionImpl::ReleaseTables() {
  // Frees whatever exists, also the part-built tables of an Init that an
  // allocation failure cut short.
  for (std::unique_ptr<float[]>* table :
       {&m_fittingOffset1, &m_fittingOffset2, &m_rayX, &m_rayY, &m_colorRayX, &m_colorRayY, &m_radialToZ}) {
    table->reset();
  }
  m_packedFitting.reset();
  m_freq1 = FrequencyParams();
  m_freq2 = FrequencyParams();
  m_initialised = false;
  m_tableWidth = 0;
  m_tableHeight = 0;
  return 0;
}

void ReconstructionImpl::CorrectIntrinsics(int deviceType, CalibrationRecord& record, int width, int height) {
  float fxLow, fxHigh;
  if (deviceType == MIREL) {
    fxLow = static_cast<float>(0.7 * width);
    fxHigh = static_cast<float>(width);
  } else if (deviceType == OSKEN_TOF) {
    fxLow = static_cast<float>(static_cast<float>(0.7 * width) * 0.75);
    fxHigh = static_cast<float>(0.65 * width);
  } else {
    return;
  }
  // Each value is doubled below its range or halved above it, once.
  auto fixFocal = [&](float& value) {
    if (value < fxLow) {
      value *= 2;
    } else if (value > fxHigh) {
      value /= 2;
    }
  };
  auto fixCentre = [](float& value, double low, double high) {
    if (static_cast<double>(value) < low) {
      value *= 2;
    } else if (static_cast<double>(value) > high) {
      value /= 2;
    }
  };
  IntrinsicsRecord& d = record.depth;
  fixFocal(d.fx);
  fixFocal(d.fy);
  fixCentre(d.cx, 0.4 * width, 0.55 * width);
  fixCentre(d.cy, 0.4 * height, 0.55 * height);
}

}  // namespace kvapi
