/*
 * Simulates a USB bus of UVC cameras behind the libusb-shaped function table that the host layer
 * calls. Test code builds a Device with make_camera, whose class-specific descriptor bytes come
 * from the vc_ and vs_ builders. It adds the device to the Bus singleton and feeds it payloads
 * from make_payloads through push_payloads or queue_frame. The host enumerates, opens, claims,
 * sends control requests and submits transfers through the table. Submitted transfers wait in
 * inflight_ until handle_events_completed completes them from cancellation, unplug, an injected
 * failure, queued payloads or status packets. The bus lists and every Device field they touch are
 * shared under the bus lock, and cv_ wakes the event wait whenever one of them changes.
 */
#include "uvcdev/uvcdev_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <kvcommon/byte_order.h>

namespace uvcsim {

namespace {

// Appends x in little-endian order: the vector grows first, so the store lands in the two new
// bytes at the end; put32 does the same with four.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.resize(v.size() + 2);
  kvcommon::store_le16(x, v.data() + v.size() - 2);
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  v.resize(v.size() + 4);
  kvcommon::store_le32(x, v.data() + v.size() - 4);
}
// Writes the finished length into byte 0, the descriptor's length field, so every builder starts
// with a 0 placeholder and calls this last.
std::vector<uint8_t> finish(std::vector<uint8_t> v) {
  v[0] = uint8_t(v.size());
  return v;
}

// The object behind every opened libusb_device_handle; each open makes a new one, so two handles
// to one device have distinct addresses, which claim_owner uses to tell owners apart.
struct SimHandle {
  Device* dev;
};

// A libusb_device pointer is the Device itself, as get_device_list hands it out, while a handle
// reaches its Device through the SimHandle.
Device* dev_of(libusb_device* d) { return reinterpret_cast<Device*>(d); }
Device* dev_of(libusb_device_handle* h) { return reinterpret_cast<SimHandle*>(h)->dev; }

// A configuration descriptor built from a device's description; the struct is
// the first member so the layer's pointer frees the whole holder.
struct ConfigHolder {
  libusb_config_descriptor cfg;
  // Backing storage that cfg's interface, altsetting, endpoint and extra pointers point into; each
  // vector is sized before its addresses are taken and never resized after, so the pointers hold
  // until the holder is deleted.
  std::vector<libusb_interface> ifaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> eps;
  std::vector<std::unique_ptr<uint8_t[]>> blobs;
};

// Copies extra bytes into storage owned by the holder so they live as long as the descriptor;
// empty input gives nullptr, matching an extra_length of 0.
const unsigned char* copy_blob(ConfigHolder* h, const std::vector<uint8_t>& v) {
  if (v.empty()) return nullptr;
  // Exactly sized, so a read past the end is caught by the address sanitizer.
  h->blobs.emplace_back(new uint8_t[v.size()]);
  std::memcpy(h->blobs.back().get(), v.data(), v.size());
  return h->blobs.back().get();
}

// Streaming transfers are served from the device's payload queue; every other type, such as the
// interrupt status endpoint, is served from status_packets.
bool is_streaming(const libusb_transfer* t) {
  return t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || t->type == LIBUSB_TRANSFER_TYPE_BULK;
}

}  // namespace

// The functions of the libusb table: the bus as the host layer sees it.
// They are a nested type of the bus, so they reach its lists; each takes the
// bus lock (a Locked) before it touches the lists or a device's state, and
// the steps called with the lock held take the Locked as their proof.
struct Bus::Usb {
  static int init(libusb_context** ctx);
  static void exit(libusb_context* ctx);
  static ssize_t get_device_list(libusb_context* ctx, libusb_device*** list);
  static void free_device_list(libusb_device** list, int unref);
  static libusb_device* ref_device(libusb_device* d);
  static void unref_device(libusb_device* d);
  static int get_device_descriptor(libusb_device* d, libusb_device_descriptor* desc);
  static int get_config_descriptor(libusb_device* d, uint8_t index, libusb_config_descriptor** out);
  static void free_config_descriptor(libusb_config_descriptor* cfg);
  static int open(libusb_device* d, libusb_device_handle** out);
  static void close(libusb_device_handle* h);
  static int get_string(libusb_device_handle* h, uint8_t index, unsigned char* data, int length);
  static int detach(libusb_device_handle* h, int i);
  static int attach(libusb_device_handle* h, int i);
  static int claim(libusb_device_handle* h, int i);
  static int release(libusb_device_handle* h, int i);
  static int set_alt(libusb_device_handle* h, int i, int alt);
  static int control(libusb_device_handle* h, uint8_t type, uint8_t req, uint16_t value,
                     uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout);
  static libusb_transfer* alloc_transfer(int packets);
  static void free_transfer(libusb_transfer* t);
  static int submit(libusb_transfer* t);
  static int cancel(libusb_transfer* t);
  static int handle_events_completed(libusb_context* ctx, int* completed);
  static void interrupt(libusb_context* ctx);

  // Whether a device has left the bus, for the calls that take no bus lock.
  static bool gone(Device* dev) { return Bus::get().with_lock([&] { return dev->unplugged; }); }

