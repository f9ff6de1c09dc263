// UVC host layer: context, event thread, device search, opening, descriptor
// tree, interface claiming and unit control requests.
#include "uvc.h"
#include "uvc_internal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace uvc_internal;

namespace {

// Plain function forwarding to libusb_ref_device; it fills the ref_device slot of the default
// backend table.
libusb_device* real_ref_device(libusb_device* d) { return libusb_ref_device(d); }

// Default backend. Each slot forwards to the libusb call of the same role, in the order the
// uvc_usb_backend fields are declared. Every USB call in this file goes through ctx->usb, so a
// context built with another table sends all of its calls there.
const uvc_usb_backend k_libusb_backend = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    real_ref_device,
    libusb_unref_device,
    libusb_get_device_descriptor,
    libusb_get_config_descriptor,
    libusb_free_config_descriptor,
    libusb_open,
    libusb_close,
    libusb_get_string_descriptor_ascii,
    libusb_detach_kernel_driver,
    libusb_attach_kernel_driver,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_set_interface_alt_setting,
    libusb_control_transfer,
    libusb_alloc_transfer,
    libusb_free_transfer,
    libusb_submit_transfer,
    libusb_cancel_transfer,
    libusb_handle_events_completed,
    libusb_interrupt_event_handler,
};

}  // namespace

namespace {
// The backend that uvc_init hands to new contexts. It is atomic so that setting it and reading it
// from different threads don't race on the pointer. Contexts that already exist keep the table
// they were given.
std::atomic<const uvc_usb_backend*> g_init_backend{&k_libusb_backend};
}

const uvc_usb_backend* uvc_default_usb_backend() { return &k_libusb_backend; }

void uvc_set_default_usb_backend(const uvc_usb_backend* usb) {
  // Null restores the libusb table, so g_init_backend never holds null.
  g_init_backend.store(usb ? usb : &k_libusb_backend);
}

// Microseconds on the monotonic steady clock. Its epoch is unspecified, so only the difference
// between two calls means anything.
int64_t uvc_internal::host_time_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- context

static void uvc_handle_events(uvc_context* ctx) {
  // handle_events_completed takes an int* completion flag, so the atomic stop flag is passed by
  // address as a plain int. The static_assert below checks only that the two sizes agree.
  int* flag = reinterpret_cast<int*>(&ctx->kill_handler_thread);
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "stop flag must be a plain int");
  while (ctx->kill_handler_thread.load() == 0) ctx->usb->handle_events_completed(ctx->usb_ctx, flag);
}

// Creates a context bound to the given backend, or to the libusb table if usb is null. With a null
// usb_ctx the context creates its own and sets own_usb_ctx. That flag lets uvc_open start an event
// thread and makes uvc_exit shut the USB context down. A caller-supplied usb_ctx is only borrowed.
// If init fails, the backend's error is returned and *pctx is left untouched.
int uvc_init_backend(uvc_context** pctx, libusb_context* usb_ctx, const uvc_usb_backend* usb) {
  if (!pctx) return UVC_ERROR_INVALID_PARAM;
  if (!usb) usb = &k_libusb_backend;
  uvc_context* ctx = new (std::nothrow) uvc_context();
  if (!ctx) return UVC_ERROR_NO_MEM;
  ctx->usb = usb;
  // Zero keeps the loop in uvc_handle_events running once a thread is started.
  ctx->kill_handler_thread.store(0);
  if (!usb_ctx) {
    int ret = usb->init(&ctx->usb_ctx);
    if (ret != LIBUSB_SUCCESS) {
      delete ctx;
      return ret;
    }
    ctx->own_usb_ctx = 1;
  } else {
    ctx->usb_ctx = usb_ctx;
  }
  *pctx = ctx;
  return UVC_SUCCESS;
}

// Uses whichever backend was last set through uvc_set_default_usb_backend at the moment of the
// call.
int uvc_init(uvc_context** pctx, libusb_context* usb_ctx) {
  return uvc_init_backend(pctx, usb_ctx, g_init_backend.load());
}

// Teardown order: close every handle, then stop the event thread, then exit an owned USB context,
// which both of the others use. Each uvc_close unlinks its handle from open_devices, so the loop
// ends when the list is empty.
void uvc_exit(uvc_context* ctx) {
  if (!ctx) return;
  while (ctx->open_devices) uvc_close(ctx->open_devices);
  if (ctx->handler_thread) {
    // The flag is set before the interrupt, so the woken handle_events_completed returns into a
    // loop condition that already sees 1; join then waits for that exit.
    ctx->kill_handler_thread.store(1);
    ctx->usb->interrupt_event_handler(ctx->usb_ctx);
    ctx->handler_thread->join();
    delete ctx->handler_thread;
    ctx->handler_thread = nullptr;
  }
  // Only a USB context created by uvc_init_backend is exited; a borrowed one stays with the
  // caller.
  if (ctx->own_usb_ctx) ctx->usb->exit(ctx->usb_ctx);
  delete ctx;
}

// ---------------------------------------------------------------- devices

void uvc_ref_device(uvc_device* dev) {
  // Each uvc reference also holds one backend reference on the USB device, so the two counts move
  // together; uvc_unref_device drops both.
  dev->ref++;
  dev->ctx->usb->ref_device(dev->usb_dev);
}

// The USB reference is dropped before the count check, and the uvc_device is deleted when its
// count reaches zero. dev must not be used after its last unref.
void uvc_unref_device(uvc_device* dev) {
  dev->ctx->usb->unref_device(dev->usb_dev);
  if (--dev->ref == 0) delete dev;
}

