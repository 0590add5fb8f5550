#include "scratch/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using scratch::codec_errc;

scratch::ScratchMessage withPayload(const Bytes& bytes) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  m.PackBytes(bytes);
  return m;
}

Bytes unread(const scratch::ScratchMessage& m) {
  const auto v = m.GetBytes();
  return {v.begin(), v.end()};
}

TEST(MakeMessage, HasZeroFieldsAndAnEmptyPayloadThatReadsEof) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  EXPECT_EQ(m.Channel, 0);
  EXPECT_EQ(m.PrimaryCommand, 0);
  EXPECT_EQ(m.SecondaryCommand, 0);
  EXPECT_EQ(m.flags, 0);
  EXPECT_EQ(m.sessionid, 0u);
  EXPECT_EQ(m.GetSize(), 0);
  EXPECT_TRUE(m.GetBytes().empty());
  auto [v, err] = m.GetInt32();
  EXPECT_EQ(v, 0);
  EXPECT_EQ(err, codec_errc::eof);
  EXPECT_EQ(err.message(), "EOF");
}

TEST(ScratchMessage, DefaultConstructedMessagesDoNotShareAPayload) {
  scratch::ScratchMessage a;
  scratch::ScratchMessage b;
  a.PackByte(1);
  EXPECT_EQ(b.GetSize(), 0);
}

TEST(Getters, ReadBigEndianWithSignednessAndStopAtEof) {
  auto m = withPayload({0x00, 0x01, 0xFF, 0xFE});
  EXPECT_EQ(m.GetUint16().result, 1);
  auto [i16, e16] = m.GetInt16();
  EXPECT_EQ(i16, -2);
  EXPECT_FALSE(e16);
  auto [b, eb] = m.GetByte();
  EXPECT_EQ(b, 0);
  EXPECT_EQ(eb, codec_errc::eof);

  auto wide = withPayload({0x80, 0, 0, 0, 0x80, 0, 0, 0});
  EXPECT_EQ(wide.GetInt32().result, INT32_MIN);
  EXPECT_EQ(wide.GetUint32().result, 2147483648u);
}

TEST(Getters, ShortPayloadConsumesTheRestAndFailsWithUnexpectedEof) {
  struct Case {
    Bytes payload;
    std::function<boost::system::error_code(scratch::ScratchMessage&)> get;
  };
  const std::vector<Case> cases = {
      {{0xFF, 0xFF, 0xFF}, [](auto& m) { return m.GetInt32().err; }},
      {{0x01}, [](auto& m) { return m.GetUint32().err; }},
      {{0x7F}, [](auto& m) { return m.GetUint16().err; }},
      {{0x7F}, [](auto& m) { return m.GetInt16().err; }},
  };
  for (const auto& c : cases) {
    auto m = withPayload(c.payload);
    const auto err = c.get(m);
    EXPECT_EQ(err, codec_errc::unexpected_eof);
    EXPECT_EQ(err.message(), "unexpected EOF");
    EXPECT_EQ(m.GetSize(), 0);
    EXPECT_EQ(m.GetByte().err, codec_errc::eof);
  }
  // A getter's value is never partial.
  auto m = withPayload({0x12, 0x34, 0x56});
  EXPECT_EQ(m.GetInt32().result, 0);
}

TEST(Getters, GetByteNeverYieldsUnexpectedEof) {
  auto m = withPayload({0x7F});
  auto [v, err] = m.GetByte();
  EXPECT_EQ(v, 127);
  EXPECT_FALSE(err);
}

TEST(Packers, AppendBigEndianTwosComplement) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  EXPECT_FALSE(m.PackInt16(-2));
  EXPECT_FALSE(m.PackInt32(-1));
  EXPECT_FALSE(m.PackUint32(1));
  EXPECT_FALSE(m.PackByte(255));
  EXPECT_FALSE(m.PackUint16(0x0102));
  EXPECT_EQ(unread(m), (Bytes{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0xFF, 1, 2}));
}

TEST(Packers, PackBytesAppendsUnchangedAndEmptyChangesNothing) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  EXPECT_FALSE(m.PackBytes(Bytes{}));
  EXPECT_EQ(m.GetSize(), 0);
  m.PackBytes(Bytes{1, 2});
  m.PackByte(3);
  EXPECT_EQ(unread(m), (Bytes{1, 2, 3}));
}

