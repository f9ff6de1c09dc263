// The first model's calibration storage over the simulated capture library:
// the serial number and the EEPROM header (digest, length), the cache file
// named after them, the record decoded from the cache, the fallback or the
// EEPROM download, and the upload of a record.
//
// Input: flags u8 (bit 0: 640x480 area; bit 1: the single-frequency product;
// bit 2: header digest and length made to match the EEPROM record; bit 3: a
// cache file; bit 4: header made to match the cache file instead; bit 5:
// let the download run), serial bytes (blob), header (blob, 24 bytes used),
// EEPROM record (blob), cache file (blob), failing EEPROM reads (count u8, at
// most 4, addresses u16).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_input.h"
#include "kvsim/calib_record.h"
#include "platform_sleep.h"
#include "scoped_work_dir.h"
#include "sonix-windows-camera.h"
#include "sonixcam_sim.h"

namespace {

using vt3::platform::sonix_windows_camera;

std::filesystem::path g_dir;

void no_sleep(uint32_t) {}

struct calib_sink : vt3::platform::on_calib_callback {
  void on_calib_depth_320_240(ParamentsCalib) override {}
  void on_calib_depth_640_480(ParamentsCalib) override {}
};

// The 24-byte header: the input's bytes, or a digest and length that match.
std::vector<uint8_t> header_for(std::vector<uint8_t> header, const std::vector<uint8_t>* matching) {
  header.resize(vt3::platform::kCalibHeaderSize, 0xFF);
  if (matching != nullptr) {
    const std::array<uint8_t, 16> digest = kvsim::md5(matching->data(), matching->size());
    std::copy(digest.begin(), digest.end(), header.begin());
    kvcommon::store_le16(static_cast<uint16_t>(matching->size()), &header[vt3::platform::kCalibHeaderLength]);
  }
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const kvtest::ScopedWorkDir dir("kvfuzz-sonix");  // removed when the fuzzer exits
  g_dir = dir.path();
  vt3::platform::set_sleep_hook(&no_sleep);
  google::protobuf::SetLogHandler(nullptr);  // undecodable records are expected
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(data, size);
  const uint8_t flags = in.u8();
  const bool area640 = flags & 1;
  const uint16_t pid = (flags & 2) ? 0x7777 : 0x6666;
  const std::vector<uint8_t> serial = in.blob();
  const std::vector<uint8_t> header = in.blob();
  const std::vector<uint8_t> record = in.blob();
  const std::vector<uint8_t> cache = in.blob();
  sonixsim::fault_config faults;
  const int failing = in.u8() % 5;
  for (int i = 0; i < failing; ++i) faults.failing_eeprom_reads.push_back(in.u16());

  sonixsim::camera_config config;
  config.kind = pid == 0x7777 ? sonixsim::model::single : sonixsim::model::dual;
  config.calibrated = false;
  sonixsim::attach(config);
  sonixsim::eeprom_fill(0xFF);
  sonixsim::eeprom_write(vt3::platform::kSerialAddress,
                         std::vector<uint8_t>(serial.begin(), serial.begin() + std::min<size_t>(serial.size(), 20)));
  const uint16_t base = area640 ? vt3::platform::kCalibBase640 : vt3::platform::kCalibBase320;
  const std::vector<uint8_t>* matching = (flags & 16) ? &cache : (flags & 4) ? &record : nullptr;
  sonixsim::eeprom_write(base, header_for(header, matching));
  sonixsim::eeprom_write(static_cast<uint16_t>(base + vt3::platform::kCalibHeaderSize), record);
  sonixsim::set_faults(faults);

  calib_sink sink;  // outlives the camera and its download thread
  {
    sonix_windows_camera cam(0x2222, pid);
    if (cam.open_device() == 0) {
      if (flags & 8) {
        // The cache file where the camera will look for it.
        uint8_t digest[16];
        cam.read_eeprom_digest(base, digest);
        const std::string prefix = area640 ? "mirel_640_480_" : "mirel_320_240_";
        const std::string path =
            cam.build_calib_cache_path(prefix + sonix_windows_camera::file_name_safe(cam.get_serial_number()) + "_", digest);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(cache.data()), static_cast<std::streamsize>(cache.size()));
      }
      ParamentsCalib out;
      if (area640) {
        cam.get_calib_depth_640_480(&out, &sink);
      } else {
        cam.get_calib_depth_320_240(&out, &sink);
      }
      if ((flags & 32) && cam.calib_download_busy()) {
        cam.streaming = true;  // the download waits for a streaming camera
        for (int i = 0; i < 20000 && cam.calib_download_busy(); ++i) std::this_thread::yield();
        cam.streaming = false;
      }
      const uint16_t length = static_cast<uint16_t>(std::min<size_t>(record.size(), 0xFFFF));
      if (area640) {
        cam.set_calib_depth_640_480(record.data(), length);
      } else {
        cam.set_calib_depth_320_240(record.data(), length);
      }
    }
  }  // waits for the download thread
  sonixsim::detach();
  std::error_code ec;
  std::filesystem::remove_all(g_dir / "paraments", ec);
  return 0;
}
