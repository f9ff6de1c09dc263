// The one implementation of kvapi::Reconstruction.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "filter_params.h"
#include "kvapi/Reconstruction.h"

namespace kvapi {

// Serialises initialisation and conversion (never recursive).
extern std::mutex s_libraryMutex;
// Set to 1 by Init once "offset.txt" could be opened; never cleared.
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
  float wigglingTable[256] = {};
  float mmPerRadian = 0.f;
  std::string serialNumber;
  float scale = 1.0f;
};

class ReconstructionImpl final : public Reconstruction {
 public:
  ReconstructionImpl();

  void GetVersion(std::string& version) override;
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
  void ApplyFilter(uint16_t* depth, int filterType, int width, int height) override;
  void SetFilterParams(int filterType, float* values, int count) override;
  void GetFilterParams(int filterType, float* values, int* count) override;
  void GetFilterList(int* list, int* count, bool* flag) override;
  void WriteCalibration(std::stringstream& out, CalibrationRecord calibration) override;
  void Undistort(const void* src, int width, int height, void* dst, bool depthGrid) override;

  // ---- initialisation, ray tables, undistortion (init.cpp, rays.cpp) ----
  int ReleaseTables();
  void CorrectIntrinsics(int deviceType, CalibrationRecord& record, int width, int height);
  void BuildRayTables(float* x, float* y, IntrinsicsRecord intrinsics, int selector);
  void BuildUndistortMaps(CalibrationRecord calibration);
  // Writes "paraments_calib" + serial + ".txt" into m_workDir (calibration_text.cpp).
  void WriteCalibrationFile(int deviceType, int streamMode);
  // True when the serial number can go into a file name: no path separator,
  // no drive colon, no "..", no NUL or other control character.
  static bool IsSafeSerialNumber(const std::string& serial);
  // A record's count limited to 0 ... limit.
  static int ClampCount(int count, int limit);
  static constexpr int kMaxWigglingValues = 128;      // each value is stored twice
  static constexpr int kMaxOtherOffsetValues = 256;   // otherOffset4, otherOffset5
  static constexpr long long kMaxTablePixels = 4096LL * 4096;  // largest depth image Init accepts

  // ---- raw to depth, infrared, point cloud, filters ----

  // ---- colour-coded depth, registration ----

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
  FilterParams* m_filterParams;
  std::string m_workDir;
  bool m_aligned = false;
  FrequencyParams m_freq1, m_freq2;
  float* m_rayX = nullptr;
  float* m_rayY = nullptr;
  float* m_colorRayX = nullptr;
  float* m_colorRayY = nullptr;
  float* m_fittingOffset1 = nullptr;
  float* m_fittingOffset2 = nullptr;
  float* m_radialToZ = nullptr;

  // Size of the per-pixel tables of the last successful Init (0 before it).
  // Differs from m_width/m_height only for the first model's single-frequency
  // mode, whose tables are 320x240. Conversions compare their size with these
  // before they touch a table.
  int m_tableWidth = 0;
  int m_tableHeight = 0;
};

}  // namespace kvapi
