// The second model's colour decoder: any bytes as one JPEG image decoded into
// an output of exactly the asked size.
//
// Input: size choice u8 (0: 16x8, 1: 64x48, 2: 960x540, 3: width and height
// from the next two u16, 1 to 1920 and 1 to 1080, the most a camera sends),
// then the JPEG bytes (the rest). The seeds hold sound images in each layout
// (interleaved, progressive, one scan per component), headers claiming far
// more than the output, images padded with scans up to the decoder's work
// budget and past it, and arithmetic-coded images, whole, truncated and
// padded (all refused).
//
// Beyond memory and undefined-behaviour faults the target checks that an
// image the decoder accepts is Huffman-coded, as libjpeg reads its header.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "fuzz_input.h"
#include "osken/mjpeg-decoder.h"

namespace {

// libjpeg is not instrumented, so the fuzzer cannot tell a progressive,
// multi-scan or arithmetic-coded image, or a header claiming more than the
// output, from any other input. These branches on the frame header's kind,
// its claimed size against the output and the number of scans are what it
// sees: it keeps an input of each class to mutate.
int header_class(const std::vector<uint8_t>& jpeg, int width, int height) {
  int klass = 0;
  int scans = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF) continue;
    const uint8_t marker = jpeg[i + 1];
    if (marker == 0xDA) {
      ++scans;
    } else if (((marker >= 0xC0 && marker <= 0xC2) || (marker >= 0xC9 && marker <= 0xCA)) && klass == 0 &&
               i + 9 <= jpeg.size()) {
      const int claimed_h = jpeg[i + 5] << 8 | jpeg[i + 6];
      const int claimed_w = jpeg[i + 7] << 8 | jpeg[i + 8];
      klass = marker >= 0xC9 ? 30 : marker == 0xC2 ? 10 : 20;
      if (claimed_w != width || claimed_h > height) klass += 1;
      if (claimed_w > 8 * width || claimed_h > 8 * height) klass += 1;
    }
  }
  if (scans > 10) return klass + 4;
  if (scans > 3) return klass + 3;
  if (scans > 1) return klass + 2;
  return klass;
}

// Whether libjpeg reads the image's header as arithmetic-coded.
bool arithmetic_coded(const uint8_t* jpeg, size_t size) {
  struct raise {
    static void error_exit(j_common_ptr) { throw std::runtime_error("header"); }
    static void output_message(j_common_ptr) {}
  };
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = raise::error_exit;
  err.output_message = raise::output_message;
  jpeg_create_decompress(&cinfo);
  bool arithmetic = false;
  try {
    jpeg_mem_src(&cinfo, jpeg, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    arithmetic = cinfo.arith_code != 0;
  } catch (const std::runtime_error&) {
  }
  jpeg_destroy_decompress(&cinfo);
  return arithmetic;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder prints a line for every broken image.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(data, size);
  int w = 16, h = 8;
  switch (in.u8() % 4) {
    case 1: w = 64, h = 48; break;
    case 2: w = 960, h = 540; break;
    case 3:
      w = 1 + in.u16() % 1920;
      h = 1 + in.u16() % 1080;
      break;
    default: break;
  }
  const std::vector<uint8_t> jpeg = in.rest();
  volatile int klass = header_class(jpeg, w, h);
  (void)klass;
  // Exactly the input's and the output's bytes on the heap.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[jpeg.size() + 1]);
  std::copy(jpeg.begin(), jpeg.end(), bytes.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(w) * h * 2]);
  const bool ok = vt3::Mjpeg2Yuyv(w, h, out.get(), bytes.get(), static_cast<uint32_t>(jpeg.size()));
  if (ok && arithmetic_coded(bytes.get(), jpeg.size())) std::abort();
  return 0;
}
