// The process engine (the SDK's gate to the reconstruction library) and
// point clouds.
#pragma once

#include <mutex>
#include <string>

#include "frames.h"

namespace vt3 {

class points_impl final : public points {
 public:
  // count points, three uninitialised floats each.
  explicit points_impl(int count);
  ~points_impl() override;
  points_impl(const points_impl&) = delete;
  points_impl& operator=(const points_impl&) = delete;

  uint16_t get_width() const override;
  uint16_t get_height() const override;
  vt3_stream get_stream() const override;
  uint8_t* get_data() const override;
  const stream_profile* get_profile() const override;
  int dump_to_file(const char* prefix) const override;
  float* get_vertices() override;
  int get_vertices_size() override;

  float* vertices;
  int count;
};

class process_engine_impl final : public process_engine {
 public:
  // Where the engine finds the reconstruction instance; asked again for every
  // call. The default is the library's process-wide instance.
  using instance_provider = kvapi::Reconstruction* (*)();

  explicit process_engine_impl(instance_provider provider = &kvapi::Reconstruction::CreateInstance);
  ~process_engine_impl();
  process_engine_impl(const process_engine_impl&) = delete;
  process_engine_impl& operator=(const process_engine_impl&) = delete;

  points* depth_to_point_cloud(const depth_frame* depth, bool undistort, vt3_error& error) override;
  frameset* align_depth_to_rgb(const depth_frame* depth, const rgb_frame* rgb, int* width, int* height,
                               vt3_error& error) override;
  int apply_filter(uint16_t* depth, FilterType filter_type, int width, int height) override;
  int undistort(const uint16_t* in, int width, int height, uint16_t* out, bool depth) override;

  void get_reconstruction_version(std::string& version);
  // Returns the library's result; the size is remembered only when it took
  // the calibration.
  int init_reconstruction(int device_type, int stream_type, kvapi::CalibrationRecord record, int width,
                          int height);
  void set_distance_range(int min, int max);
  void set_flip_mode(int mode);
  void set_depth_filter_enable(bool on);
  // Reports the library's filter switch.
  void get_depth_filter_enable(bool* on);
  int set_filter_params(FilterType filter_type, float* values, int count);
  int get_filter_params(FilterType filter_type, float* values, int* count);

  // Size and device type of the last accepted init_reconstruction (0 before).
  int init_width() const;
  int init_height() const;

  mutable std::mutex mutex;

 private:
  kvapi::Reconstruction* library() const { return provider_(); }
  // Whether the library holds tables for a depth-grid image of this size.
  bool depth_size_loaded(int width, int height) const;
  // Whether it holds the colour-camera tables for an image of this size.
  bool color_size_loaded(int width, int height) const;
  // Why a depth and a colour frame of these sizes cannot be aligned
  // (alignment_refusal::none when they can); under mutex.
  enum class alignment_refusal : unsigned { none = 0, no_colour_calibration = 1, depth_size = 2, colour_size = 4,
                                            library = 8 };
  alignment_refusal alignment_refusal_for(int depth_width, int depth_height, int rgb_width, int rgb_height) const;
  // The caller's error for a refusal, and its log line the first time this
  // engine meets that reason; under mutex.
  void refuse_alignment(alignment_refusal why, int width, int height, vt3_error& error);

  instance_provider provider_;
  // Guarded by mutex.
  int init_width_ = 0;
  int init_height_ = 0;
  int init_device_type_ = 0;
  // Refusal reasons already logged (alignment_refusal bits).
  unsigned alignment_refusals_logged_ = 0;
};

}  // namespace vt3
