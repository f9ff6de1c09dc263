// JPEG images for tests and benchmarks, made with libjpeg-turbo's own
// compressor: sound ones in several layouts, and hostile variants; and the
// YUYV bytes the plain libjpeg decode gives a sound one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace jpegtest {

// How the coefficients travel in the file.
enum class scans {
  interleaved,    // one sequential scan of all components (what cameras send)
  progressive,    // libjpeg's standard progressive script
  per_component,  // sequential, one scan per component
  // Progressive in four scans, every coefficient at half precision (its
  // lowest bit left for a refinement scan): the DC of all components, then
  // each component's AC band.
  halved,
};

struct encoding {
  int chroma_h = 2;  // luma samples per chroma sample across: 1 or 2
  int chroma_v = 1;  // and down: 1 or 2 (2 and 2 make 4:2:0)
  int quality = 95;
  scans layout = scans::interleaved;
  bool arithmetic = false;  // arithmetic coding instead of Huffman coding
};

// Encodes a width x height image given as interleaved Y, Cb, Cr samples.
inline std::vector<uint8_t> encode(int width, int height, const std::vector<uint8_t>& ycbcr, const encoding& how) {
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
  jpeg_set_quality(&cinfo, how.quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = how.chroma_h;
  cinfo.comp_info[0].v_samp_factor = how.chroma_v;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.arith_code = how.arithmetic ? TRUE : FALSE;
  jpeg_scan_info script[4];
  if (how.layout == scans::progressive) jpeg_simple_progression(&cinfo);
  if (how.layout == scans::per_component) {
    for (int c = 0; c < 3; ++c) script[c] = {1, {c, 0, 0, 0}, 0, 63, 0, 0};
    cinfo.scan_info = script;
    cinfo.num_scans = 3;
  }
  if (how.layout == scans::halved) {
    script[0] = {3, {0, 1, 2, 0}, 0, 0, 0, 1};
    for (int c = 0; c < 3; ++c) script[1 + c] = {1, {c, 0, 0, 0}, 1, 63, 0, 1};
    cinfo.scan_info = script;
    cinfo.num_scans = 4;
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

// chroma_h is 1 for 4:4:4 and 2 for 4:2:2 (chroma halved horizontally).
inline std::vector<uint8_t> encode_ycbcr(int width, int height, const std::vector<uint8_t>& ycbcr, int chroma_h,
                                         int quality = 95) {
  encoding how;
  how.chroma_h = chroma_h;
  how.quality = quality;
  return encode(width, height, ycbcr, how);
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

// An image whose chroma changes from pixel to pixel (stripes, a diagonal
// ramp and a fixed pseudo-random texture), so that every way of filling in
// subsampled chroma gives different bytes.
inline std::vector<uint8_t> busy_chroma_ycbcr(int width, int height) {
  std::vector<uint8_t> ycbcr(static_cast<std::size_t>(width) * height * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      uint8_t* p = &ycbcr[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(60 + (x * 3 + y) % 120 + (noise >> 28));
      p[1] = static_cast<uint8_t>((x / 3) % 2 ? 60 + (noise >> 26) : 190);
      p[2] = static_cast<uint8_t>(40 + (x + 2 * y) % 170);
    }
  }
  return ycbcr;
}

// The same file with its frame header (baseline, extended or progressive)
// claiming width x height; the coded data are unchanged, so a decoder that
// believed the header would work on (and allocate for) the claimed size.
inline std::vector<uint8_t> claiming_size(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
  // Frame header: FF Cn, length (2), precision (1), height (2), width (2).
  for (std::size_t i = 2; i + 9 <= jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC2) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header");
}

// The same progressive or multi-scan file with one scan repeated right
// after itself until the file holds total scans. The scan repeated is the
// last first-pass one (Ah 0: it sets coefficients rather than refining
// them), so each copy sets the same coefficients again: the image decodes to
// the same pixels however often it is repeated; only the decoder's work
// grows, scan by scan. Throws when the file has more scans than total or
// none to repeat.
inline std::vector<uint8_t> with_scans(const std::vector<uint8_t>& jpeg, int total) {
  struct scan {
    std::size_t begin, end;  // SOS marker to the end of its entropy-coded data
    bool first_pass;
  };
  std::vector<scan> found;
  std::size_t i = 2;  // behind SOI
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t marker = jpeg[i + 1];
    if (marker == 0xD9) break;  // EOI
    const std::size_t length = static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker != 0xDA) {
      i += 2 + length;
      continue;
    }
    // Scan header: ..., Ss, Se, Ah << 4 | Al last; then the entropy-coded
    // data up to the next marker other than a stuffed FF 00 or a restart.
    const uint8_t ah_al = jpeg[i + 2 + length - 1];
    std::size_t end = i + 2 + length;
    while (end + 1 < jpeg.size() &&
           !(jpeg[end] == 0xFF && jpeg[end + 1] != 0x00 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7))) {
      ++end;
    }
    found.push_back({i, end, (ah_al >> 4) == 0});
    i = end;
  }
  if (static_cast<int>(found.size()) > total) throw std::runtime_error("more scans than asked for");
  const scan* repeated = nullptr;
  for (const scan& s : found)
    if (s.first_pass) repeated = &s;
  if (repeated == nullptr) throw std::runtime_error("no scan to repeat");
  const std::vector<uint8_t> copy(jpeg.begin() + static_cast<std::ptrdiff_t>(repeated->begin),
                                  jpeg.begin() + static_cast<std::ptrdiff_t>(repeated->end));
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(repeated->end));
  for (int n = static_cast<int>(found.size()); n < total; ++n) out.insert(out.end(), copy.begin(), copy.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(repeated->end), jpeg.end());
  return out;
}

