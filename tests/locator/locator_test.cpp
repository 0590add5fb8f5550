#include "locator/locator.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

const Bytes kKey = {0x50, 0x52, 0x4D, 0x54};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------- the reply

struct ReplyCase {
  std::string name;
  std::string hostName;
  Bytes afterKey;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class CreateResponseTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(CreateResponseTest, LaysOutKeySizeMarkAndLittleEndianUnits) {
  EXPECT_EQ(locator::createResponse(GetParam().hostName), cat(kKey, GetParam().afterKey));
}

INSTANTIATE_TEST_SUITE_P(
    Names, CreateResponseTest,
    testing::Values(
        ReplyCase{"Abc", "abc", {0x00, 0x08, 0xFF, 0xFE, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00}},
        ReplyCase{"Empty", "", {0x00, 0x02, 0xFF, 0xFE}},
        ReplyCase{"SizeCountsUnitsNotUtf8Bytes",
                  "\xC3\xA9z",
                  {0x00, 0x06, 0xFF, 0xFE, 0xE9, 0x00, 0x7A, 0x00}},
        ReplyCase{"AboveFfffIsASurrogatePair",
                  "\xF0\x9F\x98\x80",
                  {0x00, 0x06, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}}),
    [](const auto& info) { return info.param.name; });

TEST(CreateResponse, SizeOfAnOverlongName_IsCutToItsLow16Bits) {
  const Bytes reply = locator::createResponse(std::string(32767, 'a'));  // 2 + 2 * 32767 = 0x10000
  ASSERT_EQ(reply.size(), 8u + 2 * 32767);
  EXPECT_EQ(reply[4], 0x00);
  EXPECT_EQ(reply[5], 0x00);
}

TEST(KernelHostName, IsTheNodeNameTheKernelReports) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(locator::kernelHostName(), u.nodename);
}

// ---------------------------------------------------------------- loopback helpers

struct Family {
  std::string name;
  udp protocol;
  std::string loopback;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// Long enough that only a broken responder reaches it; it keeps a failing
// test from hanging, nothing more.
constexpr int kGuardMs = 10000;

class Client {
 public:
  explicit Client(const Family& f) : address_(asio::ip::make_address(f.loopback)), sock_(io_) {
    sock_.open(f.protocol);
    sock_.bind(udp::endpoint(address_, 0));
  }

  void send(const Bytes& data, std::uint16_t port) {
    sock_.send_to(asio::buffer(data), udp::endpoint(address_, port));
  }

  // The next datagram and its sender, or nothing if none arrives in time.
  std::optional<std::pair<Bytes, udp::endpoint>> receive() {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, kGuardMs) != 1) return std::nullopt;
    Bytes buf(70000);
    udp::endpoint from;
    buf.resize(sock_.receive_from(asio::buffer(buf), from));
    return std::pair{buf, from};
  }

  std::size_t pending() { return sock_.available(); }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }
  void close() { sock_.close(); }

 private:
  asio::io_context io_;
  asio::ip::address address_;
  udp::socket sock_;
};

// Ports reported by the responder's opened hook, shared with its detached
// thread, which outlives the test.
struct PortLog {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::uint16_t> ports;

  void push(std::uint16_t p) {
    std::lock_guard lock(m);
    ports.push_back(p);
    cv.notify_all();
  }
  std::optional<std::uint16_t> next(std::chrono::milliseconds within) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, within, [&] { return !ports.empty(); })) return std::nullopt;
    const std::uint16_t p = ports.front();
    ports.pop_front();
    return p;
  }
};

struct Running {
  std::shared_ptr<PortLog> log;
  pthread_t thread;
  std::uint16_t port;
};

