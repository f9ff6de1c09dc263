// The simulated second-model camera, driven through the UVC host layer as the
// product drives it: its extension-unit firmware, its EEPROM, the frames it
// composes and streams, and its fault knobs.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kvapi/Reconstruction.h"
#include "kvsim/calib_record.h"
#include "oskencam/oskencam_sim.h"
#include "paraments_calib.pb.h"
#include "scoped_work_dir.h"
#include "uvc.h"

namespace {

namespace proto = vt3::platform::osken;
using oskensim::Camera;
using oskensim::camera_config;
using uvcsim::Bus;

// 640 × 480 samples at two bytes each gives 614400 bytes, the size of one depth or infrared plane
// at 640. The tests use it both as that plane size and as the offset of the plane that follows it.
constexpr int kDepthBytes640 = 640 * 480 * 2;

// Packed RGB, row-major, three bytes per pixel, filled by decode_jpeg.
struct rgb_image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  // Reads the pixel at byte (v × width + u) × 3. The caller must keep u and v inside the image,
  // because nothing checks them.
  oskensim::rgb at(int u, int v) const {
    const uint8_t* p = &pixels[(size_t(v) * width + u) * 3];
    return {p[0], p[1], p[2]};
  }
};

// Decodes with TurboJPEG; false when the image does not decode cleanly.
bool decode_jpeg(const uint8_t* data, size_t size, rgb_image& out) {
  // The header is read first so the output buffer can be sized before decompressing. Passing the
  // header's own width and height asks for no scaling. Pitch 0 lets TurboJPEG use width × 3 for
  // RGB rows. The handle is destroyed on every path.
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, subsampling = 0, colourspace = 0;
  bool ok = tjDecompressHeader3(h, data, size, &w, &ht, &subsampling, &colourspace) == 0;
  if (ok) {
    out.width = w;
    out.height = ht;
    // Width and height are written before decompressing, so a failed decompression still leaves
    // them set. A failed header read leaves `out` untouched.
    out.pixels.assign(size_t(w) * ht * 3, 0);
    ok = tjDecompress2(h, data, size, out.pixels.data(), w, 0, ht, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  return ok;
}

// JPEG is lossy, so each channel may differ from the scene colour by up to 12.
void expect_colour_near(oskensim::rgb want, oskensim::rgb got, const char* what) {
  EXPECT_NEAR(want.r, got.r, 12) << what;
  EXPECT_NEAR(want.g, got.g, 12) << what;
  EXPECT_NEAR(want.b, got.b, 12) << what;
}

// Reads `count` little-endian 16-bit samples starting at byte `offset`, one every
// kImageSampleBytes. For example, offset kDepthBytes640 reads the infrared plane that sits behind
// a 640 depth plane.
std::vector<uint16_t> samples(const std::vector<uint8_t>& frame, size_t offset, size_t count) {
  std::vector<uint16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = kvcommon::load_le16(&frame[offset + proto::kImageSampleBytes * i]);
  return out;
}

// Each of the four stream records is encoded at its record index times kStreamRecordBytes. The
// extension unit accepts this block as a 20-byte write, and a 19-byte write stalls.
std::vector<uint8_t> stream_format_bytes(const oskensim::format& f) {
  std::vector<uint8_t> bytes(proto::kStreamFormatBytes);
  proto::encode_stream_record(f.raw, &bytes[proto::RECORD_RAW * proto::kStreamRecordBytes]);
  proto::encode_stream_record(f.depth, &bytes[proto::RECORD_DEPTH * proto::kStreamRecordBytes]);
  proto::encode_stream_record(f.ir, &bytes[proto::RECORD_IR * proto::kStreamRecordBytes]);
  proto::encode_stream_record(f.rgb, &bytes[proto::RECORD_RGB * proto::kStreamRecordBytes]);
  return bytes;
}

// Gathers streamed frames, each copied out of the callback's buffer. The mutex guards `frames`,
// which the callback fills while the test thread waits on or reads it.
struct FrameCollector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  // Copies data_bytes from the payload under the lock, then wakes any waiter so wait_for re-checks
  // the count.
  static void callback(uvc_frame* frame, void* user) {
    auto* self = static_cast<FrameCollector*>(user);
    const uint8_t* p = static_cast<const uint8_t*>(frame->data);
    std::lock_guard<std::mutex> lock(self->m);
    self->frames.emplace_back(p, p + frame->data_bytes);
    self->cv.notify_all();
  }
  // Waits at most 20 seconds for at least n frames. It returns false on timeout, so a camera that
  // stops sending fails the assertion instead of hanging the test.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
  }
};

