// Test helpers for the session protocol: frames built by hand, and a client
// socket over loopback that sends them and reads the server's frames.
//
//   boost::asio::io_context io;
//   auto [server, client] = scratch::testing::socketPair(io);
//   client.write(scratch::testing::frameBytes({.Flags = 1, .PrimaryCommand = 10,
//                                              .SecondaryCommand = 1}));
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "scratch/protocol.hpp"
#include "scratch/structures.hpp"

namespace scratch::testing {

using boost::asio::ip::tcp;
using bytes = std::vector<std::uint8_t>;

// The wire image of `h` with `payload` after it; Length is set from the payload.
inline bytes frameBytes(header h, const bytes& payload = {}) {
  h.Length = static_cast<std::uint16_t>(payload.size());
  const auto head = encodeHeader(h);
  bytes out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class client {
 public:
  client(boost::asio::io_context& io, const tcp::endpoint& to) : sock(io) { sock.connect(to); }
  explicit client(tcp::socket s) : sock(std::move(s)) {}

  void write(const bytes& b) { boost::asio::write(sock, boost::asio::buffer(b)); }
  frameResult read() { return receiveFrame(sock); }
  // Exactly `n` raw bytes, or fewer when the stream ended first.
  bytes readRaw(std::size_t n) {
    bytes b(n);
    boost::system::error_code ec;
    b.resize(boost::asio::read(sock, boost::asio::buffer(b), ec));
    return b;
  }
  // True when the peer closed the connection with nothing more sent.
  bool closedByPeer() {
    std::uint8_t byte;
    boost::system::error_code ec;
    const std::size_t n = sock.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && ec == boost::asio::error::eof;
  }

  tcp::socket sock;
};

// Two connected loopback sockets: the accepted side first, the client side second.
inline std::pair<tcp::socket, client> socketPair(boost::asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  client c(io, acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  return {std::move(accepted), std::move(c)};
}

}  // namespace scratch::testing
