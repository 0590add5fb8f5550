#include "server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <string>
#include <vector>

#include "locator/locator.hpp"
#include "platform/coregraphics_recorder.hpp"
#include "scratch/loopback.hpp"
#include "scratch/server.hpp"
#include "support/remote_control.hpp"

namespace {

namespace recorder = platform::recorder;
using Bytes = std::vector<std::uint8_t>;

// One line per posted event, so a test states the whole effect of a command.
std::string describe(const recorder::PostedEvent& p) {
  const recorder::Event& e = p.event;
  const std::string tap = p.tap == kCGSessionEventTap ? "@session" : "@hid";
  switch (e.kind) {
    case recorder::Kind::Keyboard: {
      if (e.unicode.empty()) return "key " + std::to_string(e.virtualKey) + tap;
      std::string s = "text";
      for (UniChar u : e.unicode) s += " " + std::to_string(u);
      return s + tap;
    }
    case recorder::Kind::Mouse:
      return "mouse " + std::to_string(e.type) + "/" + std::to_string(e.button) + " " +
             std::to_string(static_cast<long>(e.location.x)) + "," +
             std::to_string(static_cast<long>(e.location.y)) + tap;
    case recorder::Kind::ScrollWheel:
      return "scroll " + std::to_string(e.wheel1) + tap;
    case recorder::Kind::Query:
      return "query";
  }
  return "?";
}

std::vector<std::string> posted() {
  std::vector<std::string> out;
  for (const auto& p : recorder::Posted()) out.push_back(describe(p));
  return out;
}

Bytes int32s(std::initializer_list<std::int32_t> values) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  for (auto v : values) m.PackInt32(v);
  const auto b = m.GetBytes();
  return {b.begin(), b.end()};
}

Bytes packed(std::string_view s) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  m.PackString(s);
  const auto b = m.GetBytes();
  return {b.begin(), b.end()};
}

scratch::ScratchMessage command(std::int16_t primary, std::int16_t secondary, const Bytes& payload,
                                std::uint8_t channel = 0) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  m.PrimaryCommand = primary;
  m.SecondaryCommand = secondary;
  m.Channel = channel;
  m.PackBytes(payload);
  return m;
}

struct CommandCase {
  std::string name;
  std::int16_t primary;
  std::int16_t secondary;
  Bytes payload;
  std::vector<std::string> events;
};

class RemoteServerCommandTest : public testing::TestWithParam<CommandCase> {
 protected:
  void SetUp() override {
    recorder::Reset();
    recorder::SetPointer({100, 200});
    recorder::SetDisplayBounds({{0, 0}, {800, 600}});
  }
};

TEST_P(RemoteServerCommandTest, PostsExactlyTheCommandsEvents) {
  const auto& c = GetParam();
  for (std::uint8_t channel : {0, 9}) {
    recorder::Reset();
    recorder::SetPointer({100, 200});
    recorder::SetDisplayBounds({{0, 0}, {800, 600}});
    server::remoteServer r;
    r.MessageReceived(command(c.primary, c.secondary, c.payload, channel));
    EXPECT_EQ(posted(), c.events) << "channel " << int{channel};
    EXPECT_EQ(recorder::Unreleased(), 0u);
  }
}

const std::vector<std::string> kReturn = {"key 36@session"};
const std::vector<std::string> kDelete = {"key 51@session"};
const std::vector<std::string> kNothing = {};

