// Context, device information, the information store and the device base.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera-usb-ids.h"
#include "types.h"

namespace vt3 {

// The camera models, as device_info::get_camera_model and
// device::get_camera_model answer them: the models of the table of
// supported cameras.
using camera_model = platform::camera_model;

class info_interface {
 public:
  virtual bool supports_info(int id) const = 0;
  virtual const std::string& get_info(int id) const = 0;
  virtual ~info_interface() {}
};

// Information texts by vt3_camera_info id; ids without a text read "NONE".
class info_container : public info_interface {
 public:
  bool supports_info(int id) const override;
  const std::string& get_info(int id) const override;
  ~info_container() override;

  void register_info(int id, const std::string& text);
  void update_info(int id, const std::string& text);

  std::map<int, std::string> infos;
};

// The text of ids that have none.
const std::string& none_text();

class device_impl;
class pipeline_impl;

// The public interfaces of the device information, the device and the
// pipeline keep their destructors protected (their callers must not destroy
// them); their owners hold them by these classes, whose destructors are
// public: the context its device information and pipeline, the device
// information its device.
class device_info_impl : public device_info {
 public:
  explicit device_info_impl(platform::platform_interface* platform_object);
  // Destroys the device (which stops its sensors), then has the camera object
  // give back what it holds on the bus; the camera object itself stays.
  ~device_info_impl() override;

  device* get_device(vt3_error& error) const override;
  // Makes the model's device (once) and returns it.
  virtual device* create_device() = 0;

  device_impl* device_;  // owned
  platform::platform_interface* platform;  // not owned
};

// Base of the devices: the information store, the (never destroyed) sensors.
class device_impl : public device, public info_container {
 public:
  device_impl(platform::platform_interface* platform_object, device_info* owner);
  // Stops the sensors that stream; they stay alive.
  ~device_impl() override;

  sensor* get_sensor(vt3_error& error) override;
  void* reserved_query(vt3_error& error) override;
  int get_camera_model(vt3_error& error) override;

  int add_sensor(sensor* s);

  std::vector<sensor*> sensors;  // not owned: sensors live until the process ends
  platform::platform_interface* platform;  // not owned
  device_info* owner_info;  // not owned
};

// How a configuration reaches the context it was made for. The context and
// every configuration made for it share one link (shared_ptr), and the
// context detaches it first thing when it is destroyed, so a configuration
// kept longer (applications keep them across contexts) finds the context gone
// instead of reading freed memory.
//
// Concurrency: a configuration uses the context only inside with_context,
// which holds the link's mutex for the whole use, and detach takes the same
// mutex. A use that began before the context's destructor therefore ends
// before the destructor goes on to free anything, and every use after the
// detach finds no context. The link itself lives while any of its sharers
// does.
class context_link {
 public:
  explicit context_link(const context* owner) : owner_(owner) {}
  context_link(const context_link&) = delete;
  context_link& operator=(const context_link&) = delete;

  // Calls use(context) with the context held against destruction and
  // returns its result; returns when_gone once the context has detached the
  // link. A link made for no context (null) calls use(nullptr).
  template <typename Use, typename Result>
  Result with_context(Use use, Result when_gone) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (detached_) return when_gone;
    return use(owner_);
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    detached_ = true;
    owner_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  const context* owner_;
  bool detached_ = false;
};

// Whether a camera object's ids are those of a supported camera:
// VT3_ERROR_SUCCESS, VT3_ERROR_INVALID_PID for another product of a vendor
// with supported cameras, VT3_ERROR_INVALID_VID for any other vendor.
vt3_error check_camera_ids(uint16_t vid, uint16_t pid);

class context_impl final : public context {
 public:
  context_impl();
  ~context_impl() override;
  context_impl(const context_impl&) = delete;
  context_impl& operator=(const context_impl&) = delete;

  device_info* get_device_info(vt3_error& error) const override;
  device* query_device(vt3_error& error) override;

  // Keeps a new device information (the one kept before is destroyed, with
  // its device) and returns its device.
  device* adopt_device_info(device_info_impl* info);
  // Destroys the kept device information, stopping a running pipeline first
  // (with a log line: the caller's next wait_for_frames reports the stop).
  void retire_device_info();
  // Keeps a new pipeline (the one kept before is destroyed).
  void adopt_pipeline(pipeline_impl* p);
  pipeline_impl* kept_pipeline() const { return pipeline_; }
  // The link that configurations made for this context share with it.
  std::shared_ptr<context_link> link() const { return link_; }

 private:
  std::shared_ptr<context_link> link_;
  device_info_impl* device_info_ = nullptr;  // owned
  pipeline_impl* pipeline_ = nullptr;  // owned
};

}  // namespace vt3
