// The second model's camera streaming on the real UVC host layer over the
// simulated USB device: the start sequence, frames handed on only while
// `streaming` is set, stop and restart, and controls and restarts while
// frames keep arriving.
#include <atomic>
#include <thread>

#include "osken_fixture.h"
#include "thread_count.h"

namespace {

using namespace osken_test;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + seed + (i >> 9));
  return v;
}

// Waits until the newest frame the sink holds is `frame`.
bool wait_until_last(frame_sink& sink, const std::vector<uint8_t>& frame) {
  std::unique_lock<std::mutex> lock(sink.m);
  return sink.cv.wait_for(lock, std::chrono::seconds(20),
                          [&] { return !sink.frames.empty() && sink.frames.back() == frame; });
}

class OskenStream : public OskenCamera {
 protected:
  // One frame as UVC payloads of the negotiated size.
  void send(const std::vector<uint8_t>& frame, int fid) {
    Bus::get().push_payloads(*dev, uvcsim::make_payloads(frame, fid, dev->max_payload_transfer_size));
  }
  // Index of the first control request matching, or -1.
  long find_request(uint16_t value, uint16_t index, uint8_t request_type) {
    return Bus::get().with_lock([&] {
      for (size_t i = 0; i < dev->controls.size(); ++i) {
        const ControlRecord& c = dev->controls[i];
        if (c.value == value && c.index == index && c.request_type == request_type) return long(i);
      }
      return -1L;
    });
  }
};

TEST_F(OskenStream, StartNegotiatesSendsB0StreamsWaitsAndResendsTheFlips) {
  uvc_windows_camera& cam = open_camera();
  cam.set_flip_ver(1);
  cam.set_flip_hor(0);
  clear_log();
  frame_sink sink;
  ASSERT_EQ(cam.start(&sink), 0);
  EXPECT_TRUE(cam.streaming);
  EXPECT_EQ(cam.frame_callback, &sink);

  // The carrier mode: YUYV 640x480 at 30 frames per second.
  EXPECT_EQ(cam.stream_ctrl.bFormatIndex, 1);
  EXPECT_EQ(cam.stream_ctrl.bFrameIndex, 1);
  EXPECT_EQ(cam.stream_ctrl.dwFrameInterval, 333333u);
  // Probe before 0xB0, 0xB0 before the commit, the alternate setting and
  // the transfers; then the wait and the flips from the flag.
  const long probe = find_request(0x0100, 0x0001, 0x21);
  const long b0 = find_request(0xB000, kUnitIndex, 0x21);
  ASSERT_GE(probe, 0);
  EXPECT_LT(probe, b0);
  EXPECT_EQ(events(), (std::vector<std::string>{"set B0", "commit", "alt 4", "sleep 30", "set A6 1", "set A7 0"}));
  const auto b0_request = unit_requests()[0];
  EXPECT_EQ(b0_request.data, std::vector<uint8_t>(4, 0));
  EXPECT_GT(Bus::get().in_flight(), 0u);
  EXPECT_EQ(cam.get_flip_ver_hor_flag(), 2);

  // A second start fails in the host layer and leaves the stream as it was.
  frame_sink other;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cam.start(&other), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), log_line("start", 334, "start_streaming:-6\n"));
  EXPECT_TRUE(cam.streaming);
  const auto frame = pattern(1000, 1);
  send(frame, 0);
  ASSERT_TRUE(sink.wait_for_count(1));
  EXPECT_EQ(other.count(), 0u);
  EXPECT_EQ(cam.stop(), 0);
}

TEST_F(OskenStream, FramesReachTheReceiverWithTheirExactBytes) {
  uvc_windows_camera& cam = open_camera();
  frame_sink sink;
  sink.keep = true;
  ASSERT_EQ(cam.start(&sink), 0);
  // The carrier mode says 614400 bytes, but a frame is as long as the camera
  // makes it: shorter, or longer (depth, infrared and a colour block).
  const std::vector<std::vector<uint8_t>> sent = {pattern(1000, 1), pattern(614400 + 40000, 2), pattern(7, 3)};
  for (size_t i = 0; i < sent.size(); ++i) {
    send(sent[i], int(i & 1));
    ASSERT_TRUE(sink.wait_for_count(i + 1)) << i;
  }
  EXPECT_EQ(cam.stop(), 0);
  ASSERT_EQ(sink.frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sink.frames[i], sent[i]) << i;
  EXPECT_EQ(sink.reserved_args, std::vector<int>(sent.size(), 0));
}

