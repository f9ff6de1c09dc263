// Whether an X server accepts a connection on the default display (the one
// DISPLAY names). OpenCV's window backend ends the process when it cannot
// reach a display, which no exception handler can catch, so code that opens
// windows asks here first.
//
// Link the kvdisplayprobe target: it brings the X client library (libxcb),
// which the configure step requires.
#pragma once

#include <xcb/xcb.h>

namespace kvcommon {

inline bool XDisplayReachable() {
  // xcb_connect always returns a connection object; a failed one reports its
  // error and must still be given back.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
  if (connection != nullptr) xcb_disconnect(connection);
  return ok;
}

}  // namespace kvcommon
