// The second model's sensor without a camera: the MJPEG decoder against
// libjpeg-turbo's own encoder and decoder, frame splitting, the frame receiver
// with a camera object the test drives, start's records and library Init, and
// the options and filter routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "config.h"
#include "context.h"
#include "fake_camera_object.h"
#include "jpeg_test_util.h"
#include "osken/mjpeg-decoder.h"
#include "osken/sensor-osken-depth.h"
#include "sdk_fakes.h"
#include "uvc-camera-protocol.h"
// Last: it defines the allocation functions the headers above declare.
#include "allocation_counter.h"

namespace {

using namespace vt3;
using vt3test::fake_camera_object;
namespace wire = vt3::platform::osken;

uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

// A smooth colour image (Y, Cb, Cr), so that a lossy encode stays close.
std::vector<uint8_t> gradient_ycbcr(int width, int height) {
  std::vector<uint8_t> ycbcr(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &ycbcr[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(40 + 160 * x / width);
      p[1] = static_cast<uint8_t>(90 + 60 * y / height);
      p[2] = static_cast<uint8_t>(170 - 50 * x / width);
    }
  }
  return ycbcr;
}

// YUYV of an image given as planar Y, Cb, Cr at full resolution.
std::vector<uint8_t> yuyv_of_planes(const std::vector<uint8_t>& planes, int width, int height) {
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<uint8_t> out(n * 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x + 1 < width; x += 2) {
      const size_t i = static_cast<size_t>(y) * width + x;
      uint8_t* o = &out[i * 2];
      o[0] = planes[i];
      o[1] = static_cast<uint8_t>((planes[n + i] + planes[n + i + 1]) >> 1);
      o[2] = planes[i + 1];
      o[3] = static_cast<uint8_t>((planes[2 * n + i] + planes[2 * n + i + 1]) >> 1);
    }
  }
  return out;
}

// --- Mjpeg2Yuyv ----------------------------------------------------------------------

// Planar Y, Cb, Cr as TurboJPEG decodes a 4:4:4 JPEG with the fast DCT.
std::vector<uint8_t> turbo_planes(const std::vector<uint8_t>& jpeg, int w, int h) {
  std::vector<uint8_t> planes(static_cast<size_t>(w) * h * 3);
  tjhandle tj = tjInitDecompress();
  const int result = tjDecompressToYUV2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), planes.data(), w,
                                        1, h, TJFLAG_FASTDCT);
  tjDestroy(tj);
  if (result != 0) planes.clear();
  return planes;
}

// A 2x1 4:4:4 JPEG whose pixels TurboJPEG decodes to exactly p0 and p1. A
// lossy encode may move a sample by one, so each component's input pair is
// searched near the target (the components are coded independently).
std::vector<uint8_t> exact_pixel_pair(const uint8_t (&p0)[3], const uint8_t (&p1)[3]) {
  std::vector<uint8_t> input = {p0[0], p0[1], p0[2], p1[0], p1[1], p1[2]};
  for (int c = 0; c < 3; ++c) {
    bool found = false;
    for (int d0 = -3; d0 <= 3 && !found; ++d0) {
      for (int d1 = -3; d1 <= 3 && !found; ++d1) {
        input[c] = static_cast<uint8_t>(p0[c] + d0);
        input[3 + c] = static_cast<uint8_t>(p1[c] + d1);
        const std::vector<uint8_t> planes = turbo_planes(jpegtest::encode_ycbcr(2, 1, input, 1, 100), 2, 1);
        found = planes.size() == 6 && planes[2 * c] == p0[c] && planes[2 * c + 1] == p1[c];
      }
    }
    if (!found) return {};
  }
  return jpegtest::encode_ycbcr(2, 1, input, 1, 100);
}

TEST(Mjpeg2Yuyv, PixelPairAveragesItsChroma) {
  const uint8_t a[3] = {10, 100, 200};
  const uint8_t b[3] = {20, 101, 203};
  const std::vector<uint8_t> jpeg = exact_pixel_pair(a, b);
  ASSERT_FALSE(jpeg.empty());
  std::vector<uint8_t> out(4, 0xEE);
  ASSERT_TRUE(Mjpeg2Yuyv(2, 1, out.data(), jpeg.data(), static_cast<uint32_t>(jpeg.size())));
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 100, 20, 201}));

  // Uniform 8x8 blocks keep their values exactly: every pair of the left
  // half is colour a, every pair of the right half colour b.
  const std::vector<uint8_t> blocks = jpegtest::two_colour_ycbcr(32, 16, a, b);
  const std::vector<uint8_t> jpeg2 = jpegtest::encode_ycbcr(32, 16, blocks, 1, 100);
  std::vector<uint8_t> out2(32 * 16 * 2);
  ASSERT_TRUE(Mjpeg2Yuyv(32, 16, out2.data(), jpeg2.data(), static_cast<uint32_t>(jpeg2.size())));
  for (int y = 0; y < 16; ++y) {
    const uint8_t* row = &out2[static_cast<size_t>(y) * 32 * 2];
    EXPECT_EQ(std::vector<uint8_t>(row, row + 4), (std::vector<uint8_t>{10, 100, 10, 200}));
    EXPECT_EQ(std::vector<uint8_t>(row + 60, row + 64), (std::vector<uint8_t>{20, 101, 20, 203}));
  }
}

TEST(Mjpeg2Yuyv, SameSamplesAsTurboJpegsOwnDecoder) {
  // 4:4:4: the planes TurboJPEG decodes with the same fast DCT give the
  // expected YUYV byte for byte.
  const int w = 64, h = 48;
  const std::vector<uint8_t> jpeg = jpegtest::encode_ycbcr(w, h, gradient_ycbcr(w, h), 1, 90);
  const std::vector<uint8_t> planes = turbo_planes(jpeg, w, h);
  ASSERT_FALSE(planes.empty());
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  ASSERT_TRUE(Mjpeg2Yuyv(w, h, out.data(), jpeg.data(), static_cast<uint32_t>(jpeg.size())));
  EXPECT_EQ(out, yuyv_of_planes(planes, w, h));
}

TEST(Mjpeg2Yuyv, FourTwoTwoImageComesBackCloseToItsSource) {
  const int w = 320, h = 240;
  const std::vector<uint8_t> src = gradient_ycbcr(w, h);
  const std::vector<uint8_t> jpeg = jpegtest::encode_ycbcr(w, h, src, 2, 95);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  ASSERT_TRUE(Mjpeg2Yuyv(w, h, out.data(), jpeg.data(), static_cast<uint32_t>(jpeg.size())));
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; x += 2) {
      const uint8_t* s0 = &src[(static_cast<size_t>(y) * w + x) * 3];
      const uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 2];
      worst = std::max({worst, std::abs(o[0] - s0[0]), std::abs(o[2] - s0[3]), std::abs(o[1] - (s0[1] + s0[4]) / 2),
                        std::abs(o[3] - (s0[2] + s0[5]) / 2)});
    }
  }
  EXPECT_LE(worst, 3);
}

TEST(Mjpeg2Yuyv, ChromaAsThePlainLibjpegDecodeByteForByte) {
  // Subsampled chroma filled in by libjpeg's own upsampling, exactly as the
  // plain decode of jpegtest::reference_yuyv gives it.
  struct row {
    const char* what;
    int w, h, chroma_h, chroma_v;
    jpegtest::scans layout;
  };
  const row rows[] = {
      {"4:2:2 1920x1080", 1920, 1080, 2, 1, jpegtest::scans::interleaved},
      {"4:2:2 640x480", 640, 480, 2, 1, jpegtest::scans::interleaved},
      {"4:2:0 640x480", 640, 480, 2, 2, jpegtest::scans::interleaved},
      {"4:2:0 edges inside an MCU, 100x62", 100, 62, 2, 2, jpegtest::scans::interleaved},
      {"4:2:0 progressive", 320, 240, 2, 2, jpegtest::scans::progressive},
      {"4:2:2 one scan per component", 320, 240, 2, 1, jpegtest::scans::per_component},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    jpegtest::encoding how;
    how.chroma_h = r.chroma_h;
    how.chroma_v = r.chroma_v;
    how.quality = 90;
    how.layout = r.layout;
    const std::vector<uint8_t> jpeg = jpegtest::encode(r.w, r.h, jpegtest::busy_chroma_ycbcr(r.w, r.h), how);
    const std::vector<uint8_t> want = jpegtest::reference_yuyv(jpeg);
    ASSERT_EQ(want.size(), static_cast<size_t>(r.w) * r.h * 2);
    std::vector<uint8_t> out(want.size());
    ASSERT_TRUE(Mjpeg2Yuyv(r.w, r.h, out.data(), jpeg.data(), static_cast<uint32_t>(jpeg.size())));
    size_t differ = 0;
    int worst = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      differ += out[i] != want[i];
      worst = std::max(worst, std::abs(out[i] - want[i]));
    }
    EXPECT_EQ(differ, 0u) << "bytes differ, by up to " << worst;
  }
}

