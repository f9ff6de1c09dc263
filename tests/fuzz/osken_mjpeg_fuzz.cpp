// The second model's colour decoder: any bytes as one JPEG image decoded into
// an output of exactly the asked size.
//
// Input: size choice u8 (0: 16x8, 1: 64x48, 2: 960x540, 3: width and height
// from the next two u16, each 1 to 2048), then the JPEG bytes (the rest).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "osken/sensor-osken-depth.h"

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
  // Exactly the input's and the output's bytes on the heap.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[jpeg.size() + 1]);
  std::copy(jpeg.begin(), jpeg.end(), bytes.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(w) * h * 2]);
  vt3::Mjpeg2Yuyv(w, h, out.get(), bytes.get(), static_cast<uint32_t>(jpeg.size()));
  return 0;
}
