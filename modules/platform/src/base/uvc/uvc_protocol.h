// The USB Video Class protocol as the host layer speaks it (versions 1.0,
// 1.0a and 1.1): descriptor types and subtypes, class requests, the
// probe/commit control's layout and the payload header's bits. Named as the
// kernel's UVC driver names them. The host layer and the simulated USB video
// device both use these, so they cannot agree on a wrong number.
//
// Payload header, in front of every payload of a stream:
//   byte 0      bHeaderLength (the header's length, these bytes included)
//   byte 1      bmHeaderInfo (the UVC_STREAM_* bits below)
//   bytes 2-5   dwPresentationTime, when UVC_STREAM_PTS is set
//   then 6 bytes of source clock (SCR), when UVC_STREAM_SCR is set: the
//               32-bit source time clock, then 16 bits of frame counter
// All multi-byte fields little-endian.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

// bcdUVC values of the video control interface header.
enum uvc_version {
  UVC_VERSION_1_0 = 0x0100,
  UVC_VERSION_1_0A = 0x010A,
  UVC_VERSION_1_1 = 0x0110,
};

// Interface subclasses of the video class (class LIBUSB_CLASS_VIDEO).
enum uvc_interface_subclass {
  UVC_SC_VIDEOCONTROL = 0x01,
  UVC_SC_VIDEOSTREAMING = 0x02,
};

// Descriptor type of the class-specific interface descriptors.
constexpr uint8_t UVC_CS_INTERFACE = 0x24;

// Descriptor subtypes of the video control interface.
enum uvc_vc_desc_subtype {
  UVC_VC_HEADER = 0x01,
  UVC_VC_INPUT_TERMINAL = 0x02,
  UVC_VC_OUTPUT_TERMINAL = 0x03,
  UVC_VC_SELECTOR_UNIT = 0x04,
  UVC_VC_PROCESSING_UNIT = 0x05,
  UVC_VC_EXTENSION_UNIT = 0x06,
};

// Terminal types.
enum uvc_terminal_type {
  UVC_TT_STREAMING = 0x0101,  // output terminal towards the streaming interface
  UVC_ITT_CAMERA = 0x0201,    // camera sensor input terminal
};

// GUID of an uncompressed format: its four-character code, then a fixed tail.
#define UVC_GUID_UNCOMPRESSED(a, b, c, d) \
  { a, b, c, d, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 }

// Descriptor subtypes of the video streaming interface.
enum uvc_vs_desc_subtype {
  UVC_VS_INPUT_HEADER = 0x01,
  UVC_VS_FORMAT_UNCOMPRESSED = 0x04,
  UVC_VS_FRAME_UNCOMPRESSED = 0x05,
  UVC_VS_FORMAT_MJPEG = 0x06,
  UVC_VS_FRAME_MJPEG = 0x07,
  UVC_VS_FORMAT_FRAME_BASED = 0x10,
  UVC_VS_FRAME_FRAME_BASED = 0x11,
};

// bmRequestType of the class requests: class request to an interface (a
// unit's control or a streaming interface's probe/commit), host to device
// for SET_CUR and device to host for every GET_*.
enum uvc_request_type : uint8_t {
  UVC_REQ_TYPE_SET = LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE | LIBUSB_ENDPOINT_OUT,
  UVC_REQ_TYPE_GET = LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE | LIBUSB_ENDPOINT_IN,
};
static_assert(UVC_REQ_TYPE_SET == 0x21 && UVC_REQ_TYPE_GET == 0xA1, "class request types");

// bRequest of the class requests.
enum uvc_req_code {
  UVC_SET_CUR = 0x01,
  UVC_GET_CUR = 0x81,
  UVC_GET_MIN = 0x82,
  UVC_GET_MAX = 0x83,
  UVC_GET_RES = 0x84,
  UVC_GET_LEN = 0x85,
  UVC_GET_INFO = 0x86,
  UVC_GET_DEF = 0x87,
};

// Whom a class request addresses, as its wValue and wIndex carry it:
//   wValue  high byte: the control selector; low byte: 0
//   wIndex  high byte: the entity (a unit's or terminal's id; 0 for the
//           interface's own controls, such as probe and commit)
//           low byte: the interface number
// The host encodes with uvc_encode_request, a device decodes with
// uvc_decode_request.
struct uvc_request_target {
  uint8_t selector;
  uint8_t entity;
  uint8_t interface_number;
};

