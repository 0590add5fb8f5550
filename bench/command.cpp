// Figure 3: from a MouseMove frame leaving the client to its pointer event
// reaching the platform stand-in's recorder, through our session service and
// remoteServer, one command in flight; median and p99 over the rounds.
//
//   bench_command --rounds 5
#include <array>
#include <thread>

#include "common/benchlib.hpp"
#include "common/loads.hpp"
#include "common/ourserver.hpp"
#include "platform/coregraphics_recorder.hpp"
#include "server/server.hpp"

namespace {

namespace recorder = platform::recorder;

// Times `count` moves on one opened session. The recorder has no callback, so
// this thread polls its count of posted events; each move waits until the
// move has released its events before the recorder is reset for the next.
bench::latencies moveRound(std::uint16_t port, int count) {
  bench::fd conn = bench::connectLoopback(port);
  if (!conn.valid()) bench::fail("cannot connect");
  std::array<std::uint8_t, bench::headerSize> greeting{};
  if (!bench::readExact(conn.get(), greeting.data(), greeting.size())) bench::fail("no greeting");
  const std::uint32_t id = bench::sessionIdOf(greeting.data());
  auto open = bench::encodeHeader({.sessionId = id, .flags = 1, .primary = 1, .secondary = 1});
  if (!bench::writeAll(conn.get(), open.data(), open.size())) bench::fail("cannot open");

  std::vector<std::uint8_t> moves[2];
  for (int dir = 0; dir < 2; ++dir) {
    auto head = bench::encodeHeader({.sessionId = id,
                                     .primary = server::CommandMouse,
                                     .secondary = server::MouseMove,
                                     .length = 8});
    moves[dir].assign(head.begin(), head.end());
    bench::appendInt32(moves[dir], dir == 0 ? 1 : -1);
    bench::appendInt32(moves[dir], 0);
  }
  recorder::Reset();
  recorder::SetPointer({500, 500});
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  const auto limit = std::chrono::seconds(2);
  for (int i = 0; i < count; ++i) {
    const auto& frame = moves[i % 2];
    auto t0 = bench::clock::now();
    if (!bench::writeAll(conn.get(), frame.data(), frame.size())) bench::fail("write failed");
    while (recorder::Posted().empty()) {
      if (bench::clock::now() - t0 > limit) bench::fail("no event posted");
    }
    us.push_back(bench::micros(bench::clock::now() - t0));
    while (recorder::Unreleased() != 0) {
      if (bench::clock::now() - t0 > limit) bench::fail("event never released");
    }
    recorder::Reset();
    recorder::SetPointer({500, 500});
  }
  bench::abortiveClose(conn);
  return {bench::median(us), bench::percentile(us, 99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(bench::optionValue(argc, argv, "--rounds", 5));
  // The session's thread on one CPU and the polling client on another: a
  // poller sharing the CPU would hold the session back.
  const bench::cpuPair cpus = bench::pickCpus();
  bench::pinThisThread(cpus.server);
  const std::uint16_t port = bench::startOurSessions(std::make_shared<server::remoteServer>());
  bench::pinThisThread(cpus.client);

  moveRound(port, 500);
  std::vector<double> medians, p99s;
  for (int r = 0; r < rounds; ++r) {
    bench::latencies l = moveRound(port, 2000);
    medians.push_back(l.median);
    p99s.push_back(l.p99);
  }
  bench::printRow("3. MouseMove frame to recorded event, median", bench::median(medians), -1, "us",
                  "");
  bench::printRow("3. MouseMove frame to recorded event, p99", bench::median(p99s), -1, "us", "");
  return 0;
}
