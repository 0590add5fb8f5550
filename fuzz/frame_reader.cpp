// Fuzz target: a peer's byte stream read by the frame reader, frame after frame
// until the stream ends, each read delivering a piece of fuzzer-chosen size;
// each received payload is then worked on by a fuzzer-chosen sequence of
// getters, GetString, packers, reads through a copy and a re-encoding of the
// frame, all checked against a plain model of the unread bytes.
//
// Input layout (FuzzedDataProvider): the stream comes from the front of the
// input, every choice (piece sizes, operations, values) from its end, so a
// seed is frames followed by its choices in reverse order; a piece choice of 0
// reads all that was asked.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "scratch/messages.hpp"
#include "scratch/protocol.hpp"
#include "scratch/structures.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using bytes = std::vector<std::uint8_t>;
using scratch::codec_errc;
using scratch::ScratchMessage;

std::uint32_t bigEndian(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | b[at + k];
  return v;
}

// The header's length field, read from the wire image by hand.
std::size_t lengthField(std::span<const std::uint8_t> head) { return bigEndian(head, 17, 2); }

// A SyncReadStream whose reads deliver what `fill` gives (1 to `asked` bytes;
// 0 ends the stream). It checks each read against the frame being read: a
// read never asks for zero bytes (which would return zero and spin) nor for
// more than the current header or payload still lacks.
class pieceStream {
 public:
  using filler = std::function<std::size_t(std::uint8_t* dst, std::size_t asked)>;
  explicit pieceStream(filler fill) : fill_(std::move(fill)) {}

  // The next read is the first of a frame.
  void startFrame() { frameStart_ = delivered_.size(); }
  std::size_t frameBytes() const { return delivered_.size() - frameStart_; }
  std::span<const std::uint8_t> frame() const {
    return std::span<const std::uint8_t>(delivered_).subspan(frameStart_);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    const asio::mutable_buffer first = *asio::buffer_sequence_begin(buffers);
    const std::size_t asked = asio::buffer_size(buffers);
    FUZZ_CHECK(asked > 0, "a read asked for no bytes");
    FUZZ_CHECK(first.size() == asked, "a read into more than one buffer");
    const std::size_t in = frameBytes();
    if (in < scratch::headerSize) {
      FUZZ_CHECK(asked <= scratch::headerSize - in, "a header read asked beyond the header");
    } else {
      const std::size_t end = scratch::headerSize + lengthField(frame());
      FUZZ_CHECK(in + asked <= end, "a payload read asked beyond the frame");
    }
    auto* dst = static_cast<std::uint8_t*>(first.data());
    const std::size_t n = fill_(dst, asked);
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    FUZZ_CHECK(n <= asked, "harness delivered more than asked");
    delivered_.insert(delivered_.end(), dst, dst + n);
    ec = {};
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  filler fill_;
  bytes delivered_;
  std::size_t frameStart_ = 0;
};

// A piece size for a read of `asked` bytes: a choice byte of 0 (also when no
// choice is left) takes all of it, any other value that many bytes at most.
std::size_t choosePiece(FuzzedDataProvider& fdp, std::size_t asked) {
  const std::uint8_t c = fdp.ConsumeIntegral<std::uint8_t>();
  return c == 0 ? asked : std::min<std::size_t>(asked, c);
}

void expectUnread(const ScratchMessage& m, const bytes& unread) {
  const auto view = m.GetBytes();
  FUZZ_CHECK(std::equal(view.begin(), view.end(), unread.begin(), unread.end()),
             "GetBytes differs from the bytes not yet read");
  FUZZ_CHECK(m.UnreadSize() == unread.size(), "UnreadSize differs from the bytes not yet read");
  FUZZ_CHECK(m.GetSize() == std::min<std::size_t>(unread.size(), 0xFFFF),
             "GetSize is not the saturated unread count");
}

// One integer getter of `width` bytes against the model.
template <class T, class Getter>
void checkGetter(ScratchMessage& m, bytes& unread, std::size_t width, Getter get) {
  const std::size_t before = unread.size();
  const std::uint16_t sizeBefore = m.GetSize();
  const scratch::Result<T> r = get(m);
  if (before == 0) {
    FUZZ_CHECK(r.err == codec_errc::eof && r.result == 0, "getter on empty payload is not EOF");
  } else if (before < width) {
    FUZZ_CHECK(r.err == codec_errc::unexpected_eof && r.result == 0,
               "short getter is not unexpected EOF");
    unread.clear();
  } else {
    const auto expect = static_cast<T>(bigEndian(unread, 0, width));
    FUZZ_CHECK(!r.err && r.result == expect, "getter value differs from the big-endian bytes");
    unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(width));
  }
  FUZZ_CHECK(m.GetSize() <= sizeBefore, "GetSize grew from a read");
}