// Small sound images whose frame headers claim a huge size, in each layout:
// progressive and one scan per component (which a decoder buffers whole
// before the first row) and interleaved (decoded row by row).
struct hostile_image {
  const char* what;
  std::vector<uint8_t> jpeg;
};

std::vector<hostile_image> hostile_headers() {
  const auto small = [](jpegtest::scans layout) {
    jpegtest::encoding how;
    how.chroma_v = 2;
    how.quality = 75;
    how.layout = layout;
    return jpegtest::encode(32, 16, jpegtest::busy_chroma_ycbcr(32, 16), how);
  };
  using jpegtest::claiming_size;
  using jpegtest::scans;
  return {
      {"progressive claiming 20000x20000", claiming_size(small(scans::progressive), 20000, 20000)},
      {"progressive claiming 65500x65500", claiming_size(small(scans::progressive), 65500, 65500)},
      {"one scan per component claiming 65500x65500", claiming_size(small(scans::per_component), 65500, 65500)},
      {"interleaved claiming 65500x65500", claiming_size(small(scans::interleaved), 65500, 65500)},
      {"progressive one column wider than the output", claiming_size(small(scans::progressive), 1921, 1080)},
      {"progressive one row taller than the output", claiming_size(small(scans::progressive), 1920, 1081)},
  };
}

// Far below any image-sized buffer of a 1920x1080 output (12 MB of
// coefficients for a progressive image): what the decoder needs to read a
// header and refuse.
constexpr long long kRefusalBytes = 1 << 20;
// Requests above this are refused by the test's allocator, so a decoder that
// believed a hostile header fails fast instead of taking gigabytes.
constexpr size_t kAllocationCap = size_t{64} << 20;

TEST(Mjpeg2Yuyv, HugeClaimedSizesRefusedWithoutLargeAllocation) {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2 + 64, 0xA5);
  for (const hostile_image& image : hostile_headers()) {
    SCOPED_TRACE(image.what);
    EXPECT_LT(image.jpeg.size(), 2000u);
    bool ok = true;
    long long peak = 0;
    size_t largest = 0;
    {
      kvtest::counting_scope counting;
      counting.refuse_above(kAllocationCap);
      ok = Mjpeg2Yuyv(w, h, out.data(), image.jpeg.data(), static_cast<uint32_t>(image.jpeg.size()));
      peak = counting.peak_bytes();
      largest = counting.largest_request();
    }
    EXPECT_FALSE(ok);
    EXPECT_LT(peak, kRefusalBytes);
    EXPECT_LT(largest, static_cast<size_t>(kRefusalBytes));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size()));
  }
}

TEST(Mjpeg2Yuyv, SoundProgressiveImageOfTheOutputSizeDecodesWithinItsBuffering) {
  // The largest buffering an image of the output's size needs: progressive
  // 4:4:4, one 16-bit coefficient per sample of three components.
  const int w = 1920, h = 1080;
  jpegtest::encoding how;
  how.chroma_h = 1;
  how.quality = 80;
  how.layout = jpegtest::scans::progressive;
  const std::vector<uint8_t> jpeg = jpegtest::encode(w, h, jpegtest::busy_chroma_ycbcr(w, h), how);
  const std::vector<uint8_t> want = jpegtest::reference_yuyv(jpeg);
  std::vector<uint8_t> out(want.size());
  bool ok = false;
  long long peak = 0;
  {
    kvtest::counting_scope counting;
    counting.refuse_above(kAllocationCap);
    ok = Mjpeg2Yuyv(w, h, out.data(), jpeg.data(), static_cast<uint32_t>(jpeg.size()));
    peak = counting.peak_bytes();
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, want);
  const long long coefficients = 1920LL * 1088 * 3 * 2;
  EXPECT_GT(peak, coefficients);
  EXPECT_LT(peak, coefficients + kRefusalBytes);
}

// A smooth image of w x h whose coefficients come in the given number of
// scans: libjpeg's standard progressive script (ten scans) or one scan per
// component (three), one scan repeated (jpegtest::with_scans), so that every
// such image decodes to the same pixels.
std::vector<uint8_t> jpeg_of_scans(int w, int h, jpegtest::scans layout, int scans) {
  jpegtest::encoding how;
  how.quality = 85;
  how.layout = layout;
  return jpegtest::with_scans(jpegtest::encode(w, h, gradient_ycbcr(w, h), how), scans);
}

// What the decoder prints when libjpeg's error exit, or one of its own
// refusals, ends a decode.
const char kThrowCatch[] = "throw jpeg_mem_exception \ncatch  jpeg_mem_exception \n";

// 1920x1080 4:2:2 images of every scan layout, made from the same pixels.
struct layouts_1080p {
  static constexpr int w = 1920, h = 1080;
  static std::vector<uint8_t> image(const std::vector<uint8_t>& ycbcr, jpegtest::scans layout, int chroma_v = 1) {
    jpegtest::encoding how;
    how.quality = 90;
    how.chroma_v = chroma_v;
    how.layout = layout;
    return jpegtest::encode(w, h, ycbcr, how);
  }
  const std::vector<uint8_t> busy = jpegtest::busy_chroma_ycbcr(w, h);
  // Four scans at half precision, so that refinement scans can follow.
  const std::vector<uint8_t> halved = image(busy, jpegtest::scans::halved);
  const std::vector<uint8_t> per_component = image(busy, jpegtest::scans::per_component);
};

TEST(Mjpeg2Yuyv, ScansPastFourPassesOfWorkAreRefusedBeforeWriting) {
  // A scan is a pass over every block it covers, however few bytes it takes
  // (an empty refinement scan takes a few bits per block). The decoder
  // counts each scan from its header: per block the coefficients of its band
  // (all 64 in a sequential scan) plus 16, and allows an image four
  // sequential passes over its blocks; at 1920x1080 4:2:2, 64800 blocks,
  // that is 20736000. The images below count:
  // - halved: the DC of all blocks (64800 x 17) and the three AC bands
  //   (32400 x 79, 16200 x 79 twice), 6220800; an empty refinement of the
  //   luma AC band 32400 x 79 = 2559600: five fit (19018800), six do not;
  // - an empty DC refinement 64800 x 17 = 1101600: 13 fit (20541600), 14 do
  //   not;
  // - one scan per component, a pass of 5184000; each repeat of the chroma
  //   scan 16200 x 80 = 1296000: 15 scans take exactly the budget, 16 do not.
  // libjpeg's standard progressive script takes 3.2 passes in 4:2:0.
  using jpegtest::refinement;
  using jpegtest::with_refinements;
  const layouts_1080p images;
  // As the attack frames come: a smooth image, whose 496 empty refinements
  // take 1.4 KB each.
  const std::vector<uint8_t> smooth_halved =
      layouts_1080p::image(gradient_ycbcr(layouts_1080p::w, layouts_1080p::h), jpegtest::scans::halved);
  struct row {
    const char* what;
    std::vector<uint8_t> jpeg;
    bool decodes;  // as the plain libjpeg decode gives it
    int w = layouts_1080p::w, h = layouts_1080p::h;
  };
  using jpegtest::scans;
  const row rows[] = {
      {"four scans at half precision", images.halved, true},
      {"and 5 empty luma AC refinements", with_refinements(images.halved, 5, refinement::ac_band), true},
      {"and 6 empty luma AC refinements", with_refinements(images.halved, 6, refinement::ac_band), false},
      {"smooth, and 496 empty luma AC refinements", with_refinements(smooth_halved, 496, refinement::ac_band),
       false},
      {"and 13 empty DC refinements", with_refinements(images.halved, 13, refinement::dc), true},
      {"and 14 empty DC refinements", with_refinements(images.halved, 14, refinement::dc), false},
      {"one scan per component, the last repeated to 15 scans", jpegtest::with_scans(images.per_component, 15),
       true},
      {"one scan per component, the last repeated to 16 scans", jpegtest::with_scans(images.per_component, 16),
       false},
      {"libjpeg's standard progressive script, 4:2:0", layouts_1080p::image(images.busy, scans::progressive, 2),
       true},
      {"progressive, one scan repeated to 1000", jpeg_of_scans(1920, 1080, scans::progressive, 1000), false},
      // The budget follows the image's blocks.
      {"320x240 progressive", jpeg_of_scans(320, 240, scans::progressive, 10), true, 320, 240},
      {"320x240 progressive, one scan repeated to 5000", jpeg_of_scans(320, 240, scans::progressive, 5000), false,
       320, 240},
      {"320x240, one scan per component", jpeg_of_scans(320, 240, scans::per_component, 3), true, 320, 240},
      {"320x240, one scan per component, the last repeated to 501 scans",
       jpeg_of_scans(320, 240, scans::per_component, 501), false, 320, 240},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t bytes = static_cast<size_t>(r.w) * r.h * 2;
    std::vector<uint8_t> out(bytes + 64, 0xA5);
    testing::internal::CaptureStdout();
    const bool ok = Mjpeg2Yuyv(r.w, r.h, out.data(), r.jpeg.data(), static_cast<uint32_t>(r.jpeg.size()));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, r.decodes);
    if (r.decodes) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(bytes),
                             jpegtest::reference_yuyv(r.jpeg).begin()));
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size()));
      EXPECT_EQ(printed, kThrowCatch);
    }
  }
}

