#include "common/loads.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace bench {

namespace {

constexpr auto intakeLimit = std::chrono::seconds(20);

struct client {
  fd conn;
  std::vector<std::uint8_t> chunk;  // whole frames, about 64 KiB
  std::size_t framesPerChunk = 0;
};

client openClient(std::uint16_t port, const intakeLoad& load) {
  client c;
  c.conn = connectLoopback(port);
  if (!c.conn.valid()) fail("cannot connect");
  std::array<std::uint8_t, headerSize> greeting{};
  if (!readExact(c.conn.get(), greeting.data(), greeting.size())) fail("no greeting");
  std::uint32_t id = sessionIdOf(greeting.data());
  if (load.openFirst) {
    auto open = encodeHeader({.sessionId = id, .flags = 1, .primary = 1, .secondary = 1});
    if (!writeAll(c.conn.get(), open.data(), open.size())) fail("cannot open");
  }
  // A data command no receiver acts on, so only the intake is measured.
  auto head = encodeHeader({.sessionId = id,
                            .primary = 30,
                            .secondary = 1,
                            .length = static_cast<std::uint16_t>(load.payload)});
  std::size_t frameBytes = headerSize + load.payload;
  c.framesPerChunk = std::max<std::size_t>(1, 65536 / frameBytes);
  c.chunk.reserve(c.framesPerChunk * frameBytes);
  for (std::size_t i = 0; i < c.framesPerChunk; ++i) {
    c.chunk.insert(c.chunk.end(), head.begin(), head.end());
    c.chunk.insert(c.chunk.end(), load.payload, static_cast<std::uint8_t>(i));
  }
  return c;
}

}  // namespace

double intakeRound(std::uint16_t port, const intakeLoad& load, slotCounters& counts) {
  counts.reset();
  std::vector<client> clients;
  for (int i = 0; i < load.connections; ++i) clients.push_back(openClient(port, load));

  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  const std::size_t frameBytes = headerSize + load.payload;
  for (auto& c : clients) {
    writers.emplace_back([&c, &go, &load, frameBytes] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::size_t left = load.framesPerConnection;
      while (left > 0) {
        std::size_t n = std::min(left, c.framesPerChunk);
        if (!writeAll(c.conn.get(), c.chunk.data(), n * frameBytes)) return;
        left -= n;
      }
    });
  }
  const std::uint64_t expected =
      static_cast<std::uint64_t>(load.connections) * load.framesPerConnection;
  auto start = clock::now();
  go.store(true, std::memory_order_release);
  auto end = start;
  bool complete = false;
  while (clock::now() - start < intakeLimit) {
    if (counts.sum() >= expected) {
      end = clock::now();
      complete = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  for (auto& c : clients) {
    if (!complete) ::shutdown(c.conn.get(), SHUT_RDWR);
  }
  for (auto& w : writers) w.join();
  for (auto& c : clients) abortiveClose(c.conn);
  if (!complete) return 0;
  return static_cast<double>(expected) / seconds(end - start);
}

latencies pingRound(std::uint16_t port, int count, bool openFirst) {
  fd conn = connectLoopback(port);
  if (!conn.valid()) fail("cannot connect");
  std::array<std::uint8_t, headerSize> in{};
  if (!readExact(conn.get(), in.data(), in.size())) fail("no greeting");
  std::uint32_t id = sessionIdOf(in.data());
  if (openFirst) {
    auto open = encodeHeader({.sessionId = id, .flags = 1, .primary = 1, .secondary = 1});
    if (!writeAll(conn.get(), open.data(), open.size())) fail("cannot open");
  }
  const auto ping = encodeHeader({.sessionId = id, .flags = 1, .primary = 10, .secondary = 1});
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto t0 = clock::now();
    if (!writeAll(conn.get(), ping.data(), ping.size())) fail("ping failed");
    if (!readExact(conn.get(), in.data(), in.size())) fail("no pong");
    us.push_back(micros(clock::now() - t0));
  }
  abortiveClose(conn);
  return {median(us), percentile(us, 99)};
}

}  // namespace bench
