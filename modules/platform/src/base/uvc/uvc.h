// USB Video Class host layer on libusb 1.0: device search, opening, the
// descriptor tree, interface claiming, unit control requests and streaming.
//
// Plain records linked with intrusive doubly linked lists (the head's prev
// link points to the tail), negative integer error codes (libusb's own codes
// pass through unchanged). A stream handle owns its buffers, its transfers
// and its frame-callback thread through owning members: deleting the handle
// frees them.
#pragma once

#include <libusb.h>

#include "uvc_protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

enum uvc_error {
  UVC_SUCCESS = 0,
  UVC_ERROR_IO = -1,
  UVC_ERROR_INVALID_PARAM = -2,
  UVC_ERROR_ACCESS = -3,
  UVC_ERROR_NO_DEVICE = -4,
  UVC_ERROR_NOT_FOUND = -5,
  UVC_ERROR_BUSY = -6,
  UVC_ERROR_TIMEOUT = -7,
  UVC_ERROR_OVERFLOW = -8,
  UVC_ERROR_PIPE = -9,
  UVC_ERROR_INTERRUPTED = -10,
  UVC_ERROR_NO_MEM = -11,
  UVC_ERROR_NOT_SUPPORTED = -12,
  UVC_ERROR_INVALID_DEVICE = -50,
  UVC_ERROR_INVALID_MODE = -51,
  UVC_ERROR_OTHER = -99,
};

// Every libusb call of the layer goes through this table; the default table
// holds the real libusb functions. A context keeps the table it was created
// with, so a test can put a simulated bus behind one context.
struct uvc_usb_backend {
  int (*init)(libusb_context** ctx);
  void (*exit)(libusb_context* ctx);
  ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unref_devices);
  libusb_device* (*ref_device)(libusb_device* dev);
  void (*unref_device)(libusb_device* dev);
  int (*get_device_descriptor)(libusb_device* dev, struct libusb_device_descriptor* desc);
  int (*get_config_descriptor)(libusb_device* dev, uint8_t index,
                               struct libusb_config_descriptor** config);
  void (*free_config_descriptor)(struct libusb_config_descriptor* config);
  int (*open)(libusb_device* dev, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*get_string_descriptor_ascii)(libusb_device_handle* handle, uint8_t index,
                                     unsigned char* data, int length);
  int (*detach_kernel_driver)(libusb_device_handle* handle, int interface_number);
  int (*attach_kernel_driver)(libusb_device_handle* handle, int interface_number);
  int (*claim_interface)(libusb_device_handle* handle, int interface_number);
  int (*release_interface)(libusb_device_handle* handle, int interface_number);
  int (*set_interface_alt_setting)(libusb_device_handle* handle, int interface_number,
                                   int alternate_setting);
  int (*control_transfer)(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                          uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                          unsigned int timeout);
  struct libusb_transfer* (*alloc_transfer)(int iso_packets);
  void (*free_transfer)(struct libusb_transfer* transfer);
  int (*submit_transfer)(struct libusb_transfer* transfer);
  int (*cancel_transfer)(struct libusb_transfer* transfer);
  int (*handle_events_completed)(libusb_context* ctx, int* completed);
  void (*interrupt_event_handler)(libusb_context* ctx);
};

// The table of real libusb functions.
const uvc_usb_backend* uvc_default_usb_backend();
// The table uvc_init uses from now on (null: the real libusb functions). Lets
// code that calls uvc_init run against a simulated bus in tests.
void uvc_set_default_usb_backend(const uvc_usb_backend* usb);

enum uvc_frame_format {
  UVC_FRAME_FORMAT_ANY = 0,
  UVC_FRAME_FORMAT_UNCOMPRESSED = 1,
  UVC_FRAME_FORMAT_COMPRESSED = 2,
  UVC_FRAME_FORMAT_YUYV = 3,
  UVC_FRAME_FORMAT_UYVY = 4,
  UVC_FRAME_FORMAT_RGB = 5,
  UVC_FRAME_FORMAT_BGR = 6,
  UVC_FRAME_FORMAT_MJPEG = 7,
  UVC_FRAME_FORMAT_GRAY8 = 8,
  UVC_FRAME_FORMAT_GRAY16 = 9,
  UVC_FRAME_FORMAT_BY8 = 10,
  UVC_FRAME_FORMAT_BA81 = 11,
  UVC_FRAME_FORMAT_SGRBG8 = 12,
  UVC_FRAME_FORMAT_SGBRG8 = 13,
  UVC_FRAME_FORMAT_SRGGB8 = 14,
  UVC_FRAME_FORMAT_SBGGR8 = 15,
  UVC_FRAME_FORMAT_COUNT,
};

