// A control thread for the SDK's exposure option: sets it, reads it and reads
// its range, once for each value, while the test starts and stops the
// pipeline on its own thread. `setting` is cleared when the last value is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "libvantrel3.h"

namespace kvtest {

inline std::thread exposure_options_thread(vt3::sensor* s, int count, std::function<uint16_t(int)> value_of,
                                           std::atomic<bool>& setting) {
  setting = true;
  return std::thread([s, count, value_of, &setting] {
    vt3::vt3_error e = vt3::VT3_ERROR_SUCCESS;
    for (int i = 0; i < count; ++i) {
      s->set_option(vt3::VT3_OPTION_EXPOSURE, value_of(i), e);
      uint16_t value = 0, max = 0, min = 0;
      s->get_option(vt3::VT3_OPTION_EXPOSURE, &value, e);
      s->get_option_range(vt3::VT3_OPTION_EXPOSURE_RANGE, &max, &min, e);
    }
    setting = false;
  });
}

}  // namespace kvtest
