// The vendor-library camera against the simulated capture library: bytes on
// the two-wire bus, modes, start and stop, frames.
#include <gtest/gtest.h>

#include <memory>

#include "platform_test_util.h"

namespace {

using namespace platform_test;
using vt3::platform::sonix_windows_camera;
using vt3::platform::stream_format;

class SonixCamera : public ::testing::Test {
 protected:
  // The sleep hook goes in first, so every wait in the camera layer runs through counting_sleep;
  // the serial-number test reads that waited time back through g_virtual_ms. The simulator is
  // attached with a 1 ms frame interval before the camera object is built.
  void SetUp() override {
    set_sleep_hook(&counting_sleep);
    sonixsim::camera_config config;
    config.frame_interval_us = 1000;
    sonixsim::attach(config);
    cam = std::make_unique<sonix_windows_camera>(0x2222, 0x6666);
  }
  // Undoes SetUp in reverse order: the camera object is destroyed while the simulated library is
  // still attached, then the simulator is detached and the default sleep is restored.
  void TearDown() override {
    cam.reset();
    sonixsim::detach();
    vt3::platform::set_sleep_hook(nullptr);
  }
  static void set_sleep_hook(vt3::platform::sleep_hook h) { vt3::platform::set_sleep_hook(h); }
  // Opens the camera and selects its raw mode of this size.
  void open_in_mode(uint32_t width, uint32_t height) {
    ASSERT_EQ(cam->open_device(), 0);
    const stream_format none;
    // An ASSERT inside a helper only leaves the helper, so callers wrap open_in_mode in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(cam->set_format({width, height, 1}, none, none, none), 0);
  }

  std::unique_ptr<sonix_windows_camera> cam;
};

TEST_F(SonixCamera, ExposureBytesOnTheBus) {
  sonixsim::clear_bus_log();
  // 0x1234 must go out as a single write to sensor slave 0x10, register 0x0202, high byte first.
  EXPECT_EQ(cam->set_exposure(0x1234), 0);
  auto log = sonixsim::bus_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].slave, 0x10);
  EXPECT_EQ(log[0].address, 0x0202);
  EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(cam->exposure, 3000);  // the member belongs to the sensor

  // Reading back goes through the same register: 0x01F4 is 500.
  sonixsim::set_sensor_register(0x0202, 0x01F4);
  uint16_t value = 7;
  EXPECT_EQ(cam->get_exposure(&value), 0);
  EXPECT_EQ(value, 500);

  sonixsim::fault_config faults;
  faults.register_reads_fail = true;
  faults.register_writes_fail = true;
  sonixsim::set_faults(faults);
  // Failed transfers are reported; a failed read leaves the target alone.
  value = 7;
  EXPECT_EQ(cam->get_exposure(&value), -1);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(cam->set_exposure(9), -1);
}

TEST_F(SonixCamera, FlipBytesOnTheBus) {
  struct step {
    bool vertical;
    uint16_t on;
    std::vector<uint8_t> bytes;
    uint16_t flag;
  };
  // The flip register holds both flags, and each set writes the whole state: vertical is 2,
  // horizontal is 1. Traced: vertical on gives 2, horizontal on gives 3, vertical off gives 1,
  // horizontal 5 leaves 1, horizontal off gives 0.
  const step steps[] = {
      {true, 1, {0x02, 0x00}, 2},
      {false, 1, {0x03, 0x00}, 3},
      {true, 0, {0x01, 0x00}, 1},
      {false, 5, {0x01, 0x00}, 1},  // any nonzero value means on
      {false, 0, {0x00, 0x00}, 0},
  };
  for (const step& s : steps) {
    sonixsim::clear_bus_log();
    EXPECT_EQ(s.vertical ? cam->set_flip_ver(s.on) : cam->set_flip_hor(s.on), 0);
    const auto writes = writes_to(0x10, 0x0101);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, s.bytes);
    EXPECT_EQ(cam->get_flip_ver_hor_flag(), s.flag);
  }
  cam->set_flip_ver(1);
  cam->set_flip_hor(0);
  EXPECT_EQ(cam->get_flip_ver_hor_flag(), 2);
  // The simulated camera reports device type 255.
  uint16_t type = 0;
  EXPECT_EQ(cam->get_device_type(type), 0);
  EXPECT_EQ(type, 255);
}

