// Frames of every stream, framesets and the frame factory.
#pragma once

#include <cstddef>

#include "types.h"

namespace vt3 {

// Storage shared by the frame implementations: a private copy of the profile
// and the pixel buffer, both owned.
class frame_extern {
 public:
  frame_extern(const stream_profile* source, std::size_t bytes_per_pixel);
  virtual ~frame_extern();
  frame_extern(const frame_extern&) = delete;
  frame_extern& operator=(const frame_extern&) = delete;

  stream_profile_impl* profile;
  uint8_t* data;
  std::size_t data_size;  // bytes allocated for data
};

// Frames (made by create_frame) alive in the process.
long frame_live_count();

// Bytes the pipeline fills and copies per frame: width x height x 2.
std::size_t frame_payload_bytes(int width, int height);

// The seven frame operations over frame_extern.
template <class Interface, vt3_stream Stream, std::size_t BytesPerPixel>
class basic_frame : public Interface, private frame_extern {
 public:
  explicit basic_frame(const stream_profile* source) : frame_extern(source, BytesPerPixel) {}

  uint16_t get_width() const override { return profile->get_width(); }
  uint16_t get_height() const override { return profile->get_height(); }
  vt3_stream get_stream() const override { return Stream; }
  uint8_t* get_data() const override { return data; }
  const stream_profile* get_profile() const override { return profile; }
  int dump_to_file(const char* prefix) const override;

  // Bytes allocated for the pixel buffer.
  std::size_t buffer_size() const { return data_size; }
};

class raw_frame_impl final : public basic_frame<raw_frame, VT3_STREAM_RAW, 8> {
 public:
  using basic_frame::basic_frame;
};

class ir_frame_impl final : public basic_frame<ir_frame, VT3_STREAM_IR, 2> {
 public:
  using basic_frame::basic_frame;
};

class rgb_frame_impl final : public basic_frame<rgb_frame, VT3_STREAM_RGB, 3> {
 public:
  using basic_frame::basic_frame;
};

class depth_frame_impl final : public basic_frame<depth_frame, VT3_STREAM_DEPTH, 2> {
 public:
  using basic_frame::basic_frame;
  ~depth_frame_impl() override;
  uint8_t* apply_colormap(const uint16_t* depth, int width, int height) override;

  uint8_t* colormap = nullptr;
};

// A new frame with a copy of the profile and a new (uncleared) buffer; null
// for a stream it does not know or a null profile.
frame* create_frame(const stream_profile* profile);

// The buffer size of a frame made by create_frame (0 for any other frame).
std::size_t frame_buffer_size(const frame* f);

class frameset_impl final : public frameset {
 public:
  frameset_impl();
  ~frameset_impl() override;
  frameset_impl(const frameset_impl&) = delete;
  frameset_impl& operator=(const frameset_impl&) = delete;

  depth_frame* get_depth_frame() override;
  rgb_frame* get_rgb_frame() override;
  ir_frame* get_ir_frame() override;
  raw_frame* get_raw_frame() override;

  // Takes ownership; a frame already held for the stream is destroyed.
  void put(frame* f);

  frame* frames[VT3_STREAM_TABLE_SIZE];
};

}  // namespace vt3
