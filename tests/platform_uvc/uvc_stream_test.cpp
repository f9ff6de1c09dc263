// UVC host layer streaming against the simulated device: probe/commit
// negotiation, bandwidth selection, frame assembly from payloads, dropped
// payloads, oversize frames, transfer failures and stop/start cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "uvc.h"
#include "uvc_internal.h"
#include "uvcdev/uvcdev_sim.h"

using uvcsim::Bus;
using uvcsim::Device;

namespace {

struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uvc_frame> meta;

  static void callback(uvc_frame* frame, void* user) {
    auto* self = static_cast<Collector*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    const uint8_t* p = static_cast<const uint8_t*>(frame->data);
    self->frames.emplace_back(p, p + frame->data_bytes);
    self->meta.push_back(*frame);
    self->cv.notify_all();
  }
  bool wait_for(size_t n, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return frames.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return frames.size();
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 11));
  return v;
}

// The simulated bus's libusb table, except that the first transfer the host
// layer cancels is held back: libusb is not told, so the transfer stays in
// flight (no payload arrives to complete it) until the test hands it back
// with hand_back_held().
std::atomic<libusb_transfer*> g_held{nullptr};

int hold_first_cancel(libusb_transfer* t) {
  libusb_transfer* none = nullptr;
  if (g_held.compare_exchange_strong(none, t)) return LIBUSB_SUCCESS;
  return Bus::backend()->cancel_transfer(t);
}

const uvc_usb_backend* holding_backend() {
  static const uvc_usb_backend table = [] {
    uvc_usb_backend t = *Bus::backend();
    t.cancel_transfer = hold_first_cancel;
    return t;
  }();
  return &table;
}

void hand_back_held() { Bus::backend()->cancel_transfer(g_held.load()); }

class UvcStream : public ::testing::Test {
 protected:
  void open(const uvcsim::CameraSpec& spec = uvcsim::CameraSpec(),
            const uvc_usb_backend* usb = Bus::backend()) {
    Bus::get().reset();
    cam = uvcsim::make_camera(spec);
    Bus::get().add(cam);
    ASSERT_EQ(0, uvc_init_backend(&ctx, nullptr, usb));
    ASSERT_EQ(0, uvc_find_device(ctx, &dev, 0x2207, 0x0016, nullptr));
    ASSERT_EQ(0, uvc_open(dev, &devh));
  }
  void TearDown() override {
    if (dev) uvc_unref_device(dev);
    if (ctx) uvc_exit(ctx);
    Bus::get().reset();
  }
  std::vector<uvcsim::ControlRecord> controls() {
    return Bus::get().with_lock([&] { return cam->controls; });
  }
  // A stream negotiated for 640x480 YUYV and opened, not started: the
  // payload path and the estimator are driven on it directly (one thread).
  uvc_stream_handle* open_unstarted_stream() {
    uvc_stream_ctrl ctrl{};
    EXPECT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
    uvc_stream_handle* s = nullptr;
    EXPECT_EQ(0, uvc_stream_open_ctrl(devh, &s, &ctrl));
    return s;
  }
  // Payloads of one frame, max payload as the device negotiates it.
  void send(const std::vector<uint8_t>& frame, int fid, bool eof = true) {
    Bus::get().push_payloads(*cam, uvcsim::make_payloads(frame, fid, cam->max_payload_transfer_size, eof));
  }

  std::shared_ptr<Device> cam;
  uvc_context* ctx = nullptr;
  uvc_device* dev = nullptr;
  uvc_device_handle* devh = nullptr;
};

