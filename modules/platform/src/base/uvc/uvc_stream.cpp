// UVC host layer: mode negotiation (probe/commit), streams, transfers,
// payload parsing, frame assembly, capture-time estimate and the
// frame-callback thread.
#include "uvc.h"
#include "uvc_internal.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

using namespace uvc_internal;

// ---------------------------------------------------------------- formats

namespace {

struct format_table_entry {
  uvc_frame_format format;
  bool has_guid;
  uint8_t guid[16];
  uvc_frame_format children[4];
  int n_children;
};

const format_table_entry k_formats[] = {
    {UVC_FRAME_FORMAT_ANY, false, {}, {UVC_FRAME_FORMAT_UNCOMPRESSED, UVC_FRAME_FORMAT_COMPRESSED}, 2},
    {UVC_FRAME_FORMAT_UNCOMPRESSED, false, {},
     {UVC_FRAME_FORMAT_YUYV, UVC_FRAME_FORMAT_UYVY, UVC_FRAME_FORMAT_GRAY8, UVC_FRAME_FORMAT_GRAY16}, 4},
    {UVC_FRAME_FORMAT_COMPRESSED, false, {}, {UVC_FRAME_FORMAT_MJPEG}, 1},
    {UVC_FRAME_FORMAT_YUYV, true, UVC_GUID_UNCOMPRESSED('Y', 'U', 'Y', '2'), {}, 0},
    {UVC_FRAME_FORMAT_UYVY, true, UVC_GUID_UNCOMPRESSED('U', 'Y', 'V', 'Y'), {}, 0},
    {UVC_FRAME_FORMAT_MJPEG, true, {'M', 'J', 'P', 'G'}, {}, 0},
    {UVC_FRAME_FORMAT_GRAY8, true, UVC_GUID_UNCOMPRESSED('Y', '8', '0', '0'), {}, 0},
    {UVC_FRAME_FORMAT_GRAY16, true, UVC_GUID_UNCOMPRESSED('Y', '1', '6', ' '), {}, 0},
    {UVC_FRAME_FORMAT_BY8, true, UVC_GUID_UNCOMPRESSED('B', 'Y', '8', ' '), {}, 0},
    {UVC_FRAME_FORMAT_BA81, true, UVC_GUID_UNCOMPRESSED('B', 'A', '8', '1'), {}, 0},
    {UVC_FRAME_FORMAT_SGRBG8, true, UVC_GUID_UNCOMPRESSED('G', 'R', 'B', 'G'), {}, 0},
    {UVC_FRAME_FORMAT_SGBRG8, true, UVC_GUID_UNCOMPRESSED('G', 'B', 'R', 'G'), {}, 0},
    {UVC_FRAME_FORMAT_SRGGB8, true, UVC_GUID_UNCOMPRESSED('R', 'G', 'G', 'B'), {}, 0},
    {UVC_FRAME_FORMAT_SBGGR8, true, UVC_GUID_UNCOMPRESSED('B', 'G', 'G', 'R'), {}, 0},
};

const format_table_entry* find_format_entry(uvc_frame_format fmt) {
  for (const auto& e : k_formats)
    if (e.format == fmt) return &e;
  return nullptr;
}

}  // namespace

bool uvc_format_matches(uvc_frame_format fmt, const uint8_t guid[16]) {
  const format_table_entry* e = find_format_entry(fmt);
  if (!e) return false;
  static const uint8_t zero[16] = {};
  if (std::memcmp(e->has_guid ? e->guid : zero, guid, 16) == 0) return true;
  for (int i = 0; i < e->n_children; ++i)
    if (uvc_format_matches(e->children[i], guid)) return true;
  return false;
}

// The frame format whose own GUID equals the descriptor's exactly.
static int exact_frame_format(const uint8_t guid[16], uvc_frame_format* out) {
  for (int v = 0; v < UVC_FRAME_FORMAT_COUNT; ++v) {
    const format_table_entry* e = find_format_entry(uvc_frame_format(v));
    if (e && e->has_guid && std::memcmp(e->guid, guid, 16) == 0) {
      *out = uvc_frame_format(v);
      return UVC_SUCCESS;
    }
  }
  return UVC_ERROR_NOT_SUPPORTED;
}

// ---------------------------------------------------------------- probe/commit

