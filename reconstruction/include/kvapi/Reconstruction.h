// Public interface of the depth-reconstruction library.
//
// libvantrel3 imports kvapi::Reconstruction::CreateInstance and reaches every
// other operation through the virtual table of the object it returns. The order
// of the virtual operations below is the calling contract between the two
// libraries: never reorder, insert or remove one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#if defined(KVAPI_STATIC)
#define KVAPI_EXPORT
#else
#define KVAPI_EXPORT __attribute__((visibility("default")))
#endif

namespace kvapi {

// Intrinsics of one camera: 13 words.
struct IntrinsicsRecord {
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  float k1 = 0.f;
  float k2 = 0.f;
  float p1 = 0.f;
  float p2 = 0.f;
  float k3 = 0.f;
  float fx = 0.f;
  float fy = 0.f;
  float cx = 0.f;
  float cy = 0.f;
  int32_t width = 0;
  int32_t height = 0;
};
static_assert(sizeof(IntrinsicsRecord) == 52, "IntrinsicsRecord is 13 words");

// The colour camera's intrinsics as the calibration keeps them in one list
// (the camera's otherOffset1, the calibration text file's "otherOffset1"
// line): the field of an IntrinsicsRecord that each of its nine values
// fills, in list order. A shorter list holds no colour intrinsics.
inline constexpr float IntrinsicsRecord::*kColorIntrinsicsList[] = {
    &IntrinsicsRecord::fx, &IntrinsicsRecord::fy, &IntrinsicsRecord::cx, &IntrinsicsRecord::cy, &IntrinsicsRecord::k1,
    &IntrinsicsRecord::k2, &IntrinsicsRecord::p1, &IntrinsicsRecord::p2, &IntrinsicsRecord::k3,
};
inline constexpr int kColorIntrinsicsValues = 9;
static_assert(sizeof(kColorIntrinsicsList) / sizeof(kColorIntrinsicsList[0]) == kColorIntrinsicsValues, "");

// The list into the nine fields of block; false, with block unchanged, when
// count is below nine. Values after the ninth are not read.
constexpr bool ColorIntrinsicsFromList(const float* values, int count, IntrinsicsRecord& block) {
  if (count < kColorIntrinsicsValues) return false;
  for (int i = 0; i < kColorIntrinsicsValues; ++i) block.*kColorIntrinsicsList[i] = values[i];
  return true;
}
// The nine fields of block as the list.
constexpr void ColorIntrinsicsToList(const IntrinsicsRecord& block, float (&values)[kColorIntrinsicsValues]) {
  for (int i = 0; i < kColorIntrinsicsValues; ++i) values[i] = block.*kColorIntrinsicsList[i];
}

// Usable values of a wiggling table: Init stores each value twice in a row
// in a working table of 256 entries.
inline constexpr int kMaxWigglingValues = 128;
// Values of otherOffset4 and otherOffset5.
inline constexpr int kMaxOtherOffsetValues = 256;

// The step of a wiggling table of valueCount values, as a fraction of the
// phase: finer for a short table.
constexpr float WigglingStep(int valueCount) { return valueCount <= 20 ? 0.01f : 0.02f; }

// The two modulation frequencies of dual-frequency mode (KV_TOF_D), in Hz:
// the record's frequency1 and frequency2 as the SDK fills them, and what
// Init runs at unless otherOffset5 replaces them.
inline constexpr int32_t kDualFrequency1 = 80000000;
inline constexpr int32_t kDualFrequency2 = 100000000;

// The flat calibration record that the SDK fills and Init takes. Field order,
// widths and capacities are shared with libvantrel3 and must not change.
// A "count" field tells how many leading entries of the following array are
// valid (at most kMaxWigglingValues for the wiggling tables,
// kMaxOtherOffsetValues for otherOffset4/5).
struct CalibrationRecord {
  int32_t frequency1 = 0;
  int32_t frequency2 = 0;
  std::string serialNumber;
  IntrinsicsRecord depth;
  IntrinsicsRecord color;
  float globalOffset80 = 0.f;
  float globalOffset100 = 0.f;
  float wigglingStep = 0.f;
  int32_t wigglingError80Count = 0;
  float wigglingError80[256] = {};
  int32_t wigglingError100Count = 0;
  float wigglingError100[256] = {};
  float fitting80[6] = {};
  float fitting100[6] = {};
  float tempOffset80[4] = {};
  float tempOffset100[4] = {};
  int32_t depthOffset = 0;
  float fittingOffset80[6] = {};
  float fittingOffset100[6] = {};
  float otherOffset2[9] = {};
  float otherOffset3[3] = {};
  int32_t otherOffset4Count = 0;
  float otherOffset4[kMaxOtherOffsetValues] = {};
  int32_t otherOffset5Count = 0;
  float otherOffset5[kMaxOtherOffsetValues] = {};
};

static_assert(sizeof(std::string) == 32, "layout assumes the 64-bit libstdc++ string");
static_assert(sizeof(CalibrationRecord) == 4448, "CalibrationRecord is 4448 bytes");
static_assert(offsetof(CalibrationRecord, serialNumber) == 8, "");
static_assert(offsetof(CalibrationRecord, depth) == 40, "");
static_assert(offsetof(CalibrationRecord, color) == 92, "");
static_assert(offsetof(CalibrationRecord, globalOffset80) == 144, "");
static_assert(offsetof(CalibrationRecord, wigglingError80Count) == 156, "");
static_assert(offsetof(CalibrationRecord, wigglingError80) == 160, "");
static_assert(offsetof(CalibrationRecord, wigglingError100Count) == 1184, "");
static_assert(offsetof(CalibrationRecord, fitting80) == 2212, "");
static_assert(offsetof(CalibrationRecord, tempOffset80) == 2260, "");
static_assert(offsetof(CalibrationRecord, depthOffset) == 2292, "");
static_assert(offsetof(CalibrationRecord, otherOffset2) == 2344, "");
static_assert(offsetof(CalibrationRecord, otherOffset4Count) == 2392, "");
static_assert(offsetof(CalibrationRecord, otherOffset5Count) == 3420, "");
static_assert(offsetof(CalibrationRecord, otherOffset5) == 3424, "");

// First argument of Init: the first camera model, a type that Init accepts
// and the temperature model and the calibration text file treat like MIREL
// (without MIREL's intrinsics correction and single-frequency setting; its ray
// tables take one inversion step, as MIREL's do in the product build but not
// in the test build), and the second camera model (with its colour camera).
enum DeviceType : int { MIREL = 1, MIREL_LIKE = 2, OSKEN_TOF = 4 };
// The colour camera's grid: Init builds the colour maps and colour ray tables
// (second model only) at this size, so registration onto the colour grid and
// point clouds on it take colour images of this size alone.
inline constexpr int kColorGridWidth = 1920;
inline constexpr int kColorGridHeight = 1080;
// The registration's depth grid: RegisterDepthColor takes depth images of
// this size alone (Init must have run at it) and puts colour onto their own
// pixels when *width asks for this width; the first point cloud after a
// registration at this size takes its rays from the depth intrinsics.
inline constexpr int kDepthGridWidth = 640;
inline constexpr int kDepthGridHeight = 480;
// Second argument of Init.
enum StreamType : int { KV_TOF_D = 4, KV_TOF_S = 5 };
// Mirroring of the sensor read-out.
enum FlipMode : int { FLIP_NONE = 0, FLIP_VERTICAL = 1, FLIP_HORIZONTAL = 2, FLIP_BOTH = 3 };
// One filter per ApplyFilter call.
enum FilterType : int {
  FILTER_MEDIAN = 1,
  FILTER_AMPLITUDE = 2,
  FILTER_EDGE = 4,
  FILTER_SPECKLE = 8,
  FILTER_SPIKE = 16,
  FILTER_NEIGHBOR_DIFF = 32,
  FILTER_GAUSSIAN = 64,
  FILTER_RESERVED_128 = 128,
  FILTER_RESERVED_256 = 256,
  FILTER_RESERVED_512 = 512,
};

// The reconstruction interface. No data members and no virtual destructor: the
// instance is never destroyed and lives until the process ends.
class KVAPI_EXPORT Reconstruction {
 public:
  // Returns the process-wide instance, creating it on the first call.
  static Reconstruction* CreateInstance();

