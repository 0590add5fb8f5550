// Keyboard and pointer input posted to the desktop as if a local user made it.
// Every operation returns nothing and reports no failure: an event that cannot
// be created is simply not posted.
//
//   osimpl::SendKeyboardString("Hello, World!");
//   osimpl::SendKeycode(13);     // Return
//   osimpl::MoveMouse(10, -5);   // relative, confined to the main display
//   osimpl::LeftClick();
#pragma once

#include <cstdint>
#include <string_view>

namespace osimpl {

// Lines scrolled by one ScrollDown or ScrollUp.
inline constexpr int ScrollLines = 4;

// 13 presses Return, 8 presses Delete (backspace); any other code does nothing.
void SendKeycode(std::uint8_t keyCode);
// Types the UTF-8 text one character per event; malformed bytes type U+FFFD.
void SendKeyboardString(std::string_view toSend);
// Moves the pointer by (X, Y), clamped to the main display counted from (0, 0).
void MoveMouse(std::int32_t X, std::int32_t Y);
void LeftClick();
void RightClick();
void LeftDown();
void LeftUp();
void RightDown();
void RightUp();
void ScrollDown();
void ScrollUp();

}  // namespace osimpl