  // Called with the lock held from control; builds the GET reply for probe and commit.
  static void answer_stream_ctrl(const Locked&, Device* dev, uint8_t selector, unsigned char* data,
                                 uint16_t length);
  static void fill(const Locked&, Device* dev, libusb_transfer* t);

  // The table handed out by Bus::backend(), listing the functions in the order that
  // uvc_usb_backend declares them.
  static const uvc_usb_backend table;
};

// The context is the bus singleton's address; no function reads it back, since each one reaches
// the bus through Bus::get().
int Bus::Usb::init(libusb_context** ctx) {
  *ctx = reinterpret_cast<libusb_context*>(&Bus::get());
  return LIBUSB_SUCCESS;
}
void Bus::Usb::exit(libusb_context*) {}

// Returns a null-terminated array of the devices still plugged in, each with its refcount raised.
// Allocating one slot more than the list holds leaves a zero after the last entry, which
// free_device_list walks to. Example: three devices, one unplugged, gives four slots, two filled,
// and a return of 2.
ssize_t Bus::Usb::get_device_list(libusb_context*, libusb_device*** list) {
  Bus& bus = Bus::get();
  const Locked locked(bus);
  libusb_device** l = static_cast<libusb_device**>(std::calloc(bus.devices_.size() + 1, sizeof(libusb_device*)));
  size_t n = 0;
  for (const std::shared_ptr<Device>& dev : bus.devices_) {
    if (dev->unplugged) continue;
    dev->refcount++;
    l[n++] = reinterpret_cast<libusb_device*>(dev.get());
  }
  *list = l;
  return ssize_t(n);
}

// Only lowers the count; the Device itself stays owned by the bus list's shared_ptr.
void Bus::Usb::unref_device(libusb_device* d) {
  const Locked locked(Bus::get());
  dev_of(d)->refcount--;
}

libusb_device* Bus::Usb::ref_device(libusb_device* d) {
  const Locked locked(Bus::get());
  dev_of(d)->refcount++;
  return d;
}

// With unref set, drops the reference that get_device_list took for each entry up to the null
// terminator, then frees the array itself.
void Bus::Usb::free_device_list(libusb_device** list, int unref) {
  if (!list) return;
  if (unref)
    for (libusb_device** p = list; *p; ++p) unref_device(*p);
  std::free(list);
}

// Builds a fixed device descriptor without taking the lock. String indices 1, 2 and 3 are set only
// for non-empty strings, matching get_string's mapping, and 0 means the device has no such string.
int Bus::Usb::get_device_descriptor(libusb_device* d, libusb_device_descriptor* desc) {
  Device* dev = dev_of(d);
  std::memset(desc, 0, sizeof(*desc));
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = 0xEF;
  desc->idVendor = dev->vid;
  desc->idProduct = dev->pid;
  desc->iManufacturer = dev->manufacturer.empty() ? 0 : 1;
  desc->iProduct = dev->product.empty() ? 0 : 2;
  desc->iSerialNumber = dev->serial.empty() ? 0 : 3;
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

// Builds a libusb-shaped configuration tree from dev->interfaces: interface and alternate setting
// numbers are the vector positions, and class-specific bytes go into extra. Any index other than
// 0, or a set fail_config, reports NOT_FOUND. The caller frees the tree with
// free_config_descriptor.
int Bus::Usb::get_config_descriptor(libusb_device* d, uint8_t index, libusb_config_descriptor** out) {
  Device* dev = dev_of(d);
  if (index != 0 || dev->fail_config) return LIBUSB_ERROR_NOT_FOUND;
  ConfigHolder* h = new ConfigHolder();
  std::memset(&h->cfg, 0, sizeof(h->cfg));
  const size_t n = dev->interfaces.size();
  h->ifaces.resize(n);
  h->alts.resize(n);
  h->eps.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Interface& in = dev->interfaces[i];
    h->alts[i].resize(in.alts.size());
    h->eps[i].resize(in.alts.size());
    for (size_t a = 0; a < in.alts.size(); ++a) {
      const AltSetting& as = in.alts[a];
      libusb_interface_descriptor& id = h->alts[i][a];
      std::memset(&id, 0, sizeof(id));
      id.bLength = LIBUSB_DT_INTERFACE_SIZE;
      id.bDescriptorType = LIBUSB_DT_INTERFACE;
      id.bInterfaceNumber = uint8_t(i);
      id.bAlternateSetting = uint8_t(a);
      id.bNumEndpoints = uint8_t(as.endpoints.size());
      id.bInterfaceClass = as.cls;
      id.bInterfaceSubClass = as.subcls;
      id.extra = copy_blob(h, as.extra);
      id.extra_length = int(as.extra.size());
      h->eps[i][a].resize(as.endpoints.size());
      for (size_t e = 0; e < as.endpoints.size(); ++e) {
        libusb_endpoint_descriptor& ed = h->eps[i][a][e];
        std::memset(&ed, 0, sizeof(ed));
        ed.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ed.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ed.bEndpointAddress = as.endpoints[e].address;
        ed.bmAttributes = as.endpoints[e].attributes;
        ed.wMaxPacketSize = as.endpoints[e].max_packet_size;
        ed.extra = copy_blob(h, as.endpoints[e].extra);
        ed.extra_length = int(as.endpoints[e].extra.size());
      }
      // The endpoint pointer is taken only after the inner vector is filled; an empty list gives
      // nullptr rather than the address of an empty vector, and the same holds for altsetting and
      // interface below.
      id.endpoint = as.endpoints.empty() ? nullptr : h->eps[i][a].data();
    }
    h->ifaces[i].altsetting = h->alts[i].empty() ? nullptr : h->alts[i].data();
    h->ifaces[i].num_altsetting = int(in.alts.size());
  }
  h->cfg.bLength = LIBUSB_DT_CONFIG_SIZE;
  h->cfg.bDescriptorType = LIBUSB_DT_CONFIG;
  h->cfg.bNumInterfaces = uint8_t(n);
  h->cfg.bConfigurationValue = 1;
  h->cfg.interface = h->ifaces.empty() ? nullptr : h->ifaces.data();
  *out = &h->cfg;
  return LIBUSB_SUCCESS;
}

