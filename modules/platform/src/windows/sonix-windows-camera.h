// The first camera model, driven through its vendor capture library
// (SonixCamera): video modes, frame delivery, the image sensor's registers and
// the EEPROM on the camera's two-wire bus (sonix-windows-camera.cpp), and the
// calibration records kept in that EEPROM, read in the background, verified by
// MD5 and cached in files (sonix-calib-storage.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "calib-eeprom-header.h"
#include "platform_interface.h"
#include "sonix-bus-map.h"

namespace vt3 {
namespace platform {

// One usable video mode of the capture library.
struct preview_resolution {
  uint32_t index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // 45 for 640x480, 10 otherwise; informational
};

// The usable video modes (those of raw phase data) that the capture library
// lists for the camera it holds open, in its order; empty when it lists none.
// open_device keeps them, and discovery tells the camera's variant by them.
std::vector<preview_resolution> list_preview_resolutions();

// Calibration areas (calib-eeprom-header.h): the header at the base, the
// record right behind it.
// Largest record an area holds: the 320x240 area ends where the 640x480 area
// begins; the 640x480 area is given the same room.
constexpr uint16_t kCalibMaxLength = kCalibBase640 - kCalibBase320 - kCalibHeaderSize;

class VT3_PLATFORM_API sonix_windows_camera final : public platform_interface {
 public:
  sonix_windows_camera(uint16_t vid, uint16_t pid);
  // Camera objects normally live until the process ends. Destroying one (tests
  // do) ends its calibration downloads and waits for their threads.
  ~sonix_windows_camera();
  // What the SDK calls when the camera's device goes: stops the preview when
  // this object streams, ends its calibration downloads and waits for their
  // threads, so that nothing of this object still uses the bus. The capture
  // library's camera stays open (the next open_device closes and reopens it).
  void release();
  sonix_windows_camera(const sonix_windows_camera&) = delete;
  sonix_windows_camera& operator=(const sonix_windows_camera&) = delete;

  // The capture library has one camera and one frame callback per process,
  // so one camera object at a time runs its preview. While one does, every
  // other object's open_device, set_format and start fail (-1, with a log
  // line) and its stop leaves the library alone: a second context never
  // stops or reconfigures the stream of the first one behind its back.
  // start also fails (-1, with a log line) when the library cannot begin the
  // preview, as for a camera that is gone.
  int open_device() override;
  int start(onframe_callback* callback) override;
  int stop() override;
  // Whether another camera object of the process runs the preview.
  bool streams_for_another() const;
  int set_format(const stream_format& raw, const stream_format& depth, const stream_format& ir,
                 const stream_format& rgb) override;
  int get_calib_depth_320_240(ParamentsCalib* out, on_calib_callback* callback) override;
  int get_calib_depth_640_480(ParamentsCalib* out, on_calib_callback* callback) override;
  int set_calib_depth_320_240(const uint8_t* data, uint16_t length) override;
  int set_calib_depth_640_480(const uint8_t* data, uint16_t length) override;
  int set_exposure(uint16_t value) override;
  int get_exposure(uint16_t* value) override;
  std::string get_firmware_version() override;
  std::string get_serial_number() override;
  int set_serial_number(const uint8_t* block) override;
  int set_control_a4(uint16_t on) override;
  int set_control_a5(uint16_t on) override;
  int set_flip_ver(uint16_t on) override;
  int set_flip_hor(uint16_t on) override;
  int set_control_a8(uint16_t level) override;
  int set_control_a9(uint16_t on) override;
  int set_depth_image_filter(uint16_t on) override;
  int get_depth_image_filter(uint16_t* on) override;
  int get_median_filter(float values[10], uint32_t* count) override;
  int get_edge_filter(float values[10], uint32_t* count) override;
  int set_median_filter(const float values[10], uint32_t count) override;
  int set_edge_filter(const float values[10], uint32_t count) override;
  int get_ampli_filter(float values[10], uint32_t* count) override;
  int set_ampli_filter(const float values[10], uint32_t count) override;

  // True while a calibration download of either size runs.
  bool calib_download_busy() const;

