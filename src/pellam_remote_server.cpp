// The daemon: starts the session service and the discovery responder on
// threads of their own, then serves the administration page on this thread.
// The process lives exactly as long as the page's server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "locator/locator.hpp"
#include "server/server.hpp"
#include "webui/webui.hpp"

namespace {

// A service that cannot get its thread is left out; the rest run on.
template <class F>
void startTask(F f) {
  try {
    std::thread(f).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

int main() {
  // A write to a connection its peer has closed must fail as a value, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  startTask(server::Run);
  startTask(locator::Run);
  webui::Start();
  // End at once with every other thread: running static destructors while
  // detached sessions still use shared objects would race with them.
  std::fflush(nullptr);
  std::_Exit(0);
}
