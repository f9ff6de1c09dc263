// A camera object's frame receiver for tests. Every onframe call is recorded:
// its byte count, the buffer's address (to show that nothing was copied on the
// way) and the third argument; with `keep` set, a copy of the bytes as well
// (off by default: a camera streaming for seconds would fill the memory).
// Calls that arrive while `closed` is set are counted in after_close.
//
// All members are guarded by m; cv is notified after every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform_interface.h"

namespace kvtest {

struct frame_sink : vt3::platform::onframe_callback {
  void onframe(const uint8_t* data, uint32_t size, int reserved) override {
    std::lock_guard<std::mutex> lock(m);
    sizes.push_back(size);
    pointers.push_back(data);
    reserved_args.push_back(reserved);
    if (keep) frames.emplace_back(data, data + size);
    if (closed) ++after_close;
    cv.notify_all();
  }
  // Whether n calls have arrived (counting from the start) within the time.
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, timeout, [&] { return sizes.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return sizes.size();
  }
  void close(bool on = true) {
    std::lock_guard<std::mutex> lock(m);
    closed = on;
  }

  std::mutex m;
  std::condition_variable cv;
  bool keep = false;
  std::vector<uint32_t> sizes;
  std::vector<const uint8_t*> pointers;
  std::vector<int> reserved_args;
  std::vector<std::vector<uint8_t>> frames;  // only while keep is set
  bool closed = false;
  size_t after_close = 0;
};

}  // namespace kvtest
