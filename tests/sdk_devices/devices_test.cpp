// Camera discovery, the context's device query, device information, the
// calibration conversions and the first model's sensor options.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>

#include <kvcommon/byte_order.h>

#include "context.h"
#include "device.h"
#include "devices_test_util.h"
#include "fake_camera_object.h"
#include "libvantrel3.h"
#include "mirel/sensor-mirel.h"
#include "platform-factory.h"
#include "sensor.h"
#include "sonix-windows-camera.h"
#include "uvc-windows-camera.h"

namespace {

using namespace vt3;
using devices_test::scoped_workdir;

// Copies the float's bytes into an integer with memcpy, so the tests compare exact bit patterns
// instead of float values that rounding could make look equal.
uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

// --- discovery ----------------------------------------------------------------

TEST(Discovery, FirstSupportedDeviceInListOrderWins) {
  using list = std::vector<std::pair<uint16_t, uint16_t>>;
  // One case: the devices in enumeration order, whether a supported camera should be found, and
  // the ids it should report.
  struct row {
    list devices;
    bool found;
    uint16_t vid, pid;
  };
  // The cases cover an empty list, a list of only unsupported ids, and a supported id after
  // unsupported ones. Two cases have two supported ids, where the earlier one in the list wins
  // whichever model it is. The last case is 0x2207:0x0017, which is not supported here even though
  // the factory makes a UVC camera for it.
  const row rows[] = {
      {{}, false, 0, 0},
      {{{0x1d6b, 0x0002}, {0x2222, 0x8888}}, false, 0, 0},
      {{{0x1d6b, 0x0002}, {0x2222, 0x8888}, {0x2222, 0x6666}}, true, 0x2222, 0x6666},
      {{{0x2222, 0x7777}, {0x2207, 0x0016}}, true, 0x2222, 0x7777},
      {{{0x2207, 0x0016}, {0x2222, 0x6666}}, true, 0x2207, 0x0016},
      {{{0x2207, 0x0017}}, false, 0, 0},
  };
  for (const row& r : rows) {
    // Sentinel values show that the outputs are written only when a camera is found.
    uint16_t vid = 0xAAAA, pid = 0xBBBB;
    EXPECT_EQ(platform::first_supported_camera(r.devices, vid, pid), r.found);
    EXPECT_EQ(vid, r.found ? r.vid : 0xAAAA);
    EXPECT_EQ(pid, r.found ? r.pid : 0xBBBB);
  }
}

TEST(Discovery, CapturedCameraIsFoundAndItsModelTold) {
  // With the simulated single-frequency camera attached, enumeration returns 0 and reports that
  // camera's ids.
  sonixsim::attach(devices_test::camera(sonixsim::model::single));
  uint16_t vid = 0, pid = 0;
  ASSERT_EQ(platform::enumerate_devices(vid, pid), 0);
  EXPECT_EQ(vid, 0x2222);
  EXPECT_EQ(pid, 0x7777);
  EXPECT_FALSE(sonixsim::is_open());  // the probe leaves the camera closed

  // Reattaching the dual model changes the reported product id, so each call enumerates again
  // instead of keeping the earlier answer.
  sonixsim::attach(devices_test::camera(sonixsim::model::dual));
  ASSERT_EQ(platform::enumerate_devices(vid, pid), 0);
  EXPECT_EQ(pid, 0x6666);

  sonixsim::detach();
  // Nonzero starting values show that a failed enumeration (-1) leaves both outputs untouched.
  vid = 1;
  pid = 2;
  EXPECT_EQ(platform::enumerate_devices(vid, pid), -1);
  EXPECT_EQ(vid, 1);
  EXPECT_EQ(pid, 2);
}

TEST(Discovery, FactoryMakesTheCameraClassOfTheVendor) {
  sonixsim::attach(devices_test::camera(sonixsim::model::single));
  platform::platform_interface* cam = platform::create_platform(0x2222, 0x7777);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->vid, 0x2222);
  EXPECT_EQ(cam->pid, 0x7777);
  // The dynamic_cast checks that the vendor id picked the concrete camera class, not just that
  // some object was made.
  auto* sonix = dynamic_cast<platform::sonix_windows_camera*>(cam);
  EXPECT_NE(sonix, nullptr);
  delete sonix;
  // A vendor id the factory does not know gives nullptr, even with a product id that is valid
  // under another vendor.
  EXPECT_EQ(platform::create_platform(0x1234, 0x0016), nullptr);
  // The second model's UVC camera; the product id is only handed on.
  platform::platform_interface* uvc = platform::create_platform(0x2207, 0x0017);
  ASSERT_NE(uvc, nullptr);
  EXPECT_EQ(uvc->vid, 0x2207);
  EXPECT_EQ(uvc->pid, 0x0017);
  // The product id 0x0017 selects the UVC camera class, and the vid and pid are stored as given.
  auto* uvc_camera = dynamic_cast<platform::uvc_windows_camera*>(uvc);
  EXPECT_NE(uvc_camera, nullptr);
  delete uvc_camera;
  sonixsim::detach();
}

// --- context -------------------------------------------------------------------

