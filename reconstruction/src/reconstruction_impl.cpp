// The process-wide instance, the interface's special members and the simple
// accessors.
#include "ReconstructionImpl.h"
#include "build_variant.h"

namespace kvapi {

std::mutex s_libraryMutex;
std::atomic<int> s_offsetFileSeen{0};

Reconstruction* Reconstruction::m_instance = nullptr;

Reconstruction::Reconstruction() = default;
Reconstruction::Reconstruction(const Reconstruction&) {}
Reconstruction::Reconstruction(Reconstruction&&) noexcept {}
Reconstruction& Reconstruction::operator=(const Reconstruction&) { return *this; }
Reconstruction& Reconstruction::operator=(Reconstruction&&) noexcept { return *this; }

// The process-wide instance is never destroyed: it, its tables, maps and
// filter record live until the process ends (the SDK asks CreateInstance for
// it before every use and keeps nothing to release). Every other
// ReconstructionImpl (tests, benchmarks) owns what it holds and frees it
// when it goes out of scope.
Reconstruction* Reconstruction::CreateInstance() {
  // A function-local static makes a racing first call safe as well.
  static Reconstruction* const instance = [] {
    auto* created = new ReconstructionImpl();
    m_instance = created;
    return created;
  }();
  return instance;
}

ReconstructionImpl::ReconstructionImpl() : m_filterParams(std::make_unique<FilterParams>()) {}

void ReconstructionImpl::GetVersion(std::string& version) {
  version = "v" + std::to_string(kBuild.versionMajor) + "." + std::to_string(kBuild.versionMinor) + "." +
            std::to_string(kBuild.versionPatch) + "." + std::to_string(kBuild.versionBuild) + kBuild.versionStamp;
}

void ReconstructionImpl::GetIntrinsics(IntrinsicsRecord* depth, IntrinsicsRecord* color,
                                       CalibrationRecord calibration) {
  *depth = calibration.depth;
  depth->reserved0 = depth->reserved1 = 0;
  depth->width = m_width;
  depth->height = m_height;
  *color = calibration.color;
  color->reserved0 = color->reserved1 = 0;
}

void ReconstructionImpl::GetDistanceRange(int* min, int* max) {
  *min = m_minDistance.load(std::memory_order_relaxed);
  *max = m_maxDistance.load(std::memory_order_relaxed);
}

void ReconstructionImpl::SetDistanceRange(int min, int max) {
  m_minDistance.store(min, std::memory_order_relaxed);
  m_maxDistance.store(max, std::memory_order_relaxed);
}

void ReconstructionImpl::GetDefaultDistanceRange(int* min, int* max) {
  *min = 0;
  *max = 7500;
}

void ReconstructionImpl::SetFlipMode(int mode) { m_flipMode.store(mode, std::memory_order_relaxed); }

void ReconstructionImpl::GetFilterEnabled(bool* on) { *on = m_filterEnabled.load(std::memory_order_relaxed); }

void ReconstructionImpl::SetFilterEnabled(bool on) { m_filterEnabled.store(on, std::memory_order_relaxed); }

}  // namespace kvapi
