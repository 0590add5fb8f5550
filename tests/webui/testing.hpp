// Helpers for the page server's tests: a server on an ephemeral port and a
// small blocking HTTP client over loopback, both on Beast.
//
//   std::uint16_t port = webuitest::StartServer();
//   webuitest::Client c(port);
//   auto res = c.Exchange(webuitest::Get("/"));
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "webui/template.hpp"
#include "webui/webui.hpp"

namespace webuitest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The page every request that reaches the handler receives.
inline std::string ExpectedPage() {
  std::string page(webui::pageText);
  page.replace(page.find("{{.Content}}"), 12, "Systems operating normally.");
  return page;
}

// Serves on a fresh ephemeral port from a detached thread; returns the port (0 if it
// could not open one). `fd`, when given, receives the listening socket's descriptor.
inline std::uint16_t StartServer(int* fd = nullptr) {
  auto bound = std::make_shared<std::promise<std::pair<std::uint16_t, int>>>();
  auto ready = bound->get_future();
  std::thread([bound] {
    bool told = false;
    webui::serve(0, [&](tcp::acceptor& a) {
      told = true;
      bound->set_value({a.local_endpoint().port(), a.native_handle()});
    });
    if (!told) bound->set_value({0, -1});
  }).detach();
  auto [port, listenFd] = ready.get();
  if (fd != nullptr) *fd = listenFd;
  return port;
}

inline http::request<http::string_body> Request(http::verb method, std::string_view target,
                                                std::string body = {}, unsigned version = 11) {
  http::request<http::string_body> req{method, target, version};
  req.set(http::field::host, "localhost");
  if (!body.empty() || method == http::verb::post || method == http::verb::put) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  return req;
}

inline http::request<http::string_body> Get(std::string_view target) {
  return Request(http::verb::get, target);
}

// One kept-alive connection to the server on the loopback address.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // Sends `req` and reads the answer; a HEAD answer is read without a body.
  http::response<http::string_body> Exchange(const http::request<http::string_body>& req,
                                             boost::system::error_code* error = nullptr) {
    boost::system::error_code ec;
    http::write(socket_, req, ec);
    if (!ec) return Read(req.method() == http::verb::head, error);
    if (error != nullptr) *error = ec;
    return {};
  }

  http::response<http::string_body> Read(bool head = false,
                                         boost::system::error_code* error = nullptr) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (error != nullptr) *error = ec;
    return parser.release();
  }

  void WriteRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // True when the server has closed the connection: the next read sees end of stream.
  bool ClosedByServer() {
    char byte;
    boost::system::error_code ec;
    if (buffer_.size() != 0) return false;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& Socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  beast::flat_buffer buffer_;
};

}  // namespace webuitest
