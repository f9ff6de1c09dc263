// Simulated first-model camera behind the capture library's functions.
//
// One process-wide camera: its registers, its 64 KiB EEPROM, its video modes
// and a delivery thread that hands raw phase buffers made from a scene to the
// frame callback between StartPreview and StopPreview.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "SonixCamera.h"
#include "camera-usb-ids.h"
#include "calib-eeprom-header.h"
#include "sonix-bus-map.h"
#include "kvsim/calib_record.h"
#include "kvcommon/byte_order.h"
#include "kvcommon/raw_phase_frame.h"
#include "kvsim/scene.h"
#include "kvsim/tof_encoder.h"
#include "sonixcam_sim.h"

namespace sonixsim {
namespace {

namespace layout = kvcommon::rawframe;

using vt3::platform::kEepromSlave;
using vt3::platform::kExposureRegister;
using vt3::platform::kFlipRegister;
using vt3::platform::kReadoutDefault;
using vt3::platform::kReadoutRegister;
using vt3::platform::kSensorSlave;
using vt3::platform::kSerialAddress;

// The sensor's exposure at power-on.
constexpr uint16_t kDefaultExposure = 32;

using buffer_set = std::vector<std::vector<uint8_t>>;

// Key of a cached frame set: the selected mode, the flip and exposure register words, and the
// attach generation. A cached set is reused only when all four match, so a register write, a new
// mode or a new attach makes buffers_now build a fresh set.
struct buffer_key {
  int mode = -1;
  uint16_t flip = 0;
  uint16_t exposure = 0;
  uint64_t generation = 0;
  bool operator==(const buffer_key& o) const {
    return mode == o.mode && flip == o.flip && exposure == o.exposure && generation == o.generation;
  }
};

// The one simulated camera. m guards the plain fields; the atomic counters are also read without
// the lock by the control getters. cv wakes the delivery thread and go_on early once stop_delivery
// is set.
struct state {
  std::mutex m;
  std::condition_variable cv;

  bool configured = false;  // attach/detach called, or the environment read
  bool attached = false;
  camera_config config;
  std::vector<preview_mode> modes;
  fault_config faults;
  uint64_t generation = 0;  // bumped by attach: invalidates cached buffers

  // Both spaces hold 65536 bytes, so any uint16_t address indexes them directly; callers cast
  // address sums to uint16_t, so a run past 0xFFFF wraps to 0 instead of leaving the vector.
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(65536, 0xFF);
  std::vector<uint8_t> registers = std::vector<uint8_t>(65536, 0);

  bool initialised = false;
  bool open = false;
  bool previewing = false;
  int mode = -1;
  SonixCam_FrameCallback callback = nullptr;

  std::thread delivery;
  bool stop_delivery = false;
  std::thread late;
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> frame_sets_begun{0};
  // Taken modulo the set's size in deliver_one, so dual deliveries cycle through sub-frames 0, 1,
  // 2, 3, 0 and so on. Only configure resets it; a new frame set continues from the current count.
  uint32_t next_buffer = 0;

  buffer_key cached_key;
  // Shared, so a delivery keeps reading its set while another thread replaces the cache.
  std::shared_ptr<const buffer_set> cached;

