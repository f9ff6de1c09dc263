// JPEG images for tests and benchmarks, made with libjpeg-turbo's own
// compressor, and the YUYV bytes they decode to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace jpegtest {

// Encodes a width x height image given as interleaved Y, Cb, Cr samples.
// chroma_h is 1 for 4:4:4 and 2 for 4:2:2 (chroma halved horizontally).
inline std::vector<uint8_t> encode_ycbcr(int width, int height, const std::vector<uint8_t>& ycbcr, int chroma_h,
                                         int quality = 95) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = chroma_h;
  cinfo.comp_info[0].v_samp_factor = 1;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&ycbcr[static_cast<std::size_t>(cinfo.next_scanline) * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

// An image of width x height in which every 8x8 block has one colour: the
// left half of each block row (Y, Cb, Cr) = a, the right half b, so the
// encoder keeps the values exactly (DC only) and every pixel pair is uniform
// except where the test puts both colours into one pair.
inline std::vector<uint8_t> two_colour_ycbcr(int width, int height, const uint8_t (&a)[3], const uint8_t (&b)[3]) {
  std::vector<uint8_t> ycbcr(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* c = x < width / 2 ? a : b;
      uint8_t* p = &ycbcr[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  }
  return ycbcr;
}

}  // namespace jpegtest