int uvc_query_stream_ctrl(uvc_device_handle* devh, uvc_stream_ctrl* ctrl, uint8_t probe,
                          uint8_t req) {
  uint8_t buf[UVC_STREAM_CTRL_SIZE_1_1] = {};
  const uint16_t len = devh->info->ctrl_if.bcdUVC >= UVC_VERSION_1_1 ? UVC_STREAM_CTRL_SIZE_1_1
                                                                      : UVC_STREAM_CTRL_SIZE_1_0;
  if (req == UVC_SET_CUR) {
    store_le16(ctrl->bmHint, buf + UVC_CTRL_HINT);
    buf[UVC_CTRL_FORMAT_INDEX] = ctrl->bFormatIndex;
    buf[UVC_CTRL_FRAME_INDEX] = ctrl->bFrameIndex;
    store_le32(ctrl->dwFrameInterval, buf + UVC_CTRL_FRAME_INTERVAL);
    store_le16(ctrl->wKeyFrameRate, buf + UVC_CTRL_KEY_FRAME_RATE);
    store_le16(ctrl->wPFrameRate, buf + UVC_CTRL_P_FRAME_RATE);
    store_le16(ctrl->wCompQuality, buf + UVC_CTRL_COMP_QUALITY);
    store_le16(ctrl->wCompWindowSize, buf + UVC_CTRL_COMP_WINDOW_SIZE);
    store_le16(ctrl->wDelay, buf + UVC_CTRL_DELAY);
    store_le32(ctrl->dwMaxVideoFrameSize, buf + UVC_CTRL_MAX_VIDEO_FRAME_SIZE);
    store_le32(ctrl->dwMaxPayloadTransferSize, buf + UVC_CTRL_MAX_PAYLOAD_TRANSFER_SIZE);
    if (len == UVC_STREAM_CTRL_SIZE_1_1) {
      store_le32(ctrl->dwClockFrequency, buf + UVC_CTRL_CLOCK_FREQUENCY);
      buf[UVC_CTRL_FRAMING_INFO] = ctrl->bmFramingInfo;
      buf[UVC_CTRL_PREFERRED_VERSION] = ctrl->bPreferredVersion;
      buf[UVC_CTRL_MIN_VERSION] = ctrl->bMinVersion;
      buf[UVC_CTRL_MAX_VERSION] = ctrl->bMaxVersion;
    }
  }
  const uint8_t type = req == UVC_SET_CUR ? UVC_REQ_TYPE_SET : UVC_REQ_TYPE_GET;
  const uint8_t selector = probe ? UVC_VS_PROBE_CONTROL : UVC_VS_COMMIT_CONTROL;
  const uvc_request_words target = uvc_encode_request({selector, 0, ctrl->bInterfaceNumber});
  int ret = devh->dev->ctx->usb->control_transfer(devh->usb_devh, type, req, target.wValue,
                                                  target.wIndex, buf, len, 0);
  if (ret <= 0) return ret;

  if (req != UVC_SET_CUR) {
    ctrl->bmHint = load_le16(buf + UVC_CTRL_HINT);
    ctrl->bFormatIndex = buf[UVC_CTRL_FORMAT_INDEX];
    ctrl->bFrameIndex = buf[UVC_CTRL_FRAME_INDEX];
    ctrl->dwFrameInterval = load_le32(buf + UVC_CTRL_FRAME_INTERVAL);
    ctrl->wKeyFrameRate = load_le16(buf + UVC_CTRL_KEY_FRAME_RATE);
    ctrl->wPFrameRate = load_le16(buf + UVC_CTRL_P_FRAME_RATE);
    ctrl->wCompQuality = load_le16(buf + UVC_CTRL_COMP_QUALITY);
    ctrl->wCompWindowSize = load_le16(buf + UVC_CTRL_COMP_WINDOW_SIZE);
    ctrl->wDelay = load_le16(buf + UVC_CTRL_DELAY);
    ctrl->dwMaxVideoFrameSize = load_le32(buf + UVC_CTRL_MAX_VIDEO_FRAME_SIZE);
    ctrl->dwMaxPayloadTransferSize = load_le32(buf + UVC_CTRL_MAX_PAYLOAD_TRANSFER_SIZE);
    if (len == UVC_STREAM_CTRL_SIZE_1_1) {
      ctrl->dwClockFrequency = load_le32(buf + UVC_CTRL_CLOCK_FREQUENCY);
      ctrl->bmFramingInfo = buf[UVC_CTRL_FRAMING_INFO];
      ctrl->bPreferredVersion = buf[UVC_CTRL_PREFERRED_VERSION];
      ctrl->bMinVersion = buf[UVC_CTRL_MIN_VERSION];
      ctrl->bMaxVersion = buf[UVC_CTRL_MAX_VERSION];
      std::printf("\nctrl->dwClockFrequency = %d\n", int(ctrl->dwClockFrequency));
    } else {
      ctrl->dwClockFrequency = devh->info->ctrl_if.dwClockFrequency;
    }
  } else {
    ctrl->dwClockFrequency = devh->info->ctrl_if.dwClockFrequency;
  }
  if (ctrl->dwMaxVideoFrameSize == 0) {
    uvc_frame_desc* fr = uvc_find_frame_desc(devh, ctrl->bFormatIndex, ctrl->bFrameIndex);
    if (fr) ctrl->dwMaxVideoFrameSize = fr->dwMaxVideoFrameBufferSize;
  }
  return UVC_SUCCESS;
}