TEST(Mjpeg2Yuyv, ScanPastTheBudgetIsRefusedBeforeItsDataAreRead) {
  // Files that end right behind the header of their last scan: a decoder
  // that reads that scan's data runs out of them and says so ("global_state"
  // line); the scan past the budget is refused from its header, so the
  // missing data are never noticed.
  using jpegtest::refinement;
  const layouts_1080p images;
  // The image with count whole refinements, then the header alone of one
  // more (an AC header takes 10 bytes, a DC header 14).
  const auto cut_after = [&](int count, refinement kind) {
    const size_t whole = jpegtest::with_refinements(images.halved, count, kind).size() - 2;  // without EOI
    std::vector<uint8_t> jpeg = jpegtest::with_refinements(images.halved, count + 1, kind);
    jpeg.resize(whole + (kind == refinement::ac_band ? 10 : 14));
    return jpeg;
  };
  const std::string read = "global_state:205 insufficient_data:1 \n" + std::string(kThrowCatch);
  const struct {
    const char* what;
    std::vector<uint8_t> jpeg;
    std::string printed;
  } rows[] = {
      {"first AC refinement, within the budget", cut_after(0, refinement::ac_band), read},
      {"6th AC refinement, past the budget", cut_after(5, refinement::ac_band), kThrowCatch},
      {"first DC refinement, within the budget", cut_after(0, refinement::dc), read},
      {"14th DC refinement, past the budget", cut_after(13, refinement::dc), kThrowCatch},
  };
  std::vector<uint8_t> out(static_cast<size_t>(layouts_1080p::w) * layouts_1080p::h * 2);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Mjpeg2Yuyv(layouts_1080p::w, layouts_1080p::h, out.data(), r.jpeg.data(),
                            static_cast<uint32_t>(r.jpeg.size())));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
  }
}

TEST(Mjpeg2Yuyv, TruncatedImageIsRefusedWhateverItsCoding) {
  // The image of a camera frame, Huffman-coded as cameras send it, or
  // arithmetic-coded, which the decoder refuses from its header before it
  // writes anything (an arithmetic decoder fills missing data with zeros and
  // reports nothing, so a truncated image would pass for a whole one). A
  // truncated image prints its line, then finishing the decode fails.
  const int w = 1920, h = 1080;
  std::mt19937 rng(11);
  std::vector<uint8_t> textured = gradient_ycbcr(w, h);
  for (auto& v : textured) v = static_cast<uint8_t>(v + rng() % 24);
  jpegtest::encoding how;
  how.quality = 90;
  const std::vector<uint8_t> huffman = jpegtest::encode(w, h, textured, how);
  how.arithmetic = true;
  const std::vector<uint8_t> arithmetic = jpegtest::encode(w, h, textured, how);
  how.layout = jpegtest::scans::halved;
  const std::vector<uint8_t> arithmetic_refined =
      jpegtest::with_refinements(jpegtest::encode(w, h, textured, how), 496, jpegtest::refinement::ac_band);
  const auto half = [](const std::vector<uint8_t>& jpeg) {
    return std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  };
  const struct {
    const char* what;
    std::vector<uint8_t> jpeg;
    bool decodes;
    std::string printed;
    bool untouched;  // nothing written to the output
  } rows[] = {
      {"Huffman-coded", huffman, true, "", false},
      {"Huffman-coded, its first half",
       half(huffman),
       false,
       "global_state:205 insufficient_data:1 \n" + std::string(kThrowCatch),
       false},
      {"arithmetic-coded", arithmetic, false, kThrowCatch, true},
      {"arithmetic-coded, its first half", half(arithmetic), false, kThrowCatch, true},
      {"arithmetic-coded in four scans, then 496 empty refinements", arithmetic_refined, false, kThrowCatch, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2 + 64, 0xA5);
    testing::internal::CaptureStdout();
    const bool ok = Mjpeg2Yuyv(w, h, out.data(), r.jpeg.data(), static_cast<uint32_t>(r.jpeg.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    EXPECT_EQ(ok, r.decodes);
    if (r.untouched) {
      EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size()));
    }
  }
}

TEST(Mjpeg2Yuyv, ImageOfAnotherSizeIsRefusedBeforeWriting) {
  struct row {
    int jpeg_w, jpeg_h, want_w, want_h;
  };
  // Narrower, wider, taller: never fits the output buffer.
  const row rows[] = {{1280, 720, 1920, 1080}, {1920, 1088, 1920, 1080}, {960, 540, 640, 480}, {16, 8, 8, 8}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.jpeg_w) + "x" + std::to_string(r.jpeg_h));
    const std::vector<uint8_t> jpeg =
        jpegtest::encode_ycbcr(r.jpeg_w, r.jpeg_h, gradient_ycbcr(r.jpeg_w, r.jpeg_h), 2, 80);
    // The output buffer with a guard zone: nothing at all may change.
    std::vector<uint8_t> out(static_cast<size_t>(r.want_w) * r.want_h * 2 + 64, 0xA5);
    EXPECT_FALSE(Mjpeg2Yuyv(r.want_w, r.want_h, out.data(), jpeg.data(), static_cast<uint32_t>(jpeg.size())));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size()));
  }
  // Shorter than the profile: decoded, but too few rows for a frame.
  const std::vector<uint8_t> short_jpeg = jpegtest::encode_ycbcr(64, 32, gradient_ycbcr(64, 32), 2, 80);
  std::vector<uint8_t> out(64 * 48 * 2);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Mjpeg2Yuyv(64, 48, out.data(), short_jpeg.data(), static_cast<uint32_t>(short_jpeg.size())));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("premature end of data segment,lines_read: 32 \n"),
            std::string::npos);
}