TEST_F(UvcStream, NegotiationPicksFormatFrameAndInterval) {
  open();
  struct Case {
    uvc_frame_format format;
    int w, h, fps;
    int result;
    uint8_t format_index, frame_index;
    uint32_t interval;
  } cases[] = {
      {UVC_FRAME_FORMAT_YUYV, 640, 480, 30, 0, 1, 1, 333333},
      {UVC_FRAME_FORMAT_YUYV, 640, 480, 0, 0, 1, 1, 333333},
      {UVC_FRAME_FORMAT_YUYV, 640, 480, 15, 0, 1, 1, 666666},
      {UVC_FRAME_FORMAT_YUYV, 640, 480, 10, 0, 1, 1, 1000000},
      {UVC_FRAME_FORMAT_YUYV, 640, 480, 25, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_FRAME_FORMAT_YUYV, 320, 240, 15, 0, 1, 2, 666666},
      {UVC_FRAME_FORMAT_YUYV, 320, 240, 30, 0, 1, 2, 333333},
      {UVC_FRAME_FORMAT_YUYV, 320, 240, 20, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_FRAME_FORMAT_YUYV, 320, 240, 0, 0, 1, 2, 333333},
      {UVC_FRAME_FORMAT_MJPEG, 640, 480, 30, 0, 2, 1, 333333},
      {UVC_FRAME_FORMAT_ANY, 640, 480, 30, 0, 1, 1, 333333},
      {UVC_FRAME_FORMAT_COMPRESSED, 640, 480, 30, 0, 2, 1, 333333},
      {UVC_FRAME_FORMAT_UYVY, 640, 480, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_FRAME_FORMAT_YUYV, 1280, 720, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_FRAME_FORMAT_YUYV, 640, 480, -5, UVC_ERROR_INVALID_MODE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uvc_stream_ctrl ctrl{};
    const int r = uvc_get_stream_ctrl_format_size(devh, &ctrl, c.format, c.w, c.h, c.fps);
    EXPECT_EQ(c.result, r) << c.w << "x" << c.h << "@" << c.fps << " format " << c.format;
    if (r != 0) continue;
    EXPECT_EQ(c.format_index, ctrl.bFormatIndex);
    EXPECT_EQ(c.frame_index, ctrl.bFrameIndex);
    EXPECT_EQ(c.interval, ctrl.dwFrameInterval);
    EXPECT_EQ(1, ctrl.bmHint);
    EXPECT_EQ(1, ctrl.bInterfaceNumber);
    EXPECT_EQ(614400u, ctrl.dwMaxVideoFrameSize);
    EXPECT_EQ(3072u, ctrl.dwMaxPayloadTransferSize);
    EXPECT_EQ(48000000u, ctrl.dwClockFrequency);  // the control header's for UVC 1.0
  }
}

TEST_F(UvcStream, ProbeTransfersOnTheWire) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
  const auto recs = controls();
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(0xA1, recs[0].request_type);
  EXPECT_EQ(UVC_GET_MAX, recs[0].request);
  EXPECT_EQ(0x0100, recs[0].value);
  EXPECT_EQ(0x0001, recs[0].index);
  EXPECT_EQ(26u, recs[0].data.size());
  EXPECT_EQ(0x21, recs[1].request_type);
  EXPECT_EQ(UVC_SET_CUR, recs[1].request);
  ASSERT_EQ(26u, recs[1].data.size());
  const std::vector<uint8_t> head = {0x01, 0x00, 0x01, 0x01, 0x15, 0x16, 0x05, 0x00};
  EXPECT_EQ(head, std::vector<uint8_t>(recs[1].data.begin(), recs[1].data.begin() + 8));
  EXPECT_EQ(UVC_GET_CUR, recs[2].request);
  EXPECT_TRUE(devh->claimed & 2u);

  // Commit: SET_CUR on 0x0200 with the negotiated bytes.
  uvc_stream_handle* strmh = nullptr;
  ASSERT_EQ(0, uvc_stream_open_ctrl(devh, &strmh, &ctrl));
  const auto after = controls();
  ASSERT_EQ(4u, after.size());
  EXPECT_EQ(0x21, after[3].request_type);
  EXPECT_EQ(0x0200, after[3].value);
  EXPECT_EQ(head, std::vector<uint8_t>(after[3].data.begin(), after[3].data.begin() + 8));
  uvc_stream_handle* second = nullptr;
  EXPECT_EQ(UVC_ERROR_BUSY, uvc_stream_open_ctrl(devh, &second, &ctrl));
  uvc_stream_close(strmh);
  EXPECT_EQ(nullptr, devh->streams);
  EXPECT_FALSE(devh->claimed & 2u);
}