TEST_F(SonixCamera, SerialNumberFromEeprom) {
  struct row {
    std::vector<uint8_t> bytes;
    std::string serial;
    size_t reads;
  };
  // One-byte reads from EEPROM slave 0x50 start at address 255 and run until a '#' or 20 bytes. A
  // zero ends the text but not the reads: "AB", 0, "CD#" takes six reads and gives "AB". A leading
  // 0xFF gives an empty serial after three reads, and 20 bytes with no '#' stop at the cap.
  const row rows[] = {
      {{0x41, 0x42, 0x31, 0x32, 0x23}, "AB12", 5},
      {{0x41, 0x42, 0x00, 0x43, 0x44, 0x23}, "AB", 6},
      {{0xFF, 0x41, 0x23}, "", 3},
      {std::vector<uint8_t>(20, 'Z'), std::string(20, 'Z'), 20},
  };
  for (const row& r : rows) {
    // Zeroing 30 bytes first keeps a longer earlier row from leaking into the next.
    sonixsim::eeprom_write(255, std::vector<uint8_t>(30, 0x00));
    sonixsim::eeprom_write(255, r.bytes);
    sonixsim::clear_bus_log();
    EXPECT_EQ(cam->get_serial_number(), r.serial);
    const auto log = sonixsim::bus_log();
    ASSERT_EQ(log.size(), r.reads);
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].slave, 0x50);
      EXPECT_EQ(log[i].address, 255 + i);
      EXPECT_EQ(log[i].data.size(), 1u);
    }
  }
  // Every read failing: nothing but the initial "#" and zeros.
  sonixsim::fault_config faults;
  faults.register_reads_fail = true;
  sonixsim::set_faults(faults);
  EXPECT_EQ(cam->get_serial_number(), "");
}

// The block is 20 bytes with no terminator, written one byte per write at 255 onward. Reading it
// back yields all 20 characters because the read also stops at 20.
TEST_F(SonixCamera, SetSerialNumberWritesTwentyBytes) {
  uint8_t block[20];
  for (int i = 0; i < 20; ++i) block[i] = static_cast<uint8_t>('a' + i);
  sonixsim::clear_bus_log();
  const uint64_t before = g_virtual_ms;
  EXPECT_EQ(cam->set_serial_number(block), 0);
  const auto log = sonixsim::bus_log();
  ASSERT_EQ(log.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(log[i].address, 255 + i);
    EXPECT_EQ(log[i].data, std::vector<uint8_t>{block[i]});
  }
  EXPECT_GE(g_virtual_ms - before, 200u);  // a 10 ms settle after each write
  EXPECT_EQ(cam->get_serial_number(), "abcdefghijklmnopqrst");
}

TEST_F(SonixCamera, FirmwareText) {
  struct row {
    std::string firmware;
    std::string expected;
  };
  // Each row attaches a simulator with this firmware text and makes a fresh object. The text after
  // the last '-' is kept, text with no '-' is kept whole, a trailing '-' gives an empty string,
  // and 70 characters are cut to 60.
  for (const row& r : {row{"ABC-1.0-2.5", "2.5"}, row{"V100", "V100"}, row{"trailing-", ""},
                       row{std::string(70, '7'), std::string(60, '7')}}) {
    sonixsim::camera_config config;
    config.firmware = r.firmware;
    sonixsim::attach(config);
    sonix_windows_camera camera(0x2222, 0x6666);
    EXPECT_EQ(camera.get_firmware_version(), r.expected) << r.firmware;
  }
  sonixsim::fault_config faults;
  faults.firmware_fails = true;
  sonixsim::set_faults(faults);
  // A failing firmware query gives "none" rather than an empty string.
  EXPECT_EQ(cam->get_firmware_version(), "none");
}

