// The second model's frame receiver: camera frames of any layout into a
// started sensor (on a camera object without a camera), which splits them,
// checks the colour block and decodes its JPEG.
//
// Input: mode u8 (bit 0: depth and infrared 640x480, else 320x240; bits 1-2:
// colour none, 960x540, 1920x1080, none; bit 3: raw mode 640x480 raw samples
// instead of depth and infrared), then up to 4 frames, each: image choice u8
// (0: the images' exact size; 1: shorter by the next u16; 2: the next u16
// bytes), image pattern (blob, repeated), colour flag u8 (bit 0: a colour
// block follows), length delta u32 and trailer delta u32 (added to the JPEG's
// length), JPEG (blob), tail length u16 (zero bytes behind everything).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "config.h"
#include "fake_camera_object.h"
#include "fuzz_input.h"
#include "osken/sensor-osken-depth.h"
#include "uvc-camera-protocol.h"

namespace {

namespace wire = vt3::platform::osken;

struct null_sink : vt3::pipeline_callback {
  void on_depth_frame(const vt3::stream_buffer&) override {}
  void on_rgb_frame(const vt3::stream_buffer&) override {}
  void on_raw_frame(const vt3::stream_buffer&) override {}
  void on_ir_frame(const vt3::stream_buffer&) override {}
};

vt3test::fake_camera_object* g_camera = nullptr;
vt3::sensor_osken_depth* g_sensor = nullptr;
null_sink g_sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every broken frame prints its line: keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  g_camera = new vt3test::fake_camera_object();
  // A type the library has no Init for: the frame path never needs one.
  g_camera->device_type = 9;
  g_sensor = new vt3::sensor_osken_depth(g_camera, nullptr);
  vt3::vt3_error error = vt3::VT3_ERROR_SUCCESS;
  g_sensor->init(error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt3;
  kvfuzz::Reader in(data, size);
  const uint8_t mode = in.u8();
  const int w = (mode & 1) ? 640 : 320;
  const int h = w * 3 / 4;
  const int colour = (mode >> 1) & 3;
  const bool raw = (mode & 8) != 0;

  config_impl cfg(nullptr);
  if (raw) {
    cfg.profiles[VT3_STREAM_RAW] = stream_profile_impl(VT3_STREAM_RAW, 640, 480, true);
  } else {
    cfg.profiles[VT3_STREAM_DEPTH] = stream_profile_impl(VT3_STREAM_DEPTH, w, h, true);
    cfg.profiles[VT3_STREAM_IR] = stream_profile_impl(VT3_STREAM_IR, w, h, true);
  }
  if (colour == 1) cfg.profiles[VT3_STREAM_RGB] = stream_profile_impl(VT3_STREAM_RGB, 960, 540, true);
  if (colour == 2) cfg.profiles[VT3_STREAM_RGB] = stream_profile_impl(VT3_STREAM_RGB, 1920, 1080, true);
  vt3_error error = VT3_ERROR_SUCCESS;
  g_sensor->start(&g_sink, &cfg, error);
  g_sensor->start_skip.store(0);

  const size_t image_bytes = raw ? 640u * 480u * 2u : 2u * static_cast<size_t>(w) * h * 2u;
  for (int f = 0; f < 4 && !in.empty(); ++f) {
    size_t bytes = image_bytes;
    switch (in.u8() % 3) {
      case 1: bytes -= 1 + in.u16() % image_bytes; break;
      case 2: bytes = in.u16(); break;
      default: break;
    }
    std::vector<uint8_t> frame = kvfuzz::tile(in.blob(), bytes);
    const bool block = in.flag();
    const uint32_t length_delta = in.u32();
    const uint32_t trailer_delta = in.u32();
    const std::vector<uint8_t> jpeg = in.blob();
    if (block) {
      const size_t c = frame.size();
      const uint32_t n = static_cast<uint32_t>(jpeg.size());
      frame.resize(c + wire::kColourOverheadBytes + n);
      kvcommon::store_le32(n + length_delta, &frame[c]);
      std::copy(jpeg.begin(), jpeg.end(), frame.begin() + static_cast<long>(c + wire::kColourLengthBytes));
      kvcommon::store_le32(n + trailer_delta, &frame[c + wire::kColourLengthBytes + n]);
    }
    frame.resize(frame.size() + in.u16());
    // Exactly the frame's bytes on the heap: any read past them shows.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size() + 1]);
    std::copy(frame.begin(), frame.end(), exact.get());
    g_camera->deliver(frame.empty() ? nullptr : exact.get(), static_cast<uint32_t>(frame.size()));
  }
  g_sensor->stop(error);
  return 0;
}
