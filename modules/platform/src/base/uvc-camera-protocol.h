// The second camera model's wire formats, defined once for the camera class
// and for the simulated camera alike:
//
// - the vendor extension unit's control map: one selector per operation, each
//   a GET_CUR or SET_CUR class request with a fixed payload length; all
//   multi-byte integers little-endian unless noted;
// - calib_chunk, the 60-byte reply that carries the encoded calibration piece
//   by piece (the camera keeps its own read position per selector);
// - filter_block, the 60-byte filter parameter block (count big-endian,
//   floats little-endian);
// - the calibration area in the camera's EEPROM, written one byte per
//   request: the first model's 24-byte header, then the data two bytes
//   further on, at +26;
// - the frames: one carrier mode (YUYV 640x480 at 30 fps) whose bytes are the
//   camera's own composition: the raw image alone in raw mode, otherwise
//   depth then infrared (16-bit little-endian samples), then with colour a
//   32-bit length N, N bytes of one MJPEG image and N again as a trailer.
//
// Header only; beyond the standard library it needs only the shared EEPROM
// header (calib-eeprom-header.h) and the byte-order helpers
// (kvcommon/byte_order.h), which the camera, the SDK and the simulated camera
// also use to read and write these formats' integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <kvcommon/byte_order.h>

#include "calib-eeprom-header.h"

