#include "scratch/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scratch/loopback.hpp"
#include "scratch/protocol.hpp"

namespace scratch {
namespace {

using boost::asio::ip::tcp;
using testing::bytes;
using testing::client;
using testing::frameBytes;
using events = std::vector<std::string>;

// Generous bound for waiting on another thread, so a fault fails the test
// instead of hanging it; no test depends on how long anything takes.
constexpr auto patience = std::chrono::seconds(20);

// What every receiver of one prototype saw, one entry per Construct.
struct journal {
  struct entry {
    std::uint32_t sessid = 0;
    std::weak_ptr<Sender> sender;  // weak: the receiver holds the strong one
    events seen;
  };

  std::shared_ptr<entry> add(const std::shared_ptr<Sender>& sender) {
    auto e = std::make_shared<entry>();
    if (auto* s = dynamic_cast<session*>(sender.get())) e->sessid = s->sessid;
    e->sender = sender;
    std::lock_guard lock(m);
    entries.push_back(e);
    cv.notify_all();
    return e;
  }
  void note(entry* e, std::string what) {
    std::lock_guard lock(m);
    (e ? e->seen : prototypeCalls).push_back(std::move(what));
    cv.notify_all();
  }
  // The events of the session with id `sessid`, once it has a receiver and
  // at least `atLeast` events.
  events of(std::uint32_t sessid, std::size_t atLeast = 0) {
    std::unique_lock lock(m);
    std::shared_ptr<entry> found;
    cv.wait_for(lock, patience, [&] {
      for (auto& e : entries) {
        if (e->sessid == sessid) found = e;
      }
      return found && found->seen.size() >= atLeast;
    });
    return found ? found->seen : events{"no receiver"};
  }
  std::shared_ptr<Sender> senderOf(std::uint32_t sessid) {
    std::lock_guard lock(m);
    for (auto& e : entries) {
      if (e->sessid == sessid) return e->sender.lock();
    }
    return nullptr;
  }
  std::size_t constructed() {
    std::lock_guard lock(m);
    return entries.size();
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<entry>> entries;
  events prototypeCalls;
};

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  char two[3];
  for (auto x : b) {
    std::snprintf(two, sizeof two, "%02X", x);
    s += two;
  }
  return s;
}

class recorder final : public Receiver {
 public:
  recorder(std::shared_ptr<journal> j, std::shared_ptr<journal::entry> e, std::shared_ptr<Sender> s)
      : j_(std::move(j)), e_(std::move(e)), sender_(std::move(s)) {}
  void ConnectionLost() override { j_->note(e_.get(), "lost"); }
  std::shared_ptr<Receiver> Construct(std::shared_ptr<Sender> sender) const override {
    return std::make_shared<recorder>(j_, j_->add(sender), sender);
  }
  void MessageReceived(ScratchMessage m) override {
    j_->note(e_.get(), "msg " + std::to_string(m.PrimaryCommand) + "/" +
                           std::to_string(m.SecondaryCommand) + " " + hex(m.GetBytes()));
  }
  void NewConnection() override { j_->note(e_.get(), "open"); }

 private:
  std::shared_ptr<journal> j_;
  std::shared_ptr<journal::entry> e_;
  std::shared_ptr<Sender> sender_;  // held for the receiver's life, as an application may
};

constexpr std::int32_t testKey = 0x50A1E77E;

Server configured(const std::shared_ptr<journal>& j) {
  Server s;
  s.SetPort(0);
  s.SetKey(testKey);
  s.SetVersion(1, 0);
  s.SetReceiver(std::make_shared<recorder>(j, nullptr, nullptr));
  return s;
}

// Runs services through the seam and records what its hooks report.
class Service : public ::testing::Test {
 protected:
  struct observed {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int64_t> seeds;
    std::vector<std::pair<boost::system::error_code, std::uint16_t>> listens;
    std::atomic<bool> failNext{false};
  };

  Service() {
    auto h = std::make_shared<serverHooks>();
    h->seeded = [o = obs](std::int64_t seed) {
      std::lock_guard lock(o->m);
      o->seeds.push_back(seed);
    };
    h->listened = [o = obs](boost::system::error_code err, std::uint16_t port) {
      std::lock_guard lock(o->m);
      o->listens.emplace_back(err, port);
      o->cv.notify_all();
    };
    h->failAccept = [o = obs] { return o->failNext.exchange(false); };
    hooks = h;
  }

  // The outcome of listen attempt number `n` (0-based), once it has happened.
  std::pair<boost::system::error_code, std::uint16_t> listenResult(std::size_t n) {
    std::unique_lock lock(obs->m);
    if (!obs->cv.wait_for(lock, patience, [&] { return obs->listens.size() > n; })) {
      return {boost::asio::error::timed_out, 0};
    }
    return obs->listens[n];
  }