TEST_F(SonixCamera, ModeSelection) {
  sonixsim::camera_config config;
  // Only the modes whose third field is 3 reach preview_resolutions, and they keep their library
  // index: 0 and 2, skipping 1.
  config.modes = {{1280, 480, 3}, {640, 480, 5}, {640, 480, 3}};
  sonixsim::attach(config);
  sonix_windows_camera camera(0x2222, 0x6666);
  ASSERT_EQ(camera.open_device(), 0);
  ASSERT_EQ(camera.preview_resolutions.size(), 2u);
  EXPECT_EQ(camera.preview_resolutions[0].index, 0u);
  EXPECT_EQ(camera.preview_resolutions[0].fps, 10u);
  EXPECT_EQ(camera.preview_resolutions[1].index, 2u);
  EXPECT_EQ(camera.preview_resolutions[1].fps, 45u);

  const stream_format none;
  // 640x480 appears twice in the library list, and the listed one, index 2, is the one selected.
  EXPECT_EQ(camera.set_format({640, 480, 1}, none, none, none), 0);
  EXPECT_EQ(sonixsim::selected_mode(), 2);
  EXPECT_EQ(camera.mode_width, 640u);
  EXPECT_EQ(camera.mode_height, 480u);

  // No mode of that size: nothing selected, nothing changed.
  EXPECT_EQ(camera.set_format({320, 240, 1}, none, none, none), 0);
  EXPECT_EQ(sonixsim::selected_mode(), 2);
  EXPECT_EQ(camera.mode_width, 640u);

  // The library refuses the mode.
  sonixsim::fault_config faults;
  faults.set_format_fails = true;
  sonixsim::set_faults(faults);
  EXPECT_EQ(camera.set_format({1280, 480, 1}, none, none, none), -1);
  EXPECT_EQ(camera.mode_width, 640u);
}

// Two routes to a failed open: the library refuses it, or no simulator is attached at all. An
// object that never opened also fails stop and reports firmware "none".
TEST_F(SonixCamera, OpenFailsWithoutCamera) {
  sonixsim::fault_config faults;
  faults.open_fails = true;
  sonixsim::set_faults(faults);
  EXPECT_EQ(cam->open_device(), -1);

  sonixsim::detach();
  sonix_windows_camera camera(0x2222, 0x6666);
  EXPECT_EQ(camera.open_device(), -1);
  EXPECT_EQ(camera.stop(), -1);  // the camera is not open
  EXPECT_EQ(camera.get_firmware_version(), "none");
}

TEST_F(SonixCamera, OpenClosesACameraTheLibraryHolds) {
  ASSERT_EQ(cam->open_device(), 0);
  // A second open on the same object succeeds, and the preview list is rebuilt rather than
  // appended to: still two entries.
  ASSERT_EQ(cam->open_device(), 0);
  EXPECT_TRUE(sonixsim::is_open());
  EXPECT_EQ(cam->preview_resolutions.size(), 2u);  // the standard list skips the non-raw mode
}

// The capture library streams for one camera object per process. While one
// object streams, another object's open, video format and start fail with a
// log line, and its stop leaves the library alone: the stream goes on in its
// own mode. Once it has stopped, the other object opens and streams.
TEST_F(SonixCamera, OneObjectStreamsAtATime) {
  ASSERT_NO_FATAL_FAILURE(open_in_mode(640, 480));
  frame_sink first;
  ASSERT_EQ(cam->start(&first), 0);
  ASSERT_TRUE(first.wait_for_count(2));

  sonix_windows_camera other(0x2222, 0x6666);
  frame_sink second;
  const stream_format none;
  // Stdout is captured to count refusal lines. open, set_format and start each print one, while
  // stop fails silently, hence three lines for four calls.
  testing::internal::CaptureStdout();
  EXPECT_EQ(other.open_device(), -1);
  EXPECT_EQ(other.set_format({1280, 960, 1}, none, none, none), -1);
  EXPECT_EQ(other.start(&second), -1);
  EXPECT_EQ(other.stop(), -1);
  const std::string log = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  const std::string line = "the camera streams for another context";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_TRUE(other.streams_for_another());
  EXPECT_FALSE(cam->streams_for_another());
  EXPECT_FALSE(other.streaming);
  EXPECT_TRUE(sonixsim::is_previewing());
  // The first stream keeps delivering at its own mode's size, 640*480*2 bytes, after the other
  // object's attempts.
  const size_t seen = first.count();
  ASSERT_TRUE(first.wait_for_count(seen + 3));
  {
    std::lock_guard<std::mutex> lock(first.m);
    EXPECT_EQ(first.sizes.back(), 640u * 480u * 2u) << "the mode was changed under the stream";
  }
  EXPECT_EQ(second.count(), 0u);

  // Once the first object stops, the other can open and stream. The roles then swap, and the first
  // object now reports streams_for_another.
  ASSERT_EQ(cam->stop(), 0);
  EXPECT_FALSE(other.streams_for_another());
  EXPECT_EQ(other.open_device(), 0);
  EXPECT_EQ(other.set_format({640, 480, 1}, none, none, none), 0);
  EXPECT_EQ(other.start(&second), 0);
  EXPECT_TRUE(second.wait_for_count(3));
  EXPECT_TRUE(cam->streams_for_another());
  EXPECT_EQ(other.stop(), 0);
  EXPECT_FALSE(sonixsim::is_previewing());
}

