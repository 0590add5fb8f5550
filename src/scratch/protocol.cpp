#include "scratch/protocol.hpp"

#include <boost/asio/write.hpp>

namespace scratch {

std::vector<std::uint8_t> encodeFrame(const sessioninfo& info, std::uint32_t sessid,
                                      const ScratchMessage& message) {
  // A length field that disagreed with the bytes after it would put the peer
  // out of step for the rest of the connection.
  if (message.UnreadSize() > 0xFFFF) return {};
  header h;
  h.Key = info.key;
  h.VMajor = info.vMajor;
  h.VMinor = info.vMinor;
  h.SessionId = sessid;
  h.Flags = message.flags;
  h.Channel = message.Channel;
  h.PrimaryCommand = message.PrimaryCommand;
  h.SecondaryCommand = message.SecondaryCommand;
  h.Length = message.GetSize();

  const auto head = encodeHeader(h);
  const auto toWrite = message.GetBytes();
  std::vector<std::uint8_t> out;
  out.reserve(head.size() + toWrite.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), toWrite.begin(), toWrite.end());
  return out;
}

session::session(sessioninfo info, std::shared_ptr<boost::asio::io_context> context,
                 boost::asio::ip::tcp::socket conn, std::uint32_t sessid)
    : info(std::move(info)), sessid(sessid), context(std::move(context)), conn(std::move(conn)) {}

void session::Send(ScratchMessage message) {
  const std::vector<std::uint8_t> frame = encodeFrame(info, sessid, message);
  if (frame.empty()) return;
  std::lock_guard lock(writeMutex);
  if (!conn.is_open()) return;
  boost::system::error_code ignored;
  boost::asio::write(conn, boost::asio::buffer(frame), ignored);
}

frameResult session::receiveFrame() { return scratch::receiveFrame(conn); }

void session::sendControl(controlCommand command) {
  ScratchMessage m = MakeMessage();
  m.flags = controlFlag;
  m.PrimaryCommand = command.primary;
  m.SecondaryCommand = command.secondary;
  Send(std::move(m));
}

void session::pong() { sendControl(pongFrame); }

void session::sendConfiguration() { sendControl(configurationFrame); }

void session::close() {
  std::lock_guard lock(writeMutex);
  boost::system::error_code ignored;
  conn.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  conn.close(ignored);
}

}  // namespace scratch
