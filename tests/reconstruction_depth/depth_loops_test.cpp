// The vector form of the depth loops (baseline and AVX2 instruction sets)
// against the plain per-row form: byte for byte the same depth image for
// every camera model, stream mode, size and flip, on neutral and calibrated
// records, over frames that reach every branch (a real scene, the scene with
// noise, random phases and amplitudes, saturated samples, samples beyond
// 10 bits, silent blocks).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "depth_test_support.h"
#include "kvsim/scene.h"

using namespace depthtest;
using Loops = kvapi::ReconstructionImpl::DepthLoops;

namespace {

struct Case {
  const char* name;
  int device, mode, width, height;
  bool scene;  // a renderable camera: the frames include an encoded scene
};

// Every mode the cameras run, the second model's dual mode, widths that are
// not a multiple of the vector width, one narrower than the widest vector and
// one narrower than any.
const Case kCases[] = {
    {"first_dual_640", kvapi::MIREL, kvapi::KV_TOF_D, 640, 480, true},
    {"first_dual_320", kvapi::MIREL, kvapi::KV_TOF_D, 320, 240, true},
    {"first_single_320", kvapi::MIREL, kvapi::KV_TOF_S, 320, 240, true},
    {"type2_dual_640", 2, kvapi::KV_TOF_D, 640, 480, false},
    {"second_dual_640", kvapi::OSKEN_TOF, kvapi::KV_TOF_D, 640, 480, true},
    {"second_single_640", kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 640, 480, true},
    {"second_single_320", kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 320, 240, true},
    {"first_dual_width_100", kvapi::MIREL, kvapi::KV_TOF_D, 100, 36, false},
    {"second_single_width_37", kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 37, 10, false},
    {"first_dual_width_12", kvapi::MIREL, kvapi::KV_TOF_D, 12, 10, false},
    {"first_dual_width_6", kvapi::MIREL, kvapi::KV_TOF_D, 6, 8, false},
};

enum class Record { kNeutral, kCalibrated, kWideFitting, kOtherFrequencies };

// A camera's record: neutral, or with every correction in use (wiggling,
// fitting surface, temperature polynomials, global and depth offsets, scale
// factors), or with fitting offsets too large for 16 bits, or with the
// frequencies replaced (60 and 90 MHz: other ranges and unwrapping quotients).
kvapi::CalibrationRecord MakeRecord(const Camera& cam, Record kind) {
  kvapi::CalibrationRecord cal = NeutralCalibration(cam);
  if (kind == Record::kNeutral) return cal;
  cal.wigglingError80Count = 94;
  cal.wigglingError100Count = 17;
  for (int k = 0; k < 94; ++k) cal.wigglingError80[k] = 6.3f * std::sin(k * 0.0668f);
  for (int k = 0; k < 17; ++k) cal.wigglingError100[k] = -4.7f * std::cos(k * 0.37f);
  const float fit80[6] = {0.37f, 0.11f, -0.215f, 0.031f, 0.0105f, -0.021f};
  const float fit100[6] = {-0.52f, -0.07f, 0.115f, 0.017f, -0.0095f, 0.013f};
  std::copy(fit80, fit80 + 6, cal.fitting80);
  std::copy(fit100, fit100 + 6, cal.fitting100);
  if (kind == Record::kWideFitting) cal.fitting80[0] = 400.f;  // 40 m everywhere
  const float t80[4] = {3.1e-8f, 1.5e-5f, 0.0027f, 0.09f};
  const float t100[4] = {-8.1e-8f, 1.7e-5f, 0.0055f, 0.17f};
  std::copy(t80, t80 + 4, cal.tempOffset80);
  std::copy(t100, t100 + 4, cal.tempOffset100);
  cal.globalOffset80 = 0.0213f;
  cal.globalOffset100 = -17.25f;
  cal.depthOffset = 7.5f;
  cal.otherOffset5Count = 4;
  cal.otherOffset5[0] = 0.f;  // the mode's own frequencies
  cal.otherOffset5[1] = 0.f;
  cal.otherOffset5[2] = 1.0113f;
  cal.otherOffset5[3] = 0.9931f;
  if (kind == Record::kOtherFrequencies) {
    cal.otherOffset5[0] = 60.f;
    cal.otherOffset5[1] = 90.f;
  }
  return cal;
}

// Frames for a case: the encoded scene, the scene with noise, and random
// samples with saturated, out-of-range and silent blocks.
std::vector<std::vector<uint16_t>> Frames(const Case& k, const Camera& cam, int flip) {
  std::vector<std::vector<uint16_t>> frames;
  std::mt19937 rng(1234u + static_cast<unsigned>(flip) * 7u + static_cast<unsigned>(k.width));
  const size_t samples = kvsim::raw_frame_samples(k.mode, k.width, k.height);
  if (k.scene) {
    kvsim::BoxScene scene;
    scene.yaw_deg = 17;
    scene.tilt_deg = 9;
    const kvsim::RenderedScene r = kvsim::render_scene(scene, kvsim::pinhole_camera(Intrinsics(cam)));
    frames.push_back(kvsim::TofEncoder(EncoderConfig(cam, flip)).encode(r.depth, r.ir));
    std::vector<uint16_t> noisy = frames.back();
    std::uniform_int_distribution<int> noise(-4, 4);
    for (auto& v : noisy) v = static_cast<uint16_t>(std::min(1022, std::max(0, v + noise(rng))));
    frames.push_back(std::move(noisy));
  }
  std::vector<uint16_t> random(samples);
  std::uniform_int_distribution<int> sample(0, 1023), pick(0, 999), wide(1024, 65535);
  for (auto& v : random) {
    const int p = pick(rng);
    v = static_cast<uint16_t>(p < 6 ? 1023 : (p < 9 ? wide(rng) : (p < 10 ? 0 : sample(rng))));
  }
  // Silent blocks: four equal samples (no phase, zero amplitude).
  for (size_t s = 0; s + 4 * k.width < samples; s += 4 * k.width * 3 + 10) {
    random[s] = random[s + 1] = random[s + 2 * k.width] = random[s + 2 * k.width + 1] = 700;
  }
  frames.push_back(std::move(random));
  return frames;
}

// Index and values of the first difference, and how many pixels differ.
::testing::AssertionResult SameBytes(const std::vector<uint16_t>& plain, const std::vector<uint16_t>& vec) {
  if (plain.size() != vec.size()) return ::testing::AssertionFailure() << "sizes " << plain.size() << " " << vec.size();
  size_t differ = 0, first = 0;
  for (size_t p = 0; p < plain.size(); ++p) {
    if (plain[p] != vec[p] && differ++ == 0) first = p;
  }
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differ << " pixels differ, first at " << first << ": plain " << plain[first]
                                       << ", vector " << vec[first];
}

class DepthLoops : public ::testing::TestWithParam<Case> {};

TEST_P(DepthLoops, VectorFormsGiveThePlainFormsBytes) {
  const Case& k = GetParam();
  TempWorkDir dir;
  const Camera cam = OffCentreCamera(k.device, k.mode, k.width, k.height);
  std::vector<Loops> forms;
  for (Loops form : {Loops::kVectorBaseline, Loops::kVectorAvx2, Loops::kVectorAvx512, Loops::kAuto}) {
    if (kvapi::ReconstructionImpl::DepthLoopsAvailable(form)) forms.push_back(form);
  }

  for (Record record : {Record::kNeutral, Record::kCalibrated, Record::kWideFitting, Record::kOtherFrequencies}) {
    kvtest::OwnedImpl owned;
    kvapi::ReconstructionImpl& impl = owned.impl;
    InitOrFail(impl, cam, MakeRecord(cam, record));
    impl.SetFilterEnabled(false);
    for (int flip = 0; flip < 4; ++flip) {
      impl.SetFlipMode(flip);
      const auto frames = Frames(k, cam, flip);
      for (size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "record " << static_cast<int>(record) << ", flip " << flip << ", frame "
                                        << n);
        impl.m_depthLoops = Loops::kPlain;
        const std::vector<uint16_t> plain = Depth(impl, frames[n], k.width, k.height);
        for (Loops form : forms) {
          impl.m_depthLoops = form;
          EXPECT_TRUE(SameBytes(plain, Depth(impl, frames[n], k.width, k.height))) << "form " << static_cast<int>(form);
        }
      }
    }
  }
}

// The comparison means something only when the frames reach the branches:
// the plain form's output of the calibrated first-model dual frame holds
// valid depths, saturated pixels and rejected pixels.
TEST(DepthLoopsCoverage, FramesReachValidSaturatedAndRejectedPixels) {
  TempWorkDir dir;
  const Case& k = kCases[0];
  const Camera cam = OffCentreCamera(k.device, k.mode, k.width, k.height);
  kvtest::OwnedImpl owned;
  InitOrFail(owned.impl, cam, MakeRecord(cam, Record::kCalibrated));
  owned.impl.SetFilterEnabled(false);
  owned.impl.m_depthLoops = Loops::kPlain;
  size_t valid = 0, saturated = 0, rejected = 0;
  for (const auto& frame : Frames(k, cam, 0)) {
    const std::vector<uint16_t> depth = Depth(owned.impl, frame, k.width, k.height);
    for (size_t p = 2 * k.width; p < depth.size(); ++p) {
      valid += depth[p] > 1;
      saturated += depth[p] == 1;
      rejected += depth[p] == 0;
    }
  }
  EXPECT_GT(valid, 200000u);
  EXPECT_GT(saturated, 1000u);
  EXPECT_GT(rejected, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DepthLoops, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
