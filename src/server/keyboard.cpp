#include "osimpl/input_darwin.hpp"
#include "server/server.hpp"

namespace server {

void processKeyboard(scratch::ScratchMessage* message) {
  switch (message->SecondaryCommand) {
    case KeyboardKeycode: {
      auto [code, err] = message->GetInt32();
      if (err) return;
      osimpl::SendKeycode(static_cast<std::uint8_t>(code & 0xFF));
      return;
    }
    case KeyboardString: {
      auto [text, err] = message->GetString();
      if (err) return;
      osimpl::SendKeyboardString(text);
      return;
    }
    default:
      return;
  }
}

}  // namespace server