// Valid only for pointers from get_config_descriptor: cfg is the holder's first member, so its
// address is the holder's address.
void Bus::Usb::free_config_descriptor(libusb_config_descriptor* cfg) {
  delete reinterpret_cast<ConfigHolder*>(cfg);
}

// An unplugged device reports NO_DEVICE before fail_open is looked at; each success allocates a
// SimHandle that only close deletes.
int Bus::Usb::open(libusb_device* d, libusb_device_handle** out) {
  if (gone(dev_of(d))) return LIBUSB_ERROR_NO_DEVICE;
  if (dev_of(d)->fail_open) return LIBUSB_ERROR_ACCESS;
  *out = reinterpret_cast<libusb_device_handle*>(new SimHandle{dev_of(d)});
  return LIBUSB_SUCCESS;
}

// Drops every claim_owner entry this handle holds, so another handle can later claim those
// interfaces; it records no release call and raises no Release event.
void Bus::Usb::close(libusb_device_handle* h) {
  {
    const Locked locked(Bus::get());
    std::map<int, const libusb_device_handle*>& owners = dev_of(h)->claim_owner;
    // erase returns the following iterator, so the loop moves on in both branches without using an
    // invalidated iterator.
    for (auto it = owners.begin(); it != owners.end();) it = it->second == h ? owners.erase(it) : std::next(it);
  }
  delete reinterpret_cast<SimHandle*>(h);
}

