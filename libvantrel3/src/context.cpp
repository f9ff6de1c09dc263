// Context, device information, the information store and the device base.
#include "context.h"

#include <stdexcept>

#include "device.h"
#include "pipeline.h"
#include "platform-factory.h"
#include "platform_interface.h"
#include "sensor.h"

namespace vt3 {

// --- info_container --------------------------------------------------------

const std::string& none_text() {
  static const std::string text = "NONE";
  return text;
}

bool info_container::supports_info(int id) const { return infos.find(id) != infos.end(); }

const std::string& info_container::get_info(int id) const {
  auto it = infos.find(id);
  return it != infos.end() ? it->second : none_text();
}

info_container::~info_container() = default;

void info_container::register_info(int id, const std::string& text) { infos[id] = text; }
void info_container::update_info(int id, const std::string& text) { infos[id] = text; }

// --- device_info_impl ------------------------------------------------------

device_info_impl::device_info_impl(platform::platform_interface* platform_object)
    : device_(nullptr), platform(platform_object) {}

device_info_impl::~device_info_impl() {
  delete device_;
  // The camera object lives on, inert: its stream, threads and handle go now,
  // so that the next camera object for the same camera can open it.
  platform::release_platform(platform);
}

device* device_info_impl::get_device(vt3_error& /*error*/) const { return device_; }

// --- device_impl -----------------------------------------------------------

device_impl::device_impl(platform::platform_interface* platform_object, device_info* owner)
    : platform(platform_object), owner_info(owner) {}

device_impl::~device_impl() {
  for (sensor* s : sensors) {
    if (auto* own = dynamic_cast<sensor_base*>(s)) own->stop_if_started();
  }
}

sensor* device_impl::get_sensor(vt3_error& /*error*/) { return sensors.at(0); }

void* device_impl::reserved_query(vt3_error& /*error*/) { return nullptr; }

int device_impl::get_camera_model(vt3_error& error) {
  return owner_info != nullptr ? owner_info->get_camera_model(error) : -1;
}

int device_impl::add_sensor(sensor* s) {
  sensors.push_back(s);
  return static_cast<int>(sensors.size()) - 1;
}

// --- context_impl ----------------------------------------------------------

namespace {

// Stops a pipeline that was started and not stopped; true when it did. A
// pipeline is stopped so before it is destroyed: until its sensor has
// stopped, the camera's thread may be calling into the pipeline, and its
// destruction begins by changing the very object of that call.
bool stop_if_started(pipeline_impl* p) {
  if (p == nullptr || !p->is_started()) return false;
  vt3_error error = VT3_ERROR_SUCCESS;
  p->stop(error);
  return true;
}

}  // namespace

vt3_error check_camera_ids(uint16_t vid, uint16_t pid) {
  if (platform::find_usb_camera(vid, pid) != nullptr) return VT3_ERROR_SUCCESS;
  return platform::find_usb_vendor(vid) != nullptr ? VT3_ERROR_INVALID_PID : VT3_ERROR_INVALID_VID;
}

context_impl::context_impl() : link_(std::make_shared<context_link>(this)) {}

context_impl::~context_impl() {
  // Before anything goes: configurations kept longer find no context from now on.
  link_->detach();
  // The pipeline still reaches the sensor through the device while it stops.
  stop_if_started(pipeline_);
  delete pipeline_;
  pipeline_ = nullptr;
  delete device_info_;
  device_info_ = nullptr;
}

device_info* context_impl::get_device_info(vt3_error& /*error*/) const { return device_info_; }

device* context_impl::query_device(vt3_error& error) {
  error = VT3_ERROR_DEVICE_NOT_FOUND;
  uint16_t vid = 0;
  uint16_t pid = 0;
  if (platform::enumerate_devices(vid, pid) != 0) return nullptr;
  platform::platform_interface* camera = platform::create_platform(vid, pid);
  if (camera == nullptr) return nullptr;
  // Camera objects live until the process ends, also on the failing paths.
  keep_for_process(camera);
  const vt3_error checked = check_camera_ids(camera->vid, camera->pid);
  if (checked != VT3_ERROR_SUCCESS) {
    error = checked;
    return nullptr;
  }
  device_info_impl* info = make_device_info(camera);
  // The kept device goes before the new one is built: its camera object must
  // have let go of the camera before the new object opens it. A new device
  // that then fails to open leaves the context without one.
  retire_device_info();
  device* made = info->create_device();
  const auto* built = dynamic_cast<const model_device*>(made);
  if (built != nullptr && built->init_result() == VT3_ERROR_OPEN_FAILED) {
    // A camera that cannot be opened is not handed out as a working device.
    VT3_LOG_ERROR("camera 0x%04X:0x%04X found but cannot be opened\n", camera->vid, camera->pid);
    delete info;
    error = VT3_ERROR_OPEN_FAILED;
    return nullptr;
  }
  error = VT3_ERROR_SUCCESS;
  return adopt_device_info(info);
}

device* context_impl::adopt_device_info(device_info_impl* info) {
  if (info == nullptr) return nullptr;
  if (info != device_info_) {
    delete device_info_;
    device_info_ = info;
  }
  return device_info_->create_device();
}

void context_impl::retire_device_info() {
  if (device_info_ == nullptr) return;
  // A pipeline streaming from the device that goes stops, and its next
  // wait_for_frames says so, rather than handing out empty framesets.
  if (stop_if_started(pipeline_)) {
    VT3_LOG_ERROR("the device is asked for again: the running pipeline stopped; start it again\n");
  }
  delete device_info_;
  device_info_ = nullptr;
}

void context_impl::adopt_pipeline(pipeline_impl* p) {
  if (p == pipeline_) return;
  stop_if_started(pipeline_);
  delete pipeline_;
  pipeline_ = p;
}

// --- free functions --------------------------------------------------------

VT3_API context* vt3_create_context(vt3_error& /*error*/) { return new context_impl(); }

VT3_API const char* vt3_get_device_info(const device* dev, vt3_camera_info id, vt3_error& /*error*/) {
  const auto* store = dynamic_cast<const info_container*>(dev);
  if (store == nullptr) return none_text().c_str();
  return store->get_info(static_cast<int>(id)).c_str();
}

VT3_API pipeline* vt3_create_pipeline(const context* ctx, vt3_error& /*error*/) {
  // Only a context the SDK made can keep the pipeline.
  auto* owner = const_cast<context_impl*>(dynamic_cast<const context_impl*>(ctx));
  if (owner == nullptr) return nullptr;
  vt3_error local = VT3_ERROR_SUCCESS;
  device_info* info = owner->get_device_info(local);
  if (info == nullptr) return nullptr;
  pipeline_impl* made = nullptr;
  switch (static_cast<camera_model>(info->get_camera_model(local))) {
    case camera_model::mirel:
      made = new pipeline_mirel(ctx);
      break;
    case camera_model::osken:
      made = new pipeline_osken(ctx);
      break;
    default:
      return owner->kept_pipeline();
  }
  owner->adopt_pipeline(made);
  return made;
}

}  // namespace vt3
