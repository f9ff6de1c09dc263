// The simulated second-model camera: its USB descriptors, the extension
// unit's firmware, the EEPROM and the frame producer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "kvsim/calib_record.h"
#include "oskencam_internal.h"

namespace oskensim {

namespace proto = vt3::platform::osken;
using vt3::platform::calib_eeprom_header;
using vt3::platform::kCalibBase320;
using vt3::platform::kCalibBase640;

namespace {

// The EEPROM spans the whole 16-bit address space, so any address in an extension-unit EEPROM
// write lands inside it. area_capacity also derives the 640 area's room from this size.
constexpr size_t kEepromBytes = 65536;  // 16-bit addresses
// Only the streaming frame descriptor advertises this interval; produce paces frames by
// config.frame_interval_us instead.
constexpr uint32_t kFrameInterval = 333333;  // 100 ns units: 30 frames per second
// Becomes the device's max_payload_transfer_size when the camera streams over isochronous
// transfers. In that case it matches the largest isochronous alternate setting below.
constexpr uint32_t kIsoPayloadBytes = 3072;  // 3 x 1024-byte packets per microframe
constexpr uint32_t kBulkPayloadBytes = 65536;
// queue drops a frame when more than this many frames' worth of payloads are still pending. For
// example, with 10 payloads per frame, the limit is 40.
constexpr size_t kBacklogFrames = 4;
// Passed unchanged as the extension unit's GUID in its descriptor.
constexpr uint8_t kExtensionGuid[16] = {0x4f, 0x53, 0x4b, 0x4e, 0x2d, 0x58, 0x55, 0x00,
                                        0x8a, 0x31, 0x22, 0x07, 0x00, 0x16, 0x5e, 0xa1};
// These entity IDs form the control chain: camera terminal 1, then processing unit 2, then the
// extension unit (when present), then output terminal 4.
constexpr uint8_t kCameraTerminalId = 1;
constexpr uint8_t kProcessingUnitId = 2;
constexpr uint8_t kOutputTerminalId = 4;
// Bit 7 set makes this IN endpoint 1, the direction in which frames travel to the host.
constexpr uint8_t kStreamingEndpoint = 0x81;

// Builds the device's descriptors: interface 0 for video control and interface 1 for video
// streaming. The transport (bulk or isochronous) decides the streaming interface's endpoints and
// the payload size.
std::shared_ptr<uvcsim::Device> make_device(const camera_config& config) {
  auto dev = std::make_shared<uvcsim::Device>();
  dev->vid = kVendorId;
  dev->pid = kProductId;
  dev->manufacturer = "Vantrel";
  dev->product = "Osken ToF";
  dev->serial = config.serial;
  dev->clock_frequency = kDeviceClockHz;
  dev->max_payload_transfer_size = config.bulk ? kBulkPayloadBytes : kIsoPayloadBytes;
  dev->max_video_frame_size = uint32_t(proto::kCarrierFrameBytes);

  // Without the extension unit, the output terminal takes its input from the processing unit, so
  // the entity chain stays unbroken.
  const bool xu = !config.fault.no_extension_unit;
  uvcsim::Interface control;
  uvcsim::AltSetting vc;
  vc.cls = LIBUSB_CLASS_VIDEO;
  vc.subcls = UVC_SC_VIDEOCONTROL;
  // {1} names interface 1, the streaming interface pushed second below, as the one this control
  // interface governs.
  uvcsim::append(vc.extra, uvcsim::vc_header(UVC_VERSION_1_0, kDeviceClockHz, {1}));
  uvcsim::append(vc.extra, uvcsim::vc_camera_terminal(kCameraTerminalId));
  uvcsim::append(vc.extra, uvcsim::vc_processing_unit(kProcessingUnitId, kCameraTerminalId));
  if (xu) uvcsim::append(vc.extra, uvcsim::vc_extension_unit(kExtensionUnitId, kProcessingUnitId, kExtensionGuid, 0xffff));
  uvcsim::append(vc.extra, uvcsim::vc_output_terminal(kOutputTerminalId, xu ? kExtensionUnitId : kProcessingUnitId));
  control.alts.push_back(vc);

  uvcsim::Interface streaming;
  uvcsim::AltSetting base;
  base.cls = LIBUSB_CLASS_VIDEO;
  base.subcls = UVC_SC_VIDEOSTREAMING;
  uvcsim::append(base.extra, uvcsim::vs_input_header(1, kStreamingEndpoint, kOutputTerminalId));
  // The carrier frame travels as a 16-bit-per-pixel YUY2 image, one format with one frame size.
  uvcsim::append(base.extra, uvcsim::vs_format_uncompressed(1, 1, "YUY2", 16));
  uvcsim::append(base.extra, uvcsim::vs_frame(UVC_VS_FRAME_UNCOMPRESSED, 1, proto::kCarrierWidth, proto::kCarrierHeight,
                                      dev->max_video_frame_size, {kFrameInterval}));
  // Bulk streaming uses one alternate setting with the endpoint on it. Isochronous streaming keeps
  // alternate setting 0 free of endpoints and puts the endpoint on settings 1 to 4.
  if (config.bulk) {
    base.endpoints.push_back({kStreamingEndpoint, LIBUSB_TRANSFER_TYPE_BULK, 512, {}});
    streaming.alts.push_back(base);
  } else {
    streaming.alts.push_back(base);
    // The packet sizes rise from setting 1 to 4. In a high-speed wMaxPacketSize, 0x1400 means 2
    // extra transactions (bits 11–12) of 1024 bytes each (the low 11 bits), which gives 3 × 1024 =
    // 3072 bytes, equal to kIsoPayloadBytes.
    for (uint16_t packet : {0x0080, 0x0200, 0x0400, 0x1400}) {
      uvcsim::AltSetting alt;
      alt.endpoints.push_back({kStreamingEndpoint, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, packet, {}});
      streaming.alts.push_back(alt);
    }
  }
  dev->interfaces.push_back(control);
  dev->interfaces.push_back(streaming);
  return dev;
}

// The 320 area has a fixed capacity. Any other base gets everything from its data start to the end
// of the EEPROM, which is 65536 − base − kAreaData.
uint16_t area_capacity(uint16_t base) {
  return base == kCalibBase320 ? uint16_t(proto::kCalibArea320Capacity)
                               : uint16_t(kEepromBytes - base - proto::kAreaData);
}

// Stores a header at base and the record at base + kAreaData. A record longer than the area's
// capacity is cut to fit, and the digest and length cover only the stored bytes, so read_area
// later returns the shortened record as valid.
void write_area(std::vector<uint8_t>& eeprom, uint16_t base, const std::vector<uint8_t>& record) {
  const size_t length = std::min<size_t>(record.size(), area_capacity(base));
  const auto digest = kvsim::md5(record.data(), length);
  const auto header = vt3::platform::encode_calib_eeprom_header(
      vt3::platform::make_calib_eeprom_header(digest.data(), uint16_t(length)));
  std::copy(header.begin(), header.end(), eeprom.begin() + base);
  std::copy(record.begin(), record.begin() + long(length), eeprom.begin() + base + proto::kAreaData);
}

// The data of a calibration area whose header checks out; empty otherwise.
std::vector<uint8_t> read_area(const std::vector<uint8_t>& eeprom, uint16_t base) {
  calib_eeprom_header header;
  // The header is copied out of the raw EEPROM bytes before its fields are compared.
  std::memcpy(&header, eeprom.data() + base, sizeof(header));
  if (!std::equal(std::begin(header.marker), std::end(header.marker), vt3::platform::kCalibHeaderMarker)) return {};
  if (!std::equal(std::begin(header.version), std::end(header.version), vt3::platform::kCalibHeaderVersion)) return {};
  const uint16_t length = vt3::platform::calib_eeprom_length(header.length);
  // The length is checked before the digest, so data + length cannot run past the area.
  if (length > area_capacity(base)) return {};
  const uint8_t* data = eeprom.data() + base + proto::kAreaData;
  const auto digest = kvsim::md5(data, length);
  if (!std::equal(digest.begin(), digest.end(), header.digest)) return {};
  return std::vector<uint8_t>(data, data + length);
}

// Any width other than 320 selects the 640 area.
uint16_t area_of(int depth_width) { return depth_width == 320 ? kCalibBase320 : kCalibBase640; }

}  // namespace

// ---------------------------------------------------------------- state

struct Camera::state {
  explicit state(const camera_config& c) : config(c), composer(c.scene) {}

