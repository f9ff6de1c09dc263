// Camera callback -> wait_for_frames at 640x480 depth + infrared: framesets
// per second, and heap allocations made on the camera thread per image.
//
// Allocations are counted on the camera side only (allocation_counter.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "pipeline.h"
#include "sdk_fakes.h"
// Last: it defines the allocation functions the headers above declare.
#include "allocation_counter.h"

using kvtest::t_counting;
std::atomic<long long>& g_camera_allocations = kvtest::g_allocations;

using namespace vt3;

namespace {

struct rig {
  rig() {
    ctx.reset(vt3test::make_context(&sensor, 1));
    pipe = vt3_create_pipeline(ctx.get(), error);
    std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
    cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
    cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
    pipe->start(cfg.get(), error);
    auto* own = static_cast<pipeline_impl*>(pipe)->own_config();
    depth_profile = own->get_profile(VT3_STREAM_DEPTH);
    ir_profile = own->get_profile(VT3_STREAM_IR);
  }
  ~rig() { pipe->stop(error); }

  vt3test::fake_sensor sensor{2};
  std::unique_ptr<context_impl> ctx;
  pipeline* pipe = nullptr;
  const stream_profile* depth_profile = nullptr;
  const stream_profile* ir_profile = nullptr;
  vt3_error error = VT3_ERROR_SUCCESS;
  std::vector<uint16_t> depth = std::vector<uint16_t>(640 * 480, 1000);
  std::vector<uint16_t> ir = std::vector<uint16_t>(640 * 480, 300);
};

// A camera thread delivering depth and infrared as fast as it can; the
// benchmark thread takes complete framesets.
void BM_CameraToWaitForFrames(benchmark::State& state) {
  rig r;
  std::atomic<bool> quit{false};
  std::atomic<long long> images{0};
  g_camera_allocations = 0;
  std::thread camera([&] {
    t_counting = true;
    long long n = 0;
    while (!quit.load(std::memory_order_relaxed)) {
      r.sensor.deliver(r.depth_profile, r.depth.data());
      r.sensor.deliver(r.ir_profile, r.ir.data());
      n += 2;
    }
    t_counting = false;
    images = n;
  });
  long long framesets = 0;
  for (auto _ : state) {
    while (true) {
      std::unique_ptr<frameset> set(r.pipe->wait_for_frames(15000, r.error));
      if (set->get_depth_frame() != nullptr && set->get_ir_frame() != nullptr) {
        benchmark::DoNotOptimize(set->get_depth_frame()->get_data());
        break;
      }
    }
    ++framesets;
  }
  quit = true;
  camera.join();
  state.SetItemsProcessed(framesets);
  state.counters["framesets/s"] = benchmark::Counter(static_cast<double>(framesets), benchmark::Counter::kIsRate);
  state.counters["camera_images"] = static_cast<double>(images.load());
  state.counters["camera_allocs/image"] =
      images.load() > 0 ? static_cast<double>(g_camera_allocations.load()) / static_cast<double>(images.load()) : 0;
}
BENCHMARK(BM_CameraToWaitForFrames)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One thread: deliver depth + infrared, then take the frameset. The camera
// half is counted for allocations.
void BM_DeliverThenWait(benchmark::State& state) {
  rig r;
  g_camera_allocations = 0;
  long long images = 0;
  for (auto _ : state) {
    t_counting = true;
    r.sensor.deliver(r.depth_profile, r.depth.data());
    r.sensor.deliver(r.ir_profile, r.ir.data());
    t_counting = false;
    images += 2;
    std::unique_ptr<frameset> set(r.pipe->wait_for_frames(15000, r.error));
    benchmark::DoNotOptimize(set->get_ir_frame());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["camera_allocs/image"] =
      images > 0 ? static_cast<double>(g_camera_allocations.load()) / static_cast<double>(images) : 0;
}
BENCHMARK(BM_DeliverThenWait)->Unit(benchmark::kMicrosecond);

// The camera side alone with no reader: every image recycles the oldest
// ready frame.
void BM_CameraDeliverOnly(benchmark::State& state) {
  rig r;
  g_camera_allocations = 0;
  long long images = 0;
  t_counting = true;
  for (auto _ : state) {
    r.sensor.deliver(r.depth_profile, r.depth.data());
    r.sensor.deliver(r.ir_profile, r.ir.data());
    images += 2;
  }
  t_counting = false;
  state.SetItemsProcessed(images);
  state.counters["camera_allocs/image"] =
      images > 0 ? static_cast<double>(g_camera_allocations.load()) / static_cast<double>(images) : 0;
}
BENCHMARK(BM_CameraDeliverOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