namespace vt3 {
namespace platform {
namespace osken {

// ---------------------------------------------------------------- controls

// Selectors of the vendor extension unit. Each is a GET_CUR or SET_CUR class
// request (the host layer's UVC_REQ_TYPE_GET / UVC_REQ_TYPE_SET).
enum selector : uint8_t {
  XU_STREAM_FORMAT = 0xA1,        // SET 20: four stream records (raw, depth, ir, colour)
  XU_FORMAT_RESET = 0xA2,         // SET 4: zeros, sent before XU_STREAM_FORMAT
  XU_EXPOSURE = 0xA3,             // SET 2
  XU_CONTROL_A4 = 0xA4,           // SET 1: on/off
  XU_CONTROL_A5 = 0xA5,           // SET 1: on/off
  XU_FLIP_VER = 0xA6,             // SET 1: on/off
  XU_FLIP_HOR = 0xA7,             // SET 1: on/off
  XU_CONTROL_A8 = 0xA8,           // SET 1: level 0 to 3
  XU_CONTROL_A9 = 0xA9,           // SET 1: on/off
  XU_DEPTH_IMAGE_FILTER = 0xAA,   // SET 1: on/off
  XU_STREAM_ON = 0xB0,            // SET 4: zeros, after negotiation, before streaming
  XU_CALIB_320_240 = 0xC1,        // GET 60: calib_chunk
  XU_CALIB_640_480 = 0xC2,        // GET 60: calib_chunk
  XU_GET_EXPOSURE = 0xC3,         // GET 2
  XU_EEPROM_WRITE = 0xC6,         // SET 4: bus address, address high, address low, value
  XU_FIRMWARE_VERSION = 0xC7,     // GET 8
  XU_GET_SERIAL = 0xC8,           // GET 20
  XU_SET_SERIAL = 0xC9,           // SET 20
  XU_GET_DEPTH_IMAGE_FILTER = 0xCA,  // GET 1
  XU_DEVICE_TYPE = 0xCB,          // GET 2: 1 single frequency, 2 dual frequency
  XU_GET_MEDIAN_FILTER = 0xCC,    // GET 60: filter_block
  XU_GET_EDGE_FILTER = 0xCD,      // GET 60: filter_block
  XU_SET_MEDIAN_FILTER = 0xCE,    // SET 60: filter_block
  XU_SET_EDGE_FILTER = 0xCF,      // SET 60: filter_block
  XU_GET_AMPLI_FILTER = 0xD1,     // GET 60: filter_block
  XU_SET_AMPLI_FILTER = 0xD2,     // SET 60: filter_block
};

constexpr uint8_t kMaxControlLevel = 3;  // XU_CONTROL_A8

// Payload lengths of the single-value controls.
constexpr uint16_t kSwitchBytes = 1;        // on/off switches, XU_CONTROL_A8, XU_GET_DEPTH_IMAGE_FILTER
constexpr uint16_t kValueBytes = 2;         // exposure and device type, 16-bit
constexpr uint16_t kCommandBytes = 4;       // XU_FORMAT_RESET, XU_STREAM_ON: four zero bytes
constexpr uint16_t kFirmwareVersionBytes = 8;
constexpr uint16_t kSerialBytes = 20;       // XU_GET_SERIAL, XU_SET_SERIAL
constexpr uint8_t kSerialEnd = '#';         // ends the serial text inside the block
constexpr uint8_t kSerialInvalidFirst = 0x80;  // a first byte at or above this: no serial

// XU_STREAM_FORMAT: four records of 5 bytes (width 16-bit, height 16-bit,
// stream id 8-bit) in the order raw, depth, infrared, colour.
constexpr size_t kStreamRecordBytes = 5;
constexpr size_t kStreamRecordCount = 4;
constexpr size_t kStreamFormatBytes = kStreamRecordBytes * kStreamRecordCount;
enum stream_record_index { RECORD_RAW = 0, RECORD_DEPTH = 1, RECORD_IR = 2, RECORD_RGB = 3 };

struct stream_record {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t stream = 0;  // the vt3_stream value, 0 when the stream is not used
};

inline void encode_stream_record(const stream_record& r, uint8_t* out) {
  kvcommon::store_le16(r.width, out);
  kvcommon::store_le16(r.height, out + 2);
  out[4] = r.stream;
}

inline stream_record decode_stream_record(const uint8_t* in) {
  stream_record r;
  r.width = kvcommon::load_le16(in);
  r.height = kvcommon::load_le16(in + 2);
  r.stream = in[4];
  return r;
}

// ---------------------------------------------------------------- calib_chunk

constexpr size_t kCalibChunkBytes = 60;
constexpr size_t kCalibChunkMaxData = 55;
constexpr size_t kCalibChunkDataOffset = 5;

struct calib_chunk {
  uint16_t total = 0;       // length of the whole encoded calibration
  uint16_t end_offset = 0;  // position just after this chunk's data
  uint8_t length = 0;       // data bytes in this chunk (at most 55 in a sound reply)
  uint8_t data[kCalibChunkMaxData] = {};
};

inline calib_chunk decode_calib_chunk(const uint8_t (&in)[kCalibChunkBytes]) {
  calib_chunk c;
  c.total = kvcommon::load_le16(in);
  c.end_offset = kvcommon::load_le16(in + 2);
  c.length = in[4];
  std::memcpy(c.data, in + kCalibChunkDataOffset, kCalibChunkMaxData);
  return c;
}

inline void encode_calib_chunk(const calib_chunk& c, uint8_t (&out)[kCalibChunkBytes]) {
  std::memset(out, 0, kCalibChunkBytes);
  kvcommon::store_le16(c.total, out);
  kvcommon::store_le16(c.end_offset, out + 2);
  out[4] = c.length;
  std::memcpy(out + kCalibChunkDataOffset, c.data, kCalibChunkMaxData);
}

// ---------------------------------------------------------------- filter_block

constexpr size_t kFilterBlockBytes = 60;
constexpr size_t kFilterValues = 10;
constexpr size_t kFilterValuesOffset = 4;  // ten floats, bytes 4-43; 44-59 reserved

struct filter_block {
  uint32_t count = 0;  // number of valid parameters
  float values[kFilterValues] = {};
};

inline void encode_filter_block(const filter_block& b, uint8_t (&out)[kFilterBlockBytes]) {
  std::memset(out, 0, kFilterBlockBytes);
  kvcommon::store_be32(b.count, out);
  for (size_t i = 0; i < kFilterValues; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &b.values[i], 4);
    kvcommon::store_le32(bits, out + kFilterValuesOffset + 4 * i);
  }
}

inline filter_block decode_filter_block(const uint8_t (&in)[kFilterBlockBytes]) {
  filter_block b;
  b.count = kvcommon::load_be32(in);
  for (size_t i = 0; i < kFilterValues; ++i) {
    const uint32_t bits = kvcommon::load_le32(in + kFilterValuesOffset + 4 * i);
    std::memcpy(&b.values[i], &bits, 4);
  }
  return b;
}

// ---------------------------------------------------------------- EEPROM

constexpr uint8_t kEepromBusAddress = 0x50;
constexpr size_t kEepromWriteBytes = 4;  // bus address, address 15-8, address 7-0, value
// The calibration areas and their header are the first model's
// (calib-eeprom-header.h); the data start two bytes behind the header, and
// +24 and +25 are not written.
constexpr uint16_t kAreaData = kCalibHeaderSize + 2;
// Data bytes the 320x240 area holds before it reaches the 640x480 area.
constexpr size_t kCalibArea320Capacity = kCalibBase640 - kCalibBase320 - kAreaData;

// ---------------------------------------------------------------- control map

// Each selector's direction and payload length, in the named lengths of the
// formats above, so the camera's buffers and the map cannot disagree.
struct control_entry {
  uint8_t selector;
  bool get;         // GET_CUR (true) or SET_CUR (false)
  uint16_t length;  // payload bytes
};

constexpr control_entry kControls[] = {
    {XU_STREAM_FORMAT, false, kStreamFormatBytes},   {XU_FORMAT_RESET, false, kCommandBytes},
    {XU_EXPOSURE, false, kValueBytes},               {XU_CONTROL_A4, false, kSwitchBytes},
    {XU_CONTROL_A5, false, kSwitchBytes},            {XU_FLIP_VER, false, kSwitchBytes},
    {XU_FLIP_HOR, false, kSwitchBytes},              {XU_CONTROL_A8, false, kSwitchBytes},
    {XU_CONTROL_A9, false, kSwitchBytes},            {XU_DEPTH_IMAGE_FILTER, false, kSwitchBytes},
    {XU_STREAM_ON, false, kCommandBytes},            {XU_CALIB_320_240, true, kCalibChunkBytes},
    {XU_CALIB_640_480, true, kCalibChunkBytes},      {XU_GET_EXPOSURE, true, kValueBytes},
    {XU_EEPROM_WRITE, false, kEepromWriteBytes},     {XU_FIRMWARE_VERSION, true, kFirmwareVersionBytes},
    {XU_GET_SERIAL, true, kSerialBytes},             {XU_SET_SERIAL, false, kSerialBytes},
    {XU_GET_DEPTH_IMAGE_FILTER, true, kSwitchBytes}, {XU_DEVICE_TYPE, true, kValueBytes},
    {XU_GET_MEDIAN_FILTER, true, kFilterBlockBytes}, {XU_GET_EDGE_FILTER, true, kFilterBlockBytes},
    {XU_SET_MEDIAN_FILTER, false, kFilterBlockBytes}, {XU_SET_EDGE_FILTER, false, kFilterBlockBytes},
    {XU_GET_AMPLI_FILTER, true, kFilterBlockBytes},  {XU_SET_AMPLI_FILTER, false, kFilterBlockBytes},
};

// The map entry of a selector, or null for one the map does not have.
inline const control_entry* find_control(uint8_t selector) {
  for (const control_entry& c : kControls) {
    if (c.selector == selector) return &c;
  }
  return nullptr;
}

// ---------------------------------------------------------------- frames

// The carrier mode every frame travels in; its real content is set by
// XU_STREAM_FORMAT and its length is the frame's byte count.
constexpr int kCarrierWidth = 640;
constexpr int kCarrierHeight = 480;
constexpr int kCarrierFps = 30;
// Bytes of one carrier frame (YUYV, two bytes per pixel); a camera with no
// stream record in use sends one of zeros.
constexpr size_t kCarrierFrameBytes = size_t(kCarrierWidth) * kCarrierHeight * 2;
// Depth, infrared and raw images: one 16-bit little-endian word per sample.
constexpr size_t kImageSampleBytes = 2;
// The colour block behind depth and infrared: length, MJPEG bytes, trailer.
constexpr size_t kColourLengthBytes = 4;
constexpr size_t kColourTrailerBytes = 4;
constexpr size_t kColourOverheadBytes = kColourLengthBytes + kColourTrailerBytes;

}  // namespace osken
}  // namespace platform
}  // namespace vt3
