// The one implementation of kvapi::Reconstruction.
#pragma once

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "filter_params.h"
#include "kvapi/Reconstruction.h"

namespace kvapi {

// Serialises initialisation and conversion (never recursive).
extern std::mutex s_libraryMutex;
// Set to 1 by Init once "offset.txt" could be opened as a regular file; never
// cleared.
extern std::atomic<int> s_offsetFileSeen;

// Working record of one modulation frequency.
struct FrequencyParams {
  int32_t frequency = 0;
  int32_t range = 0;
  float tempCoeffs[4] = {};
  float globalOffset = 0.f;
  float fitting[6] = {};
  float wigglingStep = 0.f;
  int32_t wigglingCount = 0;
  float wigglingTable[2 * kMaxWigglingValues] = {};  // the values twice in a row
  float mmPerRadian = 0.f;
  std::string serialNumber;
  float scale = 1.0f;
};

class ReconstructionImpl final : public Reconstruction {
 public:
  ReconstructionImpl();

  void GetVersion(std::string& version) override;
#ifdef KVAPI_TEST_BUILD
  // Initialises from the built-in calibration of a camera model (1 or 4) and
  // stream mode; -1 without a change for another device type.
  int LoadDefaultCalibration(int deviceType, int streamMode) override;
  // Re-initialises from the second record with the current device type and
  // stream mode; the first record is not read. Returns Init's result.
  int SetCalibration(CalibrationRecord depthCalibration, CalibrationRecord colorCalibration) override;
  void Reserved(void* a, void* b, void* c) override;
#endif
  int Init(int deviceType, int streamMode, const CalibrationRecord& calibration, int width,
           int height) override;
  int DepthToPointCloud(const uint16_t* depth, float* xyz, int width, int height, bool clipToView) override;
  int RawToIR(const uint16_t* raw, uint16_t* ir, int width, int height) override;
  void RawToDepth(const uint16_t* raw, uint16_t** depth, int width, int height) override;
  void DepthToColorImage(uint8_t** image, const uint16_t* depth, int width, int height) override;
  void RegisterDepthColor(uint8_t** color, uint16_t** depth, const uint8_t* yuyv, int colorWidth,
                          int colorHeight, int* width, int* height) override;
  void GetIntrinsics(IntrinsicsRecord* depth, IntrinsicsRecord* color, CalibrationRecord calibration) override;
  void GetDistanceRange(int* min, int* max) override;
  void SetDistanceRange(int min, int max) override;
  void GetDefaultDistanceRange(int* min, int* max) override;
  void GetColorTable(uint8_t** table, int* count) override;
  void SetFlipMode(int mode) override;
  void GetFilterEnabled(bool* on) override;
  void SetFilterEnabled(bool on) override;
#ifdef KVAPI_TEST_BUILD
  // Filters at m_width x m_height.
  void ApplyFilter(uint16_t* depth, int filterType) override;
  void ApplyFilter(uint16_t* depth, int filterType, int width, int height);
#else
  void ApplyFilter(uint16_t* depth, int filterType, int width, int height) override;
#endif
  void SetFilterParams(int filterType, float* values, int count) override;
  void GetFilterParams(int filterType, float* values, int* count) override;
  void GetFilterList(int* list, int* count, bool* flag) override;
  void WriteCalibration(std::stringstream& out, CalibrationRecord calibration) override;
  void Undistort(const void* src, int width, int height, void* dst, bool depthGrid) override;

