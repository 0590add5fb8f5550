// The event services over Xlib and XTest: posting an event makes the X server
// believe a local user typed, moved the pointer, pressed a button or turned
// the wheel.

#include "platform/coregraphics_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/coregraphics.hpp"
#include "text/text.hpp"

struct CGEventObject {
  enum class Kind { Query, Keyboard, Mouse, ScrollWheel };
  Kind kind = Kind::Query;
  CGPoint location{};
  CGKeyCode virtualKey = 0;
  bool keyDown = false;
  std::u16string unicode;
  CGEventType type = 0;
  std::uint32_t wheelCount = 0;
  std::int32_t wheel1 = 0;
};

namespace platform {
namespace {

constexpr CGDirectDisplayID kMainDisplay = 1;
constexpr CGKeyCode kReturnKey = 0x24;
constexpr CGKeyCode kDeleteKey = 0x33;
constexpr unsigned kLeftButton = 1;
constexpr unsigned kRightButton = 3;
constexpr unsigned kWheelUpButton = 4;
constexpr unsigned kWheelDownButton = 5;

// A client fetches a changed keyboard map lazily when it reads a key event;
// a second change that reaches it during that fetch is lost and the key reads
// as NoSymbol. Changes this far apart were never lost in measurements on Xvfb.
constexpr std::chrono::milliseconds kSettleInterval{10};

// Xlib's default handlers print and end the process; a lost or unhappy X
// server must never end the daemon.
int ignoreError(Display*, XErrorEvent*) { return 0; }
int ignoreIOError(Display*) { return 0; }

// Latin-1 characters have keysyms of their own value; every other character
// has the Unicode keysym.
KeySym keysymFor(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 + cp;
}

// X coordinates travel as 16-bit values; anything beyond them is meaningless.
int toPixel(double v) {
  if (std::isnan(v)) return 0;
  if (v < -32768.0) return -32768;
  if (v > 32767.0) return 32767;
  return static_cast<int>(std::trunc(v));
}

// The one connection to the X server. Every member is used with `m` held.
class connection {
 public:
  std::mutex m;

  // The display ready for use, opened now if needed; null when none opens.
  Display* display() {
    if (dpy_ != nullptr && lost_) drop();
    if (dpy_ == nullptr) connect();
    return dpy_;
  }

  bool alive() const { return dpy_ != nullptr && !lost_; }

  void close() {
    if (alive()) {
      drainEvents();
      // The last characters typed may not have been read yet.
      std::this_thread::sleep_until(settledAt_);
      for (slot& s : pool_) {
        if (s.bound == NoSymbol || !alive()) continue;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(dpy_, s.code, 1, &none, 1);
      }
      if (alive()) XSync(dpy_, False);
    }
    drop();
  }

  std::optional<CGPoint> pointer() {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rootX, &rootY, &winX, &winY,
                  &mask);
    if (lost_) return std::nullopt;
    return CGPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
  }

  // The root window's size as last reported; asking the server on every move
  // would double the cost of a move.
  std::optional<CGSize> screenSize() {
    // Events come in with every reply, so those already read are enough here.
    if (alive() && XEventsQueued(dpy_, QueuedAlready) > 0) drainEvents();
    if (!alive()) return std::nullopt;
    return size_;
  }

  // Presses and releases whatever key produces `ks`, binding a spare key to
  // it when no key does. Does nothing when no spare key is left. Lets go of
  // `lock`, which holds `m`, while it waits for the last binding to settle.
  void typeKeysym(KeySym ks, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      drainEvents();
      if (!alive() || typeOnKnownKey(ks)) return;
      const auto settled = settledAt_;
      if (std::chrono::steady_clock::now() >= settled) break;
      // A long text of new characters is nearly all waiting; with the lock
      // held it would stall the input of every other session.
      lock.unlock();
      std::this_thread::sleep_until(settled);
      lock.lock();
    }
    slot* s = leastRecentlyUsed();
    if (s == nullptr) return;
    // Both levels: X expands a lone letter to its lower and upper case, so
    // that a capital would be typed in lower case.
    KeySym levels[] = {ks, ks};
    XChangeKeyboardMapping(dpy_, s->code, 2, levels, 1);
    XSync(dpy_, False);
    settledAt_ = std::chrono::steady_clock::now() + kSettleInterval;
    if (!alive()) return;
    s->bound = ks;
    KeySym* row = rowOf(s->code);
    row[0] = ks;
    for (int i = 1; i < perKey_; ++i) row[i] = NoSymbol;
    s->lastUse = ++clock_;
    tap(s->code);
  }