TEST_F(UvcStream, Uvc11ExchangesTheLongControlAndReportsTheClock) {
  uvcsim::CameraSpec spec;
  spec.bcdUVC = 0x0110;
  open(spec);
  uvc_stream_ctrl ctrl{};
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("\nctrl->dwClockFrequency = 48000000\n"));
  EXPECT_EQ(48000000u, ctrl.dwClockFrequency);
  for (const auto& r : controls()) EXPECT_EQ(34u, r.data.size());
}

TEST_F(UvcStream, UnknownStreamInterfaceOrFrameIsAnInvalidParameter) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
  uvc_stream_ctrl bad = ctrl;
  bad.bInterfaceNumber = 5;
  EXPECT_EQ(UVC_ERROR_INVALID_PARAM, uvc_start_streaming(devh, &bad, nullptr, nullptr, 0));
  bad = ctrl;
  bad.bFrameIndex = 9;
  EXPECT_EQ(UVC_ERROR_INVALID_PARAM, uvc_start_streaming(devh, &bad, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, devh->streams);
}

TEST_F(UvcStream, IsochronousFramesArriveWholeAndInOrder) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
  Collector col;
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));

  // 3072 bytes per packet: the alternate setting with wMaxPacketSize 0x1400;
  // 614400 / 3072 = 200 packets, cut to 32: 98304-byte transfers.
  auto state = Bus::get().with_lock([&] { return std::make_pair(cam->alt_calls, cam->submits); });
  ASSERT_FALSE(state.first.empty());
  EXPECT_EQ(std::make_pair(1, 4), state.first.back());
  ASSERT_EQ(50u, state.second.size());
  for (const auto& s : state.second) {
    EXPECT_EQ(LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, s.type);
    EXPECT_EQ(0x81, s.endpoint);
    EXPECT_EQ(32, s.num_iso_packets);
    EXPECT_EQ(3072u, s.iso_packet_length);
    EXPECT_EQ(98304, s.length);
    EXPECT_EQ(5000u, s.timeout);
  }

  // One frame at a time, so the callback sees each of them.
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(pattern(614400, uint8_t(i * 40)));
    send(sent.back(), i & 1);
    ASSERT_TRUE(col.wait_for(size_t(i) + 1));
  }
  uvc_stop_streaming(devh);
  ASSERT_EQ(3u, col.frames.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(col.frames[i] == sent[i]) << "frame " << i;
    EXPECT_EQ(640u, col.meta[i].width);
    EXPECT_EQ(480u, col.meta[i].height);
    EXPECT_EQ(1280u, col.meta[i].step);
    EXPECT_EQ(UVC_FRAME_FORMAT_YUYV, col.meta[i].frame_format);
    EXPECT_EQ(uint32_t(i + 1), col.meta[i].sequence);
  }
  EXPECT_EQ(0u, Bus::get().in_flight());
  EXPECT_EQ(nullptr, devh->streams);
}

TEST_F(UvcStream, MjpegAsksForTheBandwidthItsRateNeeds) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30));
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, nullptr, nullptr, 0));
  // 640x480 at 30 fps with factor 2 needs 309 bytes per packet: the 512-byte setting.
  auto state = Bus::get().with_lock([&] { return std::make_pair(cam->alt_calls, cam->submits); });
  EXPECT_EQ(std::make_pair(1, 2), state.first.back());
  ASSERT_FALSE(state.second.empty());
  EXPECT_EQ(512u, state.second[0].iso_packet_length);
  EXPECT_EQ(32, state.second[0].num_iso_packets);
  uvc_stop_streaming(devh);
}

