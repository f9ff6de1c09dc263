// UVC host layer against the simulated bus: device search, descriptor tree,
// malformed descriptors, claiming and unit control requests.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <functional>
#include <thread>

#include "uvc.h"
#include "uvcdev/uvcdev_sim.h"

using uvcsim::Bus;
using uvcsim::Device;

namespace {

// Each test gets an empty simulated bus and a host context bound to that bus's libusb table; `dev`
// is the one device reference the fixture owns and drops in TearDown.
class UvcDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    Bus::get().reset();
    // SetUp binds the context to the simulator's table rather than the process-wide default, so no
    // real USB device is ever seen here.
    ASSERT_EQ(0, uvc_init_backend(&ctx, nullptr, Bus::backend()));
  }
  void TearDown() override {
    // A test that unrefs `dev` itself must null it first (as the first test does), or this second
    // unref would drop a reference the fixture no longer holds.
    if (dev) uvc_unref_device(dev);
    uvc_exit(ctx);
    Bus::get().reset();
  }
  // Builds a camera from the spec and puts it on the bus; the returned pointer lets a test change
  // ids, strings or failure switches before the search sees the device.
  std::shared_ptr<Device> add(const uvcsim::CameraSpec& spec = uvcsim::CameraSpec()) {
    auto d = uvcsim::make_camera(spec);
    Bus::get().add(d);
    return d;
  }
  int find_and_open(uvc_device_handle** devh) {
    // Stores the found device in the fixture's `dev`, so its reference is released in TearDown
    // even when the test never closes the handle.
    int r = uvc_find_device(ctx, &dev, 0x2207, 0x0016, nullptr);
    if (r != 0) return r;
    return uvc_open(dev, devh);
  }
  uvc_context* ctx = nullptr;
  uvc_device* dev = nullptr;
};

TEST_F(UvcDevice, FindsTheFirstMatchingDeviceAndBalancesReferences) {
  auto a = add();
  auto b = add();
  b->serial = "SECOND";
  auto other = add();
  other->vid = 0x1234;
  ASSERT_EQ(0, uvc_find_device(ctx, &dev, 0x2207, 0x0016, nullptr));
  // Devices `a` and `b` share the ids, and the one added first wins.
  EXPECT_EQ(reinterpret_cast<libusb_device*>(a.get()), dev->usb_dev);
  EXPECT_EQ(1, a->refcount);  // only the found device keeps a reference
  // `b` matched too, but the search keeps no reference to any device it passes over.
  EXPECT_EQ(0, b->refcount);
  uvc_unref_device(dev);
  EXPECT_EQ(0, a->refcount);

  // Zero ids act as wildcards, so here only the serial string picks the device.
  ASSERT_EQ(0, uvc_find_device(ctx, &dev, 0, 0, "SECOND"));
  EXPECT_EQ(reinterpret_cast<libusb_device*>(b.get()), dev->usb_dev);
  uvc_unref_device(dev);
  ASSERT_EQ(0, uvc_find_device(ctx, &dev, 0x1234, 0, nullptr));
  EXPECT_EQ(reinterpret_cast<libusb_device*>(other.get()), dev->usb_dev);
  uvc_unref_device(dev);
  // Cleared so TearDown does not unref a device whose reference is already gone.
  dev = nullptr;

  EXPECT_EQ(UVC_ERROR_NO_DEVICE, uvc_find_device(ctx, &dev, 0x2207, 0x0017, nullptr));
  EXPECT_EQ(UVC_ERROR_NO_DEVICE, uvc_find_device(ctx, &dev, 0x2207, 0x0016, "NOPE"));
  // A failed search leaves the out pointer untouched, and `dev` was nulled above.
  EXPECT_EQ(nullptr, dev);
  EXPECT_EQ(0, a->refcount);
  EXPECT_EQ(0, b->refcount);
}

