// Sensor of the second camera model: options, start, frame splitting and the
// MJPEG colour decoder (layout in sensor-osken-depth.h).
#include "osken/sensor-osken-depth.h"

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

#include "context.h"
#include "kvcommon/raw_phase_frame.h"
#include "uvc-camera-protocol.h"

namespace vt3 {

namespace {

namespace wire = platform::osken;
namespace layout = kvcommon::rawframe;

constexpr float kWideExposureScale = 8.975049f;     // bits 0x410F99CD
constexpr float kNarrowExposureScale = 15.943877f;  // bits 0x417F1A1F
constexpr int kDecodeRows = 8;
constexpr int kYuyvBytesPerPixel = 2;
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

// Where the frame receiver's log lines say they come from.
constexpr const char* kOnframe = "onframe";
constexpr int kLineColourLength = 293;
constexpr int kLineColourTrailer = 299;
constexpr int kLineColourDecode = 310;

uint64_t image_bytes(const stream_profile_impl& p) {
  return p.enable() ? uint64_t{p.get_width()} * p.get_height() * wire::kImageSampleBytes : 0u;
}

// One filter block of ten floats from the caller's first min(count, 10) values.
void fill_block(const float* values, int count, float (&block)[wire::kFilterValues]) {
  std::fill(std::begin(block), std::end(block), 0.0f);
  const int n = std::min<int>(std::max(count, 0), static_cast<int>(wire::kFilterValues));
  if (values != nullptr) std::copy(values, values + n, block);
}

bool camera_filter(FilterType type) {
  return type == kvapi::FILTER_MEDIAN || type == kvapi::FILTER_AMPLITUDE || type == kvapi::FILTER_EDGE;
}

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

// --- decoder ---------------------------------------------------------------------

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
  // The output holds width x height pixels: an image of another size is
  // refused here, from its header, before the decoder allocates anything
  // for it (a multi-scan image is buffered whole when decoding starts) and
  // before anything is written to out.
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
  if (lines < out_height) {
    // The image ended before its last row.
    std::printf("premature end of data segment,lines_read: %d \n", lines);
    return false;
  }
  const bool finished = jpeg_finish_decompress(&cinfo) != 0;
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

// --- calibration -----------------------------------------------------------------

vt3_intrinsics intrinsics_from_calib_list(int width, int height, ParamentsCalib calib) {
  vt3_intrinsics out{};
  out.width = width;
  out.height = height;
  const auto& values = calib.otheroffset1();
  if (values.size() >= 9) {
    out.fx = values.Get(0);
    out.fy = values.Get(1);
    out.ppx = values.Get(2);
    out.ppy = values.Get(3);
    for (int i = 0; i < 5; ++i) out.coeffs[i] = values.Get(4 + i);
  }
  return out;
}

// --- frame splitting ---------------------------------------------------------------

osken_frame_split split_osken_frame(const osken_frame_sizes& sizes, const uint8_t* data, uint32_t size) {
  osken_frame_split split;
  const uint64_t frame = size;
  if (data == nullptr) return split;
  if (sizes.raw_mode) {
    // The raw image alone: depth and infrared are not sent in raw mode,
    // whatever their profiles say.
    if (frame < sizes.raw_bytes) return split;
  } else if (frame < sizes.depth_profile_bytes || frame < sizes.depth_bytes + sizes.ir_bytes) {
    return split;
  }
  split.ir_offset = sizes.depth_bytes;
  if (!sizes.colour) {
    split.status = osken_split_status::ok;
    return split;
  }
  const uint64_t c = sizes.raw_mode ? sizes.raw_bytes : sizes.depth_bytes + sizes.ir_bytes;
  if (frame < c + wire::kColourOverheadBytes) {
    // In raw mode a camera that sends no colour block leaves the raw image
    // alone; outside raw mode the block is missing.
    split.status = sizes.raw_mode && frame == c ? osken_split_status::ok : osken_split_status::no_colour_block;
    return split;
  }
  split.colour_length = kvcommon::load_le32(data + c);
  if (c + wire::kColourOverheadBytes + split.colour_length > frame) {
    split.status = osken_split_status::colour_too_long;
    return split;
  }
  split.colour_offset = c + wire::kColourLengthBytes;
  split.colour_trailer = kvcommon::load_le32(data + split.colour_offset + split.colour_length);
  if (split.colour_trailer != split.colour_length) {
    split.status = osken_split_status::trailer_mismatch;
    return split;
  }
  split.has_colour = true;
  split.status = osken_split_status::ok;
  return split;
}

// --- sensor ----------------------------------------------------------------------------

sensor_osken_depth::sensor_osken_depth(platform::platform_interface* platform_object, device_impl* owner,
                                       process_engine_impl::instance_provider provider)
    : sensor_base(platform_object), device(owner), provider_(provider) {}

sensor_osken_depth::~sensor_osken_depth() = default;

uint16_t sensor_osken_depth::camera_device_type() const {
  uint16_t type = 0;
  platform->get_device_type(type);
  return type;
}

void sensor_osken_depth::init(vt3_error& error) {
  if (platform->open_device() != 0) error = VT3_ERROR_OPEN_FAILED;
  if (engine_ == nullptr) engine_.reset(new process_engine_impl(provider_));
  std::string version;
  engine_->get_reconstruction_version(version);
  if (device != nullptr) device->register_info(VT3_CAMERA_INFO_RECONSTRUCTION_VERSION, version);
  const uint16_t type = camera_device_type();
  if (device != nullptr) {
    if (type == layout::kSingleFrequencyDevice) device->update_info(VT3_CAMERA_INFO_NAME, "Vantrel Osken SINGLE-FREQ");
    if (type == layout::kDualFrequencyDevice) device->update_info(VT3_CAMERA_INFO_NAME, "Vantrel Osken DUAL-FREQ");
  }
}

process_engine* sensor_osken_depth::get_process_engine() { return engine_.get(); }

int sensor_osken_depth::get_device_type() { return camera_device_type(); }

// --- options -----------------------------------------------------------------------------

int sensor_osken_depth::get_option(vt3_option id, uint16_t* value, vt3_error& error) {
  switch (id) {
    case VT3_OPTION_EXPOSURE:
      if (value != nullptr) *value = exposure_option();
      return 0;
    case VT3_OPTION_DEPTH_IMAGE_FILTER: {
      uint16_t on = 0;
      platform->get_depth_image_filter(&on);
      if (value != nullptr) *value = on;
      return 0;
    }
    default:
      error = VT3_ERROR_NOT_IMPLEMENTED;
      return -1;
  }
}

int sensor_osken_depth::set_option(vt3_option id, uint16_t value, vt3_error& error) {
  switch (id) {
    case VT3_OPTION_EXPOSURE:
      return set_exposure_option(value);
    case VT3_OPTION_CONTROL_A4:
      return platform->set_control_a4(value);
    case VT3_OPTION_CONTROL_A5:
      return platform->set_control_a5(value);
    case VT3_OPTION_FLIP_VERTICAL:
      return platform->set_flip_ver(value);
    case VT3_OPTION_FLIP_HORIZONTAL:
      return platform->set_flip_hor(value);
    case VT3_OPTION_DEPTH_IMAGE_FILTER:
      return platform->set_depth_image_filter(value);
    default:
      error = VT3_ERROR_NOT_IMPLEMENTED;
      return -1;
  }
}

// --- filter parameters: the camera's own filters or the library ---------------------------

int sensor_osken_depth::set_filter_params(FilterType filter_type, float* values, int count) {
  if (!camera_filter(filter_type)) return sensor_base::set_filter_params(filter_type, values, count);
  if (values == nullptr && count > 0) return -1;
  float block[wire::kFilterValues];
  fill_block(values, count, block);
  const uint32_t n = static_cast<uint32_t>(count);
  switch (filter_type) {
    case kvapi::FILTER_MEDIAN:
      return platform->set_median_filter(block, n);
    case kvapi::FILTER_AMPLITUDE:
      return platform->set_ampli_filter(block, n);
    default:
      return platform->set_edge_filter(block, n);
  }
}

int sensor_osken_depth::get_filter_params(FilterType filter_type, float* values, int* count) {
  if (!camera_filter(filter_type)) return sensor_base::get_filter_params(filter_type, values, count);
  if (values == nullptr || count == nullptr) return -1;
  uint32_t n = 0;
  switch (filter_type) {
    case kvapi::FILTER_MEDIAN:
      platform->get_median_filter(values, &n);
      break;
    case kvapi::FILTER_AMPLITUDE:
      platform->get_ampli_filter(values, &n);
      break;
    default:
      platform->get_edge_filter(values, &n);
      break;
  }
  *count = static_cast<int>(n);
  return 0;
}

// --- start and stop ------------------------------------------------------------------------

ParamentsCalib sensor_osken_depth::read_calibration(int depth_width) const {
  // This camera reads both records when it opens: no callback.
  ParamentsCalib calib;
  if (depth_width == 320) {
    platform->get_calib_depth_320_240(&calib, nullptr);
  } else {
    platform->get_calib_depth_640_480(&calib, nullptr);
  }
  return calib;
}

int sensor_osken_depth::start(pipeline_callback* callback, config* cfg, vt3_error& error) {
  start_profiles p;
  const start_check check = take_profiles(callback, cfg, p, error);
  if (check == start_check::not_ready) VT3_LOG_ERROR("start without a configuration or before init\n");
  if (check != start_check::ok) return -1;

  const camera_formats formats = formats_for(p);
  // The depth size's calibration sets the library up and gives the depth
  // intrinsics.
  ParamentsCalib depth_calib;
  if (p.depth.enable()) {
    depth_calib = read_calibration(p.depth.get_width());
    set_up_library(depth_calib, p.depth.get_width(), p.depth.get_height());
  }
  publish_intrinsics(p, formats, depth_calib);

  platform->set_format(formats.raw, formats.depth, formats.ir, formats.rgb);
  // Counted from the first buffer of this start on.
  start_skip.store(kStartSkip);
  const int started = platform->start(as_frame_callback());
  mode_width.store(formats.mode_width);
  mode_height.store(formats.mode_height);
  set_mode_exposure_scale(formats.mode_width == kWideModeWidth ? kWideExposureScale : kNarrowExposureScale);
  // A camera that cannot stream (gone, or not answering; the camera object
  // logs why) sends no frame: the caller is told.
  if (started != 0) {
    error = VT3_ERROR_OPEN_FAILED;
    return -1;
  }
  return reapply_stored_exposure();
}

sensor_osken_depth::camera_formats sensor_osken_depth::formats_for(const start_profiles& p) const {
  camera_formats f;
  if (p.raw.enable()) {
    const uint16_t type = camera_device_type();
    // The dual-frequency raw profile stacks the four sub-images; the camera
    // is set up for one. A camera of another type gets no raw rows.
    const uint32_t h = type == layout::kSingleFrequencyDevice ? p.raw.get_height()
                       : type == layout::kDualFrequencyDevice ? p.raw.get_height() / uint32_t{layout::kDualSubImages}
                                                              : 0u;
    f.raw = {p.raw.get_width(), h, VT3_STREAM_RAW};
    f.mode_width = f.raw.width;
    f.mode_height = f.raw.height;
  }
  if (p.depth.enable()) {
    const uint32_t w = p.depth.get_width();
    const uint32_t h = p.depth.get_height();
    f.depth = {w, h, VT3_STREAM_DEPTH};
    f.mode_width = layout::kBlockSide * w;
    f.mode_height = layout::kBlockSide * h;
  }
  if (p.ir.enable()) {
    const uint32_t w = p.ir.get_width();
    const uint32_t h = p.ir.get_height();
    // Without depth the depth format takes the infrared size, with no stream.
    if (!p.depth.enable()) f.depth = {w, h, 0};
    f.ir = {w, h, VT3_STREAM_IR};
    f.mode_width = layout::kBlockSide * w;
    f.mode_height = layout::kBlockSide * h;
  }
  if (p.rgb.enable()) f.rgb = {p.rgb.get_width(), p.rgb.get_height(), VT3_STREAM_RGB};
  return f;
}

void sensor_osken_depth::set_up_library(const ParamentsCalib& calib, int width, int height) {
  // The library works on the 640x480 grid.
  const kvapi::CalibrationRecord record = depth_calibration_record(calib, width, height, width == 320);
  switch (camera_device_type()) {
    case layout::kSingleFrequencyDevice:
      engine_->init_reconstruction(kvapi::OSKEN_TOF, kvapi::KV_TOF_S, record, width, height);
      break;
    case layout::kDualFrequencyDevice:
      engine_->init_reconstruction(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, record, width, height);
      break;
    default:
      break;
  }
}

void sensor_osken_depth::publish_intrinsics(const start_profiles& p, const camera_formats& formats,
                                            const ParamentsCalib& depth_calib) const {
  // The colour camera's intrinsics come from the last calibration read, all
  // zero without depth and infrared; they take the colour size.
  vt3_intrinsics colour{};
  if (p.depth.enable()) {
    const int w = p.depth.get_width();
    const int h = p.depth.get_height();
    p.config->set_stream_intrinsics(VT3_STREAM_DEPTH, intrinsics_from_calib(w, h, depth_calib));
    colour = intrinsics_from_calib_list(w, h, depth_calib);
  }
  if (p.ir.enable()) {
    // The calibration is read again, chosen by the depth format's width.
    const ParamentsCalib calib = read_calibration(static_cast<int>(formats.depth.width));
    p.config->set_stream_intrinsics(VT3_STREAM_IR, intrinsics_from_calib(p.ir.get_width(), p.ir.get_height(), calib));
    colour = intrinsics_from_calib_list(p.rgb.get_width(), p.rgb.get_height(), calib);
  }
  if (p.rgb.enable()) {
    colour.width = p.rgb.get_width();
    colour.height = p.rgb.get_height();
    p.config->set_stream_intrinsics(VT3_STREAM_RGB, colour);
  }
}

// --- frame receiver ----------------------------------------------------------------------

osken_frame_sizes sensor_osken_depth::frame_sizes(const stream_profile_impl& raw, const stream_profile_impl& depth,
                                                  const stream_profile_impl& ir,
                                                  const stream_profile_impl& rgb) const {
  osken_frame_sizes sizes;
  sizes.raw_mode = raw.enable();
  sizes.colour = rgb.enable();
  sizes.raw_bytes = image_bytes(raw);
  sizes.depth_bytes = image_bytes(depth);
  sizes.ir_bytes = image_bytes(ir);
  sizes.depth_profile_bytes = uint64_t{depth.get_width()} * depth.get_height() * wire::kImageSampleBytes;
  return sizes;
}

bool sensor_osken_depth::decode_colour(const osken_frame_split& split, const uint8_t* data,
                                       const stream_profile_impl& rgb) {
  switch (split.status) {
    case osken_split_status::colour_too_long:
      VT3_LOG_ERROR_AT(kOnframe, kLineColourLength, "Mjpeg2Yuyv ERROR!!! mjpeg_size:%d\n\n",
                       static_cast<int>(split.colour_length));
      return false;
    case osken_split_status::trailer_mismatch:
      VT3_LOG_ERROR_AT(kOnframe, kLineColourTrailer, "Mjpeg2Yuyv ERROR!!! mjpeg_size:%d  check_mjpeg_size:%d  \n\n",
                       static_cast<int>(split.colour_length), static_cast<int>(split.colour_trailer));
      return false;
    case osken_split_status::ok:
      break;
    default:
      return false;
  }
  if (!split.has_colour) return true;
  const std::size_t bytes = std::size_t{rgb.get_width()} * rgb.get_height() * kYuyvBytesPerPixel;
  // Kept between frames: the pipeline copies the image on delivery.
  if (colour_image_.size() != bytes) colour_image_.assign(bytes, 0);
  if (!Mjpeg2Yuyv(rgb.get_width(), rgb.get_height(), colour_image_.data(), data + split.colour_offset,
                  split.colour_length)) {
    VT3_LOG_ERROR_AT(kOnframe, kLineColourDecode,
                     "Mjpeg2Yuyv ERROR!!!   stat:%d   mjpeg_size:%d  check_mjpeg_size:%d  \n\n", 0,
                     static_cast<int>(split.colour_length), static_cast<int>(split.colour_trailer));
    return false;
  }
  return true;
}

std::size_t sensor_osken_depth::run_buffer_bytes() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return colour_image_.capacity();
}

void sensor_osken_depth::free_run_buffers() { std::vector<uint8_t>().swap(colour_image_); }

void sensor_osken_depth::onframe(const uint8_t* data, uint32_t size, int /*reserved*/) {
  if (take_start_skip()) return;
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (config_ == nullptr || callback_ == nullptr) return;  // not streaming
  const stream_profile_impl raw = config_->copy_profile(VT3_STREAM_RAW);
  const stream_profile_impl depth = config_->copy_profile(VT3_STREAM_DEPTH);
  const stream_profile_impl rgb = config_->copy_profile(VT3_STREAM_RGB);
  const stream_profile_impl ir = config_->copy_profile(VT3_STREAM_IR);
  const osken_frame_split split = split_osken_frame(frame_sizes(raw, depth, ir, rgb), data, size);
  if (split.status == osken_split_status::short_frame || split.status == osken_split_status::no_colour_block) return;
  // A frame whose colour block fails delivers nothing, raw mode included.
  if (rgb.enable() && !decode_colour(split, data, rgb)) return;

  if (raw.enable()) {
    callback_->on_raw_frame({&raw, data});
  } else {
    if (depth.enable()) callback_->on_depth_frame({&depth, data});
    if (ir.enable()) callback_->on_ir_frame({&ir, data + split.ir_offset});
  }
  if (split.has_colour) callback_->on_rgb_frame({&rgb, colour_image_.data()});
}

}  // namespace vt3
