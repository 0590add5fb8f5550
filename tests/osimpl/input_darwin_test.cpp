#include "osimpl/input_darwin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/coregraphics_recorder.hpp"

namespace {

namespace rec = platform::recorder;
using rec::Kind;
using rec::Op;

std::vector<Op> ops() {
  std::vector<Op> out;
  for (const rec::Call& c : rec::Calls()) out.push_back(c.op);
  return out;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override { rec::Reset(); }

  // Whatever a test did, every event it created was released exactly once.
  void TearDown() override {
    EXPECT_EQ(rec::Unreleased(), 0u);
    std::multiset<std::uint64_t> created, released;
    for (const rec::Event& e : rec::Created()) created.insert(e.id);
    for (const rec::Event& e : rec::Released()) released.insert(e.id);
    EXPECT_EQ(created, released);
    for (const rec::Event& e : rec::Created()) EXPECT_FALSE(e.withSource) << "event " << e.id;
  }
};

struct KeyCase {
  std::uint8_t code;
  CGKeyCode virtualKey;
};

TEST_F(InputTest, SendKeycode_ReturnAndDelete_PostOneKeyDownAtTheSessionTap) {
  for (const KeyCase k : {KeyCase{13, 0x24}, KeyCase{8, 0x33}}) {
    SCOPED_TRACE(int{k.code});
    rec::Reset();
    osimpl::SendKeycode(k.code);
    EXPECT_EQ(ops(), (std::vector<Op>{Op::Create, Op::Post, Op::Release}));
    const auto posted = rec::Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].tap, kCGSessionEventTap);
    EXPECT_EQ(posted[0].event.kind, Kind::Keyboard);
    EXPECT_EQ(posted[0].event.virtualKey, k.virtualKey);
    EXPECT_TRUE(posted[0].event.keyDown);
    EXPECT_TRUE(posted[0].event.unicode.empty());
  }
}

TEST_F(InputTest, SendKeycode_AnyOtherCode_CallsNothing) {
  for (const int code : {0, 10, 27, 127, 128, 141, 255}) {
    osimpl::SendKeycode(static_cast<std::uint8_t>(code));
    EXPECT_TRUE(rec::Calls().empty()) << code;
  }
}

struct TextCase {
  std::string name;
  std::string bytes;
  std::vector<std::vector<UniChar>> events;
};

TEST_F(InputTest, SendKeyboardString_PostsOneKeyDownPerCharacterInOrder) {
  const std::vector<TextCase> cases = {
      {"empty", "", {}},
      {"abc", "abc", {{0x61}, {0x62}, {0x63}}},
      {"e acute", "\xC3\xA9", {{0xE9}}},
      {"U+1F600 as one event of two units", "\xF0\x9F\x98\x80", {{0xD83D, 0xDE00}}},
      {"lone FF", "\xFF", {{0xFFFD}}},
      {"truncated E2 82", "a\xE2\x82", {{0x61}, {0xFFFD}, {0xFFFD}}},
      {"NUL", std::string("\0", 1), {{0x0000}}},
      {"surrogate code point", "\xED\xA0\x80", {{0xFFFD}}},
  };
  for (const TextCase& t : cases) {
    SCOPED_TRACE(t.name);
    rec::Reset();
    osimpl::SendKeyboardString(t.bytes);
    std::vector<Op> expected;
    for (std::size_t i = 0; i < t.events.size(); ++i) {
      expected.insert(expected.end(), {Op::Create, Op::SetUnicodeString, Op::Post, Op::Release});
    }
    EXPECT_EQ(ops(), expected);
    const auto posted = rec::Posted();
    ASSERT_EQ(posted.size(), t.events.size());
    for (std::size_t i = 0; i < posted.size(); ++i) {
      EXPECT_EQ(posted[i].tap, kCGHIDEventTap);
      EXPECT_EQ(posted[i].event.kind, Kind::Keyboard);
      EXPECT_EQ(posted[i].event.virtualKey, 0);
      EXPECT_TRUE(posted[i].event.keyDown);
      EXPECT_EQ(posted[i].event.unicode, t.events[i]);
    }
  }
}

struct MoveCase {
  std::string name;
  CGPoint from;
  CGRect display;
  std::int32_t dx, dy;
  CGPoint to;
};

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr CGRect k800x600{{0, 0}, {800, 600}};

