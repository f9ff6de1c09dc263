// Shared pieces of the platform tests: receivers (frames: the common
// frame_sink), a sleep hook that only counts, a private working directory,
// and bus-log helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame_sink.h"
#include "platform_interface.h"
#include "platform_sleep.h"
#include "sonix-windows-camera.h"
#include "sonixcam_sim.h"
#include "scoped_work_dir.h"

namespace platform_test {

// Milliseconds the platform layer asked to sleep; the hook itself returns at
// once (or after real_us microseconds, to give other threads a chance).
inline std::atomic<uint64_t> g_virtual_ms{0};
inline std::atomic<uint32_t> g_real_us{0};
inline void counting_sleep(uint32_t ms) {
  g_virtual_ms += ms;
  if (uint32_t us = g_real_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

using kvtest::frame_sink;

struct calib_sink : vt3::platform::on_calib_callback {
  void on_calib_depth_320_240(ParamentsCalib calib) override { take(320, std::move(calib)); }
  void on_calib_depth_640_480(ParamentsCalib calib) override { take(640, std::move(calib)); }
  void take(int w, ParamentsCalib calib) {
    std::lock_guard<std::mutex> lock(m);
    (w == 320 ? calls320 : calls640)++;
    (w == 320 ? last320 : last640) = std::move(calib);
    cv.notify_all();
  }
  bool wait_for(int w, int n, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, timeout, [&] { return (w == 320 ? calls320 : calls640) >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  int calls320 = 0;
  int calls640 = 0;
  ParamentsCalib last320;
  ParamentsCalib last640;
};

// Runs the test in a fresh directory of its own and returns afterwards.
class scoped_workdir : public kvtest::ScopedWorkDir {
 public:
  scoped_workdir() : ScopedWorkDir("vt3platform") {}
};

inline bool in_area_data(const sonixsim::bus_transfer& t, uint16_t base) {
  return t.slave == 0x50 && !t.write && t.address >= base + 24 && t.address < base + 24 + 2024;
}

inline size_t eeprom_data_reads(uint16_t base) {
  size_t n = 0;
  for (const auto& t : sonixsim::bus_log()) n += in_area_data(t, base) ? 1 : 0;
  return n;
}

inline std::vector<sonixsim::bus_transfer> writes_to(uint8_t slave, uint16_t address) {
  std::vector<sonixsim::bus_transfer> out;
  for (const auto& t : sonixsim::bus_log()) {
    if (t.write && t.slave == slave && t.address == address) out.push_back(t);
  }
  return out;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace platform_test
