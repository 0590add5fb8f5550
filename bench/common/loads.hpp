// Client loads for the session protocol, the same for our service and for
// the baseline frame server: pipelined frame intake over many connections,
// and ping to pong round trips over one connection.
//
//   double fps = bench::intakeRound(port, {.connections = 64, .payload = 8,
//                                          .framesPerConnection = 10000}, counts);
//   bench::latencies rt = bench::pingRound(port, 5000, /*openFirst=*/true);
#pragma once

#include <cstdint>
#include <vector>

#include "common/benchlib.hpp"

namespace bench {

struct intakeLoad {
  int connections = 1;
  std::size_t payload = 0;
  std::size_t framesPerConnection = 10000;
  // Our service drops data frames until the session is opened; the baseline
  // would count the open frame as one more frame, so it gets none.
  bool openFirst = true;
};

// Connects, reads each greeting, then lets every connection write its frames
// as fast as it can and waits until `counts` holds them all. Returns frames
// per second from the start signal to the last frame counted; 0 when the
// frames did not all arrive within the time limit.
double intakeRound(std::uint16_t port, const intakeLoad& load, slotCounters& counts);

struct latencies {
  double median = 0;  // microseconds
  double p99 = 0;
};

// `count` pings on one connection, one in flight, each timed from before its
// write to its answer's last byte.
latencies pingRound(std::uint16_t port, int count, bool openFirst);

}  // namespace bench
