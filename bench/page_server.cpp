// Our administration page on an ephemeral loopback-reachable port, for wrk:
// prints the port on the first line of standard output, then serves until
// killed. scripts/bench.sh starts nginx beside it with the same bytes.
//
//   bench_page_server            # "40125"
#include <csignal>
#include <cstdio>

#include "webui/webui.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  webui::serve(0, [](boost::asio::ip::tcp::acceptor& a) {
    boost::system::error_code ignored;
    std::printf("%u\n", a.local_endpoint(ignored).port());
    std::fflush(stdout);
  });
  return 1;
}
