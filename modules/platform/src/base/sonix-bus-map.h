// The first camera model's two-wire bus as the capture library reaches it:
// the image sensor and the EEPROM answer at their own slave addresses. The
// sensor's registers are 16 bits wide, sent high byte first; the EEPROM is
// addressed byte by byte. The EEPROM holds the serial-number block at
// kSerialAddress (up to kSerialLength bytes, ended by '#' or 0) and the two
// calibration areas of calib-eeprom-header.h.
//
// The camera class and the simulated camera both read this map, so they can
// not disagree on an address.
#pragma once

#include <cstdint>

namespace vt3 {
namespace platform {

// Slave addresses.
constexpr uint8_t kSensorSlave = 0x10;
constexpr uint8_t kEepromSlave = 0x50;

// Sensor registers.
constexpr uint16_t kFlipRegister = 0x0101;      // vertical/horizontal flip bits
constexpr uint16_t kExposureRegister = 0x0202;  // exposure in steps
constexpr uint16_t kReadoutRegister = 0x0340;   // readout timing
// What the readout register holds when the sensor streams normally.
constexpr uint16_t kReadoutDefault = 0x0222;

// EEPROM: the serial-number block.
constexpr uint16_t kSerialAddress = 255;
constexpr uint16_t kSerialLength = 20;

}  // namespace platform
}  // namespace vt3