TEST_F(UvcDevice, OnlyVideoStreamingDevicesCountWithOneVendorsExceptions) {
  struct Case {
    uint16_t vid, pid;
    uint8_t cls;
    bool found;
  } cases[] = {
      {0x2207, 0x0016, 14, true},  {0x2207, 0x0016, 255, false}, {0x199E, 0x8101, 255, true},
      {0x199E, 0x8102, 255, true}, {0x199E, 0x8103, 255, false}, {0x199E, 0x8204, 14, false},
      {0x199E, 0x8201, 14, false}, {0x199E, 0x8209, 14, true},
  };
  for (const Case& c : cases) {
    Bus::get().reset();
    auto d = add();
    d->vid = c.vid;
    d->pid = c.pid;
    // Interface 1 is the streaming interface; changing its class across all alternate settings
    // decides whether the device counts. Class 14 is the USB video class; the vendor 0x199E rows
    // show which products are found anyway with class 255 and which are refused even with class
    // 14.
    for (auto& alt : d->interfaces[1].alts) alt.cls = c.cls;
    uvc_device* found = nullptr;
    int r = uvc_find_device(ctx, &found, c.vid, c.pid, nullptr);
    EXPECT_EQ(c.found ? 0 : UVC_ERROR_NO_DEVICE, r) << std::hex << c.vid << ":" << c.pid;
    if (found) uvc_unref_device(found);
  }
}

TEST_F(UvcDevice, AnUnopenableDeviceIsStillFoundWithoutStrings) {
  auto d = add();
  // The device can still be listed and described but not opened; its strings need an open handle,
  // so the serial comes back null.
  d->fail_open = true;
  ASSERT_EQ(0, uvc_find_device(ctx, &dev, 0x2207, 0x0016, nullptr));
  uvc_device_descriptor* desc = nullptr;
  ASSERT_EQ(0, uvc_get_device_descriptor(dev, &desc));
  EXPECT_EQ(nullptr, desc->serialNumber);
  uvc_free_device_descriptor(desc);
  uvc_device_handle* devh = nullptr;
  EXPECT_EQ(LIBUSB_ERROR_ACCESS, uvc_open(dev, &devh));
  // The failed open leaves only the fixture's reference behind.
  EXPECT_EQ(1, d->refcount);
}