// Returns string descriptor index as a calloc'd ASCII string that the caller frees with free.
// Index 0 (no string) and backend errors give null. At most 63 bytes are kept. For example, a read
// of 10 bytes gives an 11-byte zeroed allocation holding those 10 bytes, so the result always ends
// in a zero byte.
static char* read_ascii_string(uvc_context* ctx, libusb_device_handle* h, uint8_t index) {
  if (index == 0) return nullptr;
  unsigned char buf[64] = {};
  int n = ctx->usb->get_string_descriptor_ascii(h, index, buf, sizeof(buf) - 1);
  if (n < 0) return nullptr;
  // Clamps a count larger than the length that was asked for.
  if (n > int(sizeof(buf) - 1)) n = int(sizeof(buf) - 1);
  char* s = static_cast<char*>(std::calloc(size_t(n) + 1, 1));
  if (s) std::memcpy(s, buf, size_t(n));
  return s;
}

// Fills a calloc'd descriptor with the vendor and product ids. The three strings need the device
// opened; if opening fails they stay null and the call still returns UVC_SUCCESS. Free the result
// with uvc_free_device_descriptor.
int uvc_get_device_descriptor(uvc_device* dev, uvc_device_descriptor** pdesc) {
  libusb_device_descriptor usb_desc{};
  int ret = dev->ctx->usb->get_device_descriptor(dev->usb_dev, &usb_desc);
  if (ret != LIBUSB_SUCCESS) return ret;
  uvc_device_descriptor* desc =
      static_cast<uvc_device_descriptor*>(std::calloc(1, sizeof(uvc_device_descriptor)));
  if (!desc) return UVC_ERROR_NO_MEM;
  desc->idVendor = usb_desc.idVendor;
  desc->idProduct = usb_desc.idProduct;
  libusb_device_handle* h = nullptr;
  // A temporary handle used only for the string reads and closed right after them.
  if (dev->ctx->usb->open(dev->usb_dev, &h) == LIBUSB_SUCCESS && h) {
    desc->serialNumber = read_ascii_string(dev->ctx, h, usb_desc.iSerialNumber);
    desc->manufacturer = read_ascii_string(dev->ctx, h, usb_desc.iManufacturer);
    desc->product = read_ascii_string(dev->ctx, h, usb_desc.iProduct);
    dev->ctx->usb->close(h);
  }
  *pdesc = desc;
  return UVC_SUCCESS;
}

// free accepts null, so strings that were never read need no check.
void uvc_free_device_descriptor(uvc_device_descriptor* desc) {
  if (!desc) return;
  std::free(desc->serialNumber);
  std::free(desc->manufacturer);
  std::free(desc->product);
  std::free(desc);
}

// Vendor quirks. One vendor's cameras (0x199E) include products that are no
// video devices at all, and two whose video interfaces carry the vendor
// class instead of the video class.
constexpr uint16_t k_quirk_vendor = 0x199E;
// Inclusive range of the quirk vendor's product ids that never_video rejects.
constexpr uint16_t k_quirk_not_video_first = 0x8201;
constexpr uint16_t k_quirk_not_video_last = 0x8208;
constexpr uint16_t k_quirk_vendor_class_a = 0x8101;
constexpr uint16_t k_quirk_vendor_class_b = 0x8102;
// The device whose payloads follow the tagged-header rule of the stream code.
constexpr uint16_t k_isight_vendor = 0x05AC;
// uvc_open compares the device ids against this pair to set devh->is_isight.
constexpr uint16_t k_isight_product = 0x8501;

// True only for the quirk vendor with a product id inside the inclusive range. For example, 0x8204
// matches and 0x8209 does not.
static bool never_video(const libusb_device_descriptor& dd) {
  return dd.idVendor == k_quirk_vendor && dd.idProduct >= k_quirk_not_video_first &&
         dd.idProduct <= k_quirk_not_video_last;
}

// An interface of this class and the given video subclass is a video interface.
static bool is_video_class(const libusb_device_descriptor& dd, const libusb_interface_descriptor& alt,
                           uint8_t subclass) {
  // The subclass must match first. The class must then be the video class, or the vendor-specific
  // class for just the two listed product ids of the quirk vendor.
  if (alt.bInterfaceSubClass != subclass) return false;
  if (alt.bInterfaceClass == LIBUSB_CLASS_VIDEO) return true;
  const bool vendor_class_ok =
      dd.idVendor == k_quirk_vendor &&
      (dd.idProduct == k_quirk_vendor_class_a || dd.idProduct == k_quirk_vendor_class_b);
  return vendor_class_ok && alt.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC;
}

// A device counts as a video device when some alternate setting of some
// interface is video streaming; one vendor's devices have their own rules.
static bool is_video_device(uvc_context* ctx, libusb_device* usb_dev) {
  libusb_device_descriptor dd{};
  libusb_config_descriptor* config = nullptr;
  // Only configuration 0 is examined. It is fetched first, so a failed device-descriptor read
  // below must free it.
  if (ctx->usb->get_config_descriptor(usb_dev, 0, &config) != LIBUSB_SUCCESS || !config)
    return false;
  if (ctx->usb->get_device_descriptor(usb_dev, &dd) != LIBUSB_SUCCESS) {
    ctx->usb->free_config_descriptor(config);
    return false;
  }
  bool got = false;
  // Quirk-listed products are rejected without scanning. Otherwise both loops stop at the first
  // alternate setting that is video streaming.
  if (!never_video(dd)) {
    for (int i = 0; !got && i < config->bNumInterfaces; ++i) {
      const libusb_interface& iface = config->interface[i];
      for (int a = 0; !got && a < iface.num_altsetting; ++a)
        got = is_video_class(dd, iface.altsetting[a], UVC_SC_VIDEOSTREAMING);
    }
  }
  ctx->usb->free_config_descriptor(config);
  return got;
}