struct uvc_context;
struct uvc_device_info;
struct uvc_stream_handle;

struct uvc_input_terminal {
  uvc_input_terminal *prev, *next;
  uint8_t bTerminalID;
  uint16_t wTerminalType;
  uint16_t wObjectiveFocalLengthMin;
  uint16_t wObjectiveFocalLengthMax;
  uint16_t wOcularFocalLength;
  uint64_t bmControls;
};

struct uvc_selector_unit {
  uvc_selector_unit *prev, *next;
  uint8_t bUnitID;
};

struct uvc_processing_unit {
  uvc_processing_unit *prev, *next;
  uint8_t bUnitID;
  uint8_t bSourceID;
  uint64_t bmControls;
};

struct uvc_extension_unit {
  uvc_extension_unit *prev, *next;
  uint8_t bUnitID;
  uint8_t guidExtensionCode[16];
  uint64_t bmControls;
};

struct uvc_control_interface {
  uvc_device_info* parent;
  uint16_t bcdUVC;
  uint32_t dwClockFrequency;
  uint8_t bInterfaceNumber;
  uint8_t bEndpointAddress;
  uvc_input_terminal* input_term_descs;
  uvc_selector_unit* selector_unit_descs;
  uvc_processing_unit* processing_unit_descs;
  uvc_extension_unit* extension_unit_descs;
};

struct uvc_format_desc;

struct uvc_frame_desc {
  uvc_format_desc* parent;
  uvc_frame_desc *prev, *next;
  uint8_t bDescriptorSubtype;
  uint8_t bFrameIndex;
  uint8_t bmCapabilities;
  uint16_t wWidth;
  uint16_t wHeight;
  uint32_t dwMinBitRate;
  uint32_t dwMaxBitRate;
  uint32_t dwMaxVideoFrameBufferSize;
  uint32_t dwDefaultFrameInterval;
  uint32_t dwMinFrameInterval;
  uint32_t dwMaxFrameInterval;
  uint32_t dwFrameIntervalStep;
  uint8_t bFrameIntervalType;
  uint32_t dwBytesPerLine;
  uint32_t* intervals;  // zero-terminated discrete intervals, or null
};

struct uvc_streaming_interface;

struct uvc_format_desc {
  uvc_streaming_interface* parent;
  uvc_format_desc *prev, *next;
  uint8_t bDescriptorSubtype;
  uint8_t bFormatIndex;
  uint8_t bNumFrameDescriptors;
  uint8_t guidFormat[16];  // for MJPEG: "MJPG" then zero bytes
  uint8_t bBitsPerPixel;
  uint8_t bDefaultFrameIndex;
  uint8_t bAspectRatioX;
  uint8_t bAspectRatioY;
  uint8_t bmInterlaceFlags;
  uint8_t bCopyProtect;
  uint8_t bVariableSize;
  uvc_frame_desc* frame_descs;
};

struct uvc_streaming_interface {
  uvc_device_info* parent;
  uvc_streaming_interface *prev, *next;
  uint8_t bInterfaceNumber;
  uint8_t bEndpointAddress;
  uint8_t bTerminalLink;
  uvc_format_desc* format_descs;
};

struct uvc_device_info {
  struct libusb_config_descriptor* config;
  uvc_control_interface ctrl_if;
  uvc_streaming_interface* stream_ifs;
};

struct uvc_device {
  uvc_context* ctx;
  int ref;
  libusb_device* usb_dev;
};

struct uvc_device_descriptor {
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdUVC;
  char* serialNumber;
  char* manufacturer;
  char* product;
};

