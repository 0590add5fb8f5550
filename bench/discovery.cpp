// Figure 4: discovery request to reply latency (one request in flight) and
// replies per second (a window of requests in flight), our responder beside
// the baseline responder, alternately, medians over the rounds.
//
//   bench_discovery --rounds 5
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "baselines/baselines.hpp"
#include "common/benchlib.hpp"
#include "locator/locator.hpp"

namespace {

const std::string hostName = "bench-host";

// The reply our responder sends for `hostName`, built here byte by byte so
// the baseline answers with the same datagram.
std::vector<std::uint8_t> baselineReply() {
  std::vector<std::uint8_t> r;
  bench::appendInt32(r, locator::protocolKey);
  auto size = static_cast<std::uint16_t>(2 + 2 * hostName.size());
  r.push_back(static_cast<std::uint8_t>(size >> 8));
  r.push_back(static_cast<std::uint8_t>(size));
  r.push_back(0xFF);
  r.push_back(0xFE);
  for (char c : hostName) {
    r.push_back(static_cast<std::uint8_t>(c));
    r.push_back(0);
  }
  return r;
}

std::uint16_t startOurs() {
  auto bound = std::make_shared<std::promise<std::uint16_t>>();
  auto once = std::make_shared<std::once_flag>();
  auto port = bound->get_future();
  std::thread([bound, once] {
    locator::serve(
        0, [] { return hostName; },
        [bound, once](std::uint16_t p) { std::call_once(*once, [&] { bound->set_value(p); }); });
  }).detach();
  return port.get();
}

bench::fd clientFor(std::uint16_t port, std::chrono::milliseconds timeout) {
  bench::fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) bench::fail("no UDP socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bench::fail("connect");
  timeval tv{0, static_cast<suseconds_t>(timeout.count() * 1000)};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

std::vector<std::uint8_t> request() {
  std::vector<std::uint8_t> r;
  bench::appendInt32(r, locator::protocolKey);
  return r;
}

struct latencyResult {
  double median = 0, p99 = 0;
  int lost = 0;
};

latencyResult latencyRound(std::uint16_t port, int count) {
  bench::fd s = clientFor(port, std::chrono::milliseconds(200));
  const auto req = request();
  std::array<std::uint8_t, 512> reply{};
  std::vector<double> us;
  latencyResult r;
  for (int i = 0; i < count; ++i) {
    auto t0 = bench::clock::now();
    ::send(s.get(), req.data(), req.size(), 0);
    if (::recv(s.get(), reply.data(), reply.size(), 0) <= 0) {
      ++r.lost;
      continue;
    }
    us.push_back(bench::micros(bench::clock::now() - t0));
  }
  r.median = bench::median(us);
  r.p99 = bench::percentile(us, 99);
  return r;
}

// Replies per second with `window` requests kept in flight for `duration`; a
// receive that times out refills the window, so lost datagrams cannot stall it.
double rateRound(std::uint16_t port, int window, std::chrono::milliseconds duration) {
  bench::fd s = clientFor(port, std::chrono::milliseconds(20));
  const auto req = request();
  std::array<std::uint8_t, 512> reply{};
  auto refill = [&] {
    for (int i = 0; i < window; ++i) ::send(s.get(), req.data(), req.size(), 0);
  };
  std::uint64_t replies = 0;
  auto start = bench::clock::now();
  auto end = start + duration;
  refill();
  while (bench::clock::now() < end) {
    if (::recv(s.get(), reply.data(), reply.size(), 0) > 0) {
      ++replies;
      ::send(s.get(), req.data(), req.size(), 0);
    } else {
      refill();
    }
  }
  return static_cast<double>(replies) / bench::seconds(bench::clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(bench::optionValue(argc, argv, "--rounds", 5));
  // Both responders on one CPU (see bench::pinThisThread). The client times
  // single requests on that same CPU, where a reply costs the two code paths
  // and two context switches and no cross-CPU wake-up, whose cost on this
  // kind of machine varies by several times from run to run; it keeps a
  // window in flight from another CPU, so that both sides run at once.
  const bench::cpuPair cpus = bench::pickCpus();
  bench::pinThisThread(cpus.server);
  const std::uint16_t ours = startOurs();
  const std::uint16_t base = bench::startUdpResponder(locator::protocolKey, baselineReply());

  bench::pinThisThread(cpus.server);
  latencyRound(ours, 500);
  latencyRound(base, 500);
  std::vector<double> ourMedian, baseMedian, ourP99, baseP99, ourRate, baseRate;
  int lost = 0;
  for (int r = 0; r < rounds; ++r) {
    bench::pinThisThread(cpus.server);
    for (bool oursNow : {r % 2 == 0, r % 2 != 0}) {
      latencyResult l = latencyRound(oursNow ? ours : base, 3000);
      lost += l.lost;
      (oursNow ? ourMedian : baseMedian).push_back(l.median);
      (oursNow ? ourP99 : baseP99).push_back(l.p99);
    }
    bench::pinThisThread(cpus.client);
    for (bool oursNow : {r % 2 == 0, r % 2 != 0}) {
      double rate = rateRound(oursNow ? ours : base, 32, std::chrono::milliseconds(300));
      (oursNow ? ourRate : baseRate).push_back(rate);
    }
  }
  // Latency: "at least 0.9 of the baseline" in speed is at most 1/0.9 in time.
  bench::printRow("4. discovery request to reply, median", bench::median(ourMedian),
                  bench::median(baseMedian), "us", "ratio<=1.11");
  bench::printRow("4. discovery request to reply, p99", bench::median(ourP99),
                  bench::median(baseP99), "us", "");
  bench::printRow("4. discovery replies/s, 32 in flight", bench::median(ourRate),
                  bench::median(baseRate), "/s", "ratio>=0.9");
  if (lost > 0) {
    bench::printNote("discovery: " + std::to_string(lost) +
                     " one-in-flight requests got no reply within 200 ms");
  }
  return 0;
}