// Copies the string's raw bytes, cut to length and with no terminator; for example, a product
// "Cam" read with length 2 gives "Ca" and returns 2. Index 0 or any index above 3 gives
// INVALID_PARAM.
int Bus::Usb::get_string(libusb_device_handle* h, uint8_t index, unsigned char* data, int length) {
  if (gone(dev_of(h))) return LIBUSB_ERROR_NO_DEVICE;
  Device* dev = dev_of(h);
  const std::string* s = index == 1   ? &dev->manufacturer
                         : index == 2 ? &dev->product
                         : index == 3 ? &dev->serial
                                      : nullptr;
  if (!s || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  const int n = std::min<int>(int(s->size()), length);
  std::memcpy(data, s->data(), size_t(n));
  return n;
}

// Detach returns whatever result the test set on the device; attach always reports NOT_FOUND.
int Bus::Usb::detach(libusb_device_handle* h, int) { return dev_of(h)->detach_result; }
int Bus::Usb::attach(libusb_device_handle*, int) { return LIBUSB_ERROR_NOT_FOUND; }

// emplace keeps an existing entry, so a claim of an interface held by another handle gives BUSY. A
// repeat claim by the same handle succeeds and is logged again in claim_calls. Example: handle A
// claims 1, then handle B's claim of 1 returns BUSY.
int Bus::Usb::claim(libusb_device_handle* h, int i) {
  const Locked locked(Bus::get());
  Device* dev = dev_of(h);
  if (dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
  if (i < 0 || size_t(i) >= dev->interfaces.size()) return LIBUSB_ERROR_NOT_FOUND;
  if (dev->claim_owner.emplace(i, h).first->second != h) return LIBUSB_ERROR_BUSY;
  dev->claim_calls.push_back(i);
  dev->claimed |= 1u << i;
  return LIBUSB_SUCCESS;
}

// Release checks the claimed mask, not ownership, so any handle may release a claimed interface,
// but only the caller's own claim_owner entry is removed. A release of an interface above 0 raises
// the Release event while the bus lock is held.
int Bus::Usb::release(libusb_device_handle* h, int i) {
  const Locked locked(Bus::get());
  Device* dev = dev_of(h);
  if (dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
  if (i < 0 || i >= 32 || !(dev->claimed & (1u << i))) return LIBUSB_ERROR_NOT_FOUND;
  dev->release_calls.push_back(i);
  dev->claimed &= ~(1u << i);
  const auto owner = dev->claim_owner.find(i);
  if (owner != dev->claim_owner.end() && owner->second == h) dev->claim_owner.erase(owner);
  if (i > 0 && dev->stream_event) dev->stream_event(StreamEvent::Release, 0);
  return LIBUSB_SUCCESS;
}

// Every call is logged, including those that then fail through set_alt_result. The alt value is
// not checked against the interface's settings, and interfaces above 0 raise the AltSetting event
// under the lock.
int Bus::Usb::set_alt(libusb_device_handle* h, int i, int alt) {
  const Locked locked(Bus::get());
  Device* dev = dev_of(h);
  if (dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
  dev->alt_calls.emplace_back(i, alt);
  if (i > 0 && dev->stream_event) dev->stream_event(StreamEvent::AltSetting, alt);
  return dev->set_alt_result;
}

// Probe/commit answers: the last SET_CUR with the device's own limits filled in.
void Bus::Usb::answer_stream_ctrl(const Locked&, Device* dev, uint8_t selector, unsigned char* data,
                                   uint16_t length) {
  // The reply is always the UVC 1.1 size: stored bytes are copied up to that size and a shorter
  // stored block leaves the tail zero. The three device limits then overwrite their offsets in
  // little-endian order, and the copy into data is cut to length.
  std::vector<uint8_t> reply(UVC_STREAM_CTRL_SIZE_1_1, 0);
  // A GET of commit reads the last committed block; a GET of probe reads the last probe.
  const std::vector<uint8_t>& last = selector == UVC_VS_COMMIT_CONTROL ? dev->commit : dev->probe;
  std::copy(last.begin(), last.begin() + std::min<size_t>(last.size(), UVC_STREAM_CTRL_SIZE_1_1),
            reply.begin());
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) reply[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(UVC_CTRL_MAX_VIDEO_FRAME_SIZE, dev->max_video_frame_size);
  put(UVC_CTRL_MAX_PAYLOAD_TRANSFER_SIZE, dev->max_payload_transfer_size);
  put(UVC_CTRL_CLOCK_FREQUENCY, dev->clock_frequency);
  std::memcpy(data, reply.data(), std::min<size_t>(length, reply.size()));
}

// Checks run in this order: unplugged, then an injected negative control_result, then either the
// test's unit_control hook or the built-in store.
int Bus::Usb::control(libusb_device_handle* h, uint8_t type, uint8_t req, uint16_t value,
                      uint16_t index, unsigned char* data, uint16_t length, unsigned int) {
  const Locked locked(Bus::get());
  Device* dev = dev_of(h);
  if (dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
  if (dev->control_result < 0) return dev->control_result;
  ControlRecord rec{type, req, value, index, {}};
  const uvc_request_target target = uvc_decode_request(value, index);
  const uint8_t unit = target.entity;
  const uint8_t selector = target.selector;
  // Interface 0 is the control interface; an entity 0 of another one is the
  // streaming interface itself (probe and commit).
  const bool stream_if = unit == 0 && target.interface_number != 0;
  // With a hook set, every request except probe and commit goes to it. A SET passes the sent bytes
  // and an empty reply. A GET gets a zeroed reply of length bytes, whose contents are copied into
  // data with the rest zeroed. The hook's result is returned unchanged.
  if (!stream_if && dev->unit_control) {
    if (type == UVC_REQ_TYPE_SET) rec.data.assign(data, data + length);
    std::vector<uint8_t> reply(type == UVC_REQ_TYPE_SET ? 0 : length, 0);
    const int result = dev->unit_control(rec, reply);
    if (type != UVC_REQ_TYPE_SET) {
      std::memset(data, 0, length);
      std::memcpy(data, reply.data(), std::min<size_t>(length, reply.size()));
      rec.data.assign(data, data + length);
    }
    dev->controls.push_back(rec);
    return result;
  }
  // Built-in SET stores the bytes as probe, as commit (raising the Commit event) or in unit_values
  // under entity and selector, then returns length.
  if (type == UVC_REQ_TYPE_SET) {
    std::vector<uint8_t> sent(data, data + length);
    if (stream_if && selector == UVC_VS_PROBE_CONTROL) {
      dev->probe = sent;
    } else if (stream_if && selector == UVC_VS_COMMIT_CONTROL) {
      dev->commit = sent;
      if (dev->stream_event) dev->stream_event(StreamEvent::Commit, 0);
    } else {
      dev->unit_values[{unit, selector}] = sent;
    }
    rec.data = sent;
  } else {
    // Any GET request code reads the same stored value. Example: a SET of 2 bytes to entity 2
    // followed by a GET of 4 returns those 2 bytes and 2 zeros; a pair never set reads as all
    // zeros.
    if (stream_if && (selector == UVC_VS_PROBE_CONTROL || selector == UVC_VS_COMMIT_CONTROL)) {
      answer_stream_ctrl(locked, dev, selector, data, length);
    } else {
      std::memset(data, 0, length);
      auto it = dev->unit_values.find({unit, selector});
      if (it != dev->unit_values.end())
        std::memcpy(data, it->second.data(), std::min<size_t>(length, it->second.size()));
    }
    rec.data.assign(data, data + length);
  }
  // The log records the bytes actually sent or returned, so tests can inspect both directions.
  dev->controls.push_back(rec);
  return length;
}

// A single zeroed allocation holds the transfer and its packet descriptors, which follow it as
// libusb_transfer's trailing array, so free_transfer releases both with one free.
libusb_transfer* Bus::Usb::alloc_transfer(int packets) {
  const size_t size = sizeof(libusb_transfer) + size_t(packets) * sizeof(libusb_iso_packet_descriptor);
  libusb_transfer* t = static_cast<libusb_transfer*>(std::calloc(1, size));
  if (t) t->num_iso_packets = packets;
  return t;
}

void Bus::Usb::free_transfer(libusb_transfer* t) { std::free(t); }

// A submit_budget of 0 fails with IO, a positive budget counts down, and a negative one never runs
// out; a budget of 2, for example, lets two submits through and fails the third. Only the first 64
// submissions are logged in detail, while submit_count counts them all. The transfer waits in
// inflight_ until handle_events_completed takes it.
int Bus::Usb::submit(libusb_transfer* t) {
  Bus& bus = Bus::get();
  const Locked locked(bus);
  Device* dev = dev_of(t->dev_handle);
  if (dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
  if (dev->submit_budget == 0) return LIBUSB_ERROR_IO;
  if (dev->submit_budget > 0) dev->submit_budget--;
  if (dev->submits.size() < 64)
    dev->submits.push_back({t->endpoint, t->type, t->length, t->num_iso_packets,
                            t->num_iso_packets ? t->iso_packet_desc[0].length : 0, t->timeout});
  dev->submit_count++;
  bus.inflight_.push_back(t);
  bus.cv_.notify_all();
  return LIBUSB_SUCCESS;
}

// Cancel only marks the transfer; the cancelled status and the callback come from the next
// handle_events_completed. A transfer not in flight, or already marked, gives NOT_FOUND.
int Bus::Usb::cancel(libusb_transfer* t) {
  Bus& bus = Bus::get();
  const Locked locked(bus);
  if (std::find(bus.inflight_.begin(), bus.inflight_.end(), t) == bus.inflight_.end())
    return LIBUSB_ERROR_NOT_FOUND;
  if (std::find(bus.cancelled_.begin(), bus.cancelled_.end(), t) != bus.cancelled_.end())
    return LIBUSB_ERROR_NOT_FOUND;
  bus.cancelled_.push_back(t);
  bus.cv_.notify_all();
  return LIBUSB_SUCCESS;
}

// Fills a streaming transfer from the device's payload queue.
void Bus::Usb::fill(const Locked&, Device* dev, libusb_transfer* t) {
  // Callers must make sure payloads is non-empty. A bulk transfer takes exactly one payload, cut
  // to the buffer length. For isochronous, each packet takes one payload at offset i times the
  // first packet's length, so packets are assumed equal in size. Example: 8 packets and 3 queued
  // payloads fill packets 0 to 2, and packets 3 to 7 complete with 0 bytes.
  t->status = LIBUSB_TRANSFER_COMPLETED;
  if (t->num_iso_packets == 0) {
    std::vector<uint8_t>& p = dev->payloads.front();
    const size_t n = std::min<size_t>(p.size(), size_t(t->length));
    std::memcpy(t->buffer, p.data(), n);
    t->actual_length = int(n);
    dev->payloads.pop_front();
    return;
  }
  const size_t stride = t->iso_packet_desc[0].length;
  for (int i = 0; i < t->num_iso_packets; ++i) {
    libusb_iso_packet_descriptor& pkt = t->iso_packet_desc[i];
    pkt.status = LIBUSB_TRANSFER_COMPLETED;
    pkt.actual_length = 0;
    if (dev->payloads.empty()) continue;
    std::vector<uint8_t>& p = dev->payloads.front();
    const size_t n = std::min<size_t>(p.size(), pkt.length);
    std::memcpy(t->buffer + size_t(i) * stride, p.data(), n);
    pkt.actual_length = unsigned(n);
    dev->payloads.pop_front();
  }
}

// Waits up to 10 ms for anything that could finish a transfer, then makes one pass over inflight_
// in submit order, so earlier transfers take payloads first. For each transfer it picks the first
// case that holds: cancelled, unplugged, injected streaming failure, queued payload, then queued
// status packet.
int Bus::Usb::handle_events_completed(libusb_context*, int* completed) {
  Bus& bus = Bus::get();
  std::vector<libusb_transfer*> done;
  {
    Locked locked(bus);
    auto ready = [&] {
      if (bus.interrupted_ || !bus.cancelled_.empty()) return true;
      // completed belongs to the caller and may be written from another thread, so it is read
      // atomically.
      if (completed && __atomic_load_n(completed, __ATOMIC_SEQ_CST)) return true;
      for (libusb_transfer* t : bus.inflight_) {
        Device* dev = dev_of(t->dev_handle);
        if (dev->unplugged) return true;
        if (!is_streaming(t)) {
          if (!dev->status_packets.empty()) return true;
          continue;
        }
        if (dev->fail_status != LIBUSB_TRANSFER_COMPLETED || !dev->payloads.empty()) return true;
      }
      return false;
    };
    // The predicate is checked before waiting and again on each wake, and notify_all from submit,
    // cancel, interrupt, unplug or queue_payloads ends the wait early. After 10 ms the pass runs
    // anyway and may complete nothing.
    bus.cv_.wait_for(locked.lock, std::chrono::milliseconds(10), ready);
    // An interrupt ends one wait only; the flag is cleared here for the next call.
    bus.interrupted_ = false;
    for (auto it = bus.inflight_.begin(); it != bus.inflight_.end();) {
      libusb_transfer* t = *it;
      Device* dev = dev_of(t->dev_handle);
      auto c = std::find(bus.cancelled_.begin(), bus.cancelled_.end(), t);
      bool take = false;
      if (c != bus.cancelled_.end()) {
        bus.cancelled_.erase(c);
        t->status = LIBUSB_TRANSFER_CANCELLED;
        take = true;
      } else if (dev->unplugged) {
        t->status = LIBUSB_TRANSFER_NO_DEVICE;
        take = true;
      } else if (is_streaming(t) && dev->fail_status != LIBUSB_TRANSFER_COMPLETED) {
        t->status = dev->fail_status;
        take = true;
      } else if (is_streaming(t) && !dev->payloads.empty()) {
        fill(locked, dev, t);
        take = true;
      } else if (!is_streaming(t) && !dev->status_packets.empty()) {
        std::vector<uint8_t>& p = dev->status_packets.front();
        const size_t n = std::min<size_t>(p.size(), size_t(t->length));
        if (n != 0) std::memcpy(t->buffer, p.data(), n);
        t->actual_length = int(n);
        t->status = LIBUSB_TRANSFER_COMPLETED;
        dev->status_packets.pop_front();
        dev->status_delivered++;
        take = true;
      }
      if (take) {
        done.push_back(t);
        it = bus.inflight_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Callbacks run after the lock is released, so a callback can call submit, which takes the lock
  // again.
  for (libusb_transfer* t : done) t->callback(t);
  return LIBUSB_SUCCESS;
}

// Wakes a waiting handle_events_completed. If no thread is waiting, the flag makes the next call
// skip its wait.
void Bus::Usb::interrupt(libusb_context*) {
  Bus& bus = Bus::get();
  const Locked locked(bus);
  bus.interrupted_ = true;
  bus.cv_.notify_all();
}

const uvc_usb_backend Bus::Usb::table = {
    init,
    exit,
    get_device_list,
    free_device_list,
    ref_device,
    unref_device,
    get_device_descriptor,
    get_config_descriptor,
    free_config_descriptor,
    open,
    close,
    get_string,
    detach,
    attach,
    claim,
    release,
    set_alt,
    control,
    alloc_transfer,
    free_transfer,
    submit,
    cancel,
    handle_events_completed,
    interrupt,
};

// ---------------------------------------------------------------- blobs

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& blob) {
  to.insert(to.end(), blob.begin(), blob.end());
}

// Class-specific header: byte 0 comes from finish, then bcdUVC, a zero total length, the clock,
// and the count and numbers of the streaming interfaces; make_camera passes interface 1.
std::vector<uint8_t> vc_header(uint16_t bcd, uint32_t clock, const std::vector<uint8_t>& vs_ifs) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VC_HEADER};
  put16(v, bcd);
  put16(v, 0);  // wTotalLength, not used by the host
  put32(v, clock);
  v.push_back(uint8_t(vs_ifs.size()));
  v.insert(v.end(), vs_ifs.begin(), vs_ifs.end());
  return finish(v);
}

std::vector<uint8_t> vc_camera_terminal(uint8_t id) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VC_INPUT_TERMINAL, id};
  put16(v, UVC_ITT_CAMERA);
  v.push_back(0);  // bAssocTerminal
  v.push_back(0);  // iTerminal
  put16(v, 0);     // focal lengths
  put16(v, 0);
  put16(v, 0);
  // A fixed three-byte control bitmap; the same fixed pattern is used in the processing unit
  // below.
  v.push_back(3);  // bControlSize
  v.push_back(0x0a);
  v.push_back(0x00);
  v.push_back(0x00);
  return finish(v);
}

std::vector<uint8_t> vc_processing_unit(uint8_t id, uint8_t source) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VC_PROCESSING_UNIT, id, source};
  put16(v, 0);     // wMaxMultiplier
  v.push_back(2);  // bControlSize
  v.push_back(0x5b);
  v.push_back(0x04);
  v.push_back(0);  // iProcessing
  return finish(v);
}

// A selector unit with one input pin, which is source; make_camera does not use it.
std::vector<uint8_t> vc_selector_unit(uint8_t id, uint8_t source) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VC_SELECTOR_UNIT, id, 1, source, 0};
  return finish(v);
}

