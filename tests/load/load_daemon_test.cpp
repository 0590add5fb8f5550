// Fault and storm tests of the daemon binary as a child process on its fixed
// ports: hostile traffic on all three ports, descriptor exhaustion, and its X
// server killed and restarted underneath it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/loadsupport.hpp"
#include "load/storm.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros clash with names in other headers.
#include <X11/Xlib.h>

namespace {

using namespace load;

constexpr std::uint16_t kSessionPort = 28532;
constexpr std::uint16_t kDiscoveryPort = 28533;
constexpr std::uint16_t kPagePort = 11393;
constexpr std::chrono::seconds kStormDuration{kSanitized ? 10 : 30};
// How far the daemon's resident memory may stay above its level before the
// storm once every storm connection has ended: the allocator keeps some freed
// memory in its per-thread arenas, and thread stacks are cached for reuse.
constexpr long kRssMarginKiB = 16 * 1024;
// A second storm finds those arenas and stacks already there.
constexpr long kRssRepeatMarginKiB = 4 * 1024;

const asio::ip::address kLoopback = asio::ip::address_v4::loopback();

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Status line and body of one GET of the page, or "" when it does not answer.
std::string getPage(std::chrono::milliseconds limit = 5s) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({kLoopback, kPagePort}, ec);
  if (ec) return "";
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.0\r\nHost: x\r\n\r\n")), ec);
  std::string out;
  while (!ec && readable(s.native_handle(), limit)) {
    char buf[4096];
    out.append(buf, s.read_some(asio::buffer(buf), ec));
  }
  return out;
}

bool pageAnswers() { return getPage().rfind("HTTP/1.0 200", 0) == 0; }

bool discoveryAnswers() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  const std::uint8_t key[4] = {0x50, 0x52, 0x4D, 0x54};
  boost::system::error_code ec;
  s.send_to(asio::buffer(key), {kLoopback, kDiscoveryPort}, 0, ec);
  if (ec || !readable(s.native_handle(), 1s)) return false;
  std::uint8_t reply[512];
  udp::endpoint from;
  return s.receive_from(asio::buffer(reply), from, 0, ec) >= 8 && !ec;
}

bool sessionAnswers() {
  asio::io_context io;
  auto s = openSession(io, {kLoopback, kSessionPort}, 2s);
  return s && s->sync(5s);
}

class DaemonFaultTest : public testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Starts the daemon with `env` only (no DISPLAY unless given: then nothing
  // is injected anywhere) and waits until all three services answer.
  void startDaemon(std::vector<std::string> env = {}) {
    ASSERT_TRUE(daemon_.start({PELLAM_DAEMON_PATH}, env));
    ASSERT_TRUE(eventually(pageAnswers)) << daemon_.takeStdout();
    ASSERT_TRUE(eventually(sessionAnswers));
    ASSERT_TRUE(eventually(discoveryAnswers));
  }

  // The daemon's descriptor count once it has stopped changing: the tasks of
  // connections just closed may still be closing theirs.
  int settledDescriptors() {
    int last = -1;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      const int now = descriptorCount(daemon_.pid());
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // Lets the daemon hold only `spare` descriptors more than it holds now.
  void limitDescriptors(int spare) {
    const int open = settledDescriptors();
    ASSERT_GT(open, 0);
    const auto limit = static_cast<rlim_t>(open + spare);
    const rlimit r{limit, limit};
    ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_NOFILE, &r, nullptr), 0);
  }

  // Connections to the page that each hold one of its connection tasks: a
  // request line and nothing more, so the task waits for the headers.
  std::vector<tcp::socket> holdPageConnections(int n) {
    std::vector<tcp::socket> held;
    for (int i = 0; i < n; ++i) {
      held.emplace_back(io_);
      held.back().connect({kLoopback, kPagePort});
      asio::write(held.back(), asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    }
    return held;
  }

  // The page's retry lines so far, as the pauses they announce in ms; a line
  // of any other form counts as -1.
  std::vector<int> retryPauses() {
    stderr_ += daemon_.takeStderr();
    std::vector<int> pauses;
    std::istringstream in(stderr_);
    std::string line;
    const std::regex form("webui: accept failed: Too many open files; retrying in ([0-9]+) ms");
    while (std::getline(in, line)) {
      std::smatch m;
      pauses.push_back(std::regex_match(line, m, form) ? std::stoi(m[1]) : -1);
    }
    return pauses;
  }

  asio::io_context io_;
  testsupport::process daemon_;
  std::string stderr_;
};

