// The simulated camera streams through the vendor-library camera: its
// buffers, assembled into a raw phase frame and decoded with the calibration
// record from its EEPROM, give back the scene's depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include <opencv2/core.hpp>

#include "kvapi/Reconstruction.h"
#include "kvcommon/raw_phase_frame.h"
#include "platform_test_util.h"

namespace {

using namespace platform_test;
using vt3::platform::sonix_windows_camera;
using vt3::platform::stream_format;

struct stream_case {
  sonixsim::model kind;
  int depth_width;
  int depth_height;
};

// The calibration record the reconstruction library takes, from the
// camera's ParamentsCalib (the fields the simulator's record carries).
kvapi::CalibrationRecord to_record(const ParamentsCalib& c, int w, int h) {
  kvapi::CalibrationRecord r;
  r.frequency1 = 80000000;
  r.frequency2 = 100000000;
  r.serialNumber = c.serialnumber();
  r.depth.fx = c.cameramatrix().fx();
  r.depth.fy = c.cameramatrix().fy();
  r.depth.cx = c.cameramatrix().cx();
  r.depth.cy = c.cameramatrix().cy();
  r.depth.width = w;
  r.depth.height = h;
  r.globalOffset80 = static_cast<float>(c.globaloffset80());
  r.globalOffset100 = static_cast<float>(c.globaloffset100());
  r.wigglingStep = 0.01f;
  for (int i = 0; i < c.fitting80_size() && i < 6; ++i) r.fitting80[i] = c.fitting80(i);
  for (int i = 0; i < c.fitting100_size() && i < 6; ++i) r.fitting100[i] = c.fitting100(i);
  for (int i = 0; i < c.tempoffset80_size() && i < 4; ++i) r.tempOffset80[i] = c.tempoffset80(i);
  for (int i = 0; i < c.tempoffset100_size() && i < 4; ++i) r.tempOffset100[i] = c.tempoffset100(i);
  r.depthOffset = c.depthoffset();
  return r;
}

class SimulatedStream : public ::testing::TestWithParam<stream_case> {
 protected:
  void SetUp() override {
    cv::setNumThreads(0);  // OpenCV's worker pool is not instrumented for ThreadSanitizer
    vt3::platform::set_sleep_hook(&counting_sleep);
    const stream_case& p = GetParam();
    sonixsim::camera_config config;
    config.kind = p.kind;
    config.frame_interval_us = 2000;
    config.scene.box_present = true;
    // Lower than the floor ring where the distance along the ray is exactly
    // one 100 MHz range (1500 mm), which the library reports as 0 by design.
    config.scene.camera_height = 1150;
    config.scene.offset_x = 160;  // off centre, so a mirror shows
    config.scene.offset_y = -90;
    config.scene.yaw_deg = 20;
    sonixsim::attach(config);
    cam = std::make_unique<sonix_windows_camera>(0x2222, p.kind == sonixsim::model::dual ? 0x6666 : 0x7777);
    ASSERT_EQ(cam->open_device(), 0);
    const stream_format none;
    ASSERT_EQ(cam->set_format({2u * p.depth_width, 2u * p.depth_height, 1}, none, none, none), 0);
    ASSERT_EQ(cam->mode_width, 2u * p.depth_width);
    sink.keep = true;
  }
  void TearDown() override {
    cam->stop();
    cam.reset();
    sonixsim::detach();
    vt3::platform::set_sleep_hook(nullptr);
  }

  bool dual() const { return GetParam().kind == sonixsim::model::dual; }

  // Streams until a complete frame has arrived; returns the unpacked raw frame.
  std::vector<uint16_t> stream_one_frame() {
    {
      std::lock_guard<std::mutex> lock(sink.m);
      sink.frames.clear();
      sink.sizes.clear();
    }
    cam->start(&sink);
    const size_t needed = dual() ? 4 : 1;
    EXPECT_TRUE(sink.wait_for_count(needed));
    cam->stop();
    const size_t sub = kvcommon::rawframe::SubImageSamples(GetParam().depth_width, GetParam().depth_height);
    std::vector<uint16_t> raw(sub * needed, 0);
    std::map<int, const std::vector<uint8_t>*> by_index;
    std::lock_guard<std::mutex> lock(sink.m);
    for (const auto& b : sink.frames) {
      EXPECT_EQ(b.size(), sub * kvcommon::rawframe::kPackedSampleBytes);
      int index = 0;
      if (dual()) {
        const uint16_t id = kvcommon::rawframe::ReadPhaseId(b.data());
        index = kvcommon::rawframe::SubImageOfPhaseId(id);
        EXPECT_GE(index, 0) << id;
        index = std::max(index, 0);
      }
      by_index[index] = &b;
    }
    EXPECT_EQ(by_index.size(), needed);
    for (const auto& [index, b] : by_index) {
      uint16_t* out = &raw[index * sub];
      for (size_t k = 0; k < sub; ++k) {
        const uint8_t* packed = &(*b)[k * kvcommon::rawframe::kPackedSampleBytes];
        out[k] = kvcommon::rawframe::UnpackSample(packed);
      }
    }
    return raw;
  }