TEST_F(UvcDevice, DescriptorTreeHoldsTheDevicesUnitsFormatsAndFrames) {
  auto d = add();
  uvc_device_handle* devh = nullptr;
  ASSERT_EQ(0, find_and_open(&devh));
  const uvc_control_interface& c = devh->info->ctrl_if;
  EXPECT_EQ(0x0100, c.bcdUVC);
  EXPECT_EQ(48000000u, c.dwClockFrequency);
  EXPECT_EQ(0, c.bInterfaceNumber);
  EXPECT_EQ(0, c.bEndpointAddress);
  // The default spec has no interrupt endpoint (address 0 above), so no status transfer is
  // created.
  EXPECT_EQ(nullptr, devh->status_xfer);
  // `claimed` is a bitmask of interface numbers: 1 means bit 0, the control interface.
  EXPECT_EQ(1u, devh->claimed);  // control interface claimed

  const uvc_input_terminal* t = uvc_get_input_terminals(devh);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(1, t->bTerminalID);
  EXPECT_EQ(0x0201, t->wTerminalType);
  EXPECT_EQ(0x0aULL, t->bmControls);
  EXPECT_EQ(nullptr, t->next);
  const uvc_processing_unit* p = uvc_get_processing_units(devh);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(2, p->bUnitID);
  EXPECT_EQ(1, p->bSourceID);
  EXPECT_EQ(0x045bULL, p->bmControls);
  EXPECT_EQ(nullptr, uvc_get_selector_units(devh));
  const uvc_extension_unit* x = uvc_get_extension_units(devh);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(3, x->bUnitID);
  EXPECT_EQ(0x41, x->guidExtensionCode[0]);
  EXPECT_EQ(0x3b, x->guidExtensionCode[15]);
  EXPECT_EQ(0xffffULL, x->bmControls);
  EXPECT_EQ(nullptr, x->next);

  const uvc_streaming_interface* s = devh->info->stream_ifs;
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(nullptr, s->next);  // the base alternate setting has no endpoint
  EXPECT_EQ(1, s->bInterfaceNumber);
  EXPECT_EQ(0x81, s->bEndpointAddress);
  EXPECT_EQ(4, s->bTerminalLink);
  const uvc_format_desc* yuyv = s->format_descs;
  ASSERT_NE(nullptr, yuyv);
  EXPECT_EQ(UVC_VS_FORMAT_UNCOMPRESSED, yuyv->bDescriptorSubtype);
  EXPECT_EQ(1, yuyv->bFormatIndex);
  EXPECT_EQ(16, yuyv->bBitsPerPixel);
  EXPECT_EQ(0, std::memcmp(yuyv->guidFormat, "YUY2", 4));
  EXPECT_TRUE(uvc_format_matches(UVC_FRAME_FORMAT_YUYV, yuyv->guidFormat));
  EXPECT_TRUE(uvc_format_matches(UVC_FRAME_FORMAT_UNCOMPRESSED, yuyv->guidFormat));
  EXPECT_TRUE(uvc_format_matches(UVC_FRAME_FORMAT_ANY, yuyv->guidFormat));
  EXPECT_FALSE(uvc_format_matches(UVC_FRAME_FORMAT_MJPEG, yuyv->guidFormat));
  EXPECT_FALSE(uvc_format_matches(UVC_FRAME_FORMAT_RGB, yuyv->guidFormat));

  const uvc_frame_desc* f640 = yuyv->frame_descs;
  ASSERT_NE(nullptr, f640);
  EXPECT_EQ(640, f640->wWidth);
  EXPECT_EQ(480, f640->wHeight);
  EXPECT_EQ(614400u, f640->dwMaxVideoFrameBufferSize);
  // A discrete frame lists its intervals in a table ended by a zero entry: here three, at 30, 15
  // and 10 frames per second in 100 ns units.
  ASSERT_NE(nullptr, f640->intervals);
  EXPECT_EQ(333333u, f640->intervals[0]);
  EXPECT_EQ(666666u, f640->intervals[1]);
  EXPECT_EQ(1000000u, f640->intervals[2]);
  EXPECT_EQ(0u, f640->intervals[3]);
  const uvc_frame_desc* f320 = f640->next;
  ASSERT_NE(nullptr, f320);
  // A continuous frame has no table; its range is given by minimum, maximum and step instead.
  EXPECT_EQ(nullptr, f320->intervals);
  EXPECT_EQ(333333u, f320->dwMinFrameInterval);
  EXPECT_EQ(1000000u, f320->dwMaxFrameInterval);
  EXPECT_EQ(333333u, f320->dwFrameIntervalStep);

  const uvc_format_desc* mjpg = yuyv->next;
  ASSERT_NE(nullptr, mjpg);
  // The twelve bytes not listed are zero, so the whole sixteen-byte GUID is compared.
  const uint8_t mjpg_guid[16] = {'M', 'J', 'P', 'G'};
  EXPECT_EQ(0, std::memcmp(mjpg->guidFormat, mjpg_guid, 16));
  EXPECT_EQ(0, mjpg->bBitsPerPixel);
  EXPECT_TRUE(uvc_format_matches(UVC_FRAME_FORMAT_COMPRESSED, mjpg->guidFormat));

  // Lookup is by format index, then frame index, both counted from 1; an unknown format or a frame
  // past the list gives null.
  EXPECT_EQ(mjpg->frame_descs, uvc_find_frame_desc(devh, 2, 1));
  EXPECT_EQ(f320, uvc_find_frame_desc(devh, 1, 2));
  EXPECT_EQ(nullptr, uvc_find_frame_desc(devh, 3, 1));
  EXPECT_EQ(nullptr, uvc_find_frame_desc(devh, 1, 3));
}

