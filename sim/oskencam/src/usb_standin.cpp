// libusb-1.0.so.0 for running programs: the libusb functions the product
// calls, served by the simulated USB bus of uvcdev instead of the kernel. The
// bus holds the camera that VT3_SIM_CAMERA names ("osken-dual": the second
// model, device type 2; "osken-single": device type 1; any other value or none:
// no device at all, the first model's cameras come from libSonixCamera.so).
// The camera is attached at the first libusb call and lives until the process
// ends.
#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include <cstdlib>
#include <mutex>
#include <string>

#include "oskencam/oskencam_sim.h"

namespace {

void attach_from_environment() {
  const char* value = std::getenv("VT3_SIM_CAMERA");
  const std::string choice = value ? value : "";
  if (choice != "osken-dual" && choice != "osken-single") return;
  oskensim::camera_config config;
  config.device_type = choice == "osken-dual" ? 2 : 1;
  config.serial = choice == "osken-dual" ? "OSKD20260001" : "OSKS20260001";
  // Lives until the process ends, like the bus it sits on.
  oskensim::attach(uvcsim::Bus::get(), config).release();
}

const uvc_usb_backend& usb() {
  static std::once_flag once;
  std::call_once(once, attach_from_environment);
  return *uvcsim::Bus::backend();
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) { return usb().init(ctx); }
void LIBUSB_CALL libusb_exit(libusb_context* ctx) { usb().exit(ctx); }
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  return usb().get_device_list(ctx, list);
}
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  usb().free_device_list(list, unref_devices);
}
libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) { return usb().ref_device(dev); }
void LIBUSB_CALL libusb_unref_device(libusb_device* dev) { usb().unref_device(dev); }
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  return usb().get_device_descriptor(dev, desc);
}
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index, libusb_config_descriptor** config) {
  return usb().get_config_descriptor(dev, index, config);
}
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
  usb().free_config_descriptor(config);
}
int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) { return usb().open(dev, handle); }
void LIBUSB_CALL libusb_close(libusb_device_handle* handle) { usb().close(handle); }
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                   int length) {
  return usb().get_string_descriptor_ascii(handle, index, data, length);
}
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
  return usb().detach_kernel_driver(handle, interface_number);
}
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interface_number) {
  return usb().attach_kernel_driver(handle, interface_number);
}
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  return usb().claim_interface(handle, interface_number);
}
int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  return usb().release_interface(handle, interface_number);
}
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                                 int alternate_setting) {
  return usb().set_interface_alt_setting(handle, interface_number, alternate_setting);
}
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int timeout) {
  return usb().control_transfer(handle, request_type, request, value, index, data, length, timeout);
}
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) { return usb().alloc_transfer(iso_packets); }
void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) { usb().free_transfer(transfer); }
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) { return usb().submit_transfer(transfer); }
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) { return usb().cancel_transfer(transfer); }
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  return usb().handle_events_completed(ctx, completed);
}
void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) { usb().interrupt_event_handler(ctx); }

}  // extern "C"