std::vector<uint8_t> vc_extension_unit(uint8_t id, uint8_t source, const uint8_t guid[16],
                                       uint16_t controls) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VC_EXTENSION_UNIT, id};
  v.insert(v.end(), guid, guid + 16);
  v.push_back(16);  // bNumControls
  v.push_back(1);   // bNrInPins
  v.push_back(source);
  v.push_back(2);  // bControlSize
  // controls is the two-byte bitmap that bControlSize announces.
  put16(v, controls);
  v.push_back(0);  // iExtension
  return finish(v);
}

std::vector<uint8_t> vc_output_terminal(uint8_t id, uint8_t source) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VC_OUTPUT_TERMINAL, id};
  put16(v, UVC_TT_STREAMING);
  v.push_back(0);
  v.push_back(source);
  v.push_back(0);
  return finish(v);
}

// formats also sets how many one-byte control entries follow, all zero; terminal links the
// interface to the output terminal.
std::vector<uint8_t> vs_input_header(uint8_t formats, uint8_t endpoint, uint8_t terminal) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VS_INPUT_HEADER, formats};
  put16(v, 0);
  v.push_back(endpoint);
  v.push_back(0);  // bmInfo
  v.push_back(terminal);
  v.push_back(0);  // bStillCaptureMethod
  v.push_back(0);  // bTriggerSupport
  v.push_back(0);  // bTriggerUsage
  v.push_back(1);  // bControlSize
  for (int i = 0; i < formats; ++i) v.push_back(0);
  return finish(v);
}

