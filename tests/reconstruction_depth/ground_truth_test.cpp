// Scenes of known geometry through the simulated camera's encoder and back
// through RawToDepth and RawToIR: the library must hand back the scene.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "depth_test_support.h"
#include "kvsim/scene.h"

using namespace depthtest;

namespace {

struct Case {
  const char* name;
  int device, mode, width, height;
  int tolerance;  // mm: dual frequency exact, single frequency within 1 mm
};

kvsim::RenderedScene Render(const Camera& c, double tiltDeg, double yawDeg) {
  kvsim::BoxScene scene;
  scene.length = 420;
  scene.width = 310;
  scene.height = 230;
  scene.yaw_deg = yawDeg;
  scene.offset_x = 60;
  scene.offset_y = -40;
  scene.camera_height = 1450;
  scene.tilt_deg = tiltDeg;
  return kvsim::render_scene(scene, kvsim::pinhole_camera(Intrinsics(c)));
}

// Compares rows 2.. with the scene; rows 0 and 1 must be 0.
::testing::AssertionResult MatchesScene(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, int w,
                                        int h, int tolerance) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size();
  int bad = 0;
  std::ostringstream first;
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const size_t p = static_cast<size_t>(i) * w + j;
      const int expected = i < 2 ? 0 : want[p];
      if (std::abs(int(got[p]) - expected) > tolerance) {
        if (bad++ < 5) first << " (" << i << "," << j << ") got " << got[p] << " want " << expected << ";";
      }
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " pixels differ:" << first.str();
}

class GroundTruth : public ::testing::TestWithParam<Case> {};

TEST_P(GroundTruth, FloorAndBoxComeBackAsRendered) {
  const Case& k = GetParam();
  TempWorkDir dir;
  const Camera cam = OffCentreCamera(k.device, k.mode, k.width, k.height);
  kvtest::OwnedImpl owned;
  kvapi::ReconstructionImpl& impl = owned.impl;
  InitOrFail(impl, cam, NeutralCalibration(cam));
  impl.SetFilterEnabled(false);
  const kvsim::TofEncoder encoder(EncoderConfig(cam));

  for (double tilt : {0.0, 12.0}) {
    SCOPED_TRACE(testing::Message() << "tilt " << tilt);
    const kvsim::RenderedScene scene = Render(cam, tilt, 23.0);
    ASSERT_EQ(scene.depth.size(), static_cast<size_t>(k.width) * k.height) << "renderer produced no image";
    const std::vector<uint16_t> raw = encoder.encode(scene.depth, scene.ir);
    ASSERT_EQ(raw.size(), encoder.frame_samples());

    const std::vector<uint16_t> depth = Depth(impl, raw, k.width, k.height);
    EXPECT_TRUE(MatchesScene(depth, scene.depth, k.width, k.height, k.tolerance));

    // Infrared: twice the encoded base level (the rendered level rounded down to even).
    std::vector<uint16_t> ir(scene.ir.size(), 0xFFFF);
    ASSERT_EQ(impl.RawToIR(raw.data(), ir.data(), k.width, k.height), 0);
    std::vector<uint16_t> want(scene.ir.size());
    for (size_t p = 0; p < want.size(); ++p) want[p] = static_cast<uint16_t>(scene.ir[p] & ~1u);
    EXPECT_TRUE(MatchesScene(ir, want, k.width, k.height, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, GroundTruth,
    ::testing::Values(Case{"FirstDual640", kvapi::MIREL, kvapi::KV_TOF_D, 640, 480, 0},
                      Case{"FirstDual320", kvapi::MIREL, kvapi::KV_TOF_D, 320, 240, 0},
                      Case{"FirstSingle320", kvapi::MIREL, kvapi::KV_TOF_S, 320, 240, 1},
                      Case{"SecondDual640", kvapi::OSKEN_TOF, kvapi::KV_TOF_D, 640, 480, 0},
                      Case{"SecondDual320", kvapi::OSKEN_TOF, kvapi::KV_TOF_D, 320, 240, 0},
                      Case{"SecondSingle320", kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 320, 240, 1},
                      Case{"SecondSingle640", kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 640, 480, 1},
                      // Device type 2 converts like the first model.
                      Case{"TypeTwoDual640", 2, kvapi::KV_TOF_D, 640, 480, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The flip mode mirrors the roles inside each block and the per-pixel tables;
// with an off-centre principal point a wrongly mirrored table shows as depth
// errors. A mode outside 0..3 reads as 0.
TEST(GroundTruthFlip, EveryFlipModeDecodesItsOwnReadOut) {
  TempWorkDir dir;
  for (const int mode : {kvapi::KV_TOF_D, kvapi::KV_TOF_S}) {
    const int w = mode == kvapi::KV_TOF_D ? 640 : 320, h = mode == kvapi::KV_TOF_D ? 480 : 240;
    const Camera cam = OffCentreCamera(kvapi::MIREL, mode, w, h);
    kvtest::OwnedImpl owned;
    kvapi::ReconstructionImpl& impl = owned.impl;
    InitOrFail(impl, cam, NeutralCalibration(cam));
    impl.SetFilterEnabled(false);
    const kvsim::RenderedScene scene = Render(cam, 8.0, 40.0);
    for (int flip : {0, 1, 2, 3, 7, -1}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " flip " << flip);
      const kvsim::TofEncoder encoder(EncoderConfig(cam, flip >= 0 && flip <= 3 ? flip : 0));
      const std::vector<uint16_t> raw = encoder.encode(scene.depth, scene.ir);
      impl.SetFlipMode(flip);
      EXPECT_TRUE(MatchesScene(Depth(impl, raw, w, h), scene.depth, w, h, mode == kvapi::KV_TOF_D ? 0 : 1));
    }
    // A read-out decoded with the wrong flip mode does not come back.
    const kvsim::TofEncoder mirrored(EncoderConfig(cam, kvapi::FLIP_HORIZONTAL));
    impl.SetFlipMode(kvapi::FLIP_NONE);
    EXPECT_FALSE(MatchesScene(Depth(impl, mirrored.encode(scene.depth, scene.ir), w, h), scene.depth, w, h, 1));
  }
}

}  // namespace
