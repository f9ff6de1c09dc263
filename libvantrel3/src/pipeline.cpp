// Pipeline: frame pools between the camera thread and the caller's thread.
#include "pipeline.h"

#include <cstring>
#include <thread>

namespace vt3 {

// --- frame_pool ------------------------------------------------------------

frame_pool::~frame_pool() {
  frame* f = nullptr;
  while (free_.try_pop(f)) delete f;
  while (ready_.try_pop(f)) delete f;
}

void frame_pool::fill_pool(const stream_profile* profile) {
  if (profile == nullptr) return;
  payload_bytes_ = frame_payload_bytes(profile->get_width(), profile->get_height());
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < kFrames; ++i) {
    frame* f = create_frame(profile);
    if (f != nullptr) free_.push(f);
  }
}

frame* frame_pool::acquire_frame() {
  std::lock_guard<std::mutex> lock(mutex_);
  frame* f = nullptr;
  if (free_.empty()) {
    // Recycle the oldest ready image.
    frame* oldest = try_pop_ready();
    if (oldest != nullptr) free_.push(oldest);
  }
  if (!free_.try_pop(f)) return nullptr;
  return f;
}

void frame_pool::push_ready(frame* f) {
  if (f != nullptr) ready_.push(f);
}

frame* frame_pool::try_pop_ready() {
  for (int i = 0; i < kReadyPolls; ++i) {
    if (!ready_.empty()) {
      frame* f = nullptr;
      return ready_.try_pop(f) ? f : nullptr;
    }
  }
  return nullptr;
}