  // This is the configuration fixed at construction; fault below starts as its copy but can be
  // replaced through set_faults.
  const camera_config config;
  std::shared_ptr<uvcsim::Device> device;
  uvcsim::Bus* bus = nullptr;

  // Firmware and stream state, guarded by m. Called from the bus's hooks
  // with the bus lock held, so m is always taken after the bus lock (never
  // the other way round).
  mutable std::mutex m;
  std::condition_variable cv;
  // Live faults, read by next_chunk and passed to the composer. on_control consults config.fault,
  // not this copy, for the extension unit.
  faults fault;
  // Set by the stream-format control, cleared by the format-reset control, and handed to the
  // composer with every frame.
  format fmt;
  uint16_t exposure = 0;
  // A combination of kFlipVerticalBit and kFlipHorizontalBit, set and cleared by the two flip
  // controls.
  uint16_t flips = 0;
  uint8_t depth_filter = 0;
  // Holds the configured serial followed by kSerialEnd until a serial-set control overwrites it.
  std::array<uint8_t, proto::kSerialBytes> serial_block{};
  // The set controls write into the block of the matching get selector, so a read returns the last
  // write. The constructor creates all three blocks zero-filled.
  std::map<uint8_t, std::array<uint8_t, proto::kFilterBlockBytes>> filter_blocks;  // by GET selector
  // Every byte starts at 0xFF, and calibration areas are written only when the configuration asks
  // for them.
  std::vector<uint8_t> eeprom = std::vector<uint8_t>(kEepromBytes, 0xFF);
  struct readout {
    std::vector<uint8_t> data;
    size_t position = 0;
    uint32_t chunks = 0;  // chunks served since the read-out started
  };
  // Index 0 serves the 320 area and index 1 the 640 area; each keeps its own position and
  // snapshot.
  readout readouts[2];  // 0xC1, 0xC2
  bool streaming = false;
  // Changes at every stream start and end, in the stream-event hook: with the
  // bus lock and m both held, so holding either is enough to read it.
  uint64_t generation = 0;
  // Copied from the device at each stream event and read by the producer before each frame.
  uint32_t payload_bytes = kIsoPayloadBytes;
  // Set only by the destructor, under m, to stop the producer thread.
  bool quit = false;
  // These counters are atomic because queue's callback updates them under the bus lock while
  // frames_sent and frames_dropped read them without any lock.
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> dropped{0};

