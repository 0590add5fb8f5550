#include "platform/coregraphics_x11.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "osimpl/input_darwin.hpp"
#include "platform/coregraphics.hpp"
#include "support/xvfb.hpp"
#include "support/xwindow.hpp"
#include "text/text.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

using testsupport::xvfb;

xvfb server;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!xvfb::installed() || !server.start(-1)) return;
    ::setenv("DISPLAY", server.name().c_str(), 1);
  }
  void TearDown() override { server.stop(); }
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

KeySym keysymOf(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 + cp;
}

// The test's own client: a window covering the screen that takes the focus
// and every key and button event.
class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed; X11 input tests need it";
    ASSERT_TRUE(server.running()) << "Xvfb did not start";
    openWindow();
  }

  void TearDown() override { closeWindow(); }

  void openWindow() {
    ASSERT_TRUE(window_.open(server.name(), kWidth, kHeight));
    dpy_ = window_.display();
    win_ = window_.window();
  }

  void closeWindow() {
    window_.close();
    dpy_ = nullptr;
  }

  std::vector<XEvent> readUntil(const std::function<bool(const XEvent&)>& done) {
    return window_.readUntil(done);
  }
  std::vector<KeySym> readKeys(std::size_t count, int* mapChanges = nullptr) {
    return window_.readKeys(count, mapChanges);
  }
  bool noKeyHeld() { return window_.noKeyHeld(); }

  std::vector<KeySym> keyboardMap(int* perKey) {
    int minKey = 0, maxKey = 0;
    XDisplayKeycodes(dpy_, &minKey, &maxKey);
    KeySym* syms =
        XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKey), maxKey - minKey + 1, perKey);
    std::vector<KeySym> map(syms, syms + (maxKey - minKey + 1) * *perKey);
    XFree(syms);
    return map;
  }

  // Key codes with no keysym at all.
  std::vector<KeyCode> spareKeys() {
    int minKey = 0, maxKey = 0, per = 0;
    XDisplayKeycodes(dpy_, &minKey, &maxKey);
    const std::vector<KeySym> map = keyboardMap(&per);
    std::vector<KeyCode> spare;
    for (int code = minKey; code <= maxKey; ++code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(code - minKey) * per + i] == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(code));
    }
    return spare;
  }

  CGPoint pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {static_cast<double>(x), static_cast<double>(y)};
  }

  // Returns once the server has handled everything the layer sent before.
  static CGPoint layerPointer() {
    CGEventRef e = CGEventCreate(nullptr);
    EXPECT_NE(e, nullptr);
    const CGPoint at = CGEventGetLocation(e);
    CFRelease(e);
    return at;
  }

  testsupport::xwindow window_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct MoveCase {
  std::int32_t dx, dy;
  double x, y;
};

TEST_F(X11Test, MoveMouse_LandsWhereTheArithmeticSays) {
  const CGRect bounds = CGDisplayBounds(CGMainDisplayID());
  EXPECT_EQ(bounds.size.width, kWidth);
  EXPECT_EQ(bounds.size.height, kHeight);
  osimpl::MoveMouse(kMin, kMin);
  for (const MoveCase m : {MoveCase{100, 50, 100, 50}, MoveCase{1000, 0, 799, 50},
                           MoveCase{-5, kMax, 794, 599}, MoveCase{kMin, -1, 0, 598}}) {
    osimpl::MoveMouse(m.dx, m.dy);
    const CGPoint layer = layerPointer();
    const CGPoint seen = pointer();
    EXPECT_EQ(seen.x, m.x);
    EXPECT_EQ(seen.y, m.y);
    EXPECT_EQ(layer.x, m.x);
    EXPECT_EQ(layer.y, m.y);
  }
}

