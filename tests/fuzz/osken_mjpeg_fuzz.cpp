// The second model's colour decoder: any bytes as one JPEG image decoded into
// an output of exactly the asked size.
//
// Input: size choice u8 (0: 16x8, 1: 64x48, 2: 960x540, 3: width and height
// from the next two u16, each 1 to 2048), then the JPEG bytes (the rest).
// The seeds hold sound images in each layout (interleaved, progressive, one
// scan per component), headers claiming far more than the output, and
// progressive images of 500 and 501 scans (the decoder refuses more than 500).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "osken/sensor-osken-depth.h"

namespace {

// libjpeg is not instrumented, so the fuzzer cannot tell a progressive or
// multi-scan image, or a header claiming more than the output, from any
// other input. These branches on the frame header's kind, its claimed size
// against the output and the number of scans are what it sees: it keeps an
// input of each class to mutate.
int header_class(const std::vector<uint8_t>& jpeg, int width, int height) {
  int klass = 0;
  int scans = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF) continue;
    const uint8_t marker = jpeg[i + 1];
    if (marker == 0xDA) {
      ++scans;
    } else if (marker >= 0xC0 && marker <= 0xC2 && klass == 0 && i + 9 <= jpeg.size()) {
      const int claimed_h = jpeg[i + 5] << 8 | jpeg[i + 6];
      const int claimed_w = jpeg[i + 7] << 8 | jpeg[i + 8];
      klass = marker == 0xC2 ? 10 : 20;
      if (claimed_w != width || claimed_h > height) klass += 1;
      if (claimed_w > 8 * width || claimed_h > 8 * height) klass += 1;
    }
  }
  if (scans > 500) return klass + 4;
  if (scans > 3) return klass + 3;
  if (scans > 1) return klass + 2;
  return klass;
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
      w = 1 + in.u16() % 2048;
      h = 1 + in.u16() % 2048;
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
  vt3::Mjpeg2Yuyv(w, h, out.get(), bytes.get(), static_cast<uint32_t>(jpeg.size()));
  return 0;
}
