// Inner helpers of the UVC host layer: intrusive lists and little-endian reads.
#pragma once

#include "uvc.h"

#include <cstdint>
#include <cstring>

namespace uvc_internal {

// Append in constant time: the head's prev link points to the tail.
template <class T>
void dl_append(T*& head, T* e) {
  e->next = nullptr;
  if (!head) {
    e->prev = e;
    head = e;
  } else {
    e->prev = head->prev;
    head->prev->next = e;
    head->prev = e;
  }
}

template <class T>
void dl_delete(T*& head, T* e) {
  if (e->prev == e) {  // only element
    head = nullptr;
  } else if (e == head) {
    e->next->prev = e->prev;
    head = e->next;
  } else {
    e->prev->next = e->next;
    if (e->next)
      e->next->prev = e->prev;
    else
      head->prev = e->prev;
  }
  e->prev = e->next = nullptr;
}

inline uint16_t sw_to_short(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t dw_to_int(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void short_to_sw(uint16_t v, uint8_t* p) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void int_to_dw(uint32_t v, uint8_t* p) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Host clock in microseconds (monotonic).
int64_t host_time_us();

}  // namespace uvc_internal
