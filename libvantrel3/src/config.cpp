// Stream profiles and the configuration.
#include "config.h"

#include <cstddef>
#include <cstring>

#include "context.h"
#include "kvcommon/raw_phase_frame.h"

namespace vt3 {

namespace {

namespace layout = kvcommon::rawframe;

// Every field and any padding start at zero, and each constructed profile begins with this value
// until intrinsics are set.
vt3_intrinsics zero_intrinsics() {
  vt3_intrinsics intrinsics;
  std::memset(&intrinsics, 0, sizeof(intrinsics));
  return intrinsics;
}

// Guards each access to the profiles table: a negative or too large stream value would index
// outside it.
bool valid_index(vt3_stream stream) {
  return static_cast<int>(stream) >= 0 && static_cast<int>(stream) < VT3_STREAM_TABLE_SIZE;
}

// Negative sentinels, so they can never equal the device types 1 and 2; kContextGone is the
// fallback that with_context returns here.
constexpr int kNoDevice = -1;
constexpr int kContextGone = -2;

// layout::kSingleFrequencyDevice, layout::kDualFrequencyDevice, another value
// for a camera of an unknown type, kNoDevice when the context has no device
// yet.
int device_type_of(const context* owner, vt3_error& error) {
  // Any null link in the chain from context to sensor ends at kNoDevice, keeping whatever error
  // the failing getter set.
  if (owner == nullptr) return kNoDevice;
  device_info* info = owner->get_device_info(error);
  if (info == nullptr) return kNoDevice;
  device* dev = info->get_device(error);
  if (dev == nullptr) return kNoDevice;
  sensor* s = dev->get_sensor(error);
  if (s == nullptr) return kNoDevice;
  return s->get_device_type();
}

// Linear search over a fixed size table; both width and height must match exactly.
template <std::size_t N>
bool listed(const image_size (&sizes)[N], int width, int height) {
  for (const image_size& z : sizes) {
    if (z.width == width && z.height == height) return true;
  }
  return false;
}

}  // namespace

bool is_depth_format(int width, int height) { return listed(kDepthSizes, width, height); }

bool is_rgb_format(int width, int height) { return listed(kColourSizes, width, height); }

// --- stream_profile_impl ---------------------------------------------------

stream_profile_impl::stream_profile_impl(vt3_stream s, int w, int h, bool e)
    : stream(s), width(static_cast<uint16_t>(w)), height(static_cast<uint16_t>(h)), enabled(e),
      intrinsics(zero_intrinsics()) {}

// A null source leaves the defaults: depth stream, 0 x 0, disabled, zero intrinsics.
stream_profile_impl::stream_profile_impl(const stream_profile* other)
    : stream(VT3_STREAM_DEPTH), width(0), height(0), enabled(false), intrinsics(zero_intrinsics()) {
  if (other == nullptr) return;
  stream = other->get_stream();
  width = other->get_width();
  height = other->get_height();
  enabled = other->enable();
  intrinsics = other->get_intrinsics();
}

stream_profile_impl::stream_profile_impl(const stream_profile_impl& other) = default;
stream_profile_impl::stream_profile_impl(stream_profile_impl&& other) noexcept = default;
stream_profile_impl& stream_profile_impl::operator=(const stream_profile_impl& other) = default;
stream_profile_impl& stream_profile_impl::operator=(stream_profile_impl&& other) noexcept = default;
stream_profile_impl::~stream_profile_impl() = default;

uint16_t stream_profile_impl::get_width() const { return width; }
uint16_t stream_profile_impl::get_height() const { return height; }
vt3_stream stream_profile_impl::get_stream() const { return stream; }
vt3_intrinsics stream_profile_impl::get_intrinsics() const { return intrinsics; }
bool stream_profile_impl::enable() const { return enabled; }

// Disabling also clears the size, so a disabled profile reads as 0 x 0; enabling again keeps
// whatever size it holds.
void stream_profile_impl::set_enable(bool e) {
  enabled = e;
  if (!e) {
    width = 0;
    height = 0;
  }
}

void stream_profile_impl::set_intrinsics(vt3_intrinsics i) { intrinsics = i; }

// --- config_impl -----------------------------------------------------------

namespace {

// A context_impl hands out the link it holds, so every config made from it shares one link; any
// other context gets a new link of its own.
std::shared_ptr<const context_link> link_of(const context* owner) {
  if (const auto* made = dynamic_cast<const context_impl*>(owner)) return made->link();
  return std::make_shared<const context_link>(owner);
}

}  // namespace

config_impl::config_impl(const context* owner) : owner_(link_of(owner)) {}

config_impl::~config_impl() = default;

void config_impl::enable_stream(vt3_stream stream, uint16_t width, uint16_t height, vt3_error& error) {
  // The device type is read before profile_mutex_ is taken, so the context chain is never walked
  // under this config's lock.
  const int device_type = owner_->with_context(
      [&error](const context* owner) { return device_type_of(owner, error); }, kContextGone);
  if (device_type == kContextGone) {
    // Its context was destroyed: as without a device, and the caller is told.
    error = VT3_ERROR_DEVICE_NOT_FOUND;
    return;
  }
  // Without a device, nothing is recorded and error stays as the lookup left it.
  if (device_type == kNoDevice) return;

  // Raw frame size for a depth size: the frame's sub-images of twice the
  // depth size, stacked.
  auto raw_profile = [device_type](int w, int h, bool enabled) {
    // For a dual-frequency device and depth 640 x 480: rows = 4 * (2 * 480) = 3840 and width 2 *
    // 640 = 1280; a single-frequency device gives 1280 x 960.
    const std::size_t rows = layout::StackSubImages(device_type, std::size_t{layout::kBlockSide} * h);
    return stream_profile_impl(VT3_STREAM_RAW, layout::kBlockSide * w, static_cast<int>(rows), enabled);
  };
  // Only a device type whose frames stack sub-images has a raw profile.
  const bool known_type = layout::StackedSubImages(device_type) != 0;

  std::lock_guard<std::mutex> lock(profile_mutex_);
  switch (stream) {
    case VT3_STREAM_DEPTH:
    case VT3_STREAM_IR:
      if (!is_depth_format(width, height)) {
        error = VT3_ERROR_INVALID_FORMAT;
        return;
      }
      profiles[stream] = stream_profile_impl(stream, width, height, true);
      // Replaces any earlier raw profile, even an enabled one, with a disabled raw profile that
      // matches the new depth size.
      if (known_type) profiles[VT3_STREAM_RAW] = raw_profile(width, height, false);
      return;
    case VT3_STREAM_RGB:
      if (!is_rgb_format(width, height)) {
        error = VT3_ERROR_INVALID_FORMAT;
        return;
      }
      profiles[VT3_STREAM_RGB] = stream_profile_impl(VT3_STREAM_RGB, width, height, true);
      return;
    case VT3_STREAM_RAW:
      // For a device type without a raw profile, the request is dropped without setting error.
      if (!known_type) return;
      // Only depth sizes a camera can deliver: anything else would give a raw
      // frame the camera never sends (and a 16-bit height that wraps).
      if (!is_depth_format(width, height)) {
        error = VT3_ERROR_INVALID_FORMAT;
        return;
      }
      profiles[VT3_STREAM_RAW] = raw_profile(width, height, true);
      return;
  }
}

void config_impl::disable_stream(vt3_stream stream) {
  // Needs no device: it only touches this config's table.
  if (!valid_index(stream)) return;
  std::lock_guard<std::mutex> lock(profile_mutex_);
  profiles[stream].set_enable(false);
}

void config_impl::disable_all_streams(vt3_error& /*error*/) {
  std::lock_guard<std::mutex> lock(profile_mutex_);
  // Only these four streams are disabled, and each one's size is cleared by set_enable.
  for (vt3_stream s : {VT3_STREAM_RAW, VT3_STREAM_DEPTH, VT3_STREAM_RGB, VT3_STREAM_IR}) profiles[s].set_enable(false);
}

stream_profile_impl* config_impl::get_profile(vt3_stream stream) {
  // Points into this config's own table, or is null for an invalid stream.
  return valid_index(stream) ? &profiles[stream] : nullptr;
}

const stream_profile_impl* config_impl::get_profile(vt3_stream stream) const {
  return valid_index(stream) ? &profiles[stream] : nullptr;
}

void config_impl::set_stream_intrinsics(vt3_stream stream, vt3_intrinsics intrinsics) {
  if (!valid_index(stream)) return;
  std::lock_guard<std::mutex> lock(profile_mutex_);
  profiles[stream].set_intrinsics(intrinsics);
}

void config_impl::set_profile(const stream_profile_impl& profile) {
  if (!valid_index(profile.stream)) return;
  std::lock_guard<std::mutex> lock(profile_mutex_);
  profiles[profile.stream] = profile;
}

stream_profile_impl config_impl::copy_profile(vt3_stream stream) const {
  // An invalid stream gets a default-constructed profile, with no lock taken.
  if (!valid_index(stream)) return stream_profile_impl();
  std::lock_guard<std::mutex> lock(profile_mutex_);
  return profiles[stream];
}

void config_impl::copy_profiles_from(const config_impl& other) {
  // Copying onto itself would lock the same std::mutex twice.
  if (&other == this) return;
  stream_profile_impl copies[VT3_STREAM_TABLE_SIZE];
  {
    // The source is copied under its own lock into a local array and written out under this
    // config's lock, so the two mutexes are never held together; two configs copying from each
    // other at once cannot deadlock.
    std::lock_guard<std::mutex> lock(other.profile_mutex_);
    for (int i = 0; i < VT3_STREAM_TABLE_SIZE; ++i) copies[i] = other.profiles[i];
  }
  std::lock_guard<std::mutex> lock(profile_mutex_);
  for (int i = 0; i < VT3_STREAM_TABLE_SIZE; ++i) profiles[i] = copies[i];
}

// The caller owns the returned config; error is never set here.
VT3_API config* vt3_create_config(const context* ctx, vt3_error& /*error*/) { return new config_impl(ctx); }

}  // namespace vt3
