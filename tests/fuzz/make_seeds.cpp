// Writes the seed corpus of every fuzz target: make_seeds <folder> creates
// <folder>/<target>/<seed> files. Each seed is a well-formed case of its
// target's input (the formats of fuzz_input.h and uvc_fuzz_device.h), so the
// fuzzer starts from the paths a real camera or file takes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "jpeg_test_util.h"
#include "kvcommon/raw_phase_frame.h"
#include "kvsim/tof_encoder.h"
#include "oskencam/oskencam_sim.h"
#include "sonixcam_sim.h"
#include "uvc-camera-protocol.h"
#include "uvc_fuzz_device.h"

namespace {

namespace fs = std::filesystem;
using kvfuzz::Writer;
using Bytes = std::vector<uint8_t>;

// Set once by main from its one argument before any seed function runs; save puts each target's
// seeds in a folder of that target's name below it.
fs::path g_root;

// Writes one seed file, making the target's folder and any missing parents first. A seed of the
// same name is overwritten, and the stream is a temporary that closes at the end of the statement.
// create_directories throws on failure, which ends the program.
void save(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
}

// The string's characters as seed bytes, without a terminating zero.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- "offset.txt"

void offset_seeds() {
  // The offset file's one-line form, with every value given.
  save("offset_file_fuzz", "plain", text("offset = {0.01, -0.02, 0.005, 1500, 5, 0.03, 1}\n"));
  // Variants on the same line: CRLF endings, a comment line, no '=', and numbers with hex, unit
  // and float suffixes.
  save("offset_file_fuzz", "crlf_two_lines",
       text("# corrections\r\noffset {0, 0, 0, 2000, 10, 0.025, 1}\r\noffset {1e-3, 0x10, 2mm, 1.0f, 7, 0.5, 1.0}\r\n"));
  // Lines without braces, a value that is not a number, an unrelated braced line and a line with
  // the word after its numbers.
  save("offset_file_fuzz", "loose", text("offset 0.1, -0.2, x, 900, 3, 0.01, 1\nnote {1,2}\n1, 2, 3 offset}\n"));
  // A trailing comma after the last value.
  save("offset_file_fuzz", "switch_off", text("offset {0, 0, 0, 2000, 10, 0.025, 0.5,}\n"));
}

// ---- UVC devices and payloads

Bytes probe_answers(uint32_t max_payload) {
  // Only max_payload differs between device seeds; the other stream-control values are the same in
  // every one.
  return kvfuzz::stream_control_answer(1, 1, 333333, 614400, max_payload, 48000000);
}

// Builds the simulated camera from spec. When quirk is set, it replaces the vendor and product
// ids. Any status packets are queued on the device before it and the probe answers are serialized.
void uvc_device_seed(const std::string& name, const uvcsim::CameraSpec& spec, uint32_t max_payload,
                     uint8_t format, uint16_t w, uint16_t h, bool quirk = false,
                     std::vector<Bytes> status = {}) {
  auto dev = uvcsim::make_camera(spec);
  if (quirk) {
    dev->vid = 0x05AC;
    dev->pid = 0x8501;
  }
  for (auto& p : status) dev->status_packets.push_back(p);
  Writer out;
  kvfuzz::write_device(out, *dev, probe_answers(max_payload));
  // The stream request that follows the device: format, width and height, then values that are the
  // same for every seed.
  out.u8(format).u16(w).u16(h).u8(30).flag(true).u8(1).u8(4).u16(1).u16(1);
  save("uvc_device_fuzz", name, out.bytes);
}

void uvc_device_seeds() {
  uvcsim::CameraSpec plain;
  uvc_device_seed("iso_yuyv", plain, 3072, UVC_FRAME_FORMAT_YUYV, 640, 480);
  uvcsim::CameraSpec v11 = plain;
  // 0x0110 is the binary-coded version 1.10 of the UVC standard.
  v11.bcdUVC = 0x0110;
  uvc_device_seed("uvc11_mjpeg", v11, 3072, UVC_FRAME_FORMAT_MJPEG, 640, 480);
  uvcsim::CameraSpec bulk = plain;
  bulk.bulk = true;
  // Bulk streaming instead of isochronous, with a larger payload size.
  uvc_device_seed("bulk", bulk, 4096, UVC_FRAME_FORMAT_YUYV, 320, 240);
  // A device asking for 2 GiB bulk transfers.
  uvc_device_seed("bulk_2gib", bulk, 0x80000000u, UVC_FRAME_FORMAT_YUYV, 640, 480);
  // A camera with an interrupt endpoint and no extension unit, so the two queued packets are
  // delivered as status. Its stream request uses the ANY format.
  uvcsim::CameraSpec status = plain;
  status.interrupt_endpoint = true;
  status.extension_unit = false;
  uvc_device_seed("status_packets", status, 3072, UVC_FRAME_FORMAT_ANY, 320, 240, false,
                  {{0x01, 0x01, 0x00, 0x03, 0x00, 0x00}, {0x02, 0x01, 0x00, 0x00, 0x00}});
  // A YUYV-only camera that also carries the quirk ids, asked for the uncompressed format.
  uvcsim::CameraSpec yuyv_only = plain;
  yuyv_only.mjpeg = false;
  yuyv_only.continuous_320 = false;
  uvc_device_seed("quirk_vendor", yuyv_only, 3072, UVC_FRAME_FORMAT_UNCOMPRESSED, 640, 480, true);
}

// Builder for uvc_payload_fuzz inputs. The constructor writes the fixed head: the quirk flag,
// clock frequency, frame interval and two constant values. Each payload that follows is a blob
// plus a packet byte and a repeat byte.
struct PayloadSeed {
  Writer w;
  PayloadSeed(bool quirk, uint32_t freq, uint32_t interval) {
    w.flag(quirk).u32(freq).u32(interval).u8(32).u32(1000000);
  }
  // Appends one payload exactly as given, with its packet and repeat bytes.
  PayloadSeed& payload(const Bytes& p, uint8_t packet = 0, uint8_t repeat = 0) {
    w.blob(p).u8(packet).u8(repeat);
    return *this;
  }
  // Splits data into payloads of at most max_payload bytes through make_payloads, each carrying
  // fid and the given pts and scr.
  PayloadSeed& frame(const Bytes& data, int fid, uint32_t pts, uint32_t scr, size_t max_payload = 64) {
    for (const Bytes& p : uvcsim::make_payloads(data, fid, max_payload, true, pts, scr)) payload(p);
    return *this;
  }
  // An empty payload whose packet byte always has bit 0 set. estimate() gives 1, and estimate(3)
  // keeps 3.
  PayloadSeed& estimate(uint8_t packet = 1) { return payload({}, packet | 1); }
};

// Byte i is (i * 7 + seed) mod 256, so pattern(3, 1) is 1, 8, 15, and at i = 37 with seed 0 the
// value 259 wraps to 3. A different seed gives different content of the same length.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

void uvc_payload_seeds() {
  {
    PayloadSeed s(false, 48000000, 333333);
    // Four frames with the frame id alternating 0, 1, 0, 1. PTS steps by 1600000 ticks, which is
    // 1/30 s at the 48 MHz clock given above, and SCR sits 100 ticks after each PTS.
    for (int f = 0; f < 4; ++f) s.frame(pattern(150, uint8_t(f)), f & 1, 1600000u * f, 1600000u * f + 100);
    save("uvc_payload_fuzz", "frames_with_pts", s.w.bytes);
  }
  {
    // A frame ended by the frame-id flip, an error payload, a header longer
    // than its payload, a header without PTS.
    PayloadSeed s(false, 48000000, 333333);
    for (const Bytes& p : uvcsim::make_payloads(pattern(100, 1), 0, 64, false)) s.payload(p);
    // The first payload of a one-payload frame. Setting bit 6 of the second header byte marks it
    // as an error payload in UVC.
    Bytes err = uvcsim::make_payloads(pattern(20, 2), 1, 64)[0];
    err[1] |= 0x40;
    // A header claiming 40 bytes in a payload of 5, then a 2-byte header with no room for a PTS,
    // marked end of frame.
    s.payload(err).payload({40, 0x81, 1, 2, 3}).payload({2, 0x83, 9, 9, 9, 9});
    s.frame(pattern(30, 3), 0, 5, 6);
    save("uvc_payload_fuzz", "fid_flip_and_bad_headers", s.w.bytes);
  }
  {
    // PTS wrapping and frames without a PTS, estimator steps in between.
    PayloadSeed s(false, 48000000, 333333);
    // The first PTS lies 256 ticks below 2^32 and the next is 0x100, so the time wraps past zero
    // between the two frames, with an estimator step in between.
    s.frame(pattern(10, 4), 0, 0xFFFFFF00u, 7).estimate().frame(pattern(10, 5), 1, 0x100, 8);
    // A payload without a PTS ends a frame, then a frame with a PTS, then an estimator step with
    // packet byte 3.
    s.payload({2, 0x82, 1, 2, 3, 4}).frame(pattern(10, 6), 1, 0x200, 9).estimate(3);
    save("uvc_payload_fuzz", "pts_wrap_and_missing_pts", s.w.bytes);
  }
  {
    // A 1 Hz clock and the largest frame interval. PTS jumps between 0 and the largest value,
    // while SCR stays at the largest value: extremes for any time arithmetic.
    PayloadSeed s(false, 1, 0xFFFFFFFFu);
    for (int f = 0; f < 6; ++f) s.frame(pattern(8, uint8_t(f)), f & 1, (f & 1) ? 0xFFFFFFFFu : 0u, 0xFFFFFFFFu);
    save("uvc_payload_fuzz", "one_hertz_clock", s.w.bytes);
  }
  {
    // The quirk device: tagged payloads are headers, the rest image data.
    PayloadSeed s(true, 48000000, 333333);
    // head's length byte 14 counts its two header bytes plus the 12 tag bytes, and head3's 15 adds
    // one zero byte before the tag. Their flag bytes carry frame ids 0 and 1.
    const Bytes tag = {0x11, 0x22, 0x33, 0x44, 0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 0xfa, 0xce};
    Bytes head = {14, 0x80};
    head.insert(head.end(), tag.begin(), tag.end());
    Bytes head3 = {15, 0x81, 0};
    head3.insert(head3.end(), tag.begin(), tag.end());
    s.payload(head).payload(pattern(40, 7)).payload(head3).payload(pattern(40, 8)).payload(head);
    save("uvc_payload_fuzz", "quirk_device", s.w.bytes);
  }
}

// ---- first model: calibration storage and frames

void sonix_seed(const std::string& name, uint8_t flags, const std::string& serial, const Bytes& header,
                const Bytes& record, const Bytes& cache, std::vector<uint16_t> failing = {}) {
  // Field order: flags, serial, header, record, cache, the number of failing addresses as one
  // byte, then each address as 16 bits. The byte count only holds up to 255 addresses.
  Writer w;
  w.u8(flags).blob(text(serial)).blob(header).blob(record).blob(cache).u8(static_cast<uint8_t>(failing.size()));
  for (uint16_t a : failing) w.u16(a);
  save("sonix_calib_fuzz", name, w.bytes);
}

void sonix_seeds() {
  // Calibration records from the simulator for both models; the dual one is made at two widths.
  const Bytes dual320 = sonixsim::calibration_record(sonixsim::model::dual, 320);
  const Bytes dual640 = sonixsim::calibration_record(sonixsim::model::dual, 640);
  const Bytes single320 = sonixsim::calibration_record(sonixsim::model::single, 320);
  Bytes header(24, 0);
  header[16] = 1, header[17] = 2, header[18] = 3, header[19] = 4, header[20] = 1;
  // The same serial and header, with a 320 and a 640 record offered for download under different
  // flags.
  sonix_seed("download_320", 4 | 32, "MRLD20260001#", header, dual320, {});
  sonix_seed("download_640", 1 | 4 | 32, "MRLD20260001#", header, dual640, {});
  // No record, only a cache holding the full 320 record.
  sonix_seed("cache_hit", 8 | 16, "MRLD20260001#", header, {}, dual320);
  // The cache holds only the record's first 100 bytes, and the serial contains '/', ':' and '*'.
  sonix_seed("cache_bad_digest", 4 | 8, "MRL/D:2026*01#", header, dual320, Bytes(dual320.begin(), dual320.begin() + 100));
  // An all-0xFF header with neither record nor cache.
  sonix_seed("single_blank", 2, "MRLS20260001#", Bytes(24, 0xFF), {}, {});
  // A serial of control bytes and a 300-byte record of one repeated byte.
  sonix_seed("single_download_undecodable", 2 | 4 | 32, "\x01\x7f#", header, Bytes(300, 0x0A), {});
  // A single-model record with three addresses listed as failing.
  sonix_seed("failing_reads", 4 | 32, "MRLD20260001#", header, single320, {}, {1024 + 22, 1024 + 30, 260});
}

void mirel_seeds() {
  const Bytes rows = pattern(2560, 11);
  // Both frame targets get the same three seeds, differing only in how many phase buffers make up
  // a frame.
  for (const char* target : {"mirel_dual_frames_fuzz", "mirel_single_frames_fuzz"}) {
    const bool dual = std::strcmp(target, "mirel_dual_frames_fuzz") == 0;
    Writer frame;
    // One frame: the dual target's four buffers with ids 0 to 3, each with its own content, or the
    // single target's one buffer with id 0.
    for (uint8_t id = 0; id < (dual ? 4 : 1); ++id) frame.u8(id).u8(0).blob(pattern(2560, uint8_t(11 + id)));
    save(target, "one_frame", frame.bytes);
    Writer pairs;
    // One full set of ids, then 0 and 1 again, all with the same rows.
    for (uint8_t id : {0, 1, 2, 3, 0, 1}) pairs.u8(id).u8(0).blob(rows);
    save(target, "pairs", pairs.bytes);
    Writer odd;
    odd.u8(4).u16(0x0300).u8(0).blob(rows);         // unknown phase id
    odd.u8(2).u8(1).u16(1).blob(rows);              // one byte short
    odd.u8(3).u8(2).u16(100).blob(rows);            // longer
    odd.u8(0).u8(3).u16(uint16_t(kvcommon::rawframe::kPhaseIdEnd)).blob(Bytes{1, 2, 3});  // just covers the phase id
    odd.u8(1).u8(0).blob(Bytes{});                   // all zero
    save(target, "odd_buffers", odd.bytes);
  }
}

// ---- calibration record into Init

void calibration_seed(const std::string& name, uint8_t device, uint8_t mode, uint8_t size_choice,
                      std::vector<uint8_t> size_bytes, int depth_w, int depth_h, const Bytes& raw_pattern) {
  // Device choice 2 becomes type 4 in calibration_init_fuzz, so only it gets the second model's
  // focal length of 380; the others use 560.
  const int type = device == 2 ? 4 : 1;
  kvapi::IntrinsicsRecord in;
  const float f = type == 4 ? 380.f : 560.f;
  // Intrinsics scale with width / 640. At 16 wide, s = 0.025, so fx = 560 * 0.025 = 14 and cx =
  // 319.5 * 0.025 = 7.9875. At 320 wide, fx = 280 and cx = 159.75.
  const float s = depth_w / 640.f;
  in.fx = f * s, in.fy = f * s, in.cx = 319.5f * s, in.cy = 239.5f * s, in.width = depth_w, in.height = depth_h;
  kvapi::CalibrationRecord rec = kvsim::make_neutral_calibration(type, in);
  // Non-empty wiggling, fitting and offset entries, so the record carries more than the neutral
  // one.
  rec.wigglingError80Count = 3;
  rec.wigglingError80[0] = 5, rec.wigglingError80[1] = -2, rec.wigglingError80[2] = 7;
  rec.fitting80[0] = 1.5f;
  rec.otherOffset5Count = 2;
  rec.otherOffset5[0] = 80, rec.otherOffset5[1] = 100;
  // Everything but the std::string serial, in the same two ranges and order that overlay in
  // calibration_init_fuzz copies back over a record.
  const auto* p = reinterpret_cast<const uint8_t*>(&rec);
  const size_t serial_at = offsetof(kvapi::CalibrationRecord, serialNumber);
  Bytes words(p, p + serial_at);
  words.insert(words.end(), p + serial_at + sizeof(std::string), p + sizeof(rec));
  Writer w;
  w.u8(device).u8(mode).u8(size_choice);
  for (uint8_t b : size_bytes) w.u8(b);
  // Flip mode 1, filters on and clipping on, then the serial, the record's words and the raw-frame
  // pattern.
  w.u8(1).flag(true).flag(true).blob(text(rec.serialNumber)).blob(words).blob(raw_pattern);
  save("calibration_init_fuzz", name, w.bytes);
}

void calibration_seeds() {
  // A small wall encoded by the simulated camera, as raw samples.
  auto wall = [](int device, int mode, int w, int h) {
    // The simulated camera encodes a flat depth of 1200 everywhere into raw samples for this
    // device, mode and size.
    kvsim::TofEncoderConfig c;
    c.device_type = device, c.stream_mode = mode, c.width = w, c.height = h;
    const float s = w / 640.f;
    c.fx = c.fy = (device == 4 ? 380.f : 560.f) * s, c.cx = 319.5f * s, c.cy = 239.5f * s;
    const std::vector<uint16_t> raw = kvsim::TofEncoder(c).encode(std::vector<uint16_t>(size_t(w) * h, 1200));
    // memcpy keeps host byte order. The target assembles samples little-endian, so the two agree
    // on a little-endian machine.
    Bytes out(raw.size() * 2);
    std::memcpy(out.data(), raw.data(), out.size());
    return out;
  };
  // Size choice 3 reads 1 + 15 % 64 = 16 and 1 + 11 % 64 = 12, matching the 16x12 record and wall.
  // Mode 0 is even, so it selects KV_TOF_D.
  calibration_seed("first_dual_16x12", 0, 0, 3, {15, 11}, 16, 12, wall(1, 4, 16, 12));
  calibration_seed("second_dual_16x12", 2, 0, 3, {15, 11}, 16, 12, wall(4, 4, 16, 12));
  calibration_seed("second_single_16x12", 2, 1, 3, {15, 11}, 16, 12, wall(4, 5, 16, 12));
  // Choice 0 is 320x240, with a 4096-byte pattern that the target repeats over the whole frame.
  calibration_seed("first_dual_320", 0, 0, 0, {}, 320, 240, Bytes(pattern(4096, 3)));
  // Choice 2 gives Init 20x10 from the signed bytes 20 and 10, but the conversions run at 1 + 9 =
  // 10 by 1 + 4 = 5.
  calibration_seed("size_mismatch", 1, 0, 2, {20, 10, 9, 4}, 20, 10, pattern(512, 5));
}

// ---- the second model's frames and colour decoder

// A JPEG of two colour halves (4:2:2 unless chroma_h is 1).
Bytes two_colour_jpeg(int w, int h, int chroma_h = 2) {
  // The two colours are given as YCbCr triples, encoded at quality 75.
  const uint8_t a[3] = {120, 100, 160};
  const uint8_t b[3] = {60, 150, 110};
  return jpegtest::encode_ycbcr(w, h, jpegtest::two_colour_ycbcr(w, h, a, b), chroma_h, 75);
}

void osken_seeds() {
  const Bytes small = two_colour_jpeg(64, 48);
  Writer mjpeg_sound;
  // The choice byte is followed by the JPEG's bytes as they are, with no length, so the image runs
  // to the end of the input.
  mjpeg_sound.u8(1);
  for (uint8_t b : small) mjpeg_sound.u8(b);
  save("osken_mjpeg_fuzz", "sound_64x48", mjpeg_sound.bytes);
  Writer mjpeg_444;
  mjpeg_444.u8(0);
  for (uint8_t b : two_colour_jpeg(16, 8, 1)) mjpeg_444.u8(b);
  save("osken_mjpeg_fuzz", "sound_16x8_444", mjpeg_444.bytes);
  Writer mjpeg_wrong;  // a 64x48 image for a 16x8 output
  mjpeg_wrong.u8(0);
  for (uint8_t b : small) mjpeg_wrong.u8(b);
  save("osken_mjpeg_fuzz", "wrong_size", mjpeg_wrong.bytes);
  Writer mjpeg_cut;
  mjpeg_cut.u8(1);
  // Only the first half of the image's bytes.
  for (size_t i = 0; i < small.size() / 2; ++i) mjpeg_cut.u8(small[i]);
  save("osken_mjpeg_fuzz", "truncated", mjpeg_cut.bytes);
  // Layouts a decoder buffers whole (progressive, one scan per component),
  // sound and with headers claiming far more than the output holds.
  const auto layout_jpeg = [](jpegtest::scans layout, int w, int h) {
    jpegtest::encoding how;
    // Chroma halved vertically as well.
    how.chroma_v = 2;
    how.quality = 75;
    how.layout = layout;
    return jpegtest::encode(w, h, jpegtest::busy_chroma_ycbcr(w, h), how);
  };
  // Choice 3 takes the size: 1920x1080, the largest the target offers, unless
  // given.
  const auto mjpeg_seed = [](const std::string& name, uint8_t choice, const Bytes& jpeg, uint16_t w = 1920,
                             uint16_t h = 1080) {
    Writer seed;
    seed.u8(choice);
    // Written less one, so 1920x1080 is stored as 1919 and 1079.
    if (choice == 3) seed.u16(static_cast<uint16_t>(w - 1)).u16(static_cast<uint16_t>(h - 1));
    for (uint8_t b : jpeg) seed.u8(b);
    save("osken_mjpeg_fuzz", name, seed.bytes);
  };
  mjpeg_seed("progressive_64x48", 1, layout_jpeg(jpegtest::scans::progressive, 64, 48));
  mjpeg_seed("per_component_64x48", 1, layout_jpeg(jpegtest::scans::per_component, 64, 48));
  const Bytes tiny_progressive = layout_jpeg(jpegtest::scans::progressive, 32, 16);
  // A 32x16 progressive image whose header is rewritten to claim a far larger size.
  mjpeg_seed("progressive_claims_20000x20000", 2, jpegtest::claiming_size(tiny_progressive, 20000, 20000));
  mjpeg_seed("progressive_claims_961x540", 2, jpegtest::claiming_size(tiny_progressive, 961, 540));
  mjpeg_seed("per_component_claims_65500x65500", 2,
             jpegtest::claiming_size(layout_jpeg(jpegtest::scans::per_component, 32, 16), 65500, 65500));
  mjpeg_seed("interleaved_claims_65500x65500", 2,
             jpegtest::claiming_size(layout_jpeg(jpegtest::scans::interleaved, 32, 16), 65500, 65500));
  // The largest output the target offers, claimed by a header whose data
  // end at once: the whole image is buffered and decoded from nothing.
  mjpeg_seed("progressive_claims_the_output_1920x1080", 3, jpegtest::claiming_size(tiny_progressive, 1920, 1080));
  // Many scans, each a pass over the whole image, far past the work budget.
  jpegtest::encoding smooth;
  smooth.layout = jpegtest::scans::progressive;
  const uint8_t a[3] = {120, 100, 160};
  const uint8_t b[3] = {60, 150, 110};
  const Bytes two_colour_progressive = jpegtest::encode(64, 48, jpegtest::two_colour_ycbcr(64, 48, a, b), smooth);
  // Two seeds differing only by one scan.
  mjpeg_seed("progressive_500_scans", 1, jpegtest::with_scans(two_colour_progressive, 500));
  mjpeg_seed("progressive_501_scans", 1, jpegtest::with_scans(two_colour_progressive, 501));
  // Four scans at half precision, then empty refinement scans: up to the
  // work budget (five of the luma AC band, or 13 of the DC) and one past it;
  // at the camera's size, the 496 of a frame that took seconds to decode.
  const auto halved = [&](int w, int h, bool arithmetic) {
    jpegtest::encoding how;
    how.layout = jpegtest::scans::halved;
    how.arithmetic = arithmetic;
    return jpegtest::encode(w, h, jpegtest::two_colour_ycbcr(w, h, a, b), how);
  };
  using jpegtest::refinement;
  using jpegtest::with_refinements;
  const Bytes halved_64x48 = halved(64, 48, false);
  mjpeg_seed("halved_5_ac_refinements", 1, with_refinements(halved_64x48, 5, refinement::ac_band));
  mjpeg_seed("halved_6_ac_refinements", 1, with_refinements(halved_64x48, 6, refinement::ac_band));
  mjpeg_seed("halved_13_dc_refinements", 1, with_refinements(halved_64x48, 13, refinement::dc));
  mjpeg_seed("halved_14_dc_refinements", 1, with_refinements(halved_64x48, 14, refinement::dc));
  mjpeg_seed("halved_1920x1080_496_ac_refinements", 3,
             with_refinements(halved(1920, 1080, false), 496, refinement::ac_band));
  // Arithmetic-coded: whole, its first half (an arithmetic decoder reads
  // zeros where the data end), and padded like the frame above.
  jpegtest::encoding arithmetic;
  arithmetic.arithmetic = true;
  const Bytes arithmetic_64x48 = jpegtest::encode(64, 48, jpegtest::busy_chroma_ycbcr(64, 48), arithmetic);
  mjpeg_seed("arithmetic_64x48", 1, arithmetic_64x48);
  // The cast gives the iterator offset a signed type.
  mjpeg_seed("arithmetic_64x48_first_half", 1,
             Bytes(arithmetic_64x48.begin(), arithmetic_64x48.begin() + static_cast<long>(arithmetic_64x48.size() / 2)));
  mjpeg_seed("arithmetic_1920x1080_496_ac_refinements", 3,
             with_refinements(halved(1920, 1080, true), 496, refinement::ac_band));

  const Bytes colour = two_colour_jpeg(960, 540);
  // One frame record: the choice, a 640-byte pattern blob, the block flag, two 32-bit values, the
  // JPEG blob and a zero 16-bit trailer.
  auto frame = [](Writer& w, uint8_t choice, bool block, uint32_t dl, uint32_t dt, const Bytes& jpeg) {
    w.u8(choice).blob(pattern(640, 9)).flag(block).u32(dl).u32(dt).blob(jpeg).u16(0);
  };
  Writer plain;
  // A seed's leading byte; the frames follow it.
  plain.u8(0);
  frame(plain, 0, false, 0, 0, {});
  frame(plain, 1, false, 0, 0, {});
  save("osken_frames_fuzz", "depth_ir_320", plain.bytes);
  Writer with_colour;
  with_colour.u8(2);
  // The same colour image three times, with the two 32-bit values at 0/0, 0/1 and 1/0.
  frame(with_colour, 0, true, 0, 0, colour);
  frame(with_colour, 0, true, 0, 1, colour);
  frame(with_colour, 0, true, 1, 0, colour);
  save("osken_frames_fuzz", "colour_960", with_colour.bytes);
  Writer cut;
  cut.u8(2);
  frame(cut, 0, true, 0, 0, Bytes(colour.begin(), colour.begin() + static_cast<long>(colour.size() / 2)));
  // A first 32-bit value 8 below 2^32.
  frame(cut, 0, true, 0xFFFFFFF8u, 0, colour);
  save("osken_frames_fuzz", "colour_broken", cut.bytes);
  Writer huge;
  huge.u8(2);
  frame(huge, 0, true, 0, 0, jpegtest::claiming_size(tiny_progressive, 20000, 20000));
  save("osken_frames_fuzz", "colour_claims_20000x20000", huge.bytes);
  Writer raw;
  // The leading byte 8 | 2 = 10 combines the two bits, with a colour frame followed by a frame
  // without one.
  raw.u8(8 | 2);
  frame(raw, 0, true, 0, 0, colour);
  frame(raw, 0, false, 0, 0, {});
  save("osken_frames_fuzz", "raw_with_colour", raw.bytes);
}

// The second model's calibration read-out: the camera's factory record in
// chunks of at most kCalibChunkMaxData bytes, one reply each.
Bytes calibration_replies(const Bytes& encoded) {
  namespace proto = vt3::platform::osken;
  // Cuts the record into chunks of at most kCalibChunkMaxData bytes. Each chunk gives its own
  // length, the offset where it ends and the record's total size. Every reply has the fixed size
  // kCalibChunkBytes, whatever its length, and an empty record yields no replies. The 16-bit total
  // and offset and the 8-bit length hold only records below 65536 bytes and chunks below 256.
  Bytes replies;
  for (size_t at = 0; at < encoded.size(); at += proto::kCalibChunkMaxData) {
    const size_t n = std::min(proto::kCalibChunkMaxData, encoded.size() - at);
    proto::calib_chunk chunk;
    chunk.total = static_cast<uint16_t>(encoded.size());
    chunk.end_offset = static_cast<uint16_t>(at + n);
    chunk.length = static_cast<uint8_t>(n);
    std::memcpy(chunk.data, encoded.data() + at, n);
    uint8_t reply[proto::kCalibChunkBytes];
    proto::encode_calib_chunk(chunk, reply);
    replies.insert(replies.end(), reply, reply + proto::kCalibChunkBytes);
  }
  return replies;
}

void osken_reply_seeds() {
  // The factory record encoded at two depth widths with the same serial.
  save("osken_camera_replies_fuzz", "calibration_640",
       calibration_replies(oskensim::encoded_factory_calibration(640, "OSKD20260001")));
  save("osken_camera_replies_fuzz", "calibration_320",
       calibration_replies(oskensim::encoded_factory_calibration(320, "OSKD20260001")));
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder; anything else prints the usage and returns 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  g_root = argv[1];
  // Each function writes only its own target folders, so the order here does not affect the
  // result.
  offset_seeds();
  uvc_device_seeds();
  uvc_payload_seeds();
  sonix_seeds();
  mirel_seeds();
  calibration_seeds();
  osken_seeds();
  osken_reply_seeds();
  return 0;
}