// What the context makes of a camera object's ids: the model's device
// information for a supported camera, else the code that says which id is
// wrong.
TEST(Context, CameraIdsGiveTheModelOrTheWrongId) {
  // One case: the camera object's ids, the code check_camera_ids must return, and the model the
  // device information reports.
  struct row {
    uint16_t vid, pid;
    vt3_error error;
    int model;  // get_camera_model of the device information; -1: none made
  };
  // Supported pairs give model 0 (0x2207:0x0016) or model 1 (both 0x2222 products). A known vendor
  // with any other product gives INVALID_PID, including 0x0017, which the factory does accept. An
  // unknown vendor gives INVALID_VID.
  const row rows[] = {
      {0x2207, 0x0016, VT3_ERROR_SUCCESS, 0},     {0x2222, 0x6666, VT3_ERROR_SUCCESS, 1},
      {0x2222, 0x7777, VT3_ERROR_SUCCESS, 1},     {0x2207, 0x0017, VT3_ERROR_INVALID_PID, -1},
      {0x2222, 0x8888, VT3_ERROR_INVALID_PID, -1}, {0x2222, 0x0016, VT3_ERROR_INVALID_PID, -1},
      {0x1234, 0x0016, VT3_ERROR_INVALID_VID, -1}, {0x0000, 0x0000, VT3_ERROR_INVALID_VID, -1},
  };
  for (const row& r : rows) {
    const platform::usb_camera* known = platform::find_usb_camera(r.vid, r.pid);
    // find_usb_camera is used only to label the failure trace with the table's name for the ids,
    // or "-" when the pair is unknown.
    SCOPED_TRACE(testing::Message() << std::hex << r.vid << ":" << r.pid << " " << (known ? known->name : "-"));
    EXPECT_EQ(check_camera_ids(r.vid, r.pid), r.error);
    // is_supported_camera must agree with check_camera_ids exactly, true only when the code is
    // success.
    EXPECT_EQ(platform::is_supported_camera(r.vid, r.pid), r.error == VT3_ERROR_SUCCESS);
    vt3test::fake_camera_object cam;
    cam.vid = r.vid;
    cam.pid = r.pid;
    // make_device_info returns nullptr for an unsupported pair; the unique_ptr owns whatever it
    // returns.
    std::unique_ptr<device_info_impl> info(make_device_info(&cam));
    vt3_error error = VT3_ERROR_SUCCESS;
    // -1 stands in for "no device information", so one column covers both outcomes.
    EXPECT_EQ(info != nullptr ? info->get_camera_model(error) : -1, r.model);
    if (info != nullptr) {
      EXPECT_EQ(info->get_device(error), nullptr);  // made only when asked for
    }
    // Building device information must never open the camera; opening waits until a device is
    // created.
    EXPECT_EQ(cam.opens, 0);
  }
}

TEST(Context, NoCameraAndUnopenableCamera) {
  scoped_workdir dir;
  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<context> ctx(vt3_create_context(error));
  // The simulated camera is detached first, so the query sees no device at all.
  sonixsim::detach();
  EXPECT_EQ(ctx->query_device(error), nullptr);
  EXPECT_EQ(error, VT3_ERROR_DEVICE_NOT_FOUND);
  // After a failed query there is no device information either; it exists only after a query
  // succeeds.
  EXPECT_EQ(ctx->get_device_info(error), nullptr);

  sonixsim::attach(devices_test::camera(sonixsim::model::dual));
  sonixsim::fault_config faults;
  // The fault makes the camera's open fail, which the query reports as OPEN_FAILED rather than
  // DEVICE_NOT_FOUND.
  faults.open_fails = true;
  sonixsim::set_faults(faults);
  // Resetting the error ensures the expected code comes from this query and not from the previous
  // one.
  error = VT3_ERROR_SUCCESS;
  EXPECT_EQ(ctx->query_device(error), nullptr);
  EXPECT_EQ(error, VT3_ERROR_OPEN_FAILED);
  EXPECT_EQ(ctx->get_device_info(error), nullptr);
  sonixsim::detach();
}

// Reaches the platform camera behind a public device through device_impl. It returns nullptr for
// any other device class and is used to compare the firmware text with what the camera itself
// reports.
platform::platform_interface* info_camera(device* dev) {
  auto* impl = dynamic_cast<device_impl*>(dev);
  return impl != nullptr ? impl->platform : nullptr;
}

// One model's expected values: the simulated camera to attach, its texts, the sensor device type,
// and its depth widths in order; the heights are three quarters of each width.
struct model_case {
  sonixsim::model kind;
  const char* name;
  const char* pid;
  const char* firmware;
  const char* serial;
  int device_type;
  std::vector<int> depth_widths;
};

class DeviceOfModel : public ::testing::TestWithParam<model_case> {};