  // Starts `s` and returns its bound port, 0 when it did not listen.
  std::uint16_t start(const Server& s) {
    std::size_t n;
    {
      std::lock_guard lock(obs->m);
      n = obs->listens.size();
    }
    startServer(s, hooks);
    auto [err, port] = listenResult(n);
    EXPECT_FALSE(err) << err.message();
    return port;
  }

  client connect(std::uint16_t port,
                 boost::asio::ip::address at = boost::asio::ip::address_v4::loopback()) {
    return client(io, tcp::endpoint(at, port));
  }

  // Connects and reads the configuration frame; returns the session id.
  std::uint32_t open(client& c) {
    auto [config, err] = c.read();
    EXPECT_FALSE(err);
    return config.sessionid;
  }

  std::shared_ptr<observed> obs = std::make_shared<observed>();
  std::shared_ptr<const serverHooks> hooks;
  std::shared_ptr<journal> log = std::make_shared<journal>();
  boost::asio::io_context io;
};

header control(controlCommand c, std::uint16_t flags = controlFlag) {
  return {.Flags = flags, .PrimaryCommand = c.primary, .SecondaryCommand = c.secondary};
}
header data(std::int16_t primary, std::int16_t secondary, std::uint16_t flags = 0) {
  return {.Flags = flags, .PrimaryCommand = primary, .SecondaryCommand = secondary};
}

bool isPong(const frameResult& f) {
  return !f.err && f.message.flags == controlFlag && f.message.PrimaryCommand == 10 &&
         f.message.SecondaryCommand == 2 && f.message.GetSize() == 0;
}

TEST_F(Service, ConfigurationFrameComesFirstOverIPv4AndIPv6) {
  const std::uint16_t port = start(configured(log));
  for (auto at : {boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                  boost::asio::ip::address(boost::asio::ip::address_v6::loopback())}) {
    SCOPED_TRACE(at.to_string());
    client c = connect(port, at);
    const bytes raw = c.readRaw(headerSize);
    ASSERT_EQ(raw.size(), headerSize);
    const header h = decodeHeader(std::span<const std::uint8_t, headerSize>(raw));
    EXPECT_EQ(h.Key, testKey);
    EXPECT_EQ(h.VMajor, 1);
    EXPECT_EQ(h.VMinor, 0);
    EXPECT_EQ(h.Flags, controlFlag);
    EXPECT_EQ(h.Channel, 0);
    EXPECT_EQ(h.PrimaryCommand, 1);
    EXPECT_EQ(h.SecondaryCommand, 0);
    EXPECT_EQ(h.Length, 0);
    EXPECT_EQ(log->of(h.SessionId), events{});
  }
}

struct frame {
  header h;
  bool foreignId = false;
  bytes payload = {};
};

struct stateRow {
  const char* name;
  bool opened;
  std::vector<frame> frames;
  int pongs;
  events seen;  // after the frames, "open" of an opened session included
  bool ends = false;
};

TEST_F(Service, EachFrameKindActsAsTheSessionStateTableSays) {
  const std::uint16_t port = start(configured(log));
  const frame opening{control(openFrame)};
  const std::vector<stateRow> rows{
      {"open, and open again with any id",
       false,
       {opening, {control(openFrame), true}},
       0,
       {"open", "open"}},
      {"ping before open, any id, payload consumed",
       false,
       {{control(pingFrame), true}, {control(pingFrame), false, {1, 2, 3}}},
       2,
       {}},
      {"ping after open, any id, payload consumed",
       true,
       {{control(pingFrame), true}, {control(pingFrame), false, {1, 2, 3}}},
       2,
       {"open"}},
      {"other control pairs and flag bits before open",
       false,
       {{control(configurationFrame)},
        {control({1, 2}, 0x8001)},
        {control(pongFrame), true},
        {control({2, 1}, 0xFFFF), false, {9, 9}},
        {control({10, 0})}},
       0,
       {}},
      {"other control pairs and flag bits after open",
       true,
       {{control(configurationFrame)},
        {control({1, 2}, 0x8001)},
        {control(pongFrame), true},
        {control({2, 1}, 0xFFFF), false, {9, 9}}},
       0,
       {"open"}},
      {"data with own id before open is dropped",
       false,
       {{data(10, 1, 0x8000), false, {0xAA}}, opening, {data(20, 1), false, {0xBB}}},
       0,
       {"open", "msg 20/1 BB"}},
      {"data with own id after open reaches the receiver, 10/1 included",
       true,
       {{data(10, 1, 0xFFFE), false, {1, 2}}, {data(20, 5)}},
       0,
       {"open", "msg 10/1 0102", "msg 20/5 "}},
      {"data with a foreign id before open ends silently",
       false,
       {{data(20, 1), true}},
       0,
       {},
       true},
      {"data with a foreign id after open ends with ConnectionLost",
       true,
       {{data(20, 1), true}},
       0,
       {"open", "lost"},
       true},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client c = connect(port);
    const std::uint32_t id = open(c);
    auto send = [&](const frame& f) {
      header h = f.h;
      h.SessionId = f.foreignId ? id ^ 0x80000001u : id;
      c.write(frameBytes(h, f.payload));
    };
    if (row.opened) {
      send(opening);
    }
    for (const auto& f : row.frames) send(f);

    if (row.ends) {
      EXPECT_TRUE(c.closedByPeer());
      EXPECT_EQ(log->of(id), row.seen);
      continue;
    }
    // A probe ping: its pong comes after every reply to the row's frames, and
    // after every receiver call they caused.
    send({control(pingFrame)});
    for (int i = 0; i <= row.pongs; ++i) EXPECT_TRUE(isPong(c.read())) << "frame " << i;
    EXPECT_EQ(log->of(id), row.seen);

    c.sock.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(c.closedByPeer());
    events last = row.seen;
    if (row.opened || !row.seen.empty()) last.push_back("lost");
    EXPECT_EQ(log->of(id), last);
  }
  EXPECT_EQ(log->prototypeCalls, events{});
}

TEST_F(Service, ReadErrorEndsTheSessionWithConnectionLostOnlyWhenOpened) {
  const std::uint16_t port = start(configured(log));
  const bytes ping = frameBytes(control(pingFrame));
  const bytes withPayload = frameBytes(data(20, 1), {1, 2, 3, 4});
  struct row {
    const char* name;
    bytes tail;  // sent before the client stops sending
    bool reset;
  };
  const std::vector<row> rows{
      {"end of stream between frames", {}, false},
      {"end of stream inside a header", bytes(ping.begin(), ping.begin() + 7), false},
      {"end of stream inside a payload", bytes(withPayload.begin(), withPayload.end() - 1), false},
      {"connection reset", {}, true},
  };
  for (const auto& r : rows) {
    for (bool opened : {false, true}) {
      if (r.reset && !opened) continue;  // nothing to observe: no call is due
      SCOPED_TRACE(std::string(r.name) + (opened ? ", opened" : ", not opened"));
      client c = connect(port);
      const std::uint32_t id = open(c);
      if (opened) c.write(frameBytes(control(openFrame)));
      if (!r.tail.empty()) c.write(r.tail);
      if (r.reset) {
        c.write(ping);
        EXPECT_TRUE(isPong(c.read()));
        c.sock.set_option(boost::asio::socket_base::linger(true, 0));
        c.sock.close();
        EXPECT_EQ(log->of(id, 2), (events{"open", "lost"}));
        continue;
      }
      c.sock.shutdown(tcp::socket::shutdown_send);
      EXPECT_TRUE(c.closedByPeer());
      EXPECT_EQ(log->of(id), opened ? (events{"open", "lost"}) : events{});
    }
  }
}

TEST_F(Service, ManyConcurrentSessionsEachGetAReceiverOfTheirOwn) {
  const std::uint16_t port = start(configured(log));
  constexpr int n = 200;
  std::vector<client> clients;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < n; ++i) clients.push_back(connect(port));
  for (auto& c : clients) ids.push_back(open(c));
  for (int i = 0; i < n; ++i) {
    clients[i].write(frameBytes(control(openFrame)));
    clients[i].write(frameBytes({.SessionId = ids[i], .PrimaryCommand = 20},
                                bytes{0, 0, 0, static_cast<std::uint8_t>(i)}));
    clients[i].write(frameBytes(control(pingFrame)));
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(isPong(clients[i].read()));
    char payload[9];
    std::snprintf(payload, sizeof payload, "000000%02X", i);
    EXPECT_EQ(log->of(ids[i]), (events{"open", std::string("msg 20/0 ") + payload})) << i;
  }
  EXPECT_EQ(log->constructed(), static_cast<std::size_t>(n));
  EXPECT_EQ(log->prototypeCalls, events{});
}

TEST_F(Service, SetterCallsAfterStartChangeNothingThatRuns) {
  Server s = configured(log);
  const std::uint16_t port = start(s);
  auto other = std::make_shared<journal>();
  s.SetKey(1);
  s.SetVersion(9, 9);
  s.SetReceiver(std::make_shared<recorder>(other, nullptr, nullptr));

  client c = connect(port);
  const bytes raw = c.readRaw(headerSize);
  ASSERT_EQ(raw.size(), headerSize);
  const header h = decodeHeader(std::span<const std::uint8_t, headerSize>(raw));
  EXPECT_EQ(h.Key, testKey);
  EXPECT_EQ(h.VMajor, 1);
  EXPECT_EQ(h.VMinor, 0);
  EXPECT_EQ(log->of(h.SessionId), events{});
  EXPECT_EQ(other->constructed(), 0u);
}

TEST_F(Service, FailedAcceptRestartsTheListenerReseededWhileSessionsRunOn) {
  const std::uint16_t port = start(configured(log));
  client running = connect(port);
  const std::uint32_t runningId = open(running);
  running.write(frameBytes(control(openFrame)));

  obs->failNext = true;
  client dropped = connect(port);
  EXPECT_TRUE(dropped.closedByPeer());

  auto [err, newPort] = listenResult(1);
  ASSERT_FALSE(err) << err.message();
  std::int64_t reseed;
  {
    std::lock_guard lock(obs->m);
    ASSERT_EQ(obs->seeds.size(), 2u);
    reseed = obs->seeds[1];
  }
  client next = connect(newPort);
  EXPECT_EQ(open(next), static_cast<std::uint32_t>(makeGenerator(reseed)()));

  running.write(frameBytes({.SessionId = runningId, .PrimaryCommand = 20}, {7}));
  running.write(frameBytes(control(pingFrame)));
  EXPECT_TRUE(isPong(running.read()));
  EXPECT_EQ(log->of(runningId), (events{"open", "msg 20/0 07"}));
}

TEST_F(Service, UnusablePortPrintsOneLineAndLeavesTheRestRunning) {
  const std::uint16_t taken = start(configured(log));
  struct row {
    std::int32_t port;
    std::string line;
  };
  const std::vector<row> rows{
      {taken, "listen tcp :" + std::to_string(taken) + ": Address already in use\n"},
      {70000, "listen tcp :70000: invalid port\n"},
      {-1, "listen tcp :-1: invalid port\n"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].port);
    Server s = configured(log);
    s.SetPort(rows[i].port);
    ::testing::internal::CaptureStdout();
    startServer(s, hooks);
    const auto [err, port] = listenResult(i + 1);
    EXPECT_TRUE(err);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), rows[i].line);
  }
  client c = connect(taken);
  const std::uint32_t id = open(c);
  c.write(frameBytes(control(pingFrame)));
  EXPECT_TRUE(isPong(c.read()));
  EXPECT_EQ(log->of(id), events{});
}