TEST_F(OskenStream, FrameCallbackPassesTheHostBufferOnlyWhileStreaming) {
  uvc_windows_camera& cam = open_camera();
  frame_sink sink;
  sink.keep = true;
  cam.frame_callback = &sink;
  uint8_t data[5] = {1, 2, 3, 4, 5};
  uvc_frame frame{};
  frame.data = data;
  frame.data_bytes = sizeof(data);
  uvc_windows_camera::uvc_frame_callback(&frame, &cam);
  EXPECT_EQ(sink.count(), 0u);
  cam.streaming = true;
  uvc_windows_camera::uvc_frame_callback(&frame, &cam);
  ASSERT_EQ(sink.count(), 1u);
  EXPECT_EQ(sink.pointers[0], data);  // not copied
  EXPECT_EQ(sink.frames[0], std::vector<uint8_t>(data, data + 5));
  cam.streaming = false;
}

TEST_F(OskenStream, FramesDuringTheStartWaitAreDropped) {
  uvc_windows_camera& cam = open_camera();
  frame_sink sink;
  sink.keep = true;
  const auto early = pattern(2000, 7);
  // During the 30 ms wait: a whole frame arrives and the frame thread takes it.
  g_on_sleep = [&](uint32_t ms) {
    if (ms != 30 || !cam.uvc_devh->streams) return;
    send(early, 0);
    uvc_stream_handle* strmh = cam.uvc_devh->streams;
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard<std::mutex> lock(strmh->cb_mutex);
        if (strmh->frame.sequence >= 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ASSERT_EQ(cam.start(&sink), 0);
  g_on_sleep = nullptr;
  const auto later = pattern(2000, 8);
  send(later, 1);
  ASSERT_TRUE(sink.wait_for_count(1));
  EXPECT_EQ(cam.stop(), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], later);
}

TEST_F(OskenStream, StopEndsDeliveryAndStartNegotiatesAfresh) {
  uvc_windows_camera& cam = open_camera();
  frame_sink sink;
  ASSERT_EQ(cam.start(&sink), 0);
  send(pattern(3000, 1), 0);
  ASSERT_TRUE(sink.wait_for_count(1));
  EXPECT_EQ(cam.stop(), 0);
  sink.close();
  EXPECT_FALSE(cam.streaming);
  EXPECT_EQ(cam.uvc_devh->streams, nullptr);
  EXPECT_EQ(Bus::get().in_flight(), 0u);
  const auto log = events();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "release");

  // Queued while stopped: nothing moves until the next start.
  const auto queued_frame = pattern(3000, 2);
  send(queued_frame, 1);
  const size_t pending = Bus::get().pending_payloads(*dev);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Bus::get().pending_payloads(*dev), pending);
  EXPECT_EQ(sink.count(), 1u);
  sink.close(false);

  clear_log();
  frame_sink second;
  second.keep = true;
  ASSERT_EQ(cam.start(&second), 0);
  EXPECT_EQ(cam.frame_callback, &second);
  EXPECT_GE(find_request(0x0100, 0x0001, 0x21), 0);  // a new probe
  EXPECT_EQ(events(), (std::vector<std::string>{"set B0", "commit", "alt 4", "sleep 30", "set A6 0", "set A7 0"}));
  // The queued frame arrives at once, before or after `streaming` is set;
  // the next one after it.
  const auto fresh = pattern(3000, 3);
  send(fresh, 0);
  ASSERT_TRUE(wait_until_last(second, fresh));
  EXPECT_EQ(cam.stop(), 0);
  EXPECT_LE(second.frames.size(), 2u);
  if (second.frames.size() == 2) {
    EXPECT_EQ(second.frames[0], queued_frame);
  }
  EXPECT_EQ(sink.count(), 1u);
  // Stopping again, or a camera that never streamed, changes nothing.
  EXPECT_EQ(cam.stop(), 0);
}

