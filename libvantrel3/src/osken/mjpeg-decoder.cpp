// The second model's MJPEG colour decoder (libjpeg-turbo through its libjpeg
// interface), with a bound on the memory and the work one image may take.
#include "osken/mjpeg-decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

extern "C" {
#include <jpeglib.h>
// Error codes and the macros that raise them.
#include <jerror.h>
// The entropy decoder's flag for a stream that ended early.
#include <jpegint.h>
}

namespace vt3 {

namespace {

constexpr int kDecodeRows = 8;
constexpr int kDecodedComponents = 3;  // Y, Cb, Cr
// The decoder's own tables and row buffers.
constexpr uint64_t kDecoderWorkBytes = uint64_t{1} << 20;
// Largest MCU side libjpeg accepts (sampling factor 4 x 8 pixels).
constexpr uint64_t kLargestMcu = 32;
// Decoding work, counted from each scan's header before its data are read:
// every block the scan covers costs the coefficients of its band (all 64 in
// a sequential scan) plus kBlockOverhead for the block's own bookkeeping,
// so that a scan of a narrow band, which still visits every block, does not
// count as nearly free (a DC refinement reads one bit per block and takes a
// twentieth to a thirtieth of a sequential block's time, not a
// sixty-fourth). An image may take kWorkPasses sequential passes over all
// its blocks: a camera's image takes one, libjpeg's standard progressive
// script about 3.2 (4:2:0; 3 in 4:2:2), while an image padded with scans
// that add nothing, each a pass over the blocks however few bytes it takes,
// is refused at the scan that would go past the budget. Since every scan
// costs at least 17 per block it covers, this also bounds the number of
// scans.
constexpr uint64_t kBlockOverhead = 16;
constexpr uint64_t kSequentialBlockWork = DCTSIZE2 + kBlockOverhead;
constexpr uint64_t kWorkPasses = 4;

// Converts one decoded row of Y, Cb, Cr samples to YUYV: each pixel pair
// becomes Y0, the mean of the two Cb, Y1, the mean of the two Cr (means
// truncated). An odd last pixel keeps its own Y and Cb.
void row_to_yuyv(const JSAMPLE* in, int width, uint8_t* out) {
  int x = 0;
  for (; x + 1 < width; x += 2, in += 2 * kDecodedComponents, out += 2 * kYuyvBytesPerPixel) {
    out[0] = in[0];
    out[1] = static_cast<uint8_t>((in[1] + in[4]) >> 1);
    out[2] = in[3];
    out[3] = static_cast<uint8_t>((in[2] + in[5]) >> 1);
  }
  if (x < width) {
    out[0] = in[0];
    out[1] = in[1];
  }
}

}  // namespace

jpeg_mem_exception::jpeg_mem_exception(const char* text) : std::logic_error(text != nullptr ? text : "") {}
jpeg_mem_exception::jpeg_mem_exception(const jpeg_mem_exception& other) = default;
jpeg_mem_exception::~jpeg_mem_exception() = default;

// libjpeg's error exit, replaced: the message becomes an exception that
// Mjpeg2Yuyv catches, so a corrupt image never ends the process.
void mjpeg_error_exit(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, message);
  std::printf("throw jpeg_mem_exception \n");
  throw jpeg_mem_exception(message);
}

namespace {

// The decoder's own refusal, raised through libjpeg's error exit like
// libjpeg's own errors: a code past libjpeg's message table.
enum decoder_message { kPastWorkBudget = JMSG_LASTMSGCODE + 1 };
const char* const kDecoderMessages[] = {"Image's scans take more than %d passes over its blocks"};

// The budget of an image, from its frame header: kWorkPasses sequential
// passes over the blocks of every component, as libjpeg lays them out (in
// whole MCUs).
uint64_t work_budget(const jpeg_decompress_struct& cinfo) {
  const auto whole = [](uint64_t blocks, int factor) { return (blocks + factor - 1) / factor * factor; };
  uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    blocks += whole(comp.width_in_blocks, comp.h_samp_factor) * whole(comp.height_in_blocks, comp.v_samp_factor);
  }
  return kWorkPasses * kSequentialBlockWork * blocks;
}

// The work of the scan whose header libjpeg has just read.
uint64_t scan_work(const jpeg_decompress_struct& cinfo) {
  // A sequential scan decodes all coefficients whatever its header says.
  const int band = cinfo.progressive_mode ? std::min(std::max(cinfo.Se - cinfo.Ss + 1, 1), DCTSIZE2) : DCTSIZE2;
  const uint64_t blocks =
      uint64_t{cinfo.MCUs_per_row} * cinfo.MCU_rows_in_scan * static_cast<uint64_t>(cinfo.blocks_in_MCU);
  return blocks * (band + kBlockOverhead);
}

// The decoder's progress monitor and the work it has counted; a standard-
// layout record whose first member is what libjpeg holds a pointer to.
struct work_monitor {
  jpeg_progress_mgr pub{};
  uint64_t budget = 0;
  uint64_t counted = 0;
  int scans_counted = 0;
};

// libjpeg calls the monitor before each step of reading a multi-scan
// image's scans (all read in jpeg_start_decompress; a step is a scan's
// first row of MCUs once its header has been read, or one more row) and
// before each group of output rows, so it sees every scan, the only one of
// a single-scan image included, before any of the scan's data are decoded.
// It counts each scan once and refuses the image at the first scan past the
// budget.
void count_scan_work(j_common_ptr common) {
  if (!common->is_decompressor) return;
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  auto* monitor = reinterpret_cast<work_monitor*>(common->progress);
  if (cinfo->input_scan_number == monitor->scans_counted) return;
  monitor->scans_counted = cinfo->input_scan_number;
  monitor->counted += scan_work(*cinfo);
  if (monitor->counted > monitor->budget) ERREXIT1(common, kPastWorkBudget, static_cast<int>(kWorkPasses));
}