static bool interval_qualifies(const uvc_frame_desc* fr, int fps, uint32_t* out) {
  if (fps < 0) return false;
  if (fr->intervals) {
    for (const uint32_t* i = fr->intervals; *i; ++i) {
      if (fps == 0 || 10000000u / *i == uint32_t(fps)) {
        *out = *i;
        return true;
      }
    }
    return false;
  }
  // Continuous range. Without a rate there is nothing to compute: take the
  // fastest interval the device offers.
  const uint32_t interval = fps == 0 ? fr->dwMinFrameInterval : 10000000u / uint32_t(fps);
  if (interval == 0) return false;
  if (interval < fr->dwMinFrameInterval || interval > fr->dwMaxFrameInterval) return false;
  const uint32_t dist = interval - fr->dwMinFrameInterval;
  if (dist != 0 && (fr->dwFrameIntervalStep == 0 || dist % fr->dwFrameIntervalStep != 0))
    return false;
  *out = interval;
  return true;
}

int uvc_get_stream_ctrl_format_size(uvc_device_handle* devh, uvc_stream_ctrl* ctrl,
                                    uvc_frame_format format, int width, int height, int fps) {
  if (!devh || !ctrl) return UVC_ERROR_INVALID_PARAM;
  for (uvc_streaming_interface* s = devh->info->stream_ifs; s; s = s->next) {
    for (uvc_format_desc* f = s->format_descs; f; f = f->next) {
      if (!uvc_format_matches(format, f->guidFormat)) continue;
      for (uvc_frame_desc* fr = f->frame_descs; fr; fr = fr->next) {
        if (fr->wWidth != width || fr->wHeight != height) continue;
        ctrl->bInterfaceNumber = s->bInterfaceNumber;
        uvc_claim_if(devh, s->bInterfaceNumber);
        uvc_query_stream_ctrl(devh, ctrl, 1, UVC_GET_MAX);
        uint32_t interval = 0;
        if (!interval_qualifies(fr, fps, &interval)) continue;
        ctrl->bmHint = 1;
        ctrl->bFormatIndex = f->bFormatIndex;
        ctrl->bFrameIndex = fr->bFrameIndex;
        ctrl->dwFrameInterval = interval;
        uvc_claim_if(devh, s->bInterfaceNumber);
        uvc_query_stream_ctrl(devh, ctrl, 1, UVC_SET_CUR);
        uvc_query_stream_ctrl(devh, ctrl, 1, UVC_GET_CUR);
        return UVC_SUCCESS;
      }
    }
  }
  return UVC_ERROR_INVALID_MODE;
}

// ---------------------------------------------------------------- open/close

int uvc_stream_open_ctrl(uvc_device_handle* devh, uvc_stream_handle** pstrmh,
                         uvc_stream_ctrl* ctrl) {
  if (!devh || !pstrmh || !ctrl) return UVC_ERROR_INVALID_PARAM;
  for (uvc_stream_handle* s = devh->streams; s; s = s->next)
    if (s->stream_if->bInterfaceNumber == ctrl->bInterfaceNumber) return UVC_ERROR_BUSY;
  uvc_streaming_interface* stream_if = nullptr;
  for (uvc_streaming_interface* s = devh->info->stream_ifs; s && !stream_if; s = s->next)
    if (s->bInterfaceNumber == ctrl->bInterfaceNumber) stream_if = s;
  if (!stream_if) return UVC_ERROR_INVALID_PARAM;

  uvc_stream_handle* strmh = new (std::nothrow) uvc_stream_handle();
  if (!strmh) return UVC_ERROR_NO_MEM;
  strmh->devh = devh;
  strmh->stream_if = stream_if;
  strmh->frame.library_owns_data = 1;
  int ret = uvc_claim_if(devh, stream_if->bInterfaceNumber);
  if (ret == UVC_SUCCESS) ret = uvc_query_stream_ctrl(devh, ctrl, 0, UVC_SET_CUR);
  if (ret != UVC_SUCCESS) {
    delete strmh;
    return ret;
  }
  strmh->cur_ctrl = *ctrl;
  if (!strmh->outbuf.allocate(UVC_MAX_FRAME_BYTES) || !strmh->holdbuf.allocate(UVC_MAX_FRAME_BYTES)) {
    delete strmh;
    return UVC_ERROR_NO_MEM;
  }
  dl_append(devh->streams, strmh);
  *pstrmh = strmh;
  return UVC_SUCCESS;
}

static void free_transfer_slot(uvc_stream_handle* strmh, uvc_transfer_slot& slot) {
  slot.transfer.reset();
  slot.buffer.clear();
  slot.in_flight = false;
  strmh->live_transfers--;
}