// Puts in *pdev the first video device that matches vid, pid and sn. The caller owns one reference
// and drops it with uvc_unref_device. Zero vid, zero pid and a null sn act as wildcards, so (0, 0,
// nullptr) takes the first video device listed. Returns UVC_ERROR_NO_DEVICE when nothing matches,
// including when no video device is present.
int uvc_find_device(uvc_context* ctx, uvc_device** pdev, int vid, int pid, const char* sn) {
  if (!ctx || !pdev) return UVC_ERROR_INVALID_PARAM;
  libusb_device** usb_list = nullptr;
  // A negative count is a backend error code and is passed straight through.
  ssize_t n = ctx->usb->get_device_list(ctx->usb_ctx, &usb_list);
  if (n < 0) return int(n);

  // Step 1: the list of video devices, each holding a reference.
  uvc_device** list = static_cast<uvc_device**>(std::calloc(size_t(n) + 1, sizeof(uvc_device*)));
  // With n equal to 0 the allocation still has one slot, so a null result here means out of
  // memory.
  if (!list) {
    ctx->usb->free_device_list(usb_list, 1);
    return UVC_ERROR_NO_MEM;
  }
  size_t count = 0;
  // Stops at n or at the first null entry, whichever comes first.
  for (ssize_t i = 0; i < n && usb_list[i]; ++i) {
    if (!is_video_device(ctx, usb_list[i])) continue;
    uvc_device* d = new (std::nothrow) uvc_device();
    // A failed allocation skips the device instead of failing the whole search.
    if (!d) continue;
    d->ctx = ctx;
    // Starts at 0 so uvc_ref_device brings it to 1. That call also takes a USB reference, which
    // outlives free_device_list below.
    d->ref = 0;
    d->usb_dev = usb_list[i];
    uvc_ref_device(d);
    list[count++] = d;
  }
  // Unref 1 drops the list's own references; each uvc_device entry keeps its device alive through
  // its own reference.
  ctx->usb->free_device_list(usb_list, 1);

  // Step 2: the first whose descriptor matches.
  uvc_device* found = nullptr;
  for (size_t i = 0; i < count && !found; ++i) {
    uvc_device_descriptor* desc = nullptr;
    // Devices whose descriptor can't be read are skipped.
    if (uvc_get_device_descriptor(list[i], &desc) != UVC_SUCCESS) continue;
    // Matching a non-null sn needs the serial string to have been read, so a device that could not
    // be opened never matches a serial.
    const bool match = (!vid || desc->idVendor == vid) && (!pid || desc->idProduct == pid) &&
                       (!sn || (desc->serialNumber && std::strcmp(desc->serialNumber, sn) == 0));
    uvc_free_device_descriptor(desc);
    if (match) {
      found = list[i];
      // A second reference for the caller, so the device survives step 3. The found device's count
      // goes 1, then 2, then back to 1.
      uvc_ref_device(found);
    }
  }

  // Step 3: drop the list's references.
  for (size_t i = 0; i < count; ++i) uvc_unref_device(list[i]);
  // By now the non-matching devices have reached count 0 and been deleted.
  std::free(list);
  if (!found) return UVC_ERROR_NO_DEVICE;
  *pdev = found;
  return UVC_SUCCESS;
}

// ---------------------------------------------------------------- descriptors

static void free_stream_if(uvc_streaming_interface* s) {
  // Each loop unlinks its head before freeing it. The frames of a format go first, then the
  // format, then the interface. intervals came from calloc and is released with free; the nodes
  // are released with delete.
  while (uvc_format_desc* f = s->format_descs) {
    while (uvc_frame_desc* fr = f->frame_descs) {
      dl_delete(f->frame_descs, fr);
      std::free(fr->intervals);
      delete fr;
    }
    dl_delete(s->format_descs, f);
    delete f;
  }
  delete s;
}

// Frees a whole tree or a partial one, since every node is linked in as soon as it is created.
// That covers the four unit and terminal lists, every streaming interface and the configuration
// descriptor. Does nothing for a null info.
static void uvc_free_device_info(uvc_context* ctx, uvc_device_info* info) {
  if (!info) return;
  uvc_control_interface& c = info->ctrl_if;
  while (auto* e = c.input_term_descs) { dl_delete(c.input_term_descs, e); delete e; }
  while (auto* e = c.selector_unit_descs) { dl_delete(c.selector_unit_descs, e); delete e; }
  while (auto* e = c.processing_unit_descs) { dl_delete(c.processing_unit_descs, e); delete e; }
  while (auto* e = c.extension_unit_descs) { dl_delete(c.extension_unit_descs, e); delete e; }
  while (auto* s = info->stream_ifs) {
    dl_delete(info->stream_ifs, s);
    free_stream_if(s);
  }
  // The configuration came from the backend, so it is returned through the same backend.
  if (info->config) ctx->usb->free_config_descriptor(info->config);
  delete info;
}