  std::vector<bus_transfer> log;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};

// The state is never deleted, so threads still running while the process exits keep a valid mutex
// and state.
state& st() {
  static state* s = new state;  // lives until the process ends
  return *s;
}

// The list is a non-raw 640x480 entry followed by one raw entry per capture mode of the platform
// table's row. With N table modes the library reports N + 1 modes, and a table mode's library
// index is one more than its table index.
std::vector<preview_mode> standard_modes(model kind) {
  namespace ids = vt3::platform;
  const ids::usb_camera& row = *ids::find_model_variant(
      ids::camera_model::mirel,
      kind == model::dual ? ids::camera_variant::dual_frequency : ids::camera_variant::single_frequency);
  // A 640x480 mode in another format comes first: hosts must skip it.
  std::vector<preview_mode> modes = {{640, 480, 5}};
  for (size_t i = 0; i < ids::capture_mode_count(row); ++i) {
    modes.push_back({row.capture_modes[i].width, row.capture_modes[i].height, layout::kCaptureRawFormat});
  }
  return modes;
}

// The header stores the record's MD5 digest and its length. The record goes right after the header
// and is cut to the room left before the end of the 64 KiB EEPROM.
void write_calibration_area(state& s, uint16_t base, const std::vector<uint8_t>& record) {
  using namespace vt3::platform;
  const auto digest = kvsim::md5(record.data(), record.size());
  const auto header =
      encode_calib_eeprom_header(make_calib_eeprom_header(digest.data(), static_cast<uint16_t>(record.size())));
  std::copy(header.begin(), header.end(), s.eeprom.begin() + base);
  const size_t room = s.eeprom.size() - (base + size_t{kCalibHeaderSize});
  std::copy(record.begin(), record.begin() + std::min(room, record.size()), s.eeprom.begin() + base + kCalibHeaderSize);
}

void write_serial(state& s, const std::string& serial) {
  // Keeps at most kSerialLength - 1 characters and adds "#", so the text fits kSerialLength bytes.
  // For example, "MRLD20260001" writes 13 bytes; the bytes after them are left as they were (0xFF
  // after configure).
  std::string text = serial.substr(0, vt3::platform::kSerialLength - 1) + "#";
  std::copy(text.begin(), text.end(), s.eeprom.begin() + kSerialAddress);
}

// Declared here for configure and defined further down, after intrinsics().
std::vector<uint8_t> encode_calibration(int depth_width, const std::string& serial);

// Power-on state: every register byte is zero except the exposure and readout words, which are
// stored high byte first.
void reset_registers(state& s) {
  std::fill(s.registers.begin(), s.registers.end(), 0);
  kvcommon::store_be16(kDefaultExposure, &s.registers[kExposureRegister]);
  kvcommon::store_be16(kReadoutDefault, &s.registers[kReadoutRegister]);
}

// A register word: two bytes, high first; the word at the last address wraps
// to address 0, as the bus's 16-bit address does.
uint16_t reg16(const state& s, uint16_t address) {
  // Example: address 0xFFFF takes its high byte from registers[0xFFFF] and its low byte from
  // registers[0].
  const uint8_t word[2] = {s.registers[address], s.registers[static_cast<uint16_t>(address + 1)]};
  return kvcommon::load_be16(word);
}

// Stops the delivery and late threads. Called without the lock held.
void stop_threads(state& s) {
  // The threads are moved out under the lock but joined after it is released. The delivery loop
  // and go_on both take s.m, so joining while holding the lock would wait forever.
  std::thread delivery;
  std::thread late;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.stop_delivery = true;
    s.previewing = false;
    delivery = std::move(s.delivery);
    late = std::move(s.late);
  }
  s.cv.notify_all();
  if (delivery.joinable()) delivery.join();
  if (late.joinable()) late.join();
}

// Resets the whole camera. It stops the threads, then under one lock replaces the config and mode
// list, clears the faults, bumps the generation, refills the EEPROM with 0xFF and resets the
// registers. An attached camera also gets its serial and, when calibrated, both calibration areas
// (widths 320 and 640). The capture state is cleared too, so SonixCam_Init must run again. Faults
// set before this call are lost.
void configure(state& s, bool attached, const camera_config& config) {
  stop_threads(s);
  std::lock_guard<std::mutex> lock(s.m);
  s.configured = true;
  s.attached = attached;
  s.config = config;
  if (s.config.serial.empty()) s.config.serial = default_serial(config.kind);
  s.modes = config.modes.empty() ? standard_modes(config.kind) : config.modes;
  s.faults = fault_config{};
  // A frame set begun before this point and finished after it is still returned to its caller, but
  // buffers_now does not cache it.
  ++s.generation;
  std::fill(s.eeprom.begin(), s.eeprom.end(), 0xFF);
  reset_registers(s);
  if (attached) {
    write_serial(s, s.config.serial);
    if (config.calibrated) {
      write_calibration_area(s, vt3::platform::kCalibBase320, encode_calibration(320, s.config.serial));
      write_calibration_area(s, vt3::platform::kCalibBase640, encode_calibration(640, s.config.serial));
    }
  }
  s.initialised = false;
  s.open = false;
  s.previewing = false;
  s.mode = -1;
  s.callback = nullptr;
  s.next_buffer = 0;
  s.delivered = 0;
  s.frame_sets_begun = 0;
  s.cached.reset();
  s.cached_key = buffer_key{};
  s.log.clear();
  s.in_flight = 0;
  s.max_in_flight = 0;
}

// Reads the simulator's own setting for running programs.
void configure_from_environment(state& s) {
  const char* value = std::getenv("VT3_SIM_CAMERA");
  // An unset variable means "dual". Any value other than "none", "single" or one starting with
  // "osken" also gives the dual model.
  const std::string choice = value ? value : "dual";
  // "none", and the second model's cameras ("osken-dual", "osken-single",
  // served by the USB stand-in of sim/oskencam): no camera of this model.
  if (choice == "none" || choice.rfind("osken", 0) == 0) {
    configure(s, false, camera_config{});
    return;
  }
  configure(s, true, program_camera(choice == "single" ? model::single : model::dual));
}

// Only the high byte counts. Examples: 0x0300 gives FLIP_BOTH, 0x0200 FLIP_VERTICAL, 0x0100
// FLIP_HORIZONTAL; the low byte is ignored.
int flip_mode_of(uint16_t flip_register) {
  // Register bit 1 mirrors vertically, bit 0 horizontally.
  const bool vertical = (flip_register >> 8) & 2;
  const bool horizontal = (flip_register >> 8) & 1;
  if (vertical && horizontal) return kvapi::FLIP_BOTH;
  if (vertical) return kvapi::FLIP_VERTICAL;
  if (horizontal) return kvapi::FLIP_HORIZONTAL;
  return kvapi::FLIP_NONE;
}

// Turns the kvapi flip constant back into the two booleans that kvsim::mirrored takes.
std::vector<uint16_t> mirrored(const std::vector<uint16_t>& image, int width, int height, int flip_mode) {
  const bool vertical = flip_mode == kvapi::FLIP_VERTICAL || flip_mode == kvapi::FLIP_BOTH;
  const bool horizontal = flip_mode == kvapi::FLIP_HORIZONTAL || flip_mode == kvapi::FLIP_BOTH;
  return kvsim::mirrored(image, width, height, vertical, horizontal);
}

struct frame_inputs {
  model kind;
  preview_mode mode;
  uint16_t flip;
  uint16_t exposure;
  kvsim::BoxScene scene;
};

// Renders at w x h with this camera's intrinsics and mirrors depth, and IR when asked, the same
// way. Both images then match the flip_mode the encoder is given.
std::vector<uint16_t> render_depth(const kvsim::BoxScene& scene, int w, int h, int flip_mode,
                                   std::vector<uint16_t>* ir) {
  const kvsim::RenderedScene rendered = kvsim::render_scene(scene, intrinsics(w, h));
  if (ir) *ir = mirrored(rendered.ir, w, h, flip_mode);
  return mirrored(rendered.depth, w, h, flip_mode);
}

// The buffers of one frame set; null when go_on (asked before each row of
// pixel blocks) gives the set up.
std::shared_ptr<const buffer_set> make_buffers(const frame_inputs& in, const std::function<bool()>& go_on) {
  // The sensor mode is the size of one sub-image.
  const int w = static_cast<int>(in.mode.width / layout::kBlockSide);
  // Integer division: a mode dimension that is not a multiple of kBlockSide loses its remainder.
  const int h = static_cast<int>(in.mode.height / layout::kBlockSide);
  const int flip_mode = flip_mode_of(in.flip);
  const bool dual = in.kind == model::dual;

  // Encoder settings for this model and size. The amplitude set below scales with exposure: 32
  // gives 256, 16 gives 128, and 64 or more is capped at 511.
  kvsim::TofEncoderConfig cfg;
  cfg.device_type = kvapi::MIREL;
  cfg.stream_mode = dual ? kvapi::KV_TOF_D : kvapi::KV_TOF_S;
  cfg.width = w;
  cfg.height = h;
  cfg.flip_mode = flip_mode;
  const kvsim::PinholeCamera cam = intrinsics(w, h);
  cfg.fx = static_cast<float>(cam.fx);
  cfg.fy = static_cast<float>(cam.fy);
  cfg.cx = static_cast<float>(cam.cx);
  cfg.cy = static_cast<float>(cam.cy);
  // The modulated signal grows with the exposure (32 is the sensor's standard
  // setting); the infrared base level is the scene's.
  cfg.amplitude = std::min(511, static_cast<int>(256L * in.exposure / kDefaultExposure));

  std::vector<uint16_t> ir;
  std::vector<uint16_t> depth = render_depth(in.scene, w, h, flip_mode, &ir);

  const kvsim::TofEncoder encoder(cfg);
  std::vector<uint16_t> raw(encoder.frame_samples());
  // encode returns false when go_on says stop. The set is then dropped, and buffers_now passes
  // null on.
  if (!encoder.encode(depth.data(), ir.data(), raw.data(), go_on)) return nullptr;

  // One buffer per sub-image, in sub-image order: each a phase sub-frame
  // with its id (dual frequency), or the whole frame (single frequency).
  auto buffers = std::make_shared<buffer_set>();
  // raw holds the sub-images back to back, so buffer k packs samples k*sub to (k+1)*sub - 1. Dual
  // buffers also get their sub-image's phase id.
  const size_t sub = layout::SubImageSamples(w, h);  // samples per buffer
  const int count = dual ? layout::kDualSubImages : layout::kSingleSubImages;
  for (int k = 0; k < count; ++k) {
    std::vector<uint8_t> bytes(sub * layout::kPackedSampleBytes);
    for (size_t n = 0; n < sub; ++n) layout::PackSample(raw[k * sub + n], &bytes[n * layout::kPackedSampleBytes]);
    if (dual) layout::WritePhaseId(layout::PhaseIdOfSubImage(k), bytes.data());
    buffers->push_back(std::move(bytes));
  }
  return buffers;
}

// The buffers for the current registers and mode, made when they changed;
// null without a mode, or when go_on gives the making up.
std::shared_ptr<const buffer_set> buffers_now(state& s, const std::function<bool()>& go_on) {
  // Builds the key under the lock and returns the cached set when the key is unchanged. Otherwise
  // it copies the inputs, including the scene, and encodes with the lock released, so bus
  // transfers and control calls are not held up by a slow encode.
  frame_inputs in;
  buffer_key key;
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.mode < 0 || s.mode >= static_cast<int>(s.modes.size())) return nullptr;
    key.mode = s.mode;
    key.flip = reg16(s, kFlipRegister);
    key.exposure = reg16(s, kExposureRegister);
    key.generation = s.generation;
    if (s.cached && s.cached_key == key) return s.cached;
    in = frame_inputs{s.config.kind, s.modes[s.mode], key.flip, key.exposure, s.config.scene};
  }
  // Counted before the encode, so a set given up midway still counts as begun.
  ++s.frame_sets_begun;
  auto made = make_buffers(in, go_on);
  if (!made) return nullptr;
  std::lock_guard<std::mutex> lock(s.m);
  // Cached only if no attach or detach happened while the set was being made.
  if (key.generation == s.generation) {
    s.cached = made;
    s.cached_key = key;
  }
  return made;
}