// Starts `serve` on an ephemeral port on a detached thread; `onOpen` runs on
// the responder's thread right after each opening, before any receive.
Running startResponder(locator::HostNameSource name,
                       std::function<void(std::uint16_t)> onOpen = {}) {
  auto log = std::make_shared<PortLog>();
  std::thread t([log, name = std::move(name), onOpen = std::move(onOpen)] {
    locator::serve(0, name, [&](std::uint16_t p) {
      if (onOpen) onOpen(p);
      log->push(p);
    });
  });
  const pthread_t handle = t.native_handle();
  t.detach();
  const auto port = log->next(std::chrono::milliseconds(kGuardMs));
  EXPECT_TRUE(port.has_value()) << "the responder did not open its socket";
  return {log, handle, port.value_or(0)};
}

locator::HostNameSource fixedName(std::string n) {
  return [n] { return n; };
}

// ---------------------------------------------------------------- over loopback

class ResponderTest : public testing::TestWithParam<Family> {};

struct DatagramCase {
  std::string name;
  Bytes data;
  bool answered;
};

// Absence of a reply is proved by order: the probe is served after the
// datagram, so by the time the probe's reply is in, any reply to the datagram
// is already waiting at its sender.
TEST_P(ResponderTest, Datagrams_AreAnsweredOnceExactlyWhenTheyStartWithTheKey) {
  const Running r = startResponder(fixedName("abc"));
  const Bytes reply = locator::createResponse("abc");
  const std::vector<DatagramCase> cases = {
      {"KeyAlone", kKey, true},
      {"KeyThenMoreBytes", cat(kKey, Bytes(100, 0xAB)), true},
      {"Empty", {}, false},
      {"OneByteOfKey", {0x50}, false},
      {"TwoBytesOfKey", {0x50, 0x52}, false},
      {"ThreeBytesOfKey", {0x50, 0x52, 0x4D}, false},
      {"KeyLittleEndian", {0x54, 0x4D, 0x52, 0x50}, false},
      {"OtherFourBytes", {0x00, 0x00, 0x00, 0x00}, false},
      {"OtherBytesThenKey", cat({0x01}, kKey), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client sender(GetParam());
    Client probe(GetParam());
    sender.send(c.data, r.port);
    probe.send(kKey, r.port);
    const auto probed = probe.receive();
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(probed->first, reply);
    if (c.answered) {
      const auto got = sender.receive();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, reply);
      EXPECT_EQ(got->second.port(), r.port);
    }
    EXPECT_EQ(sender.pending(), 0u);
  }
}

TEST_P(ResponderTest, TenRequests_GetTenIdenticalReplies) {
  const Running r = startResponder(fixedName("\xC3\xA9z"));
  Client c(GetParam());
  for (int i = 0; i < 10; ++i) c.send(kKey, r.port);
  for (int i = 0; i < 10; ++i) {
    const auto got = c.receive();
    ASSERT_TRUE(got.has_value()) << "reply " << i;
    EXPECT_EQ(got->first, cat(kKey, {0x00, 0x06, 0xFF, 0xFE, 0xE9, 0x00, 0x7A, 0x00}));
  }
}

// The request is queued and its sender closed before the responder first
// receives, so its reply meets a closed port.
TEST_P(ResponderTest, ReplyToAClosedPort_DoesNotStopTheResponder) {
  const Family family = GetParam();
  auto next = std::make_shared<Client>(family);
  const Running r =
      startResponder(fixedName("abc"), [family, next, first = true](std::uint16_t port) mutable {
        if (!std::exchange(first, false)) return;
        Client gone(family);
        gone.send(kKey, port);
        gone.close();
        next->send(kKey, port);
      });
  const auto got = next->receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, locator::createResponse("abc"));
}

extern "C" void ignoreSignal(int) {}

