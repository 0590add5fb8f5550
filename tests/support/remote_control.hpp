// The session service with the real remote-control receiver, on a port of
// its own, for tests that drive it over loopback.
//
//   const std::uint16_t port = testsupport::startRemoteControl();
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "scratch/server.hpp"
#include "server/server.hpp"

namespace testsupport {

// Starts the service on an ephemeral port and returns that port once it listens.
inline std::uint16_t startRemoteControl() {
  auto port = std::make_shared<std::promise<std::uint16_t>>();
  auto hooks = std::make_shared<scratch::serverHooks>();
  hooks->listened = [port](boost::system::error_code, std::uint16_t p) { port->set_value(p); };
  scratch::Server s;
  s.SetPort(0);
  s.SetKey(server::protocolKey);
  s.SetVersion(1, 0);
  s.SetReceiver(std::make_shared<server::remoteServer>());
  scratch::startServer(s, hooks);
  return port->get_future().get();
}

}  // namespace testsupport