void uvc_stream_stop(uvc_stream_handle* strmh) {
  std::unique_lock<std::mutex> lock(strmh->cb_mutex);
  if (!strmh->running) return;
  strmh->running = false;
  const uvc_usb_backend* usb = strmh->devh->dev->ctx->usb;
  for (uvc_transfer_slot& slot : strmh->slots) {
    if (!slot.transfer) continue;
    // A transfer whose completion is already on its way may be reported as
    // not in flight by libusb; its callback still comes and frees it, so only
    // transfers we know are not submitted are freed here.
    if (slot.in_flight)
      usb->cancel_transfer(slot.transfer.get());
    else
      free_transfer_slot(strmh, slot);
  }
  // No bound on this wait, on purpose. Until libusb has handed a submitted
  // transfer back through its callback, libusb owns it: the completion still
  // writes into the transfer and its buffer, and the callback into its slot,
  // which lives in this stream handle. Giving up here would let the close that
  // follows free all three under that late completion; leaking them instead
  // would have to keep the device handle and the host context too, since the
  // callback goes on through them. The wait does end: libusb completes every
  // cancelled transfer (status cancelled, or device gone) once events are
  // handled, which the context's event thread does until uvc_exit (a caller
  // that brought its own libusb context handles them itself). Each callback
  // that frees a transfer broadcasts cb_cond; the one-second waits only
  // re-check the count.
  while (strmh->live_transfers != 0) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(1);
    strmh->cb_cond.wait_until(lock, deadline);
  }
  strmh->cb_cond.notify_all();
  lock.unlock();
  if (strmh->cb_thread.joinable()) strmh->cb_thread.join();
}

void uvc_stream_close(uvc_stream_handle* strmh) {
  if (!strmh) return;
  uvc_stream_stop(strmh);
  uvc_device_handle* devh = strmh->devh;
  uvc_release_if(devh, strmh->stream_if->bInterfaceNumber);
  dl_delete(devh->streams, strmh);
  delete strmh;
}

void uvc_stop_streaming(uvc_device_handle* devh) {
  if (!devh) return;
  while (devh->streams) uvc_stream_close(devh->streams);
}

// ---------------------------------------------------------------- estimator
//
// Device ticks (SCR, PTS) become host microseconds through the estimator
// frequency. The PTS is extended past its 32 bits by counting wraps, so a
// stream may run for years; every sum saturates instead of overflowing, so a
// device sending nonsense gets nonsense times, never undefined arithmetic.

namespace {

// A corrected estimator frequency stays within what the 32-bit clock field
// of a device can announce.
constexpr uint64_t k_max_clock_hz = 0xFFFFFFFFu;

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// ticks x 1,000,000 / freq rounded to the nearest microsecond, without
// forming ticks x 1,000,000 (which leaves 64 bits after 4.4 days of a 48 MHz
// clock); saturates at INT64_MAX.
int64_t ticks_to_us(uint64_t ticks, uint64_t freq) {
  const uint64_t seconds = ticks / freq;
  const uint64_t rest = ticks % freq;  // below freq <= 2^32: rest x 10^6 fits
  const uint64_t fraction = (rest * 1000000u + freq / 2) / freq;
  if (seconds > (uint64_t(INT64_MAX) - fraction) / 1000000u) return INT64_MAX;
  return int64_t(seconds * 1000000u + fraction);
}

uint64_t corrected_frequency(double f) {
  if (!(f >= 2.0)) return 100;  // below 2, or not a number
  if (f >= double(k_max_clock_hz)) return k_max_clock_hz;
  return uint64_t(f);
}

// End of an averaging window: the first average becomes the reference; from
// the eleventh window on, a drift beyond 5e-7 corrects the frequency and
// drops the reference. The average is over the frames that carried a PTS.
void close_drift_window(uvc_stream_clock& clock, int64_t now) {
  if (clock.drift_samples > 0) {
    const int64_t average = clock.drift_acc / clock.drift_samples;
    if (clock.ref_average < 0) {
      clock.ref_average = average;
      clock.ref_time = now;
    } else {
      clock.window_count++;
      if (clock.window_count > 10 && now != clock.ref_time) {
        const double drift = (double(average) - double(clock.ref_average)) /
                             (double(now) - double(clock.ref_time));
        if (drift > 5e-7 || drift < -5e-7) {
          clock.est_freq = corrected_frequency((1.0 - drift) * double(clock.est_freq));
          clock.ref_average = -1;
        }
      }
    }
  }
  clock.drift_acc = 0;
  clock.drift_samples = 0;
}

}  // namespace

