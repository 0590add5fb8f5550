// The event services that input injection is written against: a small subset
// of the desktop's event API, declared here in our own terms. Which desktop
// receives the events is chosen at link time: `platform_x11` posts them to an
// X11 display through XTest, `platform_recorder` only records them for tests.
//
//   CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, true);
//   if (e != nullptr) {
//     const UniChar units[] = {0x00E9};
//     CGEventKeyboardSetUnicodeString(e, 1, units);
//     CGEventPost(kCGHIDEventTap, e);
//     CFRelease(e);
//   }
//
// Every function is safe to call from several threads at once.
#pragma once

#include <cstdint>

// An event object; each implementation defines its contents.
struct CGEventObject;
using CGEventRef = CGEventObject*;

// A source that events may be attributed to. Input injection always passes null.
struct CGEventSourceObject;
using CGEventSourceRef = CGEventSourceObject*;

using CFTypeRef = const void*;
using CGFloat = double;
using CGKeyCode = std::uint16_t;
using UniChar = std::uint16_t;
using UniCharCount = unsigned long;
using CGDirectDisplayID = std::uint32_t;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};

struct CGSize {
  CGFloat width;
  CGFloat height;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
};

using CGEventTapLocation = std::uint32_t;
inline constexpr CGEventTapLocation kCGHIDEventTap = 0;
inline constexpr CGEventTapLocation kCGSessionEventTap = 1;

using CGEventType = std::uint32_t;
inline constexpr CGEventType kCGEventLeftMouseDown = 1;
inline constexpr CGEventType kCGEventLeftMouseUp = 2;
inline constexpr CGEventType kCGEventRightMouseDown = 3;
inline constexpr CGEventType kCGEventRightMouseUp = 4;
inline constexpr CGEventType kCGEventMouseMoved = 5;

using CGMouseButton = std::uint32_t;
inline constexpr CGMouseButton kCGMouseButtonLeft = 0;
inline constexpr CGMouseButton kCGMouseButtonRight = 1;

using CGScrollEventUnit = std::uint32_t;
inline constexpr CGScrollEventUnit kCGScrollEventUnitLine = 1;

// A new event whose location is the pointer's current position, or null.
CGEventRef CGEventCreate(CGEventSourceRef source);

// The event's location in global display coordinates.
CGPoint CGEventGetLocation(CGEventRef event);

// A new key event for a virtual key, down or up, or null.
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);

// Makes a key event type the given UTF-16 units instead of its virtual key's character.
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount length,
                                     const UniChar unicodeString[]);

// A new mouse event of the given type and button at a position, or null.
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton);

// A new scroll-wheel event, or null. Only the first wheel is carried: a
// positive amount scrolls up, a negative one down.
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         std::uint32_t wheelCount, std::int32_t wheel1);

// Hands the event to the event stream at the given tap; nothing is reported back.
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

// The main display.
CGDirectDisplayID CGMainDisplayID();

// The display's rectangle in global display coordinates; empty when unknown.
CGRect CGDisplayBounds(CGDirectDisplayID display);

// Releases an event that one of the creating functions returned.
void CFRelease(CFTypeRef object);