// Empty refinement scans: each changes no coefficient (every correction bit
// is 0) but is another pass over the blocks it covers.
enum class refinement {
  ac_band,  // the first component's AC band (1 to 63), alone in its scan
  dc,       // the DC of all components, interleaved
};

namespace detail {

// Runs use(cinfo) on a decompressor over jpeg whose header has been read.
// libjpeg's errors are thrown as std::runtime_error with libjpeg's message;
// the decompressor is destroyed however use ends.
template <typename Use>
void with_header_read(const std::vector<uint8_t>& jpeg, Use use) {
  struct raise {
    static void error_exit(j_common_ptr cinfo) {
      char text[JMSG_LENGTH_MAX];
      (*cinfo->err->format_message)(cinfo, text);
      throw std::runtime_error(text);
    }
  };
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = raise::error_exit;
  jpeg_create_decompress(&cinfo);
  try {
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    use(cinfo);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  jpeg_destroy_decompress(&cinfo);
}

// Entropy-coded bits, most significant first, with a 00 stuffed behind every
// FF byte; the last byte is padded with ones.
class bit_writer {
 public:
  explicit bit_writer(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((bits >> i) & 1u));
      if (++used_ == 8) emit();
    }
  }
  void zeros(std::size_t n) {
    for (; n > 0 && used_ != 0; --n) put(0, 1);
    out_.insert(out_.end(), n / 8, 0);
    put(0, static_cast<int>(n % 8));
  }
  void flush() {
    while (used_ != 0) put(1, 1);
  }

 private:
  void emit() {
    out_.push_back(acc_);
    if (acc_ == 0xFF) out_.push_back(0x00);
    acc_ = 0;
    used_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint8_t acc_ = 0;
  int used_ = 0;
};

// What the refinement scans need from the image: the blocks of the first
// component and of an interleaved scan, and the first component's AC
// coefficients that are nonzero so far (each takes one correction bit per
// refinement of its band).
struct refinement_plan {
  std::size_t first_component_blocks = 0;
  std::size_t interleaved_blocks = 0;
  std::size_t nonzero_ac = 0;
  int component_ids[3] = {1, 2, 3};
  bool arithmetic = false;
};

inline refinement_plan plan_refinements(const std::vector<uint8_t>& jpeg) {
  refinement_plan plan;
  with_header_read(jpeg, [&](jpeg_decompress_struct& cinfo) {
    if (cinfo.num_components != 3) throw std::runtime_error("not three components");
    plan.arithmetic = cinfo.arith_code != 0;
    const jpeg_component_info& first = cinfo.comp_info[0];
    for (int c = 0; c < 3; ++c) plan.component_ids[c] = cinfo.comp_info[c].component_id;
    plan.first_component_blocks = static_cast<std::size_t>(first.width_in_blocks) * first.height_in_blocks;
    const auto mcus = [](JDIMENSION side, int factor) { return (side + 8u * factor - 1) / (8u * factor); };
    std::size_t blocks_in_mcu = 0;
    for (int c = 0; c < cinfo.num_components; ++c)
      blocks_in_mcu += static_cast<std::size_t>(cinfo.comp_info[c].h_samp_factor) * cinfo.comp_info[c].v_samp_factor;
    plan.interleaved_blocks = mcus(cinfo.image_width, cinfo.max_h_samp_factor) *
                              mcus(cinfo.image_height, cinfo.max_v_samp_factor) * blocks_in_mcu;
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&cinfo);
    for (JDIMENSION row = 0; row < first.height_in_blocks; ++row) {
      JBLOCKARRAY blocks = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                             coefficients[0], row, 1, FALSE);
      for (JDIMENSION col = 0; col < first.width_in_blocks; ++col)
        for (int k = 1; k < DCTSIZE2; ++k) plan.nonzero_ac += blocks[0][col][k] != 0;
    }
    jpeg_finish_decompress(&cinfo);
  });
  return plan;
}

}  // namespace detail