  // ---- initialisation, ray tables, undistortion (init.cpp, rays.cpp) ----
  // Init in steps. PlanInit checks every argument and works out what Init
  // will store, changing nothing (it is static, as is every step it takes):
  // false means Init refuses the call. The steps after it run only once the
  // call is accepted: BuildPixelTables builds the per-pixel depth tables for
  // m_calibration.
  struct InitPlan {
    FrequencyParams f1, f2;  // frequencies, ranges and scales; the record's terms come at commit
    int tableWidth = 0, tableHeight = 0;
    CalibrationRecord record;  // the caller's, intrinsics corrected
  };
  static bool PlanInit(int deviceType, int streamMode, const CalibrationRecord& calibration, int width, int height,
                       InitPlan* plan);
  void BuildPixelTables(int deviceType, int streamMode, const FrequencyParams& f1, const FrequencyParams& f2,
                        int tableWidth, int tableHeight);
  int ReleaseTables();
  static void CorrectIntrinsics(int deviceType, CalibrationRecord& record, int width, int height);
  void BuildRayTables(float* x, float* y, IntrinsicsRecord intrinsics, int selector);
  void BuildUndistortMaps(CalibrationRecord calibration);
  // Writes "paraments_calib" + serial + ".txt" into m_workDir (calibration_text.cpp).
  void WriteCalibrationFile(int deviceType, int streamMode);
  // True when the serial number can go into a file name: no path separator,
  // no drive colon, no "..", no NUL or other control character.
  static bool IsSafeSerialNumber(const std::string& serial);
  // A record's count limited to 0 ... limit.
  static int ClampCount(int count, int limit);
  static constexpr long long kMaxTablePixels = 4096LL * 4096;  // largest depth image Init accepts

  // ---- raw to depth, infrared, point cloud, filters ----
  // Which form of the depth loops RawToDepth runs. The vector form (AVX2 where
  // the processor has it) is the product's; the plain per-row form is the one
  // it must reproduce byte for byte, kept so that tests can compare the two.
  // kAuto takes the widest instruction set the processor has.
  enum class DepthLoops { kAuto, kPlain, kVectorBaseline, kVectorAvx2, kVectorAvx512 };
  DepthLoops m_depthLoops = DepthLoops::kAuto;
  // True when this processor runs the given form.
  static bool DepthLoopsAvailable(DepthLoops loops);

