#include "locator/locator.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>
#include <cstring>
#include <optional>

#include "text/text.hpp"

namespace locator {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

// Opens `conn` on all local addresses: one IPv6 socket that takes IPv4 as
// well where the system allows it, an IPv4 socket otherwise. No reuse option
// is set, so a port held by another socket fails to bind.
error_code openSocket(udp::socket& conn, std::uint16_t port) {
  error_code ec;
  error_code ignored;
  conn.open(udp::v6(), ec);
  if (!ec) conn.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    conn.bind(udp::endpoint(udp::v6(), port), ec);
  } else {
    conn.close(ignored);
    ec.clear();
    conn.open(udp::v4(), ec);
    if (!ec) conn.bind(udp::endpoint(udp::v4(), port), ec);
  }
  if (ec) conn.close(ignored);
  return ec;
}

// The whole line goes out in one call so that it cannot interleave with
// another service's line; a failure to print is of no consequence.
void printLine(const std::string& line) {
  std::fputs((line + '\n').c_str(), stdout);
  std::fflush(stdout);
}

// Errors that a receive returns on behalf of an earlier reply that could not
// be delivered (an ICMP unreachable for it came back). They say nothing about
// this socket, and reopening it would drop the requests already queued on it.
bool reportsUndeliveredReply(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

void appendBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

void Run() { serve(discoveryPort, kernelHostName); }

void serve(std::uint16_t port, const HostNameSource& hostName, const OpenedHook& opened) {
  std::string address = ":";
  address += std::to_string(port);  // not "+": GCC 12 -O3 warns falsely (-Wrestrict)
  asio::io_context io;
  for (;;) {
    std::optional<udp::socket> conn;
    error_code ec;
    // The first socket makes Asio's reactor, which throws when it cannot
    // (out of descriptors); that is a failed open like any other.
    try {
      conn.emplace(io);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (!ec) ec = openSocket(*conn, port);
    if (ec) {
      printLine("listen udp " + address + ": " + ec.message());
      return;
    }
    if (opened) {
      error_code ignored;
      opened(conn->local_endpoint(ignored).port());
    }
    handler(*conn, hostName);
  }
}

void handler(udp::socket& conn, const HostNameSource& hostName) {
  const std::vector<std::uint8_t> reply = createResponse(hostName());
  for (;;) {
    std::array<std::uint8_t, 4> buf{};
    udp::endpoint sender;
    error_code ec;
    std::size_t got = conn.receive_from(asio::buffer(buf), sender, 0, ec);
    // Some systems report a datagram longer than the buffer as an error, with
    // the buffer filled; the rest of it is never looked at anyway.
    if (ec == asio::error::message_size) {
      got = buf.size();
      ec.clear();
    }
    if (reportsUndeliveredReply(ec)) continue;
    if (ec) return;
    if (got < buf.size() || !validateData(buf)) continue;
    conn.send_to(asio::buffer(reply), sender, 0, ec);
  }
}

bool validateData(std::span<const std::uint8_t> buf) {
  if (buf.size() < 4) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | buf[i];
  return static_cast<std::int32_t>(v) == protocolKey;
}

std::vector<std::uint8_t> createResponse(std::string_view hostName) {
  const std::u16string units = text::Utf8ToUtf16(hostName);
  std::vector<std::uint8_t> out;
  out.reserve(8 + 2 * units.size());
  appendBig32(out, static_cast<std::uint32_t>(protocolKey));
  // A name too long for the field wraps; such a reply exceeds any datagram
  // and its send fails like any other.
  const auto size = static_cast<std::uint16_t>(2 + 2 * units.size());
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  out.push_back(static_cast<std::uint8_t>(size));
  out.push_back(0xFF);
  out.push_back(0xFE);
  for (const char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::string kernelHostName() {
  // POSIX leaves a truncated name without its terminator, so one byte stays 0.
  std::array<char, 257> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size() - 1));
}

}  // namespace locator