// Hands one buffer of the current set to the callback, outside the lock. Nothing is delivered
// without a mode or when making the set is given up.
void deliver_one(state& s, const std::function<bool()>& go_on) {
  auto buffers = buffers_now(s, go_on);
  if (!buffers || buffers->empty()) return;
  SonixCam_FrameCallback callback;
  uint32_t short_bytes;
  size_t index;
  {
    std::lock_guard<std::mutex> lock(s.m);
    callback = s.callback;
    short_bytes = s.faults.short_buffer_bytes;
    // The index advances even when no callback is set, below.
    index = s.next_buffer++ % buffers->size();
  }
  if (!callback) return;
  const auto& b = (*buffers)[index];
  // The fault shortens the reported size only. Example: a 1000-byte buffer with 16 short bytes
  // reports 984; a short count at or above the size reports 0.
  const uint32_t size = b.size() > short_bytes ? static_cast<uint32_t>(b.size() - short_bytes) : 0;
  // Receivers read the buffer only; it is shared by every delivery of this state.
  callback(const_cast<uint8_t*>(b.data()), size);
  ++s.delivered;
}

// Waits one frame interval before each delivery, so the first buffer comes one interval after
// StartPreview. The loop returns as soon as stop_delivery is set. The interval and the row time
// are read anew on each pass, so set_faults during a preview takes effect.
void delivery_loop(state* s) {
  // Asked before each row of a frame set in the making: a stop gives the set
  // up, so that it never waits for one (a slow camera's rows take their time).
  const auto go_on = [s] {
    std::unique_lock<std::mutex> lock(s->m);
    const auto row_time = std::chrono::microseconds(s->faults.encode_row_time_us);
    // With no row time there is no wait; the flag is only checked.
    if (row_time.count() > 0) s->cv.wait_for(lock, row_time, [s] { return s->stop_delivery; });
    return !s->stop_delivery;
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->m);
      const auto interval = std::chrono::microseconds(s->config.frame_interval_us);
      if (s->cv.wait_for(lock, interval, [s] { return s->stop_delivery; })) return;
    }
    deliver_one(*s, go_on);
  }
}