void uvc_estimate_frame_time(uvc_stream_handle* strmh, int packet_index) {
  uvc_stream_clock& clock = strmh->clock;
  const uvc_frame_assembly& frame = strmh->assembly;
  const uint64_t freq = clock.est_freq;
  if (freq == 0) return;
  if (clock.time_offset == 0) {
    // First frame: tie the device clock to the host clock through the SCR.
    const int64_t dev_time = ticks_to_us(frame.scr, freq);
    const uint32_t packets =
        clock.packets_per_transfer + uint32_t(clock.payload_count) - uint32_t(packet_index);
    clock.time_offset = sat_sub(sat_sub(clock.transfer_time, int64_t(packets) * 125), dev_time);
    if (frame.pts_seen) {
      clock.last_pts = frame.pts;
      clock.last_pts_seen = true;
    }
    return;
  }
  const uint32_t interval = strmh->cur_ctrl.dwFrameInterval;
  int64_t window = interval ? int64_t(10000000.0 / interval * 30.0) : 1;
  if (window < 1) window = 1;
  const int64_t now = host_time_us();
  if (frame.pts_seen) {
    if (clock.last_pts_seen && frame.pts < clock.last_pts) clock.pts_wrap += uint64_t(1) << 32;
    clock.last_pts = frame.pts;
    clock.last_pts_seen = true;
    const int64_t estimate =
        sat_add(ticks_to_us(clock.pts_wrap + frame.pts, freq), clock.time_offset);
    clock.capture_estimate = estimate > 0 ? uint64_t(estimate) : 0;
    clock.drift_acc = sat_add(clock.drift_acc, sat_sub(now, int64_t(clock.capture_estimate)));
    clock.drift_samples++;
  } else {
    clock.capture_estimate = 0;  // no PTS: the frame's capture time is unknown
  }
  if ((int64_t(frame.seq) + 1) % window == 0) close_drift_window(clock, now);
}

// ---------------------------------------------------------------- payloads

// The next frame starts empty, with no time stamps of its own yet.
static void start_next_frame(uvc_frame_assembly& frame) {
  frame.got_bytes = 0;
  frame.scr = 0;
  frame.pts = 0;
  frame.pts_seen = false;
}

static void uvc_swap_buffers(uvc_stream_handle* strmh) {
  uvc_frame_assembly& frame = strmh->assembly;
  {
    std::lock_guard<std::mutex> lock(strmh->cb_mutex);
    strmh->holdbuf.swap(strmh->outbuf);
    uvc_held_frame& held = strmh->held;
    held.bytes = frame.got_bytes;
    held.scr = frame.scr;
    held.pts = frame.pts;
    held.seq = frame.seq;
    held.capture_estimate = strmh->clock.capture_estimate;
    strmh->cb_cond.notify_all();
  }
  frame.seq++;
  start_next_frame(frame);
}

// A frame is complete: publish it, or drop it when it outgrew the buffer.
static void complete_frame(uvc_stream_handle* strmh, int packet_index) {
  uvc_frame_assembly& frame = strmh->assembly;
  if (frame.oversize) {
    frame.oversize = false;
    start_next_frame(frame);
    return;
  }
  uvc_estimate_frame_time(strmh, packet_index);
  uvc_swap_buffers(strmh);
}

static const uint8_t k_isight_tag[12] = {0x11, 0x22, 0x33, 0x44, 0xde, 0xad,
                                         0xbe, 0xef, 0xde, 0xad, 0xfa, 0xce};

void uvc_process_payload(uvc_stream_handle* strmh, const uint8_t* payload, size_t payload_len,
                         int packet_index) {
  if (payload_len == 0 || !payload) return;
  size_t header_len;
  size_t data_len;
  if (strmh->devh->is_isight) {
    const bool tagged =
        (payload_len >= 14 && std::memcmp(payload + 2, k_isight_tag, 12) == 0) ||
        (payload_len >= 15 && std::memcmp(payload + 3, k_isight_tag, 12) == 0);
    if (tagged) {
      header_len = payload_len;
      data_len = 0;
    } else {
      header_len = 0;
      data_len = payload_len;
    }
  } else {
    header_len = payload[0];  // bHeaderLength
    if (header_len > payload_len) return;
    data_len = payload_len - header_len;
  }

  uvc_frame_assembly& frame = strmh->assembly;
  bool end_of_frame = false;
  if (header_len >= UVC_PAYLOAD_HEADER_FIXED_BYTES) {
    const uint8_t flags = payload[1];  // bmHeaderInfo
    if (flags & UVC_STREAM_ERR) return;
    end_of_frame = (flags & UVC_STREAM_EOF) != 0;
    const int fid = flags & UVC_STREAM_FID;
    if (frame.fid != fid && frame.got_bytes != 0) complete_frame(strmh, packet_index);
    int32_t& payload_count = strmh->clock.payload_count;
    if (frame.fid != -1 && frame.fid != fid) payload_count = 0;
    if (payload_count >= 0 && payload_count < INT32_MAX) payload_count++;
    frame.fid = fid;
    size_t scr_at = UVC_PAYLOAD_HEADER_FIXED_BYTES;
    if (flags & UVC_STREAM_PTS) {
      if (header_len >= UVC_PAYLOAD_HEADER_FIXED_BYTES + UVC_PAYLOAD_PTS_BYTES) {
        frame.pts = load_le32(payload + UVC_PAYLOAD_HEADER_FIXED_BYTES);
        frame.pts_seen = true;
      }
      scr_at += UVC_PAYLOAD_PTS_BYTES;
    }
    if ((flags & UVC_STREAM_SCR) && header_len >= scr_at + UVC_PAYLOAD_SCR_CLOCK_BYTES)
      frame.scr = load_le32(payload + scr_at);
  }

  if (data_len > 0) {
    if (frame.oversize || data_len > UVC_MAX_FRAME_BYTES - frame.got_bytes) {
      frame.oversize = true;
    } else {
      std::memcpy(strmh->outbuf.data() + frame.got_bytes, payload + header_len, data_len);
      frame.got_bytes += data_len;
    }
  }
  if (end_of_frame) complete_frame(strmh, packet_index);
}