  // The composer runs outside m (rendering takes time); it has its own lock.
  std::mutex composer_m;
  Composer composer;
  std::thread producer;

  int on_control(const uvcsim::ControlRecord& request, std::vector<uint8_t>& reply);
  void on_stream_event(uvcsim::StreamEvent event, int value);
  void answer(uint8_t selector, std::vector<uint8_t>& reply);
  void apply(uint8_t selector, const std::vector<uint8_t>& data);
  void next_chunk(int which, std::vector<uint8_t>& reply);
  void produce();
  bool queue(uint64_t generation, std::vector<std::vector<uint8_t>>&& payloads);
  frame_inputs inputs() const;  // m held
};

// Rejects with LIBUSB_ERROR_PIPE any request that is not GET_CUR or SET_CUR on a known
// extension-unit selector, whose direction and length match the control table. A valid request
// returns its length in bytes. m is taken only after these checks pass.
int Camera::state::on_control(const uvcsim::ControlRecord& request, std::vector<uint8_t>& reply) {
  const uvc_request_target target = uvc_decode_request(request.value, request.index);
  const uint8_t unit = target.entity;
  const uint8_t selector = target.selector;
  const bool get = request.request_type == UVC_REQ_TYPE_GET;
  // The check reads config, so set_faults can never make the extension unit appear or vanish.
  if (unit != kExtensionUnitId || config.fault.no_extension_unit) return LIBUSB_ERROR_PIPE;
  if (request.request != (get ? UVC_GET_CUR : UVC_SET_CUR)) return LIBUSB_ERROR_PIPE;
  const proto::control_entry* spec = proto::find_control(selector);
  // For a GET, the host's buffer size is reply.size(); for a SET, it is the data sent.
  const size_t length = get ? reply.size() : request.data.size();
  if (!spec || spec->get != get || length != spec->length) return LIBUSB_ERROR_PIPE;
  std::lock_guard<std::mutex> lock(m);
  if (get) {
    answer(selector, reply);
  } else {
    apply(selector, request.data);
  }
  return int(length);
}

// The reply size has already been checked against the control's length, so each copy here fills
// the buffer exactly. Unlisted selectors leave the reply untouched.
void Camera::state::answer(uint8_t selector, std::vector<uint8_t>& reply) {
  switch (selector) {
    case proto::XU_CALIB_320_240: next_chunk(0, reply); break;
    case proto::XU_CALIB_640_480: next_chunk(1, reply); break;
    case proto::XU_GET_EXPOSURE: kvcommon::store_le16(exposure, reply.data()); break;
    case proto::XU_FIRMWARE_VERSION: std::copy(config.firmware.begin(), config.firmware.end(), reply.begin()); break;
    case proto::XU_GET_SERIAL: std::copy(serial_block.begin(), serial_block.end(), reply.begin()); break;
    case proto::XU_GET_DEPTH_IMAGE_FILTER: reply[0] = depth_filter; break;
    case proto::XU_DEVICE_TYPE: kvcommon::store_le16(config.device_type, reply.data()); break;
    case proto::XU_GET_MEDIAN_FILTER:
    case proto::XU_GET_EDGE_FILTER:
    case proto::XU_GET_AMPLI_FILTER: {
      // The constructor created this entry, so operator[] finds it rather than inserting a new
      // one.
      const auto& block = filter_blocks[selector];
      std::copy(block.begin(), block.end(), reply.begin());
      break;
    }
    default: break;
  }
}

// The data length was checked in on_control. Each case stores its part of the request in the state
// that answer and inputs read back.
void Camera::state::apply(uint8_t selector, const std::vector<uint8_t>& data) {
  switch (selector) {
    case proto::XU_STREAM_FORMAT:
      // The request carries four stream records back to back, each at its record index times
      // kStreamRecordBytes.
      fmt.raw = proto::decode_stream_record(data.data() + proto::RECORD_RAW * proto::kStreamRecordBytes);
      fmt.depth = proto::decode_stream_record(data.data() + proto::RECORD_DEPTH * proto::kStreamRecordBytes);
      fmt.ir = proto::decode_stream_record(data.data() + proto::RECORD_IR * proto::kStreamRecordBytes);
      fmt.rgb = proto::decode_stream_record(data.data() + proto::RECORD_RGB * proto::kStreamRecordBytes);
      break;
    case proto::XU_FORMAT_RESET: fmt = format{}; break;
    case proto::XU_EXPOSURE: exposure = kvcommon::load_le16(data.data()); break;
    // A nonzero first byte sets the flip bit, and zero clears it; the other bit keeps its value.
    case proto::XU_FLIP_VER: flips = uint16_t(data[0] ? flips | kFlipVerticalBit : flips & ~kFlipVerticalBit); break;
    case proto::XU_FLIP_HOR:
      flips = uint16_t(data[0] ? flips | kFlipHorizontalBit : flips & ~kFlipHorizontalBit);
      break;
    case proto::XU_DEPTH_IMAGE_FILTER: depth_filter = data[0]; break;
    case proto::XU_EEPROM_WRITE:
      // Writes one byte: data[0] must be the EEPROM bus address, bytes 1–2 give a big-endian
      // address, and byte 3 is the value. A read-out already under way keeps its earlier snapshot.
      if (data[0] == proto::kEepromBusAddress) eeprom[kvcommon::load_be16(&data[1])] = data[3];
      break;
    case proto::XU_SET_SERIAL: std::copy(data.begin(), data.end(), serial_block.begin()); break;
    case proto::XU_SET_MEDIAN_FILTER:
      std::copy(data.begin(), data.end(), filter_blocks[proto::XU_GET_MEDIAN_FILTER].begin());
      break;
    case proto::XU_SET_EDGE_FILTER:
      std::copy(data.begin(), data.end(), filter_blocks[proto::XU_GET_EDGE_FILTER].begin());
      break;
    case proto::XU_SET_AMPLI_FILTER:
      std::copy(data.begin(), data.end(), filter_blocks[proto::XU_GET_AMPLI_FILTER].begin());
      break;
    default: break;  // switches the host never reads back (0xA4, 0xA5, 0xA8, 0xA9, 0xB0)
  }
}

// Serves one chunk of a calibration area per GET, with at most kCalibChunkMaxData bytes plus the
// total and the end offset. For a total of 120 and chunks of 55, the end offsets are 55, 110 and
// 120; after the third chunk the position reaches 120, so the read-out resets.
void Camera::state::next_chunk(int which, std::vector<uint8_t>& reply) {
  readout& r = readouts[which];
  // The area is read once, at the start of a read-out, so EEPROM writes during a read-out do not
  // change the chunks that follow.
  if (r.position == 0 && r.chunks == 0) r.data = read_area(eeprom, which == 0 ? kCalibBase320 : kCalibBase640);
  const size_t total = r.data.size();
  // A stuck camera serves its first chunk again and again.
  const size_t start = fault.stuck_chunks ? 0 : r.position;
  // A camera whose total keeps growing serves 55 bytes a chunk, zeros past its data.
  const size_t n = fault.growing_total ? proto::kCalibChunkMaxData
                                       : std::min(proto::kCalibChunkMaxData, total - std::min(total, start));
  ++r.chunks;
  proto::calib_chunk chunk;
  // With the growing-total fault, the reported total rises by n with each chunk: for a real total
  // of 120, chunk 1 reports 175 and chunk 2 reports 230, capped at 0xFFFF.
  chunk.total = uint16_t(std::min<size_t>(0xFFFF, total + (fault.growing_total ? r.chunks * n : 0)));
  chunk.end_offset = uint16_t(std::min<size_t>(0xFFFF, start + n));
  chunk.length = uint8_t(n);
  for (size_t i = 0; i < n && start + i < total; ++i) chunk.data[i] = r.data[start + i];
  uint8_t bytes[proto::kCalibChunkBytes];
  proto::encode_calib_chunk(chunk, bytes);
  std::copy(bytes, bytes + proto::kCalibChunkBytes, reply.begin());
  r.position = start + n;
  // Under either fault the read-out never completes; only set_faults resets it.
  if (!fault.stuck_chunks && !fault.growing_total && r.position >= total) {
    r.position = 0;  // the read-out is complete: the next one starts afresh
    r.chunks = 0;
  }
}

// Runs with the bus lock already held, which is why the device's payload queue can be cleared here
// before m is taken.
void Camera::state::on_stream_event(uvcsim::StreamEvent event, int value) {
  if (event == uvcsim::StreamEvent::AltSetting && value != 0) return;  // the stream goes on
  // A commit starts a stream; alternate setting 0 or a release ends it.
  // Payloads still queued belong to the old stream.
  device->payloads.clear();
  std::lock_guard<std::mutex> lock(m);
  streaming = event == uvcsim::StreamEvent::Commit;
  payload_bytes = device->max_payload_transfer_size;
  // Bumping the generation ends the producer's inner loop and makes queue reject a frame that was
  // rendered for the old stream.
  ++generation;
  cv.notify_all();
}

// A copy is taken under m so the composer can render from it after m is released.
frame_inputs Camera::state::inputs() const {
  frame_inputs in;
  in.fmt = fmt;
  in.flips = flips;
  in.device_type = config.device_type;
  in.fault = fault;
  return in;
}

// Queues one frame's payloads unless the stream changed meanwhile or the host
// is too far behind (then the frame is dropped). The bus decides with its
// lock held, under which the stream events change the generation.
bool Camera::state::queue(uint64_t gen, std::vector<std::vector<uint8_t>>&& payloads) {
  // The payload count is saved before the vector is moved into the bus.
  const size_t frame_payloads = payloads.size();
  // The bus runs this callback under its lock, with pending set to the payloads still queued, and
  // queues the frame only when it returns true. A stale generation returns false without counting
  // a drop; for example, 41 pending payloads against 10 per frame exceeds 40, so that frame is
  // counted as dropped.
  return bus->queue_frame(*device, std::move(payloads), [&](size_t pending) {
    if (generation != gen) return false;
    if (pending > kBacklogFrames * frame_payloads) {
      ++dropped;
      return false;
    }
    ++sent;
    return true;
  });
}

void Camera::state::produce() {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(m);
  // The frame ID flips only when a frame was queued, so a dropped frame does not toggle it.
  int fid = 0;
  uint64_t index = 0;
  const auto interval = std::chrono::microseconds(config.frame_interval_us);
  // Gives the frame interval in device-clock ticks; kDeviceClockHz / 1000000 is an integer
  // division, so it yields whole ticks per microsecond.
  const uint32_t ticks = uint32_t(uint64_t(config.frame_interval_us) * (kDeviceClockHz / 1000000));
  while (!quit) {
    cv.wait(lock, [&] { return quit || streaming; });
    if (quit) break;
    // The generation is captured so that every frame of this loop is tied to one stream.
    const uint64_t gen = generation;
    // The deadline starts at the present moment, so the first frame of a stream is produced at
    // once.
    auto due = clock::now();
    while (!quit && streaming && generation == gen) {
      const frame_inputs in = inputs();
      const uint32_t payload = payload_bytes;
      // m is released while rendering, so control requests and stream events are not held up by
      // the composer.
      lock.unlock();
      std::shared_ptr<const std::vector<uint8_t>> frame;
      {
        std::lock_guard<std::mutex> composing(composer_m);
        frame = composer.frame(in);
      }
      // index is never reset, not even between streams; the product is cut to 32 bits, and the
      // same stamp is passed twice to make_payloads.
      const uint32_t stamp = uint32_t(index * ticks);
      auto payloads = uvcsim::make_payloads(*frame, fid, payload, true, stamp, stamp);
      if (queue(gen, std::move(payloads))) fid ^= 1;
      ++index;
      lock.lock();
      // A frame that took longer than its interval delays the next one; the
      // camera never sends a burst to catch up.
      due = std::max(due + interval, clock::now());
      // The wait ends early on quit, at the end of the stream, or when the generation changes.
      cv.wait_until(lock, due, [&] { return quit || !streaming || generation != gen; });
    }
  }
}

// ---------------------------------------------------------------- Camera

kvsim::BoxScene camera_config::default_scene() {
  kvsim::BoxScene scene;
  scene.box_present = true;
  scene.camera_height = 1150;
  scene.ir_top = 200;
  scene.ir_side = 120;
  scene.ir_floor = 70;
  return scene;
}

// Fills the state, then installs the hooks, then starts the producer last, so the thread starts
// with every field set.
Camera::Camera(const camera_config& config, uvcsim::Bus& bus) : m_state(std::make_shared<state>(config)) {
  state& s = *m_state;
  s.bus = &bus;
  s.fault = config.fault;
  s.exposure = config.exposure;
  // The serial is cut to one byte less than the block, so kSerialEnd always fits after it.
  const size_t serial_length = std::min<size_t>(config.serial.size(), proto::kSerialBytes - 1);
  std::copy(config.serial.begin(), config.serial.begin() + long(serial_length), s.serial_block.begin());
  s.serial_block[serial_length] = proto::kSerialEnd;
  for (uint8_t selector : {proto::XU_GET_MEDIAN_FILTER, proto::XU_GET_EDGE_FILTER, proto::XU_GET_AMPLI_FILTER})
    s.filter_blocks[selector].fill(0);
  if (config.calibrated) {
    write_area(s.eeprom, kCalibBase320, encoded_factory_calibration(320, config.serial));
    write_area(s.eeprom, kCalibBase640, encoded_factory_calibration(640, config.serial));
  }
  s.device = make_device(config);
  state* raw = m_state.get();
  // The hooks capture a raw pointer, so they do not keep the state alive. The destructor removes
  // them under the bus lock.
  s.device->unit_control = [raw](const uvcsim::ControlRecord& request, std::vector<uint8_t>& reply) {
    return raw->on_control(request, reply);
  };
  s.device->stream_event = [raw](uvcsim::StreamEvent event, int value) { raw->on_stream_event(event, value); };
  s.producer = std::thread([raw] { raw->produce(); });
}

// Joins the producer before clearing the hooks, so no frame is queued once the device's hooks are
// gone.
Camera::~Camera() {
  state& s = *m_state;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.quit = true;
  }
  s.cv.notify_all();
  s.producer.join();
  s.bus->with_lock([&] {
    s.device->unit_control = nullptr;
    s.device->stream_event = nullptr;
  });
}