  virtual void GetVersion(std::string& version) = 0;
#ifdef KVAPI_TEST_BUILD
  virtual int LoadDefaultCalibration(int deviceType, int streamMode) = 0;
  virtual int SetCalibration(CalibrationRecord depthCalibration, CalibrationRecord colorCalibration) = 0;
#endif
  // Prepares every table for one device type (1, 2 or 4), stream mode (4 or
  // 5), calibration and depth size, and writes "paraments_calib" + serial +
  // ".txt" into the working directory (not when the serial holds "/", "\",
  // ":", "..", NUL or another control character). Counts in the record are
  // taken as at most 128 wiggling values and 256 otherOffset4/5 values, a
  // negative count as 0. Returns 0 on success. Returns -1 and changes nothing
  // (the previous tables, calibration, device type and stream mode stay) for an
  // unknown device type or stream mode, a non-positive or oversized image, a
  // modulation frequency that is 0, negative or not finite after the
  // otherOffset5 override, equal frequencies in dual-frequency mode, a scale of
  // 0 or not finite, or depth intrinsics (after correction) with a zero focal
  // length or a value that is not finite.
  virtual int Init(int deviceType, int streamMode, const CalibrationRecord& calibration, int width,
                   int height) = 0;
  // Before the first Init, or at a size without ray tables, returns -1 and
  // writes nothing into xyz.
  virtual int DepthToPointCloud(const uint16_t* depth, float* xyz, int width, int height,
                                bool clipToView) = 0;
  virtual int RawToIR(const uint16_t* raw, uint16_t* ir, int width, int height) = 0;
  // Before the first Init, or at a size other than that of the tables, hands
  // back a zero-filled buffer of width*height samples without reading the raw
  // frame (null for a non-positive size).
  virtual void RawToDepth(const uint16_t* raw, uint16_t** depth, int width, int height) = 0;
#ifdef KVAPI_TEST_BUILD
  virtual void Reserved(void* a, void* b, void* c) = 0;
#endif
  virtual void DepthToColorImage(uint8_t** image, const uint16_t* depth, int width, int height) = 0;
  // Before the first Init, or when the tables or maps it needs do not match
  // the sizes, leaves every output untouched and stores nothing.
  virtual void RegisterDepthColor(uint8_t** color, uint16_t** depth, const uint8_t* yuyv, int colorWidth,
                                  int colorHeight, int* width, int* height) = 0;
  virtual void GetIntrinsics(IntrinsicsRecord* depth, IntrinsicsRecord* color,
                             CalibrationRecord calibration) = 0;
  virtual void GetDistanceRange(int* min, int* max) = 0;
  virtual void SetDistanceRange(int min, int max) = 0;
  virtual void GetDefaultDistanceRange(int* min, int* max) = 0;
  virtual void GetColorTable(uint8_t** table, int* count) = 0;
  virtual void SetFlipMode(int mode) = 0;
  virtual void GetFilterEnabled(bool* on) = 0;
  virtual void SetFilterEnabled(bool on) = 0;
#ifdef KVAPI_TEST_BUILD
  virtual void ApplyFilter(uint16_t* depth, int filterType) = 0;
#else
  virtual void ApplyFilter(uint16_t* depth, int filterType, int width, int height) = 0;
#endif
  virtual void SetFilterParams(int filterType, float* values, int count) = 0;
  virtual void GetFilterParams(int filterType, float* values, int* count) = 0;
  virtual void GetFilterList(int* list, int* count, bool* flag) = 0;
  // Writes the record's key lines (not the model line) into out; counts are
  // limited as in Init.
  virtual void WriteCalibration(std::stringstream& out, CalibrationRecord calibration) = 0;
  // Remaps src (16-bit samples: one channel on the depth grid, three on the
  // colour grid) into dst. Before the first Init, without colour maps (device
  // types other than 4), at a size other than that of the maps, or with a null
  // pointer, leaves dst unchanged and reads nothing.
  virtual void Undistort(const void* src, int width, int height, void* dst, bool depthGrid) = 0;

  // Each of these only installs the interface's own table of operations; the
  // assignments copy nothing.
  Reconstruction();
  Reconstruction(const Reconstruction&);
  Reconstruction(Reconstruction&&) noexcept;
  Reconstruction& operator=(const Reconstruction&);
  Reconstruction& operator=(Reconstruction&&) noexcept;

 protected:
  ~Reconstruction() = default;

 private:
  static Reconstruction* m_instance;
};

}  // namespace kvapi