TEST_F(UvcStream, NoAlternateSettingWithTheBandwidthIsAnInvalidMode) {
  open();
  cam->max_payload_transfer_size = 4000;  // more than any setting offers
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
  EXPECT_EQ(UVC_ERROR_INVALID_MODE, uvc_start_streaming(devh, &ctrl, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, devh->streams);
  EXPECT_EQ(0u, Bus::get().in_flight());
}

TEST_F(UvcStream, FailedAlternateSettingClosesTheStream) {
  open();
  cam->set_alt_result = LIBUSB_ERROR_PIPE;
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
  EXPECT_EQ(LIBUSB_ERROR_PIPE, uvc_start_streaming(devh, &ctrl, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, devh->streams);
}

TEST_F(UvcStream, BulkStreamsCarryOnePayloadPerTransfer) {
  uvcsim::CameraSpec spec;
  spec.bulk = true;
  open(spec);
  cam->max_payload_transfer_size = 4096;
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
  Collector col;
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));
  auto state = Bus::get().with_lock([&] { return std::make_pair(cam->alt_calls, cam->submits); });
  EXPECT_TRUE(state.first.empty());  // no alternate setting is chosen for bulk
  ASSERT_EQ(50u, state.second.size());
  EXPECT_EQ(LIBUSB_TRANSFER_TYPE_BULK, state.second[0].type);
  EXPECT_EQ(4096, state.second[0].length);
  EXPECT_EQ(0, state.second[0].num_iso_packets);

  const auto frame = pattern(153600, 3);
  send(frame, 0);
  ASSERT_TRUE(col.wait_for(1));
  uvc_stop_streaming(devh);
  EXPECT_TRUE(col.frames[0] == frame);
  EXPECT_EQ(640u, col.meta[0].step);
}

// FID flip, error bit and short headers, fed one payload at a time.
TEST_F(UvcStream, PayloadHeadersDriveFrameAssembly) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
  Collector col;
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));

  // A frame without an end-of-frame bit is delivered when the FID flips.
  const auto a = pattern(153600, 1);
  send(a, 0, /*eof=*/false);
  EXPECT_EQ(0u, col.count());
  const auto b = pattern(153600, 2);
  auto pb = uvcsim::make_payloads(b, 1, 3072);
  // An error-bit payload and a header longer than its payload are dropped.
  std::vector<uint8_t> err = pb[3];
  err[1] |= 0x40;
  std::vector<uint8_t> longhdr = {40, 0x81, 1, 2, 3};
  pb.insert(pb.begin() + 3, err);
  pb.insert(pb.begin() + 5, longhdr);
  // The first payload of the next frame completes the previous one; the
  // callback thread shows only the newest frame, so wait before going on.
  Bus::get().push_payloads(*cam, {pb.front()});
  ASSERT_TRUE(col.wait_for(1));
  Bus::get().push_payloads(*cam, std::vector<std::vector<uint8_t>>(pb.begin() + 1, pb.end()));
  ASSERT_TRUE(col.wait_for(2));
  uvc_stop_streaming(devh);
  EXPECT_TRUE(col.frames[0] == a);
  EXPECT_TRUE(col.frames[1] == b);
}

TEST_F(UvcStream, TransfersEndingInErrorsStopTheFramesAndStopStillReturns) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
  Collector col;
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));
  send(pattern(153600, 5), 0);
  ASSERT_TRUE(col.wait_for(1));
  Bus::get().with_lock([&] { cam->fail_status = LIBUSB_TRANSFER_ERROR; });
  // Every transfer comes back with an error and is freed, not resubmitted.
  auto live = [&] {
    std::lock_guard<std::mutex> lock(devh->streams->cb_mutex);
    return devh->streams->live_transfers;
  };
  for (int i = 0; i < 500 && live() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0u, live());
  EXPECT_EQ(0u, Bus::get().in_flight());
  Bus::get().with_lock([&] { cam->fail_status = LIBUSB_TRANSFER_COMPLETED; });
  send(pattern(153600, 6), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uvc_stop_streaming(devh);
  EXPECT_EQ(1u, col.frames.size());
  EXPECT_EQ(nullptr, devh->streams);
}

TEST_F(UvcStream, SubmitFailures) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
  cam->submit_budget = 0;  // the first submit fails: error, stream closed
  Collector col;
  EXPECT_EQ(LIBUSB_ERROR_IO, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));
  EXPECT_EQ(nullptr, devh->streams);
  EXPECT_EQ(0u, Bus::get().in_flight());

  Bus::get().with_lock([&] { cam->submit_budget = 10; });  // later ones fail: runs with 10
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));
  {
    std::lock_guard<std::mutex> lock(devh->streams->cb_mutex);
    EXPECT_EQ(10u, devh->streams->live_transfers);
  }
  Bus::get().with_lock([&] { cam->submit_budget = -1; });
  const auto frame = pattern(153600, 9);
  send(frame, 0);
  ASSERT_TRUE(col.wait_for(1));
  uvc_stop_streaming(devh);
  EXPECT_TRUE(col.frames[0] == frame);
}