TEST_F(UvcDevice, VersionsAndClockFrequency) {
  struct Case {
    uint16_t bcd;
    int result;
    uint32_t clock;
  } cases[] = {{0x0100, 0, 30000000}, {0x010A, 0, 30000000}, {0x0110, 0, 0},
               {0x0150, UVC_ERROR_NOT_SUPPORTED, 0}, {0x0200, UVC_ERROR_NOT_SUPPORTED, 0}};
  for (const Case& c : cases) {
    uvcsim::CameraSpec spec;
    spec.bcdUVC = c.bcd;
    // The clock is set the same for every case, so only the version decides what is read back:
    // 0x0100 and 0x010A keep it, 0x0110 opens with 0, and 0x0150 and above refuse to open.
    spec.clock_frequency = 30000000;
    auto d = add(spec);
    uvc_device* found = nullptr;
    ASSERT_EQ(0, uvc_find_device(ctx, &found, 0, 0, nullptr));
    uvc_device_handle* devh = nullptr;
    EXPECT_EQ(c.result, uvc_open(found, &devh)) << std::hex << c.bcd;
    if (devh) {
      EXPECT_EQ(c.clock, devh->info->ctrl_if.dwClockFrequency);
      uvc_close(devh);
    }
    uvc_unref_device(found);
    EXPECT_EQ(0, d->refcount);
    EXPECT_EQ(0u, d->claimed);
    // Reset between cases so the wildcard search finds only this case's device.
    Bus::get().reset();
  }
}

// Descriptors are outside input: every corruption gives a clean error, never
// a read past the blob (the simulator hands out exactly sized copies).
TEST_F(UvcDevice, MalformedDescriptorsFailTheOpenCleanly) {
  using Blob = std::vector<uint8_t>;
  struct Case {
    const char* name;
    std::function<void(Device&)> corrupt;
    int result;
  };
  // Accessors for the raw class-specific bytes of the control interface (`vc`) and the streaming
  // interface (`vs`), each taken from alternate setting 0.
  auto vc = [](Device& d) -> Blob& { return d.interfaces[0].alts[0].extra; };
  auto vs = [](Device& d) -> Blob& { return d.interfaces[1].alts[0].extra; };
  const Case cases[] = {
      {"zero length in the middle", [&](Device& d) { vc(d)[13] = 0; }, UVC_ERROR_INVALID_DEVICE},
      {"length past the end", [&](Device& d) { vc(d).back() = 0; vc(d)[vc(d).size() - 9] = 200; },
       UVC_ERROR_INVALID_DEVICE},
      {"unknown control subtype", [&](Device& d) { vc(d)[13 + 2] = 7; }, UVC_ERROR_INVALID_DEVICE},
      {"extension unit cut short",
       [&](Device& d) {
         Blob& b = vc(d);
         // The extension unit follows header (13), terminal (18), processing unit (11).
         const size_t at = 13 + 18 + 11;
         // Byte 2 of a class-specific descriptor is its subtype; checking for 6 makes sure the
         // offset really lands on the extension unit before it is cut to 12 bytes.
         ASSERT_EQ(6, b[at + 2]);
         b[at] = 12;
         b.resize(at + 12);
       },
       UVC_ERROR_INVALID_DEVICE},
      {"header names a missing interface", [&](Device& d) { vc(d)[12] = 9; }, UVC_ERROR_INVALID_DEVICE},
      {"header of 3 bytes",
       [&](Device& d) { vc(d) = {3, 0x24, 1}; }, UVC_ERROR_INVALID_DEVICE},
      {"no video control interface", [&](Device& d) { d.interfaces[0].alts[0].subcls = 3; },
       UVC_ERROR_INVALID_DEVICE},
      {"frame before any format",
       [&](Device& d) { vs(d) = uvcsim::vs_frame(5, 1, 640, 480, 614400, {333333}); },
       UVC_ERROR_INVALID_DEVICE},
      {"frame interval table cut short",
       [&](Device& d) {
         Blob f = uvcsim::vs_frame(5, 1, 640, 480, 614400, {333333});
         // Byte 25 of a frame descriptor is its interval count; three entries need eight more
         // bytes than the single one present.
         f[25] = 3;  // claims three intervals, carries one
         Blob b = uvcsim::vs_format_uncompressed(1, 1, "YUY2", 16);
         uvcsim::append(b, f);
         vs(d) = b;
       },
       UVC_ERROR_INVALID_DEVICE},
      {"format cut short",
       [&](Device& d) {
         Blob b = uvcsim::vs_format_uncompressed(1, 1, "YUY2", 16);
         // An uncompressed format descriptor is 27 bytes; this one both claims and carries only
         // 20.
         b.resize(20);
         b[0] = 20;
         vs(d) = b;
       },
       UVC_ERROR_INVALID_DEVICE},
      {"streaming zero length", [&](Device& d) { vs(d)[0] = 0; }, UVC_ERROR_INVALID_DEVICE},
      {"streaming length past the end",
       [&](Device& d) { vs(d).resize(vs(d).size() - 1); }, UVC_ERROR_INVALID_DEVICE},
      {"unknown streaming subtype is skipped",
       [&](Device& d) { uvcsim::append(vs(d), {5, 0x24, 0x03, 0, 0}); }, 0},
      {"other descriptor types in the control block are skipped",
       [&](Device& d) { uvcsim::append(vc(d), {4, 0x05, 0x81, 0}); }, 0},
      {"two trailing bytes end the list", [&](Device& d) { uvcsim::append(vc(d), {9, 0x24}); }, 0},
  };
  for (const Case& c : cases) {
    Bus::get().reset();
    auto d = add();
    // Each corruption is applied before the search, so the broken bytes are what the open parses;
    // the search itself still succeeds, since it does not read these blocks.
    c.corrupt(*d);
    uvc_device* found = nullptr;
    ASSERT_EQ(0, uvc_find_device(ctx, &found, 0, 0, nullptr)) << c.name;
    uvc_device_handle* devh = nullptr;
    EXPECT_EQ(c.result, uvc_open(found, &devh)) << c.name;
    if (devh) uvc_close(devh);
    uvc_unref_device(found);
    // Whether the open fails or succeeds, the reference and every claim must be back to zero.
    EXPECT_EQ(0, d->refcount) << c.name;
    EXPECT_EQ(0u, d->claimed) << c.name;
  }
}

