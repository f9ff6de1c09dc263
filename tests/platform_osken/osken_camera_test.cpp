// The second model's camera class on the real UVC host layer over the
// simulated USB device: the bytes of every extension-unit control, the
// firmware and serial texts, filter blocks, the chunked calibration read, the
// paced calibration upload and the failures of construction and opening.
#include <cstring>

#include "osken_fixture.h"

namespace {

using namespace osken_test;
using vt3::platform::stream_format;
using vt3::platform::uvc_base_camera;

using bytes = std::vector<uint8_t>;

// Packs the ten floats into 40 bytes, four per float in array order, by copying each float's
// memory as it is; the result matches the wire only because the host stores floats little-endian.
bytes le_floats(const float (&v)[10]) {
  bytes out;
  for (float f : v) {
    uint8_t b[4];
    std::memcpy(b, &f, 4);  // the test machine is little-endian, like the wire
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// --- controls --------------------------------------------------------------------

TEST_F(OskenCamera, EveryControlOfTheMapOnTheWire) {
  uvc_windows_camera& cam = open_camera();
  const float ten[10] = {1.5f, -2.0f, 0.25f, 4, 5, 6, 7, 8, 9, 10};
  // Builds the 60-byte filter block the three filter setters are expected to send: a big-endian
  // count in bytes 0 to 3 (block[3] = 3 gives {0, 0, 0, 3}), the ten floats in bytes 4 to 43 and
  // sixteen zero bytes after them.
  bytes block(60, 0);
  block[3] = 3;
  const bytes floats = le_floats(ten);
  std::copy(floats.begin(), floats.end(), block.begin() + 4);
  // Twenty bytes, including a 0xFF at the end, that set_serial_number must pass through unchanged.
  const uint8_t serial[20] = {'S', 'N', '#', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF};
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  float values[10];

  // One control of the map: the call to make, the selector expected in the high byte of wValue,
  // the transfer direction and the expected payload.
  struct row {
    const char* what;
    std::function<void()> call;
    uint8_t selector;
    bool get;
    bytes payload;  // SET: the bytes sent; GET: only the length matters
  };
  // The SET payloads show how each argument is reduced to the byte sent: set_exposure sends its
  // 16-bit value low byte first (0x1234 gives 34 12); a4, a9, the flips and the depth filter send
  // 1 for any nonzero argument (a9 sends 1 for 0x100, although that value's low byte is 0);
  // set_control_a8 sends 3 for both 7 and 0x103 and 2 for 2.
  const row rows[] = {
      {"set_exposure", [&] { cam.set_exposure(0x1234); }, 0xA3, false, {0x34, 0x12}},
      {"set_control_a4 on", [&] { cam.set_control_a4(9); }, 0xA4, false, {1}},
      {"set_control_a4 off", [&] { cam.set_control_a4(0); }, 0xA4, false, {0}},
      {"set_control_a5", [&] { cam.set_control_a5(1); }, 0xA5, false, {1}},
      {"set_flip_ver(7)", [&] { cam.set_flip_ver(7); }, 0xA6, false, {1}},
      {"set_flip_hor(0)", [&] { cam.set_flip_hor(0); }, 0xA7, false, {0}},
      {"set_control_a8(7)", [&] { cam.set_control_a8(7); }, 0xA8, false, {3}},
      {"set_control_a8(2)", [&] { cam.set_control_a8(2); }, 0xA8, false, {2}},
      {"set_control_a8(0x103)", [&] { cam.set_control_a8(0x103); }, 0xA8, false, {3}},
      {"set_control_a9", [&] { cam.set_control_a9(0x100); }, 0xA9, false, {1}},
      {"set_depth_image_filter", [&] { cam.set_depth_image_filter(5); }, 0xAA, false, {1}},
      {"get_exposure", [&] { cam.get_exposure(&u16); }, 0xC3, true, bytes(2)},
      {"set_calib_depth_320_240", [&] { cam.set_calib_depth_320_240(nullptr, 0); }, 0xC6, false, {0x50, 0x04, 0x00, 0x78}},
      {"get_firmware_version", [&] { cam.get_firmware_version(); }, 0xC7, true, bytes(8)},
      {"get_serial_number", [&] { cam.get_serial_number(); }, 0xC8, true, bytes(20)},
      {"set_serial_number", [&] { cam.set_serial_number(serial); }, 0xC9, false, bytes(serial, serial + 20)},
      {"get_depth_image_filter", [&] { cam.get_depth_image_filter(&u16); }, 0xCA, true, bytes(1)},
      {"get_device_type", [&] { cam.get_device_type(u16); }, 0xCB, true, bytes(2)},
      {"get_median_filter", [&] { cam.get_median_filter(values, &u32); }, 0xCC, true, bytes(60)},
      {"get_edge_filter", [&] { cam.get_edge_filter(values, &u32); }, 0xCD, true, bytes(60)},
      {"set_median_filter", [&] { cam.set_median_filter(ten, 3); }, 0xCE, false, block},
      {"set_edge_filter", [&] { cam.set_edge_filter(ten, 3); }, 0xCF, false, block},
      {"get_ampli_filter", [&] { cam.get_ampli_filter(values, &u32); }, 0xD1, true, bytes(60)},
      {"set_ampli_filter", [&] { cam.set_ampli_filter(ten, 3); }, 0xD2, false, block},
  };
  // Each row starts from an empty request log, so sent[0] is that call's first transfer; stdout is
  // captured only to keep the camera's prints out of the test output.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    clear_log();
    testing::internal::CaptureStdout();
    r.call();
    testing::internal::GetCapturedStdout();
    // Only transfers whose wIndex high byte is the unit id are kept, so control transfers to other
    // targets cannot change the counts.
    auto sent = unit_requests();
    // The empty upload still writes its 24 header bytes: look at the first.
    ASSERT_GE(sent.size(), 1u);
    // The upload to 0xC6 sends many packets, but every other call must make exactly one transfer.
    if (r.selector != 0xC6) {
      ASSERT_EQ(sent.size(), 1u);
    }
    const ControlRecord& c = sent[0];
    // 0xA1 with 0x81 is a class-specific interface GET_CUR, and 0x21 with 0x01 is SET_CUR, as UVC
    // defines them.
    EXPECT_EQ(c.request_type, r.get ? 0xA1 : 0x21);
    EXPECT_EQ(c.request, r.get ? 0x81 : 0x01);
    // The selector fills the high byte of wValue and the low byte stays zero, so selector 0xA3
    // gives 0xA300.
    EXPECT_EQ(c.value, uint16_t(r.selector << 8));
    // wIndex carries unit 3 in its high byte and control interface 0 in its low byte.
    EXPECT_EQ(c.index, kUnitIndex);
    if (r.get) {
      EXPECT_EQ(c.data.size(), r.payload.size());
    } else if (r.selector == 0xC6) {
      // Only the marker 0x50 and the big-endian address 0x0400 (1024, the 320x240 area's base) are
      // compared; the fourth byte depends on the digest of the empty data.
      EXPECT_EQ(bytes(c.data.begin(), c.data.begin() + 3), bytes(r.payload.begin(), r.payload.begin() + 3));
    } else {
      EXPECT_EQ(c.data, r.payload);
    }
  }
}

// A read that fails, or that the camera answers short, gives -1 and leaves
// the value as it was (the serial and firmware texts read empty and zeros,
// see FirmwareAndSerialTexts).
TEST_F(OskenCamera, SingleValuesReadLowByteFirstAndNothingWhenTheReadFails) {
  uvc_windows_camera& cam = open_camera();
  // Two-byte answers are decoded low byte first: E8 03 gives 1000 and 02 00 gives 2; the depth
  // filter reads a single byte.
  script(0xC3, {0xE8, 0x03});
  script(0xCB, {0x02, 0x00});
  script(0xCA, {0x01});
  enum { answered, answered_short, transfers_fail };
  struct row {
    const char* what;
    int how;
    int result;
    uint16_t exposure, type, filter;
  };
  // Each row's expectations give a value the read stores, or 7 where the caller's variable must be
  // left unchanged.
  for (const row& r : {row{"answered", answered, 0, 1000, 2, 1}, row{"answered short", answered_short, -1, 7, 7, 7},
                       row{"transfers fail", transfers_fail, -1, 7, 7, 7}}) {
    SCOPED_TRACE(r.what);
    // Settings on the firmware carry over between rows. In the last row the selectors are
    // therefore both short and failing, and because the failure check runs first, every transfer
    // fails with a stall.
    for (uint8_t s : {0xC3, 0xCB, 0xCA}) {
      // The short reply moves one of two bytes for the 16-bit reads and none of the one byte for
      // the depth filter.
      if (r.how == answered_short) answer_short(s, s == 0xCA ? 0 : 1);
      if (r.how == transfers_fail) fail(s);
    }
    uint16_t exposure = 7, type = 7, filter = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cam.get_exposure(&exposure), r.result);
    EXPECT_EQ(cam.get_device_type(type), r.result);
    EXPECT_EQ(cam.get_depth_image_filter(&filter), r.result);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exposure, r.exposure);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(filter, r.filter);
    // The camera logs the selector together with the libusb error (-9 is LIBUSB_ERROR_PIPE) or
    // with the count of bytes it received against the count it expected.
    if (r.how != answered) {
      EXPECT_NE(printed.find(r.how == transfers_fail ? "uvc_get_ctrl 0xC3:-9\n" : "uvc_get_ctrl 0xC3: 1 of 2 bytes\n"),
                std::string::npos)
          << printed;
    }
  }
  // None of the three reads, whether it succeeds or fails, writes this member; it stays at 3000.
  EXPECT_EQ(cam.exposure, 3000);  // the member belongs to the sensor
}