// A stop returns only once libusb has handed back every transfer, however
// long that takes (here longer than its one-second waits): until then the
// transfer's completion still writes into the transfer, its buffer and its
// slot in the stream handle. Under AddressSanitizer a stop that gave up and
// freed them would fail at the late completion.
TEST_F(UvcStream, StopWaitsUntilLibusbHandsBackEveryTransfer) {
  g_held = nullptr;
  open(uvcsim::CameraSpec(), holding_backend());
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
  Collector col;
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));  // transfers in flight

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    uvc_stop_streaming(devh);
    stopped = true;
  });
  for (int i = 0; i < 500 && !g_held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(nullptr, g_held.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const bool waiting = !stopped.load();
  EXPECT_TRUE(waiting);
  EXPECT_EQ(1u, Bus::get().in_flight());
  if (waiting) {  // the stream is still there
    std::lock_guard<std::mutex> lock(devh->streams->cb_mutex);
    EXPECT_EQ(1u, devh->streams->live_transfers);
  }

  hand_back_held();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(nullptr, devh->streams);
  EXPECT_EQ(0u, Bus::get().in_flight());
}

TEST_F(UvcStream, RepeatedStartAndStopWithFramesInFlight) {
  open();
  const auto frame = pattern(153600, 7);
  for (int round = 0; round < 15; ++round) {
    uvc_stream_ctrl ctrl{};
    ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
    Collector col;
    ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));
    for (int i = 0; i < 3; ++i) send(frame, i & 1);
    if (round % 2 == 0) {
      ASSERT_TRUE(col.wait_for(1));
    }
    uvc_stop_streaming(devh);  // frames may still be queued or half-assembled
    for (const auto& f : col.frames) EXPECT_TRUE(f == frame);
    EXPECT_EQ(0u, Bus::get().in_flight());
    Bus::get().with_lock([&] { cam->payloads.clear(); });
  }
}

// The same handle stopped with a frame half-built and started again: the new
// run's first frame is exactly the new frame, with sequence 1, neither glued
// to the old half nor preceded by it or by the last frame of the old run.
TEST_F(UvcStream, RestartDropsTheHalfBuiltFrameOfTheLastRun) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
  uvc_stream_handle* s = nullptr;
  ASSERT_EQ(0, uvc_stream_open_ctrl(devh, &s, &ctrl));
  Collector col;
  ASSERT_EQ(0, uvc_stream_start(s, &Collector::callback, &col, 2.0f));
  const auto a = pattern(153600, 11);
  send(a, 0);
  ASSERT_TRUE(col.wait_for(1));

  // Half of the next frame (FID 1, no end of frame), taken by the stream
  // before it stops; stopping waits for every completion, so the half is
  // assembled once the stop returns.
  const auto b = uvcsim::make_payloads(pattern(153600, 22), 1, 3072);
  const size_t half = b.size() / 2;
  Bus::get().push_payloads(*cam, std::vector<std::vector<uint8_t>>(b.begin(), b.begin() + half));
  for (int i = 0; i < 500 && Bus::get().pending_payloads(*cam) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0u, Bus::get().pending_payloads(*cam));
  uvc_stream_stop(s);
  ASSERT_EQ(half * (3072 - 12), s->assembly.got_bytes);

  ASSERT_EQ(0, uvc_stream_start(s, &Collector::callback, &col, 2.0f));
  const auto c = pattern(153600, 33);
  send(c, 1);
  ASSERT_TRUE(col.wait_for(2));
  uvc_stream_stop(s);
  ASSERT_EQ(2u, col.frames.size());
  EXPECT_EQ(c.size(), col.frames[1].size());
  EXPECT_TRUE(col.frames[1] == c);
  EXPECT_EQ(1u, col.meta[1].sequence);
  uvc_stream_close(s);
}

