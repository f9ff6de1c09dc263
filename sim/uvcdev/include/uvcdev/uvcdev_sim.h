// A simulated USB bus with USB video devices, served to the UVC host layer
// through its libusb function table. Devices are described by their standard
// descriptors (structured) and their class-specific descriptors (raw bytes as
// a real device sends them); they answer control requests (unit controls,
// probe and commit) and fill isochronous or bulk transfers with queued
// payloads.
#pragma once

#include "camera-usb-ids.h"
#include "uvc.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace uvcsim {

struct Endpoint {
  uint8_t address = 0x81;
  uint8_t attributes = LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
  uint16_t max_packet_size = 0;
  std::vector<uint8_t> extra;
};

struct AltSetting {
  uint8_t cls = LIBUSB_CLASS_VIDEO;
  uint8_t subcls = UVC_SC_VIDEOSTREAMING;
  std::vector<uint8_t> extra;  // class-specific descriptors
  std::vector<Endpoint> endpoints;
};

struct Interface {
  std::vector<AltSetting> alts;
};

struct ControlRecord {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  std::vector<uint8_t> data;  // bytes sent (SET) or answered (GET)
};

struct SubmitRecord {
  uint8_t endpoint;
  uint8_t type;
  int length;
  int num_iso_packets;
  unsigned iso_packet_length;
  unsigned timeout;
};

// What a device's streaming interface went through; see Device::stream_event.
enum class StreamEvent {
  Commit,      // a VS_COMMIT_CONTROL SET_CUR was accepted
  AltSetting,  // set_interface_alt_setting on the streaming interface (value: the setting)
  Release,     // the streaming interface was released
};

// Everything below "state" is guarded by the bus lock (see Bus).
struct Device {
  uint16_t vid = vt3::platform::kOskenVendorId;  // the second model's ids unless a test says otherwise
  uint16_t pid = vt3::platform::kOskenProductId;
  std::string manufacturer = "Sim";
  std::string product = "Sim UVC";
  std::string serial = "SIM0001";
  std::vector<Interface> interfaces;
  bool fail_open = false;
  bool fail_config = false;
  int detach_result = LIBUSB_ERROR_NOT_FOUND;
  int set_alt_result = LIBUSB_SUCCESS;
  int control_result = 0;  // a negative value fails every control transfer
  // Probe/commit answers.
  uint32_t max_payload_transfer_size = 3072;
  uint32_t max_video_frame_size = 614400;
  uint32_t clock_frequency = 48000000;  // answered in the 34-byte form

  // Firmware of the device's units (extension unit and the like). When set, it
  // answers every class request addressed to a unit (not the streaming
  // interface's probe and commit): for a SET, request.data holds the bytes
  // sent; for a GET, reply arrives zeroed with the requested length and the
  // hook fills it. The result is what the control transfer returns (bytes
  // transferred, or a negative libusb error). Runs with the bus lock held: it
  // must not call back into the Bus.
  std::function<int(const ControlRecord& request, std::vector<uint8_t>& reply)> unit_control;
  // Told when the host commits a stream format, changes the streaming
  // interface's alternate setting or releases it (a stream starts after
  // Commit; setting 0 or Release ends it). Runs with the bus lock held: it
  // must not call back into the Bus (queue payloads from another thread).
  std::function<void(StreamEvent event, int value)> stream_event;

  // state
  int refcount = 0;
  uint32_t claimed = 0;
  // The handle holding each claimed interface, as the kernel keeps it: a
  // claim through another handle is refused as busy, and closing a handle
  // lets its claims go (claimed above records only explicit releases).
  std::map<int, const libusb_device_handle*> claim_owner;
  std::vector<int> claim_calls;
  std::vector<int> release_calls;
  std::vector<std::pair<int, int>> alt_calls;
  std::vector<ControlRecord> controls;
  std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> unit_values;
  std::vector<uint8_t> probe;  // last probe SET_CUR
  std::vector<uint8_t> commit;
  std::deque<std::vector<uint8_t>> payloads;
  std::deque<std::vector<uint8_t>> status_packets;  // answers to interrupt transfers
  long long status_delivered = 0;
  libusb_transfer_status fail_status = LIBUSB_TRANSFER_COMPLETED;
  int submit_budget = -1;  // successful submits left; -1 unlimited
  std::vector<SubmitRecord> submits;  // first 64 submits
  long long submit_count = 0;
  // Set by Bus::unplug: the device has left the bus, as a camera whose cable
  // is pulled. It is no longer listed; every request on a handle opened
  // before fails with LIBUSB_ERROR_NO_DEVICE, and its transfers in flight end
  // with LIBUSB_TRANSFER_NO_DEVICE.
  bool unplugged = false;
};