// Up to 8 little-endian bytes of a control bit map.
static uint64_t read_bitmap(const uint8_t* p, size_t n) {
  // Byte i fills bits 8i to 8i+7, and bytes past the eighth are ignored. For example, bytes {0x0A,
  // 0x01} give 0x010A.
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Walks a block of class-specific descriptors safely: every descriptor must be
// at least 3 bytes long and lie wholly inside the block.
template <class F>
static int walk_descriptors(const unsigned char* buf, int len, F&& parse_one) {
  // A null or empty buffer counts as holding no descriptors. Each descriptor's length is its first
  // byte. A tail shorter than 3 bytes is ignored.
  if (!buf || len <= 0) return UVC_SUCCESS;
  size_t pos = 0;
  const size_t total = size_t(len);
  // pos only grows by blen, which is at most total - pos, so this subtraction never wraps.
  while (total - pos >= 3) {
    const size_t blen = buf[pos];
    // For example, with total 10 and a first descriptor of 6 bytes, a second one claiming 5 bytes
    // with only 4 left ends the walk with UVC_ERROR_INVALID_DEVICE.
    if (blen < 3 || blen > total - pos) return UVC_ERROR_INVALID_DEVICE;
    // parse_one sees exactly blen bytes; since blen is at least 3, b[2] always exists. The first
    // result other than success stops the walk.
    int ret = parse_one(buf + pos, blen);
    if (ret != UVC_SUCCESS) return ret;
    pos += blen;
  }
  return UVC_SUCCESS;
}

static int parse_vs_input_header(uvc_streaming_interface* s, const uint8_t* b, size_t n) {
  // Nine bytes are needed so that b[6] and b[8] lie in range.
  if (n < 9) return UVC_ERROR_INVALID_DEVICE;
  // Direction and number only: bits 4 to 6 are cleared.
  s->bEndpointAddress = b[6] & (LIBUSB_ENDPOINT_DIR_MASK | LIBUSB_ENDPOINT_ADDRESS_MASK);
  s->bTerminalLink = b[8];
  return UVC_SUCCESS;
}

// Minimum length by subtype: 11 for MJPEG, 28 for frame based and 27 otherwise, covering the
// highest index read for each. MJPEG descriptors carry no GUID, so "MJPG" is written into the
// first four bytes of guidFormat instead.
static int parse_vs_format(uvc_streaming_interface* s, const uint8_t* b, size_t n) {
  const uint8_t sub = b[2];
  const size_t need = sub == UVC_VS_FORMAT_MJPEG ? 11 : sub == UVC_VS_FORMAT_FRAME_BASED ? 28 : 27;
  if (n < need) return UVC_ERROR_INVALID_DEVICE;
  uvc_format_desc* f = new (std::nothrow) uvc_format_desc();
  if (!f) return UVC_ERROR_NO_MEM;
  f->parent = s;
  f->bDescriptorSubtype = sub;
  f->bFormatIndex = b[3];
  f->bNumFrameDescriptors = b[4];
  if (sub == UVC_VS_FORMAT_MJPEG) {
    std::memcpy(f->guidFormat, "MJPG", 4);
    f->bDefaultFrameIndex = b[6];
    f->bAspectRatioX = b[7];
    f->bAspectRatioY = b[8];
    f->bmInterlaceFlags = b[9];
    f->bCopyProtect = b[10];
  } else {
    // The GUID takes bytes 5 to 20, which shifts the later fields 16 bytes past their MJPEG
    // positions; the default frame index, for example, sits at 22 instead of 6.
    std::memcpy(f->guidFormat, b + 5, 16);
    f->bBitsPerPixel = b[21];
    f->bDefaultFrameIndex = b[22];
    f->bAspectRatioX = b[23];
    f->bAspectRatioY = b[24];
    f->bmInterlaceFlags = b[25];
    f->bCopyProtect = b[26];
    if (sub == UVC_VS_FORMAT_FRAME_BASED) f->bVariableSize = b[27];
  }
  // Formats are appended in descriptor order, and parse_vs_frame attaches each frame to the latest
  // one.
  dl_append(s->format_descs, f);
  return UVC_SUCCESS;
}

// A frame descriptor belongs to the format that most recently preceded it in this interface's
// block, so a frame that comes before any format fails.
static int parse_vs_frame(uvc_streaming_interface* s, const uint8_t* b, size_t n) {
  const uint8_t sub = b[2];
  const bool frame_based = sub == UVC_VS_FRAME_FRAME_BASED;
  // Both kinds of frame descriptor have 26 bytes before the interval table.
  constexpr size_t table = 26;
  if (n < table) return UVC_ERROR_INVALID_DEVICE;
  if (!s->format_descs) return UVC_ERROR_INVALID_DEVICE;  // a frame needs its format
  uvc_format_desc* fmt = s->format_descs->prev;           // most recent format
  uvc_frame_desc* fr = new (std::nothrow) uvc_frame_desc();
  if (!fr) return UVC_ERROR_NO_MEM;
  fr->parent = fmt;
  fr->bDescriptorSubtype = sub;
  fr->bFrameIndex = b[3];
  fr->bmCapabilities = b[4];
  fr->wWidth = load_le16(b + 5);
  fr->wHeight = load_le16(b + 7);
  fr->dwMinBitRate = load_le32(b + 9);
  fr->dwMaxBitRate = load_le32(b + 13);
  // The frame-based layout puts the default interval at 17, the interval type at 21 and bytes per
  // line at 22. The other layouts put the maximum buffer size at 17, the default interval at 21
  // and the type at 25. Both start the interval table at 26.
  if (frame_based) {
    fr->dwDefaultFrameInterval = load_le32(b + 17);
    fr->bFrameIntervalType = b[21];
    fr->dwBytesPerLine = load_le32(b + 22);
  } else {
    fr->dwMaxVideoFrameBufferSize = load_le32(b + 17);
    fr->dwDefaultFrameInterval = load_le32(b + 21);
    fr->bFrameIntervalType = b[25];
  }
  // Type 0 means continuous: three 32-bit values (minimum, maximum, step) follow, so 38 bytes are
  // needed. Any other type is a count of discrete intervals. Type 3, for example, needs 26 + 12 =
  // 38 bytes and gives a four-entry array whose last entry is 0.
  if (fr->bFrameIntervalType == 0) {
    if (n < table + 12) {
      delete fr;
      return UVC_ERROR_INVALID_DEVICE;
    }
    fr->dwMinFrameInterval = load_le32(b + table);
    fr->dwMaxFrameInterval = load_le32(b + table + 4);
    fr->dwFrameIntervalStep = load_le32(b + table + 8);
  } else {
    const size_t count = fr->bFrameIntervalType;
    if (n < table + 4 * count) {
      delete fr;
      return UVC_ERROR_INVALID_DEVICE;
    }
    fr->intervals = static_cast<uint32_t*>(std::calloc(count + 1, sizeof(uint32_t)));
    if (!fr->intervals) {
      delete fr;
      return UVC_ERROR_NO_MEM;
    }
    for (size_t i = 0; i < count; ++i) fr->intervals[i] = load_le32(b + table + 4 * i);
    // The zero terminator that readers of intervals stop at; calloc has already zeroed it.
    fr->intervals[count] = 0;
  }
  dl_append(fmt->frame_descs, fr);
  return UVC_SUCCESS;
}

// Unknown subtypes are skipped here, whereas the control-interface parser rejects them.
static int parse_vs_block(uvc_streaming_interface* s, const unsigned char* buf, int len) {
  return walk_descriptors(buf, len, [s](const uint8_t* b, size_t n) -> int {
    switch (b[2]) {  // subtype, whatever the descriptor type
      case UVC_VS_INPUT_HEADER:
        return parse_vs_input_header(s, b, n);
      case UVC_VS_FORMAT_UNCOMPRESSED:
      case UVC_VS_FORMAT_MJPEG:
      case UVC_VS_FORMAT_FRAME_BASED:
        return parse_vs_format(s, b, n);
      case UVC_VS_FRAME_UNCOMPRESSED:
      case UVC_VS_FRAME_MJPEG:
      case UVC_VS_FRAME_FRAME_BASED:
        return parse_vs_frame(s, b, n);
      default:
        return UVC_SUCCESS;
    }
  });
}

// Each call creates a separate uvc_streaming_interface. An interface whose alternate setting and
// endpoints all carry extra bytes therefore yields several entries with the same bInterfaceNumber.
static int new_stream_if(uvc_device_info* info, uint8_t number, const unsigned char* buf,
                         int len) {
  uvc_streaming_interface* s = new (std::nothrow) uvc_streaming_interface();
  if (!s) return UVC_ERROR_NO_MEM;
  s->parent = info;
  s->bInterfaceNumber = number;
  dl_append(info->stream_ifs, s);  // appended first so a failed parse is freed with the tree
  return parse_vs_block(s, buf, len);
}

// Only alternate setting 0 is parsed: first its class-specific bytes, then each endpoint's extra
// bytes, stopping at the first failure. A number from the header that lies out of range fails the
// whole device info.
static int parse_vs_interface(uvc_device_info* info, int number) {
  const libusb_config_descriptor* cfg = info->config;
  if (number < 0 || number >= cfg->bNumInterfaces) return UVC_ERROR_INVALID_DEVICE;
  const libusb_interface& iface = cfg->interface[number];
  if (iface.num_altsetting < 1 || !iface.altsetting) return UVC_ERROR_INVALID_DEVICE;
  const libusb_interface_descriptor& alt = iface.altsetting[0];
  int ret = UVC_SUCCESS;
  if (alt.extra && alt.extra_length > 0)
    ret = new_stream_if(info, uint8_t(number), alt.extra, alt.extra_length);
  // An endpoint with no extra bytes still adds an empty streaming interface, because
  // walk_descriptors accepts an empty block.
  for (int e = 0; ret == UVC_SUCCESS && e < alt.bNumEndpoints && alt.endpoint; ++e)
    ret = new_stream_if(info, uint8_t(number), alt.endpoint[e].extra, alt.endpoint[e].extra_length);
  return ret;
}

// Reads bcdUVC at offset 3, the clock at 7, the interface count at 11 and the interface numbers
// from 12 on. Any version other than the three listed returns UVC_ERROR_NOT_SUPPORTED, which
// aborts the walk. Version 1.1 stores a clock of 0 instead of reading one. Each listed streaming
// interface is parsed right here, during the control walk.
static int parse_vc_header(uvc_device_info* info, const uint8_t* b, size_t n) {
  if (n < 12) return UVC_ERROR_INVALID_DEVICE;
  uvc_control_interface& c = info->ctrl_if;
  c.bcdUVC = load_le16(b + 3);
  switch (c.bcdUVC) {
    case UVC_VERSION_1_0:
    case UVC_VERSION_1_0A:
      c.dwClockFrequency = load_le32(b + 7);
      break;
    case UVC_VERSION_1_1:
      c.dwClockFrequency = 0;
      break;
    default:
      return UVC_ERROR_NOT_SUPPORTED;
  }
  const size_t count = b[11];
  // For example, two streaming interfaces need at least 14 bytes.
  if (n < 12 + count) return UVC_ERROR_INVALID_DEVICE;
  for (size_t i = 0; i < count; ++i) {
    int ret = parse_vs_interface(info, b[12 + i]);
    if (ret != UVC_SUCCESS) return ret;
  }
  return UVC_SUCCESS;
}

// A class-specific interface descriptor with an unknown subtype fails the whole walk with
// UVC_ERROR_INVALID_DEVICE.
static int parse_vc_block(uvc_device_info* info, const unsigned char* buf, int len) {
  uvc_control_interface& c = info->ctrl_if;
  return walk_descriptors(buf, len, [&](const uint8_t* b, size_t n) -> int {
    if (b[1] != UVC_CS_INTERFACE) return UVC_SUCCESS;  // other types are skipped
    switch (b[2]) {
      case UVC_VC_HEADER:
        return parse_vc_header(info, b, n);
      case UVC_VC_INPUT_TERMINAL: {  // only camera terminals are kept
        if (n < 8) return UVC_ERROR_INVALID_DEVICE;
        // A terminal that is not a camera is checked only for the 8 bytes needed to read its type,
        // then skipped.
        if (load_le16(b + 4) != UVC_ITT_CAMERA) return UVC_SUCCESS;
        // The bitmap size sits at 14 and the bitmap starts at 15, so a size of 3 needs 18 bytes.
        // read_bitmap keeps at most the first 8 bytes.
        if (n < 15 || n < size_t(15) + b[14]) return UVC_ERROR_INVALID_DEVICE;
        auto* t = new (std::nothrow) uvc_input_terminal();
        if (!t) return UVC_ERROR_NO_MEM;
        t->bTerminalID = b[3];
        t->wTerminalType = load_le16(b + 4);
        t->wObjectiveFocalLengthMin = load_le16(b + 8);
        t->wObjectiveFocalLengthMax = load_le16(b + 10);
        t->wOcularFocalLength = load_le16(b + 12);
        t->bmControls = read_bitmap(b + 15, b[14]);
        dl_append(c.input_term_descs, t);
        return UVC_SUCCESS;
      }
      case UVC_VC_OUTPUT_TERMINAL:
        return UVC_SUCCESS;
      case UVC_VC_SELECTOR_UNIT: {
        // Only the unit id is kept, so 4 bytes are enough.
        if (n < 4) return UVC_ERROR_INVALID_DEVICE;
        auto* u = new (std::nothrow) uvc_selector_unit();
        if (!u) return UVC_ERROR_NO_MEM;
        u->bUnitID = b[3];
        dl_append(c.selector_unit_descs, u);
        return UVC_SUCCESS;
      }
      case UVC_VC_PROCESSING_UNIT: {
        // The bitmap size sits at 7 and the bitmap starts at 8.
        if (n < 8 || n < size_t(8) + b[7]) return UVC_ERROR_INVALID_DEVICE;
        auto* u = new (std::nothrow) uvc_processing_unit();
        if (!u) return UVC_ERROR_NO_MEM;
        u->bUnitID = b[3];
        u->bSourceID = b[4];
        u->bmControls = read_bitmap(b + 8, b[7]);
        dl_append(c.processing_unit_descs, u);
        return UVC_SUCCESS;
      }
      case UVC_VC_EXTENSION_UNIT: {
        // The GUID takes bytes 4 to 19 and the pin count sits at 21. The pins follow it, then a
        // control-size byte, then the bitmap. For example, 2 pins and a 3-byte bitmap put the size
        // at 24 and need 23 + 2 + 3 = 28 bytes.
        if (n < 22) return UVC_ERROR_INVALID_DEVICE;
        const size_t pins = b[21];
        if (n < 23 + pins) return UVC_ERROR_INVALID_DEVICE;
        const size_t csize = b[22 + pins];
        if (n < 23 + pins + csize) return UVC_ERROR_INVALID_DEVICE;
        auto* u = new (std::nothrow) uvc_extension_unit();
        if (!u) return UVC_ERROR_NO_MEM;
        u->bUnitID = b[3];
        std::memcpy(u->guidExtensionCode, b + 4, 16);
        u->bmControls = read_bitmap(b + 23 + pins, csize);
        dl_append(c.extension_unit_descs, u);
        return UVC_SUCCESS;
      }
      default:
        return UVC_ERROR_INVALID_DEVICE;
    }
  });
}

// Builds the descriptor tree from configuration 0. It finds the first interface whose alternate
// setting 0 is video control, applying the vendor-class quirk, and records its number and first
// endpoint. It then parses that interface's class-specific bytes, whose header pulls in the
// streaming interfaces. Any failure frees the partial tree and returns the error.
static int uvc_get_device_info(uvc_device* dev, uvc_device_info** pinfo) {
  uvc_context* ctx = dev->ctx;
  uvc_device_info* info = new (std::nothrow) uvc_device_info();
  if (!info) return UVC_ERROR_NO_MEM;
  int ret = ctx->usb->get_config_descriptor(dev->usb_dev, 0, &info->config);
  if (ret != LIBUSB_SUCCESS || !info->config) {
    info->config = nullptr;
    delete info;
    // A success that still yields a null descriptor is reported as UVC_ERROR_IO.
    return ret != LIBUSB_SUCCESS ? ret : UVC_ERROR_IO;
  }
  info->ctrl_if.parent = info;

  libusb_device_descriptor dd{};
  // The result is ignored. On failure dd stays zeroed, so the quirk-vendor checks simply don't
  // match.
  ctx->usb->get_device_descriptor(dev->usb_dev, &dd);

  const libusb_interface_descriptor* vc = nullptr;
  int vc_index = -1;
  for (int i = 0; i < info->config->bNumInterfaces; ++i) {
    const libusb_interface& iface = info->config->interface[i];
    if (iface.num_altsetting < 1 || !iface.altsetting) continue;
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    if (is_video_class(dd, alt, UVC_SC_VIDEOCONTROL)) {
      vc = &alt;
      vc_index = i;
      break;
    }
  }
  if (!vc) {
    uvc_free_device_info(ctx, info);
    return UVC_ERROR_INVALID_DEVICE;
  }
  info->ctrl_if.bInterfaceNumber = uint8_t(vc_index);
  // uvc_open starts a status interrupt transfer on this address. A zero address, left when there
  // is no endpoint, means no transfer is started.
  if (vc->bNumEndpoints > 0 && vc->endpoint)
    info->ctrl_if.bEndpointAddress = vc->endpoint[0].bEndpointAddress;

  ret = parse_vc_block(info, vc->extra, vc->extra_length);
  if (ret != UVC_SUCCESS) {
    uvc_free_device_info(ctx, info);
    return ret;
  }
  *pinfo = info;
  return UVC_SUCCESS;
}

// ---------------------------------------------------------------- claiming

int uvc_claim_if(uvc_device_handle* devh, int idx) {
  // claimed holds one bit per interface number from 0 to 31. An interface that is already claimed
  // returns success without touching the device.
  if (idx < 0 || idx >= 32) return UVC_ERROR_INVALID_PARAM;
  if (devh->claimed & (1u << idx)) return UVC_SUCCESS;
  const uvc_usb_backend* usb = devh->dev->ctx->usb;
  int ret = usb->detach_kernel_driver(devh->usb_devh, idx);
  // When no kernel driver is bound (NOT_FOUND) or detaching is unsupported (NOT_SUPPORTED), the
  // claim still goes ahead. Any other detach error is returned without claiming.
  if (ret == LIBUSB_SUCCESS || ret == LIBUSB_ERROR_NOT_FOUND || ret == LIBUSB_ERROR_NOT_SUPPORTED) {
    ret = usb->claim_interface(devh->usb_devh, idx);
    if (ret == LIBUSB_SUCCESS) devh->claimed |= 1u << idx;
  }
  return ret;
}

int uvc_release_if(uvc_device_handle* devh, int idx) {
  // Releasing an interface that was never claimed, or one out of range, only logs a message and
  // returns success.
  if (idx < 0 || idx >= 32 || !(devh->claimed & (1u << idx))) {
    std::fprintf(stderr, "attempt to release unclaimed interface %d\n", idx);
    return UVC_SUCCESS;
  }
  const uvc_usb_backend* usb = devh->dev->ctx->usb;
  // The result of switching back to alternate setting 0 is ignored. The claimed bit is cleared
  // once the release succeeds, even if reattaching the kernel driver later fails; no driver or no
  // support counts as success there.
  usb->set_interface_alt_setting(devh->usb_devh, idx, 0);
  int ret = usb->release_interface(devh->usb_devh, idx);
  if (ret != LIBUSB_SUCCESS) return ret;
  devh->claimed &= ~(1u << idx);
  ret = usb->attach_kernel_driver(devh->usb_devh, idx);
  if (ret == LIBUSB_ERROR_NOT_FOUND || ret == LIBUSB_ERROR_NOT_SUPPORTED) ret = LIBUSB_SUCCESS;
  return ret;
}

// ---------------------------------------------------------------- opening

static void LIBUSB_CALL uvc_status_callback(libusb_transfer* transfer) {
  // Runs on whichever thread handles events. status_done becomes 1 whenever the transfer will not
  // be resubmitted, and uvc_close waits for that before freeing it. Error, cancellation and device
  // loss end the cycle. Other statuses resubmit unless status_closing is set or the resubmit
  // fails.
  uvc_device_handle* devh = static_cast<uvc_device_handle*>(transfer->user_data);
  switch (transfer->status) {
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_NO_DEVICE:
      devh->status_done.store(1);
      return;
    case LIBUSB_TRANSFER_COMPLETED:
      // No status or button callback is ever registered: the packet is dropped.
      break;
    default:  // time-out, stall, overflow
      break;
  }
  if (devh->status_closing.load() ||
      devh->dev->ctx->usb->submit_transfer(transfer) != LIBUSB_SUCCESS)
    devh->status_done.store(1);
}

// Opens the device, takes a uvc reference, parses descriptors and claims the control interface. If
// that interface has an endpoint, it also starts a status interrupt transfer. On failure
// everything acquired is undone and the error returned. The first successful open on a context
// that owns its USB context starts an event thread that runs until uvc_exit.
int uvc_open(uvc_device* dev, uvc_device_handle** pdevh) {
  if (!dev || !pdevh) return UVC_ERROR_INVALID_PARAM;
  uvc_context* ctx = dev->ctx;
  libusb_device_handle* usb_devh = nullptr;
  int ret = ctx->usb->open(dev->usb_dev, &usb_devh);
  if (ret != LIBUSB_SUCCESS) return ret;

  uvc_ref_device(dev);
  uvc_device_handle* devh = new (std::nothrow) uvc_device_handle();
  if (!devh) {
    ctx->usb->close(usb_devh);
    uvc_unref_device(dev);
    return UVC_ERROR_NO_MEM;
  }
  devh->dev = dev;
  devh->usb_devh = usb_devh;
  // 1 means no transfer is outstanding, so uvc_close does not wait when no status transfer was
  // ever submitted.
  devh->status_done.store(1);

  ret = uvc_get_device_info(dev, &devh->info);
  if (ret == UVC_SUCCESS) ret = uvc_claim_if(devh, devh->info->ctrl_if.bInterfaceNumber);
  if (ret == UVC_SUCCESS) {
    libusb_device_descriptor dd{};
    ctx->usb->get_device_descriptor(dev->usb_dev, &dd);
    devh->is_isight = dd.idVendor == k_isight_vendor && dd.idProduct == k_isight_product;
    if (devh->info->ctrl_if.bEndpointAddress) {
      // Zero isochronous packets. The buffer is status_buf inside the handle, so the handle must
      // outlive the transfer. In libusb a timeout of 0 means no time-out.
      devh->status_xfer = ctx->usb->alloc_transfer(0);
      if (!devh->status_xfer) {
        ret = UVC_ERROR_NO_MEM;
      } else {
        libusb_fill_interrupt_transfer(devh->status_xfer, usb_devh,
                                       devh->info->ctrl_if.bEndpointAddress, devh->status_buf,
                                       sizeof(devh->status_buf), uvc_status_callback, devh, 0);
        // Cleared before submitting, so a callback that runs right after the submit and sets 1 is
        // not overwritten.
        devh->status_done.store(0);
        ret = ctx->usb->submit_transfer(devh->status_xfer);
        if (ret != LIBUSB_SUCCESS) {
          // Marked done again, so nothing waits on a transfer that never went out.
          devh->status_done.store(1);
          std::fprintf(stderr,
                       "uvc: device has a status interrupt endpoint, but unable to read from it\n");
        }
      }
    }
  }
  if (ret != UVC_SUCCESS) {
    // Cleanup undoes the steps in reverse: release the control interface, close the USB handle,
    // drop the reference, free the tree and the transfer.
    if (devh->info) uvc_release_if(devh, devh->info->ctrl_if.bInterfaceNumber);
    ctx->usb->close(usb_devh);
    uvc_unref_device(dev);
    uvc_free_device_info(ctx, devh->info);
    if (devh->status_xfer) ctx->usb->free_transfer(devh->status_xfer);
    delete devh;
    return ret;
  }

  // A thread is started only when the context owns its USB context, no handle is open yet and no
  // thread is already running. Without a thread, uvc_close runs events itself while it waits.
  if (ctx->own_usb_ctx && !ctx->open_devices && !ctx->handler_thread) {
    ctx->kill_handler_thread.store(0);
    ctx->handler_thread = new std::thread(uvc_handle_events, ctx);
  }
  // uvc_exit drains this list through uvc_close.
  dl_append(ctx->open_devices, devh);
  *pdevh = devh;
  return UVC_SUCCESS;
}

// Close order: stop streaming, wait out the status transfer, release every claimed interface,
// close the USB handle, unlink, free the descriptors, drop the device reference and free the
// handle. devh->dev is used up to the unref, so the unref comes last but one.
void uvc_close(uvc_device_handle* devh) {
  if (!devh) return;
  uvc_context* ctx = devh->dev->ctx;
  uvc_stop_streaming(devh);
  if (devh->status_xfer) {
    devh->status_closing.store(1);
    // Wait for the transfer to come back before freeing it; without an event
    // thread of our own, run the events here. The cancel is repeated because a
    // completion racing with it may have resubmitted the transfer.
    while (devh->status_done.load() == 0) {
      ctx->usb->cancel_transfer(devh->status_xfer);
      if (ctx->handler_thread) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        // status_done is passed as a plain-int completion flag, so handle_events_completed returns
        // once the callback sets it.
        int* flag = reinterpret_cast<int*>(&devh->status_done);
        ctx->usb->handle_events_completed(ctx->usb_ctx, flag);
      }
    }
    ctx->usb->free_transfer(devh->status_xfer);
    devh->status_xfer = nullptr;
  }
  // Every set bit is released, including interfaces claimed after the open.
  for (int i = 0; i < 32; ++i)
    if (devh->claimed & (1u << i)) uvc_release_if(devh, i);
  ctx->usb->close(devh->usb_devh);
  dl_delete(ctx->open_devices, devh);
  uvc_free_device_info(ctx, devh->info);
  uvc_unref_device(devh->dev);
  delete devh;
}