TEST_F(UvcDevice, ClaimingTwiceClaimsOnceAndReleasingResetsTheAlternateSetting) {
  auto d = add();
  uvc_device_handle* devh = nullptr;
  ASSERT_EQ(0, find_and_open(&devh));
  // Opening claims interface 0 only; the streaming interface is claimed on demand.
  EXPECT_EQ(std::vector<int>{0}, d->claim_calls);
  EXPECT_EQ(0, uvc_claim_if(devh, 1));
  EXPECT_EQ(0, uvc_claim_if(devh, 1));
  // The second claim of interface 1 reaches the device no more than the first did, because its bit
  // is already set.
  EXPECT_EQ((std::vector<int>{0, 1}), d->claim_calls);
  // 3 is bits 0 and 1 together: the control and streaming interfaces.
  EXPECT_EQ(3u, devh->claimed);

  EXPECT_EQ(0, uvc_release_if(devh, 1));
  EXPECT_EQ(std::vector<int>{1}, d->release_calls);
  ASSERT_EQ(1u, d->alt_calls.size());
  // Releasing an interface also puts it back to alternate setting 0, so no bandwidth stays
  // reserved.
  EXPECT_EQ(std::make_pair(1, 0), d->alt_calls[0]);
  EXPECT_EQ(1u, devh->claimed);

  testing::internal::CaptureStderr();
  // Releasing an unclaimed interface only logs to stderr and still returns 0; the device sees no
  // second release.
  EXPECT_EQ(0, uvc_release_if(devh, 1));
  EXPECT_EQ("attempt to release unclaimed interface 1\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::vector<int>{1}, d->release_calls);

  // A kernel driver that cannot be detached blocks the claim.
  d->detach_result = LIBUSB_ERROR_ACCESS;
  // A failed driver detach fails the claim and leaves the bitmask at 1.
  EXPECT_EQ(LIBUSB_ERROR_ACCESS, uvc_claim_if(devh, 1));
  EXPECT_EQ(1u, devh->claimed);
  d->detach_result = LIBUSB_ERROR_NOT_SUPPORTED;
  // A platform that cannot detach drivers at all is not an error, and the claim goes through.
  EXPECT_EQ(0, uvc_claim_if(devh, 1));
}

TEST_F(UvcDevice, UnitControlsPutTheRequestOnTheWire) {
  auto d = add();
  uvc_device_handle* devh = nullptr;
  ASSERT_EQ(0, find_and_open(&devh));
  const uint8_t unit = uvc_get_extension_units(devh)->bUnitID;
  const uint8_t out[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(4, uvc_set_ctrl(devh, unit, 0xA6, out, sizeof(out)));
  ASSERT_EQ(1u, d->controls.size());
  // A SET_CUR goes out as a class request to an interface, host to device: request type 0x21,
  // request 0x01.
  EXPECT_EQ(0x21, d->controls[0].request_type);
  EXPECT_EQ(0x01, d->controls[0].request);
  // The control selector sits in the high byte of wValue, so 0xA6 becomes 0xA600.
  EXPECT_EQ(0xA600, d->controls[0].value);
  // wIndex puts the unit in the high byte and the interface in the low one: unit 3 on interface 0
  // gives 0x0300.
  EXPECT_EQ(0x0300, d->controls[0].index);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), d->controls[0].data);

  uint8_t in[4] = {};
  // GET_CUR uses the device-to-host type 0xA1 and request 0x81, and returns the bytes the earlier
  // SET_CUR stored.
  EXPECT_EQ(4, uvc_get_ctrl(devh, unit, 0xA6, in, sizeof(in), UVC_GET_CUR));
  EXPECT_EQ(0, std::memcmp(in, out, 4));
  EXPECT_EQ(0xA1, d->controls[1].request_type);
  EXPECT_EQ(0x81, d->controls[1].request);
  EXPECT_EQ(0x0300, d->controls[1].index);

  d->control_result = LIBUSB_ERROR_PIPE;  // a stalled request passes through unchanged
  EXPECT_EQ(LIBUSB_ERROR_PIPE, uvc_get_ctrl(devh, unit, 0xA7, in, sizeof(in), UVC_GET_CUR));
  EXPECT_EQ(LIBUSB_ERROR_PIPE, uvc_set_ctrl(devh, unit, 0xA7, in, sizeof(in)));
}