TEST_F(InputTest, MoveMouse_TargetIsTruncatedAndConfinedToTheMainDisplay) {
  const std::vector<MoveCase> cases = {
      {"fraction dropped", {100.7, 200.2}, k800x600, 0, 0, {100, 200}},
      {"negative sum gives 0", {3, 50}, k800x600, -5, 0, {0, 50}},
      {"-0.5 truncates to 0", {10, 0.5}, k800x600, 0, -1, {10, 0}},
      {"right edge", {700, 100}, k800x600, 1000, 0, {799, 100}},
      {"onto the bottom row", {10, 598}, k800x600, 0, 1, {10, 599}},
      {"past the bottom row", {10, 599}, k800x600, 0, 5, {10, 599}},
      {"largest deltas", {500, 300}, k800x600, kMax, kMax, {799, 599}},
      {"smallest deltas", {500, 300}, k800x600, kMin, kMin, {0, 0}},
      {"pointer left of the main display", {-300, 200}, k800x600, 0, 0, {0, 200}},
      {"origin of the main display is not used", {3, 50}, {{100, 40}, {800, 600}}, -5, 0, {0, 50}},
      {"display narrower than a point", {5, 5}, {{0, 0}, {0, 0.5}}, 0, 0, {-1, 0}},
  };
  for (const MoveCase& m : cases) {
    SCOPED_TRACE(m.name);
    rec::Reset();
    rec::SetPointer(m.from);
    rec::SetDisplayBounds(m.display);
    osimpl::MoveMouse(m.dx, m.dy);
    const auto posted = rec::Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].tap, kCGHIDEventTap);
    EXPECT_EQ(posted[0].event.kind, Kind::Mouse);
    EXPECT_EQ(posted[0].event.type, kCGEventMouseMoved);
    EXPECT_EQ(posted[0].event.button, kCGMouseButtonLeft);
    EXPECT_EQ(posted[0].event.location.x, m.to.x);
    EXPECT_EQ(posted[0].event.location.y, m.to.y);
  }
}

TEST_F(InputTest, MoveMouse_QueriesPointerThenMainDisplayThenPosts) {
  osimpl::MoveMouse(1, 1);
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Create, Op::GetLocation, Op::Release, Op::MainDisplayID,
                                    Op::DisplayBounds, Op::Create, Op::Post, Op::Release}));
  const auto calls = rec::Calls();
  EXPECT_EQ(calls[0].event.kind, Kind::Query);
  EXPECT_EQ(calls[4].display, rec::kMainDisplay);
}

struct ButtonCase {
  std::string name;
  std::function<void()> op;
  CGEventType type;
  CGMouseButton button;
};

TEST_F(InputTest, Buttons_PostOneEventAtTheUnchangedPointerPosition) {
  const std::vector<ButtonCase> cases = {
      {"LeftDown", osimpl::LeftDown, kCGEventLeftMouseDown, kCGMouseButtonLeft},
      {"LeftUp without a press", osimpl::LeftUp, kCGEventLeftMouseUp, kCGMouseButtonLeft},
      {"RightDown", osimpl::RightDown, kCGEventRightMouseDown, kCGMouseButtonRight},
      {"RightUp", osimpl::RightUp, kCGEventRightMouseUp, kCGMouseButtonRight},
  };
  for (const ButtonCase& b : cases) {
    SCOPED_TRACE(b.name);
    rec::Reset();
    rec::SetPointer({-12.5, 7000.25});  // off the display: buttons apply no limits
    b.op();
    EXPECT_EQ(ops(), (std::vector<Op>{Op::Create, Op::GetLocation, Op::Release, Op::Create,
                                      Op::Post, Op::Release}));
    const auto posted = rec::Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].tap, kCGHIDEventTap);
    EXPECT_EQ(posted[0].event.type, b.type);
    EXPECT_EQ(posted[0].event.button, b.button);
    EXPECT_EQ(posted[0].event.location.x, -12.5);
    EXPECT_EQ(posted[0].event.location.y, 7000.25);
  }
}

std::vector<std::pair<CGEventType, CGMouseButton>> postedMouse() {
  std::vector<std::pair<CGEventType, CGMouseButton>> out;
  for (const auto& p : rec::Posted()) out.emplace_back(p.event.type, p.event.button);
  return out;
}

TEST_F(InputTest, Clicks_PostDownThenUpEachWithItsOwnQuery) {
  osimpl::LeftClick();
  osimpl::RightClick();
  EXPECT_EQ(postedMouse(), (std::vector<std::pair<CGEventType, CGMouseButton>>{
                               {kCGEventLeftMouseDown, kCGMouseButtonLeft},
                               {kCGEventLeftMouseUp, kCGMouseButtonLeft},
                               {kCGEventRightMouseDown, kCGMouseButtonRight},
                               {kCGEventRightMouseUp, kCGMouseButtonRight}}));
  std::vector<Kind> kinds;
  for (const rec::Event& e : rec::Created()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Query, Kind::Mouse, Kind::Query, Kind::Mouse,
                                      Kind::Query, Kind::Mouse, Kind::Query, Kind::Mouse}));
}

