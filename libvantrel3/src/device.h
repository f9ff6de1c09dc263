// Device information and devices of the camera models.
#pragma once

#include <vector>

#include "config.h"
#include "context.h"

namespace vt3 {

// First camera model: the device follows the camera object's product id.
class info_mirel final : public device_info_impl {
 public:
  using device_info_impl::device_info_impl;
  int get_camera_model(vt3_error& error) const override;
  device* create_device() override;
};

// Second camera model.
class info_osken final : public device_info_impl {
 public:
  using device_info_impl::device_info_impl;
  int get_camera_model(vt3_error& error) const override;
  device* create_device() override;
};

// A device of one model: supported streams and sizes, information texts.
class model_device : public device_impl {
 public:
  std::vector<vt3_stream> get_support_streams(vt3_error& error) override;
  std::vector<vt3_format> get_support_formats(vt3_stream stream, vt3_error& error) override;
  std::vector<vt3_format> get_all_support_formats(vt3_error& error) override;

  // The sensor's init result (VT3_ERROR_SUCCESS, or VT3_ERROR_OPEN_FAILED).
  vt3_error init_result() const { return init_result_; }

 protected:
  model_device(platform::platform_interface* platform_object, device_info* owner);
  // Construction steps shared by the models: init and add the sensor, write
  // the texts the device owns.
  void set_up(sensor* s, const char* recommended_firmware, const char* recommended_reconstruction);
  virtual std::vector<vt3_stream> streams() const = 0;
  // The model's sizes of depth and infrared, and of colour: entries of the
  // configuration's kDepthSizes and kColourSizes.
  virtual std::vector<image_size> depth_sizes() const = 0;
  virtual std::vector<image_size> colour_sizes() const { return {}; }

 private:
  vt3_error init_result_ = VT3_ERROR_SUCCESS;
};

class device_mirel_dual_freq final : public model_device {
 public:
  device_mirel_dual_freq(platform::platform_interface* platform_object, device_info* owner);

 protected:
  std::vector<vt3_stream> streams() const override;
  std::vector<image_size> depth_sizes() const override;
};

class device_mirel_single_freq final : public model_device {
 public:
  device_mirel_single_freq(platform::platform_interface* platform_object, device_info* owner);

 protected:
  std::vector<vt3_stream> streams() const override;
  std::vector<image_size> depth_sizes() const override;
};

// The second model's device.
class device_osken final : public model_device {
 public:
  device_osken(platform::platform_interface* platform_object, device_info* owner);

 protected:
  std::vector<vt3_stream> streams() const override;
  std::vector<image_size> depth_sizes() const override;
  std::vector<image_size> colour_sizes() const override;
};

// The device information of a supported camera's model (the caller owns
// it); null for a camera that is not supported.
device_info_impl* make_device_info(platform::platform_interface* camera);

// Sensors and camera objects live until the process ends (the camera layer
// may still call a sensor back); they stay listed here, reachable.
void keep_for_process(sensor* s);
void keep_for_process(platform::platform_interface* camera);

// The product id as four upper-case hexadecimal digits.
std::string product_id_text(uint16_t pid);

}  // namespace vt3
