// The first camera model's calibration records: the EEPROM header of each
// area, the cache files named by serial number and digest, the download
// thread that reads the camera's own record while it streams, and the
// upload. The built-in records that serve until a download has finished are
// in sonix-fallback-calib.cpp.
#include "sonix-windows-camera.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <kvcommon/byte_order.h>
#include <kvcommon/file_write.h>
#include <kvcommon/vt3_log.h>

#include "calib-record-bytes.h"
#include "platform_sleep.h"

namespace vt3 {
namespace platform {

namespace {

constexpr uint32_t kDownloadPauseMs = 100;
constexpr uint32_t kEepromByteMs = 10;
constexpr uint16_t kReadoutDownload = 0x0800;
constexpr uint16_t kDownloadExposure = 14;
// Written after a 320x240 download whatever the exposure was before.
constexpr uint16_t kExposureAfterDownload = 32;

// The fixed places the digest log lines name: a cache file of either area,
// and a download.
constexpr log_site kCache320DigestSite{"get_calib_depth_320_240", 311};
constexpr log_site kCache640DigestSite{"get_calib_depth_640_480", 414};
constexpr log_site kDownloadDigestSite{"download_calib_data", 801};

struct calib_area {
  uint16_t base;
  int width;
  const char* prefix;
  log_site cache_digest_site;  // where a cache file whose digest differs is reported
};

const calib_area kArea320{kCalibBase320, 320, "mirel_320_240_", kCache320DigestSite};
const calib_area kArea640{kCalibBase640, 640, "mirel_640_480_", kCache640DigestSite};

// Index of the first byte where the digests differ, or -1.
int first_difference(const digest_bytes& computed, const uint8_t stored[16]) {
  for (int i = 0; i < 16; ++i) {
    if (computed[i] != stored[i]) return i;
  }
  return -1;
}

// Runs its function when it goes out of scope, however the scope is left.
template <class F>
class scope_exit {
 public:
  explicit scope_exit(F f) : f_(std::move(f)) {}
  ~scope_exit() { f_(); }
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;

 private:
  F f_;
};

// The record in an area's cache file, when the file holds the bytes whose
// digest the EEPROM header states and they decode. A file that fails either
// check is deleted (a new download will replace it).
bool load_cached_record(const calib_area& area, const std::string& path, const uint8_t stored[16], uint16_t length,
                        ParamentsCalib* record) {
  std::vector<uint8_t> bytes(length);
  size_t got = 0;
  {
    std::ifstream file(path, std::ios::binary);  // read only: validation never changes the file
    file.read(reinterpret_cast<char*>(bytes.data()), length);
    got = static_cast<size_t>(file.gcount());
  }
  bytes.resize(got);
  const digest_bytes computed = md5_of(bytes.data(), bytes.size());
  const int diff = first_difference(computed, stored);
  bool loaded = false;
  if (diff >= 0) {
    VT3_LOG_ERROR_AT(area.cache_digest_site, "md5 verification fails: index:%d  %x  != %x \n\n", diff,
                     computed[diff], stored[diff]);
  } else if (!decode_record(bytes.data(), bytes.size(), record)) {
    VT3_LOG_ERROR("cached calibration record does not decode: %s\n", path.c_str());
  } else {
    loaded = true;
  }
  if (!loaded) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return loaded;
}

// Writes the whole file or nothing: a temporary file in the same folder,
// renamed over the cache file once it is complete. Empty when written, else
// why not. The folder is made again first (the cache path's step made it
// too, or failed silently): a folder that cannot be made is the reason then,
// not the "No such file or directory" of the file inside it.
std::string write_file_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::error_code folder_error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), folder_error);
  if (folder_error) return folder_error.message();
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int failed = kvcommon::write_file(temp.c_str(), bytes.data(), bytes.size());
  std::error_code ec;
  if (failed != 0) {
    std::filesystem::remove(temp, ec);
    return kvcommon::error_text(failed);
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    const std::string reason = ec.message();
    std::filesystem::remove(temp, ec);
    return reason;
  }
  return std::string();
}

}  // namespace

std::atomic<bool>& sonix_windows_camera::download_flag(uint16_t base) {
  return base == kCalibBase320 ? calib_download_busy_320_240 : calib_download_busy_640_480;
}

bool sonix_windows_camera::calib_download_busy() const {
  return calib_download_busy_320_240.load() || calib_download_busy_640_480.load();
}