// The two words of the setup packet that carry the target.
struct uvc_request_words {
  uint16_t wValue;
  uint16_t wIndex;
};

constexpr uvc_request_words uvc_encode_request(const uvc_request_target& target) {
  return {uint16_t(target.selector << 8), uint16_t(target.entity << 8 | target.interface_number)};
}

constexpr uvc_request_target uvc_decode_request(uint16_t wValue, uint16_t wIndex) {
  return {uint8_t(wValue >> 8), uint8_t(wIndex >> 8), uint8_t(wIndex & 0xFF)};
}

// Control selectors of the video streaming interface.
enum uvc_vs_ctrl_selector {
  UVC_VS_PROBE_CONTROL = 0x01,
  UVC_VS_COMMIT_CONTROL = 0x02,
};

// Byte offsets of the probe/commit control's fields; all little-endian.
enum uvc_stream_ctrl_offset {
  UVC_CTRL_HINT = 0,                     // bmHint, 16-bit
  UVC_CTRL_FORMAT_INDEX = 2,             // bFormatIndex
  UVC_CTRL_FRAME_INDEX = 3,              // bFrameIndex
  UVC_CTRL_FRAME_INTERVAL = 4,           // dwFrameInterval, 100 ns units
  UVC_CTRL_KEY_FRAME_RATE = 8,           // wKeyFrameRate
  UVC_CTRL_P_FRAME_RATE = 10,            // wPFrameRate
  UVC_CTRL_COMP_QUALITY = 12,            // wCompQuality
  UVC_CTRL_COMP_WINDOW_SIZE = 14,        // wCompWindowSize
  UVC_CTRL_DELAY = 16,                   // wDelay
  UVC_CTRL_MAX_VIDEO_FRAME_SIZE = 18,    // dwMaxVideoFrameSize
  UVC_CTRL_MAX_PAYLOAD_TRANSFER_SIZE = 22,  // dwMaxPayloadTransferSize
  // From here UVC 1.1 only.
  UVC_CTRL_CLOCK_FREQUENCY = 26,         // dwClockFrequency
  UVC_CTRL_FRAMING_INFO = 30,            // bmFramingInfo
  UVC_CTRL_PREFERRED_VERSION = 31,       // bPreferredVersion
  UVC_CTRL_MIN_VERSION = 32,             // bMinVersion
  UVC_CTRL_MAX_VERSION = 33,             // bMaxVersion
};
// Length of the probe/commit control: UVC 1.0 and 1.0a end before the clock
// frequency, UVC 1.1 after bMaxVersion.
constexpr uint16_t UVC_STREAM_CTRL_SIZE_1_0 = 26;
constexpr uint16_t UVC_STREAM_CTRL_SIZE_1_1 = 34;

// Bits of the payload header's bmHeaderInfo (byte 1).
enum uvc_stream_header_bit : uint8_t {
  UVC_STREAM_FID = 1u << 0,  // frame id: toggles at each new frame
  UVC_STREAM_EOF = 1u << 1,  // end of frame
  UVC_STREAM_PTS = 1u << 2,  // a presentation time follows
  UVC_STREAM_SCR = 1u << 3,  // a source clock reference follows
  UVC_STREAM_RES = 1u << 4,  // reserved
  UVC_STREAM_STI = 1u << 5,  // still image
  UVC_STREAM_ERR = 1u << 6,  // the device reports an error in this payload
  UVC_STREAM_EOH = 1u << 7,  // end of header
};

// Sizes of the payload header's parts.
constexpr size_t UVC_PAYLOAD_HEADER_FIXED_BYTES = 2;  // bHeaderLength, bmHeaderInfo
constexpr size_t UVC_PAYLOAD_PTS_BYTES = 4;
constexpr size_t UVC_PAYLOAD_SCR_BYTES = 6;        // source clock, then frame counter
constexpr size_t UVC_PAYLOAD_SCR_CLOCK_BYTES = 4;  // the part of the SCR the host reads
