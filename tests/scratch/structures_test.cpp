#include "scratch/structures.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace scratch {
namespace {

TEST(Header, DecodesTheReceivedExampleFieldByFieldAndEncodesItBack) {
  const std::array<std::uint8_t, headerSize> wire{0xDE, 0xAD, 0xBE, 0xEF, 0x07, 0x09, 0x00,
                                                  0x00, 0x00, 0x2A, 0x80, 0x01, 0x05, 0xFF,
                                                  0xFE, 0x00, 0x03, 0x00, 0x02};
  const header h = decodeHeader(wire);
  EXPECT_EQ(h.Key, static_cast<std::int32_t>(0xDEADBEEF));
  EXPECT_EQ(h.VMajor, 7);
  EXPECT_EQ(h.VMinor, 9);
  EXPECT_EQ(h.SessionId, 42u);
  EXPECT_EQ(h.Flags, 0x8001);
  EXPECT_EQ(h.Channel, 5);
  EXPECT_EQ(h.PrimaryCommand, -2);
  EXPECT_EQ(h.SecondaryCommand, 3);
  EXPECT_EQ(h.Length, 2);
  EXPECT_EQ(encodeHeader(h), wire);
}

TEST(Header, EncodesEachFieldBigEndianWithNoAlignmentGaps) {
  const header h{.Key = -2,
                 .VMajor = 0x11,
                 .VMinor = 0x22,
                 .SessionId = 0x33445566,
                 .Flags = 0x7788,
                 .Channel = 0x99,
                 .PrimaryCommand = -32768,
                 .SecondaryCommand = 0x0BCD,
                 .Length = 0xFFFF};
  const std::array<std::uint8_t, headerSize> expected{0xFF, 0xFF, 0xFF, 0xFE, 0x11, 0x22, 0x33,
                                                      0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x80,
                                                      0x00, 0x0B, 0xCD, 0xFF, 0xFF};
  EXPECT_EQ(encodeHeader(h), expected);
  EXPECT_EQ(decodeHeader(expected), h);
}

}  // namespace
}  // namespace scratch