INSTANTIATE_TEST_SUITE_P(
    Keyboard, RemoteServerCommandTest,
    testing::Values(
        CommandCase{"Keycode13", 20, 1, int32s({13}), kReturn},
        CommandCase{"Keycode269LowByteIsReturn", 20, 1, int32s({269}), kReturn},
        CommandCase{"KeycodeMinus243LowByteIsReturn", 20, 1, int32s({-243}), kReturn},
        CommandCase{"Keycode8", 20, 1, int32s({8}), kDelete},
        CommandCase{"Keycode264LowByteIsDelete", 20, 1, int32s({264}), kDelete},
        CommandCase{"Keycode65PostsNothing", 20, 1, int32s({65}), kNothing},
        CommandCase{"KeycodeNoPayload", 20, 1, {}, kNothing},
        CommandCase{"KeycodeThreeBytes", 20, 1, {0, 0, 13}, kNothing},
        CommandCase{"KeycodeExtraBytesIgnored", 20, 1, {0, 0, 0, 13, 0, 0, 0, 8}, kReturn},
        CommandCase{"StringTypesEachCharacter",
                    20,
                    2,
                    packed("a\xC3\xA9"),
                    {"text 97@hid", "text 233@hid"}},
        CommandCase{"StringUnreadablePostsNothing", 20, 2, {0, 6, 0xFF, 0xFE, 0x41}, kNothing},
        CommandCase{"StringEmptyPostsNothing", 20, 2, packed(""), kNothing},
        CommandCase{"KeyboardZero", 20, 0, int32s({13}), kNothing},
        CommandCase{"KeyboardThree", 20, 3, int32s({13}), kNothing}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Mouse, RemoteServerCommandTest,
    testing::Values(
        CommandCase{"MoveEightBytes", 10, 1, int32s({10, -20}), {"mouse 5/0 110,180@hid"}},
        CommandCase{
            "MoveTwelveBytesIgnoresRest", 10, 1, int32s({-5, 7, 99}), {"mouse 5/0 95,207@hid"}},
        CommandCase{"MoveFourBytes", 10, 1, int32s({10}), kNothing},
        CommandCase{"MoveSevenBytes", 10, 1, {0, 0, 0, 10, 0, 0, 0}, kNothing},
        CommandCase{"LeftClick", 10, 2, {}, {"mouse 1/0 100,200@hid", "mouse 2/0 100,200@hid"}},
        CommandCase{"RightClick", 10, 3, {}, {"mouse 3/1 100,200@hid", "mouse 4/1 100,200@hid"}},
        CommandCase{"LeftDownWithPayload", 10, 4, {1, 2, 3}, {"mouse 1/0 100,200@hid"}},
        CommandCase{"LeftUp", 10, 5, {}, {"mouse 2/0 100,200@hid"}},
        CommandCase{"RightDown", 10, 6, {}, {"mouse 3/1 100,200@hid"}},
        CommandCase{"RightUp", 10, 7, {9}, {"mouse 4/1 100,200@hid"}},
        CommandCase{"ScrollDown", 10, 10, {}, {"scroll -4@hid"}},
        CommandCase{"ScrollUpWithPayload", 10, 11, int32s({1}), {"scroll 4@hid"}},
        CommandCase{"MouseZero", 10, 0, int32s({1, 1}), kNothing},
        CommandCase{"MouseEight", 10, 8, int32s({1, 1}), kNothing},
        CommandCase{"MouseNine", 10, 9, int32s({1, 1}), kNothing},
        CommandCase{"MouseTwelve", 10, 12, int32s({1, 1}), kNothing},
        CommandCase{"MouseMinusOne", 10, -1, int32s({1, 1}), kNothing}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    OtherPrimary, RemoteServerCommandTest,
    testing::Values(CommandCase{"Primary0", 0, 1, int32s({13, 13}), kNothing},
                    CommandCase{"Primary1", 1, 1, int32s({13, 13}), kNothing},
                    CommandCase{"Primary11", 11, 1, int32s({13, 13}), kNothing},
                    CommandCase{"Primary21", 21, 1, int32s({13, 13}), kNothing}),
    [](const auto& info) { return info.param.name; });

// An empty text still goes to the typing operation, which posts nothing for it.
TEST(RemoteServer, EmptyTextReadsTheWholePayload) {
  recorder::Reset();
  server::remoteServer r;
  scratch::ScratchMessage m = command(20, 2, packed(""));
  r.MessageReceived(m);
  EXPECT_EQ(m.GetSize(), 0);
  EXPECT_TRUE(recorder::Calls().empty());
}

TEST(RemoteServer, ConstructGivesEachConnectionItsOwnReceiverAndLeavesThePrototype) {
  struct nullSender : scratch::Sender {
    void Send(scratch::ScratchMessage) override {}
  };
  const auto prototype = std::make_shared<server::remoteServer>();
  auto s1 = std::make_shared<nullSender>();
  auto s2 = std::make_shared<nullSender>();
  auto r1 = std::dynamic_pointer_cast<server::remoteServer>(prototype->Construct(s1));
  auto r2 = std::dynamic_pointer_cast<server::remoteServer>(prototype->Construct(s2));
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(r1->Sender, s1);
  EXPECT_EQ(r2->Sender, s2);
  EXPECT_EQ(prototype->Sender, nullptr);
}

TEST(RemoteServer, ProtocolKeyIsTheDiscoveryResponders) {
  EXPECT_EQ(server::protocolKey, locator::protocolKey);
}

// --- over loopback ---------------------------------------------------------

class RemoteServerSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    recorder::Reset();
    recorder::SetPointer({100, 200});
    recorder::SetDisplayBounds({{0, 0}, {800, 600}});
    port_ = testsupport::startRemoteControl();
  }

  // A client with its session opened; the configuration frame is read.
  struct session {
    scratch::testing::client client;
    std::uint32_t id;
  };
  session open() {
    scratch::testing::client c(io_, {boost::asio::ip::address_v4::loopback(), port_});
    auto [config, err] = c.read();
    EXPECT_FALSE(err);
    const std::uint32_t id = config.sessionid;
    c.write(scratch::testing::frameBytes({.Flags = 1, .PrimaryCommand = 1, .SecondaryCommand = 1}));
    return {std::move(c), id};
  }

  static void send(session& s, std::int16_t primary, std::int16_t secondary, const Bytes& payload,
                   std::uint16_t flags = 0) {
    s.client.write(scratch::testing::frameBytes({.SessionId = s.id,
                                                 .Flags = flags,
                                                 .PrimaryCommand = primary,
                                                 .SecondaryCommand = secondary},
                                                payload));
  }

  // Frames of one connection are handled in order, so once the pong is back
  // every earlier command has been injected.
  static void sync(session& s) {
    send(s, 10, 1, {}, 1);
    auto [pong, err] = s.client.read();
    ASSERT_FALSE(err);
    EXPECT_EQ(pong.PrimaryCommand, 10);
    EXPECT_EQ(pong.SecondaryCommand, 2);
  }

  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
};