TEST(Mjpeg2Yuyv, TruncatedAndGarbageInputFailsQuietly) {
  const int w = 256, h = 128;
  std::mt19937 rng(7);
  std::vector<uint8_t> textured = gradient_ycbcr(w, h);
  for (auto& v : textured) v = static_cast<uint8_t>(v + rng() % 24);
  const std::vector<uint8_t> jpeg = jpegtest::encode_ycbcr(w, h, textured, 2, 90);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t cut : {size_t{2}, size_t{20}, jpeg.size() / 3, jpeg.size() / 2, jpeg.size() - 40}) {
    inputs.emplace_back(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
  }
  std::vector<uint8_t> noise(4096);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  inputs.push_back(noise);
  inputs.push_back(std::vector<uint8_t>(1000, 0));
  // A sound header whose entropy-coded data are noise.
  std::vector<uint8_t> scrambled = jpeg;
  for (size_t i = scrambled.size() / 2; i + 2 < scrambled.size(); ++i) scrambled[i] = static_cast<uint8_t>(rng());
  inputs.push_back(scrambled);
  // Start-of-image marker only.
  inputs.push_back({0xFF, 0xD8});

  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    // A copy of exactly the input's size, so that ASan sees any read past it.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[inputs[i].size()]);
    std::memcpy(bytes.get(), inputs[i].data(), inputs[i].size());
    testing::internal::CaptureStdout();
    bool ok = true;
    EXPECT_NO_THROW(ok = Mjpeg2Yuyv(w, h, out.data(), bytes.get(), static_cast<uint32_t>(inputs[i].size())));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (i < 5) {
      EXPECT_FALSE(ok);
    }
    if (i == 3) {
      EXPECT_NE(printed.find("global_state:"), std::string::npos) << printed;
    }
  }
  EXPECT_FALSE(Mjpeg2Yuyv(w, h, out.data(), jpeg.data(), 0));
  EXPECT_FALSE(Mjpeg2Yuyv(w, h, nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size())));
}

TEST(Mjpeg2Yuyv, DecoderErrorsTravelAsJpegMemException) {
  std::vector<uint8_t> out(64);
  const uint8_t not_jpeg[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Mjpeg2Yuyv(4, 4, out.data(), not_jpeg, sizeof(not_jpeg)));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("throw jpeg_mem_exception \n"), std::string::npos);
  EXPECT_NE(printed.find("catch  jpeg_mem_exception \n"), std::string::npos);

  const jpeg_mem_exception e("Not a JPEG file");
  const jpeg_mem_exception copy(e);
  EXPECT_STREQ(copy.what(), "Not a JPEG file");
  const std::logic_error& base = copy;
  EXPECT_STREQ(base.what(), "Not a JPEG file");
}

// --- frame splitting -------------------------------------------------------------------

// A frame: depth and infrared of w x h, then optionally a colour block.
std::vector<uint8_t> frame_bytes(uint64_t image_bytes, const std::vector<uint8_t>& mjpeg, bool colour,
                                 int64_t length_delta = 0, int64_t trailer_delta = 0) {
  std::vector<uint8_t> f(image_bytes);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
  if (!colour) return f;
  const size_t c = f.size();
  f.resize(c + wire::kColourOverheadBytes + mjpeg.size());
  const uint32_t n = static_cast<uint32_t>(mjpeg.size());
  kvcommon::store_le32(static_cast<uint32_t>(n + length_delta), &f[c]);
  std::memcpy(&f[c + wire::kColourLengthBytes], mjpeg.data(), mjpeg.size());
  kvcommon::store_le32(static_cast<uint32_t>(n + trailer_delta), &f[c + wire::kColourLengthBytes + n]);
  return f;
}