// Probe/commit control; the last field is the streaming interface it belongs to.
struct uvc_stream_ctrl {
  uint16_t bmHint;
  uint8_t bFormatIndex;
  uint8_t bFrameIndex;
  uint32_t dwFrameInterval;
  uint16_t wKeyFrameRate;
  uint16_t wPFrameRate;
  uint16_t wCompQuality;
  uint16_t wCompWindowSize;
  uint16_t wDelay;
  uint32_t dwMaxVideoFrameSize;
  uint32_t dwMaxPayloadTransferSize;
  uint32_t dwClockFrequency;
  uint8_t bmFramingInfo;
  uint8_t bPreferredVersion;
  uint8_t bMinVersion;
  uint8_t bMaxVersion;
  uint8_t bInterfaceNumber;
};

struct uvc_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

struct uvc_frame {
  void* data;
  size_t data_bytes;
  uint32_t width;
  uint32_t height;
  uvc_frame_format frame_format;
  size_t step;
  uint32_t sequence;
  uvc_timeval capture_time;
  uint8_t library_owns_data;
};

typedef void(uvc_frame_callback_t)(uvc_frame* frame, void* user_ptr);
typedef void(uvc_status_callback_t)(int status_class, int event, int selector, int attribute,
                                    void* data, size_t data_len, void* user_ptr);
typedef void(uvc_button_callback_t)(int button, int state, void* user_ptr);

struct uvc_device_handle {
  uvc_device_handle *prev, *next;
  uvc_device* dev;
  libusb_device_handle* usb_devh;
  uvc_device_info* info;
  uint32_t claimed;
  struct libusb_transfer* status_xfer;
  uint8_t status_buf[32];
  std::atomic<int> status_done;     // set once the status transfer is over for good
  std::atomic<int> status_closing;  // set by uvc_close: no more resubmits
  int is_isight;
  uvc_stream_handle* streams;
  uvc_status_callback_t* status_cb;
  void* status_user_ptr;
  uvc_button_callback_t* button_cb;
  void* button_user_ptr;
};

struct uvc_context {
  const uvc_usb_backend* usb;
  libusb_context* usb_ctx;
  uint8_t own_usb_ctx;
  uvc_device_handle* open_devices;
  std::thread* handler_thread;
  std::atomic<int> kill_handler_thread;
};

enum { UVC_NUM_TRANSFER_BUFS = 50, UVC_MAX_ISO_PACKETS = 32 };
constexpr size_t UVC_MAX_FRAME_BYTES = 16u * 1024u * 1024u;
// Largest payload header (its length is one byte).
constexpr size_t UVC_MAX_PAYLOAD_HEADER_BYTES = 255;
// A bulk payload carries at most one whole frame behind its header: a device
// asking for larger transfers is refused.
constexpr size_t UVC_MAX_BULK_TRANSFER_BYTES = UVC_MAX_FRAME_BYTES + UVC_MAX_PAYLOAD_HEADER_BYTES;

// The frame being assembled from payloads. Payload processing on the event
// thread is its only user, so it needs no lock.
struct uvc_frame_assembly {
  int fid = -1;           // frame id of the last payload; -1 before the first
  uint32_t seq = 1;       // sequence number the frame is published with
  uint32_t pts = 0;       // device clock stamps carried by its payloads
  uint32_t scr = 0;
  bool pts_seen = false;  // a payload of the frame carried a PTS
  size_t got_bytes = 0;   // bytes collected in the out buffer
  bool oversize = false;  // it outgrew the buffer: dropped at its end
};

// The last completed frame, waiting in the hold buffer for the frame-callback
// thread; guarded by the stream's cb_mutex.
struct uvc_held_frame {
  size_t bytes = 0;
  uint32_t pts = 0;
  uint32_t scr = 0;
  uint32_t seq = 0;  // 0: no frame completed yet in this run
  uint64_t capture_estimate = 0;
};