// configure takes the lock itself and may join threads, so the flag is read under the lock and
// configure is called after releasing it.
void ensure_configured(state& s) {
  bool configured;
  {
    std::lock_guard<std::mutex> lock(s.m);
    configured = s.configured;
  }
  if (!configured) configure_from_environment(s);
}

// Counts a transfer as in progress for as long as bus_transfer_impl runs, including the simulated
// bus time. The CAS loop raises max_in_flight to the current count unless another thread has
// already recorded a higher one; on failure compare_exchange_weak reloads seen.
struct transfer_guard {
  explicit transfer_guard(state& s) : s(s) {
    const int now = ++s.in_flight;
    int seen = s.max_in_flight.load();
    while (now > seen && !s.max_in_flight.compare_exchange_weak(seen, now)) {
    }
  }
  ~transfer_guard() { --s.in_flight; }
  state& s;
};

// Returns 0 on success and -1 otherwise, and adds one log entry per call. A read's entry holds the
// bytes only when it succeeded; a write's entry holds the bytes the caller sent, even when the
// write failed.
int bus_transfer_impl(bool write, uint8_t slave, uint16_t address, uint8_t address_width, uint8_t* data,
                      uint8_t length) {
  state& s = st();
  ensure_configured(s);
  transfer_guard guard(s);
  uint32_t transfer_us;
  {
    std::lock_guard<std::mutex> lock(s.m);
    transfer_us = s.faults.transfer_time_us;
  }
  // The transfer occupies the bus for a while: overlapping transfers show up in max_concurrent_transfers.
  if (transfer_us) std::this_thread::sleep_for(std::chrono::microseconds(transfer_us));

  std::lock_guard<std::mutex> lock(s.m);
  bus_transfer entry{write, slave, address, {}, false, std::this_thread::get_id()};
  // Needs an attached camera, a buffer, at least one byte and 2-byte addresses. The faults and
  // unknown slaves are checked next.
  bool ok = s.attached && data != nullptr && length > 0 && address_width == 2;
  if (ok && write && s.faults.register_writes_fail) ok = false;
  if (ok && !write && s.faults.register_reads_fail) ok = false;
  if (ok && slave != kSensorSlave && slave != kEepromSlave) ok = false;  // nobody answers
  if (ok && slave == kEepromSlave && !write) {
    for (uint16_t bad : s.faults.failing_eeprom_reads) {
      // Example: a read of 16 bytes at 1024 fails if any listed address lies in 1024..1039.
      if (bad >= address && bad < address + length) ok = false;
    }
  }
  if (ok) {
    std::vector<uint8_t>& space = slave == kSensorSlave ? s.registers : s.eeprom;
    for (uint8_t i = 0; i < length; ++i) {
      // Addresses wrap at 16 bits, as in reg16.
      const uint16_t at = static_cast<uint16_t>(address + i);
      if (write) {
        space[at] = data[i];
      } else {
        data[i] = space[at];
      }
    }
    entry.data.assign(data, data + length);
  } else if (write && data) {
    entry.data.assign(data, data + length);
  }
  entry.ok = ok;
  s.log.push_back(std::move(entry));
  return ok ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Control interface.
// ---------------------------------------------------------------------------

void attach(const camera_config& config) { configure(st(), true, config); }

// The EEPROM stays all 0xFF with no serial, and SelectDevice, OpenCamera and every bus transfer
// fail.
void detach() { configure(st(), false, camera_config{}); }

// Clears the configuration flags and the capture handle only. The EEPROM, registers, faults, mode
// and log stay until the next SonixCam_Init reconfigures; previewing is cleared by stop_threads.
void use_environment() {
  state& s = st();
  stop_threads(s);
  std::lock_guard<std::mutex> lock(s.m);
  s.configured = false;
  s.attached = false;
  s.initialised = false;
  s.open = false;
  s.callback = nullptr;
}

// Replaces the whole fault set. configure clears faults, so this must come after attach().
void set_faults(const fault_config& faults) {
  std::lock_guard<std::mutex> lock(st().m);
  st().faults = faults;
}

camera_config program_camera(model kind) {
  camera_config config;
  config.kind = kind;
  // Example: dual 5500 us x 4 sub-frames = 22 ms per frame set, the same as one single-model frame
  // every 22000 us.
  config.frame_interval_us = config.kind == model::dual ? 5500 : 22000;
  config.scene.box_present = true;
  // Every ray to the floor stays shorter than one 100 MHz range (1500 mm).
  config.scene.camera_height = 1150;
  // Infrared levels a real sensor shows at the standard exposure, inside the
  // 8-bit range that the program's infrared view displays.
  config.scene.ir_top = 200;
  config.scene.ir_side = 120;
  config.scene.ir_floor = 70;
  return config;
}

std::string default_serial(model kind) { return kind == model::dual ? "MRLD20260001" : "MRLS20260001"; }

// The focal length scales with width: 560 at 640, 280 at 320. fy uses the width too, so pixels are
// square. The principal point is the image centre, for example (319.5, 239.5) at 640x480.
kvsim::PinholeCamera intrinsics(int depth_width, int depth_height) {
  kvsim::PinholeCamera cam;
  cam.width = depth_width;
  cam.height = depth_height;
  cam.fx = 560.0 * depth_width / 640.0;
  cam.fy = 560.0 * depth_width / 640.0;
  cam.cx = (depth_width - 1) / 2.0;
  cam.cy = (depth_height - 1) / 2.0;
  return cam;
}

namespace {
std::vector<uint8_t> encode_calibration(int depth_width, const std::string& serial) {
  // Any width other than 640 is treated as 320; the height is three quarters of it (240 or 480).
  const int w = depth_width == 640 ? 640 : 320;
  const int h = w * 3 / 4;
  const kvapi::IntrinsicsRecord depth = kvsim::intrinsics_record(intrinsics(w, h));
  return kvsim::encode_calibration(kvsim::make_neutral_calibration(kvapi::MIREL, depth, serial));
}
}  // namespace

// Uses the configured camera's serial. kind matters only before any configure, when that serial is
// still empty.
std::vector<uint8_t> calibration_record(model kind, int depth_width) {
  std::string serial;
  {
    std::lock_guard<std::mutex> lock(st().m);
    serial = st().config.serial;
  }
  if (serial.empty()) serial = default_serial(kind);
  return encode_calibration(depth_width, serial);
}

std::vector<uint8_t> eeprom() {
  std::lock_guard<std::mutex> lock(st().m);
  return st().eeprom;
}

void eeprom_write(uint16_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(st().m);
  // Bytes wrap at 64 KiB: four bytes at 0xFFFE fill 0xFFFE, 0xFFFF, 0 and 1.
  for (size_t i = 0; i < bytes.size(); ++i) st().eeprom[static_cast<uint16_t>(address + i)] = bytes[i];
}

void eeprom_fill(uint8_t value) {
  std::lock_guard<std::mutex> lock(st().m);
  std::fill(st().eeprom.begin(), st().eeprom.end(), value);
}

void eeprom_write_calibration(uint16_t base, const std::vector<uint8_t>& record) {
  std::lock_guard<std::mutex> lock(st().m);
  write_calibration_area(st(), base, record);
}

uint16_t sensor_register(uint16_t address) {
  std::lock_guard<std::mutex> lock(st().m);
  return reg16(st(), address);
}

// Writes the word high byte first without a bus transfer, so it is neither logged nor counted. A
// new flip or exposure word makes the next buffers_now build a fresh set.
void set_sensor_register(uint16_t address, uint16_t value) {
  std::lock_guard<std::mutex> lock(st().m);
  uint8_t word[2];
  kvcommon::store_be16(value, word);
  st().registers[address] = word[0];
  st().registers[static_cast<uint16_t>(address + 1)] = word[1];
}

std::vector<bus_transfer> bus_log() {
  std::lock_guard<std::mutex> lock(st().m);
  return st().log;
}

void clear_bus_log() {
  std::lock_guard<std::mutex> lock(st().m);
  st().log.clear();
}

// Atomic counters are read without the lock.
int max_concurrent_transfers() { return st().max_in_flight.load(); }

bool is_open() {
  std::lock_guard<std::mutex> lock(st().m);
  return st().open;
}

bool is_previewing() {
  std::lock_guard<std::mutex> lock(st().m);
  return st().previewing;
}

uint64_t buffers_delivered() { return st().delivered.load(); }

uint64_t frame_sets_begun() { return st().frame_sets_begun.load(); }

int selected_mode() {
  std::lock_guard<std::mutex> lock(st().m);
  return st().mode;
}

std::vector<std::vector<uint8_t>> current_buffers() {
  // Runs on the caller's thread: a changed key makes it build and cache the set here, raising
  // frame_sets_begun. Without a mode it returns an empty list.
  auto b = buffers_now(st(), nullptr);
  return b ? *b : buffer_set{};
}

std::vector<std::vector<uint8_t>> make_frame_set(model kind, const preview_mode& mode, uint16_t flip_register,
                                                 uint16_t exposure, const kvsim::BoxScene& scene) {
  // Uses no camera state and leaves the cache alone.
  return *make_buffers(frame_inputs{kind, mode, flip_register, exposure, scene}, nullptr);
}

std::vector<uint16_t> scene_depth(int depth_width, int depth_height) {
  kvsim::BoxScene scene;
  int flip_mode;
  {
    std::lock_guard<std::mutex> lock(st().m);
    scene = st().config.scene;
    // The flip comes from the current register, matching what the delivered frames show.
    flip_mode = flip_mode_of(reg16(st(), kFlipRegister));
  }
  return render_depth(scene, depth_width, depth_height, flip_mode, nullptr);
}

}  // namespace sonixsim