// Direct payload feeding on an opened, not started stream (single thread).
TEST_F(UvcStream, OversizeFrameIsDroppedAndTheNextOneIsKept) {
  open();
  uvc_stream_handle* s = open_unstarted_stream();
  ASSERT_NE(nullptr, s);
  uvc_stream_reset_state(s);
  const size_t chunk = 1 << 20;
  std::vector<uint8_t> p(2 + chunk, 0x5a);
  p[0] = 2;
  p[1] = 0x80;  // FID 0
  for (int i = 0; i < 17; ++i) uvc_process_payload(s, p.data(), p.size(), 0);  // 17 MiB
  p[1] = 0x82;  // end of frame
  uvc_process_payload(s, p.data(), p.size(), 0);
  EXPECT_EQ(0u, s->held.seq);  // not published
  EXPECT_EQ(0u, s->assembly.got_bytes);
  EXPECT_EQ(1u, s->assembly.seq);

  // Exactly 16 MiB fits.
  p[1] = 0x81;
  for (int i = 0; i < 15; ++i) uvc_process_payload(s, p.data(), p.size(), 0);
  p[1] = 0x83;
  uvc_process_payload(s, p.data(), p.size(), 0);
  EXPECT_EQ(1u, s->held.seq);
  EXPECT_EQ(size_t(16) << 20, s->held.bytes);
  EXPECT_EQ(2u, s->assembly.seq);

  // Empty payloads are ignored; a header-only payload with the error bit too.
  uvc_process_payload(s, p.data(), 0, 0);
  const uint8_t err[] = {2, 0x40 | 0x02};
  uvc_process_payload(s, err, sizeof(err), 0);
  EXPECT_EQ(1u, s->held.seq);
  uvc_stream_close(s);
}

// Capture-time estimator, driven directly on an opened stream.
TEST_F(UvcStream, EstimatorFixesTheOffsetFirstAndCorrectsDriftLate) {
  open();
  uvc_stream_handle* s = open_unstarted_stream();
  ASSERT_NE(nullptr, s);

  // First frame: offset = transfer time - packet term x 125 - device time.
  s->clock.est_freq = 48000000;
  s->clock.time_offset = 0;
  s->assembly.scr = 48000000;  // one second of device clock
  s->clock.transfer_time = 5000000000LL;
  s->clock.packets_per_transfer = 32;
  s->clock.payload_count = 5;
  s->clock.capture_estimate = 77;
  uvc_estimate_frame_time(s, 3);
  EXPECT_EQ(5000000000LL - (32 + 5 - 3) * 125 - 1000000, s->clock.time_offset);
  EXPECT_EQ(77u, s->clock.capture_estimate);  // this frame keeps its estimate

  // Later frame: PTS in device ticks plus the offset.
  s->assembly.pts = 96000000;  // two seconds
  s->assembly.pts_seen = true;
  s->clock.last_pts = 0;
  s->clock.last_pts_seen = true;
  s->assembly.seq = 5;
  s->clock.ref_average = -1;
  uvc_estimate_frame_time(s, 0);
  EXPECT_EQ(uint64_t(2000000 + s->clock.time_offset), s->clock.capture_estimate);
  EXPECT_EQ(-1, s->clock.ref_average);  // (5 + 1) is not a multiple of the 900-frame window

  // A PTS below the previous one has wrapped.
  s->clock.last_pts = 100;
  s->assembly.pts = 10;
  uvc_estimate_frame_time(s, 0);
  EXPECT_EQ(uint64_t(1) << 32, s->clock.pts_wrap);

  // At the end of a window: the first sets the reference; later windows
  // correct only once more than ten have been averaged.
  struct Case {
    int64_t window_count;
    bool corrected;
  } cases[] = {{9, false}, {10, true}};
  for (const Case& c : cases) {
    s->clock.pts_wrap = 0;
    s->clock.last_pts = 0;
    s->assembly.pts = 0;
    s->clock.est_freq = 1000;
    s->clock.time_offset = 1;  // estimates near 0: the host clock is far ahead, a huge drift
    s->clock.drift_acc = 0;
    s->clock.drift_samples = 0;
    s->assembly.seq = 899;
    s->clock.ref_average = 0;
    s->clock.ref_time = uvc_internal::host_time_us() - 1000;
    s->clock.window_count = c.window_count;
    uvc_estimate_frame_time(s, 0);
    EXPECT_EQ(c.window_count + 1, s->clock.window_count);
    EXPECT_EQ(0, s->clock.drift_acc);
    if (c.corrected) {
      EXPECT_EQ(100u, s->clock.est_freq);  // a corrected frequency below 2 becomes 100
      EXPECT_EQ(-1, s->clock.ref_average);
    } else {
      EXPECT_EQ(1000u, s->clock.est_freq);
      EXPECT_EQ(0, s->clock.ref_average);
    }
  }
  s->clock.ref_average = -1;
  s->clock.est_freq = 1000;
  s->assembly.seq = 1799;
  uvc_estimate_frame_time(s, 0);
  EXPECT_GT(s->clock.ref_average, 0);  // the window became the new reference
  EXPECT_EQ(1000u, s->clock.est_freq);

  s->clock.est_freq = 0;  // no frequency: nothing is estimated
  s->clock.capture_estimate = 5;
  s->assembly.seq = 3;
  uvc_estimate_frame_time(s, 0);
  EXPECT_EQ(5u, s->clock.capture_estimate);
  uvc_stream_close(s);
}