TEST(FrameSplit, OffsetsAndChecksOfEveryLayout) {
  const uint64_t d640 = 640 * 480 * 2;
  osken_frame_sizes depth_ir;
  depth_ir.depth_bytes = depth_ir.ir_bytes = depth_ir.depth_profile_bytes = d640;
  osken_frame_sizes with_colour = depth_ir;
  with_colour.colour = true;
  osken_frame_sizes raw_mode;
  raw_mode.raw_mode = true;
  raw_mode.raw_bytes = 1280 * 960 * 2;
  osken_frame_sizes raw_colour = raw_mode;
  raw_colour.colour = true;
  // Raw mode with the depth profile enabled too: the camera still sends the
  // raw image alone.
  osken_frame_sizes raw_and_depth = raw_mode;
  raw_and_depth.depth_bytes = raw_and_depth.depth_profile_bytes = d640;
  const std::vector<uint8_t> mjpeg(1000, 0x5A);

  struct row {
    const char* what;
    osken_frame_sizes sizes;
    std::vector<uint8_t> frame;
    osken_split_status status;
    bool has_colour;
    uint64_t colour_offset;
  };
  std::vector<uint8_t> short_by_one = frame_bytes(2 * d640, mjpeg, false);
  short_by_one.pop_back();
  std::vector<uint8_t> seven_after = frame_bytes(2 * d640 + 7, mjpeg, false);
  std::vector<uint8_t> huge_length = frame_bytes(2 * d640, mjpeg, true);
  kvcommon::store_le32(0xFFFFFFFFu, &huge_length[2 * d640]);
  std::vector<uint8_t> wrapping_length = frame_bytes(2 * d640, mjpeg, true);
  kvcommon::store_le32(0xFFFFFFF8u, &wrapping_length[2 * d640]);
  const row rows[] = {
      {"depth+ir exact", depth_ir, frame_bytes(2 * d640, mjpeg, false), osken_split_status::ok, false, 0},
      {"depth+ir one byte short", depth_ir, short_by_one, osken_split_status::short_frame, false, 0},
      {"colour sound", with_colour, frame_bytes(2 * d640, mjpeg, true), osken_split_status::ok, true, 2 * d640 + 4},
      {"colour block missing", with_colour, frame_bytes(2 * d640, mjpeg, false), osken_split_status::no_colour_block,
       false, 0},
      {"colour seven bytes", with_colour, seven_after, osken_split_status::no_colour_block, false, 0},
      {"trailer N+1", with_colour, frame_bytes(2 * d640, mjpeg, true, 0, 1), osken_split_status::trailer_mismatch,
       false, 0},
      {"length one past", with_colour, frame_bytes(2 * d640, mjpeg, true, 1, 0), osken_split_status::colour_too_long,
       false, 0},
      {"length 0xFFFFFFFF", with_colour, huge_length, osken_split_status::colour_too_long, false, 0},
      {"length wrapping 32 bits", with_colour, wrapping_length, osken_split_status::colour_too_long, false, 0},
      {"raw alone", raw_mode, frame_bytes(1280 * 960 * 2, mjpeg, false), osken_split_status::ok, false, 0},
      {"raw short", raw_mode, frame_bytes(1280 * 960 * 2 - 2, mjpeg, false), osken_split_status::short_frame, false,
       0},
      {"raw with depth profile", raw_and_depth, frame_bytes(1280 * 960 * 2, mjpeg, false), osken_split_status::ok,
       false, 0},
      {"raw with colour alone", raw_colour, frame_bytes(1280 * 960 * 2, mjpeg, false), osken_split_status::ok, false,
       0},
      {"raw with colour block", raw_colour, frame_bytes(1280 * 960 * 2, mjpeg, true), osken_split_status::ok, true,
       1280 * 960 * 2 + 4},
      {"raw with bad trailer", raw_colour, frame_bytes(1280 * 960 * 2, mjpeg, true, 0, 5),
       osken_split_status::trailer_mismatch, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Exactly the frame's bytes on the heap, so any read past them shows.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[r.frame.size()]);
    std::memcpy(bytes.get(), r.frame.data(), r.frame.size());
    const osken_frame_split s = split_osken_frame(r.sizes, bytes.get(), static_cast<uint32_t>(r.frame.size()));
    EXPECT_EQ(s.status, r.status);
    EXPECT_EQ(s.has_colour, r.has_colour);
    if (r.has_colour) {
      EXPECT_EQ(s.colour_offset, r.colour_offset);
      EXPECT_EQ(s.colour_length, mjpeg.size());
    }
    if (r.status == osken_split_status::ok && !r.sizes.raw_mode) {
      EXPECT_EQ(s.ir_offset, d640);
    }
  }
  EXPECT_EQ(split_osken_frame(depth_ir, nullptr, 0).status, osken_split_status::short_frame);
}

// --- the sensor with a camera object ------------------------------------------------------

// Records what reaches the pipeline.
struct recording_sink : pipeline_callback {
  struct delivery {
    vt3_stream stream;
    int width, height;
    const void* data;
    std::vector<uint8_t> bytes;  // colour only: the image as delivered
  };
  void on_depth_frame(const stream_buffer& b) override { add(b, false); }
  void on_rgb_frame(const stream_buffer& b) override { add(b, true); }
  void on_raw_frame(const stream_buffer& b) override { add(b, false); }
  void on_ir_frame(const stream_buffer& b) override { add(b, false); }
  void add(const stream_buffer& b, bool keep) {
    delivery d{b.profile->get_stream(), b.profile->get_width(), b.profile->get_height(), b.data, {}};
    if (keep) {
      const auto* p = static_cast<const uint8_t*>(b.data);
      d.bytes.assign(p, p + static_cast<size_t>(d.width) * d.height * 2);
    }
    got.push_back(std::move(d));
  }
  std::vector<delivery> got;
};

// Records the library calls of start and the options.
class recording_library : public kvapi::Reconstruction {
 public:
  struct init_call {
    int device_type, stream_type, width, height;
    kvapi::CalibrationRecord record;
  };
  static recording_library& get() {
    static recording_library* instance = new recording_library();
    return *instance;
  }
  static kvapi::Reconstruction* provide() { return &get(); }

  void GetVersion(std::string& v) override { v = "recording"; }
  int Init(int d, int s, const kvapi::CalibrationRecord& r, int w, int h) override {
    inits.push_back({d, s, w, h, r});
    return 0;
  }
  int DepthToPointCloud(const uint16_t*, float*, int, int, bool) override { return 0; }
  int RawToIR(const uint16_t*, uint16_t*, int, int) override { return 0; }
  void RawToDepth(const uint16_t*, uint16_t**, int, int) override {}
  void DepthToColorImage(uint8_t**, const uint16_t*, int, int) override {}
  void RegisterDepthColor(uint8_t**, uint16_t**, const uint8_t*, int, int, int*, int*) override {}
  void GetIntrinsics(kvapi::IntrinsicsRecord*, kvapi::IntrinsicsRecord*, kvapi::CalibrationRecord) override {}
  void GetDistanceRange(int*, int*) override {}
  void SetDistanceRange(int min, int max) override { ranges.push_back({min, max}); }
  void GetDefaultDistanceRange(int*, int*) override {}
  void GetColorTable(uint8_t**, int*) override {}
  void SetFlipMode(int mode) override { flips.push_back(mode); }
  void GetFilterEnabled(bool*) override {}
  void SetFilterEnabled(bool) override {}
  void ApplyFilter(uint16_t*, int, int, int) override {}
  void SetFilterParams(int type, float*, int count) override { filter_sets.push_back({type, count}); }
  void GetFilterParams(int type, float*, int* count) override {
    filter_gets.push_back(type);
    *count = 3;
  }
  void GetFilterList(int*, int*, bool*) override {}
  void WriteCalibration(std::stringstream&, kvapi::CalibrationRecord) override {}
  void Undistort(const void*, int, int, void*, bool) override {}

  void clear() {
    inits.clear();
    ranges.clear();
    flips.clear();
    filter_sets.clear();
    filter_gets.clear();
  }
  std::vector<init_call> inits;
  std::vector<std::pair<int, int>> ranges;
  std::vector<int> flips;
  std::vector<std::pair<int, int>> filter_sets;
  std::vector<int> filter_gets;
};

// A calibration with distinct depth and colour intrinsics per size.
ParamentsCalib calibration(float fx, bool with_colour = true) {
  ParamentsCalib c;
  c.set_serialnumber("OSK0001");
  CameraMatrix* m = c.mutable_cameramatrix();
  m->set_fx(fx);
  m->set_fy(fx + 1);
  m->set_cx(fx / 2);
  m->set_cy(fx / 3);
  c.mutable_distcoeffs()->set_k1(0.125);
  if (with_colour) {
    for (float v : {1400.f, 1401.f, 960.f, 540.f, 0.1f, -0.2f, 0.001f, 0.002f, 0.05f}) c.add_otheroffset1(v);
  }
  return c;
}

// A sensor on a camera object, with a configuration whose device type the
// sensor reports.
struct rig {
  explicit rig(uint16_t device_type = 2) {
    cam.device_type = device_type;
    cam.calib_depth_320_240 = calibration(200.f);
    cam.calib_depth_640_480 = calibration(400.f);
    recording_library::get().clear();
    s.reset(new sensor_osken_depth(&cam, nullptr, &recording_library::provide));
    vt3_error error = VT3_ERROR_SUCCESS;
    s->init(error);
    ctx.reset(vt3test::make_context(s.get(), 0));
    cfg.reset(new config_impl(ctx.get()));
  }
  ~rig() {
    vt3_error error = VT3_ERROR_SUCCESS;
    s->stop(error);
  }
  // Starts and lets the five start frames pass.
  void start_streaming() {
    vt3_error error = VT3_ERROR_SUCCESS;
    s->start(&sink, cfg.get(), error);
    std::vector<uint8_t> nothing(1);
    for (int i = 0; i < sensor_base::kStartSkip; ++i) cam.deliver(nothing);
  }
  // Depth and infrared at 640x480 with 1920x1080 colour, started.
  void stream_depth_ir_and_full_colour() {
    vt3_error error = VT3_ERROR_SUCCESS;
    cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
    cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
    cfg->enable_stream(VT3_STREAM_RGB, 1920, 1080, error);
    start_streaming();
  }

  fake_camera_object cam;
  std::unique_ptr<sensor_osken_depth> s;
  std::unique_ptr<context_impl> ctx;
  std::unique_ptr<config_impl> cfg;
  recording_sink sink;
};

TEST(OskenStart, RecordsInitAndExposureForEachTypeAndSize) {
  struct row {
    uint16_t type;
    int width;
    int init_stream;  // -1: no Init
    uint32_t scale_bits;
    uint16_t exposure_register;
  };
  const row rows[] = {
      {1, 320, kvapi::KV_TOF_S, 0x417F1A1F, 188}, {1, 640, kvapi::KV_TOF_S, 0x410F99CD, 334},
      {2, 320, kvapi::KV_TOF_D, 0x417F1A1F, 188}, {2, 640, kvapi::KV_TOF_D, 0x410F99CD, 334},
      {9, 640, -1, 0x410F99CD, 334},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " " + std::to_string(r.width));
    rig t(r.type);
    const int h = r.width * 3 / 4;
    vt3_error error = VT3_ERROR_SUCCESS;
    t.cfg->enable_stream(VT3_STREAM_DEPTH, r.width, h, error);
    t.cfg->enable_stream(VT3_STREAM_IR, r.width, h, error);
    t.cfg->enable_stream(VT3_STREAM_RGB, 1920, 1080, error);
    ASSERT_EQ(t.s->start(&t.sink, t.cfg.get(), error), 0);
    EXPECT_EQ(error, VT3_ERROR_SUCCESS);

    ASSERT_EQ(t.cam.formats.size(), 4u);
    const platform::stream_format& raw = t.cam.formats[0];
    const platform::stream_format& depth = t.cam.formats[1];
    const platform::stream_format& ir = t.cam.formats[2];
    const platform::stream_format& rgb = t.cam.formats[3];
    EXPECT_EQ(raw.width + raw.height + raw.stream, 0u);
    EXPECT_EQ(depth.width, static_cast<uint32_t>(r.width));
    EXPECT_EQ(depth.height, static_cast<uint32_t>(h));
    EXPECT_EQ(depth.stream, 2u);
    EXPECT_EQ(ir.width, static_cast<uint32_t>(r.width));
    EXPECT_EQ(ir.stream, 4u);
    EXPECT_EQ(rgb.width, 1920u);
    EXPECT_EQ(rgb.height, 1080u);
    EXPECT_EQ(rgb.stream, 3u);
    EXPECT_EQ(t.cam.starts, 1);
    for (auto* cb : t.cam.calib_callbacks) EXPECT_EQ(cb, nullptr);
    EXPECT_EQ(r.width == 320 ? t.cam.calib_320_reads : t.cam.calib_640_reads, 2);

    const auto& inits = recording_library::get().inits;
    if (r.init_stream < 0) {
      EXPECT_TRUE(inits.empty());
    } else {
      ASSERT_EQ(inits.size(), 1u);
      EXPECT_EQ(inits[0].device_type, kvapi::OSKEN_TOF);
      EXPECT_EQ(inits[0].stream_type, r.init_stream);
      EXPECT_EQ(inits[0].width, r.width);
      EXPECT_EQ(inits[0].height, h);
      const float fx = r.width == 320 ? 200.f : 400.f;
      const float k = r.width == 320 ? 2.f : 1.f;
      EXPECT_FLOAT_EQ(inits[0].record.depth.fx, k * fx);
      EXPECT_FLOAT_EQ(inits[0].record.depth.fy, k * (fx + 1));
      EXPECT_FLOAT_EQ(inits[0].record.depth.cx, k * fx / 2);
      EXPECT_FLOAT_EQ(inits[0].record.depth.cy, k * fx / 3);
      EXPECT_EQ(inits[0].record.depth.width, r.width);
      EXPECT_EQ(inits[0].record.depth.height, h);
      EXPECT_FLOAT_EQ(inits[0].record.color.fx, 1400.f);
    }
    // Stream intrinsics: depth and infrared from the camera matrix (not
    // doubled), colour from the list at the colour size.
    const vt3_intrinsics di = t.cfg->get_profile(VT3_STREAM_DEPTH)->get_intrinsics();
    EXPECT_FLOAT_EQ(di.fx, r.width == 320 ? 200.f : 400.f);
    EXPECT_EQ(di.width, r.width);
    EXPECT_FLOAT_EQ(t.cfg->get_profile(VT3_STREAM_IR)->get_intrinsics().fx, di.fx);
    const vt3_intrinsics ci = t.cfg->get_profile(VT3_STREAM_RGB)->get_intrinsics();
    EXPECT_EQ(ci.width, 1920);
    EXPECT_EQ(ci.height, 1080);
    EXPECT_FLOAT_EQ(ci.fx, 1400.f);
    EXPECT_FLOAT_EQ(ci.ppy, 540.f);
    EXPECT_FLOAT_EQ(ci.coeffs[4], 0.05f);

    EXPECT_EQ(t.s->mode_width.load(), 2u * r.width);
    EXPECT_EQ(t.s->mode_height.load(), 2u * h);
    EXPECT_EQ(float_bits(t.s->exposure_scale), r.scale_bits);
    EXPECT_EQ(t.s->start_skip.load(), 5);
    // The stored exposure (3000) re-applied at the new scale.
    ASSERT_FALSE(t.cam.exposure_writes.empty());
    EXPECT_EQ(t.cam.exposure_writes.back(), r.exposure_register);
    EXPECT_TRUE(recording_library::get().flips.empty());
  }
}

