#include "platform/coregraphics_recorder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace rec = platform::recorder;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { rec::Reset(); }
};

TEST_F(RecorderTest, FailCreation_FailsOnlyTheNthCreation) {
  rec::FailCreation(2);
  CGEventRef first = CGEventCreate(nullptr);
  CGEventRef second = CGEventCreateKeyboardEvent(nullptr, 0x24, true);
  CGEventRef third = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, 4);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  const auto calls = rec::Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].failed);
  EXPECT_EQ(calls[1].event.id, 0u);
  EXPECT_EQ(calls[1].event.virtualKey, 0x24);  // what was asked for is still recorded
  EXPECT_EQ(rec::Created().size(), 2u);
  EXPECT_EQ(rec::Unreleased(), 2u);
  CFRelease(first);
  CFRelease(third);
  EXPECT_EQ(rec::Unreleased(), 0u);
}

TEST_F(RecorderTest, Events_CarryTheirFieldsIntoPostAndRelease) {
  rec::SetPointer({1.5, -2});
  CGEventRef query = CGEventCreate(nullptr);
  const CGPoint at = CGEventGetLocation(query);
  EXPECT_EQ(at.x, 1.5);
  EXPECT_EQ(at.y, -2);
  CFRelease(query);

  CGEventRef key = CGEventCreateKeyboardEvent(nullptr, 0, true);
  const UniChar units[] = {0xD83D, 0xDE00};
  CGEventKeyboardSetUnicodeString(key, 2, units);
  CGEventPost(kCGHIDEventTap, key);
  CFRelease(key);

  const auto posted = rec::Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].tap, kCGHIDEventTap);
  EXPECT_EQ(posted[0].event.kind, rec::Kind::Keyboard);
  EXPECT_EQ(posted[0].event.unicode, (std::vector<UniChar>{0xD83D, 0xDE00}));
  const auto released = rec::Released();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].kind, rec::Kind::Query);
  EXPECT_EQ(released[1].id, posted[0].event.id);
}

TEST_F(RecorderTest, DoubleRelease_IsRecordedTwiceAndCountedOnce) {
  CGEventRef e =
      CGEventCreateMouseEvent(nullptr, kCGEventLeftMouseDown, {3, 4}, kCGMouseButtonLeft);
  CFRelease(e);
  CFRelease(e);
  EXPECT_EQ(rec::Released().size(), 2u);
  EXPECT_EQ(rec::Unreleased(), 0u);
}

TEST_F(RecorderTest, DisplayBounds_OnlyForTheMainDisplay) {
  rec::SetDisplayBounds({{10, 20}, {800, 600}});
  const CGRect main = CGDisplayBounds(CGMainDisplayID());
  EXPECT_EQ(main.origin.x, 10);
  EXPECT_EQ(main.size.width, 800);
  EXPECT_EQ(main.size.height, 600);
  const CGRect other = CGDisplayBounds(rec::kMainDisplay + 1);
  EXPECT_EQ(other.size.width, 0);
  EXPECT_EQ(rec::Calls().back().display, rec::kMainDisplay + 1);
}

TEST_F(RecorderTest, Reset_RestoresDefaultsAndCancelsAPendingFailure) {
  rec::SetPointer({5, 5});
  rec::SetDisplayBounds({{0, 0}, {1, 1}});
  rec::FailCreation(1);
  rec::Reset();
  CGEventRef e = CGEventCreate(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(CGEventGetLocation(e).x, 0);
  EXPECT_EQ(CGDisplayBounds(CGMainDisplayID()).size.width, 1920);
  EXPECT_EQ(CGDisplayBounds(CGMainDisplayID()).size.height, 1080);
  CFRelease(e);
  EXPECT_EQ(rec::Created()[0].id, 1u);
}

TEST_F(RecorderTest, ManyThreads_EveryCallIsRecorded) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, true);
        CGEventPost(kCGHIDEventTap, e);
        CFRelease(e);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec::Posted().size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(rec::Unreleased(), 0u);
}

}  // namespace
