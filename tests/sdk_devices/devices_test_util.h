// Shared pieces of the device tests: a private working directory (the camera
// caches calibration files there), instant platform waits, and the simulated
// camera's scene.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform_sleep.h"
#include "sonixcam_sim.h"
#include "scoped_work_dir.h"

namespace devices_test {

// The platform layer's waits return at once. While `hold_other_threads` is
// set, waits on any thread but the one that set it block (the calibration
// download's pauses), so a test can stream while a download is under way.
inline std::atomic<bool> g_hold_other_threads{false};
inline std::atomic<std::thread::id> g_holder{};
inline void instant_sleep(uint32_t) {
  while (g_hold_other_threads.load() && std::this_thread::get_id() != g_holder) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
inline void hold_downloads(bool on) {
  if (on) g_holder.store(std::this_thread::get_id());
  g_hold_other_threads.store(on);
}

// A fresh temporary working directory for the life of the object.
class scoped_workdir : public kvtest::ScopedWorkDir {
 public:
  scoped_workdir() : ScopedWorkDir("vt3-devices") {}
};

// Box on the floor, off centre and turned, so that mirrors and offsets show.
inline sonixsim::camera_config camera(sonixsim::model kind) {
  sonixsim::camera_config config;
  config.kind = kind;
  config.frame_interval_us = 2000;
  config.scene.box_present = true;
  // Below the floor ring at exactly one 100 MHz range (1500 mm along the
  // ray), which the library reports as 0 by design.
  config.scene.camera_height = 1150;
  config.scene.offset_x = 160;
  config.scene.offset_y = -90;
  config.scene.yaw_deg = 20;
  return config;
}

}  // namespace devices_test
