#include "osimpl/input_darwin.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/coregraphics.hpp"
#include "text/text.hpp"

namespace osimpl {

// The only code that calls the event services: one event per function,
// created, posted once and released before it returns.
namespace events {
namespace {

constexpr CGKeyCode kReturnKey = 0x24;
constexpr CGKeyCode kDeleteKey = 0x33;
constexpr CGKeyCode kTextKey = 0;

void postAndRelease(CGEventTapLocation tap, CGEventRef event) {
  CGEventPost(tap, event);
  CFRelease(event);
}

// The pointer's current position; false when the query event cannot be made.
bool pointerPosition(CGPoint& at) {
  CGEventRef query = CGEventCreate(nullptr);
  if (query == nullptr) return false;
  at = CGEventGetLocation(query);
  CFRelease(query);
  return true;
}

// One axis of a move target: truncated toward zero, at least 0, and at most
// size - 1 (checked last, so it wins on a display narrower than one point).
std::int32_t confine(double sum, double size) {
  double v = std::trunc(sum);
  if (v < 0) v = 0;
  if (v > size - 1.0) v = std::trunc(size - 1.0);
  // Only absurd platform values (NaN, a display wider than any int32) get here
  // out of range; converting those would be undefined.
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

void sendButton(CGEventType type, CGMouseButton button) {
  CGPoint at;
  if (!pointerPosition(at)) return;
  CGEventRef e = CGEventCreateMouseEvent(nullptr, type, at, button);
  if (e == nullptr) return;
  postAndRelease(kCGHIDEventTap, e);
}

void sendScroll(std::int32_t amount) {
  CGEventRef e = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, amount);
  if (e == nullptr) return;
  postAndRelease(kCGHIDEventTap, e);
}

}  // namespace

void SendKeycode(std::int8_t keyCode) {
  CGKeyCode key;
  if (keyCode == 13) {
    key = kReturnKey;
  } else if (keyCode == 8) {
    key = kDeleteKey;
  } else {
    return;
  }
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, key, true);
  if (e == nullptr) return;
  postAndRelease(kCGSessionEventTap, e);
}

void SendString(const UniChar* units, UniCharCount count) {
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, kTextKey, true);
  if (e == nullptr) return;
  CGEventKeyboardSetUnicodeString(e, count, units);
  postAndRelease(kCGHIDEventTap, e);
}

void SendMouseMove(std::int32_t dx, std::int32_t dy) {
  CGPoint at;
  if (!pointerPosition(at)) return;
  const CGRect bounds = CGDisplayBounds(CGMainDisplayID());
  const std::int32_t x = confine(at.x + static_cast<double>(dx), bounds.size.width);
  const std::int32_t y = confine(at.y + static_cast<double>(dy), bounds.size.height);
  const CGPoint target{static_cast<double>(x), static_cast<double>(y)};
  CGEventRef e = CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, target, kCGMouseButtonLeft);
  if (e == nullptr) return;
  postAndRelease(kCGHIDEventTap, e);
}

void SendLeftDown() { sendButton(kCGEventLeftMouseDown, kCGMouseButtonLeft); }
void SendLeftUp() { sendButton(kCGEventLeftMouseUp, kCGMouseButtonLeft); }
void SendRightDown() { sendButton(kCGEventRightMouseDown, kCGMouseButtonRight); }
void SendRightUp() { sendButton(kCGEventRightMouseUp, kCGMouseButtonRight); }
void ScrollDown() { sendScroll(-ScrollLines); }
void ScrollUp() { sendScroll(ScrollLines); }

}  // namespace events

void SendKeycode(std::uint8_t keyCode) { events::SendKeycode(static_cast<std::int8_t>(keyCode)); }

void SendKeyboardString(std::string_view toSend) {
  // The whole text is decoded before the first character is posted.
  const std::u32string characters = text::DecodeUtf8(toSend);
  for (const char32_t cp : characters) {
    char16_t encoded[2];
    const int count = text::EncodeUtf16(cp, encoded);
    const UniChar units[2] = {encoded[0], count == 2 ? encoded[1] : char16_t{0}};
    events::SendString(units, static_cast<UniCharCount>(count));
  }
}

void MoveMouse(std::int32_t X, std::int32_t Y) { events::SendMouseMove(X, Y); }

void LeftClick() {
  LeftDown();
  LeftUp();
}

void RightClick() {
  RightDown();
  RightUp();
}

void LeftDown() { events::SendLeftDown(); }
void LeftUp() { events::SendLeftUp(); }
void RightDown() { events::SendRightDown(); }
void RightUp() { events::SendRightUp(); }
void ScrollDown() { events::ScrollDown(); }
void ScrollUp() { events::ScrollUp(); }

}  // namespace osimpl
