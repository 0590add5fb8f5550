#include "scratch/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <numeric>
#include <vector>

#include "scratch/loopback.hpp"

namespace scratch {
namespace {

using testing::bytes;
using testing::frameBytes;

// A SyncReadStream over bytes in memory that hands them out in the given
// piece sizes (cycled), and records where each read started and how much it
// asked for.
class pieceStream {
 public:
  pieceStream(bytes data, std::vector<std::size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const std::size_t asked = boost::asio::buffer_size(buffers);
    reads.push_back({pos_, asked});
    if (pos_ == data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t piece =
        pieces_.empty() ? data_.size() : pieces_[reads.size() % pieces_.size()];
    const std::size_t n = std::min({asked, piece, data_.size() - pos_});
    boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data() + pos_, n));
    pos_ += n;
    ec.clear();
    return n;
  }

  struct read {
    std::size_t at, asked;
  };
  std::vector<read> reads;
  std::size_t consumed() const { return pos_; }

 private:
  bytes data_;
  std::vector<std::size_t> pieces_;
  std::size_t pos_ = 0;
};

bytes unread(const ScratchMessage& m) { return {m.GetBytes().begin(), m.GetBytes().end()}; }

const header exampleHeader{.Key = 0x01020304,
                           .VMajor = 7,
                           .VMinor = 9,
                           .SessionId = 42,
                           .Flags = 0x8001,
                           .Channel = 5,
                           .PrimaryCommand = -2,
                           .SecondaryCommand = 3};

void expectExample(const ScratchMessage& m) {
  EXPECT_EQ(m.Channel, 5);
  EXPECT_EQ(m.PrimaryCommand, -2);
  EXPECT_EQ(m.SecondaryCommand, 3);
  EXPECT_EQ(m.flags, 0x8001);
  EXPECT_EQ(m.sessionid, 42u);
}

TEST(ReceiveFrame, FramesInAnyPiecesComeBackWholeWithEachReadAskingOnlyForWhatIsMissing) {
  // The example frame with payload AB CD, then a header-only frame; a trailing
  // byte shows that nothing past the second frame is read.
  bytes wire = frameBytes(exampleHeader, {0xAB, 0xCD});
  const bytes second = frameBytes({.Flags = 1, .PrimaryCommand = 10, .SecondaryCommand = 1});
  wire.insert(wire.end(), second.begin(), second.end());
  wire.push_back(0xEE);
  // Where each header or payload ends; a read may ask for no more than the
  // rest of the part it is in.
  const std::vector<std::size_t> partEnds{19, 21, 40};

  const std::vector<std::vector<std::size_t>> piecings{{}, {1}, {5, 3, 7}, {18, 2, 1}, {20}};
  for (const auto& pieces : piecings) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    pieceStream in(wire, pieces);

    auto [first, err1] = receiveFrame(in);
    ASSERT_FALSE(err1);
    expectExample(first);
    EXPECT_EQ(unread(first), (bytes{0xAB, 0xCD}));
    EXPECT_EQ(in.consumed(), 21u);

    auto [next, err2] = receiveFrame(in);
    ASSERT_FALSE(err2);
    EXPECT_EQ(next.flags, 1);
    EXPECT_EQ(next.PrimaryCommand, 10);
    EXPECT_EQ(next.SecondaryCommand, 1);
    EXPECT_EQ(next.GetSize(), 0);
    EXPECT_EQ(in.consumed(), 40u);

    for (const auto& r : in.reads) {
      const auto end = *std::upper_bound(partEnds.begin(), partEnds.end(), r.at);
      EXPECT_EQ(r.asked, end - r.at) << "read at " << r.at;
    }
  }
}

TEST(ReceiveFrame, StreamEndingAtEveryOffsetFailsWithEofAndKeepsOnlyAWholeHeader) {
  const bytes wire = frameBytes(exampleHeader, {0xAB, 0xCD});
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    pieceStream in(bytes(wire.begin(), wire.begin() + cut), {});
    auto [m, err] = receiveFrame(in);
    EXPECT_EQ(err, boost::asio::error::eof);
    if (cut < headerSize) {
      EXPECT_EQ(m.flags, 0);
      EXPECT_EQ(m.PrimaryCommand, 0);
      EXPECT_EQ(m.sessionid, 0u);
      EXPECT_EQ(m.GetSize(), 0);
      for (const auto& r : in.reads)
        EXPECT_LT(r.at, headerSize) << "payload read after a cut header";
    } else {
      expectExample(m);
      bytes partial(2, 0);
      std::copy(wire.begin() + headerSize, wire.begin() + cut, partial.begin());
      EXPECT_EQ(unread(m), partial);
    }
  }
}