TEST_P(DeviceOfModel, TextsStreamsAndFormats) {
  scoped_workdir dir;
  const model_case& m = GetParam();
  sonixsim::attach(devices_test::camera(m.kind));
  // The error starts at a non-success value, so the later check proves that the query itself sets
  // success.
  vt3_error error = VT3_ERROR_INVALID_INSTANCE;
  std::unique_ptr<context> ctx(vt3_create_context(error));
  device* dev = ctx->query_device(error);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  device_info* info = ctx->get_device_info(error);
  ASSERT_NE(info, nullptr);
  // The device information hands back the same device pointer the query returned, not a second
  // device.
  EXPECT_EQ(info->get_device(error), dev);
  EXPECT_EQ(info->get_camera_model(error), 1);
  EXPECT_EQ(dev->get_camera_model(error), 1);
  EXPECT_EQ(dev->reserved_query(error), nullptr);

  EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_NAME, error), m.name);
  EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_SERIAL_NUMBER, error), m.serial);
  EXPECT_EQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_FIRMWARE_VERSION, error),
            info_camera(dev)->get_firmware_version());
  std::string version;
  // The expected reconstruction version is asked from the library's instance directly, so the test
  // does not fix its text.
  kvapi::Reconstruction::CreateInstance()->GetVersion(version);
  EXPECT_EQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_RECONSTRUCTION_VERSION, error), version);
  EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_RECOMMENDED_FIRMWARE_VERSION, error), m.firmware);
  EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_RECOMMENDED_RECONSTRUCTION_VERSION, error),
               "v1.7.2.0_202302161730");
  EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_PRODUCT_ID, error), m.pid);
  // Info ids outside the enum, 7 and -1, both answer "NONE" instead of failing.
  EXPECT_STREQ(vt3_get_device_info(dev, static_cast<vt3_camera_info>(7), error), "NONE");
  EXPECT_STREQ(vt3_get_device_info(dev, static_cast<vt3_camera_info>(-1), error), "NONE");

  // This model reports only depth and infrared; RGB and RAW have no formats.
  EXPECT_EQ(dev->get_support_streams(error), (std::vector<vt3_stream>{VT3_STREAM_DEPTH, VT3_STREAM_IR}));
  EXPECT_TRUE(dev->get_support_formats(VT3_STREAM_RGB, error).empty());
  EXPECT_TRUE(dev->get_support_formats(VT3_STREAM_RAW, error).empty());
  const auto depth = dev->get_support_formats(VT3_STREAM_DEPTH, error);
  ASSERT_EQ(depth.size(), m.depth_widths.size());
  for (size_t i = 0; i < depth.size(); ++i) {
    EXPECT_EQ(depth[i].stream, VT3_STREAM_DEPTH);
    EXPECT_EQ(depth[i].width, m.depth_widths[i]);
    // For example, width 320 gives height 240 and width 640 gives height 480.
    EXPECT_EQ(depth[i].height, m.depth_widths[i] * 3 / 4);
  }
  const auto all = dev->get_all_support_formats(error);
  // The full list is the depth formats followed by an equal number of infrared formats, with
  // infrared last.
  ASSERT_EQ(all.size(), 2 * depth.size());
  EXPECT_EQ(all.back().stream, VT3_STREAM_IR);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);

  sensor* s = dev->get_sensor(error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->get_device_type(), m.device_type);
  EXPECT_NE(s->get_process_engine(), nullptr);
  EXPECT_TRUE(sonixsim::is_open());

  // A second query replaces the device information.
  device* again = ctx->query_device(error);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(vt3_get_device_info(again, VT3_CAMERA_INFO_PRODUCT_ID, error), m.pid);
  ctx.reset();
  sonixsim::detach();
}

// The dual model expects depth widths 320 and 640 and device type 2; the single model expects
// width 320 only and device type 1.
INSTANTIATE_TEST_SUITE_P(
    Models, DeviceOfModel,
    ::testing::Values(model_case{sonixsim::model::dual, "Vantrel Mirel DUAL-FREQ", "6666", "2108200201",
                                 "MRLD20260001", 2, {320, 640}},
                      model_case{sonixsim::model::single, "Vantrel Mirel SINGLE-FREQ", "7777", "2109270201",
                                 "MRLS20260001", 1, {320}}));

// The second model's tables and texts, with its sensor, on a camera object
// that answers each device type.
TEST(DeviceTexts, SecondModelTablesAndTexts) {
  // One case: the device type the fake camera answers with and the name expected for it. Types 0
  // and 7 are unknown and give "NONE".
  struct row {
    uint16_t type;
    const char* name;
  };
  const row rows[] = {{1, "Vantrel Osken SINGLE-FREQ"}, {2, "Vantrel Osken DUAL-FREQ"}, {0, "NONE"}, {7, "NONE"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.type);
    vt3test::fake_camera_object cam;
    cam.vid = 0x2207;
    cam.pid = 0x0016;
    cam.device_type = r.type;
    vt3_error error = VT3_ERROR_SUCCESS;
    {
      info_osken info(&cam);
      // No device exists until create_device is called, and creating it opens the camera exactly
      // once.
      EXPECT_EQ(info.get_device(error), nullptr);
      device* dev = info.create_device();
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(info.get_device(error), dev);
      EXPECT_EQ(cam.opens, 1);
      EXPECT_EQ(info.get_camera_model(error), 0);
      EXPECT_EQ(dev->get_camera_model(error), 0);
      // The second model adds RGB to depth and infrared.
      EXPECT_EQ(dev->get_support_streams(error),
                (std::vector<vt3_stream>{VT3_STREAM_DEPTH, VT3_STREAM_IR, VT3_STREAM_RGB}));
      const auto rgb = dev->get_support_formats(VT3_STREAM_RGB, error);
      ASSERT_EQ(rgb.size(), 2u);
      EXPECT_EQ(rgb[0].width, 960);
      EXPECT_EQ(rgb[0].height, 540);
      EXPECT_EQ(rgb[1].width, 1920);
      EXPECT_EQ(rgb[1].height, 1080);
      EXPECT_EQ(dev->get_support_formats(VT3_STREAM_DEPTH, error).size(), 2u);
      EXPECT_TRUE(dev->get_support_formats(VT3_STREAM_RAW, error).empty());
      const auto all = dev->get_all_support_formats(error);
      // Six formats: two each for depth, infrared and RGB, in that order, so the stream changes at
      // indices 2 and 4.
      ASSERT_EQ(all.size(), 6u);
      EXPECT_EQ(all[0].stream, VT3_STREAM_DEPTH);
      EXPECT_EQ(all[2].stream, VT3_STREAM_IR);
      EXPECT_EQ(all[4].stream, VT3_STREAM_RGB);
      EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_PRODUCT_ID, error), "0016");
      EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_RECOMMENDED_FIRMWARE_VERSION, error), "v0.10");
      EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_NAME, error), r.name);
      EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_SERIAL_NUMBER, error), "AB12");
      EXPECT_STREQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_FIRMWARE_VERSION, error), "v1.2.3.4_20230216");
      std::string version;
      kvapi::Reconstruction::CreateInstance()->GetVersion(version);
      EXPECT_EQ(vt3_get_device_info(dev, VT3_CAMERA_INFO_RECONSTRUCTION_VERSION, error), version);
      sensor* s = dev->get_sensor(error);
      ASSERT_NE(s, nullptr);
      // The sensor reports the camera's device type unchanged, even for the unknown types 0 and 7.
      EXPECT_EQ(s->get_device_type(), r.type);
      EXPECT_NE(s->get_process_engine(), nullptr);
    }
    // No call in the block set an error, not even for the unknown device types.
    EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  }
}