  void motion(int x, int y) {
    if (!alive()) return;
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
  }

  void button(unsigned b, bool down) {
    if (!alive()) return;
    XTestFakeButtonEvent(dpy_, b, down ? True : False, CurrentTime);
  }

  void flush() {
    if (alive()) XFlush(dpy_);
  }

 private:
  // A key with no keysyms of its own, lent to characters that no key produces.
  struct slot {
    KeyCode code = 0;
    KeySym bound = NoSymbol;
    std::uint64_t lastUse = 0;  // 0: never used, so taken first
  };

  static void onLost(Display*, void* self) { static_cast<connection*>(self)->lost_ = true; }

  void connect() {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
      XSetErrorHandler(ignoreError);
      XSetIOErrorHandler(ignoreIOError);
    });
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
      XCloseDisplay(d);
      return;
    }
    // Only our own calls reach this display, all under `m`, so the flag needs no lock.
    XSetIOErrorExitHandler(d, onLost, this);
    // An XKB client hears of keyboard-map changes only if it asks for them.
    int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    xkbEvent_ = -1;
    if (XkbQueryExtension(d, &xkbOpcode, &xkbEvent_, &xkbError, &xkbMajor, &xkbMinor)) {
      XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    } else {
      xkbEvent_ = -1;
    }
    // The root window's ConfigureNotify keeps the cached screen size current.
    XSelectInput(d, DefaultRootWindow(d), StructureNotifyMask);
    size_ = CGSize{static_cast<double>(DisplayWidth(d, DefaultScreen(d))),
                   static_cast<double>(DisplayHeight(d, DefaultScreen(d)))};
    dpy_ = d;
    lost_ = false;
    pool_.clear();
    XDisplayKeycodes(dpy_, &minKey_, &maxKey_);
    loadMap();
  }

  // Forgets the connection; bindings on a lost server cannot be undone.
  void drop() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    lost_ = false;
    pool_.clear();
    map_.clear();
    perKey_ = 0;
    shift_ = 0;
  }

  // Reads the whole keyboard map and works out which keys are free to lend.
  void loadMap() {
    const int count = maxKey_ - minKey_ + 1;
    int per = 0;
    KeySym* syms =
        count > 0 ? XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKey_), count, &per) : nullptr;
    if (syms == nullptr || lost_ || per <= 0) {
      if (syms != nullptr) XFree(syms);
      map_.clear();
      perKey_ = 0;
      pool_.clear();
      shift_ = 0;
      return;
    }
    map_.assign(syms, syms + static_cast<std::size_t>(count) * static_cast<std::size_t>(per));
    perKey_ = per;
    XFree(syms);

    std::vector<slot> next;
    for (int code = minKey_; code <= maxKey_; ++code) {
      const KeySym* row = rowOf(static_cast<KeyCode>(code));
      const slot* old = slotOf(static_cast<KeyCode>(code));
      bool empty = true;
      for (int i = 0; i < perKey_; ++i) empty = empty && row[i] == NoSymbol;
      if (empty) {
        next.push_back({static_cast<KeyCode>(code), NoSymbol, old != nullptr ? old->lastUse : 0});
      } else if (old != nullptr && old->bound != NoSymbol && row[0] == old->bound) {
        next.push_back(*old);  // still ours
      }
    }
    pool_ = std::move(next);
    shift_ = find(XK_Shift_L, 0);
    if (shift_ == 0) shift_ = find(XK_Shift_R, 0);
  }

  // Keyboard-map changes, ours and others', and the root window's size are
  // the only events selected; the queue is emptied so it never grows.
  void drainEvents() {
    bool changed = false;
    while (alive() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify || (xkbEvent_ >= 0 && ev.type == xkbEvent_)) changed = true;
      if (ev.type == ConfigureNotify && ev.xconfigure.window == DefaultRootWindow(dpy_)) {
        size_ = CGSize{static_cast<double>(ev.xconfigure.width),
                       static_cast<double>(ev.xconfigure.height)};
      }
    }
    if (changed && alive()) loadMap();
  }

  // Types `ks` on a key that produces it, plain or shifted; false when none does.
  bool typeOnKnownKey(KeySym ks) {
    if (const KeyCode code = find(ks, 0); code != 0) {
      touch(code);
      tap(code);
      return true;
    }
    if (const KeyCode code = find(ks, 1); code != 0 && shift_ != 0) {
      XTestFakeKeyEvent(dpy_, shift_, True, CurrentTime);
      tap(code);
      if (alive()) XTestFakeKeyEvent(dpy_, shift_, False, CurrentTime);
      return true;
    }
    return false;
  }

  // A lost display would make XTest print a complaint for every call.
  void tap(KeyCode code) {
    if (!alive()) return;
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
  }

  KeySym* rowOf(KeyCode code) {
    return map_.data() +
           static_cast<std::size_t>(code - minKey_) * static_cast<std::size_t>(perKey_);
  }

  // The first key whose keysym at `level` (0 plain, 1 shifted) is `ks`, or 0.
  KeyCode find(KeySym ks, int level) {
    if (level >= perKey_) return 0;
    for (int code = minKey_; code <= maxKey_; ++code) {
      if (rowOf(static_cast<KeyCode>(code))[level] == ks) return static_cast<KeyCode>(code);
    }
    return 0;
  }

  slot* slotOf(KeyCode code) {
    for (slot& s : pool_) {
      if (s.code == code) return &s;
    }
    return nullptr;
  }

  void touch(KeyCode code) {
    if (slot* s = slotOf(code)) s->lastUse = ++clock_;
  }

  slot* leastRecentlyUsed() {
    slot* best = nullptr;
    for (slot& s : pool_) {
      if (best == nullptr || s.lastUse < best->lastUse) best = &s;
    }
    return best;
  }

  Display* dpy_ = nullptr;
  bool lost_ = false;
  CGSize size_{};
  int xkbEvent_ = -1;  // first XKB event code, -1 without XKB
  int minKey_ = 0;
  int maxKey_ = -1;
  int perKey_ = 0;
  std::vector<KeySym> map_;  // rows of perKey_ keysyms from minKey_ on
  std::vector<slot> pool_;
  std::uint64_t clock_ = 0;
  KeyCode shift_ = 0;
  std::chrono::steady_clock::time_point settledAt_;  // the map must not change before this
};

