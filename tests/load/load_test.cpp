// Load and hostile-peer tests of the services in this process: the session
// service with the remote-control receiver and the recording event layer, the
// discovery responder and the page, each on an ephemeral port.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "load/loadsupport.hpp"
#include "load/storm.hpp"
#include "locator/locator.hpp"
#include "platform/coregraphics_recorder.hpp"
#include "scratch/server.hpp"
#include "server/server.hpp"
#include "support/remote_control.hpp"
#include "webui/webui.hpp"

namespace {

namespace recorder = platform::recorder;
using namespace load;

constexpr int kSessions = kSanitized ? 250 : 1000;
constexpr int kCommandsPerSession = kSanitized ? 400 : 1000;
constexpr std::chrono::seconds kStormDuration{kSanitized ? 10 : 30};

using testsupport::startRemoteControl;

tcp::endpoint loopbackTcp(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    recorder::Reset();
    // With the pointer at the origin a move lands exactly on its deltas.
    recorder::SetPointer({0, 0});
    recorder::SetDisplayBounds({{0, 0}, {100000, 100000}});
    port_ = startRemoteControl();
  }

  // The posted pointer moves, as (x, y), in the order posted.
  static std::vector<std::pair<int, int>> postedMoves() {
    std::vector<std::pair<int, int>> out;
    for (const auto& p : recorder::Posted()) {
      out.emplace_back(static_cast<int>(p.event.location.x), static_cast<int>(p.event.location.y));
    }
    return out;
  }

  std::uint16_t port_ = 0;
};

