// Shared pieces of the load and fault tests: session clients that speak the
// frame protocol with bounded waits, the frames they send, and readings of a
// process's descriptors, threads and memory from /proc.
//
//   boost::asio::io_context io;
//   auto s = load::openSession(io, {boost::asio::ip::address_v4::loopback(), port});
//   ASSERT_TRUE(s);
//   s->write(load::moveFrame(s->id, 3, 4));
//   EXPECT_TRUE(s->sync());   // every earlier frame has been handled
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch/loopback.hpp"
#include "scratch/messages.hpp"
#include "support/eventually.hpp"

namespace load {

namespace asio = boost::asio;
using asio::ip::tcp;
using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Sanitizers make each thread and allocation several times dearer, so the
// counts of the load tests shrink under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// True once `fd` has something to read (data, end of stream or an error)
// within `limit`.
inline bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

inline bytes int32s(std::int32_t a, std::int32_t b) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  m.PackInt32(a);
  m.PackInt32(b);
  const auto v = m.GetBytes();
  return {v.begin(), v.end()};
}

inline bytes openFrame() {
  return scratch::testing::frameBytes({.Flags = 1, .PrimaryCommand = 1, .SecondaryCommand = 1});
}

inline bytes pingFrame(std::uint32_t id) {
  return scratch::testing::frameBytes(
      {.SessionId = id, .Flags = 1, .PrimaryCommand = 10, .SecondaryCommand = 1});
}

// A MouseMove data frame of session `id` by (dx, dy).
inline bytes moveFrame(std::uint32_t id, std::int32_t dx, std::int32_t dy) {
  return scratch::testing::frameBytes(
      {.SessionId = id, .PrimaryCommand = 10, .SecondaryCommand = 1}, int32s(dx, dy));
}

inline void append(bytes& to, const bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// An opened session over a client socket.
struct session {
  scratch::testing::client client;
  std::uint32_t id = 0;

  // Sends everything; false when the connection failed.
  bool write(const bytes& b) {
    boost::system::error_code ec;
    asio::write(client.sock, asio::buffer(b), ec);
    return !ec;
  }

  // The next frame, or nothing when none came whole within `limit`.
  std::optional<scratch::ScratchMessage> readFrame(std::chrono::milliseconds limit) {
    if (!readable(client.sock.native_handle(), limit)) return std::nullopt;
    auto [m, err] = client.read();
    if (err) return std::nullopt;
    return m;
  }

  // Pings and waits for the pong: a session handles its frames in order, so
  // afterwards every command sent before has been injected.
  bool sync(std::chrono::milliseconds limit = 30s) {
    if (!write(pingFrame(id))) return false;
    const auto pong = readFrame(limit);
    return pong && pong->flags == 1 && pong->PrimaryCommand == 10 && pong->SecondaryCommand == 2;
  }
};

// Connects, reads the configuration frame (its header carries the session
// id) and opens the session; nothing when any step fails or waits past `limit`.
inline std::optional<session> openSession(asio::io_context& io, const tcp::endpoint& to,
                                          std::chrono::milliseconds limit = 10s) {
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(to, ec);
  if (ec) return std::nullopt;
  session s{scratch::testing::client(std::move(sock)), 0};
  const auto config = s.readFrame(limit);
  if (!config || config->PrimaryCommand != 1 || config->SecondaryCommand != 0) return std::nullopt;
  s.id = config->sessionid;
  if (!s.write(openFrame())) return std::nullopt;
  return s;
}

// Raises this process's soft descriptor limit to at least `n`; false when the
// hard limit is lower.
inline bool raiseDescriptorLimit(rlim_t n) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) return false;
  r.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// A numeric field of /proc/<pid>/status ("VmRSS", "Threads"); -1 when unreadable.
inline long statusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == name + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// Open descriptors of process `pid`; -1 when unreadable.
inline int descriptorCount(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

using testsupport::eventually;

}  // namespace load
