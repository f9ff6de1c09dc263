// The libusb-1.0.so.0 stand-in as a running program meets it: loaded by the
// dynamic linker in place of libusb, it lists the camera VT3_SIM_CAMERA names
// and answers its controls, and it defines every libusb function the SDK
// library imports. This test never links the real libusb.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <kvcommon/byte_order.h>

namespace {

// What a child process saw through the stand-in.
struct listing {
  int loaded = 0;
  int devices = -1;
  uint16_t vid = 0;
  uint16_t pid = 0;
  int type_bytes = 0;  // result of the device-type control transfer
  uint16_t device_type = 0;
};

template <class F>
F symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

// Loads the stand-in with VT3_SIM_CAMERA set (or unset) and lists the bus; in
// a child process, because the stand-in reads the variable once per process.
listing list_in_child(const char* camera) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    listing l;
    if (camera) setenv("VT3_SIM_CAMERA", camera, 1); else unsetenv("VT3_SIM_CAMERA");
    void* lib = dlopen(OSKENCAM_USB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib) {
      l.loaded = 1;
      libusb_context* ctx = nullptr;
      libusb_device** list = nullptr;
      symbol<int (*)(libusb_context**)>(lib, "libusb_init")(&ctx);
      l.devices = int(symbol<ssize_t (*)(libusb_context*, libusb_device***)>(lib, "libusb_get_device_list")(ctx, &list));
      if (l.devices > 0) {
        libusb_device_descriptor desc{};
        symbol<int (*)(libusb_device*, libusb_device_descriptor*)>(lib, "libusb_get_device_descriptor")(list[0], &desc);
        l.vid = desc.idVendor;
        l.pid = desc.idProduct;
        libusb_device_handle* handle = nullptr;
        if (symbol<int (*)(libusb_device*, libusb_device_handle**)>(lib, "libusb_open")(list[0], &handle) == 0) {
          unsigned char reply[2] = {};
          // GET_CUR of the device type on extension unit 3, control interface 0.
          l.type_bytes = symbol<int (*)(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char*,
                                        uint16_t, unsigned)>(lib, "libusb_control_transfer")(
              handle, 0xA1, 0x81, 0xCB << 8, 3 << 8, reply, 2, 0);
          l.device_type = kvcommon::load_le16(reply);
          symbol<void (*)(libusb_device_handle*)>(lib, "libusb_close")(handle);
        }
      }
      if (l.devices >= 0) symbol<void (*)(libusb_device**, int)>(lib, "libusb_free_device_list")(list, 1);
      symbol<void (*)(libusb_context*)>(lib, "libusb_exit")(ctx);
    }
    const ssize_t written = write(fds[1], &l, sizeof l);
    _exit(written == ssize_t(sizeof l) ? 0 : 1);
  }
  close(fds[1]);
  listing l;
  const ssize_t got = read(fds[0], &l, sizeof l);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != ssize_t(sizeof l)) return {};
  return l;
}

TEST(UsbStandIn, ListsTheSecondModelCameraThatTheVariableNames) {
  struct Case {
    const char* camera;
    int devices;
    uint16_t device_type;
  } cases[] = {
      {"osken-dual", 1, 2}, {"osken-single", 1, 1}, {"dual", 0, 0}, {"single", 0, 0}, {"none", 0, 0}, {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    const char* name = c.camera ? c.camera : "(unset)";
    const listing l = list_in_child(c.camera);
    ASSERT_EQ(1, l.loaded) << name << ": " << OSKENCAM_USB_PATH;
    EXPECT_EQ(c.devices, l.devices) << name;
    if (c.devices == 0) continue;
    EXPECT_EQ(0x2207, l.vid) << name;
    EXPECT_EQ(0x0016, l.pid) << name;
    EXPECT_EQ(2, l.type_bytes) << name;
    EXPECT_EQ(c.device_type, l.device_type) << name;
  }
}

// The libusb functions a library imports, from its dynamic symbol table.
std::vector<std::string> imported_libusb_functions(const std::string& library) {
  std::vector<std::string> names;
  const std::string command = "nm -D --undefined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string s(line);
    const size_t at = s.find("libusb_");
    if (at == std::string::npos) continue;
    size_t end = s.find_first_of("@ \n", at);
    names.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  pclose(pipe);
  return names;
}

TEST(UsbStandIn, DefinesEveryLibusbFunctionTheSdkLibraryImports) {
  const std::vector<std::string> needed = imported_libusb_functions(VANTREL3_PATH);
  ASSERT_FALSE(needed.empty()) << "no libusb imports read from " << VANTREL3_PATH;
  void* lib = dlopen(OSKENCAM_USB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  for (const std::string& name : needed) EXPECT_NE(nullptr, dlsym(lib, name.c_str())) << name;
  // The stand-in must not pull in the real libusb: every libusb file mapped is its own.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int mapped = 0;
  while (std::getline(maps, line)) {
    if (line.find("libusb-1.0") == std::string::npos) continue;
    ++mapped;
    EXPECT_NE(std::string::npos, line.find("sim/oskencam/usb/")) << line;
  }
  EXPECT_GT(mapped, 0);
}

}  // namespace