TEST(DeviceTexts, ProductIdIsFourUpperCaseDigits) {
  // The product id is written as four upper-case hex digits with leading zeros: 0x16 gives "0016"
  // and 0xabcd gives "ABCD".
  EXPECT_EQ(product_id_text(0x16), "0016");
  EXPECT_EQ(product_id_text(0xabcd), "ABCD");
  EXPECT_EQ(product_id_text(0), "0000");
}

// --- conversions ---------------------------------------------------------------

TEST(Conversions, CalibrationRecordFromParamentsCalib) {
  ParamentsCalib calib;
  calib.mutable_cameramatrix()->set_fx(280.5f);
  calib.mutable_cameramatrix()->set_fy(281.5f);
  calib.mutable_cameramatrix()->set_cx(159.5f);
  calib.mutable_cameramatrix()->set_cy(119.25f);
  calib.mutable_distcoeffs()->set_k1(0.1f);
  calib.mutable_distcoeffs()->set_k3(-0.3f);
  calib.set_globaloffset80(-35);
  calib.set_serialnumber("MRLD1");
  // 300 values from -100 to 199. The record keeps the first 128, so entry 127 is 127 - 100 = 27
  // and entry 128 stays 0.
  for (int i = 0; i < 300; ++i) calib.add_wigglingerror80(i - 100);
  for (int i = 0; i < 20; ++i) calib.add_wigglingerror100(i);
  for (int i = 0; i < 8; ++i) calib.add_fitting80(1.0f + i);  // two more than the record holds
  for (int i = 0; i < 8; ++i) calib.add_otheroffset1(2.0f + i);  // one short of a colour block
  // 300 values, capped at 256 in the record; entry 255 is 0.5 x 255 = 127.5.
  for (int i = 0; i < 300; ++i) calib.add_otheroffset4(0.5f * i);
  calib.add_otheroffset3(7.0f);

  kvapi::CalibrationRecord r;
  fill_calibration_record(calib, r);
  // Both frequencies are fixed by the conversion; the calibration does not carry them.
  EXPECT_EQ(r.frequency1, 80000000);
  EXPECT_EQ(r.frequency2, 100000000);
  EXPECT_EQ(r.serialNumber, "MRLD1");
  EXPECT_EQ(r.depth.fx, 280.5f);
  EXPECT_EQ(r.depth.cy, 119.25f);
  EXPECT_EQ(r.depth.k1, 0.1f);
  EXPECT_EQ(r.depth.k3, -0.3f);
  // Depth width stays 0 because the calibration message has no image size.
  EXPECT_EQ(r.depth.width, 0);
  EXPECT_EQ(r.globalOffset80, -35.0f);
  EXPECT_EQ(r.wigglingError80Count, 128);
  EXPECT_EQ(r.wigglingError80[127], 27.0f);
  EXPECT_EQ(r.wigglingError80[128], 0.0f);
  EXPECT_EQ(float_bits(r.wigglingStep), 0x3CA3D70Au);
  EXPECT_EQ(r.wigglingError100Count, 20);
  EXPECT_EQ(r.fitting80[5], 6.0f);
  // With only eight otheroffset1 values, the colour block is left zeroed.
  EXPECT_EQ(r.color.fx, 0.0f);
  EXPECT_EQ(r.color.k3, 0.0f);
  EXPECT_EQ(r.otherOffset4Count, 256);
  EXPECT_EQ(r.otherOffset4[255], 127.5f);
  EXPECT_EQ(r.otherOffset3[0], 7.0f);
  // An empty repeated field gives a count of 0.
  EXPECT_EQ(r.otherOffset5Count, 0);

  ParamentsCalib small;
  for (int i = 0; i < 20; ++i) small.add_wigglingerror80(i);
  // Nine values 1 to 9 fill the colour block in order. The first value becomes fx, the fourth cy,
  // the fifth k1 and the ninth k3.
  for (int i = 0; i < 9; ++i) small.add_otheroffset1(1.0f + i);
  kvapi::CalibrationRecord s;
  fill_calibration_record(small, s);
  EXPECT_EQ(float_bits(s.wigglingStep), 0x3C23D70Au);
  EXPECT_EQ(s.color.fx, 1.0f);
  EXPECT_EQ(s.color.cy, 4.0f);
  EXPECT_EQ(s.color.k1, 5.0f);
  EXPECT_EQ(s.color.k3, 9.0f);

  // The size comes from the arguments, the camera matrix from the calibration, coeffs[0] from k1
  // and coeffs[4] from k3.
  const vt3_intrinsics in = intrinsics_from_calib(320, 240, calib);
  EXPECT_EQ(in.width, 320);
  EXPECT_EQ(in.height, 240);
  EXPECT_EQ(in.fx, 280.5f);
  EXPECT_EQ(in.fy, 281.5f);
  EXPECT_EQ(in.ppx, 159.5f);
  EXPECT_EQ(in.ppy, 119.25f);
  EXPECT_EQ(in.coeffs[0], 0.1f);
  EXPECT_EQ(in.coeffs[4], -0.3f);
}