// A camera on the simulated bus, opened through the host layer.
class OskenCam : public ::testing::Test {
 protected:
  // The bus is reset first, so a camera left by an earlier attach in the same test is gone. The
  // camera is attached before the backend starts so that uvc_find_device can see it. xu_id stays 0
  // when the device reports no extension unit.
  void attach(const camera_config& config = camera_config()) {
    Bus::get().reset();
    camera = oskensim::attach(Bus::get(), config);
    ASSERT_EQ(0, uvc_init_backend(&ctx, nullptr, Bus::backend()));
    ASSERT_EQ(0, uvc_find_device(ctx, &dev, oskensim::kVendorId, oskensim::kProductId, nullptr));
    ASSERT_EQ(0, uvc_open(dev, &devh));
    const uvc_extension_unit* xu = uvc_get_extension_units(devh);
    xu_id = xu ? xu->bUnitID : 0;
  }
  // Tests that loop over configurations call this between iterations as well. Nulling the pointers
  // makes the later call from gtest skip the host-layer teardown. Streaming stops before the
  // device is released and the context is closed.
  void TearDown() override {
    if (devh) uvc_stop_streaming(devh);
    if (dev) uvc_unref_device(dev);
    if (ctx) uvc_exit(ctx);
    devh = nullptr;
    dev = nullptr;
    ctx = nullptr;
    camera.reset();
    Bus::get().reset();
  }
  // The reply is resized to the requested length and zero-filled. The result is the host layer's
  // return value: the byte count on success, as the tests expect, or a negative libusb code such
  // as LIBUSB_ERROR_PIPE on a stall.
  int get(uint8_t selector, std::vector<uint8_t>& reply, uint16_t length) {
    reply.assign(length, 0);
    return uvc_get_ctrl(devh, xu_id, selector, reply.data(), length, UVC_GET_CUR);
  }
  int set(uint8_t selector, std::vector<uint8_t> data) {
    return uvc_set_ctrl(devh, xu_id, selector, data.data(), uint16_t(data.size()));
  }
  // The format is reset with four zero bytes before the 20-byte stream format is written. Each
  // call therefore sets all four records afresh.
  void set_format(const oskensim::format& f) {
    ASSERT_EQ(4, set(proto::XU_FORMAT_RESET, {0, 0, 0, 0}));
    ASSERT_EQ(20, set(proto::XU_STREAM_FORMAT, stream_format_bytes(f)));
  }
  // One read-out as the camera class does it: chunks until the end offset
  // reaches the total (bounded here, so a faulty camera cannot hang the test).
  std::vector<uint8_t> read_calibration(uint8_t selector, std::vector<proto::calib_chunk>* chunks = nullptr,
                                        int max_chunks = 200) {
    // Data from each chunk is clipped to kCalibChunkMaxData, so an oversized length field cannot
    // read past the chunk. A record the camera refuses comes back as one chunk with total 0, which
    // ends the loop at once with an empty result. The faulty-chunk tests use max_chunks to stop
    // after 5.
    std::vector<uint8_t> out;
    for (int i = 0; i < max_chunks; ++i) {
      std::vector<uint8_t> reply;
      EXPECT_EQ(60, get(selector, reply, 60));
      uint8_t raw[proto::kCalibChunkBytes];
      std::copy(reply.begin(), reply.end(), raw);
      const proto::calib_chunk c = proto::decode_calib_chunk(raw);
      if (chunks) chunks->push_back(c);
      out.insert(out.end(), c.data, c.data + std::min<size_t>(c.length, proto::kCalibChunkMaxData));
      if (c.end_offset >= c.total) break;
    }
    return out;
  }
  // The host layer negotiates YUYV 640 × 480 at 30, but the camera's payloads follow the stream
  // records set through set_format. The stream-on control is sent before streaming starts.
  void start_streaming(FrameCollector& collector) {
    uvc_stream_ctrl ctrl{};
    ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
    ASSERT_EQ(4, set(proto::XU_STREAM_ON, {0, 0, 0, 0}));
    ASSERT_EQ(0, uvc_start_streaming(devh, &ctrl, &FrameCollector::callback, &collector, 0));
  }

  // The fixture owns the camera. The three host-layer handles stay null until attach.
  std::unique_ptr<Camera> camera;
  uvc_context* ctx = nullptr;
  uvc_device* dev = nullptr;
  uvc_device_handle* devh = nullptr;
  uint8_t xu_id = 0;
};

