// Speed of the frame path: raw phase frame to depth (dual and single
// frequency, filter chain on and off), infrared, point cloud and each depth
// filter, on one thread, next to a baseline that only streams the same bytes
// (reads the raw frame, writes a depth image).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ReconstructionImpl.h"
#include "cpu_ratio_reporter.h"
#include "kvcommon/raw_phase_frame.h"
#include "kvsim/scene.h"
#include "kvsim/tof_encoder.h"
#include "scoped_work_dir.h"

namespace {

struct Setup {
  int device, mode, width, height;
  float fx;
  bool calibrated = false;  // wiggling, fitting and temperature corrections in use
};

// An initialised library and an encoded floor-and-box frame for one mode.
struct Fixture {
  kvapi::ReconstructionImpl impl;
  std::vector<uint16_t> raw;
  std::vector<uint16_t> depth;  // the rendered scene
  int width = 0, height = 0;

  explicit Fixture(const Setup& s) : width(s.width), height(s.height) {
    const float k = s.width / 640.f;
    kvapi::IntrinsicsRecord in;
    in.fx = s.fx * k;
    in.fy = s.fx * k;
    in.cx = 331.5f * k;
    in.cy = 235.25f * k;
    in.width = s.width;
    in.height = s.height;
    kvapi::CalibrationRecord cal = kvsim::make_neutral_calibration(s.device, in);
    if (s.calibrated) {
      // As a real camera's record: a periodic wiggling error, a fitting
      // surface and the built-in temperature model.
      cal.wigglingError80Count = cal.wigglingError100Count = 94;
      for (int k = 0; k < 94; ++k) {
        cal.wigglingError80[k] = 3.f * std::sin(k * 0.0668f);
        cal.wigglingError100[k] = 2.f * std::cos(k * 0.0668f);
      }
      const float fit[6] = {0.02f, 0.01f, -0.015f, 0.001f, 0.0005f, -0.001f};
      std::copy(fit, fit + 6, cal.fitting80);
      std::copy(fit, fit + 6, cal.fitting100);
      cal.tempOffset80[0] = cal.tempOffset100[0] = 0;
    }
    if (impl.Init(s.device, s.mode, cal, s.width, s.height) != 0) {
      std::fprintf(stderr, "Init failed\n");
      std::abort();
    }
    kvsim::PinholeCamera cam;
    cam.width = s.width;
    cam.height = s.height;
    cam.fx = cam.fy = in.fx;
    cam.cx = in.cx;
    cam.cy = in.cy;
    kvsim::BoxScene scene;
    scene.yaw_deg = 20;
    scene.tilt_deg = 5;
    const kvsim::RenderedScene r = kvsim::render_scene(scene, cam);
    depth = r.depth;
    kvsim::TofEncoderConfig e;
    e.device_type = s.device;
    e.stream_mode = s.mode;
    e.width = s.width;
    e.height = s.height;
    e.fx = e.fy = in.fx;
    e.cx = in.cx;
    e.cy = in.cy;
    raw = kvsim::TofEncoder(e).encode(r.depth, r.ir);
  }
};

Fixture& Get(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Fixture>> fixtures;
  static const std::map<std::string, Setup> setups = {
      {"dual640", {kvapi::MIREL, kvapi::KV_TOF_D, 640, 480, 560.f}},
      {"dual640_calibrated", {kvapi::MIREL, kvapi::KV_TOF_D, 640, 480, 560.f, true}},
      {"dual320", {kvapi::MIREL, kvapi::KV_TOF_D, 320, 240, 560.f}},
      {"single320", {kvapi::MIREL, kvapi::KV_TOF_S, 320, 240, 560.f}},
      {"single320_second", {kvapi::OSKEN_TOF, kvapi::KV_TOF_S, 320, 240, 380.f}},
  };
  auto& f = fixtures[name];
  if (!f) f = std::make_unique<Fixture>(setups.at(name));
  return *f;
}

// The product's depth loops, or (plain) the plain per-row form that the
// vector form reproduces: the figures before and after in one run.
void RawToDepth(benchmark::State& state, const std::string& name, bool chain, bool plain) {
  Fixture& f = Get(name);
  f.impl.SetFilterEnabled(chain);
  f.impl.m_depthLoops = plain ? kvapi::ReconstructionImpl::DepthLoops::kPlain : kvapi::ReconstructionImpl::DepthLoops::kAuto;
  for (auto _ : state) {
    uint16_t* out = nullptr;
    f.impl.RawToDepth(f.raw.data(), &out, f.width, f.height);
    benchmark::DoNotOptimize(out);
    delete[] out;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.raw.size() * 2);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * f.width * f.height);
}