// ---------------------------------------------------------------------------
// The capture library's functions.
// ---------------------------------------------------------------------------

using sonixsim::st;

extern "C" {

// The first call, or the first after use_environment, reads the environment; the argument is
// ignored. It returns 0 even with no camera; that shows up at SelectDevice or OpenCamera.
int SonixCam_Init(int) {
  auto& s = st();
  sonixsim::ensure_configured(s);
  std::lock_guard<std::mutex> lock(s.m);
  s.initialised = true;
  return 0;
}

int SonixCam_SelectDevice(int index) {
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  // Only device index 0 exists.
  return s.initialised && s.attached && !s.faults.no_camera && index == 0 ? 0 : -1;
}

int SonixCam_IsOpenCamera(bool* open) {
  if (!open) return -1;
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  *open = s.open;
  return 0;
}

// Stops delivery and drops the callback but keeps the selected mode; a later OpenCamera plus
// StartPreview reuses it.
int SonixCam_CloseCamera(void) {
  auto& s = st();
  sonixsim::stop_threads(s);
  std::lock_guard<std::mutex> lock(s.m);
  s.open = false;
  s.callback = nullptr;
  return 0;
}

int SonixCam_OpenCamera(int, int, SonixCam_FrameCallback callback) {
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  // Needs SonixCam_Init first and a callback; the two int arguments are ignored.
  if (!s.initialised || !s.attached || s.faults.no_camera || s.faults.open_fails || !callback) return -1;
  s.open = true;
  s.callback = callback;
  return 0;
}

int SonixCam_GetPreviewResolutionCount(int* count) {
  if (!count) return -1;
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.open) return -1;
  *count = static_cast<int>(s.modes.size());
  return 0;
}

