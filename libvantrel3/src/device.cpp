// Device information and devices of the camera models.
#include "device.h"

#include <cstdio>
#include <iterator>
#include <mutex>

#include "camera-usb-ids.h"
#include "config.h"
#include "mirel/sensor-mirel.h"
#include "osken/sensor-osken-depth.h"
#include "platform_interface.h"

namespace vt3 {

namespace {
// The recommended reconstruction version that every model's device registers, whatever its
// firmware text.
constexpr const char* kRecommendedReconstruction = "v1.7.2.0_202302161730";
}  // namespace

namespace {
// Objects that stay reachable until the process ends. Every append to either list takes the mutex,
// so threads that add at the same time do not corrupt the vectors.
struct process_objects {
  std::mutex mutex;
  std::vector<sensor*> sensors;
  std::vector<platform::platform_interface*> cameras;
};
process_objects& kept() {
  // The object is made on the heap and never deleted, so no destructor runs on it at exit and the
  // listed sensors and cameras stay reachable until the end. Function-local static initialisation
  // makes the first call thread-safe.
  static process_objects* objects = new process_objects();  // never destroyed
  return *objects;
}
}  // namespace

// A null pointer is ignored. Nothing checks for duplicates, so a pointer kept twice is listed
// twice.
void keep_for_process(sensor* s) {
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(kept().mutex);
  kept().sensors.push_back(s);
}

void keep_for_process(platform::platform_interface* camera) {
  if (camera == nullptr) return;
  std::lock_guard<std::mutex> lock(kept().mutex);
  kept().cameras.push_back(camera);
}

// For example, pid 0x1A2B gives "1A2B". The eight-byte buffer holds the four digits of any
// uint16_t plus the terminator.
std::string product_id_text(uint16_t pid) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04X", static_cast<unsigned>(pid));
  return text;
}

// --- device information ------------------------------------------------------

device_info_impl* make_device_info(platform::platform_interface* camera) {
  // The device information is chosen by the model in the supported-camera table's row for the
  // camera's vid and pid. A pair that is not in the table gives null.
  const platform::usb_camera* row = platform::find_usb_camera(camera->vid, camera->pid);
  if (row == nullptr) return nullptr;
  switch (row->model) {
    case camera_model::osken:
      return new info_osken(camera);
    case camera_model::mirel:
      return new info_mirel(camera);
  }
  // This is reached only for a model value that neither case handles.
  return nullptr;
}

int info_mirel::get_camera_model(vt3_error& /*error*/) const { return static_cast<int>(camera_model::mirel); }

device* info_mirel::create_device() {
  // Repeated calls return the device made by the first call. With no camera object, the result is
  // null.
  if (device_ != nullptr || platform == nullptr) return device_;
  // The device class follows the table row's variant for this model and pid. A pid with no mirel
  // row leaves device_ null.
  const platform::usb_camera* row = platform::find_model_product(camera_model::mirel, platform->pid);
  if (row == nullptr) return device_;
  switch (row->variant) {
    case platform::camera_variant::dual_frequency:
      device_ = new device_mirel_dual_freq(platform, this);
      break;
    case platform::camera_variant::single_frequency:
      device_ = new device_mirel_single_freq(platform, this);
      break;
    // A camera of this variant gets no device, so create_device returns null for it.
    case platform::camera_variant::reported:
      break;
  }
  return device_;
}

int info_osken::get_camera_model(vt3_error& /*error*/) const { return static_cast<int>(camera_model::osken); }

device* info_osken::create_device() {
  if (device_ == nullptr && platform != nullptr) device_ = new device_osken(platform, this);
  return device_;
}

// --- devices -------------------------------------------------------------------

model_device::model_device(platform::platform_interface* platform_object, device_info* owner)
    : device_impl(platform_object, owner) {}

