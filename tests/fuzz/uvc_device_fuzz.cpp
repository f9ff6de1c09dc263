// UVC host layer against a device described by the input: device search,
// descriptor walk (control and streaming interfaces, units, formats, frames),
// unit controls, the status endpoint, mode negotiation with probe and commit
// answers of the device's choosing, and stream start and stop.
//
// Input: a device (uvc_fuzz_device.h), then the request: format u8, width
// u16, height u16, rate u8, start u8, unit selector u8, unit length u8,
// frame-descriptor ids u16 u16.
#include <cstdint>
#include <cstring>
#include <vector>

#include "uvc.h"
#include "uvc_fuzz_device.h"

namespace {

std::vector<uint8_t> g_answers;
size_t g_next_answer = 0;
constexpr size_t kAnswerSlot = 34;  // each GET takes one slot of the answers

uvc_usb_backend g_table;

// GET requests are answered from the input; everything else goes to the
// simulated device (which records probe and commit SETs).
int fuzz_control(libusb_device_handle* h, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                 unsigned char* data, uint16_t length, unsigned int timeout) {
  if ((type & 0x80) == 0) return uvcsim::Bus::backend()->control_transfer(h, type, req, value, index, data, length, timeout);
  std::memset(data, 0, length);
  if (!g_answers.empty()) {
    const size_t base = g_next_answer * kAnswerSlot;
    for (uint16_t i = 0; i < length; ++i) data[i] = g_answers[(base + i % kAnswerSlot) % g_answers.size()];
  }
  ++g_next_answer;
  return length;
}

void walk_units(uvc_device_handle* devh, kvfuzz::Reader& in) {
  unsigned sum = 0;
  for (const uvc_input_terminal* t = uvc_get_input_terminals(devh); t; t = t->next) sum += t->bTerminalID;
  for (const uvc_processing_unit* p = uvc_get_processing_units(devh); p; p = p->next) sum += p->bUnitID;
  for (const uvc_selector_unit* s = uvc_get_selector_units(devh); s; s = s->next) sum += s->bUnitID;
  const uint8_t selector = in.u8();
  const uint16_t length = in.u8();
  for (const uvc_extension_unit* x = uvc_get_extension_units(devh); x; x = x->next) {
    std::vector<uint8_t> buf(length + 1u);
    uvc_get_ctrl(devh, x->bUnitID, selector, buf.data(), length, 0x81 /* GET_CUR */);
    sum += buf[0];
  }
  (void)sum;
}

// Negotiates and, when asked, starts and stops a stream.
void try_mode(uvc_device_handle* devh, uvc_frame_format format, int width, int height, int fps, bool start) {
  uvc_stream_ctrl ctrl{};
  if (uvc_get_stream_ctrl_format_size(devh, &ctrl, format, width, height, fps) != UVC_SUCCESS) return;
  if (!start) return;
  if (uvc_start_streaming(devh, &ctrl, nullptr, nullptr, 0) == UVC_SUCCESS) uvc_stop_streaming(devh);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_table = *uvcsim::Bus::backend();
  g_table.control_transfer = &fuzz_control;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(data, size);
  kvfuzz::FuzzDevice described = kvfuzz::read_device(in);
  g_answers = described.answers;
  g_next_answer = 0;
  const auto format = static_cast<uvc_frame_format>(in.u8() % UVC_FRAME_FORMAT_COUNT);
  const int width = in.u16();
  const int height = in.u16();
  const int fps = in.u8();
  const bool start = in.flag();

  uvcsim::Bus::get().reset();
  uvcsim::Bus::get().add(described.device);
  uvc_context* ctx = nullptr;
  if (uvc_init_backend(&ctx, nullptr, &g_table) != UVC_SUCCESS) return 0;
  uvc_device* dev = nullptr;
  if (uvc_find_device(ctx, &dev, 0, 0, nullptr) == UVC_SUCCESS) {
    uvc_device_descriptor* desc = nullptr;
    if (uvc_get_device_descriptor(dev, &desc) == UVC_SUCCESS) uvc_free_device_descriptor(desc);
    uvc_device_handle* devh = nullptr;
    if (uvc_open(dev, &devh) == UVC_SUCCESS) {
      walk_units(devh, in);
      // Every frame the device lists, at the rate asked for, then the request.
      int tried = 0;
      for (uvc_streaming_interface* s = devh->info->stream_ifs; s && tried < 8; s = s->next) {
        for (uvc_format_desc* f = s->format_descs; f && tried < 8; f = f->next) {
          for (uvc_frame_desc* fr = f->frame_descs; fr && tried < 8; fr = fr->next, ++tried) {
            try_mode(devh, UVC_FRAME_FORMAT_ANY, fr->wWidth, fr->wHeight, fps, start && tried == 0);
          }
        }
      }
      try_mode(devh, format, width, height, fps, start);
      const uint16_t format_id = in.u16();
      uvc_find_frame_desc(devh, format_id, in.u16());
      uvc_close(devh);
    }
    uvc_unref_device(dev);
  }
  uvc_exit(ctx);
  uvcsim::Bus::get().reset();
  return 0;
}
