// The second camera model's class on the real UVC host layer over the
// simulated USB device, with extension-unit firmware that each test scripts:
// fixed answers per GET selector or an answer function (calibration chunks),
// selectors whose transfers fail, and one event log in which unit requests,
// stream events and the platform layer's waits appear in the order they
// happened.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "frame_sink.h"
#include "platform_sleep.h"
#include "uvc-camera-protocol.h"
#include "uvc-windows-camera.h"
#include "uvc.h"
#include "uvcdev/uvcdev_sim.h"

namespace osken_test {

namespace proto = vt3::platform::osken;
using uvcsim::Bus;
using uvcsim::ControlRecord;
using vt3::platform::uvc_windows_camera;

constexpr uint8_t kUnitId = 3;        // the simulated camera's extension unit
constexpr uint16_t kUnitIndex = 0x0300;  // unit id << 8 | control interface 0

// The firmware behind the extension unit. Touched by the hook with the bus
// lock held; tests set it up before the camera runs or under Bus::with_lock.
struct firmware {
  std::map<uint8_t, std::vector<uint8_t>> answers;
  std::map<uint8_t, std::function<std::vector<uint8_t>()>> answer_fns;
  std::set<uint8_t> failing;  // these transfers fail with a stall
  std::map<uint8_t, int> short_replies;  // these GETs move only this many bytes
  // SET selector -> GET selector that answers what was set last.
  std::map<uint8_t, uint8_t> echo;
  std::vector<std::string> events;

  int handle(const ControlRecord& request, std::vector<uint8_t>& reply) {
    const uint8_t selector = uvc_decode_request(request.value, request.index).selector;
    char text[16];
    std::snprintf(text, sizeof(text), "%s %02X", request.request_type == UVC_REQ_TYPE_SET ? "set" : "get",
                  selector);
    std::string event = text;
    if (request.request_type == UVC_REQ_TYPE_SET && request.data.size() == 1) {
      std::snprintf(text, sizeof(text), " %u", request.data[0]);
      event += text;
    }
    events.push_back(event);
    if (failing.count(selector)) return LIBUSB_ERROR_PIPE;
    if (request.request_type == UVC_REQ_TYPE_SET) {
      if (echo.count(selector)) answers[echo[selector]] = request.data;
      return int(request.data.size());
    }
    std::vector<uint8_t> answer;
    if (answer_fns.count(selector)) {
      answer = answer_fns[selector]();
    } else if (answers.count(selector)) {
      answer = answers[selector];
    }
    for (size_t i = 0; i < reply.size() && i < answer.size(); ++i) reply[i] = answer[i];
    if (short_replies.count(selector)) return short_replies[selector];
    return int(reply.size());
  }
};

// One calib_chunk reply.
inline std::vector<uint8_t> chunk(uint16_t total, uint16_t end_offset, uint8_t length,
                                  const std::vector<uint8_t>& data = {}) {
  proto::calib_chunk c;
  c.total = total;
  c.end_offset = end_offset;
  c.length = length;
  for (size_t i = 0; i < data.size() && i < proto::kCalibChunkMaxData; ++i) c.data[i] = data[i];
  uint8_t out[proto::kCalibChunkBytes];
  proto::encode_calib_chunk(c, out);
  return std::vector<uint8_t>(out, out + proto::kCalibChunkBytes);
}

// An encoded calibration cut into chunks of `per` bytes, as a sound camera sends it.
inline std::vector<std::vector<uint8_t>> chunks_of(const std::string& encoded, size_t per = 55) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < encoded.size(); at += per) {
    const size_t n = std::min(per, encoded.size() - at);
    out.push_back(chunk(uint16_t(encoded.size()), uint16_t(at + n), uint8_t(n),
                        std::vector<uint8_t>(encoded.begin() + long(at), encoded.begin() + long(at + n))));
  }
  return out;
}

// Answers a selector from a queue, then with zeros once the queue is empty.
inline std::function<std::vector<uint8_t>()> queued(std::vector<std::vector<uint8_t>> replies) {
  auto queue = std::make_shared<std::deque<std::vector<uint8_t>>>(replies.begin(), replies.end());
  return [queue] {
    if (queue->empty()) return std::vector<uint8_t>();
    std::vector<uint8_t> next = queue->front();
    queue->pop_front();
    return next;
  };
}

// A record whose encoding is exactly `size` bytes (3 to 16385): a serial
// number text behind its one-byte tag and its one- or two-byte length (130
// bytes, which no text alone makes, add a two-byte depth offset).
inline ParamentsCalib record_of_size(size_t size, char fill) {
  ParamentsCalib record;
  if (size == 130) {
    record.set_depthoffset(1);
    size -= 2;
  }
  record.set_serialnumber(std::string(size - 2 < 128 ? size - 2 : size - 3, fill));
  return record;
}