  // ---- colour-coded depth, registration ----
  // Registration corrections that "offset.txt" or the record's otherOffset4
  // can supply (rotation-vector deltas in radians, parallax correction).
  struct RegistrationCorrections {
    float rotate[3] = {0.f, 0.f, 0.f};
    int distanceSplit = 2000;     // mm
    int addPixelGlobal = 10;      // pixels
    float distance2pixel = 0.025f;  // pixels per mm
    // Whether values can serve as corrections: finite, and within the limits
    // beyond which a value is broken rather than a correction. v holds the
    // three rotation-vector deltas, or the distance split, the global pixel
    // shift and the pixels per mm (registration.cpp).
    static bool RotationDeltasUsable(const float* v);
    static bool ShiftParamsUsable(const float* v);
    // Takes a distance split, global pixel shift and pixels per mm that
    // ShiftParamsUsable accepted (the first two truncated toward zero).
    void SetShiftParams(const float* v);
  };
  // Depth-camera point to colour pixel: rotation, translation, the colour
  // intrinsics and the horizontal shift, for a colour image of the given size.
  struct ColorProjection {
    double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double t[3] = {0, 0, 0};
    double fx = 0, fy = 0, cx = 0, cy = 0;
    int shift = 0;
    int colorWidth = 0, colorHeight = 0;
    // Projects the point d * (rayX, rayY, 1); false behind the colour camera,
    // at a non-finite position or outside the colour image. The registration's
    // per-pixel loop (LandingPixels in registration.cpp) is this arithmetic
    // written without branches; this form is the reference it must match.
    bool Project(float rayX, float rayY, uint16_t d, int* u, int* v) const {
      const double z = d;
      const double x = z * rayX;
      const double y = z * rayY;
      const double xc = r[0] * x + r[1] * y + r[2] * z + t[0];
      const double yc = r[3] * x + r[4] * y + r[5] * z + t[1];
      const double zc = r[6] * x + r[7] * y + r[8] * z + t[2];
      if (!(zc > 0)) return false;  // behind the colour camera, or not a number
      const double pu = xc / zc * fx + cx;
      const double pv = yc / zc * fy + cy;
      if (!(std::fabs(pu) < 1e9) || !(std::fabs(pv) < 1e9)) return false;  // not finite, or far outside
      const long long iu = static_cast<long long>(pu) + shift;                // truncation toward zero
      const long long iv = static_cast<long long>(pv);
      if (iu < 0 || iu >= colorWidth || iv < 0 || iv >= colorHeight) return false;
      *u = static_cast<int>(iu);
      *v = static_cast<int>(iv);
      return true;
    }
  };
  // "offset.txt" (offset_file.cpp).
  // The number list of one "offset" line: the comma-separated pieces between
  // the last "{" and the last "}" (from the start of the line without a "{", to
  // its end without a "}" behind it), each read like atof (a piece that is no
  // number, or empty as after a trailing comma, is 0; text behind a number is
  // ignored). Empty when a piece is not finite as a float.
  static std::vector<float> ParseOffsetList(const std::string& line);
  // Applies a parsed list (at least 7 values, value 6 exactly 1, every used
  // value finite and in range) to corrections; false and nothing changed
  // otherwise.
  static bool ApplyOffsetList(const std::vector<float>& values, RegistrationCorrections* corrections);
  // Opens "offset.txt" in dir for reading, but only when it is a regular file
  // (or a link to one): opening a named pipe or a device of that name would
  // block until something writes to it, and the stream start with it. True
  // when in is open.
  static bool OpenOffsetFile(const std::string& dir, std::ifstream* in);
  // Reads "offset.txt" in dir: the list of its last line containing "offset".
  // False, with corrections unchanged, when the file is missing, is not a
  // regular file, is larger than 64 KiB (unread, with a line on standard
  // output) or holds no valid list.
  static bool ReadOffsetFile(const std::string& dir, RegistrationCorrections* corrections);
  // Mean of the centre 3x3 depth values above 10 (at least three of them), or
  // fallback, as a 16-bit value; count (optional) receives how many there were.
  static uint16_t CentreDistance(const uint16_t* depth, int width, int height, int fallback, int* count = nullptr);
  // Horizontal parallax shift for a centre distance.
  static int HorizontalShift(uint16_t mean, const RegistrationCorrections& corrections);
  // Writes every projected depth value (d >= 10) of count pixels into grid
  // (CV_16UC1 of the colour size), later pixels overwriting earlier ones, and
  // fills holes (< 10) around each written pixel. With viewBounds (xmin,
  // xmax, ymin, ymax) only rays inside them are projected. Returns the
  // bounding box of the cells it wrote (empty when it wrote none).
  static cv::Rect ScatterOnColorGrid(const uint16_t* depth, const float* rayX, const float* rayY, size_t count,
                                     const ColorProjection& projection, cv::Mat& grid,
                                     const float* viewBounds = nullptr);
  // cv::medianBlur with aperture 5 of grid into out (both CV_16UC1 of one
  // size), given that every non-zero cell of grid lies inside written: the
  // filter runs only over that box and the reach of the aperture, and the
  // rest of out, whose apertures see only zeros, is set to 0.
  static void MedianOfWrittenRegion(const cv::Mat& grid, const cv::Rect& written, cv::Mat& out);
  // The colour image converted from YUYV to BGR and undistorted with the
  // colour maps, into undistortedColor.
  void UndistortColor(const uint8_t* yuyv, int colorWidth, int colorHeight, cv::Mat& undistortedColor);
  // The same into a new buffer of colorWidth x colorHeight BGR pixels: the
  // colour output of the colour grid.
  std::unique_ptr<uint8_t[]> UndistortedColorCopy(const uint8_t* yuyv, int colorWidth, int colorHeight);
  // The projection for a depth image (its centre gives the parallax shift):
  // rotation, translation and corrections from the record and "offset.txt".
  void PrepareRegistration(const uint16_t* depthForCentre, int colorWidth, int colorHeight,
                           ColorProjection* projection) const;
  // Both return false, having stored nothing, when they cannot register.
  bool RegisterOnDepthGrid(uint8_t** color, uint16_t** depth, const uint8_t* yuyv, int colorWidth,
                           int colorHeight, int* width, int* height);
  bool RegisterOnColorGrid(uint8_t** color, uint16_t** depth, const uint8_t* yuyv, int colorWidth,
                           int colorHeight, int* width, int* height);
  // Members, in declared order.
  std::atomic<int> m_maxDistance{7500};
  std::atomic<int> m_minDistance{0};
  int m_width = 640;
  int m_height = 480;
  int m_scale = 1;
  std::atomic<bool> m_filterEnabled{true};
  bool m_initialised = false;
  std::atomic<int> m_flipMode{FLIP_NONE};
  CalibrationRecord m_calibration;
  int m_deviceType = 0;
  int m_streamMode = 0;
  cv::Mat m_depthMapX, m_depthMapY;
  cv::Mat m_colorMapX, m_colorMapY;
  std::unique_ptr<FilterParams> m_filterParams;  // made by the constructor
  std::string m_workDir;
  bool m_aligned = false;
  FrequencyParams m_freq1, m_freq2;
  // The per-pixel tables, one entry per pixel, row-major: null until Init
  // builds them, freed by ReleaseTables. The depth tables have
  // m_tableWidth x m_tableHeight entries, the colour rays the colour size of
  // m_calibration.
  std::unique_ptr<float[]> m_rayX;
  std::unique_ptr<float[]> m_rayY;
  std::unique_ptr<float[]> m_colorRayX;
  std::unique_ptr<float[]> m_colorRayY;
  std::unique_ptr<float[]> m_fittingOffset1;
  std::unique_ptr<float[]> m_fittingOffset2;
  std::unique_ptr<float[]> m_radialToZ;

