#include "common/benchlib.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

fd& fd::operator=(fd&& o) noexcept {
  if (this != &o) {
    reset();
    f_ = o.release();
  }
  return *this;
}

fd::~fd() { reset(); }

void fd::reset() {
  if (f_ >= 0) ::close(f_);
  f_ = -1;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

fd connectLoopback(std::uint16_t port) {
  fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  sockaddr_in a = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd{};
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

fd listenLoopback(std::uint16_t port) {
  fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd{};
  if (::listen(s.get(), SOMAXCONN) != 0) return fd{};
  return s;
}

std::uint16_t localPort(int sock) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

void abortiveClose(fd& f) {
  if (!f.valid()) return;
  linger l{1, 0};
  ::setsockopt(f.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  f.reset();
}

bool writeAll(int f, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::send(f, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readExact(int f, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::recv(f, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

namespace {

template <class T>
std::uint8_t* putBig(std::uint8_t* p, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (int i = sizeof(T) - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(u >> (8 * i));
  return p;
}

}  // namespace

std::array<std::uint8_t, headerSize> encodeHeader(const headerFields& h) {
  std::array<std::uint8_t, headerSize> out{};
  std::uint8_t* p = out.data();
  p = putBig(p, h.key);
  p = putBig(p, h.vMajor);
  p = putBig(p, h.vMinor);
  p = putBig(p, h.sessionId);
  p = putBig(p, h.flags);
  p = putBig(p, h.channel);
  p = putBig(p, h.primary);
  p = putBig(p, h.secondary);
  putBig(p, h.length);
  return out;
}

std::uint32_t sessionIdOf(const std::uint8_t* header) {
  return std::uint32_t{header[6]} << 24 | std::uint32_t{header[7]} << 16 |
         std::uint32_t{header[8]} << 8 | header[9];
}

void appendInt32(std::vector<std::uint8_t>& out, std::int32_t v) {
  std::uint8_t b[4];
  putBig(b, v);
  out.insert(out.end(), b, b + 4);
}

std::uint64_t slotCounters::sum() const {
  std::uint64_t s = 0;
  for (const auto& c : counts_) s += c.v.load(std::memory_order_relaxed);
  return s;
}

void slotCounters::reset() {
  for (auto& c : counts_) c.v.store(0, std::memory_order_relaxed);
  next_.store(0, std::memory_order_relaxed);
}

void printRow(std::string_view figure, double ours, double baseline, std::string_view unit,
              std::string_view target) {
  std::printf("ROW\t%.*s\t%.6g\t%.6g\t%.*s\t%.*s\n", static_cast<int>(figure.size()), figure.data(),
              ours, baseline, static_cast<int>(unit.size()), unit.data(),
              static_cast<int>(target.size()), target.data());
  std::fflush(stdout);
}

void printNote(std::string_view text) {
  std::printf("NOTE\t%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

namespace {

cpu_set_t& processCpus() {
  static cpu_set_t all = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  return all;
}

}  // namespace

cpuPair pickCpus() {
  cpuPair p;
  cpu_set_t& all = processCpus();
  // The highest two: the first CPUs tend to take the machine's interrupts.
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (!CPU_ISSET(c, &all)) continue;
    if (p.server < 0) {
      p.server = c;
    } else {
      p.client = c;
      return p;
    }
  }
  return {};
}

void pinThisThread(int cpu) {
  cpu_set_t set = processCpus();
  if (cpu >= 0) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

long optionValue(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

void fail(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s (%s)\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::exit(2);
}

}  // namespace bench
