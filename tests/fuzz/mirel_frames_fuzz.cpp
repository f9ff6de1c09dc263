// The first model's raw frame assembly: camera buffers of any size and phase
// id into a started sensor (depth and infrared enabled at 320x240), which
// unpacks them and runs the depth and infrared conversions on whatever
// samples they hold. Built twice: the dual-frequency sensor, and with
// KV_FUZZ_SINGLE the single-frequency one.
//
// Input: up to 8 buffers, each: phase id choice u8 (0-3: the ids of
// kPhaseSubFrames, 16, 27, 272, 283; otherwise the next u16), size choice
// u8 (0: one sub-frame or frame; 1: shorter by the next u16; 2: longer by
// the next u16; 3: the next u16 bytes), content pattern (blob, repeated
// over the buffer).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "context.h"
#include "fuzz_input.h"
#include "kvcommon/raw_phase_frame.h"
#include "libvantrel3.h"
#include "mirel/sensor-mirel.h"
#include "platform_sleep.h"
#include "scoped_work_dir.h"
#include "sonixcam_sim.h"

namespace {

#ifdef KV_FUZZ_SINGLE
constexpr bool kDual = false;
#else
constexpr bool kDual = true;
#endif
constexpr int kDepthWidth = 320, kDepthHeight = 240;
// One camera buffer: a phase sub-frame (dual) or a whole raw frame (single),
// 2w x 2h packed samples.
constexpr size_t kBufferBytes =
    kvcommon::rawframe::SubImageSamples(kDepthWidth, kDepthHeight) * kvcommon::rawframe::kPackedSampleBytes;

struct null_sink : vt3::pipeline_callback {
  void on_depth_frame(const vt3::stream_buffer&) override {}
  void on_rgb_frame(const vt3::stream_buffer&) override {}
  void on_raw_frame(const vt3::stream_buffer&) override {}
  void on_ir_frame(const vt3::stream_buffer&) override {}
};

void no_sleep(uint32_t) {}

vt3::context* g_context = nullptr;
vt3::config* g_config = nullptr;
vt3::sensor_mirel* g_sensor = nullptr;
null_sink g_sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vt3;
  // The sensor writes its calibration cache into the working directory: a
  // fresh one for the run, removed when the fuzzer exits.
  static const kvtest::ScopedWorkDir dir("kvfuzz-mirel");
  vt3::platform::set_sleep_hook(&no_sleep);
  sonixsim::camera_config camera;
  camera.kind = kDual ? sonixsim::model::dual : sonixsim::model::single;
  sonixsim::attach(camera);
  vt3_error error = VT3_ERROR_SUCCESS;
  g_context = vt3_create_context(error);
  vt3::device* dev = g_context ? g_context->query_device(error) : nullptr;
  g_sensor = dev ? dynamic_cast<vt3::sensor_mirel*>(dev->get_sensor(error)) : nullptr;
  g_config = g_sensor ? vt3_create_config(g_context, error) : nullptr;
  if (g_config == nullptr) std::abort();
  g_config->enable_stream(VT3_STREAM_DEPTH, kDepthWidth, kDepthHeight, error);
  g_config->enable_stream(VT3_STREAM_IR, kDepthWidth, kDepthHeight, error);
  g_sensor->start(&g_sink, g_config, error);
  if (error != VT3_ERROR_SUCCESS) std::abort();
  g_sensor->platform->stop();  // only the fuzzer delivers from now on
  g_sensor->start_skip.store(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(data, size);
  for (int b = 0; b < 8 && !in.empty(); ++b) {
    const uint8_t id_choice = in.u8();
    const uint16_t phase_id = id_choice < 4 ? kvcommon::rawframe::kPhaseSubFrames[id_choice].id : in.u16();
    size_t bytes = kBufferBytes;
    switch (in.u8() % 4) {
      case 1: bytes -= 1 + in.u16() % kBufferBytes; break;
      case 2: bytes += in.u16(); break;
      case 3: bytes = in.u16(); break;
      default: break;
    }
    std::vector<uint8_t> buffer = kvfuzz::tile(in.blob(), bytes);
    if (kDual && buffer.size() >= kvcommon::rawframe::kPhaseIdEnd) {
      kvcommon::rawframe::WritePhaseId(phase_id, buffer.data());
    }
    g_sensor->onframe(buffer.empty() ? nullptr : buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
  }
  return 0;
}