// ---------------------------------------------------------------- transfers

static void LIBUSB_CALL uvc_stream_callback(libusb_transfer* transfer) {
  uvc_transfer_slot& slot = *static_cast<uvc_transfer_slot*>(transfer->user_data);
  uvc_stream_handle* strmh = slot.strmh;
  bool resubmit = true;
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      if (transfer->num_iso_packets == 0) {
        if (transfer->actual_length > 0 && transfer->actual_length <= transfer->length)
          uvc_process_payload(strmh, transfer->buffer, size_t(transfer->actual_length), 0);
      } else {
        strmh->clock.transfer_time = host_time_us();
        const size_t stride = transfer->iso_packet_desc[0].length;
        for (int i = 0; i < transfer->num_iso_packets; ++i) {
          const libusb_iso_packet_descriptor& pkt = transfer->iso_packet_desc[i];
          if (pkt.status != LIBUSB_TRANSFER_COMPLETED) continue;
          size_t len = pkt.actual_length;
          if (len > pkt.length) len = pkt.length;
          uvc_process_payload(strmh, transfer->buffer + size_t(i) * stride, len, i);
        }
      }
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_TRANSFER_OVERFLOW:
      break;
    default:  // error, cancelled, device gone
      resubmit = false;
      break;
  }
  std::lock_guard<std::mutex> lock(strmh->cb_mutex);
  slot.in_flight = false;
  if (resubmit && strmh->running) {
    if (strmh->devh->dev->ctx->usb->submit_transfer(transfer) == LIBUSB_SUCCESS)
      slot.in_flight = true;
    return;
  }
  free_transfer_slot(strmh, slot);
  strmh->cb_cond.notify_all();
}

static void uvc_user_caller(uvc_stream_handle* strmh) {
  uint32_t last_seq = 0;
  std::unique_lock<std::mutex> lock(strmh->cb_mutex);
  for (;;) {
    const uvc_held_frame& held = strmh->held;
    strmh->cb_cond.wait(lock, [&] { return !strmh->running || held.seq != last_seq; });
    if (!strmh->running) break;
    last_seq = held.seq;
    uvc_frame& frame = strmh->frame;  // format and size set at start (describe_frames)
    frame.sequence = held.seq;
    frame.capture_time.tv_sec = int64_t(held.capture_estimate / 1000000u);
    frame.capture_time.tv_usec = int64_t(held.capture_estimate % 1000000u);
    bool ok = true;
    uvc_buffer& buffer = strmh->frame_buffer;
    if (held.bytes > buffer.size() || !buffer.data()) {
      if (buffer.reallocate(held.bytes ? held.bytes : 1))
        frame.data = buffer.data();
      else
        ok = false;
    }
    if (ok) {
      if (held.bytes) std::memcpy(frame.data, strmh->holdbuf.data(), held.bytes);
      frame.data_bytes = held.bytes;
    }
    lock.unlock();
    if (ok) strmh->user_cb(&frame, strmh->user_ptr);
    lock.lock();
  }
  strmh->cb_cond.notify_all();
}

// ---------------------------------------------------------------- starting