TEST_F(OskenCam, CalibrationChunksReassembleToRecordsTheProductParses) {
  attach();
  EXPECT_EQ(oskensim::kExtensionUnitId, xu_id);
  // The 640 record's focal length, 380, is twice the 320 record's 190. cx is the centre (width −
  // 1) / 2: 159.5 and 319.5.
  struct Case {
    uint8_t selector;
    int width;
    float fx;
  } cases[] = {{proto::XU_CALIB_320_240, 320, 190.f}, {proto::XU_CALIB_640_480, 640, 380.f}};
  for (const Case& c : cases) {
    std::vector<proto::calib_chunk> chunks;
    const std::vector<uint8_t> bytes = read_calibration(c.selector, &chunks);
    EXPECT_EQ(oskensim::encoded_factory_calibration(c.width, camera->config().serial), bytes);
    // At least two chunks are required, so that reassembly across chunks is exercised.
    ASSERT_GT(chunks.size(), 1u);
    uint16_t position = 0;
    // Each chunk carries at most 55 bytes and reports the full record size as its total. The end
    // offsets continue from zero with no gap or overlap: 0 + length, then that plus the next
    // length, and so on.
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.length, 55);
      EXPECT_EQ(bytes.size(), chunk.total);
      EXPECT_EQ(position + chunk.length, chunk.end_offset);
      position = chunk.end_offset;
    }
    // A second read-out starts again at the beginning.
    EXPECT_EQ(bytes, read_calibration(c.selector));

    ParamentsCalib calib;
    ASSERT_TRUE(calib.ParseFromArray(bytes.data(), int(bytes.size())));
    EXPECT_EQ(c.fx, calib.cameramatrix().fx());
    EXPECT_EQ(c.fx, calib.cameramatrix().fy());
    EXPECT_EQ((c.width - 1) / 2.f, calib.cameramatrix().cx());
    EXPECT_EQ(camera->config().serial, calib.serialnumber());
    // otheroffset1 begins with the colour camera's 1920 × 1080 intrinsics, and otheroffset3 holds
    // the colour translation.
    const kvsim::PinholeCamera colour = oskensim::colour_camera(1920, 1080);
    ASSERT_EQ(9, calib.otheroffset1_size());
    EXPECT_EQ(float(colour.fx), calib.otheroffset1(0));
    EXPECT_EQ(float(colour.fy), calib.otheroffset1(1));
    EXPECT_EQ(float(colour.cx), calib.otheroffset1(2));
    EXPECT_EQ(float(colour.cy), calib.otheroffset1(3));
    ASSERT_EQ(9, calib.otheroffset2_size());
    ASSERT_EQ(3, calib.otheroffset3_size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(oskensim::kColourTranslation[i], calib.otheroffset3(i));
    EXPECT_EQ(6, calib.otheroffset4_size());
  }
}

TEST_F(OskenCam, ControlsAnswerWhatWasSetAndStallOutsideTheMap) {
  // Each device type gets a fresh attach and an explicit TearDown, so the second pass starts from
  // a new camera and bus.
  for (uint16_t type : {1, 2}) {
    camera_config config;
    config.device_type = type;
    attach(config);
    std::vector<uint8_t> reply;
    ASSERT_EQ(2, get(proto::XU_DEVICE_TYPE, reply, 2));
    EXPECT_EQ((std::vector<uint8_t>{uint8_t(type), 0}), reply);

    ASSERT_EQ(8, get(proto::XU_FIRMWARE_VERSION, reply, 8));
    // The firmware-version reply is a fixed eight bytes for both device types.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 7, 231, 2, 16}), reply);
    ASSERT_EQ(20, get(proto::XU_GET_SERIAL, reply, 20));
    // Only the first 13 of the 20 serial bytes are compared.
    EXPECT_EQ("OSKD20260001#", std::string(reply.begin(), reply.begin() + 13));

    // 0x1234 is written low byte first and must read back byte-for-byte.
    ASSERT_EQ(2, set(proto::XU_EXPOSURE, {0x34, 0x12}));
    ASSERT_EQ(2, get(proto::XU_GET_EXPOSURE, reply, 2));
    EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12}), reply);
    ASSERT_EQ(1, set(proto::XU_DEPTH_IMAGE_FILTER, {1}));
    ASSERT_EQ(1, get(proto::XU_GET_DEPTH_IMAGE_FILTER, reply, 1));
    EXPECT_EQ(1, reply[0]);
    std::vector<uint8_t> serial(20, 0);
    std::memcpy(serial.data(), "AB12#xyz", 8);
    ASSERT_EQ(20, set(proto::XU_SET_SERIAL, serial));
    ASSERT_EQ(20, get(proto::XU_GET_SERIAL, reply, 20));
    EXPECT_EQ(serial, reply);

    // Each filter getter answers its own setter's block.
    const uint8_t pairs[3][2] = {{proto::XU_SET_MEDIAN_FILTER, proto::XU_GET_MEDIAN_FILTER},
                                 {proto::XU_SET_EDGE_FILTER, proto::XU_GET_EDGE_FILTER},
                                 {proto::XU_SET_AMPLI_FILTER, proto::XU_GET_AMPLI_FILTER}};
    // All three blocks are written before any is read back. A getter answering another filter's
    // block would then show the wrong count (1, 2, 3) or value (1.5, 3.0, 4.5).
    for (int i = 0; i < 3; ++i) {
      proto::filter_block block;
      block.count = uint32_t(i + 1);
      block.values[0] = 1.5f * float(i + 1);
      uint8_t bytes[proto::kFilterBlockBytes];
      proto::encode_filter_block(block, bytes);
      ASSERT_EQ(60, set(pairs[i][0], std::vector<uint8_t>(bytes, bytes + 60)));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(60, get(pairs[i][1], reply, 60));
      uint8_t bytes[proto::kFilterBlockBytes];
      std::copy(reply.begin(), reply.end(), bytes);
      const proto::filter_block block = proto::decode_filter_block(bytes);
      EXPECT_EQ(uint32_t(i + 1), block.count);
      EXPECT_EQ(1.5f * float(i + 1), block.values[0]);
    }

    // Outside the map: unknown selector, wrong length, wrong direction, another unit.
    EXPECT_EQ(LIBUSB_ERROR_PIPE, get(0xC4, reply, 2));
    // 19 bytes is one short of the 20 that the stream-format control accepts.
    EXPECT_EQ(LIBUSB_ERROR_PIPE, set(proto::XU_STREAM_FORMAT, std::vector<uint8_t>(19, 0)));
    // XU_EXPOSURE is only written; reads go through XU_GET_EXPOSURE.
    EXPECT_EQ(LIBUSB_ERROR_PIPE, get(proto::XU_EXPOSURE, reply, 2));
    EXPECT_EQ(LIBUSB_ERROR_PIPE, uvc_get_ctrl(devh, 2, proto::XU_DEVICE_TYPE, reply.data(), 2, UVC_GET_CUR));
    TearDown();
  }
}