// The bulk transfer size is the device's answer; 50 buffers of it are
// allocated, so a size beyond one frame and its header refuses the start.
TEST_F(UvcStream, BulkTransferSizeBeyondOneFrameRefusesTheStart) {
  uvcsim::CameraSpec spec;
  spec.bulk = true;
  open(spec);
  const struct {
    uint32_t size;
    int result;
  } cases[] = {
      {0xFFFFFFFFu, UVC_ERROR_INVALID_MODE},
      {0x80000000u, UVC_ERROR_INVALID_MODE},  // negative as a libusb length
      {uint32_t(UVC_MAX_FRAME_BYTES + 256), UVC_ERROR_INVALID_MODE},
      {0, UVC_ERROR_INVALID_MODE},
      {65536, UVC_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bus::get().with_lock([&] {
      cam->max_payload_transfer_size = c.size;
      cam->submits.clear();
    });
    uvc_stream_ctrl ctrl{};
    ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 320, 240, 30));
    EXPECT_EQ(c.size, ctrl.dwMaxPayloadTransferSize);
    EXPECT_EQ(c.result, uvc_start_streaming(devh, &ctrl, nullptr, nullptr, 0));
    const auto submits = Bus::get().with_lock([&] { return cam->submits; });
    if (c.result == UVC_SUCCESS) {
      ASSERT_EQ(50u, submits.size());
      EXPECT_EQ(int(c.size), submits[0].length);
    } else {
      EXPECT_TRUE(submits.empty());
      EXPECT_EQ(nullptr, devh->streams);
    }
    uvc_stop_streaming(devh);
  }
}

// One payload that is a whole frame: header (with PTS when pts_seen) and
// four data bytes, end of frame set.
std::vector<uint8_t> frame_payload(int fid, bool with_pts, uint32_t pts, uint32_t scr) {
  std::vector<uint8_t> p;
  if (with_pts) {
    p = {12, uint8_t(0x80 | 0x02 | 0x04 | 0x08 | fid)};
    for (uint32_t v : {pts, scr})
      for (int b = 0; b < 4; ++b) p.push_back(uint8_t(v >> (8 * b)));
    p.push_back(0);
    p.push_back(0);
  } else {
    p = {2, uint8_t(0x80 | 0x02 | fid)};
  }
  for (int b = 0; b < 4; ++b) p.push_back(uint8_t(0x10 + b));
  return p;
}