connection& x11() {
  // Never destroyed: a detached thread may still post while the process exits.
  static connection* c = new connection;
  return *c;
}

// A new event of `kind` when a display is there, else null.
CGEventRef make(CGEventObject::Kind kind) {
  connection& c = x11();
  std::lock_guard lock(c.m);
  if (c.display() == nullptr) return nullptr;
  CGEventRef e = new (std::nothrow) CGEventObject;
  if (e != nullptr) e->kind = kind;
  return e;
}

void render(connection& c, std::unique_lock<std::mutex>& lock, const CGEventObject& e) {
  switch (e.kind) {
    case CGEventObject::Kind::Query:
      return;
    case CGEventObject::Kind::Keyboard:
      // A lone key-down types one key; a held X key would auto-repeat.
      if (!e.keyDown) return;
      if (!e.unicode.empty()) {
        for (const char32_t cp : text::DecodeUtf8(text::Utf16ToUtf8(e.unicode))) {
          c.typeKeysym(keysymFor(cp), lock);
        }
      } else if (e.virtualKey == kReturnKey) {
        c.typeKeysym(XK_Return, lock);
      } else if (e.virtualKey == kDeleteKey) {
        c.typeKeysym(XK_BackSpace, lock);
      }
      return;
    case CGEventObject::Kind::Mouse:
      switch (e.type) {
        case kCGEventMouseMoved:
          c.motion(toPixel(e.location.x), toPixel(e.location.y));
          return;
        case kCGEventLeftMouseDown:
          c.button(kLeftButton, true);
          return;
        case kCGEventLeftMouseUp:
          c.button(kLeftButton, false);
          return;
        case kCGEventRightMouseDown:
          c.button(kRightButton, true);
          return;
        case kCGEventRightMouseUp:
          c.button(kRightButton, false);
          return;
        default:
          return;
      }
    case CGEventObject::Kind::ScrollWheel: {
      if (e.wheelCount < 1 || e.wheel1 == 0) return;
      const unsigned b = e.wheel1 > 0 ? kWheelUpButton : kWheelDownButton;
      const std::int64_t clicks = std::abs(static_cast<std::int64_t>(e.wheel1));
      for (std::int64_t i = 0; i < clicks && c.alive(); ++i) {
        c.button(b, true);
        c.button(b, false);
      }
      return;
    }
  }
}

}  // namespace

