// The baseline frame server as a process of its own, so that its memory can be
// measured beside the daemon's: prints its loopback port on the first line of
// standard output, then serves until killed.
//
//   bench_baseline_server            # "40123"
#include <csignal>
#include <cstdio>

#include "baselines/baselines.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  bench::fd listener = bench::listenLoopback();
  if (!listener.valid()) bench::fail("cannot listen");
  std::printf("%u\n", bench::localPort(listener.get()));
  std::fflush(stdout);
  bench::runFrameServer(std::move(listener), {});
  return 1;
}
