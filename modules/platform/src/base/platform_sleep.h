// Fixed waits of the platform layer (register settles, mode changes, the
// calibration download's pauses) all go through sleep_ms, so a test can run
// them without waiting: set_sleep_hook replaces the wait for the whole
// process (nullptr restores the real one).
#pragma once

#include <cstdint>

namespace vt3 {
namespace platform {

using sleep_hook = void (*)(uint32_t milliseconds);

__attribute__((visibility("default"))) void set_sleep_hook(sleep_hook hook);
void sleep_ms(uint32_t milliseconds);

}  // namespace platform
}  // namespace vt3