  // Size of the per-pixel tables of the last successful Init (0 before it).
  // Differs from m_width/m_height only for the first model's single-frequency
  // mode, whose tables are 320x240. Conversions compare their size with these
  // before they touch a table.
  int m_tableWidth = 0;
  int m_tableHeight = 0;

  // The test build's own steps of Init and BuildUndistortMaps, defined in
  // that build only (testbuild_calibration.cpp; build_variant.h says when
  // they run). AdjustPresetIntrinsics replaces or halves the depth
  // intrinsics for the 320x240 modes; BuildProjection builds m_projection.
  static void AdjustPresetIntrinsics(int deviceType, int streamMode, CalibrationRecord& record, int width,
                                     int height);
  void BuildProjection(const CalibrationRecord& calibration, const IntrinsicsRecord& colorIntrinsics);

#ifdef KVAPI_TEST_BUILD
  // Depth pixel (column, row, depth) to colour pixel, row-major 4x4; built by
  // BuildUndistortMaps for the second model.
  float m_projection[16] = {};
  // Debug routines that no operation reaches (testbuild_routines.cpp).
  // An earlier colour-grid registration (registration.cpp), and its
  // projection: its own default pose and near-range shift rule, its
  // parameters printed.
  void RegisterOnColorGridEarly(uint8_t** color, uint16_t** depth, const uint8_t* yuyv, int colorWidth,
                                int colorHeight, int* width, int* height);
  ColorProjection EarlyColorProjection(const uint16_t* depth, int colorWidth, int colorHeight) const;
  // Colour onto the 640x480 depth grid through m_projection; the depth buffer
  // (640x480) receives the undistorted depth. Outputs untouched when it cannot run.
  void RegisterByProjectionMatrix(uint8_t** color, uint16_t** depth, const uint8_t* yuyv, int colorWidth,
                                  int colorHeight, int* width, int* height);
  void UndistortColorImage(const uint8_t* in, int width, int height, uint8_t* out, bool depthIntrinsics);
  // The writers put plain file names (no path separator, "..", colon or
  // control character) into the working directory and refuse others.
  void WriteRawDepth(const uint16_t* depth, const std::string& fileName);
  void WritePointCloudPly(const float* xyz, const std::string& baseName);
  void SaveDepthAndPointCloud(const uint16_t* depth, const std::string& baseName);
  // Number of the next PLY file.
  int m_plyCounter = 0;
#endif