  std::vector<uint16_t> decode(const std::vector<uint16_t>& raw, int flip_mode) {
    const stream_case& p = GetParam();
    // The record in the camera's EEPROM (what a finished download delivers).
    ParamentsCalib calib;
    const auto bytes = sonixsim::calibration_record(p.kind, p.depth_width);
    EXPECT_TRUE(calib.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    kvapi::Reconstruction* lib = kvapi::Reconstruction::CreateInstance();
    EXPECT_EQ(lib->Init(kvapi::MIREL, dual() ? kvapi::KV_TOF_D : kvapi::KV_TOF_S,
                        to_record(calib, p.depth_width, p.depth_height), p.depth_width, p.depth_height),
              0);
    lib->SetFilterEnabled(false);
    lib->SetFlipMode(flip_mode);
    uint16_t* depth = nullptr;
    lib->RawToDepth(raw.data(), &depth, p.depth_width, p.depth_height);
    std::vector<uint16_t> out(depth, depth + static_cast<size_t>(p.depth_width) * p.depth_height);
    delete[] depth;
    return out;
  }

  void expect_scene_depth(const std::vector<uint16_t>& depth) {
    const stream_case& p = GetParam();
    const std::vector<uint16_t> truth = sonixsim::scene_depth(p.depth_width, p.depth_height);
    ASSERT_EQ(depth.size(), truth.size());
    size_t mismatches = 0;
    size_t box_pixels = 0;
    for (int i = 2; i < p.depth_height; ++i) {
      for (int j = 0; j < p.depth_width; ++j) {
        const size_t k = static_cast<size_t>(i) * p.depth_width + j;
        // Dual frequency decodes exactly, single frequency within 1 mm.
        const int tolerance = dual() ? 0 : 1;
        if (std::abs(depth[k] - truth[k]) > tolerance && ++mismatches < 12) {
          ADD_FAILURE() << "pixel " << i << "," << j << ": " << depth[k] << " != " << truth[k];
        }
        if (truth[k] != 0 && truth[k] < 1400) ++box_pixels;
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(box_pixels, 100u);  // the box is in view
  }

  scoped_workdir workdir;
  frame_sink sink;
  std::unique_ptr<sonix_windows_camera> cam;
};

TEST_P(SimulatedStream, DecodedDepthIsTheScenesDepth) {
  expect_scene_depth(decode(stream_one_frame(), kvapi::FLIP_NONE));
}

TEST_P(SimulatedStream, FlipsMirrorTheImage) {
  const std::vector<uint16_t> straight = decode(stream_one_frame(), kvapi::FLIP_NONE);
  ASSERT_EQ(cam->set_flip_ver(1), 0);
  ASSERT_EQ(cam->set_flip_hor(1), 0);
  const std::vector<uint16_t> flipped = decode(stream_one_frame(), kvapi::FLIP_BOTH);
  expect_scene_depth(flipped);
  const int w = GetParam().depth_width;
  const int h = GetParam().depth_height;
  // Away from the rows the library never computes, the flipped image is the
  // straight image turned by 180 degrees.
  for (int i = 2; i < h - 2; i += 7) {
    for (int j = 0; j < w; j += 5) {
      ASSERT_EQ(flipped[static_cast<size_t>(i) * w + j], straight[static_cast<size_t>(h - 1 - i) * w + (w - 1 - j)]);
    }
  }
  EXPECT_NE(flipped, straight);
}

TEST_P(SimulatedStream, ExposureScalesTheSignal) {
  auto spread = [&](const std::vector<uint16_t>& raw) {
    // Mean amplitude of the first sub-image's pixel blocks: |(s0 - s2, s1 - s3)|.
    const int w2 = 2 * GetParam().depth_width;
    const int h2 = 2 * GetParam().depth_height;
    double sum = 0;
    for (int r = 8; r < h2; r += 2) {
      for (int c = 0; c < w2; c += 2) {
        const double i = raw[r * w2 + c] - raw[(r + 1) * w2 + c + 1];
        const double q = raw[(r + 1) * w2 + c] - raw[r * w2 + c + 1];
        sum += std::sqrt(i * i + q * q);
      }
    }
    return sum;
  };
  cam->set_exposure(32);
  const double full = spread(stream_one_frame());
  cam->set_exposure(8);
  const std::vector<uint16_t> dim = stream_one_frame();
  // A quarter of the exposure, about a quarter of the signal (the encoder
  // picks integer sample pairs, so not exactly), and next to none at 0.
  const double ratio = spread(dim) / full;
  EXPECT_GT(ratio, 0.2);
  EXPECT_LT(ratio, 0.4);
  cam->set_exposure(0);
  EXPECT_LT(spread(stream_one_frame()) / full, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Cameras, SimulatedStream,
                         ::testing::Values(stream_case{sonixsim::model::dual, 320, 240},
                                           stream_case{sonixsim::model::dual, 640, 480},
                                           stream_case{sonixsim::model::single, 320, 240}),
                         [](const auto& info) {
                           return std::string(info.param.kind == sonixsim::model::dual ? "dual" : "single") +
                                  std::to_string(info.param.depth_width);
                         });

}  // namespace
