// The baselines our services are measured against: the least a server can do
// for the same work, written with plain POSIX calls.
//
// frame server: blocking TCP on loopback, one thread per connection, reading
// exactly 19 header bytes and then exactly the payload per frame. It greets
// each connection with one 19-byte frame (as our service sends its
// configuration frame), counts frames, and in echo mode answers every frame
// with one 19-byte frame.
//
// UDP responder: one receive of four bytes and one send of a fixed reply per
// datagram whose first four bytes are the key.
//
//   bench::slotCounters counts;
//   std::uint16_t port = bench::startFrameServer({.counters = &counts});
//   std::uint16_t udp = bench::startUdpResponder(reply);
#pragma once

#include <cstdint>
#include <vector>

#include "common/benchlib.hpp"

namespace bench {

struct frameServerOptions {
  bool echo = false;                 // answer every frame with a 19-byte frame
  slotCounters* counters = nullptr;  // counts every frame read, one slot per connection
};

// Listens on an ephemeral loopback port, accepts on a detached thread of its
// own and returns the port; fails the process when it cannot listen.
std::uint16_t startFrameServer(frameServerOptions options);

// Runs the frame server's accept loop on this thread on `listener`; returns
// only when accepting fails.
void runFrameServer(fd listener, frameServerOptions options);

// Answers every datagram that starts with `key` (big-endian) with `reply`, on a
// detached thread; returns the ephemeral loopback port.
std::uint16_t startUdpResponder(std::int32_t key, std::vector<std::uint8_t> reply);

}  // namespace bench
