// UVC payloads: header parsing (also of the one vendor's headerless quirk),
// frame assembly into the 16 MiB buffers, frame completion by end-of-frame
// and frame-id change, and the capture-time estimator with the device's PTS,
// SCR and clock frequency.
//
// Input: quirk device u8, estimator frequency u32, frame interval u32,
// packets per transfer u8, transfer time u32, then up to 64 steps: payload
// (blob), packet index u8, repeat u8 (1 to 4); a step with an empty payload
// and an odd packet index runs the estimator on its own.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_input.h"
#include "uvc.h"
#include "uvcdev/uvcdev_sim.h"

namespace {

constexpr int kMaxSteps = 64;

// An opened camera with an opened (not started) stream, kept for the whole
// run: opening a stream allocates its two 16 MiB buffers, so every input
// resets the stream's assembly and estimator state instead.
struct Camera {
  std::shared_ptr<uvcsim::Device> device;
  uvc_context* ctx = nullptr;
  uvc_device_handle* devh = nullptr;
  uvc_stream_ctrl ctrl{};
  uvc_stream_handle* stream = nullptr;
};
Camera g_plain, g_quirk;

void open_camera(Camera& c, bool quirk) {
  c.device = uvcsim::make_camera();
  if (quirk) {
    c.device->vid = 0x05AC;
    c.device->pid = 0x8501;
  }
  uvcsim::Bus::get().add(c.device);
  uvc_device* dev = nullptr;
  if (uvc_init_backend(&c.ctx, nullptr, uvcsim::Bus::backend()) != UVC_SUCCESS ||
      uvc_find_device(c.ctx, &dev, c.device->vid, c.device->pid, nullptr) != UVC_SUCCESS ||
      uvc_open(dev, &c.devh) != UVC_SUCCESS ||
      uvc_get_stream_ctrl_format_size(c.devh, &c.ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30) != UVC_SUCCESS ||
      uvc_stream_open_ctrl(c.devh, &c.stream, &c.ctrl) != UVC_SUCCESS) {
    std::abort();
  }
  uvc_unref_device(dev);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  open_camera(g_plain, false);
  open_camera(g_quirk, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(data, size);
  Camera& cam = in.flag() ? g_quirk : g_plain;
  uvc_stream_handle* s = cam.stream;
  // The state of a freshly started stream, whatever the previous input left.
  uvc_stream_reset_state(s);
  s->cur_ctrl = cam.ctrl;
  s->clock.est_freq = in.u32();
  s->cur_ctrl.dwFrameInterval = in.u32();
  s->clock.packets_per_transfer = in.u8() % (UVC_MAX_ISO_PACKETS + 1);
  s->clock.transfer_time = in.u32();

  for (int step = 0; step < kMaxSteps && !in.empty(); ++step) {
    const std::vector<uint8_t> payload = in.blob();
    const int packet_index = in.u8() % UVC_MAX_ISO_PACKETS;
    const int repeat = 1 + in.u8() % 4;
    if (payload.empty() && (packet_index & 1)) {
      uvc_estimate_frame_time(s, packet_index);
      continue;
    }
    for (int r = 0; r < repeat; ++r) uvc_process_payload(s, payload.data(), payload.size(), packet_index);
    if (s->assembly.got_bytes > UVC_MAX_FRAME_BYTES || s->held.bytes > UVC_MAX_FRAME_BYTES) std::abort();
  }
  return 0;
}