struct CameraSpec {
  uint16_t bcdUVC = UVC_VERSION_1_0;
  uint32_t clock_frequency = 48000000;  // in the control header (1.0/1.0a)
  bool extension_unit = true;
  bool interrupt_endpoint = false;
  bool bulk = false;  // one alternate setting with a bulk endpoint
  bool mjpeg = true;
  bool continuous_320 = true;  // 320x240 YUYV with a continuous interval range
};

// Class-specific descriptor blobs.
std::vector<uint8_t> vc_header(uint16_t bcd, uint32_t clock, const std::vector<uint8_t>& vs_ifs);
std::vector<uint8_t> vc_camera_terminal(uint8_t id);
std::vector<uint8_t> vc_processing_unit(uint8_t id, uint8_t source);
std::vector<uint8_t> vc_selector_unit(uint8_t id, uint8_t source);
std::vector<uint8_t> vc_extension_unit(uint8_t id, uint8_t source, const uint8_t guid[16],
                                       uint16_t controls);
std::vector<uint8_t> vc_output_terminal(uint8_t id, uint8_t source);
std::vector<uint8_t> vs_input_header(uint8_t formats, uint8_t endpoint, uint8_t terminal);
std::vector<uint8_t> vs_format_uncompressed(uint8_t index, uint8_t frames, const char fourcc[4],
                                            uint8_t bpp);
std::vector<uint8_t> vs_format_mjpeg(uint8_t index, uint8_t frames);
std::vector<uint8_t> vs_frame(uint8_t subtype, uint8_t index, uint16_t w, uint16_t h,
                              uint32_t max_buf, const std::vector<uint32_t>& intervals);
std::vector<uint8_t> vs_frame_continuous(uint8_t subtype, uint8_t index, uint16_t w, uint16_t h,
                                         uint32_t max_buf, uint32_t min, uint32_t max,
                                         uint32_t step);
void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& blob);

// A complete camera: interface 0 video control, interface 1 video streaming.
std::shared_ptr<Device> make_camera(const CameraSpec& spec = CameraSpec());

// Payloads of one frame: header of 12 bytes (EOH, FID, PTS, SCR; EOF on the
// last one when eof is true), data chunks of max_payload - 12 bytes.
std::vector<std::vector<uint8_t>> make_payloads(const std::vector<uint8_t>& frame, int fid,
                                                size_t max_payload, bool eof = true,
                                                uint32_t pts = 0, uint32_t scr = 0);

// The simulated bus: the devices on it and the transfers the host layer
// submitted. One lock, the bus lock, guards the bus's lists and the state of
// every device on it (the members below "state" in Device). The host layer's
// calls through the table take it themselves, and the device hooks run with
// it held; a test reads or changes device state under with_lock, or after the
// layer's calls have returned.
class Bus {
 public:
  static Bus& get();
  // The table to give uvc_init_backend.
  static const uvc_usb_backend* backend();
  void reset();
  void add(std::shared_ptr<Device> dev);
  // Appends payloads to the device's queue and wakes the event handling.
  void push_payloads(Device& dev, const std::vector<std::vector<uint8_t>>& payloads);
  // Queues one frame's payloads behind the device's waiting ones and wakes
  // the event handling, if admit agrees. admit is called with the bus lock
  // held and the number of payloads waiting, so it decides against the
  // stream state that the device's hooks change under the same lock (and may
  // count its decision there); like a hook, it must not call back into the
  // bus. Returns whether the frame was queued.
  bool queue_frame(Device& dev, std::vector<std::vector<uint8_t>>&& payloads,
                   const std::function<bool(size_t pending)>& admit);
  size_t pending_payloads(Device& dev);
  // Takes the device off the bus for good (see Device::unplugged): its queued
  // payloads go, and the event handling wakes to end its transfers.
  void unplug(Device& dev);
  size_t in_flight();
  template <class F>
  auto with_lock(F&& f) -> decltype(f()) {
    const Locked locked(*this);
    return f();
  }

 private:
  struct Usb;  // the functions of the libusb table (uvcdev_sim.cpp)

  // Holding one is holding the bus lock; the steps that must run under the
  // lock take one as their proof.
  struct Locked {
    explicit Locked(Bus& bus) : lock(bus.mutex_) {}
    std::unique_lock<std::mutex> lock;
  };

  void queue_payloads(const Locked&, Device& dev, std::vector<std::vector<uint8_t>>&& payloads);

  std::mutex mutex_;
  std::condition_variable cv_;  // wakes the event handling: a submit, a cancel, a payload
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<libusb_transfer*> inflight_;
  std::vector<libusb_transfer*> cancelled_;
  bool interrupted_ = false;
};

}  // namespace uvcsim
