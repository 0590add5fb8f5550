#include "server/server.hpp"

#include "scratch/server.hpp"

namespace server {

void Run() {
  scratch::Server s;
  s.SetPort(sessionPort);
  s.SetKey(protocolKey);
  s.SetVersion(1, 0);
  s.SetReceiver(std::make_shared<remoteServer>());
  s.StartServer();
}

std::shared_ptr<scratch::Receiver> remoteServer::Construct(
    std::shared_ptr<scratch::Sender> sender) const {
  return std::make_shared<remoteServer>(std::move(sender));
}

void remoteServer::MessageReceived(scratch::ScratchMessage message) {
  if (message.PrimaryCommand == CommandMouse) {
    processMouse(&message);
  } else if (message.PrimaryCommand == CommandKeyboard) {
    processKeyboard(&message);
  }
}

}  // namespace server