namespace {

// How the stream's data travel: bulk (no packets) or isochronous packets.
struct transfer_plan {
  int packets_per_transfer = 0;  // 0: bulk
  size_t packet_size = 0;
  size_t transfer_size = 0;
};

// The format and frame descriptors of the committed control, looked up in the
// stream's own streaming interface.
int find_committed_frame(uvc_stream_handle* strmh, uvc_format_desc** pformat,
                         uvc_frame_desc** pframe) {
  const uvc_stream_ctrl& ctrl = strmh->cur_ctrl;
  for (uvc_format_desc* f = strmh->stream_if->format_descs; f; f = f->next) {
    if (f->bFormatIndex != ctrl.bFormatIndex) continue;
    for (uvc_frame_desc* fr = f->frame_descs; fr; fr = fr->next)
      if (fr->bFrameIndex == ctrl.bFrameIndex) {
        *pformat = f;
        *pframe = fr;
        return UVC_SUCCESS;
      }
  }
  return UVC_ERROR_INVALID_PARAM;
}

// What every frame of the stream shares, its format and size, from the
// committed frame descriptor: set once at start, before the frame-callback
// thread exists, and only read by it.
void describe_frames(uvc_stream_handle* strmh, const uvc_frame_desc& committed) {
  uvc_frame& frame = strmh->frame;
  frame.frame_format = strmh->frame_format;
  frame.width = committed.wWidth;
  frame.height = committed.wHeight;
  frame.step = strmh->frame_format == UVC_FRAME_FORMAT_YUYV ? size_t(frame.width) * 2 : 0;
}

// Bulk: every transfer is one payload of the size the device asked for; 50
// buffers of it are allocated, so it is bounded.
int plan_bulk(const uvc_stream_ctrl& ctrl, transfer_plan* plan) {
  plan->transfer_size = ctrl.dwMaxPayloadTransferSize;
  if (plan->transfer_size == 0 || plan->transfer_size > UVC_MAX_BULK_TRANSFER_BYTES)
    return UVC_ERROR_INVALID_MODE;
  return UVC_SUCCESS;
}

// Bytes per isochronous packet the stream needs: what the device asked for,
// or for MJPEG an estimate from the frame size, the rate and the caller's
// bandwidth factor.
size_t iso_bytes_needed(const uvc_stream_handle* strmh, const uvc_frame_desc& frame,
                        float bandwidth_factor) {
  const uvc_stream_ctrl& ctrl = strmh->cur_ctrl;
  if (strmh->frame_format != UVC_FRAME_FORMAT_MJPEG || ctrl.dwFrameInterval == 0)
    return ctrl.dwMaxPayloadTransferSize;
  const uint32_t bytes_per_frame =
      uint32_t(float(frame.wWidth) * float(frame.wHeight) / 8.0f * bandwidth_factor);
  return size_t(bytes_per_frame) * (10000000u / ctrl.dwFrameInterval + 1) / 8000 + 12;
}

// Bytes per service interval of the alternate setting's endpoint with this
// address (wMaxPacketSize: bits 0-10 bytes per transaction, bits 11-12 the
// additional transactions); 0 when the setting has no such endpoint.
size_t iso_packet_size(const libusb_interface_descriptor& alt, uint8_t endpoint) {
  for (int e = 0; e < alt.bNumEndpoints && alt.endpoint; ++e) {
    if (alt.endpoint[e].bEndpointAddress != endpoint) continue;
    const uint16_t w = alt.endpoint[e].wMaxPacketSize;
    return size_t(w & 0x07ff) * (((w >> 11) & 3) + 1);
  }
  return 0;
}

// Isochronous: the first alternate setting with the bandwidth, selected on the
// device; packets per transfer from the largest frame, at most
// UVC_MAX_ISO_PACKETS.
int plan_iso(uvc_stream_handle* strmh, const uvc_frame_desc& frame, const libusb_interface& iface,
             float bandwidth_factor, transfer_plan* plan) {
  const uvc_stream_ctrl& ctrl = strmh->cur_ctrl;
  const size_t needed = iso_bytes_needed(strmh, frame, bandwidth_factor);
  int alt_idx = -1;
  for (int a = 0; a < iface.num_altsetting; ++a) {
    const libusb_interface_descriptor& alt = iface.altsetting[a];
    const size_t size = iso_packet_size(alt, strmh->stream_if->bEndpointAddress);
    if (size != 0 && size >= needed) {
      alt_idx = alt.bAlternateSetting;
      plan->packet_size = size;
      break;
    }
  }
  if (alt_idx < 0) return UVC_ERROR_INVALID_MODE;
  size_t packets = (size_t(ctrl.dwMaxVideoFrameSize) + plan->packet_size - 1) / plan->packet_size;
  if (packets > UVC_MAX_ISO_PACKETS) packets = UVC_MAX_ISO_PACKETS;
  if (packets < 1) packets = 1;
  plan->packets_per_transfer = int(packets);
  plan->transfer_size = packets * plan->packet_size;
  uvc_device_handle* devh = strmh->devh;
  const int ret = devh->dev->ctx->usb->set_interface_alt_setting(
      devh->usb_devh, strmh->stream_if->bInterfaceNumber, alt_idx);
  if (ret != LIBUSB_SUCCESS) return ret;
  strmh->clock.est_freq = ctrl.dwClockFrequency;
  strmh->clock.packets_per_transfer = uint32_t(plan->packets_per_transfer);
  return UVC_SUCCESS;
}

// The committed frame and its format (recorded for the delivered frames),
// then the transfer shape: bulk when the streaming interface has a single
// alternate setting, isochronous otherwise.
int plan_transfers(uvc_stream_handle* strmh, float bandwidth_factor, transfer_plan* plan) {
  uvc_format_desc* format = nullptr;
  uvc_frame_desc* frame = nullptr;
  int ret = find_committed_frame(strmh, &format, &frame);
  if (ret != UVC_SUCCESS) return ret;
  if (exact_frame_format(format->guidFormat, &strmh->frame_format) != UVC_SUCCESS)
    return UVC_ERROR_NOT_SUPPORTED;
  describe_frames(strmh, *frame);

  const libusb_config_descriptor* cfg = strmh->devh->info->config;
  const int ifnum = strmh->stream_if->bInterfaceNumber;
  if (ifnum >= cfg->bNumInterfaces) return UVC_ERROR_INVALID_PARAM;
  const libusb_interface& iface = cfg->interface[ifnum];
  if (iface.num_altsetting < 2) return plan_bulk(strmh->cur_ctrl, plan);
  return plan_iso(strmh, *frame, iface, bandwidth_factor, plan);
}

// UVC_NUM_TRANSFER_BUFS transfers of the plan's shape, each with its slot as
// user data; when memory is short the stream runs with the transfers it got,
// and with none it fails.
int alloc_transfers(uvc_stream_handle* strmh, const transfer_plan& plan) {
  uvc_device_handle* devh = strmh->devh;
  const uvc_usb_backend* usb = devh->dev->ctx->usb;
  strmh->live_transfers = 0;
  for (uvc_transfer_slot& slot : strmh->slots) {
    uvc_transfer_ptr transfer(usb->alloc_transfer(plan.packets_per_transfer), uvc_transfer_deleter{usb});
    uvc_buffer buffer;
    if (!transfer || !buffer.allocate(plan.transfer_size)) break;
    libusb_transfer* t = transfer.get();
    uint8_t* buf = buffer.data();
    if (plan.packets_per_transfer) {
      libusb_fill_iso_transfer(t, devh->usb_devh, strmh->stream_if->bEndpointAddress, buf,
                               int(plan.transfer_size), plan.packets_per_transfer,
                               uvc_stream_callback, &slot, 5000);
      libusb_set_iso_packet_lengths(t, unsigned(plan.packet_size));
    } else {
      libusb_fill_bulk_transfer(t, devh->usb_devh, strmh->stream_if->bEndpointAddress, buf,
                                int(plan.transfer_size), uvc_stream_callback, &slot, 5000);
    }
    slot.strmh = strmh;
    slot.transfer = std::move(transfer);
    slot.buffer = std::move(buffer);
    strmh->live_transfers++;
  }
  return strmh->live_transfers == 0 ? UVC_ERROR_NO_MEM : UVC_SUCCESS;
}

// Submits the transfers in order. A first transfer that cannot be submitted
// fails the start (the caller closes the stream, which frees them all); a
// later one is freed with every one behind it and the stream runs with those
// already submitted.
int submit_transfers(uvc_stream_handle* strmh) {
  const uvc_usb_backend* usb = strmh->devh->dev->ctx->usb;
  std::lock_guard<std::mutex> lock(strmh->cb_mutex);
  for (int i = 0; i < UVC_NUM_TRANSFER_BUFS; ++i) {
    uvc_transfer_slot& slot = strmh->slots[i];
    if (!slot.transfer) continue;
    int ret = usb->submit_transfer(slot.transfer.get());
    if (ret == LIBUSB_SUCCESS) {
      slot.in_flight = true;
      continue;
    }
    if (i == 0) return ret;
    for (int j = i; j < UVC_NUM_TRANSFER_BUFS; ++j)
      if (strmh->slots[j].transfer) free_transfer_slot(strmh, strmh->slots[j]);
    break;
  }
  return UVC_SUCCESS;
}

}  // namespace