TEST_F(Service, SenderUsedFromSeveralThreadsDeliversEveryFrameWhole) {
  const std::uint16_t port = start(configured(log));
  client c = connect(port);
  const std::uint32_t id = open(c);
  c.write(frameBytes(control(openFrame)));
  c.write(frameBytes(control(pingFrame)));
  ASSERT_TRUE(isPong(c.read()));
  const std::shared_ptr<Sender> sender = log->senderOf(id);
  ASSERT_NE(sender, nullptr);

  constexpr int threads = 4, perThread = 150, pings = 50;
  auto size = [](int seq) { return static_cast<std::size_t>((seq * 997) % 9000); };
  std::vector<std::thread> senders;
  for (int t = 1; t <= threads; ++t) {
    senders.emplace_back([&, t] {
      for (int seq = 0; seq < perThread; ++seq) {
        ScratchMessage m = MakeMessage();
        m.PrimaryCommand = static_cast<std::int16_t>(t);
        m.SecondaryCommand = static_cast<std::int16_t>(seq);
        m.PackBytes(bytes(size(seq), static_cast<std::uint8_t>(t)));
        sender->Send(m);
      }
    });
  }
  // The session reads pings while the others write.
  std::thread pinger([&] {
    for (int i = 0; i < pings; ++i) c.write(frameBytes(control(pingFrame)));
  });

  std::vector<int> nextSeq(threads + 1, 0);
  int pongs = 0;
  for (int frames = 0; frames < threads * perThread + pings; ++frames) {
    auto f = c.read();
    ASSERT_FALSE(f.err) << "frame " << frames;
    if (isPong(f)) {
      ++pongs;
      continue;
    }
    const int t = f.message.PrimaryCommand;
    ASSERT_TRUE(t >= 1 && t <= threads) << "frame " << frames;
    ASSERT_EQ(f.message.SecondaryCommand, nextSeq[t]);
    EXPECT_EQ(f.message.sessionid, id);
    const auto payload = f.message.GetBytes();
    ASSERT_EQ(payload.size(), size(nextSeq[t]));
    EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [t](auto b) { return b == t; }));
    ++nextSeq[t];
  }
  for (auto& s : senders) s.join();
  pinger.join();
  EXPECT_EQ(pongs, pings);
}

}  // namespace
}  // namespace scratch