void sonix_windows_camera::end_downloads_and_wait() {
  calib_download_busy_320_240 = false;
  calib_download_busy_640_480 = false;
  std::unique_lock<std::mutex> lock(download_mutex);
  download_done.wait(lock, [this] { return downloads_running_320_240 == 0 && downloads_running_640_480 == 0; });
}

int& sonix_windows_camera::downloads_running(uint16_t base) {
  return base == kCalibBase320 ? downloads_running_320_240 : downloads_running_640_480;
}

void sonix_windows_camera::wait_for_download_thread(uint16_t base) {
  std::unique_lock<std::mutex> lock(download_mutex);
  download_done.wait(lock, [this, base] { return downloads_running(base) == 0; });
}

std::string sonix_windows_camera::file_name_safe(const std::string& serial) {
  static const char kForbidden[] = "\\/:*?\"<>|";
  std::string out = serial;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || std::strchr(kForbidden, c) != nullptr) c = '_';
  }
  return out;
}

bool sonix_windows_camera::read_eeprom_digest(uint16_t base, uint8_t digest[16]) {
  bool ok = true;
  for (uint16_t i = 0; i < kCalibDigestBytes; ++i) {
    uint8_t value = 0;
    const bool read = read_register(kEepromSlave, static_cast<uint16_t>(base + kCalibHeaderDigest + i), &value, 1);
    digest[i] = read ? value : 0xFF;
    ok = ok && read;
  }
  return ok;
}

bool sonix_windows_camera::read_eeprom_length(uint16_t base, uint16_t* length) {
  *length = 0;
  uint8_t bytes[2] = {0, 0};  // low, high
  bool ok = true;
  for (uint16_t i = 0; i < 2; ++i) {
    const bool read = read_register(kEepromSlave, static_cast<uint16_t>(base + kCalibHeaderLength + i), &bytes[i], 1);
    if (!read) bytes[i] = 0xFF;
    ok = ok && read;
  }
  *length = calib_eeprom_length(bytes);
  return ok;
}

std::string sonix_windows_camera::build_calib_cache_path(std::string name, const uint8_t digest[16]) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::fprintf(stderr, "getcwd error: %s\n", ec.message().c_str());
    return std::string();
  }
  const std::filesystem::path folder = cwd / "paraments";
  std::filesystem::create_directories(folder, ec);  // an existing folder is fine
  for (int i = 0; i < 16; ++i) name += std::to_string(static_cast<unsigned>(digest[i]));
  name += ".bin";
  return (folder / name).string();
}

bool sonix_windows_camera::file_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream file(path, std::ios::binary);
  return file.is_open();
}

int sonix_windows_camera::get_calib_depth_320_240(ParamentsCalib* out, on_calib_callback* callback) {
  return get_calib(320, out, callback);
}

int sonix_windows_camera::get_calib_depth_640_480(ParamentsCalib* out, on_calib_callback* callback) {
  return get_calib(640, out, callback);
}

int sonix_windows_camera::get_calib(int depth_width, ParamentsCalib* out, on_calib_callback* callback) {
  ParamentsCalib& member = depth_width == 320 ? calib_depth_320_240 : calib_depth_640_480;
  bool& loaded = depth_width == 320 ? calib_320_240_loaded : calib_640_480_loaded;
  {
    std::lock_guard<std::mutex> lock(calib_mutex);
    calib_callback = callback;
  }
  if (loaded) {
    resume_download(depth_width);
  } else {
    load_calib(depth_width);
    loaded = true;
  }
  std::lock_guard<std::mutex> lock(calib_mutex);
  if (out) out->CopyFrom(member);
  return 0;
}

sonix_windows_camera::calib_area_state& sonix_windows_camera::calib_state(uint16_t base) {
  return base == kCalibBase320 ? calib_state_320_240 : calib_state_640_480;
}

namespace {

void log_built_in_record(int depth_width, bool downloading) {
  VT3_LOG_ERROR("%dx%d depth runs on the built-in calibration record %s\n", depth_width, depth_width * 3 / 4,
                downloading ? "until the camera's own one is downloaded" : "(the camera's own one cannot be read)");
}

}  // namespace