// raw_width and raw_height select the raw mode, and exposure_steps says whether start touches the
// exposure register in that mode.
struct start_case {
  uint32_t raw_width;
  uint32_t raw_height;
  bool exposure_steps;
};

class SonixCameraStart : public SonixCamera, public ::testing::WithParamInterface<start_case> {};

TEST_P(SonixCameraStart, WritesFlipsAndExposureSteps) {
  const start_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_in_mode(c.raw_width, c.raw_height));
  // The horizontal flip is set before the log is cleared, so only the transfers made by start are
  // compared.
  cam->set_flip_hor(1);
  sonixsim::set_sensor_register(0x0202, 0x0021);
  sonixsim::clear_bus_log();
  frame_sink sink;
  EXPECT_EQ(cam->start(&sink), 0);
  EXPECT_TRUE(cam->streaming);
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> bus;
  for (const auto& t : sonixsim::bus_log()) bus.emplace_back(t.address, t.data);
  using entry = std::pair<uint16_t, std::vector<uint8_t>>;
  // Each logged transfer, with its address and data, is compared in order. In the 1280x960 mode,
  // register 0x0202 goes 0x0021, 0x0000, then the flip register gets horizontal-on, then 0x0202
  // returns to 0x0021. At 640x480 only the flip register is written.
  if (c.exposure_steps) {
    EXPECT_EQ(bus, (std::vector<entry>{{0x0202, {0x00, 0x21}},
                                       {0x0202, {0x00, 0x00}},
                                       {0x0101, {0x01, 0x00}},
                                       {0x0202, {0x00, 0x21}}}));
  } else {
    EXPECT_EQ(bus, (std::vector<entry>{{0x0101, {0x01, 0x00}}}));
  }
  EXPECT_TRUE(sink.wait_for_count(3));
  EXPECT_EQ(cam->stop(), 0);
  EXPECT_FALSE(cam->streaming);
  EXPECT_FALSE(sonixsim::is_previewing());
}

INSTANTIATE_TEST_SUITE_P(Modes, SonixCameraStart,
                         ::testing::Values(start_case{1280, 960, true}, start_case{640, 480, false}));

// If the exposure cannot be read, start writes nothing to 0x0202 (neither the zero nor the
// restore) but still writes the flip once. The sensor keeps 0x0021.
TEST_F(SonixCamera, UnreadableExposureIsNotRestoredAsZero) {
  ASSERT_NO_FATAL_FAILURE(open_in_mode(1280, 960));
  sonixsim::set_sensor_register(0x0202, 0x0021);
  sonixsim::fault_config faults;
  faults.register_reads_fail = true;
  sonixsim::set_faults(faults);
  sonixsim::clear_bus_log();
  frame_sink sink;
  cam->start(&sink);
  EXPECT_TRUE(writes_to(0x10, 0x0202).empty());
  EXPECT_EQ(writes_to(0x10, 0x0101).size(), 1u);
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 0x0021);
  cam->stop();
}

TEST_F(SonixCamera, BuffersReachTheReceiverExactlyAsDelivered) {
  ASSERT_NO_FATAL_FAILURE(open_in_mode(640, 480));
  sonixsim::fault_config faults;
  // Each buffer arrives one byte short. The sink must get that short size and exactly the
  // simulator's bytes, with no padding or reshaping on the way.
  faults.short_buffer_bytes = 1;
  sonixsim::set_faults(faults);
  frame_sink sink;
  sink.keep = true;
  cam->start(&sink);
  ASSERT_TRUE(sink.wait_for_count(4));
  cam->stop();
  const auto expected = sonixsim::current_buffers();
  ASSERT_EQ(expected.size(), 4u);
  std::lock_guard<std::mutex> lock(sink.m);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sink.sizes[i], 640u * 480u * 2u - 1u);
    ASSERT_EQ(sink.frames[i].size(), sink.sizes[i]);
    EXPECT_TRUE(std::equal(sink.frames[i].begin(), sink.frames[i].end(), expected[i].begin()));
  }
}

