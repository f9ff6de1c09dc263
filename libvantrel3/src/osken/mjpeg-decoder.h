// The second model's MJPEG colour decoder: one JPEG image, as the camera
// sends it in a frame's colour block, into a YUYV image.
//
// YUYV: width x height x 2 bytes, row-major; each pixel pair is four bytes
// Y0 U Y1 V (U and V the means of the pair's two Cb and two Cr, truncated).
// An odd last pixel of a row keeps its own Y and Cb.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace vt3 {

// Bytes of one pixel in a YUYV image.
constexpr int kYuyvBytesPerPixel = 2;

// The decoder error that ended an MJPEG decode.
class jpeg_mem_exception : public std::logic_error {
 public:
  explicit jpeg_mem_exception(const char* text);
  jpeg_mem_exception(const jpeg_mem_exception& other);
  ~jpeg_mem_exception() override;
};

// Decodes length bytes of one JPEG image into out (room for width x height x 2
// bytes) as YUYV. False when the image is corrupt, truncated, not width wide,
// taller or shorter than height, arithmetic-coded, or when its scans take
// more than four sequential passes' work over its blocks. An image of another
// width, taller than height or of the wrong coding is refused from its
// header, before the decoder allocates for it or writes to out; a scan past
// the work budget from its own header, before its data are decoded or
// anything is written to out. An image shorter than height is decoded into
// out's first rows and refused once they are written; a truncated image may
// likewise have written rows before it is refused. The decoder holds at most
// what an image of width x height needs. Never throws.
bool Mjpeg2Yuyv(int width, int height, uint8_t* out, const uint8_t* mjpeg, uint32_t length);

}  // namespace vt3