// GetString against the outcome table of a packed text; the mark FF FE or
// FE FF gives a defined outcome, any other mark only has to fail cleanly.
void checkGetString(ScratchMessage& m, bytes& unread) {
  const bytes before = unread;
  const scratch::Result<std::string> r = m.GetString();
  FUZZ_CHECK(fuzzsupport::isWellFormedUtf8(r.result), "GetString result is not UTF-8");
  if (r.err) FUZZ_CHECK(r.result.empty(), "GetString failed with a text");

  const std::size_t size = before.size();
  auto consume = [&](std::size_t n) {
    unread.assign(before.begin() + static_cast<std::ptrdiff_t>(n), before.end());
  };
  if (size == 0) {
    FUZZ_CHECK(r.err == codec_errc::eof, "GetString on empty payload is not EOF");
    return;
  }
  if (size == 1) {
    FUZZ_CHECK(r.err == codec_errc::unexpected_eof, "GetString on one byte is not unexpected EOF");
    consume(1);
    return;
  }
  if (size < 4) {
    FUZZ_CHECK(r.err == codec_errc::eof, "GetString without a whole mark is not EOF");
    consume(size);
    return;
  }
  const auto length = static_cast<std::uint16_t>(bigEndian(before, 0, 2));
  const std::size_t n = static_cast<std::uint16_t>(length - 2) / 2;
  const bool little = before[2] == 0xFF && before[3] == 0xFE;
  const bool big = before[2] == 0xFE && before[3] == 0xFF;
  if (!little && !big) {
    FUZZ_CHECK(r.err, "GetString accepted an unknown mark");
    const auto view = m.GetBytes();
    FUZZ_CHECK(view.size() <= size - 4 &&
                   std::equal(view.begin(), view.end(),
                              before.end() - static_cast<std::ptrdiff_t>(view.size())),
               "GetString on an unknown mark left bytes that are not the payload's tail");
    unread.assign(view.begin(), view.end());
    return;
  }
  const std::size_t rest = size - 4;
  if (n == 0 || rest >= 2 * n) {
    FUZZ_CHECK(!r.err, "GetString failed on a whole text");
    std::u16string units(n, u'\0');
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t a = before[4 + 2 * i], b = before[5 + 2 * i];
      units[i] = static_cast<char16_t>(little ? (b << 8) | a : (a << 8) | b);
    }
    FUZZ_CHECK(fuzzsupport::decodeUtf8ByHouseRules(r.result) == fuzzsupport::decodeUtf16(units),
               "GetString result is not the text of the units");
    consume(4 + 2 * n);
  } else if (rest == 0) {
    FUZZ_CHECK(r.err == codec_errc::eof, "GetString with no unit bytes is not EOF");
    consume(4);
  } else {
    FUZZ_CHECK(r.err == codec_errc::unexpected_eof,
               "GetString with some unit bytes is not unexpected EOF");
    consume(size);
  }
}

