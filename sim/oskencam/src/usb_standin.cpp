// libusb-1.0.so.0 for running programs: the libusb functions the product
// calls, served by the simulated USB bus of uvcdev instead of the kernel. The
// bus holds the camera that VT3_SIM_CAMERA names ("osken-dual": the second
// model, device type 2; "osken-single": device type 1; any other value or none:
// no device at all, the first model's cameras come from libSonixCamera.so).
// The camera is attached at the first libusb call and lives until the process
// ends.
//
// The unplug switch: when VT3_SIM_UNPLUG names a file, the camera is unplugged
// (Camera::unplug, for good) from the moment that file exists, as a camera
// whose cable is pulled: a test creates the file when the camera is to go.
// The stand-in looks for it at most every 20 ms, within the libusb calls; the
// UVC host layer's event thread makes one at least every few milliseconds.
#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kvcommon/raw_phase_frame.h"
#include "oskencam/oskencam_sim.h"

namespace {

// Set once, by attach_from_environment; the camera lives until the process ends.
oskensim::Camera* g_camera = nullptr;
// An empty value means the unplug switch is off.
std::string g_unplug_file;

// Runs once, through usb(). Any other value leaves g_camera null and the bus empty.
void attach_from_environment() {
  const char* value = std::getenv("VT3_SIM_CAMERA");
  const std::string choice = value ? value : "";
  if (choice != "osken-dual" && choice != "osken-single") return;
  oskensim::camera_config config;
  // The chosen name decides the device type, and the serial below differs to match.
  config.device_type = choice == "osken-dual" ? kvcommon::rawframe::kDualFrequencyDevice
                                              : kvcommon::rawframe::kSingleFrequencyDevice;
  config.serial = choice == "osken-dual" ? "OSKD20260001" : "OSKS20260001";
  // Lives until the process ends, like the bus it sits on.
  g_camera = oskensim::attach(uvcsim::Bus::get(), config).release();
  // The unplug file is read only when a camera was attached.
  const char* unplug_file = std::getenv("VT3_SIM_UNPLUG");
  if (unplug_file != nullptr) g_unplug_file = unplug_file;
}

void unplug_when_asked() {
  constexpr int64_t kLookEveryMs = 20;
  // These statics are shared by every thread that calls into the library.
  static std::atomic<bool> unplugged{false};
  static std::atomic<int64_t> next_look_ms{0};
  // Once unplugged, the camera is never checked again, and with no camera or no file name there is
  // nothing to check.
  if (g_camera == nullptr || g_unplug_file.empty() || unplugged.load()) return;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  // next_look_ms starts at 0, so the first call checks at once.
  int64_t due = next_look_ms.load();
  // One caller looks when it is time; the others go on at once.
  if (now_ms < due || !next_look_ms.compare_exchange_strong(due, now_ms + kLookEveryMs)) return;
  // exchange lets unplug run at most once even if the file is seen again later.
  if (::access(g_unplug_file.c_str(), F_OK) == 0 && !unplugged.exchange(true)) g_camera->unplug();
}

// Every forwarded entry point goes through here: call_once makes sure the camera is attached
// before the backend is first used, and each call gives the unplug switch a chance to act.
const uvc_usb_backend& usb() {
  static std::once_flag once;
  std::call_once(once, attach_from_environment);
  unplug_when_asked();
  return *uvcsim::Bus::backend();
}

}  // namespace

extern "C" {

// From here to libusb_interrupt_event_handler, each function passes its arguments unchanged to the
// simulated bus backend and returns its answer.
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
// This is the only forwarded way of handling events; the other handle_events variants below report
// that they are not supported.
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  return usb().handle_events_completed(ctx, completed);
}
void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) { usb().interrupt_event_handler(ctx); }