// Capture-time estimator: device clock ticks (SCR, PTS) become host times in
// microseconds of a monotonic clock, and the drift between the two clocks is
// followed window by window. Touched only on the event thread. The initial
// values are those of a fresh run; a start takes the frequency and the
// packets per transfer from its transfer plan.
struct uvc_stream_clock {
  uint64_t est_freq = 0;  // device clock ticks per second; 0: no estimate
  uint32_t packets_per_transfer = 0;
  int64_t transfer_time = 0;   // host time of the isochronous transfer in hand
  int32_t payload_count = 0;   // payloads of the frame being assembled
  int64_t time_offset = 0;     // host time minus device time; 0 until the first frame
  uint64_t capture_estimate = 0;  // of the frame just completed; 0: unknown
  // PTS of the last frame that carried one (valid once last_pts_seen); a
  // frame without a PTS leaves both, so it neither wraps nor feeds the drift.
  uint32_t last_pts = 0;
  bool last_pts_seen = false;
  uint64_t pts_wrap = 0;     // whole 2^32-tick turns of the device clock so far
  int64_t drift_acc = 0;     // sum of (host time - estimate), saturating
  int64_t drift_samples = 0;  // frames summed into drift_acc
  int64_t ref_average = -1;  // average drift of the reference window; -1: none
  int64_t ref_time = 0;      // host time the reference was taken
  int64_t window_count = 0;  // windows closed against a reference
};

// Bytes the host layer owns, from the C allocator: when memory is short an
// allocation fails with false (the caller fails or drops a frame) instead of
// throwing on the event or frame-callback thread. Sizes are above 0 (the C
// allocator may answer a request for 0 bytes with a null).
class uvc_buffer {
 public:
  // n bytes, contents unspecified; on failure the buffer is empty.
  bool allocate(size_t n) {
    data_.reset(static_cast<uint8_t*>(std::malloc(n)));
    size_ = data_ ? n : 0;
    return data_ != nullptr;
  }
  // n bytes that keep the current contents up to the smaller size; on failure
  // the buffer stays as it was.
  bool reallocate(size_t n) {
    void* grown = std::realloc(data_.get(), n);
    if (!grown) return false;
    data_.release();  // realloc took it over
    data_.reset(static_cast<uint8_t*>(grown));
    size_ = n;
    return true;
  }
  void clear() {
    data_.reset();
    size_ = 0;
  }
  void swap(uvc_buffer& other) {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }
  uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct free_bytes {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, free_bytes> data_;
  size_t size_ = 0;
};

// Frees a transfer through the libusb table of the context it came from.
struct uvc_transfer_deleter {
  const uvc_usb_backend* usb;
  void operator()(libusb_transfer* t) const { usb->free_transfer(t); }
};
using uvc_transfer_ptr = std::unique_ptr<libusb_transfer, uvc_transfer_deleter>;

// One of a stream's transfers with its buffer, handed to libusb as the
// transfer's user data so that its completion finds its own record. Guarded
// by the stream's cb_mutex.
struct uvc_transfer_slot {
  uvc_stream_handle* strmh = nullptr;  // the stream it belongs to
  uvc_transfer_ptr transfer;  // null: the slot is empty
  uvc_buffer buffer;
  // Submitted and its completion not yet taken under cb_mutex: such a
  // transfer is freed only by its own completion.
  bool in_flight = false;
};

// A stream of a device handle. The caller's thread opens, starts, stops and
// closes it; between start and stop the event thread (transfer completions,
// payloads, estimator) and the frame-callback thread meet in it.
struct uvc_stream_handle {
  uvc_stream_handle* prev = nullptr;
  uvc_stream_handle* next = nullptr;
  uvc_device_handle* devh = nullptr;
  uvc_streaming_interface* stream_if = nullptr;
  uvc_stream_ctrl cur_ctrl{};
  uvc_frame_format frame_format = UVC_FRAME_FORMAT_ANY;  // the committed format's, set at start

  // Event thread only, no lock. uvc_stream_reset_state puts assembly, held
  // and clock back to a fresh run's values.
  uvc_frame_assembly assembly;
  uvc_buffer outbuf;  // UVC_MAX_FRAME_BYTES, exchanged with holdbuf at each frame
  uvc_stream_clock clock;

  // Guarded by cb_mutex; cb_cond is broadcast after every buffer swap and
  // every freed transfer.
  std::mutex cb_mutex;
  std::condition_variable cb_cond;
  bool running = false;
  uvc_held_frame held;
  uvc_buffer holdbuf;
  uvc_transfer_slot slots[UVC_NUM_TRANSFER_BUFS];
  uint32_t live_transfers = 0;  // slots holding a transfer

