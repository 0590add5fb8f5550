#include "webui/webui.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <latch>
#include <regex>
#include <vector>

#include "webui/testing.hpp"

namespace {

using namespace webuitest;
using boost::system::error_code;
using std::chrono::milliseconds;

// Waits for `fd` to become readable; false if it does not within a generous bound.
bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

TEST(Handler, AnyRequest_WritesOnlyTheRenderedPage) {
  const std::string page = ExpectedPage();
  EXPECT_EQ(page.size(), 543u);
  EXPECT_TRUE(page.ends_with("</html>"));

  webui::Request get;
  get.method(http::verb::get);
  get.target("/");
  webui::Request odd;
  odd.method(http::verb::delete_);
  odd.target("/x?y=1");
  odd.version(10);
  odd.set(http::field::cookie, "a=b");
  for (const webui::Request* req : {&get, &odd}) {
    webui::ResponseWriter w;
    webui::handler(w, *req);
    EXPECT_EQ(w.body(), page);
    EXPECT_EQ(w.base().begin(), w.base().end()) << "the handler sets no header";
  }
}

TEST(EscapeHtml, Table_ReplacesTheSixMarkupCharactersAndNul) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {{"\0", 1}, "\xEF\xBF\xBD"},
      {"\"", "&#34;"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"+", "&#43;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"Systems operating normally.", "Systems operating normally."},
      {"a<b>&c\xC3\xA9/=`", "a&lt;b&gt;&amp;c\xC3\xA9/=`"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webui::escapeHtml(c.in), c.out) << c.in;
}

TEST(CleanPath, Table_GivesTheCanonicalForm) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"x", "/x"},
      {"//x", "/x"},
      {"/a/../b", "/b"},
      {"/a/./b/", "/a/b/"},
      {"/a//b///", "/a/b/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/../..", "/"},
      {"/a/b/../../", "/"},
      {"/a/.", "/a"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/status/x", "/status/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(webui::cleanPath(c.in), c.out) << c.in;
}