TEST(OskenStart, RawInfraredOnlyAndInconsistentSizes) {
  struct row {
    uint16_t type;
    uint32_t raw_height;
  };
  for (const row& r : {row{1, 960}, row{2, 960}, row{5, 0}}) {
    SCOPED_TRACE(r.type);
    rig t(r.type);
    vt3_error error = VT3_ERROR_SUCCESS;
    t.cfg->enable_stream(VT3_STREAM_RAW, 640, 480, error);
    // Another device type keeps no raw profile: enable one by hand.
    if (r.type == 5) *t.cfg->get_profile(VT3_STREAM_RAW) = stream_profile_impl(VT3_STREAM_RAW, 1280, 960, true);
    t.s->start(&t.sink, t.cfg.get(), error);
    ASSERT_EQ(t.cam.formats.size(), 4u);
    EXPECT_EQ(t.cam.formats[0].width, 1280u);
    EXPECT_EQ(t.cam.formats[0].height, r.raw_height);
    EXPECT_EQ(t.cam.formats[0].stream, 1u);
    EXPECT_EQ(t.s->mode_width.load(), 1280u);
    EXPECT_EQ(t.s->mode_height.load(), r.raw_height);
    EXPECT_TRUE(recording_library::get().inits.empty());
  }
  {
    // Infrared alone: the depth record takes its size without a stream id.
    rig t(2);
    vt3_error error = VT3_ERROR_SUCCESS;
    t.cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
    t.s->start(&t.sink, t.cfg.get(), error);
    ASSERT_EQ(t.cam.formats.size(), 4u);
    EXPECT_EQ(t.cam.formats[1].width, 320u);
    EXPECT_EQ(t.cam.formats[1].height, 240u);
    EXPECT_EQ(t.cam.formats[1].stream, 0u);
    EXPECT_EQ(t.cam.calib_320_reads, 1);
    EXPECT_FLOAT_EQ(t.cfg->get_profile(VT3_STREAM_IR)->get_intrinsics().fx, 200.f);
  }
  {
    rig t(2);
    vt3_error error = VT3_ERROR_SUCCESS;
    t.cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
    t.cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
    EXPECT_EQ(t.s->start(&t.sink, t.cfg.get(), error), -1);
    EXPECT_EQ(error, VT3_ERROR_INCONSISTENCY_RES);
    EXPECT_TRUE(t.cam.formats.empty());
    EXPECT_EQ(t.cam.starts, 0);
  }
  {
    // Colour alone: its intrinsics are zero apart from the size.
    rig t(2);
    vt3_error error = VT3_ERROR_SUCCESS;
    t.cfg->enable_stream(VT3_STREAM_RGB, 960, 540, error);
    t.s->start(&t.sink, t.cfg.get(), error);
    const vt3_intrinsics ci = t.cfg->get_profile(VT3_STREAM_RGB)->get_intrinsics();
    EXPECT_EQ(ci.width, 960);
    EXPECT_EQ(ci.height, 540);
    EXPECT_EQ(ci.fx, 0.f);
  }
}

TEST(OskenCalibration, ColourIntrinsicsNeedNineValues) {
  ParamentsCalib c = calibration(400.f, false);
  for (int i = 0; i < 8; ++i) c.add_otheroffset1(static_cast<float>(i + 1));
  const vt3_intrinsics eight = intrinsics_from_calib_list(1920, 1080, c);
  EXPECT_EQ(eight.width, 1920);
  EXPECT_EQ(eight.height, 1080);
  EXPECT_EQ(eight.fx + eight.fy + eight.ppx + eight.ppy, 0.f);
  for (float k : eight.coeffs) EXPECT_EQ(k, 0.f);
  c.add_otheroffset1(9.f);
  const vt3_intrinsics nine = intrinsics_from_calib_list(960, 540, c);
  EXPECT_EQ(nine.fx, 1.f);
  EXPECT_EQ(nine.fy, 2.f);
  EXPECT_EQ(nine.ppx, 3.f);
  EXPECT_EQ(nine.ppy, 4.f);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nine.coeffs[i], static_cast<float>(5 + i));
}

