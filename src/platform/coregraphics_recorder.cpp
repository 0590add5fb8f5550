#include "platform/coregraphics_recorder.hpp"

#include <memory>
#include <mutex>

struct CGEventObject {
  platform::recorder::Event fields;
  bool released = false;
};

namespace platform::recorder {
namespace {

constexpr CGRect kDefaultBounds{{0, 0}, {1920, 1080}};

// Events stay allocated until Reset, so a second CFRelease of one is recorded
// instead of freeing it twice.
struct state {
  std::mutex m;
  std::vector<Call> calls;
  std::vector<std::unique_ptr<CGEventObject>> events;
  std::uint64_t nextId = 1;
  std::size_t live = 0;
  CGPoint pointer{0, 0};
  CGRect bounds = kDefaultBounds;
  unsigned failIn = 0;  // counts creations down to the one that fails; 0: none
};

state& recorded() {
  // Never destroyed: a thread may still post while the process exits.
  static state* s = new state;
  return *s;
}

// Records one creation and returns the new event, or null when it is the one
// made to fail. Called with the lock held.
CGEventRef create(state& s, Event fields) {
  Call call{Op::Create, fields, false, 0, 0};
  if (s.failIn != 0 && --s.failIn == 0) {
    call.failed = true;
    s.calls.push_back(std::move(call));
    return nullptr;
  }
  fields.id = s.nextId++;
  auto object = std::make_unique<CGEventObject>();
  object->fields = fields;
  CGEventRef e = object.get();
  s.events.push_back(std::move(object));
  ++s.live;
  call.event = std::move(fields);
  s.calls.push_back(std::move(call));
  return e;
}

Event fieldsOf(CGEventRef e) { return e != nullptr ? e->fields : Event{}; }

}  // namespace

void Reset() {
  state& s = recorded();
  std::lock_guard lock(s.m);
  s.calls.clear();
  s.events.clear();
  s.nextId = 1;
  s.live = 0;
  s.pointer = {0, 0};
  s.bounds = kDefaultBounds;
  s.failIn = 0;
}

void SetPointer(CGPoint position) {
  state& s = recorded();
  std::lock_guard lock(s.m);
  s.pointer = position;
}

void SetDisplayBounds(CGRect bounds) {
  state& s = recorded();
  std::lock_guard lock(s.m);
  s.bounds = bounds;
}

void FailCreation(unsigned nth) {
  state& s = recorded();
  std::lock_guard lock(s.m);
  s.failIn = nth;
}

std::vector<Call> Calls() {
  state& s = recorded();
  std::lock_guard lock(s.m);
  return s.calls;
}

std::vector<Event> Created() {
  state& s = recorded();
  std::lock_guard lock(s.m);
  std::vector<Event> out;
  for (const Call& c : s.calls) {
    if (c.op == Op::Create && !c.failed) out.push_back(c.event);
  }
  return out;
}

std::vector<PostedEvent> Posted() {
  state& s = recorded();
  std::lock_guard lock(s.m);
  std::vector<PostedEvent> out;
  for (const Call& c : s.calls) {
    if (c.op == Op::Post) out.push_back({c.event, c.tap});
  }
  return out;
}

std::vector<Event> Released() {
  state& s = recorded();
  std::lock_guard lock(s.m);
  std::vector<Event> out;
  for (const Call& c : s.calls) {
    if (c.op == Op::Release) out.push_back(c.event);
  }
  return out;
}

std::size_t Unreleased() {
  state& s = recorded();
  std::lock_guard lock(s.m);
  return s.live;
}

}  // namespace platform::recorder

namespace rec = platform::recorder;

CGEventRef CGEventCreate(CGEventSourceRef source) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  rec::Event f;
  f.kind = rec::Kind::Query;
  f.withSource = source != nullptr;
  f.location = s.pointer;
  return rec::create(s, std::move(f));
}

CGPoint CGEventGetLocation(CGEventRef event) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  s.calls.push_back({rec::Op::GetLocation, rec::fieldsOf(event), false, 0, 0});
  return event != nullptr ? event->fields.location : CGPoint{0, 0};
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  rec::Event f;
  f.kind = rec::Kind::Keyboard;
  f.withSource = source != nullptr;
  f.virtualKey = virtualKey;
  f.keyDown = keyDown;
  return rec::create(s, std::move(f));
}

void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount length,
                                     const UniChar unicodeString[]) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  if (event != nullptr) {
    event->fields.unicode.assign(unicodeString, unicodeString + length);
  }
  s.calls.push_back({rec::Op::SetUnicodeString, rec::fieldsOf(event), false, 0, 0});
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  rec::Event f;
  f.kind = rec::Kind::Mouse;
  f.withSource = source != nullptr;
  f.type = mouseType;
  f.location = mouseCursorPosition;
  f.button = mouseButton;
  return rec::create(s, std::move(f));
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         std::uint32_t wheelCount, std::int32_t wheel1) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  rec::Event f;
  f.kind = rec::Kind::ScrollWheel;
  f.withSource = source != nullptr;
  f.scrollUnits = units;
  f.wheelCount = wheelCount;
  f.wheel1 = wheel1;
  return rec::create(s, std::move(f));
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  s.calls.push_back({rec::Op::Post, rec::fieldsOf(event), false, tap, 0});
}

CGDirectDisplayID CGMainDisplayID() {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  s.calls.push_back({rec::Op::MainDisplayID, {}, false, 0, rec::kMainDisplay});
  return rec::kMainDisplay;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  s.calls.push_back({rec::Op::DisplayBounds, {}, false, 0, display});
  return display == rec::kMainDisplay ? s.bounds : CGRect{};
}

void CFRelease(CFTypeRef object) {
  rec::state& s = rec::recorded();
  std::lock_guard lock(s.m);
  // Only events are ever created here, so every object is one of ours.
  auto* event = const_cast<CGEventObject*>(static_cast<const CGEventObject*>(object));
  if (event != nullptr && !event->released) {
    event->released = true;
    --s.live;
  }
  s.calls.push_back({rec::Op::Release, rec::fieldsOf(event), false, 0, 0});
}