void checkPackString(ScratchMessage& m, bytes& unread, const std::string& s) {
  const error_code err = m.PackString(s);
  std::u16string units;
  for (char32_t cp : fuzzsupport::decodeUtf8ByHouseRules(s)) {
    cp = fuzzsupport::representable(cp);
    if (cp >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  if (units.size() > scratch::kMaxPackedUnits) {
    FUZZ_CHECK(err, "PackString took a text its length cannot count");
    return;
  }
  FUZZ_CHECK(!err, "PackString failed");
  const std::size_t length = 2 + 2 * units.size();
  unread.push_back(static_cast<std::uint8_t>(length >> 8));
  unread.push_back(static_cast<std::uint8_t>(length));
  unread.push_back(0xFF);
  unread.push_back(0xFE);
  for (const char16_t u : units) {
    unread.push_back(static_cast<std::uint8_t>(u));
    unread.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

// The received message sent back as a frame, and that frame read again in pieces.
void checkReencode(FuzzedDataProvider& fdp, const ScratchMessage& m, const bytes& unread) {
  scratch::sessioninfo info;
  info.key = fdp.ConsumeIntegral<std::int32_t>();
  info.vMajor = fdp.ConsumeIntegral<std::uint8_t>();
  info.vMinor = fdp.ConsumeIntegral<std::uint8_t>();
  const auto sessid = fdp.ConsumeIntegral<std::uint32_t>();
  const bytes wire = scratch::encodeFrame(info, sessid, m);
  expectUnread(m, unread);
  if (unread.size() > 0xFFFF) {
    FUZZ_CHECK(wire.empty(), "a frame was made for a payload its length cannot count");
    return;
  }
  FUZZ_CHECK(wire.size() == scratch::headerSize + unread.size(), "frame size is not 19 + payload");
  const std::span<const std::uint8_t, scratch::headerSize> head(wire.data(), scratch::headerSize);
  const scratch::header h = scratch::decodeHeader(head);
  FUZZ_CHECK(h.Key == info.key && h.VMajor == info.vMajor && h.VMinor == info.vMinor &&
                 h.SessionId == sessid && h.Flags == m.flags && h.Channel == m.Channel &&
                 h.PrimaryCommand == m.PrimaryCommand && h.SecondaryCommand == m.SecondaryCommand &&
                 h.Length == unread.size(),
             "encoded header does not decode to the message's fields");
  FUZZ_CHECK(std::ranges::equal(scratch::encodeHeader(h), head), "header does not round-trip");
  FUZZ_CHECK(
      std::equal(wire.begin() + scratch::headerSize, wire.end(), unread.begin(), unread.end()),
      "frame payload is not the unread payload");

  std::size_t at = 0;
  pieceStream back([&](std::uint8_t* dst, std::size_t asked) -> std::size_t {
    const std::size_t n = std::min(choosePiece(fdp, asked), wire.size() - at);
    std::memcpy(dst, wire.data() + at, n);
    at += n;
    return n;
  });
  back.startFrame();
  auto [again, err] = scratch::receiveFrame(back);
  FUZZ_CHECK(!err && at == wire.size(), "a whole encoded frame was not read whole");
  FUZZ_CHECK(again.Channel == m.Channel && again.PrimaryCommand == m.PrimaryCommand &&
                 again.SecondaryCommand == m.SecondaryCommand && again.flags == m.flags &&
                 again.sessionid == sessid,
             "re-read frame has other fields");
  expectUnread(again, unread);
}

// The fuzzer-chosen operations on one received message and a copy sharing its payload.
void workOnPayload(FuzzedDataProvider& fdp, ScratchMessage& received) {
  bytes unread(received.GetBytes().begin(), received.GetBytes().end());
  ScratchMessage copy = received;
  bool onCopy = false;
  const int ops = fdp.ConsumeIntegralInRange(0, 24);
  for (int i = 0; i < ops; ++i) {
    ScratchMessage& m = onCopy ? copy : received;
    switch (fdp.ConsumeIntegralInRange(0, 11)) {
      case 0:
        checkGetter<std::uint8_t>(m, unread, 1, [](ScratchMessage& x) { return x.GetByte(); });
        break;
      case 1:
        checkGetter<std::int16_t>(m, unread, 2, [](ScratchMessage& x) { return x.GetInt16(); });
        break;
      case 2:
        checkGetter<std::uint16_t>(m, unread, 2, [](ScratchMessage& x) { return x.GetUint16(); });
        break;
      case 3:
        checkGetter<std::int32_t>(m, unread, 4, [](ScratchMessage& x) { return x.GetInt32(); });
        break;
      case 4:
        checkGetter<std::uint32_t>(m, unread, 4, [](ScratchMessage& x) { return x.GetUint32(); });
        break;
      case 5:
      case 6:
        checkGetString(m, unread);
        break;
      case 7: {
        const auto v = fdp.ConsumeIntegral<std::uint32_t>();
        const int width = 1 << fdp.ConsumeIntegralInRange(0, 2);
        const bool isSigned = fdp.ConsumeBool();
        error_code err;
        if (width == 1) {
          err = m.PackByte(static_cast<std::uint8_t>(v));
        } else if (width == 2) {
          err = isSigned ? m.PackInt16(static_cast<std::int16_t>(v))
                         : m.PackUint16(static_cast<std::uint16_t>(v));
        } else {
          err = isSigned ? m.PackInt32(static_cast<std::int32_t>(v)) : m.PackUint32(v);
        }
        FUZZ_CHECK(!err, "a packer failed");
        for (int k = width - 1; k >= 0; --k)
          unread.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        break;
      }
      case 8: {
        const bytes b = fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange(0, 40));
        FUZZ_CHECK(!m.PackBytes(b), "PackBytes failed");
        unread.insert(unread.end(), b.begin(), b.end());
        break;
      }
      case 9:
        checkPackString(m, unread, fdp.ConsumeRandomLengthString(40));
        break;
      case 10:
        checkReencode(fdp, m, unread);
        break;
      case 11:
        onCopy = !onCopy;
        break;
    }
    expectUnread(received, unread);
    expectUnread(copy, unread);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  pieceStream stream([&](std::uint8_t* dst, std::size_t asked) -> std::size_t {
    if (fdp.remaining_bytes() == 0) return 0;
    return fdp.ConsumeData(dst, choosePiece(fdp, asked));
  });
  for (;;) {
    stream.startFrame();
    auto [message, err] = scratch::receiveFrame(stream);
    const auto frame = stream.frame();
    FUZZ_CHECK(!err || fdp.remaining_bytes() == 0, "the reader failed before the stream ended");
    if (frame.size() < scratch::headerSize) {
      FUZZ_CHECK(err == asio::error::eof, "a cut header is not end of stream");
      FUZZ_CHECK(message.Channel == 0 && message.PrimaryCommand == 0 &&
                     message.SecondaryCommand == 0 && message.flags == 0 &&
                     message.sessionid == 0 && message.UnreadSize() == 0,
                 "a cut header gave a message that is not empty");
      return 0;
    }
    const std::size_t length = lengthField(frame);
    FUZZ_CHECK(message.Channel == frame[12] &&
                   message.PrimaryCommand == static_cast<std::int16_t>(bigEndian(frame, 13, 2)) &&
                   message.SecondaryCommand == static_cast<std::int16_t>(bigEndian(frame, 15, 2)) &&
                   message.flags == bigEndian(frame, 10, 2) &&
                   message.sessionid == bigEndian(frame, 6, 4),
               "message fields differ from the header bytes");
    FUZZ_CHECK(message.UnreadSize() == length, "payload size differs from the length field");
    const auto payload = message.GetBytes();
    const auto got = frame.subspan(scratch::headerSize);
    if (err) {
      FUZZ_CHECK(err == asio::error::eof, "a cut payload is not end of stream");
      FUZZ_CHECK(got.size() < length, "a whole payload was reported cut");
      FUZZ_CHECK(std::equal(got.begin(), got.end(), payload.begin()) &&
                     std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(got.size()),
                                 payload.end(), [](std::uint8_t b) { return b == 0; }),
                 "a cut payload is not the bytes received, then zeros");
      return 0;
    }
    FUZZ_CHECK(frame.size() == scratch::headerSize + length,
               "a frame did not take exactly 19 + Length bytes");
    FUZZ_CHECK(std::equal(got.begin(), got.end(), payload.begin(), payload.end()),
               "payload differs from the bytes received");
    workOnPayload(fdp, message);
  }
}