// The vertical flip maps to bit value 2 and the horizontal flip to bit value 1. The flag is
// updated before the transfer's result is known, so it follows every call even though each
// transfer stalls. The events show that each attempt still reached the firmware, with 5 reduced to
// 1.
TEST_F(OskenCamera, FlipFlagChangesEvenWhenTheCameraRejectsTheFlip) {
  uvc_windows_camera& cam = open_camera();
  fail(0xA6);
  fail(0xA7);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cam.set_flip_ver(1), -1);
  EXPECT_EQ(cam.get_flip_ver_hor_flag(), 2);
  EXPECT_EQ(cam.set_flip_hor(5), -1);
  EXPECT_EQ(cam.get_flip_ver_hor_flag(), 3);
  EXPECT_EQ(cam.set_flip_ver(0), -1);
  EXPECT_EQ(cam.get_flip_ver_hor_flag(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(events(), (std::vector<std::string>{"set A6 1", "set A7 1", "set A6 0"}));
}

// A setting the camera does not take (it stopped answering, or is gone):
// every setter logs the failed transfer and reports it, with -1 or with the
// transfer's error; set_format goes on to its records and gives 0.
TEST_F(OskenCamera, SettingsTheCameraDoesNotTakeAreLoggedAndReported) {
  uvc_windows_camera& cam = open_camera();
  const float ten[10] = {};
  struct row {
    const char* what;
    std::function<int()> call;
    // set_median_filter returns its byte count (60) while the camera answers, which is why the
    // check below uses >= 0 rather than == 0.
    int result;             // while the camera answers: 0 throughout
    std::string logged;     // when it does not
  };
  const row rows[] = {
      {"set_exposure", [&] { return cam.set_exposure(100); }, -1, "uvc_set_ctrl 0xA3:-4\n"},
      {"set_control_a4", [&] { return cam.set_control_a4(1); }, -1, "uvc_set_ctrl 0xA4:-4\n"},
      {"set_control_a5", [&] { return cam.set_control_a5(1); }, -1, "uvc_set_ctrl 0xA5:-4\n"},
      {"set_flip_ver", [&] { return cam.set_flip_ver(1); }, -1, "uvc_set_ctrl 0xA6:-4\n"},
      {"set_flip_hor", [&] { return cam.set_flip_hor(1); }, -1, "uvc_set_ctrl 0xA7:-4\n"},
      {"set_control_a8", [&] { return cam.set_control_a8(1); }, -1, "uvc_set_ctrl 0xA8:-4\n"},
      {"set_control_a9", [&] { return cam.set_control_a9(1); }, -1, "uvc_set_ctrl 0xA9:-4\n"},
      {"set_depth_image_filter", [&] { return cam.set_depth_image_filter(1); }, -1, "uvc_set_ctrl 0xAA:-4\n"},
      {"set_format", [&] { return cam.set_format({}, {}, {}, {}); }, 0,
       "uvc_set_ctrl 0xA2:-4\n"},
      {"set_median_filter", [&] { return cam.set_median_filter(ten, 1); }, LIBUSB_ERROR_NO_DEVICE,
       "uvc_set_ctrl 0xCE:-4\n"},
  };
  // The first pass runs with every transfer succeeding, and the second with every control transfer
  // on the device returning LIBUSB_ERROR_NO_DEVICE (-4). with_lock passes on the lambda's return
  // value, which is why the lambda returns 0.
  for (bool answering : {true, false}) {
    Bus::get().with_lock([&] {
      dev->control_result = answering ? 0 : LIBUSB_ERROR_NO_DEVICE;
      return 0;
    });
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (answering ? ", answered" : ", not answered"));
      testing::internal::CaptureStdout();
      const int result = r.call();
      const std::string out = testing::internal::GetCapturedStdout();
      if (answering) {
        EXPECT_GE(result, 0);
        EXPECT_EQ(out.find("uvc_set_ctrl"), std::string::npos) << out;
      } else {
        EXPECT_EQ(result, r.result);
        // Each failure is logged through the platform layer's error line, which names set_unit as
        // the function that printed it.
        EXPECT_NE(out.find(" fun:set_unit("), std::string::npos) << out;
        EXPECT_NE(out.find(r.logged), std::string::npos) << out;
      }
    }
  }
}

