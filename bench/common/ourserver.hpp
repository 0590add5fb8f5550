// Starts our session service on an ephemeral loopback-reachable port with a
// given prototype receiver, through the service's test seam, and returns the
// port once it listens.
//
//   std::uint16_t port = bench::startOurSessions(std::make_shared<server::remoteServer>());
#pragma once

#include <boost/system/error_code.hpp>
#include <future>
#include <memory>
#include <mutex>

#include "common/benchlib.hpp"
#include "scratch/server.hpp"

namespace bench {

inline std::uint16_t startOurSessions(std::shared_ptr<scratch::Receiver> prototype) {
  scratch::Server s;
  s.SetPort(0);
  s.SetKey(anyKey);
  s.SetVersion(1, 0);
  s.SetReceiver(std::move(prototype));
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto once = std::make_shared<std::once_flag>();
  auto hooks = std::make_shared<scratch::serverHooks>();
  hooks->listened = [listening, once](boost::system::error_code err, std::uint16_t port) {
    if (err) fail("our session service cannot listen: " + err.message());
    // A restart after a failed accept listens again; only the first port counts.
    std::call_once(*once, [&] { listening->set_value(port); });
  };
  auto port = listening->get_future();
  scratch::startServer(s, hooks);
  return port.get();
}

}  // namespace bench
