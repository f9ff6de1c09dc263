// The SDK's device query finds the second model's camera on the simulated
// USB bus: discovery lists the bus through the host layer's libusb table and
// the factory's UVC camera finds the same device there.
#include <memory>
#include <string>

#include "libvantrel3.h"
#include "osken_fixture.h"
#include "platform-factory.h"
#include "scoped_work_dir.h"
#include "sonixcam_sim.h"

namespace {

using namespace osken_test;
using namespace vt3;

TEST_F(OskenCamera, DeviceQueryFindsTheCameraWithItsTexts) {
  kvtest::ScopedWorkDir dir("vt3-osken");
  std::vector<uint8_t> serial = {'O', 'S', 'K', '0', '0', '4', '2', '#'};
  serial.resize(20, 0);
  script(0xC8, serial);
  script(0xC7, {1, 2, 3, 4, 7, 231, 2, 16});
  script(0xCB, {2, 0});

  uint16_t vid = 0, pid = 0;
  ASSERT_EQ(vt3::platform::enumerate_devices(vid, pid), 0);
  EXPECT_EQ(vid, 0x2207);
  EXPECT_EQ(pid, 0x0016);

  vt3_error error = VT3_ERROR_SUCCESS;
  std::unique_ptr<vt3::context> ctx(vt3_create_context(error));
  ASSERT_NE(ctx, nullptr);
  error = VT3_ERROR_INVALID_INSTANCE;
  vt3::device* device = ctx->query_device(error);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(error, VT3_ERROR_SUCCESS);
  EXPECT_EQ(std::string(vt3_get_device_info(device, VT3_CAMERA_INFO_PRODUCT_ID, error)), "0016");

  // The factory's camera for these ids finds and opens the same device, once
  // the context has let it go (one handle at a time claims its interfaces).
  ctx.reset();
  std::unique_ptr<platform::uvc_windows_camera> camera(
      dynamic_cast<platform::uvc_windows_camera*>(platform::create_platform(vid, pid)));
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->open_device(), 0);
  EXPECT_EQ(camera->get_serial_number(), "OSK0042");
  EXPECT_EQ(camera->get_firmware_version(), "v1.2.3.4_20230216");
  uint16_t type = 0;
  camera->get_device_type(type);
  EXPECT_EQ(type, 2);
}

TEST_F(OskenCamera, DiscoveryListsTheBusFirstThenAsksTheCaptureLibrary) {
  struct row {
    const char* what;
    uint16_t bus_vid, bus_pid;  // the one device on the simulated bus
    bool capture_camera;        // the first model's capture library sees a camera
    int result;
    uint16_t vid, pid;
  };
  const row rows[] = {
      {"second model on the bus", 0x2207, 0x0016, false, 0, 0x2207, 0x0016},
      {"the bus is listed first", 0x2207, 0x0016, true, 0, 0x2207, 0x0016},
      {"unsupported product, capture library camera", 0x2207, 0x0017, true, 0, 0x2222, 0x7777},
      {"unsupported product only", 0x2207, 0x0017, false, -1, 1, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    attach(uvcsim::CameraSpec());
    dev->vid = r.bus_vid;
    dev->pid = r.bus_pid;
    if (r.capture_camera) {
      sonixsim::camera_config config;
      config.kind = sonixsim::model::single;
      sonixsim::attach(config);
    } else {
      sonixsim::detach();
    }
    uint16_t vid = 1, pid = 2;
    EXPECT_EQ(platform::enumerate_devices(vid, pid), r.result);
    EXPECT_EQ(vid, r.vid);
    EXPECT_EQ(pid, r.pid);
  }
  sonixsim::detach();
}

}  // namespace