// The rest of the library's interface, for the other libraries in a process
// that link libusb (OpenCV's video input does): the simulated bus supports
// none of it, and says so.
int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) {
  // These stubs do not call usb(), so they neither attach the camera nor check the unplug file.
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) { return LIBUSB_ERROR_NOT_SUPPORTED; }
// A null pointer tells the caller that no device memory was allocated.
unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle*, size_t) { return nullptr; }
int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// Any nonzero code, including codes from the forwarded functions such as LIBUSB_ERROR_PIPE, gets
// the name for not supported.
const char* LIBUSB_CALL libusb_error_name(int code) {
  return code == 0 ? "LIBUSB_SUCCESS" : "LIBUSB_ERROR_NOT_SUPPORTED";
}
// Reports that no thread is handling events.
int LIBUSB_CALL libusb_event_handler_active(libusb_context*) { return 0; }
int LIBUSB_CALL libusb_event_handling_ok(libusb_context*) { return 1; }
void LIBUSB_CALL libusb_free_bos_descriptor(struct libusb_bos_descriptor*) {}
void LIBUSB_CALL libusb_free_container_id_descriptor(struct libusb_container_id_descriptor*) {}
void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd**) {}
void LIBUSB_CALL libusb_free_ss_endpoint_companion_descriptor(struct libusb_ss_endpoint_companion_descriptor*) {}
void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(struct libusb_ss_usb_device_capability_descriptor*) {}
int LIBUSB_CALL libusb_free_streams(libusb_device_handle*, unsigned char*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
void LIBUSB_CALL libusb_free_usb_2_0_extension_descriptor(struct libusb_usb_2_0_extension_descriptor*) {}
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*, struct libusb_config_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle*, struct libusb_bos_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// The bus number, device address and port number are all reported as 0.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return 0; }
int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device*, uint8_t, struct libusb_config_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_get_configuration(libusb_device_handle*, int*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_get_container_id_descriptor(libusb_context*, struct libusb_bos_dev_capability_descriptor*,
                                                   struct libusb_container_id_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// A caller gets no device back, even for a handle that libusb_open produced.
libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle*) { return nullptr; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device*) { return 0; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device*, unsigned char) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }
const struct libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context*) { return nullptr; }
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device*) { return 0; }
int LIBUSB_CALL libusb_get_port_numbers(libusb_device*, uint8_t*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device*, uint8_t*, uint8_t) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const struct libusb_endpoint_descriptor*,
                                                            struct libusb_ss_endpoint_companion_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(libusb_context*,
                                                               struct libusb_bos_dev_capability_descriptor*,
                                                               struct libusb_ss_usb_device_capability_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(libusb_context*, struct libusb_bos_dev_capability_descriptor*,
                                                        struct libusb_usb_2_0_extension_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// The structure is static, so the returned pointer stays valid for the life of the process.
const struct libusb_version* LIBUSB_CALL libusb_get_version() {
  static const libusb_version version = {1, 0, 26, 0, "", "simulated"};
  return &version;
}
int LIBUSB_CALL libusb_handle_events(libusb_context*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_handle_events_locked(libusb_context*, struct timeval*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context*, struct timeval*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval*, int*) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// Every capability query answers no, including hotplug.
int LIBUSB_CALL libusb_has_capability(uint32_t) { return 0; }
void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}
void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) { return nullptr; }
int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn,
                                                 void*, libusb_hotplug_callback_handle*) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int*,
                                          unsigned int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// Reports no kernel driver bound to any interface.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
void LIBUSB_CALL libusb_lock_event_waiters(libusb_context*) {}
void LIBUSB_CALL libusb_lock_events(libusb_context*) {}
// Opening by vendor and product ID never finds the simulated camera; only the device-list path
// reaches it.
libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context*, uint16_t, uint16_t) {
  return nullptr;
}
int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*) { return 0; }
int LIBUSB_CALL libusb_reset_device(libusb_device_handle*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_set_configuration(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) { return LIBUSB_ERROR_NOT_SUPPORTED; }
void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb, void*) {
}
int LIBUSB_CALL libusb_setlocale(const char*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
// Returns one message for every code.
const char* LIBUSB_CALL libusb_strerror(int) { return "Operation not supported by the simulated USB bus"; }
uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer*) { return 0; }
void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer*, uint32_t) {}
// In libusb, 1 means the lock was not obtained, so a caller does not go on to handle events
// itself.
int LIBUSB_CALL libusb_try_lock_events(libusb_context*) { return 1; }
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_events(libusb_context*) {}
// Waiting for an event always fails at once rather than blocking.
int LIBUSB_CALL libusb_wait_for_event(libusb_context*, struct timeval*) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