// Every run of a stream starts from scratch, also when a stopped handle is
// started again: a frame left half-built or oversize by the last run is
// dropped, no held frame is pending for the new callback thread, and the
// estimator forgets the old run's clock. The start calls it before any
// transfer or the callback thread of the run exists, so nothing else touches
// the stream.
void uvc_stream_reset_state(uvc_stream_handle* strmh) {
  strmh->assembly = uvc_frame_assembly{};
  strmh->held = uvc_held_frame{};
  strmh->clock = uvc_stream_clock{};
}

int uvc_stream_start(uvc_stream_handle* strmh, uvc_frame_callback_t* cb, void* user_ptr,
                     float bandwidth_factor) {
  {
    std::lock_guard<std::mutex> lock(strmh->cb_mutex);
    if (strmh->running) return UVC_ERROR_BUSY;
    strmh->running = true;
  }
  uvc_stream_reset_state(strmh);

  // Until transfers exist a failure only clears the running flag again.
  transfer_plan plan;
  int ret = plan_transfers(strmh, bandwidth_factor, &plan);
  if (ret == UVC_SUCCESS) ret = alloc_transfers(strmh, plan);
  if (ret != UVC_SUCCESS) {
    std::lock_guard<std::mutex> lock(strmh->cb_mutex);
    strmh->running = false;
    return ret;
  }

  strmh->user_cb = cb;
  strmh->user_ptr = user_ptr;
  if (cb) strmh->cb_thread = std::thread(uvc_user_caller, strmh);
  return submit_transfers(strmh);
}

int uvc_start_streaming(uvc_device_handle* devh, uvc_stream_ctrl* ctrl, uvc_frame_callback_t* cb,
                        void* user_ptr, uint8_t flags) {
  (void)flags;
  uvc_stream_handle* strmh = nullptr;
  int ret = uvc_stream_open_ctrl(devh, &strmh, ctrl);
  if (ret != UVC_SUCCESS) return ret;
  ret = uvc_stream_start(strmh, cb, user_ptr, 2.0f);
  if (ret != UVC_SUCCESS) {
    uvc_stream_close(strmh);
    return ret;
  }
  return UVC_SUCCESS;
}
