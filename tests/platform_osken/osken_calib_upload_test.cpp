// The second camera model's calibration upload on the simulated camera: what
// an upload leaves in the EEPROM is what the next camera object reads when it
// opens the camera. A record longer than its area is refused before any byte
// is written, so neither area's record is lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "oskencam/oskencam_sim.h"
#include "paraments_calib.pb.h"
#include "platform_sleep.h"
#include "uvc-windows-camera.h"
#include "uvc.h"

namespace {

using uvcsim::Bus;
using vt3::platform::uvc_windows_camera;

void no_sleep(uint32_t) {}

// The simulated camera, calibrated at the factory, alone on the bus; the
// platform layer's waits (30 ms per uploaded byte) return at once.
class OskenCalibUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    attach();
    uvc_set_default_usb_backend(Bus::backend());
    vt3::platform::set_sleep_hook(&no_sleep);
  }
  // A fresh camera with the factory calibration in its EEPROM.
  void attach() {
    camera.reset();
    Bus::get().reset();
    camera = oskensim::attach(Bus::get(), oskensim::camera_config());
  }
  void TearDown() override {
    vt3::platform::set_sleep_hook(nullptr);
    uvc_set_default_usb_backend(nullptr);
    camera.reset();
    Bus::get().reset();
  }

  // A camera object that has opened the camera, as the SDK makes one.
  static std::unique_ptr<uvc_windows_camera> opened() {
    auto object = std::make_unique<uvc_windows_camera>(oskensim::kVendorId, oskensim::kProductId);
    EXPECT_EQ(object->open_device(), 0);
    return object;
  }

  std::unique_ptr<oskensim::Camera> camera;
};

// A served record as the camera object holds it after parsing.
std::string parsed(const std::vector<uint8_t>& bytes) {
  ParamentsCalib record;
  EXPECT_TRUE(record.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return record.SerializeAsString();
}

// A valid encoded record of exactly `length` bytes: the factory record of the
// area with a serial number long enough to fill it.
std::string record_of_length(int depth_width, size_t length) {
  ParamentsCalib record;
  const std::vector<uint8_t> factory = oskensim::encoded_factory_calibration(depth_width, "UPLOAD");
  EXPECT_TRUE(record.ParseFromArray(factory.data(), static_cast<int>(factory.size())));
  record.mutable_cameramatrix()->set_fx(123.5f);
  const size_t without_serial = record.ByteSizeLong() - record.serialnumber().size() - 2;
  for (size_t n = length > without_serial + 4 ? length - without_serial - 4 : 0; n <= length; ++n) {
    record.set_serialnumber(std::string(n, 'S'));
    if (record.ByteSizeLong() == length) return record.SerializeAsString();
  }
  ADD_FAILURE() << "no record of " << length << " bytes";
  return std::string();
}

TEST_F(OskenCalibUpload, RecordLongerThanItsAreaIsRefusedAndBothRecordsSurviveReopening) {
  const std::string factory320 = parsed(camera->served_calibration(320));
  const std::string factory640 = parsed(camera->served_calibration(640));
  ASSERT_FALSE(factory320.empty());
  ASSERT_FALSE(factory640.empty());

  struct row {
    const char* what;
    int width;       // the area written: 320 or 640
    size_t length;   // record bytes
    bool accepted;
  };
  // An area holds 2022 data bytes: the 320x240 area's data start at 1024 + 26
  // and must end before the 640x480 header at 3072.
  const row rows[] = {
      {"2101 bytes into 320x240", 320, 2101, false},
      {"one byte more than 320x240 holds", 320, 2023, false},
      {"320x240 filled exactly", 320, 2022, true},
      {"one byte more than 640x480 is given", 640, 2023, false},
      {"65535 bytes into 640x480 (would wrap onto 320x240)", 640, 65535, false},
      {"640x480 filled exactly", 640, 2022, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    attach();
    const std::string record = record_of_length(r.width, r.length);
    ASSERT_EQ(record.size(), r.length);
    const std::vector<uint8_t> eeprom_before = camera->eeprom();
    {
      std::unique_ptr<uvc_windows_camera> object = opened();
      const auto* data = reinterpret_cast<const uint8_t*>(record.data());
      const auto length = static_cast<uint16_t>(record.size());
      testing::internal::CaptureStdout();
      const int result = r.width == 320 ? object->set_calib_depth_320_240(data, length)
                                        : object->set_calib_depth_640_480(data, length);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(result, r.accepted ? 0 : -1);
      if (r.accepted) {
        EXPECT_EQ(out, "");
      } else {
        char line[256];
        std::snprintf(line, sizeof(line),
                      "calibration record of %zu bytes does not fit its area (0 to 2022 bytes); not written\n",
                      r.length);
        EXPECT_NE(out.find("vt3_error   uvc-base-camera.cpp"), std::string::npos) << out;
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(camera->eeprom(), eeprom_before) << "a refused record writes nothing";
      }
    }

    // The next camera object reads both areas afresh.
    std::unique_ptr<uvc_windows_camera> reopened = opened();
    const std::string& want320 = r.accepted && r.width == 320 ? record : factory320;
    const std::string& want640 = r.accepted && r.width == 640 ? record : factory640;
    EXPECT_EQ(reopened->calib_depth_320_240.SerializeAsString(), want320);
    EXPECT_EQ(reopened->calib_depth_640_480.SerializeAsString(), want640);
    EXPECT_GT(reopened->calib_depth_640_480.cameramatrix().fx(), 0.f);
  }
}

}  // namespace