// The GUID macro fills the fixed tail and the four fourcc bytes overwrite its first four; format 1
// names frame 1 as its default.
std::vector<uint8_t> vs_format_uncompressed(uint8_t index, uint8_t frames, const char fourcc[4],
                                            uint8_t bpp) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VS_FORMAT_UNCOMPRESSED, index, frames};
  uint8_t guid[16] = UVC_GUID_UNCOMPRESSED(0, 0, 0, 0);
  std::memcpy(guid, fourcc, 4);
  v.insert(v.end(), guid, guid + 16);
  v.push_back(bpp);
  v.push_back(1);  // default frame
  v.push_back(0);
  v.push_back(0);
  v.push_back(0);
  v.push_back(0);
  return finish(v);
}

std::vector<uint8_t> vs_format_mjpeg(uint8_t index, uint8_t frames) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, UVC_VS_FORMAT_MJPEG, index, frames, 1, 1, 0, 0, 0, 0};
  return finish(v);
}

// Bit rates follow from the size at 16 bits per pixel and 5 or 30 frames per second: 640x480 gives
// 24,576,000 and 147,456,000. The result is returned without finish because callers still append
// intervals.
static std::vector<uint8_t> frame_head(uint8_t subtype, uint8_t index, uint16_t w, uint16_t h,
                                       uint32_t max_buf, uint32_t def) {
  std::vector<uint8_t> v = {0, UVC_CS_INTERFACE, subtype, index, 0};
  put16(v, w);
  put16(v, h);
  put32(v, uint32_t(w) * h * 16 * 5);
  put32(v, uint32_t(w) * h * 16 * 30);
  put32(v, max_buf);
  put32(v, def);
  return v;
}

