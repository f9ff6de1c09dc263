// The public SDK on the simulated second-model camera: the camera on the
// simulated USB bus, the host layer pointed at it, a context with the device,
// a pipeline, and a way to collect the next frames of the wanted streams.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "libvantrel3.h"
#include "oskencam/oskencam_sim.h"
#include "scoped_work_dir.h"
#include "uvc.h"

namespace osken_sdk {

using namespace vt3;

// The newest frames of the wanted streams, each in the frameset it came in.
struct collected {
  std::unique_ptr<frameset> depth_set, ir_set, rgb_set, raw_set;
  depth_frame* depth() const { return depth_set ? depth_set->get_depth_frame() : nullptr; }
  ir_frame* ir() const { return ir_set ? ir_set->get_ir_frame() : nullptr; }
  rgb_frame* rgb() const { return rgb_set ? rgb_set->get_rgb_frame() : nullptr; }
  raw_frame* raw() const { return raw_set ? raw_set->get_raw_frame() : nullptr; }
};

struct wanted {
  bool depth = false, ir = false, rgb = false, raw = false;
};

// Polls the pipeline until a frame of every wanted stream has arrived (or
// the time runs out); frames of other streams are dropped.
inline collected collect(pipeline* pipe, wanted w, int timeout_ms = 20000) {
  collected got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    vt3_error error = VT3_ERROR_SUCCESS;
    std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
    if (set) {
      // Each frameset goes to the first wanted stream it carries that is
      // still missing; another stream in it is then taken from a later one.
      if (w.depth && !got.depth_set && set->get_depth_frame() != nullptr) {
        got.depth_set = std::move(set);
      } else if (w.ir && !got.ir_set && set->get_ir_frame() != nullptr) {
        got.ir_set = std::move(set);
      } else if (w.rgb && !got.rgb_set && set->get_rgb_frame() != nullptr) {
        got.rgb_set = std::move(set);
      } else if (w.raw && !got.raw_set && set->get_raw_frame() != nullptr) {
        got.raw_set = std::move(set);
      }
    }
    if ((!w.depth || got.depth_set) && (!w.ir || got.ir_set) && (!w.rgb || got.rgb_set) && (!w.raw || got.raw_set))
      return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return got;
}

// Whether any frame arrives within the time given.
inline bool any_frame_within(pipeline* pipe, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    vt3_error error = VT3_ERROR_SUCCESS;
    std::unique_ptr<frameset> set(pipe->wait_for_frames(100, error));
    if (set && (set->get_depth_frame() || set->get_ir_frame() || set->get_rgb_frame() || set->get_raw_frame()))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Takes every frame that is ready now, without waiting; the number of
// framesets that carried one.
inline int take_ready(pipeline* pipe) {
  for (int taken = 0;; ++taken) {
    vt3_error error = VT3_ERROR_SUCCESS;
    std::unique_ptr<frameset> set(pipe->wait_for_frames(0, error));
    if (!set || !(set->get_depth_frame() || set->get_ir_frame() || set->get_rgb_frame() || set->get_raw_frame()))
      return taken;
  }
}

inline std::vector<uint16_t> samples(const frame* f) {
  const auto* p = reinterpret_cast<const uint16_t*>(f->get_data());
  return std::vector<uint16_t>(p, p + static_cast<size_t>(f->get_width()) * f->get_height());
}

// The simulated camera of one device type, found through the SDK.
class sdk_on_camera {
 public:
  explicit sdk_on_camera(uint16_t device_type, uint32_t frame_interval_us = 5000) : dir_("vt3-osken-sdk") {
    oskensim::camera_config config;
    config.device_type = device_type;
    config.frame_interval_us = frame_interval_us;
    uvcsim::Bus::get().reset();
    camera = oskensim::attach(uvcsim::Bus::get(), config);
    uvc_set_default_usb_backend(uvcsim::Bus::backend());
    vt3_error error = VT3_ERROR_INVALID_INSTANCE;
    ctx.reset(vt3_create_context(error));
    dev = ctx->query_device(error);
    query_error = error;
    if (dev != nullptr) pipe = vt3_create_pipeline(ctx.get(), error);
  }
  ~sdk_on_camera() {
    vt3_error error = VT3_ERROR_SUCCESS;
    if (pipe != nullptr) pipe->stop(error);
    ctx.reset();
    camera.reset();
    uvc_set_default_usb_backend(nullptr);
  }
  sdk_on_camera(const sdk_on_camera&) = delete;
  sdk_on_camera& operator=(const sdk_on_camera&) = delete;

  // Starts the pipeline with depth and infrared of a size and, when
  // colour_width is not 0, colour.
  void start(int width, int height, int colour_width = 0, int colour_height = 0) {
    vt3_error error = VT3_ERROR_SUCCESS;
    std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
    cfg->enable_stream(VT3_STREAM_DEPTH, static_cast<uint16_t>(width), static_cast<uint16_t>(height), error);
    cfg->enable_stream(VT3_STREAM_IR, static_cast<uint16_t>(width), static_cast<uint16_t>(height), error);
    if (colour_width != 0) {
      cfg->enable_stream(VT3_STREAM_RGB, static_cast<uint16_t>(colour_width), static_cast<uint16_t>(colour_height),
                         error);
    }
    ASSERT_EQ(error, VT3_ERROR_SUCCESS);
    pipe->start(cfg.get(), error);
    ASSERT_EQ(error, VT3_ERROR_SUCCESS);
  }
  sensor* the_sensor() {
    vt3_error error = VT3_ERROR_SUCCESS;
    return dev->get_sensor(error);
  }
  process_engine* engine() {
    vt3_error error = VT3_ERROR_SUCCESS;
    return pipe->get_process_engine(error);
  }

  std::unique_ptr<oskensim::Camera> camera;
  std::unique_ptr<context> ctx;
  device* dev = nullptr;
  pipeline* pipe = nullptr;  // owned by the context
  vt3_error query_error = VT3_ERROR_SUCCESS;

 private:
  kvtest::ScopedWorkDir dir_;  // the library writes its calibration text here
};

}  // namespace osken_sdk