// The storm on the daemon's own ports, while a client keeps its session busy,
// then a second, shorter one: memory that the first left behind must not grow
// with the second, or the storm's connections leak.
TEST_F(DaemonFaultTest, StormOnAllThreePorts_ProcessStaysUpAndMemoryReturnsToItsLevel) {
  ASSERT_TRUE(raiseDescriptorLimit(8192));
  startDaemon();
  // Warm-up: the same kinds of work once, so one-time allocations happen
  // before the first reading.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sessionAnswers());
    ASSERT_TRUE(pageAnswers());
    ASSERT_TRUE(discoveryAnswers());
  }
  settledDescriptors();
  const long threadsBefore = statusField(daemon_.pid(), "Threads");
  std::vector<long> rss = {statusField(daemon_.pid(), "VmRSS")};
  ASSERT_GT(rss[0], 0);
  long peakRss = 0;

  for (const auto duration : {kStormDuration, kStormDuration / 2}) {
    auto good = openSession(io_, {kLoopback, kSessionPort});
    ASSERT_TRUE(good);
    std::atomic<bool> stormOver{false};
    std::atomic<int> syncs{0}, failedSyncs{0};
    std::thread wellBehaved([&] {
      while (!stormOver) {
        bytes batch;
        for (int i = 0; i < 200; ++i) append(batch, moveFrame(good->id, 1, -1));
        if (good->write(batch) && good->sync()) {
          ++syncs;
        } else {
          ++failedSyncs;
          return;
        }
      }
    });
    std::thread sampler([&] {
      while (!stormOver) {
        peakRss = std::max(peakRss, statusField(daemon_.pid(), "VmRSS"));
        std::this_thread::sleep_for(200ms);
      }
    });
    stormCounts counts;
    storm({{kLoopback, kSessionPort}, {kLoopback, kDiscoveryPort}, {kLoopback, kPagePort}},
          duration, counts);
    stormOver = true;
    wellBehaved.join();
    sampler.join();
    good.reset();

    ASSERT_TRUE(daemon_.running()) << daemon_.takeStderr();
    EXPECT_EQ(failedSyncs, 0);
    EXPECT_TRUE(eventually(sessionAnswers, kQueueDrainLimit));
    EXPECT_TRUE(eventually(pageAnswers, kQueueDrainLimit));
    EXPECT_TRUE(eventually(discoveryAnswers));
    // Every storm connection is gone once the daemon is back to its threads.
    EXPECT_TRUE(eventually([&] { return statusField(daemon_.pid(), "Threads") <= threadsBefore; }))
        << statusField(daemon_.pid(), "Threads") << " threads, " << threadsBefore << " before";
    settledDescriptors();
    rss.push_back(statusField(daemon_.pid(), "VmRSS"));
    std::printf(
        "storm %llds: %ld session connections (%ld bytes), %ld datagrams, %ld page "
        "requests (%ld answered, %ld held); %d pings answered; RSS after %ld KiB\n",
        static_cast<long long>(duration.count()), counts.sessionConnections.load(),
        counts.sessionBytes.load(), counts.datagrams.load(), counts.pageRequests.load(),
        counts.pageAnswers.load(), counts.heldRequests.load(), syncs.load(), rss.back());
  }
  // AddressSanitizer holds freed memory in its quarantine, so resident memory
  // says nothing about leaks there.
  if (!kSanitized) {
    EXPECT_LE(rss[1], rss[0] + kRssMarginKiB);
    EXPECT_LE(rss[2], rss[1] + kRssRepeatMarginKiB);
  }
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(daemon_.takeStdout(), "");
  std::printf("RSS %ld KiB before, %ld peak, %ld after the first storm, %ld after the second\n",
              rss[0], peakRss, rss[1], rss[2]);
}

