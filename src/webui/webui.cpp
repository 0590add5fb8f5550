#include "webui/webui.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/vchars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "webui/template.hpp"

namespace webui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::uint16_t kPort = 11393;
constexpr std::string_view kAction = "{{.Content}}";
constexpr std::string_view kContentType = "text/html; charset=utf-8";
// What a path may hold unencoded.
constexpr auto kPathChars = urls::pchars + '/';
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kMaxPause{1000};
// Request bodies are thrown away through this much memory at a time.
constexpr std::size_t kDiscardChunk = 16 * 1024;
// The most of a request that is ever held: its header, a chunk's size line or its trailer.
constexpr std::uint32_t kMaxBuffered = 64 * 1024;

// What the page shows; built anew for every request.
struct pageData {
  std::string Content;
};

enum class acceptOutcome { retry, skip, stop };

acceptOutcome classifyAcceptFailure(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return acceptOutcome::stop;
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return acceptOutcome::retry;
    case ECONNABORTED:
      return acceptOutcome::skip;
    default:
      return acceptOutcome::stop;
  }
}

// One socket for both families where the system maps IPv4 into IPv6, else IPv4 alone.
error_code openListener(tcp::acceptor& acceptor, std::uint16_t port) {
  error_code ec;
  tcp::endpoint endpoint{asio::ip::address_v6::any(), port};
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (ec) {
    ec = {};
    endpoint = tcp::endpoint{asio::ip::address_v4::any(), port};
    acceptor.open(tcp::v4(), ec);
    if (ec) return ec;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

bool isParseError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A body-less answer from the router itself.
bool writeBare(tcp::socket& socket, http::status status, unsigned version, bool keepAlive,
               std::string_view location = {}) {
  http::response<http::empty_body> res{status, version};
  if (!location.empty()) res.set(http::field::location, location);
  res.content_length(0);
  res.keep_alive(keepAlive);
  error_code ec;
  http::write(socket, res, ec);
  return !ec;
}

bool writePage(tcp::socket& socket, const Request& req, bool keepAlive) {
  ResponseWriter w;
  handler(w, req);
  w.result(http::status::ok);
  w.version(req.version());
  w.set(http::field::content_type, kContentType);
  w.content_length(w.body().size());
  w.keep_alive(keepAlive);
  error_code ec;
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> head{w.base()};
    http::write(socket, head, ec);
  } else {
    http::write(socket, w, ec);
  }
  return !ec;
}

// Reads and drops whatever body the request carries, a chunk at a time.
error_code discardBody(tcp::socket& socket, beast::flat_buffer& buffer,
                       http::request_parser<http::buffer_body>& parser) {
  if (parser.is_done()) return {};
  const Request& req = parser.get();
  // Such a client holds its body back until it is told to go on.
  if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    error_code ec;
    http::write(socket, http::response<http::empty_body>{http::status::continue_, 11}, ec);
    if (ec) return ec;
  }
  std::vector<char> chunk(kDiscardChunk);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec && ec != http::error::need_buffer) return ec;
  }
  return {};
}

// Answers requests on one connection, one after another, until either side ends it.
void serveConnection(tcp::socket socket) {
  // Beast limits only the header; an endless chunk line would grow the buffer for ever.
  beast::flat_buffer buffer{kMaxBuffered};
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kMaxBuffered);
    parser.body_limit(boost::none);
    error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (!ec) ec = discardBody(socket, buffer, parser);
    if (ec) {
      if (isParseError(ec)) writeBare(socket, http::status::bad_request, 11, false);
      break;
    }
    const Request& req = parser.get();
    const bool keepAlive = parser.keep_alive();
    const routeResult r = route(req.method(), req.target());
    bool sent = false;
    switch (r.what) {
      case routeResult::kind::page:
        sent = writePage(socket, req, keepAlive);
        break;
      case routeResult::kind::redirect:
        sent = writeBare(socket, http::status::moved_permanently, req.version(), keepAlive,
                         r.location);
        break;
      case routeResult::kind::notFound:
        sent = writeBare(socket, http::status::not_found, req.version(), keepAlive);
        break;
      case routeResult::kind::badTarget:
        writeBare(socket, http::status::bad_request, req.version(), false);
        break;
    }
    if (!sent || !keepAlive) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Hands the connection to a task of its own; a task that cannot start drops the connection.