TEST(OskenOptions, CameraControlsRangesAndFilterRouting) {
  rig t(2);
  vt3_error error = VT3_ERROR_SUCCESS;
  // Options go straight to the camera.
  EXPECT_EQ(t.s->set_option(VT3_OPTION_CONTROL_A4, 1, error), 0);
  EXPECT_EQ(t.s->set_option(VT3_OPTION_CONTROL_A5, 0, error), 0);
  EXPECT_EQ(t.s->set_option(VT3_OPTION_FLIP_VERTICAL, 1, error), 0);
  EXPECT_EQ(t.s->set_option(VT3_OPTION_FLIP_HORIZONTAL, 1, error), 0);
  EXPECT_EQ(t.s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 1, error), 0);
  EXPECT_EQ(t.cam.controls, (std::vector<std::string>{"a4=1", "a5=0", "flip_ver=1", "flip_hor=1",
                                                       "depth_image_filter=1"}));
  EXPECT_TRUE(recording_library::get().flips.empty());
  uint16_t value = 0;
  EXPECT_EQ(t.s->get_option(VT3_OPTION_DEPTH_IMAGE_FILTER, &value, error), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  for (int id : {1, 2, 3, 9}) {
    error = VT3_ERROR_SUCCESS;
    EXPECT_EQ(t.s->set_option(static_cast<vt3_option>(id), 1, error), -1);
    EXPECT_EQ(error, VT3_ERROR_NOT_IMPLEMENTED);
  }
  for (int id : {1, 4, 6}) {
    error = VT3_ERROR_SUCCESS;
    EXPECT_EQ(t.s->get_option(static_cast<vt3_option>(id), &value, error), -1);
    EXPECT_EQ(error, VT3_ERROR_NOT_IMPLEMENTED);
  }

  // Exposure: range checked, stored in the camera object, scaled.
  error = VT3_ERROR_SUCCESS;
  EXPECT_EQ(t.s->set_option(VT3_OPTION_EXPOSURE, 3001, error), -1);
  EXPECT_EQ(t.cam.exposure, 3000);
  t.cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  t.s->start(&t.sink, t.cfg.get(), error);
  EXPECT_EQ(t.s->set_option(VT3_OPTION_EXPOSURE, 3000, error), 0);
  EXPECT_EQ(t.cam.exposure_register, 188);
  EXPECT_EQ(t.s->get_option(VT3_OPTION_EXPOSURE, &value, error), 0);
  EXPECT_EQ(value, 2997);  // 188 x 15.943877, truncated
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);

  uint16_t max = 0, min = 0;
  EXPECT_EQ(t.s->set_option_range(VT3_OPTION_DISTANCE_RANGE, 3000, 500), 0);
  EXPECT_EQ(recording_library::get().ranges, (std::vector<std::pair<int, int>>{{500, 3000}}));
  EXPECT_EQ(t.s->get_option_range(VT3_OPTION_DISTANCE_RANGE, &max, &min, error), 0);
  EXPECT_EQ(max, 3000);
  EXPECT_EQ(min, 500);
  EXPECT_EQ(t.s->get_option_range(VT3_OPTION_EXPOSURE, &max, &min, error), -1);
  EXPECT_EQ(error, VT3_ERROR_NOT_IMPLEMENTED);

  // Median, amplitude and edge parameters go to the camera as a block of ten.
  float median[2] = {50, 1};
  EXPECT_EQ(t.s->set_filter_params(kvapi::FILTER_MEDIAN, median, 2), 0);
  EXPECT_EQ(t.cam.median.count, 2u);
  EXPECT_EQ(t.cam.median.values[0], 50.f);
  EXPECT_EQ(t.cam.median.values[1], 1.f);
  for (int i = 2; i < 10; ++i) EXPECT_EQ(t.cam.median.values[i], 0.f);
  float twelve[12];
  for (int i = 0; i < 12; ++i) twelve[i] = static_cast<float>(i + 1);
  EXPECT_EQ(t.s->set_filter_params(kvapi::FILTER_EDGE, twelve, 12), 0);
  EXPECT_EQ(t.cam.edge.count, 12u);
  EXPECT_EQ(t.cam.edge.values[9], 10.f);
  t.cam.ampli = {{7, 8}, 2};
  float got[10] = {};
  int count = 0;
  EXPECT_EQ(t.s->get_filter_params(kvapi::FILTER_AMPLITUDE, got, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(got[0], 7.f);
  EXPECT_EQ(got[1], 8.f);
  // Others go to the library.
  float speckle[3] = {1, 2, 3};
  EXPECT_EQ(t.s->set_filter_params(kvapi::FILTER_SPECKLE, speckle, 3), 0);
  EXPECT_EQ(t.s->get_filter_params(kvapi::FILTER_GAUSSIAN, got, &count), 0);
  EXPECT_EQ(recording_library::get().filter_sets, (std::vector<std::pair<int, int>>{{kvapi::FILTER_SPECKLE, 3}}));
  EXPECT_EQ(recording_library::get().filter_gets, (std::vector<int>{kvapi::FILTER_GAUSSIAN}));
  EXPECT_EQ(t.s->set_filter_params(kvapi::FILTER_MEDIAN, nullptr, 2), -1);
  EXPECT_EQ(t.s->get_filter_params(kvapi::FILTER_MEDIAN, nullptr, &count), -1);
}

TEST(OskenInit, OpenFailureIsReportedAndTheSensorStaysUsable) {
  fake_camera_object cam;
  cam.open_result = -1;
  sensor_osken_depth s(&cam, nullptr, &recording_library::provide);
  vt3_error error = VT3_ERROR_SUCCESS;
  s.init(error);
  EXPECT_EQ(error, VT3_ERROR_OPEN_FAILED);
  EXPECT_NE(s.get_process_engine(), nullptr);
  EXPECT_EQ(s.get_device_type(), 2);
}

// --- frame receiver ------------------------------------------------------------------------------

TEST(OskenFrames, DepthAndInfraredStraightFromTheCameraBuffer) {
  rig t(2);
  vt3_error error = VT3_ERROR_SUCCESS;
  t.cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  t.cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
  std::vector<uint8_t> frame(1228800, 1);
  // The five frames after start are dropped before any check.
  t.s->start(&t.sink, t.cfg.get(), error);
  for (int i = 0; i < 5; ++i) t.cam.deliver(frame);
  EXPECT_TRUE(t.sink.got.empty());
  t.cam.deliver(frame);
  ASSERT_EQ(t.sink.got.size(), 2u);
  EXPECT_EQ(t.sink.got[0].stream, VT3_STREAM_DEPTH);
  EXPECT_EQ(t.sink.got[0].data, frame.data());
  EXPECT_EQ(t.sink.got[1].stream, VT3_STREAM_IR);
  EXPECT_EQ(t.sink.got[1].data, frame.data() + 614400);
  // One byte short: dropped without a word.
  std::unique_ptr<uint8_t[]> short_frame(new uint8_t[1228799]());
  testing::internal::CaptureStdout();
  t.cam.deliver(short_frame.get(), 1228799);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(t.sink.got.size(), 2u);
  // Stopped: nothing reaches the sink any more.
  t.s->stop(error);
  t.s->onframe(frame.data(), static_cast<uint32_t>(frame.size()), 0);
  EXPECT_EQ(t.sink.got.size(), 2u);
}

// A 960x540 4:2:2 JPEG: left half (Y, Cb, Cr) = (60, 110, 150), right half
// (200, 140, 90); uniform blocks decode to exactly these values.
std::vector<uint8_t> two_colour_960x540() {
  const uint8_t a[3] = {60, 110, 150};
  const uint8_t b[3] = {200, 140, 90};
  return jpegtest::encode_ycbcr(960, 540, jpegtest::two_colour_ycbcr(960, 540, a, b), 2);
}

TEST(OskenFrames, RawModeDeliversRawAndColourBehindIt) {
  rig t(1);
  vt3_error error = VT3_ERROR_SUCCESS;
  t.cfg->enable_stream(VT3_STREAM_RAW, 320, 240, error);  // 640 x 480 raw
  t.cfg->enable_stream(VT3_STREAM_RGB, 960, 540, error);
  t.start_streaming();
  const std::vector<uint8_t> mjpeg = two_colour_960x540();
  const std::vector<uint8_t> with_colour = frame_bytes(640 * 480 * 2, mjpeg, true);
  t.cam.deliver(with_colour);
  ASSERT_EQ(t.sink.got.size(), 2u);
  EXPECT_EQ(t.sink.got[0].stream, VT3_STREAM_RAW);
  EXPECT_EQ(t.sink.got[0].data, with_colour.data());
  EXPECT_EQ(t.sink.got[1].stream, VT3_STREAM_RGB);
  EXPECT_EQ(t.sink.got[1].bytes[0], 60);
  // A raw image without a colour block: raw alone.
  const std::vector<uint8_t> raw_only = frame_bytes(640 * 480 * 2, mjpeg, false);
  t.cam.deliver(raw_only);
  ASSERT_EQ(t.sink.got.size(), 3u);
  EXPECT_EQ(t.sink.got[2].stream, VT3_STREAM_RAW);
  // A broken colour block behind the raw image: nothing at all.
  testing::internal::CaptureStdout();
  t.cam.deliver(frame_bytes(640 * 480 * 2, mjpeg, true, 0, 1));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("fun:onframe(299)"), std::string::npos);
  EXPECT_EQ(t.sink.got.size(), 3u);
}

struct colour_case {
  const char* what;
  int64_t length_delta;
  int64_t trailer_delta;
  int jpeg_w, jpeg_h;
  int keep_percent;  // of the JPEG's bytes (the block's length and trailer still agree)
  std::vector<std::string> lines;  // expected in this order in the output
  int scans = 0;  // 0: baseline; else progressive in this many scans
};

class OskenColour : public ::testing::TestWithParam<colour_case> {};