int SonixCam_GetPreviewResolutionInfo(int index, SonixCam_ResolutionInfo* info) {
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  // Indexes follow the mode list, including the leading non-raw entry of the standard list.
  if (!info || !s.open || index < 0 || index >= static_cast<int>(s.modes.size())) return -1;
  info->width = s.modes[index].width;
  info->height = s.modes[index].height;
  info->format = s.modes[index].format;
  return 0;
}

int SonixCam_SetVideoFormat(int, uint32_t index) {
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  // Refused while previewing and for out-of-range indexes.
  if (!s.open || s.previewing || s.faults.set_format_fails || index >= s.modes.size()) return -1;
  // Non-raw modes, such as the leading 640x480 entry of the standard list, are refused.
  if (s.modes[index].format != kvcommon::rawframe::kCaptureRawFormat) return -1;
  s.mode = static_cast<int>(index);
  return 0;
}

int SonixCam_StartPreview(void) {
  auto& s = st();
  std::thread late;
  {
    std::lock_guard<std::mutex> lock(s.m);
    // A late buffer left over from the last stop is finished first, so it never overlaps the new
    // delivery thread.
    late = std::move(s.late);
  }
  if (late.joinable()) late.join();
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.open || s.mode < 0) return -1;
  // A second start succeeds without starting another thread.
  if (s.previewing) return 0;
  s.previewing = true;
  s.stop_delivery = false;
  s.delivery = std::thread(sonixsim::delivery_loop, &s);
  return 0;
}