 private:
  // What no interface names: tables derived from the public ones, working
  // images, and the steps that only the registration itself takes.

  // The fitting offsets of both frequencies truncated to whole millimetres,
  // one word per pixel: m_fittingOffset1's in the low 16 bits, m_fittingOffset2's
  // in the high 16 bits (signed), same index as m_fittingOffset1. Built by
  // Init; null when an offset does not fit 16 bits (the plain loops then run).
  std::unique_ptr<int32_t[]> m_packedFitting;
  // Working images of the registration, kept between calls so that a frame
  // does not fault in fresh pages for them; used only under s_libraryMutex.
  cv::Mat m_registrationBgr;
  cv::Mat m_registrationGrid;
  cv::Rect m_registrationGridWritten;  // the only cells of the grid that may be non-zero
  cv::Mat m_registrationDepth;
  cv::Mat m_registrationOnDepthGrid;
  cv::Mat m_registrationPairsBgr;
  std::vector<uint32_t> m_registrationTargets;
  std::vector<uint8_t> m_registrationPairs;
  // The undistortion maps rounded once at Init to the source pixel that a
  // nearest-neighbour remap takes (CV_16SC2: column, row; outside the image
  // means the constant border). cv::remap gives the same bytes with them as
  // with the float maps, and a look-up reads 4 bytes instead of 8.
  cv::Mat m_depthMapNearest;
  cv::Mat m_colorMapNearest;
  // The colour image is converted and undistorted in stripes of
  // kColorStripeRows output rows, each just after the source rows it reads,
  // while they are still in cache. Stripe s reads source rows below
  // m_colorStripeSourceRows[s] only; the limits never decrease. Built with
  // the colour maps.
  static constexpr int kColorStripeRows = 32;
  std::vector<int> m_colorStripeSourceRows;
  static std::vector<int> StripeSourceRows(const cv::Mat& nearest, int stripeRows);
  // The undistorted depth view as ray bounds (xmin, xmax, ymin, ymax) from
  // the depth intrinsics, at 640x480.
  void DepthViewBounds(float* bounds) const;
  // The depth grid's colour, in two steps. Only the colour pixels that
  // depth pixels land on are needed, so rather than converting and
  // undistorting the whole colour image, each landing pixel of the 640x480
  // depth image is followed through the rounded colour map to its source
  // pixel (the nearest-neighbour look-up of cv::remap: none outside the
  // image), and the YUYV pair holding that source pixel is gathered into
  // m_registrationPairs, its depth pixel into m_registrationTargets;
  // GatherLandingPairs returns how many there are. ConvertGatheredPairs
  // converts them in one cv::cvtColor call and writes each into registered
  // (640x480 BGR, black elsewhere): the bytes of the undistorted BGR image at
  // the landing pixels.
  size_t GatherLandingPairs(const uint16_t* depth, const ColorProjection& projection, const float* viewBounds,
                            const uint8_t* yuyv, int colorWidth, int colorHeight);
  void ConvertGatheredPairs(size_t found, cv::Mat& registered);
  // True when Init ran for the second model at 640x480 and the maps exist,
  // the colour maps at colorWidth x colorHeight.
  bool RegistrationReady(int colorWidth, int colorHeight) const;
  // The colour camera's pose for the projection: the record's rotation and
  // translation when it has colour intrinsics and a usable rotation, else the
  // given defaults; the corrections from the record (fromRecord) and, once
  // Init saw "offset.txt", from the file (active); the rotation corrected by
  // active's rotation-vector deltas; and the colour intrinsics (built-in ones
  // for zero or non-finite values). Fills r, t, fx, fy, cx and cy.
  void SelectColorPose(const double* defaultRotation, const double* defaultTranslation,
                       ColorProjection* projection, RegistrationCorrections* fromRecord,
                       RegistrationCorrections* active) const;
};

}  // namespace kvapi
