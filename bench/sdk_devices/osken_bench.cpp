// The second model's frame path on the capture thread:
// - Mjpeg2Yuyv of 1920x1080 images padded with empty refinement scans, each
//   another pass over the image's blocks: the time grows up to the decoder's
//   work budget (four sequential passes) and no further; arithmetic-coded
//   images are refused from their headers;
// - Mjpeg2Yuyv of a 1920x1080 JPEG (4:2:2 as the camera sends it, and
//   4:2:0) against TurboJPEG's own tjDecompress2 of the same image with the
//   same fast DCT and the same (libjpeg's default, smooth) chroma upsampling:
//   the baseline, in the same run, with the CPU-time ratio printed at the end
//   (target 1.3);
// - onframe for depth + infrared 640x480 without colour: allocations and
//   copies per frame (both must be zero: the images go to the pipeline
//   straight from the camera's buffer), and the same with a colour block.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <turbojpeg.h>

#include "config.h"
#include "context.h"
#include "cpu_ratio_reporter.h"
#include "fake_camera_object.h"
#include "jpeg_test_util.h"
#include "osken/mjpeg-decoder.h"
#include "osken/sensor-osken-depth.h"
#include "scoped_work_dir.h"
#include "sdk_fakes.h"
#include "uvc-camera-protocol.h"
// Last: it defines the allocation functions the headers above declare.
#include "allocation_counter.h"

