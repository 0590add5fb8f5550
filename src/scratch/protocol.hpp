// Frames on a session's connection: reading one frame into a ScratchMessage,
// writing one message as one frame, and the session record that does both.
// The readers are templates over Asio's SyncReadStream, so bytes can come from
// a socket or from memory in pieces of any size; each read asks for no more
// than the current header or payload still lacks, so nothing is read ahead.
//
//   auto [message, err] = scratch::receiveFrame(stream);   // any SyncReadStream
//
//   auto s = std::make_shared<scratch::session>(info, context, std::move(socket), id);
//   s->sendConfiguration();
//   auto [m, err2] = s->receiveFrame();
//   s->Send(reply);                                        // from any thread
//   s->close();                                            // later sends write nothing
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "scratch/messages.hpp"
#include "scratch/scratch.hpp"
#include "scratch/structures.hpp"

namespace scratch {

// The bytes of a counted read: all of them on success; on failure those that
// arrived, the rest zero.
struct readResult {
  std::vector<std::uint8_t> buf;
  boost::system::error_code err;
};

// One frame as a message. When the header could not be read the message is
// empty; when the payload was cut off it carries the header's fields.
struct frameResult {
  ScratchMessage message;
  boost::system::error_code err;
};

// Fills `buf` exactly; each read asks only for the bytes still missing. On
// failure the bytes that arrived stay at the front of `buf`.
template <class SyncReadStream>
boost::system::error_code readInto(SyncReadStream& conn, std::span<std::uint8_t> buf) {
  boost::system::error_code err;
  std::size_t offset = 0;
  while (offset < buf.size()) {
    offset += conn.read_some(boost::asio::buffer(buf.data() + offset, buf.size() - offset), err);
    if (err) break;
  }
  return err;
}

// Reads exactly `size` bytes into a new buffer; the rest stays zero on failure.
template <class SyncReadStream>
readResult readUntil(SyncReadStream& conn, std::uint16_t size) {
  readResult r{std::vector<std::uint8_t>(size), {}};
  r.err = readInto(conn, r.buf);
  return r;
}

// Reads one whole frame, header and payload, whatever its kind; no header field
// is checked. The next call starts at the next frame's first byte.
template <class SyncReadStream>
frameResult receiveFrame(SyncReadStream& conn) {
  // The header goes to the stack: one allocation fewer on every frame.
  std::array<std::uint8_t, headerSize> head{};
  if (auto headErr = readInto(conn, head)) return {ScratchMessage{}, headErr};
  const header h = decodeHeader(head);
  auto [payload, err] = readUntil(conn, h.Length);
  return {ScratchMessage{.Channel = h.Channel,
                         .PrimaryCommand = h.PrimaryCommand,
                         .SecondaryCommand = h.SecondaryCommand,
                         .flags = h.Flags,
                         .data = std::make_shared<PayloadBuffer>(std::move(payload)),
                         .sessionid = h.SessionId},
          err};
}

// The whole frame that carries `message` with the given sender's key, version
// and session id, and the message's unread payload. Empty when that payload is
// more than one frame can count, so such a message is never sent.
std::vector<std::uint8_t> encodeFrame(const sessioninfo& info, std::uint32_t sessid,
                                      const ScratchMessage& message);

// One accepted connection: its configuration copy, its socket and its id. The
// session's own task reads; any thread may Send. Shared by the receiver, it
// stays valid after the session ended, when sends quietly write nothing.
class session final : public Sender {
 public:
  // `context` is the one `conn` belongs to; the session keeps it alive.
  session(sessioninfo info, std::shared_ptr<boost::asio::io_context> context,
          boost::asio::ip::tcp::socket conn, std::uint32_t sessid);

  // Writes `message` as one frame with this session's header fields; failures
  // are dropped. Safe from any thread, also while the session's task reads.
  void Send(ScratchMessage message) override;

  // Reads the next frame; only the session's own task calls it.
  frameResult receiveFrame();

  // The two control frames the server sends; failures are dropped.
  void pong();
  void sendConfiguration();

  // Ends the connection: shuts the socket down and closes it, excluding any
  // write in progress, so no later send can reach a reused descriptor.
  void close();

  const sessioninfo info;
  const std::uint32_t sessid;

 private:
  void sendControl(controlCommand command);

  std::shared_ptr<boost::asio::io_context> context;  // declared first: outlives conn
  boost::asio::ip::tcp::socket conn;
  std::mutex writeMutex;  // one frame's bytes leave before another frame's begin
};

}  // namespace scratch