TEST_F(OskenCam, UploadedCalibrationIsServedAtTheNextReadOnlyWhenItsDigestHolds) {
  attach();
  // The record is the 640 factory record with a different serial and a changed depth focal length,
  // so it cannot be confused with what the camera serves from the factory.
  kvapi::CalibrationRecord rec = oskensim::factory_calibration(640, "UPLOADED-640");
  rec.depth.fx = 555.25f;
  const std::vector<uint8_t> record = kvsim::encode_calibration(rec);
  const std::vector<uint8_t> factory320 = read_calibration(proto::XU_CALIB_320_240);

  // One EEPROM write request is four bytes: bus device, address high byte, address low byte,
  // value. The default bus device is 0x50.
  auto write = [&](uint16_t address, uint8_t value, uint8_t bus = 0x50) {
    ASSERT_EQ(4, set(proto::XU_EEPROM_WRITE, {bus, uint8_t(address >> 8), uint8_t(address), value}));
  };
  // An upload as the camera class sends it, one EEPROM byte per request.
  auto upload = [&](uint16_t base, const std::vector<uint8_t>& data) {
    // The layout from `base` is: a 16-byte MD5 of the data, six fixed bytes at +16, the data
    // length little-endian at +22 and +23, and the data from +26. Bytes +24 and +25 are left as
    // they are. The length fits in two bytes, so at most 65535.
    const auto digest = kvsim::md5(data.data(), data.size());
    for (int i = 0; i < 16; ++i) write(uint16_t(base + i), digest[i]);
    const uint8_t fixed[6] = {1, 2, 3, 4, 1, 0};
    for (int i = 0; i < 6; ++i) write(uint16_t(base + 16 + i), fixed[i]);
    write(uint16_t(base + 22), uint8_t(data.size()));
    write(uint16_t(base + 23), uint8_t(data.size() >> 8));
    for (size_t i = 0; i < data.size(); ++i) write(uint16_t(base + 26 + i), data[i]);
  };
  // An upload at 3072 replaces only the 640 × 480 record. The 320 read-out must still return the
  // factory bytes captured before the upload.
  upload(3072, record);
  EXPECT_EQ(record, read_calibration(proto::XU_CALIB_640_480));
  EXPECT_EQ(factory320, read_calibration(proto::XU_CALIB_320_240));
  const std::vector<uint8_t> eeprom = camera->eeprom();
  // 3072 + 26 = 3098 is the first data byte.
  EXPECT_EQ(record.front(), eeprom[3098]);  // data at +26

  // A write addressed to another bus device changes nothing.
  write(3098, uint8_t(record.front() ^ 0xFF), 0x51);
  EXPECT_EQ(record, read_calibration(proto::XU_CALIB_640_480));
  // One changed data byte breaks the digest: the camera serves nothing.
  write(3098, uint8_t(record.front() ^ 0xFF));
  std::vector<proto::calib_chunk> chunks;
  // With a digest mismatch the camera serves neither the uploaded record nor the factory one.
  EXPECT_TRUE(read_calibration(proto::XU_CALIB_640_480, &chunks).empty());
  ASSERT_EQ(1u, chunks.size());
  EXPECT_EQ(0, chunks[0].total);
  EXPECT_EQ(0, chunks[0].end_offset);
}