// Sessions use up the descriptors and keep them across the listener's restarts:
// each restart has to make do with the one descriptor the old listener frees.
TEST_F(DaemonFaultTest, DescriptorsExhaustedBySessions_ListenerRestartsAndServesAgain) {
  constexpr int kSpare = 20;
  startDaemon();
  auto running = openSession(io_, {kLoopback, kSessionPort});
  ASSERT_TRUE(running);
  limitDescriptors(kSpare);

  // Exhaustion is recognised by its effect, not by counting /proc/<pid>/fd: a
  // blocked accept holds a descriptor that is not listed there.
  std::vector<session> held;
  for (int restart = 0; restart < 2; ++restart) {
    for (;;) {
      tcp::socket s(io_);
      ASSERT_TRUE(eventually([&] {
        boost::system::error_code ec;
        s.close(ec);
        s.connect({kLoopback, kSessionPort}, ec);
        return !ec;
      })) << daemon_.takeStdout();
      // An accepted connection gets its configuration frame; one left in the
      // queue is dropped when the listener closes after its pause.
      ASSERT_TRUE(readable(s.native_handle(), 20s));
      session next{scratch::testing::client(std::move(s)), 0};
      if (!next.readFrame(0ms)) break;
      held.push_back(std::move(next));
      ASSERT_LT(held.size(), 2u * kSpare) << "the limit was never reached";
    }
    EXPECT_TRUE(running->sync());
  }
  EXPECT_FALSE(held.empty());
  std::printf("descriptors exhausted after %zu sessions, held over two restarts\n", held.size());
  held.clear();

  EXPECT_TRUE(eventually(sessionAnswers));
  EXPECT_TRUE(pageAnswers());
  EXPECT_EQ(daemon_.takeStdout(), "");
}

// Page connections use up the descriptors: the page's accept loop announces
// each retry with a growing pause, and answers every waiting client once the
// held connections end.
TEST_F(DaemonFaultTest, DescriptorsExhaustedAtThePage_AcceptBacksOffAndRecovers) {
  constexpr int kSpare = 20;
  constexpr int kWaiting = 10;
  startDaemon();
  limitDescriptors(kSpare);

  std::vector<tcp::socket> held = holdPageConnections(kSpare + kWaiting);
  // Waits until the pause has grown to its cap.
  ASSERT_TRUE(eventually(
      [&] {
        const auto p = retryPauses();
        return !p.empty() && p.back() == 1000;
      },
      20s))
      << stderr_;
  const std::vector<int> pauses = retryPauses();
  // Each pause doubles the one before, up to 1 s; an accept that gets a
  // descriptor freed meanwhile starts the series again at 5 ms.
  int previous = 0;
  for (int p : pauses) {
    ASSERT_TRUE(p == 5 || p == std::min(previous * 2, 1000)) << p << " after " << previous << "\n"
                                                             << stderr_;
    previous = p;
  }
  EXPECT_TRUE(daemon_.running());

  // Completing every request ends each held connection after its answer, so
  // the descriptors come free and the waiting clients are accepted in turn.
  int answered = 0;
  for (auto& s : held) {
    asio::write(s, asio::buffer(std::string("Host: x\r\nConnection: close\r\n\r\n")));
  }
  for (auto& s : held) {
    std::string got;
    boost::system::error_code ec;
    while (!ec && readable(s.native_handle(), 15s)) {
      char buf[4096];
      got.append(buf, s.read_some(asio::buffer(buf), ec));
    }
    if (got.rfind("HTTP/1.1 200", 0) == 0) ++answered;
  }
  EXPECT_EQ(answered, kSpare + kWaiting);
  EXPECT_TRUE(pageAnswers());
  EXPECT_TRUE(sessionAnswers());
  EXPECT_TRUE(daemon_.running());
  std::printf("%zu retry lines, pauses up to %d ms; %d of %d clients answered after recovery\n",
              pauses.size(), pauses.empty() ? 0 : pauses.back(), answered, kSpare + kWaiting);
}

