// The discovery responder: one UDP socket on all local addresses that answers
// every datagram whose first four bytes are the protocol key (big-endian) with
// the key and this machine's host name as a packed text (FF FE, little-endian
// UTF-16 units). The product runs `Run` on a task of its own; tests use `serve`
// with an ephemeral port and a chosen name.
//
//   std::thread(locator::Run).detach();   // port 28533, the kernel's host name
//
//   std::thread([] {
//     locator::serve(0, [] { return std::string("abc"); },
//                    [](std::uint16_t port) { /* now bound to `port` */ });
//   }).detach();
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace locator {

// The protocol key; the session service is configured with the same value.
inline constexpr std::int32_t protocolKey = 0x50524D54;  // "PRMT"

// The product's discovery port.
inline constexpr std::uint16_t discoveryPort = 28533;

// Supplies the host name, as UTF-8, each time the reply is built.
using HostNameSource = std::function<std::string()>;

// Called with the bound port each time the responder has opened its socket.
using OpenedHook = std::function<void(std::uint16_t port)>;

// Runs the responder on port 28533 with the kernel's host name; returns only
// when the port cannot be opened, after printing one line on standard output.
void Run();

// Runs the responder on `port` (0: any free port, chosen anew at each opening)
// with names from `hostName`; otherwise as `Run`.
void serve(std::uint16_t port, const HostNameSource& hostName, const OpenedHook& opened = {});

// Answers requests on `conn` with a reply built once on entry; returns when a
// receive fails (a refusal reported for an earlier reply is no such failure).
void handler(boost::asio::ip::udp::socket& conn, const HostNameSource& hostName);

// True when `buf` starts with the protocol key, big-endian.
bool validateData(std::span<const std::uint8_t> buf);

// The reply carrying `hostName`: key, 16-bit size, FF FE, little-endian units.
std::vector<std::uint8_t> createResponse(std::string_view hostName);

// The kernel's host name, without any name lookup; empty when it cannot be read.
std::string kernelHostName();

}  // namespace locator