void startConnection(const std::shared_ptr<asio::io_context>& ioc, tcp::socket socket) {
  try {
    // The task keeps the io_context alive, since its socket belongs to it.
    std::thread([ioc, s = std::move(socket)]() mutable {
      try {
        serveConnection(std::move(s));
      } catch (...) {
        // Out of memory mid-request: the connection is closed by unwinding.
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

error_code acceptLoop(const std::shared_ptr<asio::io_context>& ioc, tcp::acceptor& acceptor) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    tcp::socket socket{*ioc};
    error_code ec;
    acceptor.accept(socket, ec);
    if (!ec) {
      pause = std::chrono::milliseconds{0};
      socket.set_option(tcp::no_delay(true), ec);
      startConnection(ioc, std::move(socket));
      continue;
    }
    switch (classifyAcceptFailure(ec)) {
      case acceptOutcome::skip:
        continue;
      case acceptOutcome::retry:
        pause = nextAcceptPause(pause);
        std::fprintf(stderr, "webui: accept failed: %s; retrying in %lld ms\n",
                     ec.message().c_str(), static_cast<long long>(pause.count()));
        std::fflush(stderr);
        std::this_thread::sleep_for(pause);
        continue;
      case acceptOutcome::stop: {
        error_code ignored;
        acceptor.close(ignored);
        return ec;
      }
    }
  }
}

// The decoded path of a request target cut before its query; nothing when it does not parse.
// Only the path's escapes are checked, as browsers send characters such as "[" and "|"
// unencoded although the URL grammar forbids them.
std::optional<std::string> decodePath(std::string_view target) {
  if (!target.starts_with('/') && target != "*") {
    const std::size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string_view origin = target.substr(0, target.find('/', schemeEnd + 3));
    if (!urls::parse_absolute_uri(origin)) return std::nullopt;
    target.remove_prefix(origin.size());
  }
  const auto encoded = urls::make_pct_string_view(target);
  if (!encoded) return std::nullopt;
  return encoded->decode();
}

}  // namespace

void Start() { serve(kPort); }

void handler(ResponseWriter& w, const Request& /*r*/) {
  const pageData data{"Systems operating normally."};
  const std::size_t at = pageText.find(kAction);
  if (at == std::string_view::npos) return;  // a page without its action renders nothing
  std::string& body = w.body();
  body.append(pageText.substr(0, at));
  body.append(escapeHtml(data.Content));
  body.append(pageText.substr(at + kAction.size()));
}

error_code serve(std::uint16_t port, const std::function<void(tcp::acceptor&)>& listening) {
  try {
    auto ioc = std::make_shared<asio::io_context>();
    tcp::acceptor acceptor{*ioc};
    if (error_code ec = openListener(acceptor, port)) return ec;
    if (listening) listening(acceptor);
    return acceptLoop(ioc, acceptor);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return make_error_code(boost::system::errc::not_enough_memory);
  }
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find('/', from);
    if (to == std::string_view::npos) to = path.size();
    const std::string_view segment = path.substr(from, to - from);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    from = to + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

routeResult route(http::verb method, std::string_view target) {
  using kind = routeResult::kind;
  // A CONNECT to host:port names no path, so no route matches it.
  if (method == http::verb::connect && !target.starts_with('/')) {
    return {urls::parse_authority(target) ? kind::notFound : kind::badTarget, {}};
  }
  const std::size_t queryAt = std::min(target.find('?'), target.size());
  const std::optional<std::string> path = decodePath(target.substr(0, queryAt));
  if (!path) return {kind::badTarget, {}};
  const std::string canonical = cleanPath(*path);
  if (canonical == *path || method == http::verb::connect) return {kind::page, {}};
  std::string location = urls::encode(canonical, kPathChars);
  // The query goes back as it came, escapes included, but for bytes unfit for a header line.
  for (const char c : target.substr(queryAt)) {
    if (urls::grammar::vchars(c)) {
      location += c;
    } else {
      location += urls::encode({&c, 1}, kPathChars);
    }
  }
  return {kind::redirect, std::move(location)};
}

std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous) {
  if (previous.count() <= 0) return kFirstPause;
  return std::min(previous * 2, kMaxPause);
}

}  // namespace webui