TEST_F(X11Test, ButtonsAndWheel_ArriveAsButtonEventsInTheWindow) {
  osimpl::MoveMouse(kMin, kMin);
  osimpl::MoveMouse(400, 300);
  osimpl::LeftDown();
  osimpl::LeftUp();
  osimpl::RightClick();
  osimpl::ScrollUp();
  osimpl::ScrollDown();
  std::vector<std::pair<int, unsigned>> expected = {
      {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3}};
  for (const unsigned wheel : {4u, 5u}) {
    for (int i = 0; i < osimpl::ScrollLines; ++i) {
      expected.emplace_back(ButtonPress, wheel);
      expected.emplace_back(ButtonRelease, wheel);
    }
  }
  std::vector<std::pair<int, unsigned>> seen;
  readUntil([&](const XEvent& ev) {
    if (ev.type == ButtonPress || ev.type == ButtonRelease) {
      seen.emplace_back(ev.type, ev.xbutton.button);
      EXPECT_EQ(ev.xbutton.window, win_);
    }
    return seen.size() >= expected.size();
  });
  EXPECT_EQ(seen, expected);
}

TEST_F(X11Test, Typing_TextReturnAndBackSpace_ArriveAsTheirKeysymsWithNoKeyHeld) {
  osimpl::SendKeyboardString(
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
      "A!");
  osimpl::SendKeycode(13);
  osimpl::SendKeycode(8);
  osimpl::SendKeycode(10);
  const std::vector<KeySym> expected = {XK_a, XK_eacute, keysymOf(0x20AC), keysymOf(0x1F600),
                                        XK_A, XK_exclam, XK_Return,        XK_BackSpace};
  EXPECT_EQ(readKeys(expected.size()), expected);
  layerPointer();
  EXPECT_TRUE(noKeyHeld());
}

// X takes a key bound to one letter as that letter's lower and upper case.
TEST_F(X11Test, Typing_CapitalsOnNoKey_KeepTheirCase) {
  osimpl::SendKeyboardString("ÉéÜЖж");
  EXPECT_EQ(readKeys(5), (std::vector<KeySym>{XK_Eacute, XK_eacute, XK_Udiaeresis, keysymOf(U'Ж'),
                                              keysymOf(U'ж')}));
}

TEST_F(X11Test, Typing_MoreNewCharactersThanSpareKeys_AllArriveAndARepeatNeedsNoMapChange) {
  platform::CloseDisplay();  // frees keys bound by earlier tests of this process
  const std::size_t spare = spareKeys().size();
  ASSERT_GT(spare, 0u);
  std::string textUtf8;
  std::vector<KeySym> expected;
  for (char32_t cp = 0x0430; cp < 0x0430 + spare + 3; ++cp) {  // Cyrillic: on no key here
    textUtf8 += static_cast<char>(0xC0 | (cp >> 6));
    textUtf8 += static_cast<char>(0x80 | (cp & 0x3F));
    expected.push_back(keysymOf(cp));
  }
  // Keys are reused while typing goes on, so they are read as they come, the
  // way a desktop application reads them.
  std::thread typist([&] { osimpl::SendKeyboardString(textUtf8); });
  int changes = 0;
  EXPECT_EQ(readKeys(expected.size(), &changes), expected);
  typist.join();
  EXPECT_GT(changes, 0);

  osimpl::SendKeyboardString(textUtf8.substr(textUtf8.size() - 2));
  EXPECT_EQ(readKeys(1, &changes), std::vector<KeySym>{expected.back()});
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(noKeyHeld());
}

TEST_F(X11Test, Typing_LongTextOfNewCharacters_DoesNotHoldUpAnotherThreadsMoves) {
  std::atomic<bool> moved{false};
  bool typedToTheEnd = false;
  std::thread typist([&] {
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 1000; ++cp) {
      if (moved) return;
      std::string character;
      text::AppendUtf8(cp, character);
      osimpl::SendKeyboardString(character);
    }
    typedToTheEnd = true;
  });
  // Each move starts once the typist is under way again.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    osimpl::MoveMouse(1, 0);
  }
  moved = true;
  typist.join();
  EXPECT_FALSE(typedToTheEnd) << "the moves had to wait for the text";
}