TEST(Codec, PackedSequenceReadsBackInOrder) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 500; ++iter) {
    scratch::ScratchMessage m = scratch::MakeMessage();
    std::vector<std::pair<int, std::uint32_t>> values;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const int kind = static_cast<int>(rng() % 5);
      const std::uint32_t v = rng();
      values.emplace_back(kind, v);
      switch (kind) {
        case 0:
          m.PackByte(static_cast<std::uint8_t>(v));
          break;
        case 1:
          m.PackInt16(static_cast<std::int16_t>(v));
          break;
        case 2:
          m.PackUint16(static_cast<std::uint16_t>(v));
          break;
        case 3:
          m.PackInt32(static_cast<std::int32_t>(v));
          break;
        default:
          m.PackUint32(v);
          break;
      }
    }
    for (auto [kind, v] : values) {
      switch (kind) {
        case 0:
          ASSERT_EQ(m.GetByte().result, static_cast<std::uint8_t>(v));
          break;
        case 1:
          ASSERT_EQ(m.GetInt16().result, static_cast<std::int16_t>(v));
          break;
        case 2:
          ASSERT_EQ(m.GetUint16().result, static_cast<std::uint16_t>(v));
          break;
        case 3:
          ASSERT_EQ(m.GetInt32().result, static_cast<std::int32_t>(v));
          break;
        default:
          ASSERT_EQ(m.GetUint32().result, v);
          break;
      }
    }
    ASSERT_EQ(m.GetSize(), 0);
  }
}

TEST(Codec, GetBytesIsAViewThatMovesNothing) {
  auto m = withPayload({0, 0, 0, 5, 9});
  EXPECT_EQ(unread(m), unread(m));
  EXPECT_EQ(m.GetInt32().result, 5);
  EXPECT_EQ(unread(m), Bytes{9});
}

TEST(Codec, CopiesShareOneReadPositionButNotHeaderFields) {
  auto m = withPayload({0, 0, 0, 5, 0, 0, 0, 6});
  scratch::ScratchMessage copy = m;
  copy.PrimaryCommand = 7;
  EXPECT_EQ(copy.GetInt32().result, 5);
  EXPECT_EQ(m.GetInt32().result, 6);
  EXPECT_EQ(m.GetSize(), 0);
  EXPECT_EQ(copy.GetSize(), 0);
  EXPECT_EQ(m.PrimaryCommand, 0);
}

TEST(Codec, AppendAfterPartialReadFollowsTheUnreadBytes) {
  auto m = withPayload({0x0A, 0x0B, 0x0C});
  EXPECT_EQ(m.GetByte().result, 10);
  m.PackByte(9);
  EXPECT_EQ(unread(m), (Bytes{0x0B, 0x0C, 0x09}));
  // Once everything is read, new bytes are all that remains.
  m.GetUint16();
  m.GetByte();
  m.PackByte(4);
  EXPECT_EQ(unread(m), Bytes{4});
}

TEST(Codec, SizeCountsUpToTheFrameMaximumAndSaturatesBeyond) {
  auto m = withPayload(Bytes(65535, 0xAA));
  EXPECT_EQ(m.GetSize(), 65535);
  m.PackByte(1);
  EXPECT_EQ(m.GetSize(), 65535);
  EXPECT_EQ(m.UnreadSize(), 65536u);
}

// --- packed text --------------------------------------------------------

struct PackCase {
  std::string name;
  std::string text;
  Bytes wire;
};

class PackStringTest : public testing::TestWithParam<PackCase> {};

TEST_P(PackStringTest, AppendsLengthMarkAndLittleEndianUnits) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  EXPECT_FALSE(m.PackString(GetParam().text));
  EXPECT_EQ(unread(m), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackStringTest,
    testing::Values(
        PackCase{"Empty", "", {0x00, 0x02, 0xFF, 0xFE}},
        PackCase{"Hi", "Hi", {0x00, 0x06, 0xFF, 0xFE, 0x48, 0x00, 0x69, 0x00}},
        PackCase{"LengthCountsUnitsNotBytes", "\xC3\xA9", {0x00, 0x04, 0xFF, 0xFE, 0xE9, 0x00}},
        PackCase{
            "SurrogatePair", "\xF0\x9F\x98\x80", {0x00, 0x06, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}},
        PackCase{"MalformedByte",
                 "A\xFF"
                 "B",
                 {0x00, 0x08, 0xFF, 0xFE, 0x41, 0x00, 0xFD, 0xFF, 0x42, 0x00}},
        PackCase{"CutShortSequence", "\xE2\x82", {0x00, 0x06, 0xFF, 0xFE, 0xFD, 0xFF, 0xFD, 0xFF}},
        PackCase{"SurrogateCodePoint", "\xED\xA0\x80", {0x00, 0x04, 0xFF, 0xFE, 0xFD, 0xFF}},
        PackCase{"Nul", std::string(1, '\0'), {0x00, 0x04, 0xFF, 0xFE, 0x00, 0x00}}),
    [](const auto& info) { return info.param.name; });

