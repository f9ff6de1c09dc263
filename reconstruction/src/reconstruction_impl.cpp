// The process-wide instance, the interface's special members and the simple
// accessors.
#include "ReconstructionImpl.h"

namespace kvapi {

std::mutex s_libraryMutex;
std::atomic<int> s_offsetFileSeen{0};

Reconstruction* Reconstruction::m_instance = nullptr;

Reconstruction::Reconstruction() = default;
Reconstruction::Reconstruction(const Reconstruction&) {}
Reconstruction::Reconstruction(Reconstruction&&) noexcept {}
Reconstruction& Reconstruction::operator=(const Reconstruction&) { return *this; }
Reconstruction& Reconstruction::operator=(Reconstruction&&) noexcept { return *this; }

Reconstruction* Reconstruction::CreateInstance() {
  // A function-local static makes a racing first call safe as well.
  static Reconstruction* const instance = [] {
    auto* created = new ReconstructionImpl();
    m_instance = created;
    return created;
  }();
  return instance;
}

ReconstructionImpl::ReconstructionImpl() : m_filterParams(new FilterParams()) {}

void ReconstructionImpl::GetVersion(std::string& version) {
#ifdef KVAPI_TEST_BUILD
  const int major = 0, minor = 1, patch = 6, build = 8;
  const char* stamp = "_202212291037";
#else
  const int major = 1, minor = 7, patch = 2, build = 0;
  const char* stamp = "_202302161730";
#endif
  version = "v" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
            std::to_string(build) + stamp;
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