TEST(ReceiveFrame, DeliversTheLargestPayload) {
  bytes payload(0xFFFF);
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  pieceStream in(frameBytes({.PrimaryCommand = 20}, payload), {4096});
  auto [m, err] = receiveFrame(in);
  ASSERT_FALSE(err);
  EXPECT_EQ(m.GetSize(), 0xFFFF);
  EXPECT_EQ(unread(m), payload);
}

TEST(ReadUntil, ReturnsTheFailingReadsErrorWithTheBytesThatArrived) {
  struct failingStream {
    int calls = 0;
    std::size_t read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
      if (calls++ == 0) {
        static_cast<std::uint8_t*>(b.data())[0] = 0x5A;
        ec.clear();
        return 1;
      }
      ec = boost::asio::error::connection_reset;
      return 0;
    }
  } in;
  auto [buf, err] = readUntil(in, 3);
  EXPECT_EQ(err, boost::asio::error::connection_reset);
  EXPECT_EQ(buf, (bytes{0x5A, 0, 0}));
}

// A session on one end of a loopback connection, a client on the other.
class SessionSend : public ::testing::Test {
 protected:
  SessionSend() {
    auto [accepted, c] = testing::socketPair(io);
    peer.emplace(std::move(c));
    sessioninfo info;
    info.SetKey(0x12345678);
    info.SetVersion(1, 0);
    s = std::make_shared<session>(info, nullptr, std::move(accepted), 0x0A0B0C0D);
  }

  boost::asio::io_context io;
  std::optional<testing::client> peer;
  std::shared_ptr<session> s;
};

TEST_F(SessionSend, ConfigurationAndPongFramesAreTheirExactNineteenBytes) {
  s->sendConfiguration();
  s->pong();
  const bytes key{0x12, 0x34, 0x56, 0x78};
  bytes expected = key;
  for (std::uint8_t b :
       {0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}) {
    expected.push_back(b);
  }
  expected.insert(expected.end(), key.begin(), key.end());
  for (std::uint8_t b :
       {0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x02, 0x00, 0x00}) {
    expected.push_back(b);
  }
  EXPECT_EQ(peer->readRaw(expected.size()), expected);
}

TEST_F(SessionSend, PartlyReadMessageGoesWithOnlyItsUnreadRestUnderTheSessionsHeader) {
  ScratchMessage m = MakeMessage();
  m.PackInt32(5);
  m.PackInt32(6);
  ASSERT_EQ(m.GetInt32().result, 5);
  m.flags = 0x8000;
  m.Channel = 3;
  m.PrimaryCommand = 20;
  m.SecondaryCommand = -1;
  m.sessionid = 99;  // a message's own id never reaches the wire
  s->Send(m);

  bytes expected{0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x80, 0x00,
                 0x03, 0x00, 0x14, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06};
  EXPECT_EQ(peer->readRaw(expected.size()), expected);
  EXPECT_EQ(m.GetInt32().result, 6);
}

TEST_F(SessionSend, PayloadBeyondOneFrameIsDroppedAndTheLargestFrameGoes) {
  ScratchMessage tooBig = MakeMessage();
  tooBig.PackBytes(bytes(0x10000, 0x11));
  ScratchMessage largest = MakeMessage();
  largest.PackBytes(bytes(0xFFFF, 0x22));
  s->Send(tooBig);
  s->Send(largest);
  s->pong();

  auto [first, err1] = peer->read();
  ASSERT_FALSE(err1);
  EXPECT_EQ(unread(first), bytes(0xFFFF, 0x22));
  auto [second, err2] = peer->read();
  ASSERT_FALSE(err2);
  EXPECT_EQ(second.PrimaryCommand, pongFrame.primary);
  EXPECT_EQ(second.SecondaryCommand, pongFrame.secondary);
}

TEST_F(SessionSend, SendAfterCloseWritesNothing) {
  s->close();
  s->Send(MakeMessage());
  s->pong();
  EXPECT_TRUE(peer->closedByPeer());
}

}  // namespace
}  // namespace scratch
