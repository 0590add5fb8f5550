// The session service's configuration and the two interfaces through which an
// application meets a session: it implements Receiver to consume a session's
// messages and gets the session as a Sender to send messages back.
//
//   scratch::Server s;
//   s.SetPort(28532);
//   s.SetKey(key);
//   s.SetVersion(1, 0);
//   s.SetReceiver(std::make_shared<MyReceiver>());   // the prototype
//   s.StartServer();                                // returns at once
#pragma once

#include <cstdint>
#include <memory>

#include "scratch/messages.hpp"

namespace scratch {

// One session as seen by its receiver. Send never reports failure: after the
// session has ended it writes nothing, so holding a Sender is always safe.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Send(ScratchMessage message) = 0;
};

// Implemented by an application. The service holds one prototype and calls
// Construct on it once per connection, possibly from several threads at once;
// every later call of that connection goes to the receiver Construct made,
// on that connection's thread, in frame order.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Once, when an opened session ends; never for a session never opened.
  virtual void ConnectionLost() = 0;
  // Makes the receiver for one connection; must leave the prototype unchanged.
  virtual std::shared_ptr<Receiver> Construct(std::shared_ptr<Sender> sender) const = 0;
  // Every data message that carries the session's id, once the session is opened.
  virtual void MessageReceived(ScratchMessage message) = 0;
  // Every open frame, the first and each repeated one.
  virtual void NewConnection() = 0;
};

// The service's configuration. Copies share the receiver object.
struct sessioninfo {
  std::int32_t port = 0;
  std::int32_t key = 0;
  std::uint8_t vMajor = 0;
  std::uint8_t vMinor = 0;
  std::shared_ptr<Receiver> receiver;

  void SetKey(std::int32_t Key) { key = Key; }
  void SetVersion(std::uint8_t Major, std::uint8_t Minor) { vMajor = Major, vMinor = Minor; }
  void SetPort(std::int32_t Port) { port = Port; }
  void SetReceiver(std::shared_ptr<Receiver> r) { receiver = std::move(r); }
};

}  // namespace scratch