  std::vector<preview_resolution> preview_resolutions;
  bool calib_640_480_loaded = false;
  bool calib_320_240_loaded = false;
  // One flag per calibration area: set before its download thread starts,
  // cleared by the download when it ends or by stop() to end it early.
  std::atomic<bool> calib_download_busy_320_240{false};
  std::atomic<bool> calib_download_busy_640_480{false};
  on_calib_callback* calib_callback = nullptr;
  // Which record a calibration area's member holds: the built-in one for
  // good (the camera's own one cannot be read, or its download failed: its
  // bytes do not match the digest, or do not decode), the built-in one until
  // the camera's own one is downloaded, or the camera's own one (from its
  // cache file or a finished download).
  enum class calib_source { built_in, built_in_until_download, own };
  // Per calibration area, under calib_mutex: its record's source and what a
  // download of the camera's own record needs. A download that stop()
  // cancels leaves built_in_until_download, so that the next
  // get_calib_depth_* of the area starts it again.
  struct calib_area_state {
    calib_source source = calib_source::built_in;
    std::string cache_path;
    uint16_t length = 0;
  };
  calib_area_state calib_state_320_240;
  calib_area_state calib_state_640_480;
  std::mutex register_mutex;
  // Orders each change of the flip flag with its write of the flip register,
  // and start's write with both, so that the register ends up holding the
  // flag whichever threads flip and start. Taken before register_mutex.
  std::mutex flip_mutex;
  // Guards the two calibration members and calib_callback.
  std::mutex calib_mutex;

  // Bus access: one transfer each, under register_mutex.
  int write_register(uint8_t slave, uint16_t address, uint16_t value);
  bool read_register(uint8_t slave, uint16_t address, uint8_t* buffer, uint8_t length);

  // Calibration storage internals (sonix-calib-storage.cpp).
  bool read_eeprom_digest(uint16_t base, uint8_t digest[16]);
  bool read_eeprom_length(uint16_t base, uint16_t* length);
  std::string build_calib_cache_path(std::string name, const uint8_t digest[16]);
  bool file_exists(const std::string& path);
  void download_calib_data(uint16_t base, std::string cache_path, uint16_t length);

  // The trampoline handed to the capture library.
  static int sonix_frame_callback(uint8_t* data, uint32_t size);

  // The serial number with every character that may not appear in a file
  // name replaced by "_".
  static std::string file_name_safe(const std::string& serial);
  // Built-in calibration record of a product id and depth width (320 or 640);
  // empty for a product id without one (sonix-fallback-calib.cpp).
  static std::vector<uint8_t> fallback_calibration(uint16_t pid, int depth_width);

 private:
  int write_flip_register();
  // set_flip_ver and set_flip_hor: one bit of the flag.
  int set_flip(uint16_t bit, uint16_t on);

  // Calibration storage steps (sonix-calib-storage.cpp).
  int get_calib(int depth_width, ParamentsCalib* out, on_calib_callback* callback);
  // The first get_calib of an area: the cached record, or the built-in one
  // while the camera's own one downloads; into the member.
  void load_calib(int depth_width);
  // A later get_calib while the member holds the built-in record: starts the
  // download again when the last one was cancelled.
  void resume_download(int depth_width);
  calib_area_state& calib_state(uint16_t base);
  int set_calib(uint16_t base, const uint8_t* data, uint16_t length);
  std::atomic<bool>& download_flag(uint16_t base);

  // Download steps (download_calib_data runs them on its own thread).
  void start_download(uint16_t base, const std::string& cache_path, uint16_t length);
  void end_download(uint16_t base);
  // Asks every download to end and waits until their threads have.
  void end_downloads_and_wait();
  // Waits until no download thread of an area runs (one asked to end
  // finishes within a few of its pauses).
  void wait_for_download_thread(uint16_t base);
  // A download that ended without the camera's record: no new one starts by
  // itself.
  void give_up_download(uint16_t base);
  bool wait_for_streaming(const std::atomic<bool>& busy);
  uint16_t set_sensor_for_download(bool area320);  // the readout register's old value
  void read_record_bytes(uint16_t base, const std::atomic<bool>& busy, std::vector<uint8_t>& buffer);
  void restore_sensor_after_download(bool area320, uint16_t saved);
  // The readout register, then for the 320x240 area the exposure register.
  void write_download_registers(bool area320, uint16_t readout, uint16_t exposure);
  void deliver_calib(bool area320, const ParamentsCalib& record);

  // Running download threads of each area, so that a destroyed object
  // waits for them and a new download of an area waits for the old one (the
  // two would share the area's busy flag).
  std::mutex download_mutex;
  std::condition_variable download_done;
  int downloads_running_320_240 = 0;
  int downloads_running_640_480 = 0;
  int& downloads_running(uint16_t base);  // under download_mutex
};

}  // namespace platform
}  // namespace vt3