TEST_F(RemoteServerSessionTest, MixedCommandsArePostedInTheOrderSent) {
  auto s = open();
  send(s, 10, 1, int32s({5, 5}));
  send(s, 20, 2, packed("Hi"));
  send(s, 10, 4, {});
  send(s, 10, 1, {}, 1);  // a control frame 10/1 is a ping, never a move
  s.client.read();
  send(s, 10, 1, int32s({1000, 0}));
  send(s, 10, 5, {});
  send(s, 20, 1, int32s({13}));
  send(s, 10, 11, {});
  sync(s);
  EXPECT_EQ(posted(),
            (std::vector<std::string>{"mouse 5/0 105,205@hid", "text 72@hid", "text 105@hid",
                                      "mouse 1/0 100,200@hid", "mouse 5/0 799,200@hid",
                                      "mouse 2/0 100,200@hid", "key 36@session", "scroll 4@hid"}));
}

TEST_F(RemoteServerSessionTest, SessionEndingWhileButtonHeldPostsNoRelease) {
  {
    auto s = open();
    send(s, 10, 4, {});
    sync(s);
  }
  // A second session proves the service carried on past the first one's end.
  auto s2 = open();
  sync(s2);
  EXPECT_EQ(posted(), std::vector<std::string>{"mouse 1/0 100,200@hid"});
}

TEST_F(RemoteServerSessionTest, TwoConnectionsInjectIndependently) {
  auto a = open();
  auto b = open();
  send(a, 20, 1, int32s({13}));
  sync(a);
  send(b, 20, 1, int32s({8}));
  sync(b);
  EXPECT_EQ(posted(), (std::vector<std::string>{"key 36@session", "key 51@session"}));
}

}  // namespace