const std::shared_ptr<uvcsim::Device>& Camera::device() const { return m_state->device; }
const camera_config& Camera::config() const { return m_state->config; }

// Keeps no_extension_unit from the configuration, because the descriptors were fixed at
// construction. It also clears both read-outs, so the new faults apply from a fresh first chunk.
void Camera::set_faults(const faults& fault) {
  std::lock_guard<std::mutex> lock(m_state->m);
  m_state->fault = fault;
  m_state->fault.no_extension_unit = m_state->config.fault.no_extension_unit;
  for (auto& r : m_state->readouts) r = state::readout{};
}

// Detaches the device from the bus first, then ends the stream and bumps the generation, so the
// producer's inner loop exits.
void Camera::unplug() {
  state& s = *m_state;
  s.bus->unplug(*s.device);
  // The stream ends as in the stream-event hook: bus lock, then m.
  s.bus->with_lock([&] {
    std::lock_guard<std::mutex> lock(s.m);
    s.streaming = false;
    ++s.generation;
  });
  s.cv.notify_all();
}

format Camera::current_format() const {
  std::lock_guard<std::mutex> lock(m_state->m);
  return m_state->fmt;
}

uint16_t Camera::flips() const {
  std::lock_guard<std::mutex> lock(m_state->m);
  return m_state->flips;
}