// ---------------------------------------------------------------- controls

const uvc_extension_unit* uvc_get_extension_units(uvc_device_handle* devh) {
  // Only this getter checks devh for null. Each getter returns the head of a list owned by the
  // handle's descriptor tree, valid until uvc_close.
  if (!devh) return nullptr;
  return devh->info->ctrl_if.extension_unit_descs;
}
const uvc_input_terminal* uvc_get_input_terminals(uvc_device_handle* devh) {
  return devh->info->ctrl_if.input_term_descs;
}
const uvc_processing_unit* uvc_get_processing_units(uvc_device_handle* devh) {
  return devh->info->ctrl_if.processing_unit_descs;
}
const uvc_selector_unit* uvc_get_selector_units(uvc_device_handle* devh) {
  return devh->info->ctrl_if.selector_unit_descs;
}

int uvc_get_ctrl(uvc_device_handle* devh, uint8_t unit, uint8_t ctrl, void* data, uint16_t len,
                 uint8_t req_code) {
  // uvc_encode_request builds wValue and wIndex from the control selector, the unit and the
  // control interface number. Like libusb_control_transfer, the result is a byte count or a
  // negative error, and a timeout of 0 means no time-out.
  const uvc_request_words target =
      uvc_encode_request({ctrl, unit, devh->info->ctrl_if.bInterfaceNumber});
  return devh->dev->ctx->usb->control_transfer(devh->usb_devh, UVC_REQ_TYPE_GET, req_code,
                                               target.wValue, target.wIndex,
                                               static_cast<unsigned char*>(data), len, 0);
}

