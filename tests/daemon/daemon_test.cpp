// The daemon binary as a user runs it: one process serving discovery, sessions
// and the page on their fixed ports, injecting into an X server of the test's.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scratch/loopback.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "support/xwindow.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t kSessionPort = 28532;
constexpr std::uint16_t kDiscoveryPort = 28533;
constexpr std::uint16_t kPagePort = 11393;
constexpr std::uint8_t kKey[4] = {0x50, 0x52, 0x4D, 0x54};
const asio::ip::address kLoopback = asio::ip::address_v4::loopback();

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The whole HTTP response to one GET /, or "" when the page does not answer.
std::string getPage() {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({kLoopback, kPagePort}, ec);
  if (ec) return "";
  const std::string req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// The reply to one discovery request, or empty after a wait with none.
Bytes discover(const Bytes& request) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  s.send_to(asio::buffer(request), {kLoopback, kDiscoveryPort});
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return {};
  Bytes reply(1024);
  udp::endpoint from;
  reply.resize(s.receive_from(asio::buffer(reply), from));
  EXPECT_EQ(from.port(), kDiscoveryPort);
  return reply;
}

bool sessionPortOpen() {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({kLoopback, kSessionPort}, ec);
  return !ec;
}

using testsupport::eventually;

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::xvfb::installed()) {
      if (inCi()) FAIL() << "Xvfb is not installed";
      GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_TRUE(x_.start(-1));
  }

  void startDaemon(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    args.insert(args.begin(), PELLAM_DAEMON_PATH);
    env.push_back("DISPLAY=" + x_.name());
    ASSERT_TRUE(daemon_.start(args, env));
  }

  void waitAllServing() {
    ASSERT_TRUE(eventually([] { return !getPage().empty(); })) << daemon_.takeStdout();
    ASSERT_TRUE(eventually(sessionPortOpen));
    ASSERT_TRUE(eventually([] { return !discover({kKey, kKey + 4}).empty(); }));
  }

  testsupport::xvfb x_;
  testsupport::process daemon_;
};

Bytes expectedReply() {
  utsname u{};
  ::uname(&u);
  scratch::ScratchMessage m = scratch::MakeMessage();
  m.PackBytes(kKey);
  m.PackString(u.nodename);
  const auto b = m.GetBytes();
  return {b.begin(), b.end()};
}

TEST_F(DaemonTest, ClientDiscoversConnectsAndControlsTheDesktopWhileThePageAnswers) {
  startDaemon();
  waitAllServing();
  testsupport::xwindow win;
  ASSERT_TRUE(win.open(x_.name(), 800, 600));

  const Bytes reply = discover({kKey, kKey + 4});
  ASSERT_EQ(reply, expectedReply());
  const std::int32_t key =
      static_cast<std::int32_t>(reply[0] << 24 | reply[1] << 16 | reply[2] << 8 | reply[3]);

  asio::io_context io;
  scratch::testing::client c(io, {kLoopback, kSessionPort});
  const Bytes config = c.readRaw(19);
  ASSERT_EQ(Bytes(config.begin(), config.begin() + 6),
            (Bytes{kKey[0], kKey[1], kKey[2], kKey[3], 1, 0}));
  ASSERT_EQ(Bytes(config.begin() + 10, config.end()), (Bytes{0, 1, 0, 0, 1, 0, 0, 0, 0}));
  const std::uint32_t id =
      static_cast<std::uint32_t>(config[6] << 24 | config[7] << 16 | config[8] << 8 | config[9]);

  auto send = [&](std::uint16_t flags, std::int16_t p, std::int16_t s, const Bytes& payload = {}) {
    c.write(scratch::testing::frameBytes(
        {.Key = key, .SessionId = id, .Flags = flags, .PrimaryCommand = p, .SecondaryCommand = s},
        payload));
  };
  auto ping = [&] {
    send(1, 10, 1);
    auto [pong, err] = c.read();
    ASSERT_FALSE(err);
    EXPECT_EQ(pong.flags, 1);
    EXPECT_EQ(pong.PrimaryCommand, 10);
    EXPECT_EQ(pong.SecondaryCommand, 2);
    EXPECT_EQ(pong.sessionid, id);
  };
  auto ints = [](std::int32_t a, std::int32_t b) {
    scratch::ScratchMessage m = scratch::MakeMessage();
    m.PackInt32(a);
    m.PackInt32(b);
    return Bytes(m.GetBytes().begin(), m.GetBytes().end());
  };

  send(1, 1, 1);  // open
  ping();
  send(0, 10, 1, ints(-100000, -100000));
  send(0, 10, 1, ints(123, 45));
  ping();
  // The pong says the moves were sent to the X server, not that it has
  // applied them before another client's query.
  EXPECT_TRUE(eventually([&] {
    return win.pointer() == std::pair<int, int>{123, 45};
  })) << win.pointer().first
      << "," << win.pointer().second;

  send(0, 10, 2);  // left click
  send(0, 10, 3);  // right click
  EXPECT_EQ(win.readButtons(4),
            (std::vector<std::pair<int, unsigned>>{
                {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3}}));

  scratch::ScratchMessage text = scratch::MakeMessage();
  text.PackString("Hi \xC3\xA9!");
  send(0, 20, 2, Bytes(text.GetBytes().begin(), text.GetBytes().end()));
  send(0, 20, 1, {0, 0, 0, 13});
  EXPECT_EQ(win.readKeys(6),
            (std::vector<KeySym>{XK_H, XK_i, XK_space, XK_eacute, XK_exclam, XK_Return}));
  ping();
  EXPECT_TRUE(win.noKeyHeld());

  const std::string page = getPage();
  EXPECT_EQ(page.rfind("HTTP/1.", 0), 0u);
  EXPECT_NE(page.find(" 200 "), std::string::npos);
  EXPECT_NE(page.find("Systems operating normally."), std::string::npos);
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(daemon_.takeStdout(), "");
}