TEST_F(OskenCamera, SetFormatSendsTheResetThenTheFourRecords) {
  uvc_windows_camera& cam = open_camera();
  // The 0xA1 record is 20 bytes, five per format: width and height as 16-bit values low byte
  // first, then one byte. For example, 1280, 720, 3 becomes 00 05 D0 02 03.
  EXPECT_EQ(cam.set_format(stream_format{0, 0, 0}, stream_format{640, 480, 2}, stream_format{640, 480, 4},
                           stream_format{1280, 720, 3}),
            0);
  const auto sent = unit_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value, 0xA200);
  EXPECT_EQ(sent[0].data, bytes(4, 0));
  EXPECT_EQ(sent[1].value, 0xA100);
  EXPECT_EQ(sent[1].data, (bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x02, 0xE0, 0x01, 0x02,
                                 0x80, 0x02, 0xE0, 0x01, 0x04, 0x00, 0x05, 0xD0, 0x02, 0x03}));

  // Only the low parts of each field travel; failed transfers still give 0.
  fail(0xA1);
  clear_log();
  // The values are cut down to their low bits: 0x12345 becomes 45 23, 0x10002 becomes 02 00, and
  // 0x101 keeps only 01.
  EXPECT_EQ(cam.set_format(stream_format{0x12345, 0x10002, 0x101}, {}, {}, {}), 0);
  const auto second = unit_requests();
  // The stalled 0xA1 transfer is still recorded, so both requests appear.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(bytes(second[1].data.begin(), second[1].data.begin() + 5), (bytes{0x45, 0x23, 0x02, 0x00, 0x01}));
}

