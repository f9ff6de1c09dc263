// Inner helpers of the UVC host layer: intrusive lists, and the byte order of
// descriptors, probe/commit blocks and payload headers (all little-endian).
#pragma once

#include "uvc.h"

#include <cstdint>
#include <cstring>

#include <kvcommon/byte_order.h>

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

// USB and the video class put every multi-byte field little-endian.
using kvcommon::load_le16;
using kvcommon::load_le32;
using kvcommon::store_le16;
using kvcommon::store_le32;

// Host clock in microseconds (monotonic).
int64_t host_time_us();

}  // namespace uvc_internal