TEST(Conversions, SamplesPhaseIdsAndFlipModes) {
  const uint8_t packed[] = {0xFF, 0x03, 0x80, 0x02, 0x00, 0xFC, 0x01, 0xFF};
  uint16_t out[4];
  // Four samples are unpacked from the fixed packed buffer and checked against fixed expected
  // values.
  unpack_samples(packed, 4, out);
  EXPECT_EQ(out[0], 1023);
  EXPECT_EQ(out[1], 514);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 7);
  // Only the four listed ids map to sub-images 0 to 3; any other id, such as 17 or 0x0300, gives
  // -1.
  EXPECT_EQ(phase_subimage(16), 0);
  EXPECT_EQ(phase_subimage(27), 1);
  EXPECT_EQ(phase_subimage(272), 2);
  EXPECT_EQ(phase_subimage(283), 3);
  EXPECT_EQ(phase_subimage(17), -1);
  EXPECT_EQ(phase_subimage(0x0300), -1);
  // Bit 0 of the flags selects a horizontal flip and bit 1 a vertical one, so 3 gives both.
  EXPECT_EQ(flip_mode_of_flags(0), kvapi::FLIP_NONE);
  EXPECT_EQ(flip_mode_of_flags(1), kvapi::FLIP_HORIZONTAL);
  EXPECT_EQ(flip_mode_of_flags(2), kvapi::FLIP_VERTICAL);
  EXPECT_EQ(flip_mode_of_flags(3), kvapi::FLIP_BOTH);
}

// --- options -------------------------------------------------------------------

class MirelOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // With OpenCV's thread count set to 0, its parallel loops run on the calling thread.
    cv::setNumThreads(0);
    // The platform's sleep hook is replaced for the test; TearDown sets it back to nullptr.
    platform::set_sleep_hook(&devices_test::instant_sleep);
    // The camera is attached before the context is made, so the query in the next lines finds it.
    sonixsim::attach(devices_test::camera(kind));
    ctx.reset(vt3_create_context(error));
    dev = ctx->query_device(error);
    ASSERT_NE(dev, nullptr);
    // The cast to sensor_mirel exposes the mode size, exposure scale and held-back frame count the
    // tests inspect.
    s = dynamic_cast<sensor_mirel*>(dev->get_sensor(error));
    ASSERT_NE(s, nullptr);
  }
  void TearDown() override {
    vt3_error e = VT3_ERROR_SUCCESS;
    // s is null if SetUp stopped early, so the sensor is stopped only when it exists; the context
    // is released before the camera is detached.
    if (s != nullptr) s->stop(e);
    ctx.reset();
    sonixsim::detach();
    platform::set_sleep_hook(nullptr);
  }
  // Starts depth and infrared at a size through a pipeline.
  void start_at(int width, int height) {
    std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
    cfg->enable_stream(VT3_STREAM_DEPTH, width, height, error);
    cfg->enable_stream(VT3_STREAM_IR, width, height, error);
    pipe = vt3_create_pipeline(ctx.get(), error);
    ASSERT_NE(pipe, nullptr);
    pipe->start(cfg.get(), error);
  }
  // Flips are refused while a calibration download runs.
  void wait_for_downloads() {
    // Busy-polls every 2 ms for up to 60 seconds. The assertion after the loop fails the test
    // instead of letting it hang when a download never ends.
    auto* cam = dynamic_cast<platform::sonix_windows_camera*>(s->platform);
    ASSERT_NE(cam, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cam->calib_download_busy() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(cam->calib_download_busy());
  }
  // Collects, in bus order, the values of 2-byte writes to slave 0x10 at register 0x0202, read as
  // big-endian words. This is the register the tests compare with exposure.
  std::vector<uint16_t> exposure_writes() {
    std::vector<uint16_t> values;
    for (const auto& t : sonixsim::bus_log()) {
      if (t.write && t.slave == 0x10 && t.address == 0x0202 && t.data.size() == 2) {
        values.push_back(kvcommon::load_be16(t.data.data()));
      }
    }
    return values;
  }

  // SetUp attaches this model.
  sonixsim::model kind = sonixsim::model::dual;
  scoped_workdir dir;
  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<context> ctx;
  device* dev = nullptr;
  pipeline* pipe = nullptr;
  sensor_mirel* s = nullptr;
};