TEST_F(UvcDevice, NoExtensionUnitGivesAnEmptyList) {
  uvcsim::CameraSpec spec;
  spec.extension_unit = false;
  add(spec);
  uvc_device_handle* devh = nullptr;
  ASSERT_EQ(0, find_and_open(&devh));
  // A camera without an extension unit still opens; the unit list is simply empty.
  EXPECT_EQ(nullptr, uvc_get_extension_units(devh));
}

TEST_F(UvcDevice, StatusEndpointIsReadWhileOpenAndAFailedReadFailsTheOpen) {
  uvcsim::CameraSpec spec;
  spec.interrupt_endpoint = true;
  auto d = add(spec);
  uvc_device_handle* devh = nullptr;
  ASSERT_EQ(0, find_and_open(&devh));
  EXPECT_EQ(0x83, devh->info->ctrl_if.bEndpointAddress);
  ASSERT_EQ(1u, d->submits.size());
  EXPECT_EQ(0x83, d->submits[0].endpoint);
  EXPECT_EQ(LIBUSB_TRANSFER_TYPE_INTERRUPT, d->submits[0].type);
  // The status read asks for 32 bytes with no timeout, so it stays pending until a packet arrives
  // or the transfer is cancelled.
  EXPECT_EQ(32, d->submits[0].length);
  EXPECT_EQ(0u, d->submits[0].timeout);
  uvc_close(devh);  // cancels the status transfer and waits for it
  EXPECT_EQ(0u, Bus::get().in_flight());
  EXPECT_EQ(0u, d->claimed);

  // With no submits allowed, the status read cannot start and the open must fail.
  d->submit_budget = 0;
  testing::internal::CaptureStderr();
  devh = nullptr;
  // `dev` still holds the reference from find_and_open, so the same device is opened again.
  EXPECT_EQ(LIBUSB_ERROR_IO, uvc_open(dev, &devh));
  EXPECT_EQ("uvc: device has a status interrupt endpoint, but unable to read from it\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(nullptr, devh);
  // The failed open gives back the control interface it had claimed.
  EXPECT_EQ(0u, d->claimed);
  EXPECT_EQ(1, d->refcount);  // only the test's own reference is left
}

// The real libusb table: this machine has no such camera.
TEST(UvcLibusb, RealBusHasNoCameraHere) {
  uvc_context* ctx = nullptr;
  const int r = uvc_init(&ctx, nullptr);
  // Skipped rather than failed where libusb cannot start at all.
  if (r != 0) GTEST_SKIP() << "libusb cannot start here: " << r;
  EXPECT_EQ(uvc_default_usb_backend(), ctx->usb);
  // A context created without a libusb context makes its own, and is marked as owning it.
  EXPECT_EQ(1, ctx->own_usb_ctx);
  uvc_device* dev = nullptr;
  EXPECT_EQ(UVC_ERROR_NO_DEVICE, uvc_find_device(ctx, &dev, 0x2207, 0x0016, "no such serial"));
  uvc_exit(ctx);
}

// uvc_init with no table of its own takes the process-wide one.
TEST(UvcLibusb, InitTakesTheDefaultTable) {
  Bus::get().reset();
  Bus::get().add(uvcsim::make_camera());
  uvc_set_default_usb_backend(Bus::backend());
  uvc_context* ctx = nullptr;
  ASSERT_EQ(0, uvc_init(&ctx, nullptr));
  // Clearing the default after init shows the context kept the table it was given rather than
  // reading the default later.
  uvc_set_default_usb_backend(nullptr);
  EXPECT_EQ(Bus::backend(), ctx->usb);
  uvc_device* dev = nullptr;
  ASSERT_EQ(0, uvc_find_device(ctx, &dev, 0x2207, 0x0016, nullptr));
  uvc_device_handle* devh = nullptr;
  ASSERT_EQ(0, uvc_open(dev, &devh));
  EXPECT_NE(nullptr, ctx->handler_thread);  // own libusb context: event thread runs
  EXPECT_NE(nullptr, uvc_get_extension_units(devh));
  // A null handle gives an empty list, and stopping a null stream returns without effect.
  EXPECT_EQ(nullptr, uvc_get_extension_units(nullptr));
  uvc_stop_streaming(nullptr);
  uvc_unref_device(dev);
  uvc_exit(ctx);
  Bus::get().reset();
}

// Status packets are read and dropped, the transfer resubmitted each time;
// closing while packets keep arriving still ends the transfer.
TEST_F(UvcDevice, StatusPacketsAreConsumedAndCloseEndsTheTransferMidStream) {
  uvcsim::CameraSpec spec;
  spec.interrupt_endpoint = true;
  auto d = add(spec);
  uvc_device_handle* devh = nullptr;
  ASSERT_EQ(0, find_and_open(&devh));
  const std::vector<uint8_t> packet = {1, 1, 0, 3};
  Bus::get().with_lock([&] { for (int i = 0; i < 20; ++i) d->status_packets.push_back(packet); });
  // Polls up to 500 times at 2 ms, about a second, for all twenty packets to be read.
  for (int i = 0; i < 500 && Bus::get().with_lock([&] { return d->status_delivered; }) < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(20, Bus::get().with_lock([&] { return d->status_delivered; }));
  // One transfer stays in flight, since each completion submits it again.
  EXPECT_EQ(1u, Bus::get().in_flight());  // resubmitted after each packet

  // A large backlog keeps completions coming while the close runs, so the close has to end the
  // transfer against a steady stream of packets.
  Bus::get().with_lock([&] { for (int i = 0; i < 100000; ++i) d->status_packets.push_back(packet); });
  uvc_close(devh);
  EXPECT_EQ(0u, Bus::get().in_flight());
  EXPECT_EQ(0u, d->claimed);
}

}  // namespace