// What the SDK does when the camera's device goes: the stream, the event
// thread, the handle and the host context go; the object stays, inert, and a
// new camera object opens the same device.
TEST_F(OskenStream, ReleaseGivesTheBusBackAndLeavesAnInertCamera) {
  const size_t threads_before = kvtest::baseline_thread_count();
  const int refs_before = Bus::get().with_lock([&] { return dev->refcount; });
  uvc_windows_camera& cam = open_camera();
  cam.set_flip_ver(1);
  frame_sink sink;
  ASSERT_EQ(cam.start(&sink), 0);
  send(pattern(3000, 1), 0);
  ASSERT_TRUE(sink.wait_for_count(1));
  EXPECT_GT(kvtest::thread_count(), threads_before);  // event and frame-callback threads

  cam.release();
  EXPECT_EQ(kvtest::thread_count_settled(threads_before), threads_before);
  EXPECT_FALSE(cam.streaming);
  EXPECT_EQ(cam.uvc_devh, nullptr);
  EXPECT_EQ(Bus::get().in_flight(), 0u);
  EXPECT_EQ(Bus::get().with_lock([&] { return dev->claimed; }), 0u);
  EXPECT_EQ(Bus::get().with_lock([&] { return dev->refcount; }), refs_before);

  // Inert: nothing reaches the device, nothing starts, the flag still answers
  // (a flip changes it, though reported as not sent).
  clear_log();
  EXPECT_EQ(cam.open_device(), -1);
  EXPECT_EQ(cam.start(&sink), -1);
  EXPECT_EQ(cam.stop(), 0);
  EXPECT_EQ(cam.set_flip_hor(1), -1);
  EXPECT_EQ(cam.get_flip_ver_hor_flag(), 3);
  EXPECT_EQ(cam.get_serial_number(), "");
  EXPECT_LT(cam.set_serial_number(std::vector<uint8_t>(20, 'A').data()), 0);
  EXPECT_TRUE(unit_requests().empty());
  EXPECT_EQ(kvtest::thread_count_settled(threads_before), threads_before);
  cam.release();  // a second release changes nothing

  // Another camera object for the same device opens and streams it.
  uvc_windows_camera other(0x2207, 0x0016);
  ASSERT_EQ(other.open_device(), 0);
  frame_sink second;
  ASSERT_EQ(other.start(&second), 0);
  send(pattern(3000, 2), 1);
  ASSERT_TRUE(second.wait_for_count(1));
  EXPECT_EQ(other.stop(), 0);
}

// --- threaded ----------------------------------------------------------------------

TEST_F(OskenStream, ControlsAnsweredWhileFramesStream) {
  uvc_windows_camera& cam = open_camera();
  Bus::get().with_lock([&] {
    fw->echo = {{0xA3, 0xC3}, {0xAA, 0xCA}, {0xC9, 0xC8}};
    return 0;
  });
  frame_sink sink;
  sink.keep = true;
  ASSERT_EQ(cam.start(&sink), 0);

  constexpr int kFrames = 40;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < kFrames; ++i) sent.push_back(pattern(20000 + size_t(i) * 97, uint8_t(i)));
  std::thread feeder([&] {
    for (int i = 0; i < kFrames; ++i) {
      while (Bus::get().pending_payloads(*dev) > 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      send(sent[size_t(i)], i & 1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const uint16_t value = uint16_t(1000 + i);
    cam.set_exposure(value);
    uint16_t got = 0;
    cam.get_exposure(&got);
    EXPECT_EQ(got, value);
    cam.set_flip_ver(uint16_t(i & 1));
    cam.set_depth_image_filter(uint16_t(i & 2));
    uint16_t filter = 9;
    cam.get_depth_image_filter(&filter);
    EXPECT_EQ(filter, (i & 2) ? 1 : 0);
    if (i % 50 == 0) {
      uint8_t block[20] = {'A', 'B', uint8_t('0' + i / 50), '#'};
      cam.set_serial_number(block);
      EXPECT_EQ(cam.get_serial_number(), std::string("AB") + char('0' + i / 50));
    }
  }
  feeder.join();
  // Frames may be skipped (the newest replaces one not yet taken), but the
  // last one always arrives and every one that arrives is whole.
  ASSERT_TRUE(wait_until_last(sink, sent.back()));
  EXPECT_EQ(cam.stop(), 0);
  std::lock_guard<std::mutex> lock(sink.m);
  size_t next = 0;
  for (const auto& f : sink.frames) {
    while (next < sent.size() && sent[next] != f) ++next;
    ASSERT_LT(next, sent.size()) << "a frame that was not sent, or out of order";
  }
}

TEST_F(OskenStream, StopAndStartRepeatedWhileFramesArrive) {
  uvc_windows_camera& cam = open_camera();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    int i = 0;
    while (feeding) {
      if (Bus::get().pending_payloads(*dev) < 20) {
        send(pattern(9000, uint8_t(i)), i & 1);
        ++i;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  frame_sink sink;
  for (int cycle = 0; cycle < 12; ++cycle) {
    sink.close(false);
    const size_t before = sink.count();
    ASSERT_EQ(cam.start(&sink), 0) << cycle;
    ASSERT_TRUE(sink.wait_for_count(before + 2)) << cycle;
    if (cycle % 3 == 0) cam.set_exposure(uint16_t(cycle));
    ASSERT_EQ(cam.stop(), 0);
    sink.close();
    const size_t after_stop = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(sink.count(), after_stop) << cycle;
  }
  feeding = false;
  feeder.join();
  std::lock_guard<std::mutex> lock(sink.m);
  EXPECT_EQ(sink.after_close, 0u);
}

}  // namespace
