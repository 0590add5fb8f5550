// Control of the X11 connection behind `platform_x11`, the implementation of
// the event services in platform/coregraphics.hpp that posts input to an X11
// display through XTest. The connection opens by itself on first use, on the
// display that DISPLAY names at that moment, and opens again on a later call
// after the server was lost; nothing here is needed to use it.
//
//   setenv("DISPLAY", ":5", 1);   // before the first event call
//   osimpl::SendKeyboardString("\xC3\xA9");
//   platform::CloseDisplay();     // undoes the keys bound for typing é
#pragma once

namespace platform {

// Restores every key that typing bound to a character and closes the
// connection; a later event call opens a new one.
void CloseDisplay();

}  // namespace platform