TEST_F(DaemonTest, PagePortTaken_ExitsAtOnceWithStatusZeroAndPrintsNothing) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(tcp::v6(), kPagePort));
  startDaemon();
  const auto status = daemon_.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(daemon_.takeStdout(), "");
  EXPECT_EQ(daemon_.takeStderr(), "");
}

TEST_F(DaemonTest, SessionAndDiscoveryPortsTaken_EachPrintsOneLineAndThePageServes) {
  asio::io_context io;
  tcp::acceptor tcpHolder(io, tcp::endpoint(tcp::v4(), kSessionPort));
  udp::socket udpHolder(io, udp::endpoint(udp::v4(), kDiscoveryPort));
  startDaemon();
  ASSERT_TRUE(eventually([] { return !getPage().empty(); }));
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out += daemon_.takeStdout();
    return std::count(out.begin(), out.end(), '\n') >= 2;
  }));
  std::this_thread::sleep_for(200ms);
  out += daemon_.takeStdout();
  EXPECT_NE(out.find("listen tcp :28532: Address already in use\n"), std::string::npos) << out;
  EXPECT_NE(out.find("listen udp :28533: Address already in use\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_TRUE(daemon_.running());
  EXPECT_FALSE(getPage().empty());
}

TEST_F(DaemonTest, ArgumentsAndEnvironmentChangeNothing) {
  startDaemon({"--port", "1", "-h", "11394"}, {"PORT=1", "HOME=/nonexistent", "LANG=C"});
  waitAllServing();
  EXPECT_EQ(discover({kKey, kKey + 4}), expectedReply());
  EXPECT_EQ(daemon_.takeStdout(), "");
}

TEST_F(DaemonTest, HostilePeersAndVanishingClients_DoNotEndTheProcess) {
  startDaemon();
  waitAllServing();
  std::mt19937 rng(99);
  auto randomBytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  asio::io_context io;
  // Pings whose pongs are written to a client that has already gone.
  for (int i = 0; i < 20; ++i) {
    tcp::socket s(io);
    s.connect({kLoopback, kSessionPort});
    Bytes pings;
    for (int k = 0; k < 2000; ++k) {
      const Bytes f =
          scratch::testing::frameBytes({.Flags = 1, .PrimaryCommand = 10, .SecondaryCommand = 1});
      pings.insert(pings.end(), f.begin(), f.end());
    }
    boost::system::error_code ec;
    asio::write(s, asio::buffer(pings), ec);
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  // Random bytes to each port.
  for (std::uint16_t port : {kSessionPort, kPagePort}) {
    for (int i = 0; i < 20; ++i) {
      tcp::socket s(io);
      s.connect({kLoopback, port});
      boost::system::error_code ec;
      asio::write(s, asio::buffer(randomBytes(1 + rng() % 5000)), ec);
    }
  }
  udp::socket u(io, udp::endpoint(udp::v4(), 0));
  for (int i = 0; i < 200; ++i) {
    u.send_to(asio::buffer(randomBytes(rng() % 600)), {kLoopback, kDiscoveryPort});
  }
  EXPECT_TRUE(daemon_.running());
  waitAllServing();
  EXPECT_TRUE(daemon_.running());
}

}  // namespace