TEST_F(OskenCam, ComposedFramesFollowTheStreamRecords) {
  camera_config config;
  // The camera's default scene does not set these offsets.
  config.scene.offset_x = 120;  // off centre, so a mirror shows
  config.scene.offset_y = 80;
  attach(config);
  const std::vector<uint16_t> depth640 = camera->scene_depth(640, 480);
  const std::vector<uint16_t> ir320 = camera->scene_ir(320, 240);
  const std::vector<uint16_t> depth320 = camera->scene_depth(320, 240);
  // The box top lies 1150 - 200 mm below the camera; the floor 1150 mm.
  const kvsim::PinholeCamera d = oskensim::depth_camera(640, 480);
  // This projects the box-top centre, 120 mm right and 80 mm up at 950 mm depth, through the 640
  // depth intrinsics to a pixel. Depth there is 950 and infrared is 200.
  const int box_u = int(std::lround(d.cx + d.fx * 120 / 950));
  const int box_v = int(std::lround(d.cy - d.fy * 80 / 950));
  EXPECT_EQ(950, depth640[size_t(box_v) * 640 + box_u]);
  // A pixel in row 10, on the side of the image away from the box, reads floor depth. A mirrored
  // image would put box instead of floor there.
  EXPECT_EQ(1150, depth640[size_t(10) * 640 + 630 - box_u]);
  EXPECT_EQ(200, camera->scene_ir(640, 480)[size_t(box_v) * 640 + box_u]);

  struct Case {
    const char* what;
    oskensim::format f;
    size_t bytes;  // before any colour block
  } cases[] = {
      {"depth and infrared 640", {{}, {640, 480, 2}, {640, 480, 4}, {}}, 2 * kDepthBytes640},
      {"infrared alone 320", {{}, {320, 240, 0}, {320, 240, 4}, {}}, 320 * 240 * 2},
      {"depth alone 320", {{}, {320, 240, 2}, {}, {}}, 320 * 240 * 2},
      {"raw, dual frequency", {{1280, 960, 1}, {}, {}, {}}, 1280 * 960 * 4 * 2},
      {"nothing selected", {}, 614400},
  };
  for (const Case& c : cases) {
    set_format(c.f);
    const std::vector<uint8_t> frame = camera->compose_frame();
    ASSERT_EQ(c.bytes, frame.size()) << c.what;
  }
  set_format(cases[0].f);
  std::vector<uint8_t> frame = camera->compose_frame();
  // Depth comes first and infrared follows it at byte 614400.
  EXPECT_EQ(depth640, samples(frame, 0, 640 * 480));
  EXPECT_EQ(camera->scene_ir(640, 480), samples(frame, kDepthBytes640, 640 * 480));
  set_format(cases[1].f);
  EXPECT_EQ(ir320, samples(camera->compose_frame(), 0, 320 * 240));
  set_format(cases[2].f);
  EXPECT_EQ(depth320, samples(camera->compose_frame(), 0, 320 * 240));
  set_format(cases[4].f);
  frame = camera->compose_frame();
  // The frame with nothing selected is all zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(614400, 0), frame);

  // The flips mirror depth and infrared.
  set_format(cases[0].f);
  // After a vertical flip the box sits in row 479 − box_v. scene_depth then returns the flipped
  // image too, so it follows the flip setting.
  ASSERT_EQ(1, set(proto::XU_FLIP_VER, {1}));
  frame = camera->compose_frame();
  const std::vector<uint16_t> flipped = samples(frame, 0, 640 * 480);
  EXPECT_EQ(950, flipped[size_t(479 - box_v) * 640 + box_u]);
  EXPECT_EQ(camera->scene_depth(640, 480), flipped);
  // Horizontal flip alone moves the box to column 639 − box_u on its original row.
  ASSERT_EQ(1, set(proto::XU_FLIP_HOR, {1}));
  ASSERT_EQ(1, set(proto::XU_FLIP_VER, {0}));
  EXPECT_EQ(950, samples(camera->compose_frame(), 0, 640 * 480)[size_t(box_v) * 640 + 639 - box_u]);
}

// Finds the colour block behind `offset`: length, JPEG, trailer.
struct colour_block {
  // Layout at the offset: a 4-byte little-endian length, the JPEG, then a 4-byte trailer that
  // should repeat the length. The tests check that this overhead is 8 bytes.
  uint32_t length = 0;
  uint32_t trailer = 0;
  const uint8_t* jpeg = nullptr;
};
colour_block colour_at(const std::vector<uint8_t>& frame, size_t offset) {
  colour_block b;
  b.length = kvcommon::load_le32(&frame[offset]);
  b.jpeg = &frame[offset + proto::kColourLengthBytes];
  // The trailer is read only when length, JPEG and trailer all fit inside the frame. Otherwise it
  // stays 0, so a length running past the frame is never followed.
  if (offset + proto::kColourOverheadBytes + size_t(b.length) <= frame.size())
    b.trailer = kvcommon::load_le32(&frame[offset + proto::kColourLengthBytes + b.length]);
  return b;
}