// The same image, made with scans::halved, with count empty refinement
// scans of the given kind before its end marker. Huffman-coded images get
// exact scans, which leave every coefficient as it was (a decoder may warn
// of a bogus progression from the second one on). For the AC band, one
// table of end-of-band runs is defined first; each scan is then one run over
// all blocks of the component, which must be fewer than 32768, followed by
// the correction bits. Arithmetic-coded images get the scan headers alone
// (an arithmetic decoder reads zeros where the data end). Throws on an
// image it cannot refine so.
inline std::vector<uint8_t> with_refinements(const std::vector<uint8_t>& jpeg, int count, refinement kind) {
  const detail::refinement_plan plan = detail::plan_refinements(jpeg);
  if (jpeg.size() < 4 || jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9)
    throw std::runtime_error("no end marker");
  std::vector<uint8_t> scan;  // one refinement scan, header and data
  std::vector<uint8_t> out(jpeg.begin(), jpeg.end() - 2);
  if (kind == refinement::ac_band) {
    const std::size_t run = plan.first_component_blocks;
    if (run == 0 || run > 32767) throw std::runtime_error("not one end-of-band run");
    constexpr uint8_t kTable = 3;  // an AC table slot no encoder here uses
    if (!plan.arithmetic) {
      // Symbols EOB0 to EOB14 (n << 4), each a 4-bit code equal to n.
      out.insert(out.end(), {0xFF, 0xC4, 0x00, 34, static_cast<uint8_t>(0x10 | kTable), 0, 0, 0, 15});
      out.insert(out.end(), 12, 0);
      for (uint8_t n = 0; n < 15; ++n) out.push_back(static_cast<uint8_t>(n << 4));
    }
    scan = {0xFF, 0xDA, 0x00, 8, 1, static_cast<uint8_t>(plan.component_ids[0]), kTable, 1, 63, 0x10};
    if (!plan.arithmetic) {
      int n = 0;
      while ((std::size_t{2} << n) <= run) ++n;
      detail::bit_writer bits(scan);
      bits.put(static_cast<uint32_t>(n), 4);
      bits.put(static_cast<uint32_t>(run - (std::size_t{1} << n)), n);
      bits.zeros(plan.nonzero_ac);
      bits.flush();
    }
  } else {
    scan = {0xFF, 0xDA, 0x00, 12, 3};
    for (int id : plan.component_ids) scan.insert(scan.end(), {static_cast<uint8_t>(id), 0x00});
    scan.insert(scan.end(), {0, 0, 0x10});
    if (!plan.arithmetic) {
      detail::bit_writer bits(scan);
      bits.zeros(plan.interleaved_blocks);
      bits.flush();
    }
  }
  for (int i = 0; i < count; ++i) out.insert(out.end(), scan.begin(), scan.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// The YUYV bytes of a JPEG as the colour stream defines them, by a plain
// libjpeg decode: colour space YCbCr, the fast integer DCT, libjpeg's own
// chroma upsampling (its defaults untouched), one scanline at a time; each
// pixel pair (p, p+1) gives Y of p, (Cb of p + Cb of p+1) / 2, Y of p+1,
// (Cr of p + Cr of p+1) / 2, the means truncated. Throws on a broken image.
inline std::vector<uint8_t> reference_yuyv(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> yuyv;
  detail::with_header_read(jpeg, [&](jpeg_decompress_struct& cinfo) {
    cinfo.out_color_space = JCS_YCbCr;
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&cinfo);
    const std::size_t w = cinfo.output_width;
    std::vector<uint8_t> row(w * 3);
    yuyv.resize(w * cinfo.output_height * 2);
    while (cinfo.output_scanline < cinfo.output_height) {
      uint8_t* out = &yuyv[cinfo.output_scanline * w * 2];
      JSAMPROW in = row.data();
      jpeg_read_scanlines(&cinfo, &in, 1);
      for (std::size_t x = 0; x + 1 < w; x += 2) {
        const uint8_t* p = &row[x * 3];
        uint8_t* o = &out[x * 2];
        o[0] = p[0];
        o[1] = static_cast<uint8_t>((p[1] + p[4]) >> 1);
        o[2] = p[3];
        o[3] = static_cast<uint8_t>((p[2] + p[5]) >> 1);
      }
    }
    jpeg_finish_decompress(&cinfo);
  });
  return yuyv;
}

}  // namespace jpegtest
