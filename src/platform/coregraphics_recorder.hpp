// A stand-in for the event services that posts nothing and records every call,
// so tests can check exactly which events code creates, posts and releases.
// Link `platform_recorder` instead of `platform_x11` to use it. A test sets the
// pointer position and the main display's bounds, can make a chosen creation
// fail, and reads back the calls in order.
//
//   platform::recorder::Reset();
//   platform::recorder::SetPointer({100.7, 200.2});
//   osimpl::MoveMouse(0, 0);
//   auto posted = platform::recorder::Posted();       // one pointer-moved event
//   EXPECT_EQ(platform::recorder::Unreleased(), 0u);  // each event released once
//
// All functions are safe to call from several threads at once; the state is
// one per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/coregraphics.hpp"

namespace platform::recorder {

// Which creating function made an event.
enum class Kind {
  Query,        // CGEventCreate
  Keyboard,     // CGEventCreateKeyboardEvent
  Mouse,        // CGEventCreateMouseEvent
  ScrollWheel,  // CGEventCreateScrollWheelEvent
};

// The fields of one event at the moment of a call. Fields that the event's
// kind does not have stay at their zero values.
struct Event {
  std::uint64_t id = 0;  // 1 for the first event created after Reset; 0 for none
  Kind kind = Kind::Query;
  bool withSource = false;  // a non-null source was passed
  CGPoint location{};       // Query: pointer at creation; Mouse: the given position
  CGKeyCode virtualKey = 0;
  bool keyDown = false;
  std::vector<UniChar> unicode;  // as set by CGEventKeyboardSetUnicodeString
  CGEventType type = 0;          // Mouse only
  CGMouseButton button = 0;      // Mouse only
  CGScrollEventUnit scrollUnits = 0;
  std::uint32_t wheelCount = 0;
  std::int32_t wheel1 = 0;
};

// The platform calls, one value each.
enum class Op {
  Create,            // one of the four creating functions
  GetLocation,       // CGEventGetLocation
  SetUnicodeString,  // CGEventKeyboardSetUnicodeString
  Post,              // CGEventPost
  Release,           // CFRelease
  MainDisplayID,     // CGMainDisplayID
  DisplayBounds,     // CGDisplayBounds
};

// One recorded call. For calls on an event, `event` is its state after the
// call; a null event argument, or a creation made to fail, leaves event.id 0
// (a failed creation still records the requested fields).
struct Call {
  Op op = Op::Create;
  Event event;
  bool failed = false;            // Create only: null was returned
  CGEventTapLocation tap = 0;     // Post only
  CGDirectDisplayID display = 0;  // MainDisplayID: returned; DisplayBounds: asked for
};

// One posted event with the tap it went to.
struct PostedEvent {
  Event event;
  CGEventTapLocation tap = 0;
};

// The id that CGMainDisplayID returns; CGDisplayBounds of any other id is empty.
inline constexpr CGDirectDisplayID kMainDisplay = 7;

// Forgets every call and every live event, makes the pointer (0, 0) and the
// main display {0, 0, 1920, 1080}, and cancels a pending failure. Events
// created before must not be used afterwards.
void Reset();

// The position that CGEventCreate gives its events from now on.
void SetPointer(CGPoint position);

// The rectangle that CGDisplayBounds gives for kMainDisplay from now on.
void SetDisplayBounds(CGRect bounds);

// Makes the nth creation from now return null (1 is the very next one);
// the ones before and after succeed. Replaces any pending failure; 0 cancels.
void FailCreation(unsigned nth);

// Every call since Reset, in the order made.
std::vector<Call> Calls();

// The events created (successfully) since Reset, in order, as created.
std::vector<Event> Created();

// The events posted since Reset, in order, as they were when posted.
std::vector<PostedEvent> Posted();

// The events released since Reset, in order; an event released twice appears twice.
std::vector<Event> Released();

// How many events created since Reset have not been released.
std::size_t Unreleased();

}  // namespace platform::recorder