TEST_F(MirelOptions, RangesAndUnsupportedIds) {
  // Both outputs start at 1, so the checks show that 0 was actually written.
  uint16_t max = 1, min = 1;
  error = VT3_ERROR_SUCCESS;
  EXPECT_EQ(s->get_option_range(VT3_OPTION_EXPOSURE_RANGE, &max, &min, error), 0);
  EXPECT_EQ(max, 3000);
  EXPECT_EQ(min, 0);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  // The range is given as maximum then minimum and reads back in that order. The library's
  // GetDistanceRange reports the same 500 to 3000 range, so setting the range reaches the library.
  EXPECT_EQ(s->set_option_range(VT3_OPTION_DISTANCE_RANGE, 3000, 500), 0);
  EXPECT_EQ(s->get_option_range(VT3_OPTION_DISTANCE_RANGE, &max, &min, error), 0);
  EXPECT_EQ(max, 3000);
  EXPECT_EQ(min, 500);
  int lib_min = 0, lib_max = 0;
  kvapi::Reconstruction::CreateInstance()->GetDistanceRange(&lib_min, &lib_max);
  EXPECT_EQ(lib_min, 500);
  EXPECT_EQ(lib_max, 3000);
  // An unknown id passed to set_option_range is accepted with 0.
  EXPECT_EQ(s->set_option_range(static_cast<vt3_option>(9), 1, 2), 0);
  EXPECT_EQ(s->set_option_range(VT3_OPTION_AUX_RANGE, 10, 20), 0);  // stored unchecked
  EXPECT_EQ(s->get_option_range(VT3_OPTION_AUX_RANGE, &max, &min, error), 0);
  EXPECT_EQ(max, 10);
  // The aux range reads back exactly as stored, with the minimum above the maximum.
  EXPECT_EQ(min, 20);

  // Unsupported ids: VT3_ERROR_NOT_IMPLEMENTED and -1, nothing written.
  struct row {
    int which;  // 0 get_option_range, 1 get_option, 2 set_option
    int id;
  };
  // Each pair names the call and the option id that must be refused.
  const row rows[] = {{0, 0}, {0, 4}, {0, 9}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 6}, {1, 7}, {1, 9},
                      {2, 1}, {2, 2}, {2, 3}, {2, 9}, {2, 200}};
  for (const row& r : rows) {
    vt3_error e = VT3_ERROR_SUCCESS;
    // 77 marks "not written"; the range call is given the same variable for both outputs.
    uint16_t value = 77;
    int result = 0;
    const auto id = static_cast<vt3_option>(r.id);
    if (r.which == 0) result = s->get_option_range(id, &value, &value, e);
    if (r.which == 1) result = s->get_option(id, &value, e);
    if (r.which == 2) result = s->set_option(id, 5, e);
    EXPECT_EQ(result, -1) << r.which << " " << r.id;
    EXPECT_EQ(e, VT3_ERROR_NOT_IMPLEMENTED) << r.which << " " << r.id;
    EXPECT_EQ(value, 77);
  }

  // The depth filter switch reaches the library and reads back.
  uint16_t on = 9;
  EXPECT_EQ(s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 0, error), 0);
  EXPECT_EQ(s->get_option(VT3_OPTION_DEPTH_IMAGE_FILTER, &on, error), 0);
  EXPECT_EQ(on, 0);
  // Any nonzero value turns the filter on, and it reads back as 1.
  EXPECT_EQ(s->set_option(VT3_OPTION_DEPTH_IMAGE_FILTER, 3, error), 0);
  EXPECT_EQ(s->get_option(VT3_OPTION_DEPTH_IMAGE_FILTER, &on, error), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(s->reserved_option_query(), false);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

TEST_F(MirelOptions, ExposureScaleAndLimitsFollowTheMode) {
  // Before a start: checked against 3000, stored in the camera object.
  EXPECT_EQ(s->set_option(VT3_OPTION_EXPOSURE, 3001, error), -1);
  // The refused 3001 left the stored exposure at 3000.
  EXPECT_EQ(s->platform->exposure, 3000);
  EXPECT_EQ(s->set_option(VT3_OPTION_EXPOSURE, 500, error), 0);
  EXPECT_EQ(s->platform->exposure, 500);
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 500);  // scale 1 before a start

  start_at(640, 480);
  // Streams at 640x480 run the sensor in a mode twice that size, 1280x960.
  EXPECT_EQ(s->mode_width.load(), 1280u);
  EXPECT_EQ(s->mode_height.load(), 960u);
  EXPECT_EQ(float_bits(s->exposure_scale), 0x42803483u);
  uint16_t max = 0, min = 1;
  EXPECT_EQ(s->get_option_range(VT3_OPTION_EXPOSURE_RANGE, &max, &min, error), 0);
  // In this mode the exposure limit drops from 3000 to 1800.
  EXPECT_EQ(max, 1800);
  EXPECT_EQ(min, 0);
  // The stored 500 was re-applied at start: 500 / 64.10256 = 7.8 -> 7.
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 7);

  error = VT3_ERROR_SUCCESS;
  // Out of range gives -1, but the error stays success and the stored exposure stays 500.
  EXPECT_EQ(s->set_option(VT3_OPTION_EXPOSURE, 1801, error), -1);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  EXPECT_EQ(s->platform->exposure, 500);
  EXPECT_EQ(s->set_option(VT3_OPTION_EXPOSURE, 1800, error), 0);
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 28);  // 1800 / 64.10256 = 28.08
  uint16_t value = 0;
  EXPECT_EQ(s->get_option(VT3_OPTION_EXPOSURE, &value, error), 0);
  // Reading back gives register x scale, so it can differ from the value that was set.
  EXPECT_EQ(value, 1794);  // 28 x 64.10256 = 1794.87, truncated

  // A vertical flip in the 1280-wide mode: exposure 100 / scale = 1 while the
  // flip changes, then the saved value; three depth frames are held back.
  wait_for_downloads();
  // The bus log is cleared so that only the two flips' writes are seen.
  sonixsim::clear_bus_log();
  EXPECT_EQ(s->set_option(VT3_OPTION_FLIP_HORIZONTAL, 1, error), 0);
  EXPECT_EQ(s->set_option(VT3_OPTION_FLIP_VERTICAL, 1, error), 0);
  // Each flip writes a short exposure and then restores 28. The horizontal flip writes 15 (1000 /
  // 64.10256 = 15.6) and the vertical flip writes 1 (100 / 64.10256 = 1.56).
  EXPECT_EQ(exposure_writes(), (std::vector<uint16_t>{15, 28, 1, 28}));  // 1000 / scale, 100 / scale
  // Both flips are on, so both flag bits are set.
  EXPECT_EQ(s->platform->get_flip_ver_hor_flag(), 3);
  // Up to three frames are held back; frames that arrived after the flip may already have used
  // some of them.
  EXPECT_LE(s->flip_skip.load(), 3);

  // Restart at 320x240: the other limits and scale; 1800 is now out of range.
  start_at(320, 240);
  // The 320x240 streams run in a 640-wide mode, so the exposure limit becomes 580.
  EXPECT_EQ(s->mode_width.load(), 640u);
  EXPECT_EQ(float_bits(s->exposure_scale), 0x4222CCD7u);
  EXPECT_EQ(s->get_option_range(VT3_OPTION_EXPOSURE_RANGE, &max, &min, error), 0);
  EXPECT_EQ(max, 580);
  // The 320x240 download ends by writing its own exposure (32): set after it.
  wait_for_downloads();
  EXPECT_EQ(s->set_option(VT3_OPTION_EXPOSURE, 580, error), 0);
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 14);  // 580 / 40.700039 = 14.25
  sonixsim::clear_bus_log();
  EXPECT_EQ(s->set_option(VT3_OPTION_FLIP_VERTICAL, 0, error), 0);
  EXPECT_TRUE(exposure_writes().empty());  // no exposure steps outside the 1280-wide mode
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
}