// What libjpeg may hold for an image of at most width x height: a
// progressive or multi-scan image keeps one 16-bit coefficient per sample of
// up to three full-resolution components, in whole MCUs, beside the tables
// and row buffers of the work allowance (about 0.2 MiB at 8192 pixels wide).
// Past this the memory manager refuses ("Backing store not supported")
// instead of allocating.
long decoder_memory_limit(int width, int height) {
  const auto mcus = [](int side) { return (uint64_t(side) + kLargestMcu - 1) / kLargestMcu * kLargestMcu; };
  const uint64_t bytes = mcus(width) * mcus(height) * kDecodedComponents * sizeof(JCOEF) + kDecoderWorkBytes;
  return static_cast<long>(std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<long>::max())));
}

// The decode itself; libjpeg errors leave it as jpeg_mem_exception. work
// counts from the header on.
bool decode_to_yuyv(jpeg_decompress_struct& cinfo, work_monitor& work, int width, int height, uint8_t* out,
                    const uint8_t* mjpeg, uint32_t length) {
  jpeg_mem_src(&cinfo, mjpeg, length);
  if (cinfo.mem == nullptr || cinfo.global_state == 0) {
    std::printf("jpeg_mem_src error  \n");
    return false;
  }
  cinfo.mem->max_memory_to_use = decoder_memory_limit(width, height);
  if (jpeg_read_header(&cinfo, TRUE) == 0) return false;
  // Cameras send Huffman-coded images. An arithmetic decoder costs more per
  // coefficient and, unlike the Huffman decoder, does not report data that
  // end early (it reads zeros on), so a truncated image would pass for a
  // whole one.
  if (cinfo.arith_code) ERREXIT(&cinfo, JERR_ARITH_NOTIMPL);
  work.budget = work_budget(cinfo);
  cinfo.progress = &work.pub;
  // Subsampled chroma is filled in by libjpeg's default (smooth) upsampling.
  cinfo.out_color_space = JCS_YCbCr;
  cinfo.dct_method = JDCT_IFAST;
  // The output holds width x height pixels: an image of another width or
  // taller than height is refused here, from its header, before the decoder
  // allocates anything for it (a multi-scan image is buffered whole when
  // decoding starts) and before anything is written to out. A shorter image
  // passes: its rows are decoded into out, and it is refused at the end.
  jpeg_calc_output_dimensions(&cinfo);
  const int out_width = static_cast<int>(cinfo.output_width);
  const int out_height = static_cast<int>(cinfo.output_height);
  if (out_width != width || out_height > height || cinfo.output_components != kDecodedComponents) return false;
  if (!jpeg_start_decompress(&cinfo)) {
    std::printf("jpeg_start_decompress error\n");
    return false;
  }

  const JDIMENSION row_samples = cinfo.output_width * kDecodedComponents;
  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, row_samples,
                                               kDecodeRows);
  int lines = 0;
  while (lines < out_height) {
    const int n = static_cast<int>(jpeg_read_scanlines(&cinfo, rows, kDecodeRows));
    if (cinfo.entropy != nullptr && cinfo.entropy->insufficient_data) {
      std::printf("global_state:%d insufficient_data:%d \n", cinfo.global_state,
                  static_cast<int>(cinfo.entropy->insufficient_data));
      // Finished like a whole decode; short of its last row, finishing
      // fails through the error exit.
      jpeg_finish_decompress(&cinfo);
      return false;
    }
    if (n <= 0) break;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * kYuyvBytesPerPixel;
    for (int r = 0; r < n; ++r) row_to_yuyv(rows[r], out_width, out + static_cast<std::size_t>(lines + r) * row_bytes);
    lines += n;
  }
  // Short of the image's own last row, finishing could only fail through
  // the error exit: the decode is not finished.
  const bool finished = lines == out_height && jpeg_finish_decompress(&cinfo) != 0;
  // The image ended before its last row, or it is shorter than height.
  if (lines < height) {
    std::printf("premature end of data segment,lines_read: %d \n", lines);
    return false;
  }
  return finished;
}

}  // namespace

bool Mjpeg2Yuyv(int width, int height, uint8_t* out, const uint8_t* mjpeg, uint32_t length) {
  if (out == nullptr || mjpeg == nullptr || width <= 0 || height <= 0) return false;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr error_manager;
  std::memset(&cinfo, 0, sizeof(cinfo));
  cinfo.err = jpeg_std_error(&error_manager);
  error_manager.error_exit = mjpeg_error_exit;
  error_manager.addon_message_table = kDecoderMessages;
  error_manager.first_addon_message = kPastWorkBudget;
  error_manager.last_addon_message = kPastWorkBudget;
  work_monitor work;
  work.pub.progress_monitor = count_scan_work;
  bool ok = false;
  try {
    jpeg_create_decompress(&cinfo);
    ok = decode_to_yuyv(cinfo, work, width, height, out, mjpeg, length);
  } catch (const jpeg_mem_exception&) {
    std::printf("catch  jpeg_mem_exception \n");
    ok = false;
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

}  // namespace vt3