// --- texts -----------------------------------------------------------------------

TEST_F(OskenCamera, FirmwareAndSerialTexts) {
  uvc_windows_camera& cam = open_camera();
  struct firmware_row {
    bytes reply;
    std::string text;
  };
  // The firmware text is built from the eight bytes: the first four as dotted decimals, bytes 4
  // and 5 as one big-endian number (7, 231 gives 2023), and bytes 6 and 7 each as at least two
  // digits. So zeros give "0" + "00" + "00", and 255s give 65535 followed by 255 and 255.
  const firmware_row firmware_rows[] = {
      {{1, 2, 3, 4, 7, 231, 2, 16}, "v1.2.3.4_20230216"},
      {bytes(8, 0), "v0.0.0.0_00000"},
      {{255, 255, 255, 255, 255, 255, 255, 255}, "v255.255.255.255_65535255255"},
  };
  for (const firmware_row& r : firmware_rows) {
    script(0xC7, r.reply);
    EXPECT_EQ(cam.get_firmware_version(), r.text);
  }

  bytes ab12 = {'A', 'B', '1', '2', '#'};
  ab12.resize(20, 'x');
  bytes no_end(20, 0);
  no_end[0] = 'Q';
  no_end[19] = 'Z';
  bytes high(20, 'A');
  high[0] = 0x80;
  struct serial_row {
    bytes reply;
    std::string text;
  };
  // The serial text ends at the first '#'; with no '#', all 20 bytes are kept. A reply with 0x80
  // in its first byte reads as empty, and so does a reply that begins with '#'.
  const serial_row serial_rows[] = {
      {ab12, "AB12"},
      {no_end, std::string("Q") + std::string(18, '\0') + "Z"},  // zero bytes are kept
      {high, ""},
      {{'#', 'A'}, ""},
  };
  for (const serial_row& r : serial_rows) {
    script(0xC8, r.reply);
    EXPECT_EQ(cam.get_serial_number(), r.text);
  }

  // A read that moves nothing leaves the '#' in front; a failed firmware
  // read gives zeros.
  script(0xC8, ab12);
  // From here on every transfer stalls, so neither read moves any data.
  Bus::get().with_lock([&] {
    dev->control_result = LIBUSB_ERROR_PIPE;
    return 0;
  });
  EXPECT_EQ(cam.get_serial_number(), "");
  EXPECT_EQ(cam.get_firmware_version(), "v0.0.0.0_00000");
}

// --- filter blocks ---------------------------------------------------------------