// Long runs: the PTS wraps many times and the product of ticks and 10^6
// leaves 64 bits (a 48 MHz clock after 4.4 days), and frames without a PTS
// come in between. Every frame with a PTS keeps its exact capture time; a
// frame without one has none (0) and changes nothing.
TEST_F(UvcStream, EstimatorStaysExactOverDaysAndAcrossFramesWithoutPts) {
  open();
  uvc_stream_handle* s = open_unstarted_stream();
  ASSERT_NE(nullptr, s);
  // A window of 3 x 10^8 frames: no drift correction during the run.
  s->cur_ctrl.dwFrameInterval = 1;
  const struct {
    const char* name;
    uint64_t hz;
    uint64_t ticks_per_frame;  // two frames below 2^32: a wrap is seen across a frame without PTS
    int frames;
  } clocks[] = {
      {"48 MHz, 40 s per frame, 5.5 days", 48000000, 40ull * 48000000, 12000},
      {"1 Hz, a day per frame, 13 years", 1, 86400, 5000},
  };
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.name);
    uvc_stream_reset_state(s);
    s->clock.est_freq = c.hz;
    s->clock.transfer_time = 1000000000000LL;
    int64_t offset = 0;
    for (int k = 0; k < c.frames; ++k) {
      const uint64_t ticks = uint64_t(k) * c.ticks_per_frame;
      const bool with_pts = k % 4 != 3;
      const auto p = frame_payload(k & 1, with_pts, uint32_t(ticks), k == 0 ? 0 : 7);
      uvc_process_payload(s, p.data(), p.size(), 0);
      if (k == 0) {
        offset = s->clock.time_offset;  // the first frame ties the clocks (SCR 0)
        EXPECT_EQ(1000000000000LL - 125, offset);
        continue;
      }
      const uint64_t expected = with_pts ? uint64_t(offset) + ticks / c.hz * 1000000u : 0;
      ASSERT_EQ(expected, s->held.capture_estimate) << "frame " << k;
    }
    EXPECT_EQ(c.hz, s->clock.est_freq);
  }
  uvc_stream_close(s);
}

// A device whose PTS jumps back and forth on a 1 Hz clock, with windows
// closing every frame: estimates and drift sums saturate instead of
// overflowing, and a corrected frequency stays a 32-bit clock.
TEST_F(UvcStream, EstimatorWithAHostileClockStaysInRange) {
  open();
  uvc_stream_handle* s = open_unstarted_stream();
  ASSERT_NE(nullptr, s);
  uvc_stream_reset_state(s);
  s->cur_ctrl.dwFrameInterval = 0xFFFFFFFFu;  // a window of one frame
  s->clock.est_freq = 1;
  s->clock.transfer_time = 1;
  uint32_t state = 12345;
  for (int k = 0; k < 40000; ++k) {
    state = state * 1664525u + 1013904223u;
    const uint32_t pts = (k & 1) ? 0xFFFFFFFFu : (state >> 16);
    const auto p = frame_payload(k & 1, k % 5 != 4, pts, state);
    uvc_process_payload(s, p.data(), p.size(), 0);
    ASSERT_LE(s->held.capture_estimate, uint64_t(INT64_MAX));
    ASSERT_GE(s->clock.est_freq, 1u);
    ASSERT_LE(s->clock.est_freq, 0xFFFFFFFFu);
  }
  uvc_stream_close(s);
}

// Compressed frames vary in size: the callback's buffer follows each frame.
TEST_F(UvcStream, FramesOfVaryingSizeKeepTheirOwnLength) {
  open();
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_MJPEG, 640, 480, 30));
  Collector col;
  ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &Collector::callback, &col, 0));
  const size_t sizes[] = {9000, 700, 5000, 20000, 1};
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < 5; ++i) {
    sent.push_back(pattern(sizes[i], uint8_t(i)));
    // The negotiated 512-byte packets carry payloads of up to 512 bytes.
    Bus::get().push_payloads(*cam, uvcsim::make_payloads(sent.back(), int(i & 1), 512));
    ASSERT_TRUE(col.wait_for(i + 1));
  }
  uvc_stop_streaming(devh);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(col.frames[i] == sent[i]) << i;
    EXPECT_EQ(UVC_FRAME_FORMAT_MJPEG, col.meta[i].frame_format);
    EXPECT_EQ(0u, col.meta[i].step);
  }
}

}  // namespace