uint16_t Camera::exposure() const {
  std::lock_guard<std::mutex> lock(m_state->m);
  return m_state->exposure;
}

// Returns a copy taken under m.
std::vector<uint8_t> Camera::eeprom() const {
  std::lock_guard<std::mutex> lock(m_state->m);
  return m_state->eeprom;
}

void Camera::eeprom_write(uint16_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_state->m);
  // The uint16_t cast wraps addresses past 0xFFFF round to 0.
  for (size_t i = 0; i < bytes.size(); ++i) m_state->eeprom[uint16_t(address + i)] = bytes[i];
}

// Writes in the same way as the factory calibration, including the cut to the area's capacity.
void Camera::eeprom_write_calibration(uint16_t base, const std::vector<uint8_t>& record) {
  std::lock_guard<std::mutex> lock(m_state->m);
  write_area(m_state->eeprom, base, record);
}

// Returns the data a complete read-out of that width's area would serve now, or an empty vector if
// its header fails.
std::vector<uint8_t> Camera::served_calibration(int depth_width) const {
  std::lock_guard<std::mutex> lock(m_state->m);
  return read_area(m_state->eeprom, area_of(depth_width));
}

bool Camera::streaming() const {
  std::lock_guard<std::mutex> lock(m_state->m);
  return m_state->streaming;
}

