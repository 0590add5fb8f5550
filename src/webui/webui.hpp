// The administration page: a plain HTTP/1.1 server that answers every request
// whose path is in canonical form with the same status page, and redirects
// any other path to its canonical form.
//
//   webui::Start();   // serves on port 11393; returns only when serving stops
//
// Tests use the internal entry on an ephemeral port:
//
//   std::thread([] {
//     webui::serve(0, [](boost::asio::ip::tcp::acceptor& a) { /* a.local_endpoint() */ });
//   }).detach();
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace webui {

// What the handler writes into: only the body counts; the server frames it.
using ResponseWriter = boost::beast::http::response<boost::beast::http::string_body>;
// The request as it reaches the handler; its body has already been read and dropped.
using Request = boost::beast::http::request_header<>;

// Serves the page on port 11393 of every local address until serving stops; prints nothing.
void Start();

// Writes the rendered page into `w`, whatever the request holds; sets no status or header.
void handler(ResponseWriter& w, const Request& r);

// --- internal to the module, declared here for its tests ---

// Serves on `port` (0 picks one) until accepting fails for good; calls `listening` once the
// socket listens, before the first accept. Returns why it stopped.
boost::system::error_code serve(
    std::uint16_t port, const std::function<void(boost::asio::ip::tcp::acceptor&)>& listening = {});

// The HTML-text escape for the page's one action.
std::string escapeHtml(std::string_view s);

// The canonical form of a decoded path: rooted, no empty, "." or ".." segments, a trailing
// slash kept.
std::string cleanPath(std::string_view path);

// How the router answers one request target.
struct routeResult {
  enum class kind { page, redirect, notFound, badTarget };
  kind what = kind::badTarget;
  std::string location;  // for a redirect: encoded canonical path plus the original query
};
routeResult route(boost::beast::http::verb method, std::string_view target);

// The pause before the next accept after a temporary failure, given the one before (0 at first).
std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous);

}  // namespace webui
