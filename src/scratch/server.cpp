#include "scratch/server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "scratch/protocol.hpp"
#include "scratch/structures.hpp"

namespace scratch {
namespace {

using boost::asio::ip::tcp;
using hooksPtr = std::shared_ptr<const serverHooks>;
using contextPtr = std::shared_ptr<boost::asio::io_context>;

// The service's one piece of shared state: every start seeds it, every
// session draws its id from it.
std::mutex generatorMutex;
std::mt19937 generator;

void seedGenerator(std::int64_t unixNanos) {
  std::lock_guard lock(generatorMutex);
  generator = makeGenerator(unixNanos);
}

std::uint32_t drawSessionId() {
  std::lock_guard lock(generatorMutex);
  return static_cast<std::uint32_t>(generator());
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole line goes out in one call, so that it cannot interleave with the
// discovery responder's line printed at the same moment; flushed at once.
void printLine(const std::string& line) {
  std::fputs((line + '\n').c_str(), stdout);
  std::fflush(stdout);
}

// Resolves ":port" as an IPv4 TCP address: the unspecified address and the
// port, or nothing for a port outside 0 to 65535.
std::optional<tcp::endpoint> resolveTcp4(std::string_view address) {
  if (address.empty() || address.front() != ':') return std::nullopt;
  address.remove_prefix(1);
  long port = -1;
  const auto [end, ec] = std::from_chars(address.data(), address.data() + address.size(), port);
  if (ec != std::errc() || end != address.data() + address.size() || port < 0 || port > 0xFFFF) {
    return std::nullopt;
  }
  return tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
}

// The kernel's cap on a listen backlog; asking for more is cut down silently.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return 128;
}

// One dual-stack socket where the system maps IPv4 into IPv6, else IPv4 only.
boost::system::error_code openListener(tcp::acceptor& listener, std::uint16_t port) {
  // Read first: at a restart the socket may take the last free descriptor.
  const int backlog = listenBacklog();
  boost::system::error_code ec;
  listener.open(tcp::v6(), ec);
  if (!ec) listener.set_option(boost::asio::ip::v6_only(false), ec);
  tcp::endpoint local(tcp::v6(), port);
  if (ec) {
    boost::system::error_code ignored;
    listener.close(ignored);
    ec.clear();
    listener.open(tcp::v4(), ec);
    local = tcp::endpoint(tcp::v4(), port);
    if (ec) return ec;
  }
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(local, ec);
  if (!ec) listener.listen(backlog, ec);
  return ec;
}

// The listener socket, and its context if there is none yet. Asio makes its
// reactor with a context's first socket and throws when it cannot, as when the
// process is out of descriptors; that is a failed listen, never an exception
// leaving the thread.
boost::system::error_code makeListener(contextPtr& context,
                                       std::optional<tcp::acceptor>& listener) {
  try {
    if (!context) context = std::make_shared<boost::asio::io_context>(1);
    listener.emplace(*context);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (const std::exception&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
  return {};
}

// The listener thread: resolve, open, then run the accept loop until it ends.
void listenTask(const Server& config, const hooksPtr& hooks, contextPtr context) {
  std::string address = ":";
  address += std::to_string(config.port);  // not "+": GCC 12 -O3 warns falsely (-Wrestrict)
  std::optional<tcp::acceptor> listener;
  boost::system::error_code ec;
  if (const auto local = resolveTcp4(address); !local) {
    ec = boost::asio::error::invalid_argument;
    printLine("listen tcp " + address + ": invalid port");
  } else if ((ec = makeListener(context, listener)) ||
             (ec = openListener(*listener, local->port()))) {
    printLine("listen tcp " + address + ": " + ec.message());
  }
  if (hooks && hooks->listened) {
    boost::system::error_code ignored;
    hooks->listened(ec, ec ? 0 : listener->local_endpoint(ignored).port());
  }
  if (!ec) config.handler(*listener, context, hooks);
}

// A restart passes its `context` on. Accepts mostly fail for want of
// descriptors, and closing the old listener frees only the one that the new
// listener takes: none is left for a new context's reactor.
void start(Server config, hooksPtr hooks, contextPtr context) {
  const std::int64_t seed = unixNanos();
  seedGenerator(seed);
  if (hooks && hooks->seeded) hooks->seeded(seed);
  try {
    std::thread(listenTask, std::move(config), std::move(hooks), std::move(context)).detach();
  } catch (const std::system_error&) {
    // No thread, no listener: the service stays down and the caller carries on.
  }
}

}  // namespace

std::mt19937 makeGenerator(std::int64_t unixNanos) {
  const auto bits = static_cast<std::uint64_t>(unixNanos);
  std::seed_seq seq{static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  return std::mt19937(seq);
}

void startServer(Server config, std::shared_ptr<const serverHooks> hooks) {
  start(std::move(config), std::move(hooks), nullptr);
}

void Server::StartServer() const { startServer(*this, nullptr); }

void Server::handler(tcp::acceptor& listener,
                     const std::shared_ptr<boost::asio::io_context>& context,
                     const hooksPtr& hooks) const {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket conn(*context);
    listener.accept(conn, ec);
    // Asio already retries these by default; kept explicit since it is the
    // one accept error that must not restart the service.
    if (ec == boost::asio::error::connection_aborted) continue;
    if (!ec && hooks && hooks->failAccept && hooks->failAccept()) {
      conn.close(ec);
      ec = boost::asio::error::no_descriptors;
    }
    if (ec) break;

    boost::system::error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    try {
      std::thread([config = Server(*this), context, conn = std::move(conn)]() mutable {
        config.handleClient(std::move(context), std::move(conn));
      }).detach();
    } catch (const std::system_error&) {
      // The connection went into the thread's state, which is gone: it is closed.
    }
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  boost::system::error_code ignored;
  listener.close(ignored);
  start(*this, hooks, context);
}

void Server::handleClient(std::shared_ptr<boost::asio::io_context> context, tcp::socket conn) {
  bool opened = false;
  auto s = std::make_shared<session>(*this, std::move(context), std::move(conn), drawSessionId());
  s->sendConfiguration();
  // Started without a receiver, a session still runs its protocol; it just has
  // nobody to tell.
  if (receiver) receiver = receiver->Construct(s);

  for (;;) {
    auto [message, err] = s->receiveFrame();
    if (err) break;
    if (message.flags & controlFlag) {
      if (message.PrimaryCommand == openFrame.primary &&
          message.SecondaryCommand == openFrame.secondary) {
        opened = true;
        if (receiver) receiver->NewConnection();
      } else if (message.PrimaryCommand == pingFrame.primary &&
                 message.SecondaryCommand == pingFrame.secondary) {
        s->pong();
      }
      continue;
    }
    if (message.sessionid != s->sessid) break;
    if (opened && receiver) receiver->MessageReceived(std::move(message));
  }

  if (opened && receiver) receiver->ConnectionLost();
  s->close();
}

}  // namespace scratch
