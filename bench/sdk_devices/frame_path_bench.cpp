// The first model's frame path on the capture thread: camera buffers of the
// simulated camera -> phase sub-frame assembly and 10-bit unpack -> infrared
// and depth from the reconstruction library -> delivery to the pipeline.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "context.h"
#include "cpu_ratio_reporter.h"
#include "devices_test_util.h"
#include "libvantrel3.h"
#include "mirel/sensor-mirel.h"

namespace {

using namespace vt3;

struct counting_sink : pipeline_callback {
  void on_depth_frame(const stream_buffer&) override { ++depth; }
  void on_rgb_frame(const stream_buffer&) override {}
  void on_raw_frame(const stream_buffer& b) override {
    ++raw;
    if (keep_raw) {
      const auto* data = static_cast<const uint16_t*>(b.data);
      last_raw.assign(data, data + static_cast<std::size_t>(b.profile->get_width()) * b.profile->get_height());
    }
  }
  void on_ir_frame(const stream_buffer&) override { ++ir; }
  int64_t depth = 0, ir = 0, raw = 0;
  bool keep_raw = false;
  std::vector<uint16_t> last_raw;
};

// A started sensor whose camera no longer delivers: the benchmark hands it the
// camera's own buffers instead.
struct rig {
  rig(sonixsim::model kind, int width, int height, bool raw_only) {
    platform::set_sleep_hook(&devices_test::instant_sleep);
    sonixsim::attach(devices_test::camera(kind));
    vt3_error error = VT3_ERROR_SUCCESS;
    ctx.reset(vt3_create_context(error));
    device* dev = ctx->query_device(error);
    s = dynamic_cast<sensor_mirel*>(dev->get_sensor(error));
    s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 0, error);
    cfg.reset(vt3_create_config(ctx.get(), error));
    cfg->enable_stream(VT3_STREAM_DEPTH, width, height, error);
    if (raw_only) {
      cfg->enable_stream(VT3_STREAM_RAW, width, height, error);
    } else {
      cfg->enable_stream(VT3_STREAM_IR, width, height, error);
    }
    s->start(&sink, cfg.get(), error);
    s->platform->stop();
    buffers = sonixsim::current_buffers();
    s->start_skip.store(0);
  }
  ~rig() {
    vt3_error error = VT3_ERROR_SUCCESS;
    s->stop(error);
    ctx.reset();
    sonixsim::detach();
  }
  std::unique_ptr<context> ctx;
  std::unique_ptr<config> cfg;
  sensor_mirel* s = nullptr;
  counting_sink sink;
  std::vector<std::vector<uint8_t>> buffers;
};

// One iteration: the buffers that complete one frame (a pair of sub-frames
// for the dual-frequency camera, one buffer for the single-frequency one).
void run(benchmark::State& state, sonixsim::model kind, int width, int height, bool raw_only) {
  cv::setNumThreads(1);
  rig r(kind, width, height, raw_only);
  // Fill all four sub-frames once.
  for (const auto& b : r.buffers) r.s->onframe(b.data(), static_cast<uint32_t>(b.size()), 0);
  size_t next = 0;
  const size_t per_frame = kind == sonixsim::model::dual ? 2 : 1;
  for (auto _ : state) {
    for (size_t i = 0; i < per_frame; ++i) {
      const auto& b = r.buffers[next];
      next = (next + 1) % r.buffers.size();
      r.s->onframe(b.data(), static_cast<uint32_t>(b.size()), 0);
    }
  }
  state.counters["frames"] = static_cast<double>(raw_only ? r.sink.raw : r.sink.depth);
  state.SetItemsProcessed(state.iterations());
}

// The baseline of the frame path: RawToDepth alone on a raw frame that the
// sensor assembled, with the library initialised by the same start (filter
// chain off, as in the frame path above).
void run_depth_alone(benchmark::State& state, sonixsim::model kind, int width, int height) {
  cv::setNumThreads(1);
  rig r(kind, width, height, true);
  r.sink.keep_raw = true;
  for (const auto& b : r.buffers) r.s->onframe(b.data(), static_cast<uint32_t>(b.size()), 0);
  const std::vector<uint16_t> raw = r.sink.last_raw;
  if (raw.empty()) {
    state.SkipWithError("no raw frame");
    return;
  }
  kvapi::Reconstruction* library = kvapi::Reconstruction::CreateInstance();
  for (auto _ : state) {
    uint16_t* depth = nullptr;
    library->RawToDepth(raw.data(), &depth, width, height);
    benchmark::DoNotOptimize(depth);
    delete[] depth;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DualDepthAlone320(benchmark::State& st) { run_depth_alone(st, sonixsim::model::dual, 320, 240); }
void BM_DualDepthAlone640(benchmark::State& st) { run_depth_alone(st, sonixsim::model::dual, 640, 480); }
void BM_SingleDepthAlone320(benchmark::State& st) { run_depth_alone(st, sonixsim::model::single, 320, 240); }

void BM_DualDepthIr320(benchmark::State& st) { run(st, sonixsim::model::dual, 320, 240, false); }
void BM_DualDepthIr640(benchmark::State& st) { run(st, sonixsim::model::dual, 640, 480, false); }
void BM_SingleDepthIr320(benchmark::State& st) { run(st, sonixsim::model::single, 320, 240, false); }
void BM_DualRawAssembly320(benchmark::State& st) { run(st, sonixsim::model::dual, 320, 240, true); }
void BM_DualRawAssembly640(benchmark::State& st) { run(st, sonixsim::model::dual, 640, 480, true); }

BENCHMARK(BM_DualDepthAlone320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DualDepthAlone640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleDepthAlone320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DualDepthIr320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DualDepthIr640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleDepthIr320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DualRawAssembly320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DualRawAssembly640)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each start initialises the library, which writes its calibration text
  // file into the working directory: a temporary one.
  devices_test::scoped_workdir dir;
  benchmark::Initialize(&argc, argv);
  kvbench::CpuRatioReporter reporter("Frame path against RawToDepth alone (target 1.15)",
                                     {{"BM_DualDepthIr640", "BM_DualDepthAlone640", ""},
                                      {"BM_DualDepthIr320", "BM_DualDepthAlone320", ""},
                                      {"BM_SingleDepthIr320", "BM_SingleDepthAlone320", ""}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
