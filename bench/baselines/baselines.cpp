#include "baselines/baselines.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace bench {

namespace {

void serveConnection(fd conn, frameServerOptions options) {
  std::atomic<std::uint64_t>* count = options.counters ? &options.counters->claim() : nullptr;
  const auto greeting = encodeHeader({.flags = 1, .primary = 1});
  if (!writeAll(conn.get(), greeting.data(), greeting.size())) return;
  const auto answer = encodeHeader({.flags = 1, .primary = 10, .secondary = 2});
  std::array<std::uint8_t, headerSize> header{};
  // Grows to the largest payload seen, so an idle connection holds no buffer.
  std::vector<std::uint8_t> payload;
  for (;;) {
    if (!readExact(conn.get(), header.data(), header.size())) return;
    std::size_t length = std::size_t{header[17]} << 8 | header[18];
    if (payload.size() < length) payload.resize(length);
    if (length > 0 && !readExact(conn.get(), payload.data(), length)) return;
    if (count) count->fetch_add(1, std::memory_order_relaxed);
    if (options.echo && !writeAll(conn.get(), answer.data(), answer.size())) return;
  }
}

}  // namespace

void runFrameServer(fd listener, frameServerOptions options) {
  for (;;) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConnection, fd(c), options).detach();
  }
}

std::uint16_t startFrameServer(frameServerOptions options) {
  fd listener = listenLoopback();
  if (!listener.valid()) fail("baseline frame server cannot listen");
  std::uint16_t port = localPort(listener.get());
  std::thread(runFrameServer, std::move(listener), options).detach();
  return port;
}

std::uint16_t startUdpResponder(std::int32_t key, std::vector<std::uint8_t> reply) {
  fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("baseline responder has no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fail("baseline responder cannot bind");
  }
  std::uint16_t port = localPort(s.get());
  std::thread([s = std::move(s), key, reply = std::move(reply)] {
    const auto wanted = static_cast<std::uint32_t>(key);
    for (;;) {
      std::array<std::uint8_t, 4> buf{};
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(s.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (n < 4) continue;
      std::uint32_t got = std::uint32_t{buf[0]} << 24 | std::uint32_t{buf[1]} << 16 |
                          std::uint32_t{buf[2]} << 8 | buf[3];
      if (got != wanted) continue;
      ::sendto(s.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }).detach();
  return port;
}

}  // namespace bench