// A failed receive (here one interrupted by a signal) makes the responder
// close its socket, open the port again and read the name afresh.
TEST_P(ResponderTest, FailedReceive_ReopensThePortAndReadsTheNameAgain) {
  struct sigaction sa {};
  sa.sa_handler = ignoreSignal;  // no SA_RESTART: the receive must fail
  sigemptyset(&sa.sa_mask);
  // Left installed: a signal still pending when the test ends must not kill
  // the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);

  auto calls = std::make_shared<std::atomic<int>>(0);
  const Running r = startResponder([calls] { return "n" + std::to_string(++*calls); });
  Client c(GetParam());
  c.send(kKey, r.port);
  const auto before = c.receive();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->first, locator::createResponse("n1"));

  // A signal that lands outside the receive interrupts nothing; send again.
  std::optional<std::uint16_t> reopened;
  for (int i = 0; i < 100 && !reopened; ++i) {
    ::pthread_kill(r.thread, SIGUSR1);
    reopened = r.log->next(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reopened.has_value());

  c.send(kKey, *reopened);
  const auto after = c.receive();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->first, locator::createResponse("n2"));
  EXPECT_EQ(after->second.port(), *reopened);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ResponderTest,
                         testing::Values(Family{"V4", udp::v4(), "127.0.0.1"},
                                         Family{"V6", udp::v6(), "::1"}),
                         [](const auto& info) { return info.param.name; });

// The holder sets address reuse itself, so a responder that also asked for
// reuse would share the port instead of failing. It runs on a thread so that
// such a responder fails the test instead of serving on forever.
TEST(Serve, PortAlreadyHeld_PrintsOneLineAndReturns) {
  asio::io_context io;
  udp::socket holder(io, udp::v4());
  holder.set_option(asio::socket_base::reuse_address(true));
  holder.bind(udp::endpoint(udp::v4(), 0));
  const std::uint16_t port = holder.local_endpoint().port();

  auto log = std::make_shared<PortLog>();  // gets 0 when serve returns
  testing::internal::CaptureStdout();
  std::thread([log, port] {
    locator::serve(port, fixedName("abc"), [&](std::uint16_t p) { log->push(p); });
    log->push(0);
  }).detach();
  const auto outcome = log->next(std::chrono::milliseconds(kGuardMs));
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(outcome, std::optional<std::uint16_t>(0)) << "the responder opened the held port";
  const std::string reason = make_error_code(asio::error::address_in_use).message();
  EXPECT_EQ(out, "listen udp :" + std::to_string(port) + ": " + reason + "\n");
}

// ---------------------------------------------------------------- the handler alone
//
// On a non-blocking socket the handler serves what is queued and then returns
// on the would-block failure, so these run without threads.

struct QueuedSocket {
  asio::io_context io;
  udp::socket sock{io};
  std::uint16_t port = 0;

  explicit QueuedSocket(const Family& f) {
    sock.open(f.protocol);
    sock.bind(udp::endpoint(asio::ip::make_address(f.loopback), 0));
    sock.non_blocking(true);
    port = sock.local_endpoint().port();
  }
};

const Family kV4{"V4", udp::v4(), "127.0.0.1"};

TEST(Handler, ChangedName_ShowsOnlyWhenTheLoopIsEnteredAgain) {
  QueuedSocket conn(kV4);
  Client c(kV4);
  int calls = 0;
  const locator::HostNameSource name = [&] { return "n" + std::to_string(++calls); };

  for (int i = 0; i < 3; ++i) c.send(kKey, conn.port);
  locator::handler(conn.sock, name);
  c.send(kKey, conn.port);
  locator::handler(conn.sock, name);

  for (const char* expected : {"n1", "n1", "n1", "n2"}) {
    const auto got = c.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, locator::createResponse(expected));
  }
  EXPECT_EQ(c.pending(), 0u);
}

#ifdef IP_RECVERR
// With IP_RECVERR the kernel hands the ICMP port-unreachable of an undelivered
// reply to the next receive, as some systems always do; the request queued
// behind it must still be answered rather than dropped by a reopening.
TEST(Handler, RefusalOfAnEarlierReply_DoesNotEndTheLoop) {
  QueuedSocket conn(kV4);
  const int on = 1;
  ASSERT_EQ(::setsockopt(conn.sock.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  Client gone(kV4);
  Client next(kV4);
  gone.send(kKey, conn.port);
  gone.close();
  next.send(kKey, conn.port);

  locator::handler(conn.sock, fixedName("abc"));

  const auto got = next.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, locator::createResponse("abc"));
}
#endif

}  // namespace
