// Control interface of the simulated first-model camera behind
// libSonixCamera.so. Only tests and tools call it; the product's code sees the
// capture library's functions (SonixCamera.h) alone.
//
// Without a call to attach(), the first SonixCam_Init looks at the environment
// variable VT3_SIM_CAMERA ("dual", "single" or "none"; unset means "dual") to
// pick the simulated camera of a running program.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "SonixCamera.h"
#include "kvsim/scene.h"

namespace sonixsim {

enum class model { dual, single };

struct preview_mode {
  uint32_t width;
  uint32_t height;
  uint32_t format;  // 3 = raw phase data; anything else must be skipped by the host
};

struct camera_config {
  model kind = model::dual;
  // Modes in the library's order; empty = the model's standard list.
  std::vector<preview_mode> modes;
  // Serial number text in the EEPROM (ended by "#"); at most 19 characters.
  std::string serial;  // empty = "MRLD20260001" (dual) or "MRLS20260001" (single)
  // Firmware text of SonixCam_GetFwVersion.
  std::string firmware = "SN9C292-MIREL-1.4.2";
  // Scene the camera looks at (floor only unless box_present).
  kvsim::BoxScene scene;
  // Delivery interval between two buffers, microseconds.
  uint32_t frame_interval_us = 5000;
  // Write the calibration areas (header + encoded record) into the EEPROM.
  bool calibrated = true;
};

// Knobs for the faults a real camera shows. All off by default.
struct fault_config {
  bool no_camera = false;               // SonixCam_Init/OpenCamera fail
  bool open_fails = false;              // SonixCam_OpenCamera fails
  bool set_format_fails = false;        // SonixCam_SetVideoFormat fails
  bool stop_fails = false;              // SonixCam_StopPreview fails
  bool firmware_fails = false;          // SonixCam_GetFwVersion fails
  bool register_writes_fail = false;    // every bus write fails
  bool register_reads_fail = false;     // every bus read fails
  std::vector<uint16_t> failing_eeprom_reads;  // EEPROM addresses whose reads fail
  uint32_t short_buffer_bytes = 0;      // deliver buffers this many bytes short
  bool frame_after_stop = false;        // one more buffer just after StopPreview
  uint32_t transfer_time_us = 0;        // time one bus transfer takes
  uint32_t encode_row_time_us = 0;      // time the camera spends on one row of pixel blocks
};

struct bus_transfer {
  bool write;
  uint8_t slave;
  uint16_t address;
  std::vector<uint8_t> data;  // bytes written, or bytes read (empty when the read failed)
  bool ok;
  std::thread::id thread;
};

// The camera a running program sees (the environment's choice of model): a
// 400 x 300 x 200 mm box on the floor 1150 mm below, at the infrared levels of
// the standard exposure, and the model's frame interval.
SONIXCAM_API camera_config program_camera(model kind);

// Attaches a camera (resets registers, EEPROM, faults, log and counters).
SONIXCAM_API void attach(const camera_config& config);
// No camera at all: every call that needs one fails.
SONIXCAM_API void detach();
SONIXCAM_API void set_faults(const fault_config& faults);
// Forget any attach()/detach(): the next SonixCam_Init reads VT3_SIM_CAMERA again.
SONIXCAM_API void use_environment();

// Standard serial text of a model.
SONIXCAM_API std::string default_serial(model kind);
// The encoded calibration record that attach() stores for a depth width (320
// or 640): the simulator's neutral calibration, under which its frames decode
// to the scene's depth.
SONIXCAM_API std::vector<uint8_t> calibration_record(model kind, int depth_width);
// Intrinsics the simulated camera images with at a depth size.
SONIXCAM_API kvsim::PinholeCamera intrinsics(int depth_width, int depth_height);

// EEPROM (64 KiB).
SONIXCAM_API std::vector<uint8_t> eeprom();
SONIXCAM_API void eeprom_write(uint16_t address, const std::vector<uint8_t>& bytes);
SONIXCAM_API void eeprom_fill(uint8_t value);
// Writes a calibration area as a writer would: header (digest, marker, length)
// and record. base is 1024 or 3072.
SONIXCAM_API void eeprom_write_calibration(uint16_t base, const std::vector<uint8_t>& record);

// Image-sensor registers, 16-bit big-endian words.
SONIXCAM_API uint16_t sensor_register(uint16_t address);
SONIXCAM_API void set_sensor_register(uint16_t address, uint16_t value);

// Bus log.
SONIXCAM_API std::vector<bus_transfer> bus_log();
SONIXCAM_API void clear_bus_log();
// Largest number of bus transfers that were ever in progress at once.
SONIXCAM_API int max_concurrent_transfers();

// State of the capture side.
SONIXCAM_API bool is_open();
SONIXCAM_API bool is_previewing();
SONIXCAM_API uint64_t buffers_delivered();
// Frame sets the delivery thread has begun to make: one when the preview
// starts, and one more for each change of the mode or of the registers.
SONIXCAM_API uint64_t frame_sets_begun();
// Index of the mode selected by SonixCam_SetVideoFormat (-1 none).
SONIXCAM_API int selected_mode();

// The buffers the camera delivers in the selected mode with the current
// registers: four sub-frames (dual) or one frame (single), in delivery order.
SONIXCAM_API std::vector<std::vector<uint8_t>> current_buffers();
// The buffers the camera makes for a mode, flip register and exposure
// register while it looks at a scene, made afresh (current_buffers() keeps
// the set it made last).
SONIXCAM_API std::vector<std::vector<uint8_t>> make_frame_set(model kind, const preview_mode& mode,
                                                              uint16_t flip_register, uint16_t exposure,
                                                              const kvsim::BoxScene& scene);
// Ground truth of the current scene at a depth size: Z in mm, row-major,
// mirrored as the image sensor's flip register says.
SONIXCAM_API std::vector<uint16_t> scene_depth(int depth_width, int depth_height);

}  // namespace sonixsim
