// Asks an X window to close as a window manager's close button does: the
// client message WM_PROTOCOLS / WM_DELETE_WINDOW (ICCCM) sent to the window,
// which the window's own program then handles. No window manager is needed.
// Tests that use it link the X client library (kvdisplayprobe brings it).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

namespace kvtest {

// Sends the close request to `window` (an X window id in decimal, as xdotool
// prints it) on `display`. False when the display or the atoms could not be
// had.
inline bool request_window_close(const std::string& display, const std::string& window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool sent = false;
  if (xcb_connection_has_error(c) == 0) {
    const auto atom = [c](const char* name) {
      xcb_intern_atom_reply_t* reply =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      std::free(reply);
      return a;
    };
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t delete_window = atom("WM_DELETE_WINDOW");
    if (protocols != XCB_ATOM_NONE && delete_window != XCB_ATOM_NONE) {
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = static_cast<xcb_window_t>(std::strtoul(window.c_str(), nullptr, 10));
      event.type = protocols;
      event.data.data32[0] = delete_window;
      event.data.data32[1] = XCB_CURRENT_TIME;
      const xcb_void_cookie_t cookie = xcb_send_event_checked(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                                                              reinterpret_cast<const char*>(&event));
      xcb_generic_error_t* error = xcb_request_check(c, cookie);
      sent = error == nullptr;
      std::free(error);
    }
  }
  xcb_disconnect(c);
  return sent;
}

}  // namespace kvtest
