// Figure 6: input injection on an X11 display (scripts/bench.sh runs this
// under an Xvfb of its own). Pointer moves per second through
// osimpl::MoveMouse beside a plain Xlib loop doing the same pointer query,
// motion and flush per move; characters per second through
// osimpl::SendKeyboardString beside a plain Xlib typist, for ASCII and for
// characters no key produces. Rounds alternate ours and the baseline.
//
//   DISPLAY=:7 bench_x11 --rounds 5
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/benchlib.hpp"
#include "osimpl/input_darwin.hpp"
#include "platform/coregraphics_x11.hpp"
#include "text/text.hpp"

namespace {

// The baseline: a connection of its own and nothing between the calls.
class xlibLoop {
 public:
  xlibLoop() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) bench::fail("cannot open the display");
    root_ = DefaultRootWindow(dpy_);
    width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
    XDisplayKeycodes(dpy_, &minCode_, &maxCode_);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minCode_), maxCode_ - minCode_ + 1,
                                      &perCode);
    for (int c = maxCode_; c >= minCode_ && map; --c) {
      bool empty = true;
      for (int i = 0; i < perCode; ++i) empty = empty && map[(c - minCode_) * perCode + i] == 0;
      if (empty) {
        spare_ = static_cast<KeyCode>(c);
        break;
      }
    }
    if (map) XFree(map);
    shift_ = XKeysymToKeycode(dpy_, XK_Shift_L);
  }
  ~xlibLoop() { XCloseDisplay(dpy_); }

  void move(int dx) {
    Window r, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), std::clamp(rx + dx, 0, width_ - 1), ry,
                         CurrentTime);
    XFlush(dpy_);
  }

  // A key that produces the ASCII character, shifted where it sits at level 1.
  void typeAscii(char ch) {
    KeySym sym = static_cast<unsigned char>(ch);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) return;
    bool shifted = XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(dpy_, shift_, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy_, shift_, False, CurrentTime);
    XFlush(dpy_);
  }

  // Binds the spare key to the character, presses it and restores it, with a
  // sync after each map change, the common way to type what no key produces.
  void typeBound(char32_t cp) {
    if (spare_ == 0) return;
    KeySym sym = cp < 0x100 ? cp : 0x01000000 + cp;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy_, spare_, 1, &sym, 1);
    XSync(dpy_, False);
    XTestFakeKeyEvent(dpy_, spare_, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, spare_, False, CurrentTime);
    XChangeKeyboardMapping(dpy_, spare_, 1, &none, 1);
    XSync(dpy_, False);
  }

  void sync() { XSync(dpy_, False); }

 private:
  Display* dpy_;
  Window root_;
  int width_ = 1;
  int minCode_ = 8, maxCode_ = 255;
  KeyCode spare_ = 0;
  KeyCode shift_ = 0;
};

template <class F>
double perSecond(int count, F work) {
  auto t0 = bench::clock::now();
  work();
  return count / bench::seconds(bench::clock::now() - t0);
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::AppendUtf8(c, out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(bench::optionValue(argc, argv, "--rounds", 5));
  if (!std::getenv("DISPLAY")) bench::fail("DISPLAY is not set");
  xlibLoop base;

  const int moves = 3000;
  const std::string ascii = [] {
    std::string s;
    const std::string piece = "The quick brown fox jumps over the lazy dog, 0123456789! ";
    while (s.size() < 1000) s += piece;
    return s.substr(0, 1000);
  }();
  // CJK ideographs: on no key of a default keymap. Fresh ones every round
  // need a binding each; the few repeated ones stay bound in our pool.
  const int freshCount = 40;
  char32_t nextFresh = 0x4E00;
  const std::u32string repeated = [] {
    std::u32string s;
    for (int i = 0; i < 200; ++i) s += static_cast<char32_t>(0x9F00 + i % 4);
    return s;
  }();

  osimpl::MoveMouse(0, 0);
  osimpl::SendKeyboardString(utf8(repeated.substr(0, 4)));
  std::vector<double> ourMoves, baseMoves, ourAscii, baseAscii, ourFresh, baseFresh, ourRep,
      baseRep;
  for (int r = 0; r < rounds; ++r) {
    for (bool ours : {r % 2 == 0, r % 2 != 0}) {
      if (ours) {
        ourMoves.push_back(perSecond(moves, [&] {
          for (int i = 0; i < moves; ++i) osimpl::MoveMouse(i % 2 ? -1 : 1, 0);
        }));
        ourAscii.push_back(
            perSecond(static_cast<int>(ascii.size()), [&] { osimpl::SendKeyboardString(ascii); }));
        std::u32string fresh;
        for (int i = 0; i < freshCount; ++i) fresh += nextFresh++;
        const std::string freshText = utf8(fresh);
        ourFresh.push_back(perSecond(freshCount, [&] { osimpl::SendKeyboardString(freshText); }));
        const std::string repText = utf8(repeated);
        ourRep.push_back(perSecond(static_cast<int>(repeated.size()),
                                   [&] { osimpl::SendKeyboardString(repText); }));
      } else {
        baseMoves.push_back(perSecond(moves, [&] {
          for (int i = 0; i < moves; ++i) base.move(i % 2 ? -1 : 1);
          base.sync();
        }));
        baseAscii.push_back(perSecond(static_cast<int>(ascii.size()), [&] {
          for (char c : ascii) base.typeAscii(c);
          base.sync();
        }));
        baseFresh.push_back(perSecond(freshCount, [&] {
          for (int i = 0; i < freshCount; ++i) base.typeBound(nextFresh++);
        }));
        baseRep.push_back(perSecond(static_cast<int>(repeated.size()), [&] {
          for (char32_t c : repeated) base.typeBound(c);
        }));
      }
    }
  }
  platform::CloseDisplay();
  bench::printRow("6. X11 pointer moves/s", bench::median(ourMoves), bench::median(baseMoves), "/s",
                  "ratio>=0.9");
  bench::printRow("6. X11 chars/s, ASCII", bench::median(ourAscii), bench::median(baseAscii), "/s",
                  "");
  bench::printRow("6. X11 chars/s, spare keycode, each new", bench::median(ourFresh),
                  bench::median(baseFresh), "/s", "");
  bench::printRow("6. X11 chars/s, spare keycode, 4 repeated", bench::median(ourRep),
                  bench::median(baseRep), "/s", "");
  return 0;
}