void frame_pool::release_frame(frame* f) {
  if (f == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push(f);
}

std::size_t frame_pool::free_count() const {
  const std::ptrdiff_t n = free_.unsafe_size();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t frame_pool::ready_count() const {
  const std::ptrdiff_t n = ready_.unsafe_size();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// --- pipeline_impl ---------------------------------------------------------

namespace {

// Holds the pools against release while a delivery or a frame taker uses them.
// A user counts itself under the parity of the current epoch and keeps that
// count only if the epoch did not move meanwhile; otherwise a release that
// began in between could wait on the other parity and free pools this user
// then loads. With the count confirmed, the first release after it waits for
// this user, and later releases only run after that one.
class pools_use {
 public:
  pools_use(std::atomic<unsigned>& epoch, std::atomic<int> (&users)[2], std::atomic<frame_pools*>& pools)
      : users_(register_user(epoch, users)) {
    pools_ = pools.load(std::memory_order_seq_cst);
  }
  ~pools_use() { users_.fetch_sub(1, std::memory_order_seq_cst); }
  pools_use(const pools_use&) = delete;
  pools_use& operator=(const pools_use&) = delete;
  frame_pools* get() const { return pools_; }

 private:
  static std::atomic<int>& register_user(std::atomic<unsigned>& epoch, std::atomic<int> (&users)[2]) {
    for (;;) {
      const unsigned seen = epoch.load(std::memory_order_seq_cst);
      std::atomic<int>& count = users[seen & 1u];
      count.fetch_add(1, std::memory_order_seq_cst);
      if (epoch.load(std::memory_order_seq_cst) == seen) return count;
      count.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  std::atomic<int>& users_;
  frame_pools* pools_;
};

}  // namespace

pipeline_impl::pipeline_impl(const context* ctx) : context_(ctx), config_(new config_impl(ctx)) {}

pipeline_impl::~pipeline_impl() {
  if (started_) {
    vt3_error error = VT3_ERROR_SUCCESS;
    if (sensor* s = first_sensor(error)) s->stop(error);
    started_ = false;
  }
  release_pools();
  delete config_;
}

sensor* pipeline_impl::first_sensor(vt3_error& error) const {
  if (context_ == nullptr) return nullptr;
  device_info* info = context_->get_device_info(error);
  if (info == nullptr) return nullptr;
  device* dev = info->get_device(error);
  if (dev == nullptr) return nullptr;
  return dev->get_sensor(error);
}

// Runs on the application's thread only (stop, start, destruction), so releases
// never overlap one another.
void pipeline_impl::release_pools() {
  frame_pools* old = pools_.exchange(nullptr, std::memory_order_seq_cst);
  if (old == nullptr) return;
  // Users that start from now on count under the new parity and find no
  // pools. A user that counted under the old parity may hold the old
  // pointer: wait until every such user has finished its copy.
  const unsigned previous = epoch_.fetch_add(1, std::memory_order_seq_cst);
  while (users_[previous & 1u].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  delete old;
}

void pipeline_impl::start(config* cfg, vt3_error& error) {
  const config_impl* given = dynamic_cast<const config_impl*>(cfg);
  if (given == nullptr) {
    // Null or a configuration the SDK did not make.
    error = VT3_ERROR_INVALID_INSTANCE;
    return;
  }
  if (pools_.load(std::memory_order_seq_cst) != nullptr) {
    vt3_error own_error = VT3_ERROR_SUCCESS;
    stop(own_error);
  }
  config_->copy_profiles_from(*given);

  auto* fresh = new frame_pools(config_);
  for (vt3_stream s : {VT3_STREAM_IR, VT3_STREAM_DEPTH, VT3_STREAM_RGB, VT3_STREAM_RAW}) {
    const stream_profile_impl* profile = config_->get_profile(s);
    if (profile->enable()) fresh->pools[s].fill_pool(profile);
  }
  pools_.store(fresh, std::memory_order_seq_cst);

  if (sensor* s = first_sensor(error)) s->start(this, config_, error);
  started_ = true;
}

process_engine* pipeline_impl::get_process_engine(vt3_error& error) {
  sensor* s = first_sensor(error);
  return s != nullptr ? s->get_process_engine() : nullptr;
}

void pipeline_impl::stop(vt3_error& error) {
  if (sensor* s = first_sensor(error)) s->stop(error);
  started_ = false;
  release_pools();
}

frameset* pipeline_impl::wait_for_frames(int /*timeout_ms*/, vt3_error& error) {
  pools_use use(epoch_, users_, pools_);
  frame_pools* pools = use.get();
  if (pools == nullptr) {
    error = VT3_ERROR_INVALID_INSTANCE;
    return nullptr;
  }
  auto* set = new frameset_impl();
  for (vt3_stream s : {VT3_STREAM_DEPTH, VT3_STREAM_RGB, VT3_STREAM_IR, VT3_STREAM_RAW}) {
    if (!config_->get_profile(s)->enable()) continue;
    frame_pool& pool = pools->pools[s];
    frame* pooled = pool.try_pop_ready();
    if (pooled == nullptr) continue;
    frame* fresh = nullptr;
    try {
      // The profile as it is now, with the intrinsics the sensor has set.
      const stream_profile_impl profile = config_->copy_profile(s);
      fresh = create_frame(&profile);
    } catch (...) {
      pool.release_frame(pooled);
      delete set;
      throw;
    }
    if (fresh != nullptr) {
      std::size_t bytes = frame_payload_bytes(pooled->get_width(), pooled->get_height());
      const std::size_t room = frame_payload_bytes(fresh->get_width(), fresh->get_height());
      if (bytes > room) bytes = room;
      std::memcpy(fresh->get_data(), pooled->get_data(), bytes);
    }
    pool.release_frame(pooled);
    set->put(fresh);
  }
  return set;
}

device* pipeline_impl::get_device(vt3_error& error) {
  if (context_ == nullptr) return nullptr;
  device_info* info = context_->get_device_info(error);
  return info != nullptr ? info->get_device(error) : nullptr;
}

frame_pool* pipeline_impl::pool(vt3_stream stream) {
  frame_pools* pools = pools_.load(std::memory_order_seq_cst);
  const int index = static_cast<int>(stream);
  if (pools == nullptr || index <= 0 || index >= VT3_STREAM_TABLE_SIZE) return nullptr;
  return &pools->pools[index];
}

void pipeline_impl::deliver(const stream_buffer& buffer) {
  pools_use use(epoch_, users_, pools_);
  frame_pools* pools = use.get();
  if (pools == nullptr) return;  // not started, or stopped: drop
  if (buffer.profile == nullptr || buffer.data == nullptr) return;
  const int index = static_cast<int>(buffer.profile->get_stream());
  if (index <= 0 || index >= VT3_STREAM_TABLE_SIZE) return;
  frame_pool& pool = pools->pools[index];
  const std::size_t bytes = frame_payload_bytes(buffer.profile->get_width(), buffer.profile->get_height());
  frame* f = pool.acquire_frame();
  if (f == nullptr) return;  // stream not enabled at start
  if (bytes != pool.payload_bytes()) {
    // An image of another size than the frames made at start (a size change
    // in flight): dropped rather than overrunning or half-filling the frame.
    pool.release_frame(f);
    return;
  }
  std::memcpy(f->get_data(), buffer.data, bytes);
  pool.push_ready(f);
}

void pipeline_impl::on_depth_frame(const stream_buffer& buffer) { deliver(buffer); }
void pipeline_impl::on_rgb_frame(const stream_buffer& buffer) { deliver(buffer); }
void pipeline_impl::on_raw_frame(const stream_buffer& buffer) { deliver(buffer); }
void pipeline_impl::on_ir_frame(const stream_buffer& buffer) { deliver(buffer); }

}  // namespace vt3