TEST_F(MirelOptions, ExposureIsFreeWhileAFlipWaitsForTheLibrary) {
  // A flip tells the library its new mode last, through the engine's lock,
  // which a point cloud or a registration on another thread holds while it
  // computes. By then the flip is done with the exposure: reading it does
  // not wait for the library.
  std::unique_lock<std::mutex> library_busy(s->engine()->mutex);
  std::thread flip([this] {
    vt3_error e = VT3_ERROR_SUCCESS;
    s->set_option(VT3_OPTION_FLIP_HORIZONTAL, 1, e);
  });
  // The held-back frames are counted right before the library is told.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 seconds until the flip has counted its held-back frames, which means it is
  // waiting on the library.
  while (s->flip_skip.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto read = std::async(std::launch::async, [this] {
    vt3_error e = VT3_ERROR_SUCCESS;
    uint16_t value = 0;
    return s->get_option(VT3_OPTION_EXPOSURE, &value, e);
  });
  // The read is given 5 seconds. The mutex is released afterwards either way, so the flip thread
  // can finish and join cannot deadlock.
  const bool returned = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  library_busy.unlock();
  flip.join();
  // Nothing consumed the held-back frames, so all three remain.
  EXPECT_EQ(s->flip_skip.load(), 3);
  EXPECT_TRUE(returned) << "the exposure read waited for the library";
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(s->platform->get_flip_ver_hor_flag(), 1);
}

// Bus transfers the capture library reports as failed: each operation that
// made one says so (-1) and leaves the caller's value and error as they were;
// an upload gives up at its first failed write.
TEST_F(MirelOptions, FailedBusTransfersAreReportedAndLeaveTheOutputs) {
  // A 40-byte calibration record and a 20-byte serial that starts "SN#" with the rest zero.
  const std::vector<uint8_t> record(40, 0x5A);
  uint8_t serial[20] = {'S', 'N', '#'};
  struct row {
    const char* what;
    std::function<int(uint16_t& value, vt3_error& e)> call;
    bool reads;  // fails with the reads, else with the writes
    // One write is tried before giving up for each writing row; the read row tries none.
    std::size_t writes_when_failing;  // writes tried before it gives up
  };
  const row rows[] = {
      {"get_option exposure", [&](uint16_t& v, vt3_error& e) { return s->get_option(VT3_OPTION_EXPOSURE, &v, e); },
       true, 0},
      {"set_option exposure", [&](uint16_t&, vt3_error& e) { return s->set_option(VT3_OPTION_EXPOSURE, 500, e); },
       false, 1},
      {"set_option flip vertical",
       [&](uint16_t&, vt3_error& e) { return s->set_option(VT3_OPTION_FLIP_VERTICAL, 1, e); }, false, 1},
      {"set_option flip horizontal",
       [&](uint16_t&, vt3_error& e) { return s->set_option(VT3_OPTION_FLIP_HORIZONTAL, 1, e); }, false, 1},
      {"set_calib_depth_320_240", [&](uint16_t&, vt3_error&) { return s->set_calib_depth_320_240(record.data(), 40); },
       false, 1},
      {"set_calib_depth_640_480", [&](uint16_t&, vt3_error&) { return s->set_calib_depth_640_480(record.data(), 40); },
       false, 1},
      {"set_serial_number", [&](uint16_t&, vt3_error&) { return s->set_serial_number(serial); }, false, 1},
  };
  sensor* public_sensor = dev->get_sensor(error);
  // The public sensor is the same object as the fixture's sensor_mirel.
  ASSERT_EQ(public_sensor, s);
  // Each row runs first against an answering bus and then against a failing one.
  for (bool failing : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (failing ? ", failing" : ", answered"));
      sonixsim::fault_config faults;
      // Only the transfer kind the row depends on is made to fail.
      faults.register_reads_fail = failing && r.reads;
      faults.register_writes_fail = failing && !r.reads;
      sonixsim::set_faults(faults);
      sonixsim::clear_bus_log();
      uint16_t value = 0xBEEF;
      // The error starts at a code none of these calls produce, so any change to it is caught.
      vt3_error e = VT3_ERROR_INVALID_FORMAT;  // no code of these calls
      // Anything the calls print is captured and thrown away.
      testing::internal::CaptureStdout();
      const int result = r.call(value, e);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(e, VT3_ERROR_INVALID_FORMAT);
      if (!failing) {
        EXPECT_EQ(result, 0);
        if (r.reads) {
          // A read that is answered must replace the 0xBEEF sentinel.
          EXPECT_NE(value, 0xBEEF);
        }
        continue;
      }
      EXPECT_EQ(result, -1);
      EXPECT_EQ(value, 0xBEEF);
      std::size_t writes = 0;
      // Only writes are counted; reads do not count toward the limit.
      for (const auto& t : sonixsim::bus_log()) writes += t.write ? 1 : 0;
      EXPECT_EQ(writes, r.writes_when_failing);
    }
  }
}