TEST_F(OskenCam, ColourBlockHoldsAJpegOfTheColourCamerasView) {
  attach();
  // Heights are 1080 and 540, the 16:9 sizes for these widths.
  for (int width : {1920, 960}) {
    const int height = width * 9 / 16;
    set_format({{}, {640, 480, 2}, {640, 480, 4}, {uint16_t(width), uint16_t(height), 3}});
    const std::vector<uint8_t> frame = camera->compose_frame();
    const colour_block b = colour_at(frame, 2 * kDepthBytes640);
    // The colour block is the last thing in the frame: the planes, the 8 overhead bytes and the
    // JPEG, with nothing after them.
    ASSERT_EQ(frame.size(), 2 * kDepthBytes640 + 8 + size_t(b.length));
    EXPECT_EQ(b.length, b.trailer);
    rgb_image image;
    ASSERT_TRUE(decode_jpeg(b.jpeg, b.length, image));
    ASSERT_EQ(width, image.width);
    ASSERT_EQ(height, image.height);
    // Ground truth from the geometry alone: the box top centre (950 mm below
    // the depth camera, straight under it) seen from 40 mm along +x.
    const kvsim::PinholeCamera c = oskensim::colour_camera(width, height);
    // The default scene centres the box under the depth camera. The box centre therefore projects
    // through the colour camera offset by the x translation: u = cx + fx × x / 950 on the centre
    // row.
    const double x = 0.0 + oskensim::kColourTranslation[0];
    const int u = int(std::lround(c.cx + c.fx * x / 950.0));
    const int v = int(std::lround(c.cy));
    expect_colour_near(oskensim::kBoxTopColour, image.at(u, v), "box top");
    // The box's right top edge: 200 mm right of the box centre.
    const int edge = int(std::lround(c.cx + c.fx * (200.0 + x) / 950.0));
    expect_colour_near(oskensim::kBoxTopColour, image.at(edge - 4, v), "inside the right edge");
    EXPECT_NE(oskensim::kBoxTopColour.r, image.at(edge + 4, v).r);
    // A pixel one twentieth in from the top-left corner lies on the floor.
    expect_colour_near(oskensim::kFloorColour, image.at(width / 20, height / 20), "floor");
  }
  // In raw mode the colour block follows the raw image.
  set_format({{1280, 960, 1}, {}, {}, {960, 540, 3}});
  const std::vector<uint8_t> frame = camera->compose_frame();
  const colour_block b = colour_at(frame, 1280 * 960 * 4 * 2);
  EXPECT_EQ(frame.size(), 1280u * 960 * 4 * 2 + 8 + b.length);
  EXPECT_EQ(b.length, b.trailer);
}

TEST_F(OskenCam, FaultKnobsBreakTheFrameAsNamed) {
  attach();
  set_format({{}, {640, 480, 2}, {640, 480, 4}, {1920, 1080, 3}});
  const std::vector<uint8_t> good = camera->compose_frame();
  // The colour block starts after the two 640 planes. n is the JPEG length in the good frame.
  const size_t c = 2 * kDepthBytes640;
  const uint32_t n = kvcommon::load_le32(&good[c]);

  // Each case clears `f` first, so only the named fault is active.
  oskensim::faults f;
  f.wrong_trailer = true;
  camera->set_faults(f);
  std::vector<uint8_t> frame = camera->compose_frame();
  // The trailer is off by one from the length field.
  EXPECT_EQ(n + 1, kvcommon::load_le32(&frame[c + 4 + n]));

  f = {};
  f.length_past_frame = true;
  camera->set_faults(f);
  frame = camera->compose_frame();
  // The frame keeps its size, but its length field points past the end.
  EXPECT_EQ(good.size(), frame.size());
  EXPECT_GT(c + 8 + kvcommon::load_le32(&frame[c]), frame.size());

  f = {};
  f.jpeg_other_size = true;
  camera->set_faults(f);
  frame = camera->compose_frame();
  colour_block b = colour_at(frame, c);
  rgb_image image;
  ASSERT_TRUE(decode_jpeg(b.jpeg, b.length, image));
  // The JPEG is 1280 × 720 while the colour record asks for 1920 × 1080. Length and trailer still
  // agree, so only decoding shows the mismatch.
  EXPECT_EQ(1280, image.width);
  EXPECT_EQ(720, image.height);
  EXPECT_EQ(b.length, b.trailer);

  f = {};
  f.truncated_jpeg_bytes = n / 2;
  camera->set_faults(f);
  frame = camera->compose_frame();
  b = colour_at(frame, c);
  // Removing n/2 bytes leaves n − n/2. Both length fields report the shorter size, so the block
  // looks consistent but the JPEG does not decode.
  EXPECT_EQ(n - n / 2, b.length);
  EXPECT_EQ(b.length, b.trailer);
  EXPECT_FALSE(decode_jpeg(b.jpeg, b.length, image));

  f = {};
  f.short_frame_bytes = 100;
  camera->set_faults(f);
  frame = camera->compose_frame();
  ASSERT_EQ(good.size() - 100, frame.size());
  // The short frame is the good frame with its last 100 bytes cut off.
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), good.begin()));
}

TEST_F(OskenCam, CalibrationFaultsRepeatOrGrowTheChunks) {
  attach();
  oskensim::faults f;
  f.stuck_chunks = true;
  camera->set_faults(f);
  std::vector<proto::calib_chunk> chunks;
  // A stuck camera keeps serving the first chunk, which ends at 55. Without the cap of 5 the
  // read-out would never finish.
  read_calibration(proto::XU_CALIB_640_480, &chunks, 5);
  ASSERT_EQ(5u, chunks.size());
  for (const auto& c : chunks) EXPECT_EQ(55, c.end_offset);

  f = {};
  f.growing_total = true;
  camera->set_faults(f);
  chunks.clear();
  // The total grows with every chunk while the end offset stays below it. The read-out never
  // reaches its end on its own.
  read_calibration(proto::XU_CALIB_640_480, &chunks, 5);
  ASSERT_EQ(5u, chunks.size());
  for (size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_GT(chunks[i].total, chunks[i - 1].total);
    EXPECT_LT(chunks[i].end_offset, chunks[i].total);
  }
}