void sonix_windows_camera::load_calib(int depth_width) {
  const calib_area& area = depth_width == 320 ? kArea320 : kArea640;
  ParamentsCalib& member = depth_width == 320 ? calib_depth_320_240 : calib_depth_640_480;

  uint8_t stored[16];
  uint16_t length = 0;
  const bool header_read = read_eeprom_digest(area.base, stored) && read_eeprom_length(area.base, &length);
  // A blank EEPROM reads 0xFFFF: such a length would run past the area.
  const bool header_ok = header_read && length > 0 && length <= kCalibMaxLength;
  if (!header_ok) {
    VT3_LOG_ERROR("no calibration record in the camera: header %s, length %u\n",
                  header_read ? "read" : "unreadable", static_cast<unsigned>(length));
  }

  // The cached record; failing that, the fallback record while the camera's
  // own is downloaded (only when the header names one).
  ParamentsCalib record;
  bool have_record = false;
  std::string path;
  if (header_ok) {
    const std::string name = std::string(area.prefix) + file_name_safe(get_serial_number()) + "_";
    path = build_calib_cache_path(name, stored);
    if (file_exists(path)) have_record = load_cached_record(area, path, stored, length, &record);
  }
  if (!have_record) {
    const std::vector<uint8_t> fallback = fallback_calibration(pid, depth_width);
    if (!fallback.empty()) decode_record(fallback.data(), fallback.size(), &record);
    log_built_in_record(depth_width, header_ok);
  }
  {
    std::lock_guard<std::mutex> lock(calib_mutex);
    member.Swap(&record);
    const calib_source source = have_record ? calib_source::own
                                : header_ok ? calib_source::built_in_until_download
                                            : calib_source::built_in;
    calib_state(area.base) = calib_area_state{source, path, length};
  }
  if (header_ok && !have_record) start_download(area.base, path, length);
}

void sonix_windows_camera::resume_download(int depth_width) {
  const uint16_t base = depth_width == 320 ? kCalibBase320 : kCalibBase640;
  if (download_flag(base)) return;  // under way
  // A cancelled download's thread still uses the area's busy flag until it
  // has wound down; a new one starts after it.
  wait_for_download_thread(base);
  calib_area_state state;
  {
    std::lock_guard<std::mutex> lock(calib_mutex);
    state = calib_state(base);
  }
  if (state.source == calib_source::own) return;
  const bool download = state.source == calib_source::built_in_until_download;
  log_built_in_record(depth_width, download);
  if (download) start_download(base, state.cache_path, state.length);
}

void sonix_windows_camera::start_download(uint16_t base, const std::string& cache_path, uint16_t length) {
  std::atomic<bool>& busy = download_flag(base);
  busy = true;  // before the thread exists: a flip refused from now on
  {
    std::lock_guard<std::mutex> lock(download_mutex);
    ++downloads_running(base);
  }
  try {
    std::thread(&sonix_windows_camera::download_calib_data, this, base, cache_path, length).detach();
  } catch (const std::system_error&) {
    end_download(base);
  }
}

void sonix_windows_camera::end_download(uint16_t base) {
  download_flag(base) = false;
  std::lock_guard<std::mutex> lock(download_mutex);
  --downloads_running(base);
  download_done.notify_all();
}

void sonix_windows_camera::give_up_download(uint16_t base) {
  std::lock_guard<std::mutex> lock(calib_mutex);
  calib_state(base).source = calib_source::built_in;
}

void sonix_windows_camera::download_calib_data(uint16_t base, std::string cache_path, uint16_t length) {
  std::atomic<bool>& busy = download_flag(base);
  // However the download ends, its flag is cleared and its thread counted
  // out, so a camera being destroyed stops waiting for it.
  const scope_exit finish([this, base] { end_download(base); });
  const bool area320 = base == kCalibBase320;

  std::vector<uint8_t> buffer(length, 0xFF);  // a byte whose read fails stays 0xFF
  if (!wait_for_streaming(busy)) return;
  const uint16_t saved = set_sensor_for_download(area320);
  if (busy) read_record_bytes(base, busy, buffer);
  if (streaming) restore_sensor_after_download(area320, saved);
  if (!busy) return;

  uint8_t stored[16];
  read_eeprom_digest(base, stored);
  const digest_bytes computed = md5_of(buffer.data(), buffer.size());
  const int diff = first_difference(computed, stored);
  if (diff >= 0) {
    VT3_LOG_ERROR_AT(kDownloadDigestSite, "md5 verification fails: index:%d  %x  != %x \n\n", diff,
                     computed[diff], stored[diff]);
    give_up_download(base);
    return;
  }

  ParamentsCalib record;
  if (!decode_record(buffer.data(), buffer.size(), &record)) {
    VT3_LOG_ERROR("downloaded calibration record does not decode; not cached\n");
    give_up_download(base);
    return;
  }
  if (!cache_path.empty()) {
    const std::string unwritten = write_file_whole(cache_path, buffer);
    if (!unwritten.empty()) {
      VT3_LOG_ERROR("calibration cache file cannot be written: %s (%s)\n", cache_path.c_str(), unwritten.c_str());
    }
  }
  deliver_calib(area320, record);
}