  // The frame-callback thread, while a started stream has a callback, and
  // what it owns: the frame handed to the callback, whose data are
  // frame_buffer's bytes (grown with the largest frame so far).
  std::thread cb_thread;
  uvc_frame_callback_t* user_cb = nullptr;
  void* user_ptr = nullptr;
  uvc_frame frame{};
  uvc_buffer frame_buffer;
};

// --- devices and controls ---
int uvc_init(uvc_context** ctx, libusb_context* usb_ctx);
int uvc_init_backend(uvc_context** ctx, libusb_context* usb_ctx, const uvc_usb_backend* usb);
// Closes every open handle, stops the event thread and frees the context.
void uvc_exit(uvc_context* ctx);

int uvc_find_device(uvc_context* ctx, uvc_device** dev, int vid, int pid, const char* sn);
void uvc_ref_device(uvc_device* dev);
void uvc_unref_device(uvc_device* dev);
int uvc_get_device_descriptor(uvc_device* dev, uvc_device_descriptor** desc);
void uvc_free_device_descriptor(uvc_device_descriptor* desc);

int uvc_open(uvc_device* dev, uvc_device_handle** devh);
// Stops its streams, cancels the status transfer, releases and frees.
void uvc_close(uvc_device_handle* devh);

const uvc_extension_unit* uvc_get_extension_units(uvc_device_handle* devh);
const uvc_input_terminal* uvc_get_input_terminals(uvc_device_handle* devh);
const uvc_processing_unit* uvc_get_processing_units(uvc_device_handle* devh);
const uvc_selector_unit* uvc_get_selector_units(uvc_device_handle* devh);

int uvc_get_ctrl(uvc_device_handle* devh, uint8_t unit, uint8_t ctrl, void* data, uint16_t len,
                 uint8_t req_code);
int uvc_set_ctrl(uvc_device_handle* devh, uint8_t unit, uint8_t ctrl, const void* data,
                 uint16_t len);

int uvc_claim_if(uvc_device_handle* devh, int idx);
int uvc_release_if(uvc_device_handle* devh, int idx);

uvc_frame_desc* uvc_find_frame_desc(uvc_device_handle* devh, uint16_t format_id,
                                    uint16_t frame_id);

// --- streaming ---
int uvc_query_stream_ctrl(uvc_device_handle* devh, uvc_stream_ctrl* ctrl, uint8_t probe,
                          uint8_t req);
int uvc_get_stream_ctrl_format_size(uvc_device_handle* devh, uvc_stream_ctrl* ctrl,
                                    uvc_frame_format format, int width, int height, int fps);
int uvc_start_streaming(uvc_device_handle* devh, uvc_stream_ctrl* ctrl,
                        uvc_frame_callback_t* cb, void* user_ptr, uint8_t flags);
void uvc_stop_streaming(uvc_device_handle* devh);

int uvc_stream_open_ctrl(uvc_device_handle* devh, uvc_stream_handle** strmh,
                         uvc_stream_ctrl* ctrl);
int uvc_stream_start(uvc_stream_handle* strmh, uvc_frame_callback_t* cb, void* user_ptr,
                     float bandwidth_factor);
void uvc_stream_stop(uvc_stream_handle* strmh);
void uvc_stream_close(uvc_stream_handle* strmh);

// Inner steps, reachable for tests of the payload path.
// A fresh run's state: no frame assembled or held, the estimator at its
// initial values. uvc_stream_start does this before anything of the run
// exists; only call it while no transfer or callback thread of the stream is
// active.
void uvc_stream_reset_state(uvc_stream_handle* strmh);
void uvc_process_payload(uvc_stream_handle* strmh, const uint8_t* payload, size_t payload_len,
                         int packet_index);
void uvc_estimate_frame_time(uvc_stream_handle* strmh, int packet_index);

// Whether a format descriptor's GUID satisfies a requested frame format.
bool uvc_format_matches(uvc_frame_format fmt, const uint8_t guid[16]);
