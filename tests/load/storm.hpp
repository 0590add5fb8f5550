// Hostile traffic for the storm tests: random bytes from many clients to a
// session port, random datagrams to a discovery port, and broken HTTP
// requests to a page port, all at once for a fixed time, from a fixed seed.
//
//   load::stormCounts c = load::storm({sessionEp, discoveryEp, pageEp}, 20s);
//   // c.sessionConnections, c.datagrams, c.pageRequests: what was sent
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load/loadsupport.hpp"

namespace load {

using asio::ip::udp;

inline constexpr int kRandomSessionClients = 100;
inline constexpr int kPageClients = 16;
// Half-sent requests held open until the storm ends; each keeps one of the
// page's connection tasks waiting.
inline constexpr int kMaxHeldPageRequests = 64;

// A storm leaves the listeners' queues full of dead connections, and the next
// client waits its turn behind them: many seconds under a sanitizer on a busy machine.
inline constexpr auto kQueueDrainLimit = 90s;

struct stormTargets {
  tcp::endpoint session;
  udp::endpoint discovery;
  tcp::endpoint page;
};

struct stormCounts {
  std::atomic<long> sessionConnections{0};
  std::atomic<long> sessionBytes{0};
  std::atomic<long> datagrams{0};
  std::atomic<long> pageRequests{0};
  std::atomic<long> pageAnswers{0};  // requests that got any response bytes
  std::atomic<long> heldRequests{0};
};

namespace stormdetail {

inline bytes randomBytes(std::mt19937& rng, std::size_t n) {
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Closes with a reset or an orderly end, at random.
inline void drop(tcp::socket& s, std::mt19937& rng) {
  boost::system::error_code ec;
  if (rng() % 2 == 0) s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

inline void sessionClient(const stormTargets& t, stormCounts& c, const std::atomic<bool>& stop,
                          unsigned seed) {
  std::mt19937 rng(seed);
  asio::io_context io;
  while (!stop) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(t.session, ec);
    if (ec) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ++c.sessionConnections;
    // Sometimes an opened session, so the random frames reach the receiver's
    // side of the session code too.
    if (rng() % 4 == 0) asio::write(s, asio::buffer(openFrame()), ec);
    const int chunks = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < chunks && !ec && !stop; ++i) {
      const bytes b = randomBytes(rng, 1 + rng() % 4096);
      c.sessionBytes += static_cast<long>(asio::write(s, asio::buffer(b), ec));
    }
    drop(s, rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
  }
}

inline void datagramSender(const stormTargets& t, stormCounts& c, const std::atomic<bool>& stop) {
  std::mt19937 rng(7);
  asio::io_context io;
  udp::socket s(io, udp::endpoint(t.discovery.protocol(), 0));
  const std::uint8_t key[4] = {0x50, 0x52, 0x4D, 0x54};
  while (!stop) {
    bytes b = randomBytes(rng, rng() % 1500);
    // Some carry the key, so replies are built and sent too.
    if (b.size() >= 4 && rng() % 4 == 0) std::copy(key, key + 4, b.begin());
    boost::system::error_code ec;
    s.send_to(asio::buffer(b), t.discovery, 0, ec);
    ++c.datagrams;
    // Drain the replies so this socket's buffer never fills.
    while (s.available(ec) > 0) {
      std::uint8_t sink[2048];
      udp::endpoint from;
      s.receive_from(asio::buffer(sink), from, 0, ec);
      if (ec) break;
    }
    if (c.datagrams % 64 == 0) std::this_thread::sleep_for(1ms);
  }
}

// The broken requests, one picked per connection.
inline std::string badRequest(std::mt19937& rng, int kind) {
  switch (kind) {
    case 0: {
      const bytes b = randomBytes(rng, 1 + rng() % 2048);
      return std::string(b.begin(), b.end());
    }
    case 1:
      return "GET\r\n\r\n";
    case 2:
      return "G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n";
    case 3:
      return "GET / HTTP/9.9\r\nHost: x\r\n\r\n";
    case 4:
      return "GET / HTTP/1.1\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n";
    case 5: {
      std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
      for (int i = 0; i < 3000; ++i) r += "X-" + std::to_string(i) + ": y\r\n";
      return r + "\r\n";
    }
    case 6:
      return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    case 7:
      return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n";
    case 8:
      return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n";
    case 9:  // a large body, sent whole
      return "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n" +
             std::string(1048576, 'b');
    case 10:
      return "GET /%zz/../..//./a?%%% HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    case 11: {
      std::string r;
      for (int i = 0; i < 10; ++i) r += "GET /a//b HTTP/1.1\r\nHost: x\r\n\r\n";
      return r + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    }
    default:
      return "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  }
}

// Held connections outlive this thread, so their context is the storm's.
inline void pageClient(const stormTargets& t, stormCounts& c, const std::atomic<bool>& stop,
                       asio::io_context& io, std::vector<tcp::socket>& held, std::mutex& heldMutex,
                       unsigned seed) {
  std::mt19937 rng(seed);
  while (!stop) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(t.page, ec);
    if (ec) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ++c.pageRequests;
    const int kind = static_cast<int>(rng() % 16);
    if (kind >= 13) {
      // Half-sent: cut anywhere in a request with a body still owed.
      const std::string whole = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc";
      const std::size_t cut = 1 + rng() % (whole.size() - 1);
      asio::write(s, asio::buffer(whole.data(), cut), ec);
      std::lock_guard lock(heldMutex);
      if (kind == 13 && static_cast<int>(held.size()) < kMaxHeldPageRequests) {
        held.push_back(std::move(s));
        ++c.heldRequests;
      } else {
        drop(s, rng);
      }
      continue;
    }
    const std::string req = badRequest(rng, kind);
    asio::write(s, asio::buffer(req), ec);
    // Whatever comes back, read for a short while; a request the server
    // still waits on is simply dropped.
    bool answered = false;
    while (!ec && readable(s.native_handle(), 500ms)) {
      char buf[4096];
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (n > 0) answered = true;
    }
    if (answered) ++c.pageAnswers;
    drop(s, rng);
  }
}

}  // namespace stormdetail

// Runs the storm against `t` for `duration` and returns what it sent; every
// connection it opened is closed when it returns.
inline void storm(const stormTargets& t, std::chrono::seconds duration, stormCounts& counts) {
  std::atomic<bool> stop{false};
  asio::io_context io;
  std::vector<tcp::socket> held;
  std::mutex heldMutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRandomSessionClients; ++i) {
    threads.emplace_back(
        [&, i] { stormdetail::sessionClient(t, counts, stop, 1000u + static_cast<unsigned>(i)); });
  }
  threads.emplace_back([&] { stormdetail::datagramSender(t, counts, stop); });
  for (int i = 0; i < kPageClients; ++i) {
    threads.emplace_back([&, i] {
      stormdetail::pageClient(t, counts, stop, io, held, heldMutex,
                              5000u + static_cast<unsigned>(i));
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& th : threads) th.join();
  std::mt19937 rng(3);
  for (auto& s : held) stormdetail::drop(s, rng);
}

}  // namespace load
