// The pipeline and its frame pools.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include <tbb/cache_aligned_allocator.h>
#include <tbb/concurrent_queue.h>

#include "config.h"
#include "frames.h"

namespace vt3 {

// Four frames of one stream moving between the camera thread and the
// caller's thread. Every frame is in exactly one queue or held by one thread.
class frame_pool {
 public:
  static constexpr int kFrames = 4;
  // Emptiness checks of try_pop_ready before it gives up.
  static constexpr int kReadyPolls = 16;

  frame_pool() = default;
  ~frame_pool();
  frame_pool(const frame_pool&) = delete;
  frame_pool& operator=(const frame_pool&) = delete;

  // Four new frames for the profile into the free queue.
  void fill_pool(const stream_profile* profile);
  // Camera thread: a free frame, or the oldest ready one when none is free;
  // null when the pool holds no frame.
  frame* acquire_frame();
  void push_ready(frame* f);
  // Up to kReadyPolls checks without sleeping; null when nothing is ready.
  frame* try_pop_ready();
  void release_frame(frame* f);

  // Payload bytes (width x height x 2) of the frames of this pool.
  std::size_t payload_bytes() const { return payload_bytes_; }
  // Queue lengths; only meaningful while no other thread uses the pool.
  std::size_t free_count() const;
  std::size_t ready_count() const;

 private:
  using queue = tbb::concurrent_queue<frame*, tbb::cache_aligned_allocator<frame*>>;
  queue free_;
  queue ready_;
  std::mutex mutex_;
  std::size_t payload_bytes_ = 0;
};

// The pools of one running stream set.
struct frame_pools {
  explicit frame_pools(config_impl* cfg) : config(cfg) {}
  config_impl* config;
  frame_pool pools[VT3_STREAM_TABLE_SIZE];
};

class pipeline_impl : public pipeline, public pipeline_callback {
 public:
  explicit pipeline_impl(const context* ctx);
  ~pipeline_impl() override;
  pipeline_impl(const pipeline_impl&) = delete;
  pipeline_impl& operator=(const pipeline_impl&) = delete;

  void start(config* cfg, vt3_error& error) override;
  process_engine* get_process_engine(vt3_error& error) override;
  void stop(vt3_error& error) override;
  frameset* wait_for_frames(int timeout_ms, vt3_error& error) override;
  device* get_device(vt3_error& error) override;

  void on_depth_frame(const stream_buffer& buffer) override;
  void on_rgb_frame(const stream_buffer& buffer) override;
  void on_raw_frame(const stream_buffer& buffer) override;
  void on_ir_frame(const stream_buffer& buffer) override;

  config_impl* own_config() { return config_; }
  bool is_started() const { return started_; }
  // The pool of a stream while started (null otherwise); for inspection.
  frame_pool* pool(vt3_stream stream);

 private:
  sensor* first_sensor(vt3_error& error) const;
  void deliver(const stream_buffer& buffer);
  // Swaps the pools out and destroys them once no delivery uses them.
  void release_pools();

  const context* context_;
  config_impl* config_;
  // Read by the camera thread, swapped by the caller's thread.
  std::atomic<frame_pools*> pools_{nullptr};
  // Deliveries (and frame takers) currently using the pools, counted by the
  // parity of the epoch they started in. Releasing the pools flips the epoch
  // and waits for the old parity only, so a camera that delivers back to
  // back cannot keep the release waiting.
  std::atomic<unsigned> epoch_{0};
  std::atomic<int> users_[2] = {{0}, {0}};
  bool started_ = false;
};

// The two camera models stream the same way.
class pipeline_mirel final : public pipeline_impl {
 public:
  using pipeline_impl::pipeline_impl;
};

class pipeline_osken final : public pipeline_impl {
 public:
  using pipeline_impl::pipeline_impl;
};

}  // namespace vt3