TEST_F(OskenCam, WithoutExtensionUnitTheHostFindsNoneAndControlsStall) {
  camera_config config;
  config.fault.no_extension_unit = true;
  attach(config);
  // With no extension unit reported, xu_id is 0. A control sent to the usual unit ID still stalls.
  EXPECT_EQ(nullptr, uvc_get_extension_units(devh));
  std::vector<uint8_t> reply(2);
  EXPECT_EQ(LIBUSB_ERROR_PIPE, uvc_get_ctrl(devh, oskensim::kExtensionUnitId, proto::XU_DEVICE_TYPE,
                                            reply.data(), 2, UVC_GET_CUR));
}

// The factory calibration and the colour image agree: the reconstruction
// library, initialised with the record as the SDK does, registers the scene's
// depth onto the colour pixels of the surfaces that depth belongs to (a depth
// focal length the library rescales, or a pose of the wrong sense, would put
// it elsewhere).
TEST(OskenCamCalibration, RegistersTheScenesDepthOntoItsColourImage) {
  kvtest::ScopedWorkDir dir("oskencam");
  const camera_config config;
  // The camera is built without a bus or host layer; only its scene renderers are used.
  Camera camera(config);
  kvapi::Reconstruction* lib = kvapi::Reconstruction::CreateInstance();
  ASSERT_EQ(0, lib->Init(kvapi::OSKEN_TOF, kvapi::KV_TOF_D, oskensim::factory_calibration(640, config.serial), 640, 480));

  const int w = 1920, h = 1080;
  const std::vector<uint16_t> scene = camera.scene_depth(640, 480);
  // The buffer is allocated with new[] and passed by address. After the call the test reads it as
  // a 1920 × 1080 map aligned with the colour pixels, and frees it with delete[].
  auto* buffer = new uint16_t[640 * 480];
  std::copy(scene.begin(), scene.end(), buffer);
  // A flat grey YUYV image stands in for the colour input. Only the registered depth is checked.
  std::vector<uint8_t> yuyv(size_t(w) * h * 2, 128);
  uint8_t* colour_out = nullptr;
  int width = w, height = h;
  lib->RegisterDepthColor(&colour_out, &buffer, yuyv.data(), w, h, &width, &height);
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
  delete[] colour_out;

  // Each colour pixel well inside a surface holds that surface's depth: the
  // box top 950 mm, the floor 1150 mm. Near an edge the floor behind the box
  // and the box top land on the same colour pixels (the 40 mm baseline makes
  // a band of 40 x 1100 x (1/950 - 1/1150) = 8 pixels, and the registration
  // keeps whichever came last), so pixels within 12 of another surface are
  // left out.
  const std::vector<uint8_t> image = camera.scene_colour(w, h);
  auto red = [&](int u, int v) { return image[(size_t(v) * w + u) * 3]; };
  int top = 0, floor = 0, wrong = 0;
  constexpr int kMargin = 12;
  // Sampled every third pixel. A pixel counts only when the nine pixels at offsets −12, 0 and +12
  // in each direction share its red value.
  for (int v = kMargin; v < h - kMargin; v += 3) {
    for (int u = kMargin; u < w - kMargin; u += 3) {
      const uint8_t r = red(u, v);
      bool uniform = true;
      for (int dv = -kMargin; dv <= kMargin && uniform; dv += kMargin)
        for (int du = -kMargin; du <= kMargin && uniform; du += kMargin) uniform = red(u + du, v + dv) == r;
      if (!uniform) continue;
      const uint16_t z = buffer[size_t(v) * w + u];
      if (r == oskensim::kBoxTopColour.r) {
        ++top;
        if (std::abs(z - 950) > 1) ++wrong;
      } else if (r == oskensim::kFloorColour.r && z != 0) {
        ++floor;
        if (std::abs(z - 1150) > 1) ++wrong;
      }
    }
  }
  delete[] buffer;
  EXPECT_GT(top, 10000);
  EXPECT_GT(floor, 10000);
  EXPECT_EQ(0, wrong);
}

