// A test's own X client: one override-redirect window covering the screen
// that takes the focus and every key and button event, so a test can see
// what injected input reaches an application.
//
//   testsupport::xwindow w;
//   ASSERT_TRUE(w.open(":5", 800, 600));
//   ... inject "Hi" ...
//   EXPECT_EQ(w.readKeys(2), (std::vector<KeySym>{XK_H, XK_i}));
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with names in other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace testsupport {

class xwindow {
 public:
  xwindow() = default;
  xwindow(const xwindow&) = delete;
  xwindow& operator=(const xwindow&) = delete;
  ~xwindow() { close(); }

  bool open(const std::string& display, int width, int height) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return false;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(dpy_, win_);
    readUntil([](const XEvent& ev) { return ev.type == MapNotify; });
    // Selecting XKB map changes also makes Xlib report them as MappingNotify.
    XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    return true;
  }

  void close() {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  // Hands each event to `done` until it says so; gives up after a wait far
  // longer than any delivery takes.
  std::vector<XEvent> readUntil(const std::function<bool(const XEvent&)>& done) {
    std::vector<XEvent> events;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      events.push_back(ev);
      if (done(ev)) break;
    }
    return events;
  }

  // The keysyms of the next `count` key presses, modifiers left out, read
  // until as many keys have been released; counts keyboard-map changes seen.
  std::vector<KeySym> readKeys(std::size_t count, int* mapChanges = nullptr) {
    std::vector<KeySym> keys;
    std::size_t releases = 0;
    int changes = 0;
    readUntil([&](const XEvent& ev) {
      if (ev.type == MappingNotify) ++changes;
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        XKeyEvent key = ev.xkey;
        char buf[16];
        KeySym ks = NoSymbol;
        XLookupString(&key, buf, sizeof buf, &ks, nullptr);
        if (!IsModifierKey(ks)) {
          if (ev.type == KeyPress) keys.push_back(ks);
          if (ev.type == KeyRelease) ++releases;
        }
      }
      return keys.size() >= count && releases >= count;
    });
    if (mapChanges != nullptr) *mapChanges = changes;
    return keys;
  }

  // Button presses and releases as (type, button), until `count` have come.
  std::vector<std::pair<int, unsigned>> readButtons(std::size_t count) {
    std::vector<std::pair<int, unsigned>> seen;
    readUntil([&](const XEvent& ev) {
      if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        seen.emplace_back(ev.type, ev.xbutton.button);
      }
      return seen.size() >= count;
    });
    return seen;
  }

  bool noKeyHeld() {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    for (const char k : keys) {
      if (k != 0) return false;
    }
    return true;
  }

  // The pointer on the root window.
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  Display* display() const { return dpy_; }
  Window window() const { return win_; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

}  // namespace testsupport