void CloseDisplay() {
  connection& c = x11();
  std::lock_guard lock(c.m);
  c.close();
}

}  // namespace platform

using platform::connection;

CGEventRef CGEventCreate(CGEventSourceRef) {
  connection& c = platform::x11();
  std::lock_guard lock(c.m);
  if (c.display() == nullptr) return nullptr;
  const std::optional<CGPoint> at = c.pointer();
  if (!at) return nullptr;
  CGEventRef e = new (std::nothrow) CGEventObject;
  if (e != nullptr) e->location = *at;
  return e;
}

CGPoint CGEventGetLocation(CGEventRef event) {
  return event != nullptr ? event->location : CGPoint{0, 0};
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode virtualKey, bool keyDown) {
  CGEventRef e = platform::make(CGEventObject::Kind::Keyboard);
  if (e != nullptr) {
    e->virtualKey = virtualKey;
    e->keyDown = keyDown;
  }
  return e;
}

void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount length,
                                     const UniChar unicodeString[]) {
  if (event == nullptr || (unicodeString == nullptr && length != 0)) return;
  event->unicode.assign(unicodeString, unicodeString + length);
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton) {
  CGEventRef e = platform::make(CGEventObject::Kind::Mouse);
  if (e != nullptr) {
    e->type = mouseType;
    e->location = mouseCursorPosition;
  }
  return e;
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef, CGScrollEventUnit,
                                         std::uint32_t wheelCount, std::int32_t wheel1) {
  CGEventRef e = platform::make(CGEventObject::Kind::ScrollWheel);
  if (e != nullptr) {
    e->wheelCount = wheelCount;
    e->wheel1 = wheel1;
  }
  return e;
}

void CGEventPost(CGEventTapLocation, CGEventRef event) {
  if (event == nullptr) return;
  connection& c = platform::x11();
  std::unique_lock lock(c.m);
  if (c.display() == nullptr) return;
  platform::render(c, lock, *event);
  c.flush();
}

CGDirectDisplayID CGMainDisplayID() { return platform::kMainDisplay; }

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  if (display != platform::kMainDisplay) return CGRect{};
  connection& c = platform::x11();
  std::lock_guard lock(c.m);
  if (c.display() == nullptr) return CGRect{};
  const std::optional<CGSize> size = c.screenSize();
  if (!size) return CGRect{};
  return CGRect{{0, 0}, *size};
}

void CFRelease(CFTypeRef object) { delete static_cast<const CGEventObject*>(object); }