// Always a SET_CUR request. data is cast to non-const only because control_transfer takes a
// mutable buffer.
int uvc_set_ctrl(uvc_device_handle* devh, uint8_t unit, uint8_t ctrl, const void* data,
                 uint16_t len) {
  const uvc_request_words target =
      uvc_encode_request({ctrl, unit, devh->info->ctrl_if.bInterfaceNumber});
  return devh->dev->ctx->usb->control_transfer(
      devh->usb_devh, UVC_REQ_TYPE_SET, UVC_SET_CUR, target.wValue, target.wIndex,
      static_cast<unsigned char*>(const_cast<void*>(data)), len, 0);
}

// Walks streaming interfaces and formats in parse order and returns the first frame whose format
// index and frame index both match, or null. Since several streaming entries can share one
// interface, the earliest match wins.
uvc_frame_desc* uvc_find_frame_desc(uvc_device_handle* devh, uint16_t format_id,
                                    uint16_t frame_id) {
  for (uvc_streaming_interface* s = devh->info->stream_ifs; s; s = s->next)
    for (uvc_format_desc* f = s->format_descs; f; f = f->next) {
      if (f->bFormatIndex != format_id) continue;
      for (uvc_frame_desc* fr = f->frame_descs; fr; fr = fr->next)
        if (fr->bFrameIndex == frame_id) return fr;
    }
  return nullptr;
}