// A flip in the 1280-wide mode holds a short exposure and then restores the
// one it read; when that read fails, the exposure is left alone instead of
// being restored as 0 (which would darken the image).
TEST_F(MirelOptions, FlipLeavesAnUnreadableExposureAlone) {
  // Streams at 640x480 give the 1280-wide mode, where flips step the exposure.
  start_at(640, 480);
  wait_for_downloads();
  ASSERT_EQ(s->set_option(VT3_OPTION_EXPOSURE, 1800, error), 0);
  ASSERT_EQ(sonixsim::sensor_register(0x0202), 28);
  sonixsim::fault_config faults;
  // With register reads failing, the flip cannot learn the exposure it would have to restore.
  faults.register_reads_fail = true;
  sonixsim::set_faults(faults);
  sonixsim::clear_bus_log();
  // The flip still succeeds, writes no exposure at all, and the register keeps 28.
  EXPECT_EQ(s->set_option(VT3_OPTION_FLIP_VERTICAL, 1, error), 0);
  EXPECT_TRUE(exposure_writes().empty());
  EXPECT_EQ(sonixsim::sensor_register(0x0202), 28);
  EXPECT_EQ(s->platform->get_flip_ver_hor_flag(), 2);
}

// The camera gone while it streams: a new start of the pipeline reports
// VT3_ERROR_OPEN_FAILED, as for the second model, instead of success with a
// stream that sends nothing.
TEST_F(MirelOptions, AStartOnACameraThatIsGoneFails) {
  start_at(640, 480);
  ASSERT_EQ(error, VT3_ERROR_SUCCESS);
  // The simulated camera is previewing before it is detached mid-stream.
  ASSERT_TRUE(sonixsim::is_previewing());
  sonixsim::detach();
  std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  cfg->enable_stream(VT3_STREAM_IR, 640, 480, error);
  // The pipeline is stopped before the new start, so the start does not run against a pipeline
  // that is already started.
  pipe->stop(error);
  error = VT3_ERROR_SUCCESS;
  // Stdout is captured so the printed reason can be checked.
  testing::internal::CaptureStdout();
  pipe->start(cfg.get(), error);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, VT3_ERROR_OPEN_FAILED);
  EXPECT_NE(printed.find("the capture library does not start the preview"), std::string::npos) << printed;
  // The camera object is not left marked as streaming after the failed start.
  EXPECT_FALSE(s->platform->streaming);
}

TEST_F(MirelOptions, InconsistentSizesStartNothing) {
  std::unique_ptr<config> cfg(vt3_create_config(ctx.get(), error));
  cfg->enable_stream(VT3_STREAM_DEPTH, 640, 480, error);
  // Depth and infrared are asked for at different sizes.
  cfg->enable_stream(VT3_STREAM_IR, 320, 240, error);
  // The cast to config_impl lets the test call the sensor's start directly, with no pipeline.
  auto* own = dynamic_cast<config_impl*>(cfg.get());
  ASSERT_NE(own, nullptr);
  error = VT3_ERROR_SUCCESS;
  // The start is refused before anything runs: no preview, and the mode width stays 0.
  EXPECT_EQ(s->start(nullptr, own, error), -1);
  EXPECT_EQ(error, VT3_ERROR_INCONSISTENCY_RES);
  EXPECT_FALSE(sonixsim::is_previewing());
  EXPECT_EQ(s->mode_width.load(), 0u);
  s->stop(error);
}

}  // namespace