namespace {

using namespace vt3;
namespace wire = vt3::platform::osken;

constexpr int kColourWidth = 1920;
constexpr int kColourHeight = 1080;

// A camera-like colour image (Y, Cb, Cr): smooth shading with fine texture
// and edges.
std::vector<uint8_t> scene_ycbcr(int width, int height) {
  std::mt19937 rng(3);
  std::vector<uint8_t> ycbcr(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool box = x > width / 3 && x < 2 * width / 3 && y > height / 4 && y < 3 * height / 4;
      uint8_t* p = &ycbcr[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>((box ? 150 : 70) + (x + y) % 32 + rng() % 8);
      p[1] = static_cast<uint8_t>(box ? 100 : 130);
      p[2] = static_cast<uint8_t>(box ? 170 : 120);
    }
  }
  return ycbcr;
}

// The scene as a camera sends it: chroma_v 1 gives 4:2:2, 2 gives 4:2:0.
std::vector<uint8_t> scene_jpeg(int width, int height, int chroma_v) {
  jpegtest::encoding how;
  how.chroma_v = chroma_v;
  how.quality = 90;
  return jpegtest::encode(width, height, scene_ycbcr(width, height), how);
}

const std::vector<uint8_t>& colour_jpeg(int chroma_v = 1) {
  static const std::vector<uint8_t> four_two_two = scene_jpeg(kColourWidth, kColourHeight, 1);
  static const std::vector<uint8_t> four_two_zero = scene_jpeg(kColourWidth, kColourHeight, 2);
  return chroma_v == 2 ? four_two_zero : four_two_two;
}

// Argument: chroma_v of the image (1: 4:2:2, 2: 4:2:0).
void BM_Mjpeg2Yuyv1080p(benchmark::State& state) {
  const std::vector<uint8_t>& jpeg = colour_jpeg(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(static_cast<size_t>(kColourWidth) * kColourHeight * 2);
  for (auto _ : state) {
    const bool ok = Mjpeg2Yuyv(kColourWidth, kColourHeight, out.data(), jpeg.data(),
                               static_cast<uint32_t>(jpeg.size()));
    if (!ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_Mjpeg2Yuyv1080p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Standard output and error sent to /dev/null while it lives: a refused
// image prints the decoder's lines, and libjpeg warns of a bogus
// progression once per image.
class quiet_console {
 public:
  quiet_console() {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      saved_[fd - STDOUT_FILENO] = ::dup(fd);
      if (null >= 0) ::dup2(null, fd);
    }
    if (null >= 0) ::close(null);
  }
  ~quiet_console() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (saved_[fd - STDOUT_FILENO] < 0) continue;
      ::dup2(saved_[fd - STDOUT_FILENO], fd);
      ::close(saved_[fd - STDOUT_FILENO]);
    }
  }
  quiet_console(const quiet_console&) = delete;
  quiet_console& operator=(const quiet_console&) = delete;

 private:
  int saved_[2] = {-1, -1};
};

// Images of four scans at half precision (jpegtest::scans::halved), then
// empty refinement scans. First argument: 0 the camera-like scene, 1 noise
// (every coefficient set: each refinement reads a bit for most of them),
// both Huffman-coded; 2 the scene and 3 the noise arithmetic-coded. Second:
// the refinements of the luma AC band; third: of the DC. The
// budget admits five luma AC refinements or 13 DC ones, not six or 14; the
// "decoded" counter says what happened.
void BM_Mjpeg2Yuyv1080pPadded(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<uint8_t> ycbcr;
  if (kind % 2 == 0) {
    ycbcr = scene_ycbcr(kColourWidth, kColourHeight);
  } else {
    std::mt19937 rng(5);
    ycbcr.resize(static_cast<size_t>(kColourWidth) * kColourHeight * 3);
    for (auto& v : ycbcr) v = static_cast<uint8_t>(rng());
  }
  jpegtest::encoding how;
  how.quality = 90;
  how.layout = jpegtest::scans::halved;
  how.arithmetic = kind >= 2;
  std::vector<uint8_t> jpeg = jpegtest::encode(kColourWidth, kColourHeight, ycbcr, how);
  jpeg = jpegtest::with_refinements(jpeg, static_cast<int>(state.range(1)), jpegtest::refinement::ac_band);
  if (state.range(2) > 0)
    jpeg = jpegtest::with_refinements(jpeg, static_cast<int>(state.range(2)), jpegtest::refinement::dc);
  std::vector<uint8_t> out(static_cast<size_t>(kColourWidth) * kColourHeight * 2);
  bool ok = false;
  {
    quiet_console quiet;
    for (auto _ : state) {
      ok = Mjpeg2Yuyv(kColourWidth, kColourHeight, out.data(), jpeg.data(), static_cast<uint32_t>(jpeg.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
  state.counters["decoded"] = ok ? 1 : 0;
}
BENCHMARK(BM_Mjpeg2Yuyv1080pPadded)
    ->Args({0, 0, 0})
    ->Args({0, 5, 0})
    ->Args({0, 6, 0})
    ->Args({0, 496, 0})
    ->Args({0, 0, 13})
    ->Args({0, 0, 14})
    ->Args({0, 0, 496})
    ->Args({1, 0, 0})
    ->Args({1, 5, 0})
    ->Args({1, 6, 0})
    ->Args({1, 0, 13})
    ->Args({1, 60, 0})
    ->Args({2, 0, 0})
    ->Args({2, 496, 0})
    ->Args({3, 496, 0})
    ->Unit(benchmark::kMillisecond);

// TurboJPEG's own decode of the same image to packed RGB, with its default
// (smooth) upsampling, as the decoder: with the same fast DCT (second
// argument 0) and with its default DCT (1). First argument: chroma_v.
void BM_TjDecompress2_1080p(benchmark::State& state) {
  const std::vector<uint8_t>& jpeg = colour_jpeg(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(static_cast<size_t>(kColourWidth) * kColourHeight * 3);
  tjhandle tj = tjInitDecompress();
  const int flags = state.range(1) == 0 ? TJFLAG_FASTDCT : 0;
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.data(), kColourWidth, 0,
                      kColourHeight, TJPF_RGB, flags) != 0) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TjDecompress2_1080p)->Args({1, 0})->Args({1, 1})->Args({2, 0})->Unit(benchmark::kMillisecond);

// Counts deliveries and the ones whose data do not point into the camera's
// buffer (a copy somewhere on the way).
struct counting_sink : pipeline_callback {
  void on_depth_frame(const stream_buffer& b) override { note(b); }
  void on_rgb_frame(const stream_buffer&) override { ++colour; }
  void on_raw_frame(const stream_buffer& b) override { note(b); }
  void on_ir_frame(const stream_buffer& b) override { note(b); }
  void note(const stream_buffer& b) {
    ++images;
    const auto* p = static_cast<const uint8_t*>(b.data);
    if (p < frame_begin || p >= frame_end) ++copies;
  }
  const uint8_t* frame_begin = nullptr;
  const uint8_t* frame_end = nullptr;
  long long images = 0, copies = 0, colour = 0;
};

ParamentsCalib bench_calibration() {
  ParamentsCalib c;
  c.set_serialnumber("OSKBENCH");
  c.mutable_cameramatrix()->set_fx(520);
  c.mutable_cameramatrix()->set_fy(520);
  c.mutable_cameramatrix()->set_cx(319.5);
  c.mutable_cameramatrix()->set_cy(239.5);
  for (float v : {1400.f, 1400.f, 959.5f, 539.5f, 0.f, 0.f, 0.f, 0.f, 0.f}) c.add_otheroffset1(v);
  return c;
}

void run_onframe(benchmark::State& state, bool with_colour) {
  kvtest::ScopedWorkDir dir("vt3-osken-bench");  // the library writes its calibration text here
  vt3test::fake_camera_object cam;
  cam.device_type = 2;
  cam.calib_depth_640_480 = bench_calibration();
  sensor_osken_depth s(&cam, nullptr);
  vt3_error error = VT3_ERROR_SUCCESS;
  s.init(error);
  std::unique_ptr<context_impl> ctx(vt3test::make_context(&s, 0));
  config_impl cfg(ctx.get());
  cfg.enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  cfg.enable_stream(VT3_STREAM_IR, 640, 480, error);
  if (with_colour) cfg.enable_stream(VT3_STREAM_RGB, kColourWidth, kColourHeight, error);
  counting_sink sink;
  s.start(&sink, &cfg, error);
  s.start_skip.store(0);

  std::vector<uint8_t> frame(640 * 480 * 4, 0x11);
  if (with_colour) {
    const std::vector<uint8_t>& jpeg = colour_jpeg();
    const size_t c = frame.size();
    frame.resize(c + wire::kColourOverheadBytes + jpeg.size());
    kvcommon::store_le32(static_cast<uint32_t>(jpeg.size()), &frame[c]);
    std::memcpy(&frame[c + wire::kColourLengthBytes], jpeg.data(), jpeg.size());
    kvcommon::store_le32(static_cast<uint32_t>(jpeg.size()), &frame[c + wire::kColourLengthBytes + jpeg.size()]);
  }
  sink.frame_begin = frame.data();
  sink.frame_end = frame.data() + frame.size();
  // One frame outside the count: the colour buffer is made on the first.
  cam.deliver(frame);
  kvtest::g_allocations = 0;
  long long frames = 0;
  {
    kvtest::counting_scope counting;
    for (auto _ : state) {
      cam.deliver(frame);
      ++frames;
    }
  }
  s.stop(error);
  state.SetItemsProcessed(frames);
  state.counters["allocs/frame"] = static_cast<double>(kvtest::g_allocations.load()) / static_cast<double>(frames);
  state.counters["copies/frame"] = static_cast<double>(sink.copies) / static_cast<double>(frames);
  state.counters["images/frame"] = static_cast<double>(sink.images) / static_cast<double>(frames + 1);
  if (with_colour) state.counters["colour/frame"] = static_cast<double>(sink.colour) / static_cast<double>(frames + 1);
}

void BM_OnframeDepthIr640(benchmark::State& state) { run_onframe(state, false); }
void BM_OnframeDepthIr640Colour1080p(benchmark::State& state) { run_onframe(state, true); }
BENCHMARK(BM_OnframeDepthIr640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OnframeDepthIr640Colour1080p)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kvbench::CpuRatioReporter reporter(
      "MJPEG decode against tjDecompress2 (same DCT and upsampling) and padded images against a sound one",
      {{"BM_Mjpeg2Yuyv1080p/1", "BM_TjDecompress2_1080p/1/0", "4:2:2 (target 1.3)"},
       {"BM_Mjpeg2Yuyv1080p/2", "BM_TjDecompress2_1080p/2/0", "4:2:0 (target 1.3)"},
       {"BM_Mjpeg2Yuyv1080pPadded/0/5/0", "BM_Mjpeg2Yuyv1080p/1", "scene, the most refinements admitted"},
       {"BM_Mjpeg2Yuyv1080pPadded/1/5/0", "BM_Mjpeg2Yuyv1080p/1", "noise, the most refinements admitted"},
       {"BM_Mjpeg2Yuyv1080pPadded/1/0/13", "BM_Mjpeg2Yuyv1080p/1", "noise, the most DC refinements admitted"},
       {"BM_Mjpeg2Yuyv1080pPadded/0/496/0", "BM_Mjpeg2Yuyv1080p/1", "scene, 496 refinements"},
       {"BM_Mjpeg2Yuyv1080pPadded/3/496/0", "BM_Mjpeg2Yuyv1080p/1", "noise, arithmetic, 496 refinements"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