// In raw mode the camera sends phase samples that the reconstruction library,
// initialised with the camera's own calibration, turns back into the scene's
// depth (rows 0 and 1 are never computed; single frequency within 1 mm).
TEST_F(OskenCam, RawSamplesDecodeToTheScenesDepthWithTheCamerasCalibration) {
  kvtest::ScopedWorkDir dir("oskencam");
  struct Case {
    uint16_t device_type;
    int stream_mode;
    int width, height;
    int tolerance;
  } cases[] = {{2, kvapi::KV_TOF_D, 640, 480, 0}, {1, kvapi::KV_TOF_S, 320, 240, 1}};
  for (const Case& c : cases) {
    camera_config config;
    config.device_type = c.device_type;
    attach(config);
    // The raw record is twice the depth width and height: 1280 × 960 for 640, and 640 × 480 for
    // 320.
    set_format({{uint16_t(2 * c.width), uint16_t(2 * c.height), 1}, {}, {}, {}});
    const std::vector<uint8_t> frame = camera->compose_frame();
    // Type 2 sends 4 × 640 × 480 × 4 = 4915200 samples (9830400 bytes). Type 1 sends 4 × 320 × 240
    // = 307200 samples (614400 bytes).
    const size_t count = size_t(4) * c.width * c.height * (c.device_type == 2 ? 4 : 1);
    ASSERT_EQ(2 * count, frame.size());
    const std::vector<uint16_t> raw = samples(frame, 0, count);

    kvapi::Reconstruction* lib = kvapi::Reconstruction::CreateInstance();
    kvapi::CalibrationRecord record = oskensim::factory_calibration(c.width, config.serial);
    ASSERT_EQ(0, lib->Init(kvapi::OSKEN_TOF, c.stream_mode, record, c.width, c.height));
    // The filter is turned off, so the output is the plain decode and can be compared with the
    // scene exactly.
    lib->SetFilterEnabled(false);
    uint16_t* depth = nullptr;
    lib->RawToDepth(raw.data(), &depth, c.width, c.height);
    ASSERT_NE(nullptr, depth);
    const std::vector<uint16_t> truth = camera->scene_depth(c.width, c.height);
    int off = 0;
    // Comparison starts at row 2, since rows 0 and 1 are never computed. The library allocates
    // `depth`, and the test frees it with delete[].
    for (size_t i = size_t(2) * c.width; i < truth.size(); ++i) off += std::abs(depth[i] - truth[i]) > c.tolerance;
    delete[] depth;
    EXPECT_EQ(0, off) << "device type " << c.device_type;
    TearDown();
  }
}

// Runs the streaming test once with bulk transfers and once with isochronous ones.
class OskenCamStream : public OskenCam, public ::testing::WithParamInterface<bool> {};

TEST_P(OskenCamStream, StreamsFramesFromCommitUntilStopAndAgainAfterRestart) {
  camera_config config;
  config.bulk = GetParam();
  config.frame_interval_us = 5000;
  attach(config);
  set_format({{}, {320, 240, 2}, {320, 240, 4}, {960, 540, 3}});
  // The expected frame is composed before streaming starts. Every streamed frame must match it
  // byte for byte.
  const std::vector<uint8_t> expected = camera->compose_frame();
  EXPECT_FALSE(camera->streaming());
  for (int round = 0; round < 2; ++round) {
    FrameCollector collector;
    start_streaming(collector);
    EXPECT_TRUE(camera->streaming());
    // Controls go on while frames stream.
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> reply;
      ASSERT_EQ(2, set(proto::XU_EXPOSURE, {uint8_t(i), 0}));
      ASSERT_EQ(2, get(proto::XU_GET_EXPOSURE, reply, 2));
      EXPECT_EQ(i, reply[0]);
    }
    ASSERT_TRUE(collector.wait_for(3));
    uvc_stop_streaming(devh);
    EXPECT_FALSE(camera->streaming());
    // 30 ms is six frame intervals. A camera that went on sending after stop would raise
    // frames_sent in that time, and no payload may stay queued on the bus.
    const uint64_t sent = camera->frames_sent();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sent, camera->frames_sent()) << "frames after the stream ended";
    EXPECT_EQ(0u, Bus::get().pending_payloads(*camera->device()));
    std::lock_guard<std::mutex> lock(collector.m);
    for (const auto& frame : collector.frames) ASSERT_EQ(expected, frame);
  }
}

INSTANTIATE_TEST_SUITE_P(IsochronousAndBulk, OskenCamStream, ::testing::Bool());

TEST_F(OskenCam, AHostThatFallsBehindMakesTheCameraDropFrames) {
  camera_config config;
  // At one frame per millisecond the camera's payloads back up quickly when nobody reads them.
  config.frame_interval_us = 1000;
  attach(config);
  set_format({{}, {640, 480, 2}, {640, 480, 4}, {}});
  // Committed, but no transfers ever submitted: nobody reads the payloads.
  uvc_stream_handle* strmh = nullptr;
  uvc_stream_ctrl ctrl{};
  ASSERT_EQ(0, uvc_get_stream_ctrl_format_size(devh, &ctrl, UVC_FRAME_FORMAT_YUYV, 640, 480, 30));
  // Opening the stream commits it without submitting any transfers. The camera then has nowhere to
  // deliver its payloads and must drop frames.
  ASSERT_EQ(0, uvc_stream_open_ctrl(devh, &strmh, &ctrl));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for at most 20 seconds until three frames have been dropped.
  while (camera->frames_dropped() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(camera->frames_dropped(), 3u);
  EXPECT_LE(camera->frames_sent(), 5u);
  // Closing the stream ends streaming and leaves no payload pending on the bus.
  uvc_stream_close(strmh);
  EXPECT_FALSE(camera->streaming());
  EXPECT_EQ(0u, Bus::get().pending_payloads(*camera->device()));
}

}  // namespace