// Each session moves by (its number, the command's number), so every posted
// event names its connection and its place in that connection's stream.
TEST_F(LoadTest, ThousandSessionsOfThousandCommands_AllArriveInOrderPerConnection) {
  ASSERT_TRUE(raiseDescriptorLimit(2 * kSessions + 256))
      << "the hard descriptor limit is below " << 2 * kSessions + 256;
  asio::io_context io;
  std::latch allOpen(kSessions);
  std::atomic<int> opened{0}, synced{0};
  std::vector<std::thread> clients;
  for (int conn = 0; conn < kSessions; ++conn) {
    clients.emplace_back([&, conn] {
      auto s = openSession(io, loopbackTcp(port_), 60s);
      // Every session is open before any sends a command.
      allOpen.arrive_and_wait();
      if (!s) return;
      ++opened;
      bytes all;
      all.reserve(static_cast<std::size_t>(kCommandsPerSession + 1) * 27);
      for (int seq = 0; seq < kCommandsPerSession; ++seq) append(all, moveFrame(s->id, conn, seq));
      if (s->write(all) && s->sync(120s)) ++synced;
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(opened, kSessions);
  ASSERT_EQ(synced, kSessions);

  const auto moves = postedMoves();
  EXPECT_EQ(moves.size(), static_cast<std::size_t>(kSessions) * kCommandsPerSession);
  std::vector<int> next(kSessions, 0);
  std::size_t outOfOrder = 0, foreign = 0;
  for (const auto& [conn, seq] : moves) {
    if (conn < 0 || conn >= kSessions) {
      ++foreign;
    } else if (seq != next[conn]++) {
      ++outOfOrder;
    }
  }
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(outOfOrder, 0u);
  for (int conn = 0; conn < kSessions; ++conn) {
    ASSERT_EQ(next[conn], kCommandsPerSession) << "session " << conn;
  }
  EXPECT_EQ(recorder::Unreleased(), 0u);
  std::printf("%d sessions x %d commands: %zu moves posted\n", kSessions, kCommandsPerSession,
              moves.size());
}

// Peers that stop mid-frame, reset, trickle or stay silent hold only their
// own sessions: a well-behaved client's commands all get through meanwhile.
TEST_F(LoadTest, VanishingResettingTricklingAndSilentClients_DoNotHoldUpAWellBehavedOne) {
  constexpr int kSilent = 50;
  constexpr int kTricklers = 20;
  constexpr int kRounds = 8;
  constexpr int kCommandsPerRound = 500;
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::atomic<long> vanished{0}, resets{0}, trickled{0};

  std::vector<tcp::socket> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.emplace_back(io);
    silent.back().connect(loopbackTcp(port_));
  }

  // Each second one more byte on every trickling connection: an open frame,
  // then pings, which keep their sessions alive and inject nothing.
  std::thread trickler([&] {
    bytes stream = openFrame();
    for (int i = 0; i < 8; ++i) append(stream, pingFrame(0));
    std::vector<tcp::socket> socks;
    for (int i = 0; i < kTricklers; ++i) {
      socks.emplace_back(io);
      socks.back().connect(loopbackTcp(port_));
    }
    for (std::size_t at = 0; !stop && at < stream.size(); ++at) {
      for (auto& s : socks) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(&stream[at], 1), ec);
        if (!ec) ++trickled;
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // Opened sessions that stop inside a frame (header or payload), then close
  // normally or with a reset.
  auto cutter = [&](bool reset, unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      auto s = openSession(io, loopbackTcp(port_));
      if (!s) continue;
      bytes frame = moveFrame(s->id, 99999, 99999);
      frame.resize(1 + rng() % (frame.size() - 1));
      s->write(frame);
      boost::system::error_code ec;
      if (reset) s->client.sock.set_option(asio::socket_base::linger(true, 0), ec);
      s->client.sock.close(ec);
      ++(reset ? resets : vanished);
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread vanisher(cutter, false, 1u);
  std::thread resetter(cutter, true, 2u);

  auto good = openSession(io, loopbackTcp(port_));
  ASSERT_TRUE(good);
  int sent = 0, rounds = 0;
  for (int r = 0; r < kRounds; ++r) {
    bytes batch;
    for (int i = 0; i < kCommandsPerRound; ++i, ++sent) {
      append(batch, moveFrame(good->id, sent % 1000, sent / 1000));
    }
    ASSERT_TRUE(good->write(batch));
    if (good->sync()) ++rounds;
    // Spread the rounds over several seconds, so they overlap the tricklers.
    std::this_thread::sleep_for(400ms);
  }
  stop = true;
  trickler.join();
  vanisher.join();
  resetter.join();

  EXPECT_EQ(rounds, kRounds);
  const auto moves = postedMoves();
  ASSERT_EQ(moves.size(), static_cast<std::size_t>(sent)) << "a cut-off frame was injected";
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(moves[static_cast<std::size_t>(i)], (std::pair<int, int>{i % 1000, i / 1000}));
  }
  EXPECT_EQ(recorder::Unreleased(), 0u);
  EXPECT_GT(vanished, 0);
  EXPECT_GT(resets, 0);
  EXPECT_GT(trickled, 0);
  std::printf(
      "%d commands in %d rounds beside %ld vanished, %ld reset, %d silent, %d trickling "
      "(%ld bytes)\n",
      sent, rounds, vanished.load(), resets.load(), kSilent, kTricklers, trickled.load());
}

// The storm hits the three services of this process while a client keeps
// sending commands; everything it sent arrives, and all three still answer.
TEST_F(LoadTest, StormOnAllThreePorts_WellBehavedClientsCommandsAllArriveAndServicesAnswer) {
  ASSERT_TRUE(raiseDescriptorLimit(8192));
  auto discoveryPort = std::make_shared<std::promise<std::uint16_t>>();
  std::thread([discoveryPort] {
    locator::serve(
        0, [] { return std::string("storm"); },
        [discoveryPort](std::uint16_t p) { discoveryPort->set_value(p); });
  }).detach();
  auto pagePort = std::make_shared<std::promise<std::uint16_t>>();
  std::thread([pagePort] {
    webui::serve(0,
                 [pagePort](tcp::acceptor& a) { pagePort->set_value(a.local_endpoint().port()); });
  }).detach();
  const stormTargets targets{loopbackTcp(port_),
                             {asio::ip::address_v4::loopback(), discoveryPort->get_future().get()},
                             loopbackTcp(pagePort->get_future().get())};

  asio::io_context io;
  auto good = openSession(io, targets.session);
  ASSERT_TRUE(good);
  std::atomic<bool> stormOver{false};
  std::atomic<int> sent{0}, syncs{0}, failedSyncs{0};
  std::thread wellBehaved([&] {
    while (!stormOver) {
      bytes batch;
      for (int i = 0; i < 200; ++i, ++sent) {
        append(batch, moveFrame(good->id, sent % 1000, sent / 1000));
      }
      if (good->write(batch) && good->sync()) {
        ++syncs;
      } else {
        ++failedSyncs;
        return;
      }
    }
  });
  stormCounts counts;
  storm(targets, kStormDuration, counts);
  stormOver = true;
  wellBehaved.join();

  EXPECT_EQ(failedSyncs, 0);
  const auto moves = postedMoves();
  ASSERT_EQ(moves.size(), static_cast<std::size_t>(sent.load()));
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(moves[static_cast<std::size_t>(i)], (std::pair<int, int>{i % 1000, i / 1000}));
  }

  auto after = openSession(io, targets.session, kQueueDrainLimit);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->sync());
  udp::socket u(io, udp::endpoint(udp::v4(), 0));
  const std::uint8_t key[4] = {0x50, 0x52, 0x4D, 0x54};
  u.send_to(asio::buffer(key), targets.discovery);
  ASSERT_TRUE(readable(u.native_handle(), 5s));
  std::uint8_t reply[64];
  udp::endpoint from;
  EXPECT_GE(u.receive_from(asio::buffer(reply), from), 8u);
  tcp::socket page(io);
  page.connect(targets.page);
  asio::write(page, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  ASSERT_TRUE(readable(page.native_handle(), kQueueDrainLimit));
  char head[16] = {};
  asio::read(page, asio::buffer(head, 12));
  EXPECT_EQ(std::string(head, 12), "HTTP/1.0 200");

  std::printf(
      "storm %llds: %ld session connections (%ld bytes), %ld datagrams, %ld page "
      "requests (%ld answered, %ld held half-sent); %d commands in %d pings\n",
      static_cast<long long>(kStormDuration.count()), counts.sessionConnections.load(),
      counts.sessionBytes.load(), counts.datagrams.load(), counts.pageRequests.load(),
      counts.pageAnswers.load(), counts.heldRequests.load(), sent.load(), syncs.load());
}

}  // namespace