bool sonix_windows_camera::wait_for_streaming(const std::atomic<bool>& busy) {
  while (!streaming) {
    if (!busy) return false;
    sleep_ms(kDownloadPauseMs);
  }
  return true;
}

uint16_t sonix_windows_camera::set_sensor_for_download(bool area320) {
  uint16_t saved = kReadoutDefault;
  sleep_ms(kDownloadPauseMs);
  uint8_t bytes[2];
  if (read_register(kSensorSlave, kReadoutRegister, bytes, 2)) saved = kvcommon::load_be16(bytes);
  sleep_ms(kDownloadPauseMs);
  write_download_registers(area320, kReadoutDownload, kDownloadExposure);
  return saved;
}

void sonix_windows_camera::write_download_registers(bool area320, uint16_t readout, uint16_t exposure) {
  write_register(kSensorSlave, kReadoutRegister, readout);
  sleep_ms(kDownloadPauseMs);
  if (area320) {
    write_register(kSensorSlave, kExposureRegister, exposure);
    sleep_ms(kDownloadPauseMs);
  }
}

void sonix_windows_camera::read_record_bytes(uint16_t base, const std::atomic<bool>& busy,
                                             std::vector<uint8_t>& buffer) {
  for (size_t i = 0; i < buffer.size(); ++i) {
    uint8_t value = 0;
    if (read_register(kEepromSlave, static_cast<uint16_t>(base + kCalibHeaderSize + i), &value, 1)) {
      buffer[i] = value;
    }
    sleep_ms(kEepromByteMs);
    if (!busy) break;
  }
}

void sonix_windows_camera::restore_sensor_after_download(bool area320, uint16_t saved) {
  sleep_ms(kDownloadPauseMs);
  write_download_registers(area320, saved, kExposureAfterDownload);
}

void sonix_windows_camera::deliver_calib(bool area320, const ParamentsCalib& record) {
  on_calib_callback* receiver;
  {
    std::lock_guard<std::mutex> lock(calib_mutex);
    ParamentsCalib& member = area320 ? calib_depth_320_240 : calib_depth_640_480;
    member.CopyFrom(record);
    calib_state(area320 ? kCalibBase320 : kCalibBase640).source = calib_source::own;
    receiver = calib_callback;
  }
  VT3_LOG_ERROR("the camera's own %s calibration record is downloaded; it replaces the built-in record\n",
                area320 ? "320x240" : "640x480");
  if (receiver) {
    if (area320) {
      receiver->on_calib_depth_320_240(record);
    } else {
      receiver->on_calib_depth_640_480(record);
    }
  }
}

int sonix_windows_camera::set_calib_depth_320_240(const uint8_t* data, uint16_t length) {
  return set_calib(kCalibBase320, data, length);
}

int sonix_windows_camera::set_calib_depth_640_480(const uint8_t* data, uint16_t length) {
  return set_calib(kCalibBase640, data, length);
}

int sonix_windows_camera::set_calib(uint16_t base, const uint8_t* data, uint16_t length) {
  if (!data || length == 0 || length > kCalibMaxLength) {
    VT3_LOG_ERROR("calibration record of %u bytes does not fit its area (1 to %u bytes); not written\n",
                  static_cast<unsigned>(length), static_cast<unsigned>(kCalibMaxLength));
    return -1;
  }
  // A write that fails ends the upload: the record is broken from there on
  // whatever follows (its digest check fails), and the caller hears of it now.
  const digest_bytes digest = md5_of(data, length);
  const auto header = encode_calib_eeprom_header(make_calib_eeprom_header(digest.data(), length));
  for (uint16_t i = 0; i < kCalibHeaderSize; ++i) {
    if (write_register(kEepromSlave, static_cast<uint16_t>(base + i), header[i]) != 0) return -1;
  }
  for (uint16_t i = 0; i < length; ++i) {
    if (write_register(kEepromSlave, static_cast<uint16_t>(base + kCalibHeaderSize + i), data[i]) != 0) return -1;
  }
  return 0;
}

}  // namespace platform
}  // namespace vt3