// The sensor is kept for the process before init runs, so it stays reachable even when init fails.
// Init writes init_result_, which query_device reads to refuse a camera it cannot open. The first
// sensor added sits at index 0, the one get_sensor returns. The information texts are registered
// even when s is null or init failed.
void model_device::set_up(sensor* s, const char* recommended_firmware, const char* recommended_reconstruction) {
  if (s != nullptr) {
    keep_for_process(s);
    s->init(init_result_);
    add_sensor(s);
  }
  register_info(VT3_CAMERA_INFO_SERIAL_NUMBER, platform->get_serial_number());
  register_info(VT3_CAMERA_INFO_FIRMWARE_VERSION, platform->get_firmware_version());
  register_info(VT3_CAMERA_INFO_RECOMMENDED_FIRMWARE_VERSION, recommended_firmware);
  register_info(VT3_CAMERA_INFO_RECOMMENDED_RECONSTRUCTION_VERSION, recommended_reconstruction);
  register_info(VT3_CAMERA_INFO_PRODUCT_ID, product_id_text(platform->pid));
}

std::vector<vt3_stream> model_device::get_support_streams(vt3_error& /*error*/) { return streams(); }

// Only streams that streams() lists get formats; any other stream gives an empty vector. The RGB
// stream takes colour_sizes and every other stream takes depth_sizes. For example, the
// single-frequency device gives {DEPTH, 320, 240} for depth and nothing for RGB.
std::vector<vt3_format> model_device::get_support_formats(vt3_stream stream, vt3_error& /*error*/) {
  std::vector<vt3_format> formats;
  bool listed = false;
  for (vt3_stream s : streams()) listed = listed || s == stream;
  if (!listed) return formats;
  const std::vector<image_size> sizes = stream == VT3_STREAM_RGB ? colour_sizes() : depth_sizes();
  for (const image_size& z : sizes) formats.push_back({stream, z.width, z.height});
  return formats;
}

// The formats are concatenated in streams() order. For device_osken that is two depth, then two
// infrared, then two colour formats: six in all.
std::vector<vt3_format> model_device::get_all_support_formats(vt3_error& error) {
  std::vector<vt3_format> all;
  for (vt3_stream s : streams()) {
    const std::vector<vt3_format> some = get_support_formats(s, error);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

device_mirel_dual_freq::device_mirel_dual_freq(platform::platform_interface* platform_object, device_info* owner)
    : model_device(platform_object, owner) {
  // Each model constructor passes set_up its own sensor and recommended firmware text.
  set_up(new sensor_mirel_dual_freq(platform_object, this), "2108200201", kRecommendedReconstruction);
}

std::vector<vt3_stream> device_mirel_dual_freq::streams() const { return {VT3_STREAM_DEPTH, VT3_STREAM_IR}; }
std::vector<image_size> device_mirel_dual_freq::depth_sizes() const {
  return {std::begin(kDepthSizes), std::end(kDepthSizes)};
}

device_mirel_single_freq::device_mirel_single_freq(platform::platform_interface* platform_object,
                                                   device_info* owner)
    : model_device(platform_object, owner) {
  set_up(new sensor_mirel_single_freq(platform_object, this), "2109270201", kRecommendedReconstruction);
}

std::vector<vt3_stream> device_mirel_single_freq::streams() const { return {VT3_STREAM_DEPTH, VT3_STREAM_IR}; }
// The smallest size only: this camera has no mode for the larger.
std::vector<image_size> device_mirel_single_freq::depth_sizes() const { return {kDepthSizes[0]}; }

device_osken::device_osken(platform::platform_interface* platform_object, device_info* owner)
    : model_device(platform_object, owner) {
  set_up(new sensor_osken_depth(platform_object, this), "v0.10", kRecommendedReconstruction);
}

// This is the only model that lists RGB, and the only one that overrides colour_sizes; the base
// version returns none.
std::vector<vt3_stream> device_osken::streams() const {
  return {VT3_STREAM_DEPTH, VT3_STREAM_IR, VT3_STREAM_RGB};
}
std::vector<image_size> device_osken::depth_sizes() const { return {std::begin(kDepthSizes), std::end(kDepthSizes)}; }
std::vector<image_size> device_osken::colour_sizes() const {
  return {std::begin(kColourSizes), std::end(kColourSizes)};
}

}  // namespace vt3