// The counters are read without m; they are atomics.
uint64_t Camera::frames_sent() const { return m_state->sent.load(); }
uint64_t Camera::frames_dropped() const { return m_state->dropped.load(); }

// Renders the scene on its own, not through the composer, and mirrors it by the current flips,
// which are read under m.
std::vector<uint16_t> Camera::scene_depth(int width, int height) const {
  const kvsim::RenderedScene v = kvsim::render_scene(m_state->config.scene, depth_camera(width, height));
  return mirrored(v.depth, width, height, flips());
}

std::vector<uint16_t> Camera::scene_ir(int width, int height) const {
  const kvsim::RenderedScene v = kvsim::render_scene(m_state->config.scene, depth_camera(width, height));
  return mirrored(v.ir, width, height, flips());
}

std::vector<uint8_t> Camera::scene_colour(int width, int height) const {
  return render_colour(m_state->config.scene, width, height);
}

// Takes m and composer_m one after the other, never both at once, in the same order as the
// producer.
std::vector<uint8_t> Camera::compose_frame() const {
  frame_inputs in;
  {
    std::lock_guard<std::mutex> lock(m_state->m);
    in = m_state->inputs();
  }
  std::lock_guard<std::mutex> composing(m_state->composer_m);
  return *m_state->composer.frame(in);
}

// The camera is fully built, with its producer running, before the bus sees the device.
std::unique_ptr<Camera> attach(uvcsim::Bus& bus, const camera_config& config) {
  auto camera = std::make_unique<Camera>(config, bus);
  bus.add(camera->device());
  return camera;
}

}  // namespace oskensim