// The platform layer's waits: recorded in the firmware's event log (in order
// with the requests), summed, and optionally given an action.
inline std::shared_ptr<firmware> g_sleep_log;
inline uint64_t g_slept_ms = 0;  // written on the caller's thread only
inline std::function<void(uint32_t)> g_on_sleep;
inline void recording_sleep(uint32_t ms) {
  g_slept_ms += ms;
  if (g_sleep_log) {
    Bus::get().with_lock([&] {
      g_sleep_log->events.push_back("sleep " + std::to_string(ms));
      return 0;
    });
  }
  if (g_on_sleep) g_on_sleep(ms);
}

using kvtest::frame_sink;

class OskenCamera : public ::testing::Test {
 protected:
  void SetUp() override { attach(uvcsim::CameraSpec()); }

  // A fresh simulated camera on an empty bus; a camera object from before
  // goes first, since it holds the old device.
  void attach(const uvcsim::CameraSpec& spec) {
    camera.reset();
    Bus::get().reset();
    fw = std::make_shared<firmware>();
    dev = uvcsim::make_camera(spec);
    std::shared_ptr<firmware> f = fw;
    dev->unit_control = [f](const ControlRecord& request, std::vector<uint8_t>& reply) {
      return f->handle(request, reply);
    };
    dev->stream_event = [f](uvcsim::StreamEvent event, int value) {
      switch (event) {
        case uvcsim::StreamEvent::Commit: f->events.push_back("commit"); break;
        case uvcsim::StreamEvent::AltSetting: f->events.push_back("alt " + std::to_string(value)); break;
        case uvcsim::StreamEvent::Release: f->events.push_back("release"); break;
      }
    };
    Bus::get().add(dev);
    uvc_set_default_usb_backend(Bus::backend());
    g_sleep_log = fw;
    g_slept_ms = 0;
    vt3::platform::set_sleep_hook(&recording_sleep);
  }

  void TearDown() override {
    camera.reset();
    g_on_sleep = nullptr;
    vt3::platform::set_sleep_hook(nullptr);
    g_sleep_log.reset();
    uvc_set_default_usb_backend(nullptr);
    Bus::get().reset();
  }

  // A camera found and opened on the simulated bus; the request log starts empty.
  uvc_windows_camera& open_camera() {
    camera = std::make_unique<uvc_windows_camera>(0x2207, 0x0016);
    EXPECT_EQ(0, camera->open_device());
    clear_log();
    return *camera;
  }

  void clear_log() {
    Bus::get().with_lock([&] {
      dev->controls.clear();
      fw->events.clear();
      return 0;
    });
  }

  // Requests to the extension unit, in order.
  std::vector<ControlRecord> unit_requests() {
    return Bus::get().with_lock([&] {
      std::vector<ControlRecord> out;
      for (const ControlRecord& r : dev->controls)
        if ((r.index >> 8) == kUnitId) out.push_back(r);
      return out;
    });
  }

  std::vector<std::string> events() {
    return Bus::get().with_lock([&] { return fw->events; });
  }

  void script(uint8_t selector, std::vector<uint8_t> answer) {
    Bus::get().with_lock([&] {
      fw->answers[selector] = std::move(answer);
      return 0;
    });
  }
  void script_fn(uint8_t selector, std::function<std::vector<uint8_t>()> fn) {
    Bus::get().with_lock([&] {
      fw->answer_fns[selector] = std::move(fn);
      return 0;
    });
  }
  void fail(uint8_t selector) {
    Bus::get().with_lock([&] {
      fw->failing.insert(selector);
      return 0;
    });
  }
  // The GET of a selector moves only `bytes` bytes of its reply.
  void answer_short(uint8_t selector, int bytes) {
    Bus::get().with_lock([&] {
      fw->short_replies[selector] = bytes;
      return 0;
    });
  }

  std::shared_ptr<firmware> fw;
  std::shared_ptr<uvcsim::Device> dev;
  std::unique_ptr<uvc_windows_camera> camera;
};

// The log line of the platform layer, as this camera prints it.
inline std::string log_line(const char* function, int line, const std::string& message) {
  char prefix[128];
  std::snprintf(prefix, sizeof(prefix), "vt3_error   %-20s fun:%s(%-3d) ", "uvc-base-camera.cpp", function, line);
  return prefix + message;
}

}  // namespace osken_test