TEST_F(OskenCamera, FilterBlocksCountBigEndianAndTenFloats) {
  uvc_windows_camera& cam = open_camera();
  const float sent_values[10] = {0.5f, 1, 2, 3, 4, 5, 6, 7, 8, -9.75f};
  testing::internal::CaptureStdout();
  // The setters return the 60 bytes moved. Only the edge and ampli setters print the count and the
  // values, as the captured text shows; the median setter prints nothing.
  EXPECT_EQ(cam.set_edge_filter(sent_values, 3), 60);
  // 0x01020304 is printed in decimal as 16909060 and sent as 01 02 03 04, which shows the count
  // going out big-endian.
  EXPECT_EQ(cam.set_ampli_filter(sent_values, 0x01020304), 60);
  EXPECT_EQ(cam.set_median_filter(sent_values, 10), 60);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "set_edge_filter:3  \n0.500000 \t1.000000 \t2.000000 \t3.000000 \t4.000000 \t5.000000 \t6.000000 "
            "\t7.000000 \t8.000000 \t-9.750000 \t\n"
            "set_ampli_filter:16909060  \n0.500000 \t1.000000 \t2.000000 \t3.000000 \t4.000000 \t5.000000 "
            "\t6.000000 \t7.000000 \t8.000000 \t-9.750000 \t\n");
  const auto sent = unit_requests();
  ASSERT_EQ(sent.size(), 3u);
  const bytes floats = le_floats(sent_values);
  const bytes counts[3] = {{0, 0, 0, 3}, {1, 2, 3, 4}, {0, 0, 0, 10}};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(sent[i].data.size(), 60u);
    EXPECT_EQ(bytes(sent[i].data.begin(), sent[i].data.begin() + 4), counts[i]);
    EXPECT_EQ(bytes(sent[i].data.begin() + 4, sent[i].data.begin() + 44), floats);  // all ten, whatever the count
    // The last 16 bytes of each block are always zero.
    EXPECT_EQ(bytes(sent[i].data.begin() + 44, sent[i].data.end()), bytes(16, 0));
  }

  // Getters: count big-endian, all ten floats, the reserved tail ignored.
  bytes reply = {0, 0, 0, 2};
  const float got_values[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0.125f};
  const bytes got_floats = le_floats(got_values);
  reply.insert(reply.end(), got_floats.begin(), got_floats.end());
  // The 0xEE filler after the floats stands for the reserved tail, which the getters must ignore.
  reply.resize(60, 0xEE);
  for (uint8_t s : {0xCC, 0xCD, 0xD1}) script(s, reply);
  using getter = int (uvc_base_camera::*)(float*, uint32_t*);
  const getter getters[] = {&uvc_base_camera::get_median_filter, &uvc_base_camera::get_edge_filter,
                            &uvc_base_camera::get_ampli_filter};
  for (getter g : getters) {
    float values[10] = {};
    uint32_t count = 0;
    // Unlike the setters, a successful getter returns 0, not the byte count.
    EXPECT_EQ((cam.*g)(values, &count), 0);
    EXPECT_EQ(count, 2u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(values[i], got_values[i]);
  }

  // A failed transfer: the setters return its error, the getters -1 with the
  // caller's values and count as they were.
  for (uint8_t s : {0xCC, 0xCD, 0xD1, 0xCE, 0xCF, 0xD2}) fail(s);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cam.set_median_filter(sent_values, 1), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(cam.set_edge_filter(sent_values, 1), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(cam.set_ampli_filter(sent_values, 1), LIBUSB_ERROR_PIPE);
  for (getter g : getters) {
    float values[10];
    std::fill(values, values + 10, 1.0f);
    uint32_t count = 99;
    EXPECT_EQ((cam.*g)(values, &count), -1);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[9], 1.0f);
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(OskenCamera, SerialNumberBlockGoesOutAsItIs) {
  uvc_windows_camera& cam = open_camera();
  uint8_t block[20];
  for (int i = 0; i < 20; ++i) block[i] = uint8_t(0xF0 + i);
  // The setter returns the 20 bytes moved, or the transfer's libusb error; both attempts appear in
  // the request log, and the first carries the block exactly as given.
  EXPECT_EQ(cam.set_serial_number(block), 20);
  fail(0xC9);
  EXPECT_EQ(cam.set_serial_number(block), LIBUSB_ERROR_PIPE);
  const auto sent = unit_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, bytes(block, block + 20));
}

// --- calibration read ------------------------------------------------------------

class OskenCalibration : public OskenCamera {
 protected:
  // Counts the firmware's GET events for 0xC1, or for 0xC2 when any other selector is given.
  size_t reads_of(uint8_t selector) {
    size_t n = 0;
    const std::string event = selector == 0xC1 ? "get C1" : "get C2";
    for (const std::string& e : events()) n += e == event ? 1 : 0;
    return n;
  }
  // Constructs and opens; the output of the open is returned.
  std::string open_capturing(int expected = 0) {
    // The camera is built only once, so a second call opens the same object again; that is how the
    // reopening tests replace a record that was already read.
    if (!camera) camera = std::make_unique<uvc_windows_camera>(0x2207, 0x0016);
    testing::internal::CaptureStdout();
    EXPECT_EQ(camera->open_device(), expected);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(OskenCalibration, ChunksOf55_55_20FillTheRecordExactly) {
  // 130 bytes arrive as chunks of 55, 55 and 20, and 300 bytes as five chunks of 55 followed by
  // one of 25.
  const ParamentsCalib record320 = record_of_size(130, 'a');
  ParamentsCalib record640 = record_of_size(300, 'b');
  record640.mutable_cameramatrix()->set_fx(512.5f);
  const std::string enc320 = record320.SerializeAsString();
  const std::string enc640 = record640.SerializeAsString();
  ASSERT_EQ(enc320.size(), 130u);
  const auto pieces = chunks_of(enc320);
  ASSERT_EQ(pieces.size(), 3u);
  // The last chunk reports a total of 130, an end offset of 130, and 20 data bytes taken from
  // offset 110.
  EXPECT_EQ(pieces[2], chunk(130, 130, 20, bytes(enc320.begin() + 110, enc320.end())));
  script_fn(0xC1, queued(pieces));
  script_fn(0xC2, queued(chunks_of(enc640)));

  // An empty output means neither record failed to parse.
  EXPECT_EQ(open_capturing(), "");
  EXPECT_EQ(reads_of(0xC1), 3u);
  // Six reads are needed for 300 bytes: 5 × 55 = 275, and the sixth chunk carries the remaining
  // 25.
  EXPECT_EQ(reads_of(0xC2), 6u);
  ParamentsCalib got320, got640;
  camera->get_calib_depth_320_240(&got320, nullptr);
  camera->get_calib_depth_640_480(&got640, nullptr);
  EXPECT_EQ(got320.SerializeAsString(), enc320);
  EXPECT_EQ(got640.SerializeAsString(), enc640);
  EXPECT_EQ(got640.cameramatrix().fx(), 512.5f);
  // Both reads come before anything else, the 320x240 one first.
  const auto log = events();
  EXPECT_EQ(log.front(), "get C1");
  EXPECT_EQ(log.back(), "get C2");
}

TEST_F(OskenCalibration, TotalZeroGivesAnEmptyRecordAndTheOpenSucceeds) {
  // Nothing scripted: both first chunks are zeros.
  EXPECT_EQ(open_capturing(), "");
  // Each read stops after its first chunk because that chunk reports a total of zero.
  EXPECT_EQ(reads_of(0xC1), 1u);
  EXPECT_EQ(reads_of(0xC2), 1u);
  EXPECT_EQ(camera->calib_depth_320_240.ByteSizeLong(), 0u);
  EXPECT_EQ(camera->calib_depth_640_480.ByteSizeLong(), 0u);
  // A failing read is the same as zeros.
  fail(0xC1);
  // The second open reuses the same camera object, and the stalled 0xC1 read is handled like a
  // total of zero.
  EXPECT_EQ(open_capturing(), "");
}

TEST_F(OskenCalibration, ChunkDataPastTheBufferAreDropped) {
  const std::string enc = record_of_size(60, 'c').SerializeAsString();
  // The second chunk holds the last 5 real bytes of the 60-byte encoding, padded to 55 with junk.
  bytes tail(enc.begin() + 55, enc.end());
  tail.resize(55, 0x0A);  // junk behind the real end: would not parse
  struct row {
    const char* what;
    std::vector<bytes> chunks;
  };
  const row rows[] = {
      {"second chunk runs 50 bytes past the end", {chunk(60, 55, 55, bytes(enc.begin(), enc.begin() + 55)),
                                                     chunk(60, 110, 55, tail)}},
      // A later chunk that reports a larger total is read, but only the
      // first total's buffer is kept.
      {"total grows", {chunk(60, 55, 55, bytes(enc.begin(), enc.begin() + 55)), chunk(200, 110, 55, tail),
                       chunk(200, 165, 55, bytes(55, 0xFF)), chunk(200, 200, 35, bytes(35, 0xFF))}},
      // A length byte above 55 copies no more than a chunk holds.
      {"length byte 255", {chunk(60, 55, 255, bytes(enc.begin(), enc.begin() + 55)), chunk(60, 60, 255, tail)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // attach drops the previous camera and device, so each row constructs and opens a new camera.
    attach(uvcsim::CameraSpec());
    script_fn(0xC1, queued(r.chunks));
    EXPECT_EQ(open_capturing(), "");
    // Every scripted chunk is read, including those that report a larger total.
    EXPECT_EQ(reads_of(0xC1), r.chunks.size());
    // The record parses to exactly the 60 bytes of the encoding, which proves the junk beyond the
    // first total's buffer was never kept.
    EXPECT_EQ(camera->calib_depth_320_240.SerializeAsString(), enc);
  }
}

TEST_F(OskenCalibration, ReadEndsWhenChunksStopAdvancingOrNeverEnd) {
  // The end offset stays at 55: one more read, then the read gives up.
  script_fn(0xC1, [] { return chunk(130, 55, 55, bytes(55, 0xFF)); });
  // The partly filled buffer fails to parse and is reported, yet the open still returns 0.
  EXPECT_EQ(open_capturing(), "Failed to parse paraments_calib\n");
  EXPECT_EQ(reads_of(0xC1), 2u);
  EXPECT_EQ(reads_of(0xC2), 1u);  // the open goes on to the second size

  // An end offset that goes backwards ends it the same way.
  attach(uvcsim::CameraSpec());
  script_fn(0xC1, queued({chunk(130, 100, 55), chunk(130, 40, 55)}));
  open_capturing();
  EXPECT_EQ(reads_of(0xC1), 2u);

  // Chunks that advance one byte at a time towards a total of 65535.
  attach(uvcsim::CameraSpec());
  // The counter is shared with the lambda so that it keeps its count across calls; each chunk
  // moves the end offset forward by a single byte.
  auto end = std::make_shared<uint16_t>(0);
  script_fn(0xC1, [end] {
    ++*end;
    return chunk(65535, *end, 1, {0});
  });
  open_capturing();
  // The read stops at the chunk limit, long before it could reach 65535.
  EXPECT_EQ(reads_of(0xC1), vt3::platform::kCalibReadMaxChunks);
}

TEST_F(OskenCalibration, ParseFailureKeepsTheRecordAsItWas) {
  ParamentsCalib good = record_of_size(100, 'g');
  good.set_depthoffset(-42);
  const std::string enc = good.SerializeAsString();
  script_fn(0xC1, queued(chunks_of(enc)));
  EXPECT_EQ(open_capturing(), "");
  // The first open sets the record that the failed parse below must leave untouched.
  ASSERT_EQ(camera->calib_depth_320_240.depthoffset(), -42);

  // Opened again: a field whose length runs past the data does not parse.
  const std::string broken = std::string(enc.begin(), enc.begin() + 60) + "\x0a\x7f";
  // The 62-byte broken text arrives in chunks of 55 and 7.
  script_fn(0xC1, queued(chunks_of(broken)));
  EXPECT_EQ(open_capturing(), "Failed to parse paraments_calib\n");
  EXPECT_EQ(camera->calib_depth_320_240.SerializeAsString(), enc);
}

// --- calibration upload ----------------------------------------------------------

TEST_F(OskenCamera, UploadWritesDigestHeaderAndDataPacedAt30ms) {
  uvc_windows_camera& cam = open_camera();
  bytes data(700);
  // 700 bytes of varying data, with their digest listed below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  const bytes digest = {0x4b, 0x19, 0xae, 0x35, 0x91, 0xd3, 0x28, 0x67,
                        0x8e, 0xd1, 0x17, 0x33, 0x8d, 0x75, 0x68, 0x08};  // MD5 of the data

  struct row {
    const char* what;
    bool area320;
    uint16_t base;
    uint16_t data_start;
  };
  // Each area has its own base address: 1024 for 320x240 and 3072 for 640x480. Data starts 26
  // bytes above the base.
  for (const row& r : {row{"320x240", true, 1024, 1050}, row{"640x480", false, 3072, 3098}}) {
    SCOPED_TRACE(r.what);
    clear_log();
    g_slept_ms = 0;
    if (r.area320) {
      cam.set_calib_depth_320_240(data.data(), uint16_t(data.size()));
    } else {
      cam.set_calib_depth_640_480(data.data(), uint16_t(data.size()));
    }
    const auto sent = unit_requests();
    // 724 packets are 16 digest bytes, 8 fixed header bytes and 700 data bytes, one byte per
    // packet.
    ASSERT_EQ(sent.size(), 724u);
    EXPECT_EQ(g_slept_ms, 21720u);  // (24 + 700) x 30 ms
    std::map<uint16_t, uint8_t> written;
    for (const ControlRecord& c : sent) {
      ASSERT_EQ(c.value, 0xC600);
      // Each packet is the marker 0x50, a big-endian 16-bit address, and one byte.
      ASSERT_EQ(c.data.size(), 4u);
      ASSERT_EQ(c.data[0], 0x50);
      const uint16_t address = kvcommon::load_be16(&c.data[1]);
      // No address is written twice.
      EXPECT_EQ(written.count(address), 0u);
      written[address] = c.data[3];
    }
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(written[r.base + i], digest[i]);
    // The last two header bytes hold the length low byte first: 700 = 0x02BC, so BC then 02.
    const uint8_t fixed[8] = {1, 2, 3, 4, 1, 0, 700 & 0xFF, 700 >> 8};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(written[r.base + 16 + i], fixed[i]);
    // The two addresses between the header and the data are never written.
    EXPECT_EQ(written.count(r.base + 24), 0u);
    EXPECT_EQ(written.count(r.base + 25), 0u);
    EXPECT_EQ(written.begin()->first, r.base);
    EXPECT_EQ(written.rbegin()->first, r.data_start + 699);
    EXPECT_EQ(written[r.data_start], data[0]);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(written[r.base + 26 + i], data[i]) << i;
    // Each packet is followed by its wait.
    const auto log = events();
    ASSERT_EQ(log.size(), 2 * 724u);
    for (size_t i = 0; i < log.size(); i += 2) {
      ASSERT_EQ(log[i], "set C6");
      ASSERT_EQ(log[i + 1], "sleep 30");
    }
  }
  // The records in memory are left alone.
  EXPECT_EQ(cam.calib_depth_320_240.ByteSizeLong(), 0u);
  const uint8_t three[3] = {0xAB, 0xCD, 0xEF};
  clear_log();
  // A successful upload returns 0, not a byte count. Three bytes take 16 + 8 + 3 = 27 packets.
  EXPECT_EQ(cam.set_calib_depth_640_480(three, 3), 0);
  auto sent = unit_requests();
  ASSERT_EQ(sent.size(), 27u);
  EXPECT_EQ(sent[26].data, (bytes{0x50, 0x0C, 0x1C, 0xEF}));  // data byte 2 at 3072 + 28
  EXPECT_EQ(sent[0].data, (bytes{0x50, 0x0C, 0x00, 0xed}));   // MD5 of AB CD EF starts with ed
  // A packet the camera does not take ends the upload, and the caller hears of it.
  fail(0xC6);
  clear_log();
  testing::internal::CaptureStdout();
  EXPECT_EQ(cam.set_calib_depth_640_480(three, 3), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  sent = unit_requests();
  // The upload stops after its first failed packet and returns -1.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, (bytes{0x50, 0x0C, 0x00, 0xed}));
  EXPECT_NE(printed.find("uvc_set_ctrl 0xC6:-9\n"), std::string::npos) << printed;
}

// --- construction and opening ----------------------------------------------------

TEST_F(OskenCamera, ConstructionAndOpenFailuresWithTheirLogLines) {
  struct row {
    const char* what;
    std::function<void()> arrange;
    std::string construct_output;
    std::string open_output;
    bool handle_open;
  };
  // The rows show where each failure surfaces. A missing device, or one with a different product
  // id, fails the search in the constructor. A failed open logs in open_device. A camera without
  // an extension unit logs nothing at all, yet open_device still returns -1.
  const row rows[] = {
      {"no device", [] { Bus::get().reset(); }, log_line("uvc_base_camera", 48, "uvc_find_device:-4\n"), "", false},
      {"device with another product id", [&] { dev->pid = 0x0017; },
       log_line("uvc_base_camera", 48, "uvc_find_device:-4\n"), "", false},
      {"open fails", [&] { dev->fail_open = true; }, "", log_line("open_device", 60, "uvc_open:-3\n"), false},
      {"no extension unit",
       [&] {
         uvcsim::CameraSpec spec;
         spec.extension_unit = false;
         attach(spec);
       },
       "", "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from a fresh bus that holds the standard camera, and its arrange step then
    // spoils it.
    attach(uvcsim::CameraSpec());
    r.arrange();
    testing::internal::CaptureStdout();
    camera = std::make_unique<uvc_windows_camera>(0x2207, 0x0016);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.construct_output);
    // The ids are stored even when the search fails.
    EXPECT_EQ(camera->vid, 0x2207);
    EXPECT_EQ(camera->pid, 0x0016);
    testing::internal::CaptureStdout();
    EXPECT_EQ(camera->open_device(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.open_output);

    // Nothing else crashes on a camera that is not open: the texts the
    // device information reads, a start (which cannot negotiate) and a stop.
    EXPECT_EQ(camera->get_serial_number(), "");
    EXPECT_EQ(camera->get_firmware_version(), "v0.0.0.0_00000");
    // An unopened camera sends nothing and returns UVC_ERROR_NO_DEVICE for the serial write; the
    // two reads above return their empty and zero texts.
    EXPECT_EQ(camera->set_serial_number(reinterpret_cast<const uint8_t*>("01234567890123456789")), UVC_ERROR_NO_DEVICE);
    EXPECT_TRUE(events().empty());  // nothing reached the device
    // In the last row the device handle is open, so that row does not run the start and stop
    // checks.
    if (r.handle_open) continue;
    testing::internal::CaptureStdout();
    // start fails while reading the mode and logs get_mode:-2.
    EXPECT_EQ(camera->start(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), log_line("start", 322, "get_mode:-2\n"));
    EXPECT_EQ(camera->stop(), 0);
    EXPECT_FALSE(camera->streaming);
    camera.reset();
  }
}

TEST_F(OskenCamera, ContextThatCannotStartLogsAndSkipsTheSearch) {
  // A copy of the simulated backend in which only init and the device search differ. It is static
  // so that the object survives after this function returns, and its captureless lambdas convert
  // to the backend's function pointers.
  static uvc_usb_backend failing = *Bus::backend();
  failing.init = [](libusb_context**) { return int(LIBUSB_ERROR_NO_MEM); };
  failing.get_device_list = [](libusb_context*, libusb_device***) -> ssize_t {
    ADD_FAILURE() << "the device search ran";
    return 0;
  };
  uvc_set_default_usb_backend(&failing);
  testing::internal::CaptureStdout();
  camera = std::make_unique<uvc_windows_camera>(0x2207, 0x0016);
  // init fails with -11 (LIBUSB_ERROR_NO_MEM), the constructor logs it, and the device search
  // above never runs.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), log_line("uvc_base_camera", 39, "uvc_init:-11\n"));
  // With no context, open_device returns -1.
  EXPECT_EQ(camera->uvc_ctx, nullptr);
  EXPECT_EQ(camera->open_device(), -1);
}

TEST_F(OskenCamera, OpenTakesTheFirstExtensionUnit) {
  // A second extension unit behind the first: requests still go to unit 3.
  static const uint8_t guid[16] = {};
  // The second descriptor is appended under the bus lock to the first interface's extra bytes
  // before the camera is built, so the open finds both units.
  Bus::get().with_lock([&] {
    uvcsim::append(dev->interfaces[0].alts[0].extra, uvcsim::vc_extension_unit(9, 3, guid, 0xffff));
    return 0;
  });
  uvc_windows_camera& cam = open_camera();
  EXPECT_EQ(cam.xu_id, 3);
  cam.set_control_a4(1);
  const auto sent = unit_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Requests still go to wIndex 0x0300, the unit the open chose, which is the first one.
  EXPECT_EQ(sent[0].index, 0x0300);
}

}  // namespace
