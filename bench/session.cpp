// Figures 1 and 2: frame intake and ping to pong round trips of the session
// service, each round measuring ours and the baseline frame server one after
// the other (the order swapped every round), medians over the rounds.
//
//   bench_session --rounds 5
#include <cstdio>
#include <memory>
#include <string>

#include "baselines/baselines.hpp"
#include "common/benchlib.hpp"
#include "common/loads.hpp"
#include "common/ourserver.hpp"

namespace {

// Counts every data message of a session in that connection's own slot.
class countingReceiver final : public scratch::Receiver {
 public:
  explicit countingReceiver(bench::slotCounters* counts, std::atomic<std::uint64_t>* slot = nullptr)
      : counts_(counts), slot_(slot) {}
  void ConnectionLost() override {}
  std::shared_ptr<scratch::Receiver> Construct(std::shared_ptr<scratch::Sender>) const override {
    return std::make_shared<countingReceiver>(counts_, &counts_->claim());
  }
  void MessageReceived(scratch::ScratchMessage) override {
    slot_->fetch_add(1, std::memory_order_relaxed);
  }
  void NewConnection() override {}

 private:
  bench::slotCounters* counts_;
  std::atomic<std::uint64_t>* slot_;
};

std::uint16_t startOurs(bench::slotCounters* counts) {
  return bench::startOurSessions(std::make_shared<countingReceiver>(counts));
}

// Ours and the baseline, alternately, `rounds` times; the order swaps each round.
template <class Measure>
void alternate(int rounds, Measure measure) {
  for (int r = 0; r < rounds; ++r) {
    measure(r % 2 == 0);
    measure(r % 2 != 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(bench::optionValue(argc, argv, "--rounds", 5));
  const double roundSeconds = 0.25;

  // Two instances of each: free ones for many connections, pinned ones for
  // one connection and for round trips (see bench::pinThisThread).
  bench::slotCounters ourCounts, baseCounts;
  const std::uint16_t oursFree = startOurs(&ourCounts);
  const std::uint16_t baseFree = bench::startFrameServer({.counters = &baseCounts});
  const bench::cpuPair cpus = bench::pickCpus();
  bench::pinThisThread(cpus.server);
  const std::uint16_t oursPinned = startOurs(&ourCounts);
  const std::uint16_t basePinned = bench::startFrameServer({.counters = &baseCounts});
  const std::uint16_t echo = bench::startFrameServer({.echo = true});
  bench::pinThisThread(-1);

  for (int connections : {1, 64}) {
    const bool pinned = connections == 1;
    const std::uint16_t ours = pinned ? oursPinned : oursFree;
    const std::uint16_t base = pinned ? basePinned : baseFree;
    bench::pinThisThread(pinned ? cpus.client : -1);
    for (std::size_t payload : {0, 8, 64}) {
      bench::intakeLoad load{.connections = connections, .payload = payload};
      // Size the rounds from a short warm-up of the baseline, so each lasts
      // about roundSeconds whatever this machine does.
      load.framesPerConnection = std::max<std::size_t>(2000, 200000 / connections);
      load.openFirst = false;
      double rate = bench::intakeRound(base, load, baseCounts);
      load.openFirst = true;
      bench::intakeRound(ours, load, ourCounts);
      load.framesPerConnection =
          std::max<std::size_t>(1000, static_cast<std::size_t>(rate * roundSeconds / connections));

      std::vector<double> ourRates, baseRates;
      alternate(rounds, [&](bool oursNow) {
        load.openFirst = oursNow;
        double fps =
            bench::intakeRound(oursNow ? ours : base, load, oursNow ? ourCounts : baseCounts);
        (oursNow ? ourRates : baseRates).push_back(fps);
      });
      std::string name = "1. intake, " + std::to_string(connections) + " conn" +
                         (connections > 1 ? "s" : "") + ", payload " + std::to_string(payload) +
                         " B (frames/s)";
      bench::printRow(name, bench::median(ourRates), bench::median(baseRates), "/s", "ratio>=0.9");
    }
  }

  // Round trips are timed on the servers' own CPU, as in the discovery figure:
  // a cross-CPU wake-up here costs several times the code path and varies
  // from run to run.
  bench::pinThisThread(cpus.server);
  const std::uint16_t ours = oursPinned;
  std::vector<double> ourMedian, ourP99, baseMedian, baseP99;
  bench::pingRound(ours, 1000, true);
  bench::pingRound(echo, 1000, false);
  alternate(rounds, [&](bool oursNow) {
    bench::latencies l = bench::pingRound(oursNow ? ours : echo, 5000, oursNow);
    (oursNow ? ourMedian : baseMedian).push_back(l.median);
    (oursNow ? ourP99 : baseP99).push_back(l.p99);
  });
  bench::printRow("2. ping to pong, median", bench::median(ourMedian), bench::median(baseMedian),
                  "us", "ratio<=1.1");
  bench::printRow("2. ping to pong, p99", bench::median(ourP99), bench::median(baseP99), "us",
                  "ratio<=1.1");
  return 0;
}