// Reads every raw sample a pixel owns and writes one 16-bit value per pixel
// into a freshly allocated, zero-filled image: the memory traffic of RawToDepth
// without its arithmetic.
void MemoryBaseline(benchmark::State& state, const std::string& name) {
  Fixture& f = Get(name);
  const size_t w = f.width, h = f.height;
  const size_t sub = kvcommon::rawframe::SubImageSamples(w, h);
  const size_t subs = f.raw.size() / sub;
  for (auto _ : state) {
    uint16_t* out = new uint16_t[w * h]();
    const uint16_t* raw = f.raw.data();
    for (size_t i = 0; i < h; ++i) {
      for (size_t j = 0; j < w; ++j) {
        unsigned acc = 0;
        for (size_t s = 0; s < subs; ++s) {
          const uint16_t* top = raw + s * sub + 2 * i * 2 * w + 2 * j;
          acc ^= top[0] ^ top[1] ^ top[2 * w] ^ top[2 * w + 1];
        }
        out[i * w + j] = static_cast<uint16_t>(acc);
      }
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    delete[] out;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.raw.size() * 2);
}

void RawToIR(benchmark::State& state) {
  Fixture& f = Get("dual640");
  std::vector<uint16_t> ir(f.depth.size());
  for (auto _ : state) {
    f.impl.RawToIR(f.raw.data(), ir.data(), f.width, f.height);
    benchmark::ClobberMemory();
  }
}

void PointCloud(benchmark::State& state) {
  Fixture& f = Get("dual640");
  std::vector<float> xyz(f.depth.size() * 3);
  const bool clip = state.range(0) != 0;
  for (auto _ : state) {
    f.impl.DepthToPointCloud(f.depth.data(), xyz.data(), f.width, f.height, clip);
    benchmark::ClobberMemory();
  }
}

void Filter(benchmark::State& state) {
  Fixture& f = Get("dual640");
  const int code = static_cast<int>(state.range(0));
  // The converted scene with some dropouts, as the filters see it in use.
  uint16_t* converted = nullptr;
  f.impl.SetFilterEnabled(false);
  f.impl.RawToDepth(f.raw.data(), &converted, f.width, f.height);
  std::vector<uint16_t> input(converted, converted + f.depth.size());
  delete[] converted;
  for (size_t p = 0; p < input.size(); p += 97) input[p] = 0;
  std::vector<uint16_t> work(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    work = input;
    state.ResumeTiming();
    f.impl.ApplyFilter(work.data(), code, f.width, f.height);
    benchmark::ClobberMemory();
  }
}

// Each conversion against its memory baseline, the vector form and the plain
// one, with the target ratio.
std::vector<kvbench::CpuRatioReporter::Ratio> Ratios() {
  const char* pairs[][3] = {
      {"dual640/chain_off", "MemoryBaseline/dual640", "2.0"},
      {"dual640/chain_on", "MemoryBaseline/dual640", "2.4"},
      {"dual640_calibrated/chain_off", "MemoryBaseline/dual640", "2.0"},
      {"dual640_calibrated/chain_on", "MemoryBaseline/dual640", "2.4"},
      {"dual320/chain_off", "MemoryBaseline/dual320", "3.0"},
      {"single320/chain_off", "MemoryBaseline/single320", "3.0"},
      {"single320_second/chain_off", "MemoryBaseline/single320", "3.0"},
  };
  std::vector<kvbench::CpuRatioReporter::Ratio> ratios;
  for (const auto& p : pairs) {
    for (const char* form : {"RawToDepth/", "RawToDepthPlain/"}) {
      ratios.push_back({std::string(form) + p[0], p[1], std::string("(target ") + p[2] + ")"});
    }
  }
  return ratios;
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  // Init writes its calibration text file into the working directory.
  const kvtest::ScopedWorkDir dir("kvdepth-bench");

  for (const char* name : {"dual640", "dual640_calibrated", "dual320", "single320", "single320_second"}) {
    for (bool plain : {false, true}) {
      for (bool chain : {false, true}) {
        benchmark::RegisterBenchmark(
            (std::string(plain ? "RawToDepthPlain/" : "RawToDepth/") + name + (chain ? "/chain_on" : "/chain_off"))
                .c_str(),
            [name, chain, plain](benchmark::State& s) { RawToDepth(s, name, chain, plain); })
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const char* name : {"dual640", "dual320", "single320"}) {
    benchmark::RegisterBenchmark((std::string("MemoryBaseline/") + name).c_str(),
                                 [name](benchmark::State& s) { MemoryBaseline(s, name); })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("RawToIR/640x480", RawToIR)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DepthToPointCloud/640x480/clip", PointCloud)->Arg(0)->Arg(1)->Unit(
      benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ApplyFilter/640x480/code", Filter)
      ->Arg(kvapi::FILTER_MEDIAN)
      ->Arg(kvapi::FILTER_EDGE)
      ->Arg(kvapi::FILTER_SPECKLE)
      ->Arg(kvapi::FILTER_SPIKE)
      ->Arg(kvapi::FILTER_NEIGHBOR_DIFF)
      ->Arg(kvapi::FILTER_GAUSSIAN)
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  kvbench::CpuRatioReporter reporter("RawToDepth against the memory pass", Ratios());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
