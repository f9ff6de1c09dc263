// The UVC host layer's payload path on the event thread: the payloads of one
// 640x480 YUYV frame, as an isochronous camera sends them (a 12-byte header
// with PTS and SCR, then 3060 data bytes; end of frame on the last), through
// uvc_process_payload into the stream's frame buffer, against a plain copy of
// the same data bytes (the one copy the path has to make).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "cpu_ratio_reporter.h"
#include "uvc.h"

namespace {

constexpr size_t kFrameBytes = 640 * 480 * 2;
constexpr size_t kPayloadBytes = 3072;
constexpr size_t kHeaderBytes = UVC_PAYLOAD_HEADER_FIXED_BYTES + UVC_PAYLOAD_PTS_BYTES + UVC_PAYLOAD_SCR_BYTES;

// Payloads of one frame with the given frame id.
std::vector<std::vector<uint8_t>> frame_payloads(int fid) {
  std::vector<std::vector<uint8_t>> out;
  const size_t chunk = kPayloadBytes - kHeaderBytes;
  for (size_t pos = 0; pos < kFrameBytes; pos += chunk) {
    const size_t n = pos + chunk <= kFrameBytes ? chunk : kFrameBytes - pos;
    const bool last = pos + n == kFrameBytes;
    std::vector<uint8_t> p(kHeaderBytes + n, uint8_t(pos));
    p[0] = uint8_t(kHeaderBytes);
    p[1] = uint8_t(UVC_STREAM_EOH | UVC_STREAM_SCR | UVC_STREAM_PTS | (fid & UVC_STREAM_FID) |
                   (last ? UVC_STREAM_EOF : 0));
    std::memset(p.data() + UVC_PAYLOAD_HEADER_FIXED_BYTES, 0, kHeaderBytes - UVC_PAYLOAD_HEADER_FIXED_BYTES);
    out.push_back(std::move(p));
  }
  return out;
}

// A stream handle as an opened stream has it, without a device behind it: the
// payload path reads only the handle's quirk flag, the buffers and the
// estimator state.
struct bare_stream {
  bare_stream() {
    handle.devh = &devh;
    handle.clock.est_freq = 48000000;
    handle.clock.packets_per_transfer = 32;
    handle.cur_ctrl.dwFrameInterval = 333333;
    handle.outbuf.allocate(UVC_MAX_FRAME_BYTES);
    handle.holdbuf.allocate(UVC_MAX_FRAME_BYTES);
  }
  uvc_device_handle devh{};
  uvc_stream_handle handle{};
};

void BM_CopyFrameData640(benchmark::State& state) {
  const auto payloads = frame_payloads(0);
  std::vector<uint8_t> frame(kFrameBytes);
  for (auto _ : state) {
    size_t at = 0;
    for (const auto& p : payloads) {
      std::memcpy(frame.data() + at, p.data() + kHeaderBytes, p.size() - kHeaderBytes);
      at += p.size() - kHeaderBytes;
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

void BM_ProcessPayloads640(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> frames[2] = {frame_payloads(0), frame_payloads(1)};
  bare_stream stream;
  int fid = 0;
  for (auto _ : state) {
    for (const auto& p : frames[fid]) uvc_process_payload(&stream.handle, p.data(), p.size(), 0);
    fid ^= 1;
    benchmark::DoNotOptimize(stream.handle.holdbuf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

BENCHMARK(BM_CopyFrameData640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessPayloads640)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kvbench::CpuRatioReporter reporter("UVC payload path against the plain copy of its data",
                                     {{"BM_ProcessPayloads640", "BM_CopyFrameData640", ""}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
