// Figure 7: resident memory of the daemon when idle and with 1,000 and 10,000
// idle sessions, beside the baseline frame server (one thread per connection
// too). Each round starts both processes afresh, ours and the baseline in
// turn, and kills them after; medians over the rounds.
//
//   bench_memory --daemon build/bench/pellam-remote-server
//                --baseline build/bench/bench/bench_baseline_server --rounds 3
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/benchlib.hpp"

namespace {

constexpr std::uint16_t sessionPort = 28532;
constexpr std::uint16_t discoveryPort = 28533;
constexpr std::uint16_t pagePort = 11393;
constexpr std::array<int, 2> steps{1000, 10000};

std::string argument(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return {};
}

// True when a socket of `type` can bind `port` on every address now.
bool portFree(int type, std::uint16_t port) {
  bench::fd s(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  int off = 0;
  ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Waits (bounded) until the daemon's three fixed ports are free.
bool daemonPortsFree() {
  auto until = bench::clock::now() + std::chrono::seconds(60);
  while (bench::clock::now() < until) {
    if (portFree(SOCK_STREAM, sessionPort) && portFree(SOCK_DGRAM, discoveryPort) &&
        portFree(SOCK_STREAM, pagePort)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct child {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Starts `path` with no display and its standard output on our standard
// error; with `readPort` its first output line is the port it serves.
child spawn(const std::string& path, bool readPort) {
  int out[2];
  if (::pipe(out) != 0) bench::fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) bench::fail("fork");
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::dup2(readPort ? out[1] : 2, 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  child c{pid, sessionPort};
  if (readPort) {
    char buf[16] = {};
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    if (n <= 0) bench::fail("baseline printed no port");
    c.port = static_cast<std::uint16_t>(std::atoi(buf));
  }
  ::close(out[0]);
  return c;
}

void stop(child& c) {
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
}

// A session whose greeting has arrived, so the server's thread for it runs.
bench::fd openSession(std::uint16_t port) {
  bench::fd s = bench::connectLoopback(port);
  std::array<std::uint8_t, bench::headerSize> greeting{};
  if (!s.valid() || !bench::readExact(s.get(), greeting.data(), greeting.size())) return {};
  return s;
}

bool waitServing(std::uint16_t port) {
  auto until = bench::clock::now() + std::chrono::seconds(10);
  while (bench::clock::now() < until) {
    bench::fd s = openSession(port);
    if (s.valid()) {
      bench::abortiveClose(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double rssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
  }
  return 0;
}

double settledRss(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return rssBytes(pid);
}

// Idle, then each step of sessions; empty when the server could not be measured.
std::vector<double> measure(const std::string& path, bool ours) {
  if (ours && !daemonPortsFree()) {
    std::fprintf(stderr, "bench_memory: ports %u/%u/%u stay held; daemon not measured\n",
                 sessionPort, discoveryPort, pagePort);
    return {};
  }
  child c = spawn(path, !ours);
  std::vector<double> rss;
  if (waitServing(c.port)) {
    rss.push_back(settledRss(c.pid));
    std::vector<bench::fd> sessions;
    for (int target : steps) {
      while (static_cast<int>(sessions.size()) < target) {
        bench::fd s = openSession(c.port);
        if (!s.valid()) break;
        sessions.push_back(std::move(s));
      }
      if (static_cast<int>(sessions.size()) < target) {
        std::fprintf(stderr, "bench_memory: only %zu sessions opened\n", sessions.size());
        rss.clear();
        break;
      }
      rss.push_back(settledRss(c.pid));
    }
    for (auto& s : sessions) bench::abortiveClose(s);
  }
  stop(c);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string daemon = argument(argc, argv, "--daemon");
  const std::string baseline = argument(argc, argv, "--baseline");
  const int rounds = static_cast<int>(bench::optionValue(argc, argv, "--rounds", 3));
  if (daemon.empty() || baseline.empty()) bench::fail("usage: --daemon PATH --baseline PATH");
  std::signal(SIGPIPE, SIG_IGN);

  // Both ends of 10,000 sessions need descriptors; the children inherit this.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(steps.back()) + 100) {
    bench::fail("descriptor limit too low for 10,000 sessions");
  }

  // Per step: ours and baseline values over the rounds; the last is growth per session.
  std::vector<std::vector<double>> ours(steps.size() + 2), base(steps.size() + 2);
  for (int r = 0; r < rounds; ++r) {
    for (bool oursNow : {r % 2 == 0, r % 2 != 0}) {
      std::vector<double> rss = measure(oursNow ? daemon : baseline, oursNow);
      if (rss.size() != steps.size() + 1) continue;
      auto& into = oursNow ? ours : base;
      for (std::size_t i = 0; i < rss.size(); ++i) into[i].push_back(rss[i]);
      into.back().push_back((rss.back() - rss.front()) / steps.back());
    }
  }
  auto med = [](const std::vector<double>& v) { return v.empty() ? 0.0 : bench::median(v); };
  bench::printRow("7. RSS idle", med(ours[0]), med(base[0]), "B", "ours<=8388608");
  bench::printRow("7. RSS with 1,000 idle sessions", med(ours[1]), med(base[1]), "B", "");
  bench::printRow("7. RSS with 10,000 idle sessions", med(ours[2]), med(base[2]), "B", "");
  bench::printRow("7. RSS growth per idle session (0 to 10,000)", med(ours.back()),
                  med(base.back()), "B", "ours<=32768");
  return 0;
}
