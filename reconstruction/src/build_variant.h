// What the test build (kvreconstructiontest, compiled with KVAPI_TEST_BUILD)
// does differently from kvreconstruction, as one table of constants. The
// algorithms read kBuild with ordinary `if constexpr`, so each difference is
// written once here and the sources hold no other test for the build.
//
// Where the interface itself differs, the preprocessor still decides: the
// three extra operations and the two-argument ApplyFilter
// (kvapi/Reconstruction.h, ReconstructionImpl.h), the 12-word FilterParams
// record (filter_params.h), the test build's own members and routines
// (ReconstructionImpl.h, testbuild_*.cpp) and its debug window, which links
// the OpenCV window module (registration.cpp). A few routines of the test
// build are declared in both builds and defined only in the test build's
// sources; the other build reaches them only from branches that `if
// constexpr` discards.
#pragma once

namespace kvapi {

struct BuildVariant {
  // GetVersion: "v" major.minor.patch.build, then the build stamp.
  int versionMajor = 1, versionMinor = 7, versionPatch = 2, versionBuild = 0;
  const char* versionStamp = "_202302161730";

  // Init: CorrectIntrinsics doubles or halves implausible depth intrinsics;
  // the test build applies its presets' 320x240 rules instead
  // (AdjustPresetIntrinsics).
  bool presetIntrinsicsRules = false;
  // Init writes "paraments_calib" + serial + ".txt".
  bool writesCalibrationFile = true;
  // BuildRayTables: iterations of the distortion inversion for the first
  // model (the second model takes 4, the colour camera 20 in both builds).
  int firstModelRayIterations = 1;
  // BuildUndistortMaps: the colour maps from the built-in colour intrinsics
  // whatever the record holds, and the 4x4 projection matrix m_projection.
  bool colorMapsFromBuiltInIntrinsics = false;
  bool buildsProjectionMatrix = false;

  // RawToDepth: the first model's temperature drift from the built-in
  // polynomials whatever the record holds.
  bool firstModelBuiltInDrift = false;
  // The amplitude threshold is halved at 320x240 only in the two known
  // stream modes (the release halves at that size in any mode).
  bool thresholdHalvedOnlyInKnownModes = false;
  // The vector form of the depth loops; without it the plain loops run.
  bool vectorDepthLoops = true;
  // Console output: progress and the centre pixel's depth from RawToDepth,
  // the "offset.txt" parameters from the registration.
  bool debugOutput = false;

  // DepthToPointCloud: the first point cloud after a registration uses
  // pinhole rays (and clears the flag); otherwise always the ray tables.
  bool pinholeRaysAfterRegistration = true;

  // Filters: code 32 runs the gradient test instead of the neighbour
  // difference; SetFilterParams for code 8 takes speckle_size first (as
  // GetFilterParams answers) instead of speckle_max_diff.
  bool gradientForNeighborDiff = false;
  bool speckleSizeFirst = false;

  // RegisterDepthColor: onto the depth grid when the caller asks for 640
  // columns (otherwise always the colour grid), and whether the colour grid
  // projects only rays inside the undistorted depth view.
  bool registersOnDepthGrid = true;
  bool colorGridViewTest = false;
};

// The test build: the release's table with these changes.
constexpr BuildVariant TestBuildVariant() {
  BuildVariant v;
  v.versionMajor = 0;
  v.versionMinor = 1;
  v.versionPatch = 6;
  v.versionBuild = 8;
  v.versionStamp = "_202212291037";
  v.presetIntrinsicsRules = true;
  v.writesCalibrationFile = false;
  v.firstModelRayIterations = 20;
  v.colorMapsFromBuiltInIntrinsics = true;
  v.buildsProjectionMatrix = true;
  v.firstModelBuiltInDrift = true;
  v.thresholdHalvedOnlyInKnownModes = true;
  v.vectorDepthLoops = false;  // the plain loops print the centre pixel as they pass it
  v.debugOutput = true;
  v.pinholeRaysAfterRegistration = false;
  v.gradientForNeighborDiff = true;
  v.speckleSizeFirst = true;
  v.registersOnDepthGrid = false;
  v.colorGridViewTest = true;
  return v;
}

#ifdef KVAPI_TEST_BUILD
inline constexpr BuildVariant kBuild = TestBuildVariant();
#else
inline constexpr BuildVariant kBuild = BuildVariant();
#endif

}  // namespace kvapi