TEST(NextAcceptPause, ConsecutiveFailures_DoubleFromFiveMillisecondsUpToOneSecond) {
  std::vector<long> seen;
  milliseconds pause{0};
  for (int i = 0; i < 10; ++i) seen.push_back((pause = webui::nextAcceptPause(pause)).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

TEST(Serve, GetRoot_AnswersOkHtmlAndTheWholePage) {
  Client c(StartServer());
  auto res = c.Exchange(Get("/"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res[http::field::content_length], "543");
  EXPECT_EQ(res.body(), ExpectedPage());
}

TEST(Serve, OneKeptAliveConnection_AnyMethodPathQueryOrBody_EachGetsThePage) {
  Client c(StartServer());
  const std::vector<http::request<http::string_body>> requests = {
      Get("/status/x?y=1"),
      Request(http::verb::post, "/", "name=value"),
      Request(http::verb::post, "/form"),
      Request(http::verb::put, "/x", std::string(3000, 'p')),
      Request(http::verb::delete_, "/x", "gone"),
      Request(http::verb::delete_, "/x"),
      Request(http::verb::options, "/"),
      Request(http::verb::connect, "/tunnel"),
      Request(http::verb::connect, "//x/../y"),  // CONNECT is never redirected
      Get("/?a[]={x}|^&p=100%"),                 // browsers send these unencoded
      Get("/a[1]|b"),
      Get("/caf\xC3\xA9"),
      Get("http://example.com/a|b?c[]"),
      Get("/a%20b"),                    // canonical once decoded
      Get("http://example.com/abs?q"),  // absolute form
      Get("/"),
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(std::string(req.method_string()) + " " + std::string(req.target()));
    error_code ec;
    auto res = c.Exchange(req, &ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), ExpectedPage());
  }
}

TEST(Serve, Head_AnswersTheSameHeadersWithoutBody) {
  Client c(StartServer());
  auto res = c.Exchange(Request(http::verb::head, "/"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res[http::field::content_length], "543");
  EXPECT_TRUE(res.body().empty());
  // Any stray body bytes would break the next answer on the same connection.
  EXPECT_EQ(c.Exchange(Get("/")).body(), ExpectedPage());
}

TEST(Serve, LargeAndChunkedBodies_AreReadAndDroppedAndTheConnectionGoesOn) {
  Client c(StartServer());
  auto big = Request(http::verb::post, "/", std::string(8 << 20, 'b'));  // beyond Beast's default
  EXPECT_EQ(c.Exchange(big).body(), ExpectedPage());

  std::string chunked = "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) chunked += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  c.WriteRaw(chunked);
  EXPECT_EQ(c.Read().body(), ExpectedPage());
  EXPECT_EQ(c.Exchange(Get("/")).body(), ExpectedPage());
}

TEST(Serve, ExpectContinue_IsToldToSendItsBodyAndGetsThePage) {
  Client c(StartServer());
  c.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(waitReadable(c.Socket().native_handle())) << "each side waits for the other";
  EXPECT_EQ(c.Read().result(), http::status::continue_);
  c.WriteRaw("abc");
  EXPECT_EQ(c.Read().body(), ExpectedPage());
}

// Cookies are shared by every port of a host, so other services' cookies come here too.
TEST(Serve, LargeCookie_GetsThePage) {
  auto req = Get("/");
  req.set(http::field::cookie, std::string(30000, 'c'));
  EXPECT_EQ(Client(StartServer()).Exchange(req).body(), ExpectedPage());
}

TEST(Serve, LineThatNeverEnds_IsCutOffInsteadOfBuffered) {
  const std::uint16_t port = StartServer();
  const std::string filler(1 << 20, 'a');
  for (std::string_view start : {
           "GET /", "GET / HTTP/1.1\r\nX: ",
           "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;",        // chunk extension
           "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: ",  // trailer
       }) {
    SCOPED_TRACE(std::string(start));
    Client c(port);
    c.WriteRaw(start);
    // Far more than the sockets' buffers hold.
    error_code ec;
    for (int i = 0; i < 64 && !ec; ++i) asio::write(c.Socket(), asio::buffer(filler), ec);
    EXPECT_TRUE(ec) << "the server took it all";
  }
}

TEST(Serve, NonCanonicalPaths_RedirectToTheCanonicalPathWithTheQuery) {
  Client c(StartServer());
  const struct {
    http::verb method;
    std::string_view target, location;
  } cases[] = {
      {http::verb::get, "/a/../b", "/b"},
      {http::verb::get, "//x", "/x"},
      {http::verb::get, "/a/./b/", "/a/b/"},
      {http::verb::get, "/a/../b?q=1&r", "/b?q=1&r"},
      {http::verb::get, "/a/%2E%2E/b", "/b"},               // decoded before cleaning
      {http::verb::get, "/%7Ex/../y%20z%3F", "/y%20z%3F"},  // encoded again for the header
      {http::verb::get, "/..", "/"},
      {http::verb::get, "http://example.com", "/"},
      {http::verb::post, "/x//y", "/x/y"},
      {http::verb::head, "/./", "/"},
      {http::verb::get, "//a|b?c[]=100%&d=\xC3\xA9", "/a%7Cb?c[]=100%&d=%C3%A9"},
      {http::verb::get, "http://example.com?q=/x", "/?q=/x"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.target));
    auto res = c.Exchange(Request(k.method, k.target));
    EXPECT_EQ(res.result(), http::status::moved_permanently);
    EXPECT_EQ(res[http::field::location], k.location);
    EXPECT_TRUE(res.body().empty()) << "the handler was called";
  }
}

TEST(Serve, ConnectToHostAndPort_AnswersNotFound) {
  Client c(StartServer());
  auto res = c.Exchange(Request(http::verb::connect, "example.com:443"));
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_TRUE(res.body().empty());
  EXPECT_EQ(c.Exchange(Get("/")).body(), ExpectedPage());
}

TEST(Serve, TargetOrRequestThatDoesNotParse_AnswersBadRequestAndCloses) {
  const std::uint16_t port = StartServer();
  for (std::string_view raw : {
           "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET abc HTTP/1.1\r\nHost: x\r\n\r\n",
           "CONNECT %%:1 HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET / HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
           "NOT HTTP AT ALL\r\n\r\n",
       }) {
    SCOPED_TRACE(std::string(raw));
    Client c(port);
    c.WriteRaw(raw);
    error_code ec;
    auto res = c.Read(false, &ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST(Serve, PersistenceByVersion_KeepsOrClosesAsTheRequestAsks) {
  const std::uint16_t port = StartServer();
  const struct {
    unsigned version;
    std::string_view connection;
    bool kept;
  } cases[] = {
      {11, "", true},
      {11, "close", false},
      {10, "", false},
      {10, "keep-alive", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.version) + " " + std::string(k.connection));
    Client c(port);
    auto req = Request(http::verb::get, "/", {}, k.version);
    if (!k.connection.empty()) req.set(http::field::connection, k.connection);
    auto res = c.Exchange(req);
    EXPECT_EQ(res.body(), ExpectedPage());
    EXPECT_EQ(res.keep_alive(), k.kept);
    if (k.kept) {
      EXPECT_EQ(c.Exchange(req).body(), ExpectedPage());
    } else {
      EXPECT_TRUE(c.ClosedByServer());
    }
  }
}

TEST(Serve, FiftyClientsAtOnce_EachReceivesTheWholePage) {
  const std::uint16_t port = StartServer();
  constexpr int kClients = 50;
  std::vector<std::string> bodies(kClients);
  std::latch start(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(port);
      start.arrive_and_wait();
      bodies[i] = c.Exchange(Get("/")).body();
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& body : bodies) EXPECT_EQ(body, ExpectedPage());
}

TEST(Serve, BothAddressFamilies_AreServedOnOnePort) {
  {
    asio::io_context ioc;
    tcp::acceptor probe(ioc);
    error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::uint16_t port = StartServer();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    asio::io_context ioc;
    tcp::socket s(ioc);
    error_code ec;
    s.connect({asio::ip::make_address(address), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    http::write(s, Get("/"));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    EXPECT_EQ(res.body(), ExpectedPage());
  }
}

TEST(Serve, PortAlreadyTaken_ReturnsAtOnceAndPrintsNothing) {
  asio::io_context ioc;
  tcp::acceptor occupant(ioc, {asio::ip::address_v4::any(), 0});
  const std::uint16_t port = occupant.local_endpoint().port();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool listened = false;
  const error_code ec = webui::serve(port, [&](tcp::acceptor&) { listened = true; });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
  EXPECT_FALSE(listened);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(Serve, AcceptFailsForGood_ClosesTheListenerAndReturns) {
  std::promise<std::pair<std::uint16_t, int>> bound;
  std::promise<error_code> stopped;
  testing::internal::CaptureStderr();
  std::thread server([&] {
    stopped.set_value(webui::serve(0, [&](tcp::acceptor& a) {
      bound.set_value({a.local_endpoint().port(), a.native_handle()});
    }));
  });
  const auto [port, fd] = bound.get_future().get();
  Client(port).Exchange(Get("/"));  // serving has begun

  // A listening socket shut down under a blocked accept makes it fail with EINVAL.
  ::shutdown(fd, SHUT_RDWR);
  const error_code ec = stopped.get_future().get();
  server.join();
  EXPECT_EQ(ec, asio::error::invalid_argument) << ec.message();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  asio::io_context ioc;
  tcp::socket s(ioc);
  error_code connect;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, connect);
  EXPECT_EQ(connect, asio::error::connection_refused);
}

// Reads whole lines from `fd` until `count` have arrived.
std::vector<std::string> readLines(int fd, std::size_t count) {
  std::vector<std::string> lines;
  std::string pending;
  while (lines.size() < count && waitReadable(fd)) {
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (lines.size() > count) lines.resize(count);
  return lines;
}

// The server runs in a child whose descriptor limit leaves room for a few connections;
// the parent fills them, and the next connection waits in the backlog while accept fails.
TEST(Serve, OutOfDescriptors_RetriesWithGrowingPausesAndResumesOnceFreed) {
  int errPipe[2], portPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  ASSERT_EQ(::pipe(portPipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    ::close(portPipe[0]);
    webui::serve(0, [&](tcp::acceptor& a) {
      const std::uint16_t port = a.local_endpoint().port();
      (void)!::write(portPipe[1], &port, sizeof port);
      ::close(portPipe[1]);
      // Fill every free descriptor below the highest one in use, then allow four more.
      int highest = 0;
      for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
      }
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      while (::dup(a.native_handle()) >= 0) {
      }
      limit.rlim_cur += 4;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    ::_exit(0);
  }
  struct reaper {
    pid_t pid;
    ~reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reapChild{child};
  ::close(errPipe[1]);
  ::close(portPipe[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(portPipe[0]);

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(held.back()->Exchange(Get("/")).body(), ExpectedPage());
  }
  Client waiting(port);
  http::write(waiting.Socket(), Get("/"));

  const auto lines = readLines(errPipe[0], 4);
  ASSERT_EQ(lines.size(), 4u);
  const std::regex retry(R"(webui: accept failed: .*; retrying in (\d+) ms)");
  std::vector<long> pauses;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, retry)) << line;
    pauses.push_back(std::stol(m[1]));
  }
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40}));

  held.clear();  // frees the child's descriptors as its connection tasks see the close
  ASSERT_TRUE(waitReadable(waiting.Socket().native_handle())) << "serving did not resume";
  EXPECT_EQ(waiting.Read().body(), ExpectedPage());

  ::close(errPipe[0]);
}

}  // namespace