// The session listener's accept fails while the page holds every descriptor,
// and the shortage lasts past the listener's pause. The page's retries compete
// for the descriptor that the old listener frees, so the restart may find none.
TEST_F(DaemonFaultTest, DescriptorShortageOutlastingTheListenersPause_NothingCrashes) {
  constexpr int kSpare = 10;
  startDaemon();
  limitDescriptors(kSpare);
  std::vector<tcp::socket> held = holdPageConnections(kSpare + 5);
  ASSERT_TRUE(eventually([&] { return !retryPauses().empty(); })) << stderr_;

  // A blocked accept has already reserved its descriptor, so this connection
  // may still be accepted; the listener's next accept fails either way.
  tcp::socket client(io_);
  client.connect({kLoopback, kSessionPort});
  // Well past the pause and the restart.
  std::this_thread::sleep_for(3s);
  const bool upDuringShortage = daemon_.running();
  held.clear();

  retryPauses();
  ASSERT_TRUE(upDuringShortage) << "the daemon ended during the shortage:\n"
                                << daemon_.takeStdout() << stderr_;
  EXPECT_TRUE(eventually(pageAnswers));
  EXPECT_TRUE(daemon_.running());
  const std::string out = daemon_.takeStdout();
  std::printf("after the shortage: session service %s; stdout: %s\n",
              sessionAnswers() ? "serving" : "down", out.c_str());
}

// The daemon's display goes away under it and comes back: it keeps serving,
// and a later move reaches the new X server.
TEST_F(DaemonFaultTest, XServerKilledAndRestarted_DaemonRunsOnAndInjectsOnTheNewServer) {
  if (!testsupport::xvfb::installed()) {
    if (inCi()) FAIL() << "Xvfb is not installed";
    GTEST_SKIP() << "Xvfb is not installed";
  }
  testsupport::xvfb x;
  ASSERT_TRUE(x.start(-1));
  startDaemon({"DISPLAY=" + x.name()});

  auto pointerOn = [&](int display) -> std::pair<int, int> {
    Display* d = XOpenDisplay((":" + std::to_string(display)).c_str());
    if (d == nullptr) return {-1, -1};
    Window root = 0, child = 0;
    int px = -1, py = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &px, &py, &wx, &wy, &mask);
    XCloseDisplay(d);
    return {px, py};
  };
  auto s = openSession(io_, {kLoopback, kSessionPort});
  ASSERT_TRUE(s);
  // A move to a point: to the corner first, then by the point's coordinates.
  auto moveTo = [&](int px, int py) {
    bytes b = moveFrame(s->id, -100000, -100000);
    append(b, moveFrame(s->id, px, py));
    return s->write(b) && s->sync(10s);
  };
  // Posting only flushes the motion to the X server, so the pong can come
  // back before the server has moved the pointer.
  ASSERT_TRUE(moveTo(10, 20));
  ASSERT_TRUE(eventually([&] { return pointerOn(x.display()) == std::pair<int, int>{10, 20}; }));

  const int display = x.display();
  x.kill();
  // Commands with no server behind them: the session carries on.
  ASSERT_TRUE(moveTo(30, 40));
  ASSERT_TRUE(moveTo(50, 60));
  ASSERT_TRUE(daemon_.running());

  ASSERT_TRUE(x.start(display));
  ASSERT_EQ(x.display(), display);
  int attempts = 0;
  EXPECT_TRUE(eventually([&] {
    ++attempts;
    return moveTo(123, 45) && eventually(
                                  [&] {
                                    return pointerOn(display) == std::pair<int, int>{123, 45};
                                  },
                                  500ms);
  })) << "pointer at "
      << pointerOn(display).first << "," << pointerOn(display).second;
  EXPECT_TRUE(daemon_.running());
  EXPECT_TRUE(sessionAnswers());
  EXPECT_TRUE(pageAnswers());
  std::printf("injected on the new server after %d attempt(s)\n", attempts);
}

}  // namespace
