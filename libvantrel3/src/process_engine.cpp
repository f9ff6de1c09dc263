// Process engine: every reconstruction-library call under the engine's mutex,
// refused for image sizes the library holds no tables for.
#include "process_engine.h"

#include <cstring>
#include <memory>

namespace vt3 {

namespace {

// Colour-camera tables are built by Init at the library's colour grid size,
// for the second camera model only.
using kvapi::kColorGridHeight;
using kvapi::kColorGridWidth;
// The registration takes depth images of its depth grid's size alone.
using kvapi::kDepthGridHeight;
using kvapi::kDepthGridWidth;

}  // namespace

// --- points_impl -----------------------------------------------------------

points_impl::points_impl(int n) : vertices(nullptr), count(n > 0 ? n : 0) {
  // A non-positive n is clamped to zero, so the array holds three floats (x, y, z) per vertex; for
  // example, n = 4 allocates 12 floats and n = -1 allocates none.
  vertices = new float[static_cast<std::size_t>(count) * 3u];
}

points_impl::~points_impl() { delete[] vertices; }

uint16_t points_impl::get_width() const { return static_cast<uint16_t>(count); }
uint16_t points_impl::get_height() const { return 1; }
// A point set has no stream, pixel data, profile or file output of its own; its content is reached
// only through get_vertices.
vt3_stream points_impl::get_stream() const { return static_cast<vt3_stream>(0); }
uint8_t* points_impl::get_data() const { return nullptr; }
const stream_profile* points_impl::get_profile() const { return nullptr; }
int points_impl::dump_to_file(const char* /*prefix*/) const { return -1; }  // nothing is written
float* points_impl::get_vertices() { return vertices; }
// Counts floats rather than vertices: three per vertex, so a 4-vertex set reports 12.
int points_impl::get_vertices_size() { return 3 * count; }

// --- process_engine_impl ---------------------------------------------------

process_engine_impl::process_engine_impl(instance_provider provider)
    : provider_(provider != nullptr ? provider : &kvapi::Reconstruction::CreateInstance) {}

process_engine_impl::~process_engine_impl() = default;

// init_width_ stays 0 until an Init succeeds, so no size counts as loaded before that. After it,
// only the exact size given to that Init matches.
bool process_engine_impl::depth_size_loaded(int width, int height) const {
  return init_width_ > 0 && width == init_width_ && height == init_height_;
}

// Colour tables exist only after a successful second-model Init. They match the library's colour
// grid size alone, whatever size that Init was given.
bool process_engine_impl::color_size_loaded(int width, int height) const {
  return init_width_ > 0 && init_device_type_ == kvapi::OSKEN_TOF && width == kColorGridWidth &&
         height == kColorGridHeight;
}

// The checks run in a fixed order and the first failure wins. For example, after a second-model
// Init at another size, 640x480 depth still fails on depth_size, because depth_size_loaded
// compares against the Init size.
process_engine_impl::alignment_refusal process_engine_impl::alignment_refusal_for(int depth_width, int depth_height,
                                                                                 int rgb_width,
                                                                                 int rgb_height) const {
  // The colour camera's tables come only from a second-model Init.
  if (init_width_ <= 0 || init_device_type_ != kvapi::OSKEN_TOF) return alignment_refusal::no_colour_calibration;
  if (depth_width != kDepthGridWidth || depth_height != kDepthGridHeight ||
      !depth_size_loaded(depth_width, depth_height))
    return alignment_refusal::depth_size;
  if (!color_size_loaded(rgb_width, rgb_height)) return alignment_refusal::colour_size;
  return alignment_refusal::none;
}

// The error code is set on every call: NOT_IMPLEMENTED for missing colour calibration,
// INVALID_FORMAT otherwise. The log line is skipped when any bit of the reason's value is already
// in alignment_refusals_logged_, so repeated refusals do not flood the log.
void process_engine_impl::refuse_alignment(alignment_refusal why, int width, int height, vt3_error& error) {
  error = why == alignment_refusal::no_colour_calibration ? VT3_ERROR_NOT_IMPLEMENTED : VT3_ERROR_INVALID_FORMAT;
  const unsigned bit = static_cast<unsigned>(why);
  if ((alignment_refusals_logged_ & bit) != 0) return;
  alignment_refusals_logged_ |= bit;
  switch (why) {
    case alignment_refusal::no_colour_calibration:
      VT3_LOG_ERROR("depth cannot be aligned to colour: no calibration of a camera with colour is loaded\n");
      break;
    case alignment_refusal::depth_size:
      VT3_LOG_ERROR("depth cannot be aligned to colour: depth frames of %dx%d; it takes %dx%d depth, started at "
                    "that size\n",
                    width, height, kDepthGridWidth, kDepthGridHeight);
      break;
    case alignment_refusal::colour_size:
      VT3_LOG_ERROR("depth cannot be aligned to colour: colour frames of %dx%d; the colour camera's calibration "
                    "is for %dx%d\n",
                    width, height, kColorGridWidth, kColorGridHeight);
      break;
    // Reached through alignment_refusal::library, which align_depth_to_rgb passes when the
    // library's output is unusable.
    default:
      VT3_LOG_ERROR("depth cannot be aligned to colour: the reconstruction library gave no image\n");
      break;
  }
}

// Taken under the mutex so a reader never sees a width half-updated by a concurrent
// init_reconstruction.
int process_engine_impl::init_width() const {
  std::lock_guard<std::mutex> lock(mutex);
  return init_width_;
}

int process_engine_impl::init_height() const {
  std::lock_guard<std::mutex> lock(mutex);
  return init_height_;
}

points* process_engine_impl::depth_to_point_cloud(const depth_frame* depth, bool undistort, vt3_error& /*error*/) {
  // These early returns give null without touching error.
  if (depth == nullptr || depth->get_data() == nullptr) return nullptr;
  const int width = depth->get_width();
  const int height = depth->get_height();
  std::lock_guard<std::mutex> lock(mutex);
  // The library indexes its ray tables at the size of its last Init (or the
  // colour size); any other size would read outside them.
  if (!depth_size_loaded(width, height) && !color_size_loaded(width, height)) return nullptr;
  // The cloud holds three floats per depth pixel, the room DepthToPointCloud is handed for width x
  // height pixels.
  auto cloud = std::make_unique<points_impl>(width * height);
  library()->DepthToPointCloud(reinterpret_cast<const uint16_t*>(depth->get_data()), cloud->vertices, width, height,
                               undistort);
  return cloud.release();
}

frameset* process_engine_impl::align_depth_to_rgb(const depth_frame* depth, const rgb_frame* rgb, int* width,
                                                  int* height, vt3_error& error) {
  // Null arguments or missing pixel data return null without setting error.
  if (depth == nullptr || rgb == nullptr || width == nullptr || height == nullptr) return nullptr;
  if (depth->get_data() == nullptr || rgb->get_data() == nullptr) return nullptr;
  const int depth_width = depth->get_width();
  const int depth_height = depth->get_height();
  const int rgb_width = rgb->get_width();
  const int rgb_height = rgb->get_height();
  std::lock_guard<std::mutex> lock(mutex);
  // Registration needs the depth tables at 640x480 and the colour-camera
  // tables of the colour frame's size, which only a second-model Init builds
  // (at the colour grid size only).
  const alignment_refusal why = alignment_refusal_for(depth_width, depth_height, rgb_width, rgb_height);
  // The log names the frame that failed: the colour frame's size for colour_size, and the depth
  // frame's size for every other reason.
  if (why != alignment_refusal::none) {
    const bool colour = why == alignment_refusal::colour_size;
    refuse_alignment(why, colour ? rgb_width : depth_width, colour ? rgb_height : depth_height, error);
    return nullptr;
  }

  auto set = std::make_unique<frameset_impl>();
  // The library gets the depth copy through &d and writes its colour result through &c, plus the
  // output size into width and height. Whatever d and c point at afterwards is owned by the
  // unique_ptrs and freed with delete[].
  const std::size_t depth_pixels = static_cast<std::size_t>(depth_width) * static_cast<std::size_t>(depth_height);
  uint16_t* d = new uint16_t[depth_pixels];
  std::memcpy(d, depth->get_data(), depth_pixels * sizeof(uint16_t));
  uint8_t* c = nullptr;
  library()->RegisterDepthColor(&c, &d, rgb->get_data(), rgb_width, rgb_height, width, height);
  std::unique_ptr<uint16_t[]> depth_out(d);
  std::unique_ptr<uint8_t[]> color_out(c);

  const int w = *width;
  const int h = *height;
  // The output size must fit the 16-bit frame sizes, and both images must exist. A zero width or a
  // null image is refused with the library reason and no frame is made.
  if (w <= 0 || h <= 0 || w > 0xFFFF || h > 0xFFFF || depth_out == nullptr || color_out == nullptr) {
    refuse_alignment(alignment_refusal::library, w, h, error);
    return nullptr;
  }
  const stream_profile_impl depth_profile(VT3_STREAM_DEPTH, w, h, true);
  const stream_profile_impl rgb_profile(VT3_STREAM_RGB, w, h, true);
  frame* depth_result = create_frame(&depth_profile);
  set->put(depth_result);
  frame* rgb_result = create_frame(&rgb_profile);
  set->put(rgb_result);
  // Depth takes 2 bytes per pixel and colour 3; for example, a 640x480 result copies 614400 depth
  // bytes and 921600 colour bytes.
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::memcpy(depth_result->get_data(), depth_out.get(), pixels * 2u);
  std::memcpy(rgb_result->get_data(), color_out.get(), pixels * 3u);
  return set.release();
}

// Returns -1 only for null or non-positive sizes. Otherwise 0 means only that the library call was
// made.
int process_engine_impl::apply_filter(uint16_t* depth, FilterType filter_type, int width, int height) {
  if (depth == nullptr || width <= 0 || height <= 0) return -1;
  std::lock_guard<std::mutex> lock(mutex);
  library()->ApplyFilter(depth, filter_type, width, height);
  return 0;
}

// The depth flag picks which tables must exist: the Init size for depth, or the colour grid for
// colour. If the matching tables are absent, -1 is returned and the library is not called.
int process_engine_impl::undistort(const uint16_t* in, int width, int height, uint16_t* out, bool depth) {
  if (in == nullptr || out == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex);
  const bool loaded = depth ? depth_size_loaded(width, height) : color_size_loaded(width, height);
  if (!loaded) return -1;  // no undistortion maps of this size
  library()->Undistort(in, width, height, out, depth);
  return 0;
}

void process_engine_impl::get_reconstruction_version(std::string& version) {
  std::lock_guard<std::mutex> lock(mutex);
  library()->GetVersion(version);
}

int process_engine_impl::init_reconstruction(int device_type, int stream_type, kvapi::CalibrationRecord record,
                                             int width, int height) {
  std::lock_guard<std::mutex> lock(mutex);
  const int result = library()->Init(device_type, stream_type, record, width, height);
  // Sizes and device type are recorded only when Init returns 0. A failed Init therefore leaves
  // the previous recording, and any later size checks still test against it.
  if (result == 0) {
    init_width_ = width;
    init_height_ = height;
    init_device_type_ = device_type;
  }
  return result;
}

void process_engine_impl::set_distance_range(int min, int max) {
  std::lock_guard<std::mutex> lock(mutex);
  library()->SetDistanceRange(min, max);
}

void process_engine_impl::set_flip_mode(int mode) {
  std::lock_guard<std::mutex> lock(mutex);
  library()->SetFlipMode(mode);
}

void process_engine_impl::set_depth_filter_enable(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  library()->SetFilterEnabled(on);
}

void process_engine_impl::get_depth_filter_enable(bool* on) {
  if (on == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  library()->GetFilterEnabled(on);
}

int process_engine_impl::set_filter_params(FilterType filter_type, float* values, int count) {
  // A null values pointer is accepted only with a count of zero or less, so the library never
  // receives a null array it is told to read from.
  if (values == nullptr && count > 0) return -1;
  std::lock_guard<std::mutex> lock(mutex);
  library()->SetFilterParams(filter_type, values, count);
  return 0;
}

int process_engine_impl::get_filter_params(FilterType filter_type, float* values, int* count) {
  // Both pointers are required here, unlike the setter, since the library is handed both.
  if (values == nullptr || count == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex);
  library()->GetFilterParams(filter_type, values, count);
  return 0;
}

}  // namespace vt3