// Discrete intervals: the default is the first interval, or 0 when the list is empty, followed by
// the count and each interval.
std::vector<uint8_t> vs_frame(uint8_t subtype, uint8_t index, uint16_t w, uint16_t h,
                              uint32_t max_buf, const std::vector<uint32_t>& intervals) {
  std::vector<uint8_t> v =
      frame_head(subtype, index, w, h, max_buf, intervals.empty() ? 0 : intervals[0]);
  v.push_back(uint8_t(intervals.size()));
  for (uint32_t i : intervals) put32(v, i);
  return finish(v);
}

// A count of 0 marks a continuous range of min, max and step, with min as the default.
std::vector<uint8_t> vs_frame_continuous(uint8_t subtype, uint8_t index, uint16_t w, uint16_t h,
                                         uint32_t max_buf, uint32_t min, uint32_t max,
                                         uint32_t step) {
  std::vector<uint8_t> v = frame_head(subtype, index, w, h, max_buf, min);
  v.push_back(0);
  put32(v, min);
  put32(v, max);
  put32(v, step);
  return finish(v);
}

// Interface 0 is video control with camera terminal 1, processing unit 2, an optional extension
// unit 3 and output terminal 4 fed by the last unit. Interface 1 is video streaming. With bulk it
// has a single alternate setting carrying a bulk endpoint. Otherwise alt 0 has no endpoint and
// alts 1 to 4 have isochronous endpoints of rising packet size.
std::shared_ptr<Device> make_camera(const CameraSpec& spec) {
  auto dev = std::make_shared<Device>();
  static const uint8_t guid[16] = {0x41, 0x76, 0x9e, 0xa2, 0x04, 0xde, 0xe3, 0x47,
                                   0x8b, 0x2b, 0xf4, 0x34, 0x1a, 0xff, 0x00, 0x3b};
  Interface vc;
  AltSetting vca;
  vca.cls = LIBUSB_CLASS_VIDEO;
  vca.subcls = UVC_SC_VIDEOCONTROL;
  append(vca.extra, vc_header(spec.bcdUVC, spec.clock_frequency, {1}));
  append(vca.extra, vc_camera_terminal(1));
  append(vca.extra, vc_processing_unit(2, 1));
  if (spec.extension_unit) append(vca.extra, vc_extension_unit(3, 2, guid, 0xffff));
  append(vca.extra, vc_output_terminal(4, spec.extension_unit ? 3 : 2));
  if (spec.interrupt_endpoint)
    vca.endpoints.push_back({0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 16, {}});
  vc.alts.push_back(vca);

  Interface vs;
  AltSetting base;
  base.cls = LIBUSB_CLASS_VIDEO;
  base.subcls = UVC_SC_VIDEOSTREAMING;
  // The input header's format count must match the format blocks appended below: 2 with MJPEG, 1
  // without.
  const uint8_t formats = spec.mjpeg ? 2 : 1;
  append(base.extra, vs_input_header(formats, 0x81, 4));
  const uint8_t frames = spec.continuous_320 ? 2 : 1;
  append(base.extra, vs_format_uncompressed(1, frames, "YUY2", 16));
  append(base.extra,
         vs_frame(UVC_VS_FRAME_UNCOMPRESSED, 1, 640, 480, 614400, {333333, 666666, 1000000}));
  if (spec.continuous_320)
    append(base.extra, vs_frame_continuous(UVC_VS_FRAME_UNCOMPRESSED, 2, 320, 240, 153600, 333333,
                                           1000000, 333333));
  if (spec.mjpeg) {
    append(base.extra, vs_format_mjpeg(2, 1));
    append(base.extra, vs_frame(UVC_VS_FRAME_MJPEG, 1, 640, 480, 614400, {333333}));
  }
  if (spec.bulk) {
    base.endpoints.push_back({0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, {}});
    vs.alts.push_back(base);
  } else {
    vs.alts.push_back(base);
    const uint16_t sizes[] = {0x0080, 0x0200, 0x0400, 0x1400};
    for (uint16_t s : sizes) {
      AltSetting a;
      a.endpoints.push_back({0x81, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, s, {}});
      vs.alts.push_back(a);
    }
  }
  dev->interfaces.push_back(vc);
  dev->interfaces.push_back(vs);
  return dev;
}

