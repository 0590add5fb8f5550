// The remote-control service: configures the session service for the
// product's port, key and version, and supplies remoteServer, the receiver
// that turns each keyboard or mouse message of a session into input.
//
//   server::Run();   // returns once the session service's listener is started
#pragma once

#include <cstdint>
#include <memory>

#include "scratch/scratch.hpp"

namespace server {

// Carried in every frame header and every discovery reply; the discovery
// responder holds the same value.
inline constexpr std::int32_t protocolKey = 0x50524D54;
inline constexpr std::int32_t sessionPort = 28532;

inline constexpr std::int16_t CommandMouse = 10;
inline constexpr std::int16_t CommandKeyboard = 20;

inline constexpr std::int16_t KeyboardKeycode = 1;
inline constexpr std::int16_t KeyboardString = 2;

inline constexpr std::int16_t MouseMove = 1;
inline constexpr std::int16_t MouseLeftClick = 2;
inline constexpr std::int16_t MouseRightClick = 3;
inline constexpr std::int16_t MouseLeftDown = 4;
inline constexpr std::int16_t MouseLeftUp = 5;
inline constexpr std::int16_t MouseRightDown = 6;
inline constexpr std::int16_t MouseRightUp = 7;
inline constexpr std::int16_t MouseScrollDown = 10;
inline constexpr std::int16_t MouseScrollUp = 11;

inline constexpr std::uint8_t KeycodeReturn = 13;
inline constexpr std::uint8_t KeycodeBackspace = 8;

// Configures and starts the session service, then returns.
void Run();

// One per connection, made from the prototype by Construct. Holds nothing
// between messages; nothing is ever sent back to the client.
class remoteServer final : public scratch::Receiver {
 public:
  remoteServer() = default;
  explicit remoteServer(std::shared_ptr<scratch::Sender> sender) : Sender(std::move(sender)) {}

  void ConnectionLost() override {}
  std::shared_ptr<scratch::Receiver> Construct(
      std::shared_ptr<scratch::Sender> sender) const override;
  void MessageReceived(scratch::ScratchMessage message) override;
  void NewConnection() override {}

  // The connection's session; empty in the prototype.
  std::shared_ptr<scratch::Sender> Sender;
};

void processKeyboard(scratch::ScratchMessage* message);
void processMouse(scratch::ScratchMessage* message);

}  // namespace server