TEST_P(OskenColour, BrokenBlocksDeliverNothingAndLog) {
  const colour_case& c = GetParam();
  rig t(2);
  t.stream_depth_ir_and_full_colour();
  std::vector<uint8_t> mjpeg =
      c.scans == 0 ? jpegtest::encode_ycbcr(c.jpeg_w, c.jpeg_h, gradient_ycbcr(c.jpeg_w, c.jpeg_h), 2, 85)
                   : jpeg_of_scans(c.jpeg_w, c.jpeg_h, jpegtest::scans::progressive, c.scans);
  mjpeg.resize(mjpeg.size() * static_cast<size_t>(c.keep_percent) / 100);
  const std::vector<uint8_t> frame = frame_bytes(1228800, mjpeg, true, c.length_delta, c.trailer_delta);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[frame.size()]);
  std::memcpy(bytes.get(), frame.data(), frame.size());
  testing::internal::CaptureStdout();
  t.cam.deliver(bytes.get(), static_cast<uint32_t>(frame.size()));
  const std::string printed = testing::internal::GetCapturedStdout();
  size_t at = 0;
  for (const std::string& line : c.lines) {
    std::string expected = line;
    const std::string n = std::to_string(mjpeg.size());
    for (size_t p; (p = expected.find("{N}")) != std::string::npos;) expected.replace(p, 3, n);
    for (size_t p; (p = expected.find("{N+1}")) != std::string::npos;)
      expected.replace(p, 5, std::to_string(mjpeg.size() + 1));
    const size_t found = printed.find(expected, at);
    EXPECT_NE(found, std::string::npos) << "missing: " << expected << "\nin: " << printed;
    if (found != std::string::npos) at = found + expected.size();
  }
  EXPECT_TRUE(t.sink.got.empty());

  // The next sound frame is delivered as usual.
  const std::vector<uint8_t> good = jpegtest::encode_ycbcr(1920, 1080, gradient_ycbcr(1920, 1080), 2, 85);
  testing::internal::CaptureStdout();
  t.cam.deliver(frame_bytes(1228800, good, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(t.sink.got.size(), 3u);
  EXPECT_EQ(t.sink.got[2].stream, VT3_STREAM_RGB);
  EXPECT_EQ(t.sink.got[2].width, 1920);
}

const char kPrefix[] = "vt3_error   sensor-osken-depth.cpp fun:onframe(";

INSTANTIATE_TEST_SUITE_P(
    Faults, OskenColour,
    ::testing::Values(
        colour_case{"trailer N+1", 0, 1, 1920, 1080, 100,
                    {std::string(kPrefix) + "299) Mjpeg2Yuyv ERROR!!! mjpeg_size:{N}  check_mjpeg_size:{N+1}  \n\n"}},
        colour_case{"length past the frame", 1, 0, 1920, 1080, 100,
                    {std::string(kPrefix) + "293) Mjpeg2Yuyv ERROR!!! mjpeg_size:{N+1}\n\n"}},
        colour_case{"jpeg of 1280x720", 0, 0, 1280, 720, 100,
                    {std::string(kPrefix) +
                     "310) Mjpeg2Yuyv ERROR!!!   stat:0   mjpeg_size:{N}  check_mjpeg_size:{N}  \n\n"}},
        colour_case{"truncated jpeg", 0, 0, 1920, 1080, 50,
                    {"global_state:", std::string(kPrefix) + "310) Mjpeg2Yuyv ERROR!!!   stat:0   mjpeg_size:{N}"}},
        colour_case{"jpeg of 501 scans", 0, 0, 1920, 1080, 100,
                    {"throw jpeg_mem_exception \n", "catch  jpeg_mem_exception \n",
                     std::string(kPrefix) +
                         "310) Mjpeg2Yuyv ERROR!!!   stat:0   mjpeg_size:{N}  check_mjpeg_size:{N}  \n\n"},
                    501}),
    [](const ::testing::TestParamInfo<colour_case>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(OskenFrames, HugeClaimedColourSizesRefusedWithoutLargeAllocation) {
  rig t(2);
  t.stream_depth_ir_and_full_colour();
  const std::vector<uint8_t> good = jpegtest::encode_ycbcr(1920, 1080, gradient_ycbcr(1920, 1080), 2, 85);
  // A sound frame first: the colour buffer of the profile's size exists.
  t.cam.deliver(frame_bytes(1228800, good, true));
  ASSERT_EQ(t.sink.got.size(), 3u);
  for (const hostile_image& image : hostile_headers()) {
    SCOPED_TRACE(image.what);
    const std::vector<uint8_t> frame = frame_bytes(1228800, image.jpeg, true);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[frame.size()]);
    std::memcpy(bytes.get(), frame.data(), frame.size());
    testing::internal::CaptureStdout();
    long long peak = 0;
    size_t largest = 0;
    {
      kvtest::counting_scope counting;
      counting.refuse_above(kAllocationCap);
      t.cam.deliver(bytes.get(), static_cast<uint32_t>(frame.size()));
      peak = counting.peak_bytes();
      largest = counting.largest_request();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string n = std::to_string(image.jpeg.size());
    EXPECT_NE(printed.find(std::string(kPrefix) + "310) Mjpeg2Yuyv ERROR!!!   stat:0   mjpeg_size:" + n +
                           "  check_mjpeg_size:" + n + "  \n\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(t.sink.got.size(), 3u);
    EXPECT_LT(peak, kRefusalBytes);
    EXPECT_LT(largest, static_cast<size_t>(kRefusalBytes));
  }
  // Sound frames are delivered again.
  t.cam.deliver(frame_bytes(1228800, good, true));
  EXPECT_EQ(t.sink.got.size(), 6u);
}

TEST(OskenFrames, ColourDecodedIntoTheProfileSizeAndBufferKept) {
  rig t(1);
  vt3_error error = VT3_ERROR_SUCCESS;
  t.cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  t.cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
  t.cfg->enable_stream(VT3_STREAM_RGB, 960, 540, error);
  t.start_streaming();
  const std::vector<uint8_t> mjpeg = two_colour_960x540();
  const std::vector<uint8_t> frame = frame_bytes(320 * 240 * 4, mjpeg, true);
  t.cam.deliver(frame);
  t.cam.deliver(frame);
  ASSERT_EQ(t.sink.got.size(), 6u);
  const auto& colour = t.sink.got[2];
  EXPECT_EQ(colour.stream, VT3_STREAM_RGB);
  EXPECT_EQ(colour.width, 960);
  EXPECT_EQ(colour.height, 540);
  // Left half colour a, right half colour b (uniform blocks decode exactly).
  const uint8_t* row = colour.bytes.data() + 100 * 960 * 2;
  EXPECT_EQ(row[0], 60);
  EXPECT_EQ(row[1], 110);
  EXPECT_EQ(row[3], 150);
  EXPECT_EQ(row[958 * 2 - 2], 200);
  EXPECT_EQ(row[958 * 2 - 1], 90);
  // The second frame's image comes from the same buffer.
  EXPECT_EQ(t.sink.got[5].data, colour.data);
}

// The colour image buffer lives as long as the run: a stopped sensor holds
// none (the SDK keeps its sensors for the process, so a buffer kept past the
// run would add up with every context), and the next run decodes into a new
// one.
TEST(OskenFrames, StoppedSensorHoldsNoColourImage) {
  rig t(1);
  vt3_error error = VT3_ERROR_SUCCESS;
  t.cfg->enable_stream(VT3_STREAM_DEPTH, 320, 240, error);
  t.cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
  t.cfg->enable_stream(VT3_STREAM_RGB, 960, 540, error);
  const std::vector<uint8_t> frame = frame_bytes(320 * 240 * 4, two_colour_960x540(), true);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    t.sink.got.clear();
    t.start_streaming();
    t.cam.deliver(frame);
    ASSERT_EQ(t.sink.got.size(), 3u);
    EXPECT_EQ(t.sink.got[2].bytes[100 * 960 * 2], 60);  // the left half's colour
    EXPECT_EQ(t.s->run_buffer_bytes(), 960u * 540 * 2);
    t.s->stop(error);
    EXPECT_EQ(t.s->run_buffer_bytes(), 0u);
  }
}

}  // namespace