int SonixCam_StopPreview(void) {
  auto& s = st();
  bool late_frame;
  {
    std::lock_guard<std::mutex> lock(s.m);
    // With this fault the preview keeps running.
    if (s.faults.stop_fails) return -1;
    if (!s.previewing) return 0;
    late_frame = s.faults.frame_after_stop;
  }
  sonixsim::stop_threads(s);
  // The fault sends one more buffer about 2 ms after previewing has turned false, through the
  // callback that is still set. The thread is joined by the next StartPreview or by stop_threads.
  if (late_frame) {
    std::lock_guard<std::mutex> lock(s.m);
    // Capturing s by reference holds because the state is never deleted.
    s.late = std::thread([&s] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sonixsim::deliver_one(s, nullptr);
    });
  }
  return 0;
}

int SonixCam_IsPreviewing(bool* previewing) {
  if (!previewing) return -1;
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  *previewing = s.previewing;
  return 0;
}

int SonixCam_GetFwVersion(uint8_t* text, uint32_t length, int, int, int) {
  auto& s = st();
  std::lock_guard<std::mutex> lock(s.m);
  if (!text || length == 0 || !s.attached || !s.initialised || s.faults.firmware_fails) return -1;
  const std::string& fw = s.config.firmware;
  // Example: the default 19-character text into a 32-byte buffer copies 19 bytes plus a
  // terminator; a 10-byte buffer gets the first 10 characters only.
  const size_t n = std::min<size_t>(fw.size(), length);
  std::memcpy(text, fw.data(), n);
  if (n < length) text[n] = 0;  // a text that fills the buffer has no terminator
  return 0;
}

int SonixCam_SensorRegisterCustomRead(uint8_t slave, uint16_t address, uint8_t address_width, uint8_t* data,
                                      uint8_t length, int) {
  // Both library bus calls share bus_transfer_impl; only the direction differs.
  return sonixsim::bus_transfer_impl(false, slave, address, address_width, data, length);
}

int SonixCam_SensorRegisterCustomWrite(uint8_t slave, uint16_t address, uint8_t address_width,
                                       const uint8_t* data, uint8_t length, int) {
  // The simulator never writes through the pointer of a write transfer.
  return sonixsim::bus_transfer_impl(true, slave, address, address_width, const_cast<uint8_t*>(data), length);
}

}  // extern "C"
