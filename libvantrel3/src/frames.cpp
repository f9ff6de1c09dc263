// Frames, framesets and the frame factory.
#include "frames.h"

#include <cstdio>
#include <string>

#include <kvcommon/file_write.h>
#include <tbb/cache_aligned_allocator.h>

#include <atomic>

namespace vt3 {

namespace {

// Counts the frame_extern objects alive; frame_live_count reads it. Relaxed ordering is enough
// because no other data is published through this counter.
std::atomic<long> g_live_frames{0};

// Pixel buffers come from TBB's allocator, which keeps freed large blocks for
// reuse: a new frame per frameset then does not map and fault in fresh pages
// every time. Sanitizer builds use the run-time allocator so that the
// sanitizers see every buffer's bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
uint8_t* allocate_pixels(std::size_t bytes) { return new uint8_t[bytes]; }
void free_pixels(uint8_t* p, std::size_t) { delete[] p; }
#else
// A zero-byte request is rounded up to one byte. free_pixels rounds the same way, so the size it
// passes to deallocate matches the size allocated.
uint8_t* allocate_pixels(std::size_t bytes) {
  return tbb::cache_aligned_allocator<uint8_t>().allocate(bytes == 0 ? 1 : bytes);
}
void free_pixels(uint8_t* p, std::size_t bytes) {
  if (p != nullptr) tbb::cache_aligned_allocator<uint8_t>().deallocate(p, bytes == 0 ? 1 : bytes);
}
#endif

}  // namespace

long frame_live_count() { return g_live_frames.load(std::memory_order_relaxed); }

// Counts two bytes per pixel whatever the stream: 640x480 gives 614400. A non-positive width or
// height gives 0.
std::size_t frame_payload_bytes(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2u;
}

// The buffer holds width*height*bytes_per_pixel bytes: a 960x540 colour frame at 3 bytes gives
// 1555200. If the allocation throws, the copied profile is deleted and the exception goes on. The
// live count rises only after both allocations succeed, matching the destructor's single
// decrement.
frame_extern::frame_extern(const stream_profile* source, std::size_t bytes_per_pixel)
    : profile(new stream_profile_impl(source)), data(nullptr), data_size(0) {
  const std::size_t bytes =
      static_cast<std::size_t>(profile->get_width()) * static_cast<std::size_t>(profile->get_height()) * bytes_per_pixel;
  try {
    data = allocate_pixels(bytes);
  } catch (...) {
    delete profile;
    throw;
  }
  data_size = bytes;
  g_live_frames.fetch_add(1, std::memory_order_relaxed);
}

frame_extern::~frame_extern() {
  free_pixels(data, data_size);
  delete profile;
  g_live_frames.fetch_sub(1, std::memory_order_relaxed);
}

template <class Interface, vt3_stream Stream, std::size_t BytesPerPixel>
int basic_frame<Interface, Stream, BytesPerPixel>::dump_to_file(const char* prefix) const {
  // A null prefix returns -1. Prefix "d" on a 640x480 frame writes "d-640x480.raw". The byte count
  // comes from frame_payload_bytes and is capped at data_size. A write failure is logged and
  // returns -1.
  if (prefix == nullptr) return -1;
  std::printf("dump :%s \n", prefix);
  const int width = get_width();
  const int height = get_height();
  const std::string name = std::string(prefix) + "-" + std::to_string(width) + "x" + std::to_string(height) + ".raw";
  std::size_t bytes = frame_payload_bytes(width, height);
  if (bytes > data_size) bytes = data_size;
  const int failed = kvcommon::write_file(name.c_str(), data, bytes);
  if (failed == 0) return 0;
  VT3_LOG_ERROR("frame dump cannot be written: %s (%s)\n", name.c_str(), kvcommon::error_text(failed).c_str());
  return -1;
}

// These instantiations fix each frame type's stream and bytes per pixel, which frame_extern uses
// to size the buffer: raw 8, infrared 2, colour 3, depth 2.
template class basic_frame<raw_frame, VT3_STREAM_RAW, 8>;
template class basic_frame<ir_frame, VT3_STREAM_IR, 2>;
template class basic_frame<rgb_frame, VT3_STREAM_RGB, 3>;
template class basic_frame<depth_frame, VT3_STREAM_DEPTH, 2>;

depth_frame_impl::~depth_frame_impl() { delete[] colormap; }

// The colour image is made once and cached. Later calls return the cached image whatever their
// width and height, except that a null depth always returns null. The destructor frees it with
// delete[].
uint8_t* depth_frame_impl::apply_colormap(const uint16_t* depth, int width, int height) {
  if (depth == nullptr) return nullptr;
  if (colormap != nullptr) return colormap;
  if (width <= 0 || height <= 0) return nullptr;
  uint8_t* image = nullptr;
  kvapi::Reconstruction::CreateInstance()->DepthToColorImage(&image, depth, width, height);
  colormap = image;
  return colormap;
}

// The frame type follows the profile's stream. A stream outside these four cases gives null.
frame* create_frame(const stream_profile* profile) {
  if (profile == nullptr) return nullptr;
  switch (profile->get_stream()) {
    case VT3_STREAM_RAW:
      return new raw_frame_impl(profile);
    case VT3_STREAM_DEPTH:
      return new depth_frame_impl(profile);
    case VT3_STREAM_RGB:
      return new rgb_frame_impl(profile);
    case VT3_STREAM_IR:
      return new ir_frame_impl(profile);
  }
  return nullptr;
}

// The size is read through the concrete frame type. Any other frame, or null, gives 0.
std::size_t frame_buffer_size(const frame* f) {
  if (auto* p = dynamic_cast<const raw_frame_impl*>(f)) return p->buffer_size();
  if (auto* p = dynamic_cast<const depth_frame_impl*>(f)) return p->buffer_size();
  if (auto* p = dynamic_cast<const rgb_frame_impl*>(f)) return p->buffer_size();
  if (auto* p = dynamic_cast<const ir_frame_impl*>(f)) return p->buffer_size();
  return 0;
}

// --- frameset_impl ---------------------------------------------------------

frameset_impl::frameset_impl() {
  // Every slot starts null so that the destructor's deletes and put's replacement step work on
  // slots never filled.
  for (frame*& f : frames) f = nullptr;
}

frameset_impl::~frameset_impl() {
  for (frame*& f : frames) {
    delete f;
    f = nullptr;
  }
}

depth_frame* frameset_impl::get_depth_frame() { return dynamic_cast<depth_frame*>(frames[VT3_STREAM_DEPTH]); }
rgb_frame* frameset_impl::get_rgb_frame() { return dynamic_cast<rgb_frame*>(frames[VT3_STREAM_RGB]); }
ir_frame* frameset_impl::get_ir_frame() { return dynamic_cast<ir_frame*>(frames[VT3_STREAM_IR]); }
raw_frame* frameset_impl::get_raw_frame() { return dynamic_cast<raw_frame*>(frames[VT3_STREAM_RAW]); }

// The frameset takes ownership of f. A frame whose stream index is 0 or at or past the table size
// is deleted rather than kept. A different frame already in the slot is deleted, while putting the
// same pointer again keeps it.
void frameset_impl::put(frame* f) {
  if (f == nullptr) return;
  const int index = static_cast<int>(f->get_stream());
  if (index <= 0 || index >= VT3_STREAM_TABLE_SIZE) {
    delete f;
    return;
  }
  if (frames[index] != f) delete frames[index];
  frames[index] = f;
}

}  // namespace vt3