// Splits a frame into payloads of at most max_payload bytes, each with a full header: end of
// header, PTS, SCR, the FID bit, and EOF only on the last chunk and only when eof is set. Example:
// with max_payload of header plus 100, a 250-byte frame gives payloads of 100, 100 and 50 bytes,
// and only the third carries EOF.
std::vector<std::vector<uint8_t>> make_payloads(const std::vector<uint8_t>& frame, int fid,
                                                size_t max_payload, bool eof, uint32_t pts,
                                                uint32_t scr) {
  constexpr size_t header =
      UVC_PAYLOAD_HEADER_FIXED_BYTES + UVC_PAYLOAD_PTS_BYTES + UVC_PAYLOAD_SCR_BYTES;
  std::vector<std::vector<uint8_t>> out;
  // When max_payload leaves no room past the header, chunks fall back to 1 byte so the loop still
  // advances.
  const size_t chunk = max_payload > header ? max_payload - header : 1;
  size_t pos = 0;
  // The do-while makes an empty frame produce one header-only payload.
  do {
    const size_t n = std::min(chunk, frame.size() - pos);
    const bool last = pos + n >= frame.size();
    const uint8_t info = uint8_t(UVC_STREAM_EOH | UVC_STREAM_PTS | UVC_STREAM_SCR |
                                 (fid & UVC_STREAM_FID) | (last && eof ? UVC_STREAM_EOF : 0));
    std::vector<uint8_t> p = {uint8_t(header), info};
    put32(p, pts);
    put32(p, scr);  // source clock
    put16(p, 0);    // frame counter
    p.insert(p.end(), frame.begin() + long(pos), frame.begin() + long(pos + n));
    out.push_back(std::move(p));
    pos += n;
  } while (pos < frame.size());
  return out;
}

// ---------------------------------------------------------------- bus

Bus& Bus::get() {
  // Never destroyed: a host layer's event thread may still wait on the bus
  // while the process exits (a program never closes its camera).
  static Bus* bus = new Bus;
  return *bus;
}

// Hands the host layer the static function table; every entry works on the Bus::get() singleton.
const uvc_usb_backend* Bus::backend() { return &Usb::table; }

// Clears the bus lists but no Device state. Transfers still in flight are dropped without their
// callbacks.
void Bus::reset() {
  const Locked locked(*this);
  devices_.clear();
  inflight_.clear();
  cancelled_.clear();
  interrupted_ = false;
}

void Bus::add(std::shared_ptr<Device> dev) {
  const Locked locked(*this);
  devices_.push_back(std::move(dev));
}

// The Locked argument proves the caller holds the lock; payloads go to the end of the queue and
// the event wait is woken.
void Bus::queue_payloads(const Locked&, Device& dev, std::vector<std::vector<uint8_t>>&& payloads) {
  for (auto& p : payloads) dev.payloads.push_back(std::move(p));
  cv_.notify_all();
}

void Bus::push_payloads(Device& dev, const std::vector<std::vector<uint8_t>>& payloads) {
  const Locked locked(*this);
  queue_payloads(locked, dev, std::vector<std::vector<uint8_t>>(payloads));
}

// admit sees the queue length under the same lock that enqueues, so the event thread cannot drain
// the queue between check and push. Example: admit as pending below 8 caps the backlog, and a
// false result queues nothing.
bool Bus::queue_frame(Device& dev, std::vector<std::vector<uint8_t>>&& payloads,
                      const std::function<bool(size_t pending)>& admit) {
  const Locked locked(*this);
  if (!admit(dev.payloads.size())) return false;
  queue_payloads(locked, dev, std::move(payloads));
  return true;
}

size_t Bus::pending_payloads(Device& dev) {
  const Locked locked(*this);
  return dev.payloads.size();
}

// Drops queued payloads so nothing more is delivered. The next event pass completes this device's
// in-flight transfers with NO_DEVICE, and the device stays in devices_ but is hidden from
// get_device_list.
void Bus::unplug(Device& dev) {
  const Locked locked(*this);
  dev.unplugged = true;
  dev.payloads.clear();
  cv_.notify_all();
}

// Counts transfers submitted and not yet taken by an event pass, including those already marked
// cancelled.
size_t Bus::in_flight() {
  const Locked locked(*this);
  return inflight_.size();
}

}  // namespace uvcsim