TEST_F(X11Test, CloseDisplay_UndoesEveryBinding) {
  platform::CloseDisplay();
  int per = 0;
  const std::vector<KeySym> before = keyboardMap(&per);
  osimpl::SendKeyboardString("\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(readKeys(2), (std::vector<KeySym>{XK_eacute, keysymOf(0x20AC)}));
  EXPECT_NE(keyboardMap(&per), before);
  platform::CloseDisplay();
  EXPECT_EQ(keyboardMap(&per), before);
}

TEST_F(X11Test, NoSpareKey_SkipsTheCharacterAndTypesTheRest) {
  platform::CloseDisplay();
  const std::vector<KeyCode> spare = spareKeys();
  for (std::size_t i = 0; i < spare.size(); ++i) {
    KeySym taken = keysymOf(0x2200 + static_cast<char32_t>(i));
    XChangeKeyboardMapping(dpy_, spare[i], 1, &taken, 1);
  }
  XSync(dpy_, False);
  osimpl::SendKeyboardString(
      "\xC3\xA9"
      "a");
  EXPECT_EQ(readKeys(1), std::vector<KeySym>{XK_a});
  for (const KeyCode code : spare) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy_, code, 1, &none, 1);
  }
  XSync(dpy_, False);
  platform::CloseDisplay();  // the next test starts from the restored map
}

TEST_F(X11Test, NoDisplay_EveryCreationIsNullUntilOneOpensAgain) {
  platform::CloseDisplay();
  int unused = 2000;
  struct stat st;
  while (::stat(("/tmp/.X11-unix/X" + std::to_string(unused)).c_str(), &st) == 0) ++unused;
  ::setenv("DISPLAY", (":" + std::to_string(unused)).c_str(), 1);
  EXPECT_EQ(CGEventCreate(nullptr), nullptr);
  EXPECT_EQ(CGEventCreateKeyboardEvent(nullptr, 0x24, true), nullptr);
  EXPECT_EQ(CGEventCreateMouseEvent(nullptr, kCGEventLeftMouseDown, {1, 1}, kCGMouseButtonLeft),
            nullptr);
  EXPECT_EQ(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, 4), nullptr);
  EXPECT_EQ(CGDisplayBounds(CGMainDisplayID()).size.width, 0);
  osimpl::SendKeyboardString("a");
  osimpl::LeftClick();

  ::setenv("DISPLAY", server.name().c_str(), 1);
  CGEventRef e = CGEventCreate(nullptr);
  EXPECT_NE(e, nullptr);
  CFRelease(e);
}

TEST_F(X11Test, ServerKilledMidUse_NothingEndsAndANewServerOnTheSameDisplayIsUsed) {
  osimpl::SendKeyboardString("\xC3\xA9");
  EXPECT_EQ(readKeys(1), std::vector<KeySym>{XK_eacute});
  const int display = server.display();
  closeWindow();
  server.kill();

  osimpl::MoveMouse(5, 5);
  osimpl::SendKeyboardString("\xC3\xA9\xE2\x82\xAC");
  osimpl::LeftClick();
  osimpl::ScrollUp();
  osimpl::SendKeycode(13);
  EXPECT_EQ(CGEventCreate(nullptr), nullptr);
  EXPECT_EQ(CGDisplayBounds(CGMainDisplayID()).size.width, 0);

  ASSERT_TRUE(server.start(display));
  ASSERT_EQ(server.display(), display);
  openWindow();
  osimpl::MoveMouse(kMin, kMin);
  osimpl::MoveMouse(123, 45);
  layerPointer();
  EXPECT_EQ(pointer().x, 123);
  EXPECT_EQ(pointer().y, 45);
  osimpl::SendKeyboardString("\xC3\xA9");
  EXPECT_EQ(readKeys(1), std::vector<KeySym>{XK_eacute});
}

}  // namespace