TEST_F(InputTest, DownMoveUp_PostsPlainMoveBetweenInOrder) {
  rec::SetPointer({50, 50});
  osimpl::LeftDown();
  osimpl::MoveMouse(10, 0);
  osimpl::LeftUp();
  EXPECT_EQ(postedMouse(), (std::vector<std::pair<CGEventType, CGMouseButton>>{
                               {kCGEventLeftMouseDown, kCGMouseButtonLeft},
                               {kCGEventMouseMoved, kCGMouseButtonLeft},
                               {kCGEventLeftMouseUp, kCGMouseButtonLeft}}));
}

TEST_F(InputTest, Scroll_PostsOneLineWheelEventOfFourLines) {
  osimpl::ScrollDown();
  osimpl::ScrollUp();
  const auto posted = rec::Posted();
  ASSERT_EQ(posted.size(), 2u);
  const std::int32_t amounts[] = {-4, 4};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(posted[i].tap, kCGHIDEventTap);
    EXPECT_EQ(posted[i].event.kind, Kind::ScrollWheel);
    EXPECT_EQ(posted[i].event.scrollUnits, kCGScrollEventUnitLine);
    EXPECT_EQ(posted[i].event.wheelCount, 1u);
    EXPECT_EQ(posted[i].event.wheel1, amounts[i]);
  }
  EXPECT_EQ(ops(), (std::vector<Op>{Op::Create, Op::Post, Op::Release, Op::Create, Op::Post,
                                    Op::Release}));
}

struct FailCase {
  std::string name;
  std::function<void()> op;
  unsigned creations;
};

TEST_F(InputTest, FailedCreation_AtAnyStep_EndsTheCallWithNothingPosted) {
  const std::vector<FailCase> cases = {
      {"SendKeycode", [] { osimpl::SendKeycode(13); }, 1},
      {"one character", [] { osimpl::SendKeyboardString("x"); }, 1},
      {"MoveMouse", [] { osimpl::MoveMouse(1, 1); }, 2},
      {"LeftDown", osimpl::LeftDown, 2},
      {"LeftUp", osimpl::LeftUp, 2},
      {"RightDown", osimpl::RightDown, 2},
      {"RightUp", osimpl::RightUp, 2},
      {"ScrollDown", osimpl::ScrollDown, 1},
      {"ScrollUp", osimpl::ScrollUp, 1},
  };
  for (const FailCase& f : cases) {
    for (unsigned nth = 1; nth <= f.creations; ++nth) {
      SCOPED_TRACE(f.name + ", creation " + std::to_string(nth));
      rec::Reset();
      rec::FailCreation(nth);
      f.op();
      const auto calls = rec::Calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_TRUE(calls.back().op == Op::Create && calls.back().failed)
          << "a call followed the failed creation";
      EXPECT_TRUE(rec::Posted().empty());
      EXPECT_EQ(rec::Unreleased(), 0u);
    }
  }
}

TEST_F(InputTest, FailedCreation_InText_SkipsOnlyThatCharacter) {
  rec::FailCreation(2);
  osimpl::SendKeyboardString("abc");
  const auto posted = rec::Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].event.unicode, std::vector<UniChar>{0x61});
  EXPECT_EQ(posted[1].event.unicode, std::vector<UniChar>{0x63});
}

TEST_F(InputTest, FailedCreation_OfTheFirstClickHalf_StillPostsTheSecond) {
  rec::FailCreation(1);
  osimpl::LeftClick();
  EXPECT_EQ(postedMouse(), (std::vector<std::pair<CGEventType, CGMouseButton>>{
                               {kCGEventLeftMouseUp, kCGMouseButtonLeft}}));
}

TEST_F(InputTest, ConcurrentCalls_EachPostsAllItsEventsAndReleasesThem) {
  constexpr int kRounds = 200;
  std::thread typist([] {
    for (int i = 0; i < kRounds; ++i) osimpl::SendKeyboardString("ab");
  });
  std::thread clicker([] {
    for (int i = 0; i < kRounds; ++i) {
      osimpl::MoveMouse(1, 0);
      osimpl::LeftClick();
    }
  });
  typist.join();
  clicker.join();
  int keys = 0, mice = 0;
  for (const auto& p : rec::Posted()) {
    (p.event.kind == Kind::Keyboard ? keys : mice) += 1;
  }
  EXPECT_EQ(keys, 2 * kRounds);
  EXPECT_EQ(mice, 3 * kRounds);
}

}  // namespace