TEST(PackString, TextTooLongForItsLengthAppendsNothingAndFails) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  EXPECT_FALSE(m.PackString(std::string(scratch::kMaxPackedUnits, 'a')));
  EXPECT_EQ(m.UnreadSize(), 4 + 2 * scratch::kMaxPackedUnits);
  scratch::ScratchMessage big = scratch::MakeMessage();
  EXPECT_EQ(big.PackString(std::string(scratch::kMaxPackedUnits + 1, 'a')),
            codec_errc::text_too_long);
  EXPECT_EQ(big.GetSize(), 0);
}

struct GetCase {
  std::string name;
  Bytes payload;
  std::string text;
  boost::system::error_code err;
  Bytes left;  // unread afterwards
};

class GetStringTest : public testing::TestWithParam<GetCase> {};

TEST_P(GetStringTest, YieldsTextErrorAndConsumption) {
  auto m = withPayload(GetParam().payload);
  auto [text, err] = m.GetString();
  EXPECT_EQ(text, GetParam().text);
  EXPECT_EQ(err, GetParam().err);
  EXPECT_EQ(unread(m), GetParam().left);
}

const boost::system::error_code kOk{};
const boost::system::error_code kEof = codec_errc::eof;
const boost::system::error_code kShort = codec_errc::unexpected_eof;

INSTANTIATE_TEST_SUITE_P(
    Cases, GetStringTest,
    testing::Values(
        GetCase{"LittleEndian", {0, 6, 0xFF, 0xFE, 0x48, 0, 0x69, 0}, "Hi", kOk, {}},
        GetCase{"BigEndian", {0, 6, 0xFE, 0xFF, 0, 0x48, 0, 0x69}, "Hi", kOk, {}},
        GetCase{"EmptyText", {0, 2, 0xFF, 0xFE}, "", kOk, {}},
        GetCase{"OddLengthLeavesLastCountedByte", {0, 3, 0xFF, 0xFE, 0x41}, "", kOk, {0x41}},
        GetCase{"OddLengthFive", {0, 5, 0xFF, 0xFE, 0x48, 0, 0x69}, "H", kOk, {0x69}},
        GetCase{"TrailingBytesStayUnread", {0, 4, 0xFF, 0xFE, 0x41, 0, 7}, "A", kOk, {7}},
        GetCase{"Nothing", {}, "", kEof, {}}, GetCase{"OneByte", {0}, "", kShort, {}},
        GetCase{"LengthOnly", {0, 6}, "", kEof, {}},
        GetCase{"LengthAndOneMarkByte", {0, 6, 0xFF}, "", kEof, {}},
        GetCase{"NoUnitsAfterMark", {0, 6, 0xFF, 0xFE}, "", kEof, {}},
        GetCase{"UnitsCutShort", {0, 6, 0xFF, 0xFE, 0x48, 0}, "", kShort, {}},
        GetCase{"LengthZeroWrapsToManyUnits", {0, 0, 0xFF, 0xFE, 0x41, 0, 0x42, 0}, "", kShort, {}},
        GetCase{"LengthOneWrapsToManyUnits", {0, 1, 0xFF, 0xFE}, "", kEof, {}},
        GetCase{
            "SurrogatePair", {0, 6, 0xFF, 0xFE, 0x3D, 0xD8, 0, 0xDE}, "\xF0\x9F\x98\x80", kOk, {}},
        GetCase{"LoneHighAtEnd", {0, 4, 0xFF, 0xFE, 0x3D, 0xD8}, "\xEF\xBF\xBD", kOk, {}},
        GetCase{"HighThenLetter",
                {0, 6, 0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0},
                "\xEF\xBF\xBD"
                "A",
                kOk,
                {}},
        GetCase{"LoneLowThenLetter",
                {0, 6, 0xFF, 0xFE, 0x00, 0xDE, 0x41, 0},
                "\xEF\xBF\xBD"
                "A",
                kOk,
                {}},
        GetCase{"Nul", {0, 4, 0xFF, 0xFE, 0, 0}, std::string(1, '\0'), kOk, {}},
        GetCase{"UnknownMarkConsumesUnitsAndFails",
                {0, 4, 0xAB, 0xCD, 0x41, 0, 9},
                "",
                codec_errc::invalid_mark,
                {9}},
        GetCase{"UnknownMarkWithUnitsMissing", {0, 4, 0xAB, 0xCD, 0x41}, "", kShort, {}}),
    [](const auto& info) { return info.param.name; });

TEST(GetString, TwoTextsReadBackInOrderAndMalformedBytesBecomeReplacement) {
  scratch::ScratchMessage m = scratch::MakeMessage();
  m.PackString("h\xC3\xA9llo \xF0\x9F\x98\x80");
  m.PackString("x\xFFy");
  EXPECT_EQ(m.GetString().result, "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(m.GetString().result, "x\xEF\xBF\xBDy");
  EXPECT_EQ(m.GetSize(), 0);
}

}  // namespace
