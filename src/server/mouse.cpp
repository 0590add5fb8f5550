#include "osimpl/input_darwin.hpp"
#include "server/server.hpp"

namespace server {

void processMouse(scratch::ScratchMessage* message) {
  switch (message->SecondaryCommand) {
    case MouseMove: {
      auto [dx, errx] = message->GetInt32();
      if (errx) return;
      auto [dy, erry] = message->GetInt32();
      if (erry) return;
      osimpl::MoveMouse(dx, dy);
      return;
    }
    case MouseLeftClick:
      osimpl::LeftClick();
      return;
    case MouseRightClick:
      osimpl::RightClick();
      return;
    case MouseLeftDown:
      osimpl::LeftDown();
      return;
    case MouseLeftUp:
      osimpl::LeftUp();
      return;
    case MouseRightDown:
      osimpl::RightDown();
      return;
    case MouseRightUp:
      osimpl::RightUp();
      return;
    case MouseScrollDown:
      osimpl::ScrollDown();
      return;
    case MouseScrollUp:
      osimpl::ScrollUp();
      return;
    default:
      return;
  }
}

}  // namespace server