TEST_F(SonixCamera, AFrameAfterStopReachesTheLastReceiver) {
  ASSERT_NO_FATAL_FAILURE(open_in_mode(640, 480));
  sonixsim::fault_config faults;
  // The simulator delivers one more frame after the library stops.
  faults.frame_after_stop = true;
  sonixsim::set_faults(faults);
  frame_sink sink;
  cam->start(&sink);
  ASSERT_TRUE(sink.wait_for_count(2));
  ASSERT_EQ(cam->stop(), 0);
  const size_t at_stop = sink.count();
  EXPECT_FALSE(cam->streaming);
  EXPECT_TRUE(sink.wait_for_count(at_stop + 1));  // delivered although streaming is false
}

TEST_F(SonixCamera, StopReportsALibraryThatCannotStop) {
  ASSERT_NO_FATAL_FAILURE(open_in_mode(640, 480));
  frame_sink sink;
  cam->start(&sink);
  sonixsim::fault_config faults;
  faults.stop_fails = true;
  sonixsim::set_faults(faults);
  // A failed library stop returns -1 but still clears streaming. A later stop, with the fault
  // gone, returns 0.
  EXPECT_EQ(cam->stop(), -1);
  EXPECT_FALSE(cam->streaming);
  sonixsim::set_faults({});
  EXPECT_EQ(cam->stop(), 0);
}

// A stop while the camera is still making its first frame set gives the set
// up instead of waiting for it. Each row of pixel blocks takes the camera a
// quarter of a second here, so a stop that waited would take a minute and
// then let the set's first buffer through.
TEST_F(SonixCamera, AStopGivesUpTheFrameSetInTheMaking) {
  sonixsim::fault_config slow_camera;
  slow_camera.encode_row_time_us = 250000;
  sonixsim::set_faults(slow_camera);
  ASSERT_NO_FATAL_FAILURE(open_in_mode(640, 480));
  frame_sink sink;
  ASSERT_EQ(cam->start(&sink), 0);
  // Polls in real time, not through the sleep hook, for up to a minute until the simulator has
  // begun its first frame set. Only then is the stop issued.
  for (int waited_ms = 0; sonixsim::frame_sets_begun() == 0; ++waited_ms) {
    ASSERT_LT(waited_ms, 60000) << "the camera never began a frame set";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cam->stop(), 0);
  EXPECT_FALSE(sonixsim::is_previewing());
  // Neither the simulator nor the sink sees a buffer from the abandoned set.
  EXPECT_EQ(sonixsim::buffers_delivered(), 0u);
  EXPECT_EQ(sink.count(), 0u);
}

// A camera that is gone (its cable pulled after the open): the capture
// library cannot start the preview, and the start says so instead of
// passing as a stream that never sends a frame. Nothing goes on the bus and
// the next object is free to stream.
TEST_F(SonixCamera, StartThatTheLibraryCannotBeginFails) {
  ASSERT_NO_FATAL_FAILURE(open_in_mode(1280, 960));
  // Detaching after the open is the pulled cable: the object still thinks it is open.
  sonixsim::detach();
  sonixsim::clear_bus_log();
  frame_sink sink;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cam->start(&sink), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("the capture library does not start the preview: -1\n"), std::string::npos) << printed;
  EXPECT_FALSE(cam->streaming);
  EXPECT_TRUE(sonixsim::bus_log().empty());
  // A failed start must not leave the library claimed for another object.
  sonix_windows_camera other(0x2222, 0x6666);
  EXPECT_FALSE(other.streams_for_another());
}

TEST(SimulatorSetting, EnvironmentPicksTheCamera) {
  struct row {
    const char* value;
    bool opens;
    size_t modes;
  };
  // VT3_SIM_CAMERA picks the simulated model: "single" lists one raw mode, "dual" two, and "none"
  // leaves no camera, so the open fails.
  for (const row& r : {row{"single", true, 1}, row{"dual", true, 2}, row{"none", false, 0}}) {
    SCOPED_TRACE(r.value);
    setenv("VT3_SIM_CAMERA", r.value, 1);
    sonixsim::use_environment();
    sonix_windows_camera camera(0x2222, 0x6666);
    EXPECT_EQ(camera.open_device(), r.opens ? 0 : -1);
    EXPECT_EQ(camera.preview_resolutions.size(), r.modes);
    if (r.opens) {
      EXPECT_FALSE(camera.get_serial_number().empty());
    }
  }
  // Cleared so later tests in the process do not inherit the variable or the attached camera.
  unsetenv("VT3_SIM_CAMERA");
  sonixsim::detach();
}

}  // namespace
