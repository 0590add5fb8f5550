// The frame header of the session protocol and its 19-byte wire image. Encoding
// and decoding are pure: bytes in, a header out and back, no I/O; the reading
// and writing of frames lives in protocol.hpp.
//
//   scratch::header h{.Key = key, .VMajor = 1, .SessionId = id, .Flags = scratch::controlFlag,
//                     .PrimaryCommand = scratch::pongFrame.primary,
//                     .SecondaryCommand = scratch::pongFrame.secondary};
//   std::array<std::uint8_t, scratch::headerSize> wire = scratch::encodeHeader(h);
//   scratch::header back = scratch::decodeHeader(wire);   // == h
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace scratch {

// Bytes of a header on the wire: the fields back to back, no alignment.
inline constexpr std::size_t headerSize = 19;

// Bit 0 of the flags: set on control frames, which the session handles itself.
inline constexpr std::uint16_t controlFlag = 1;

// One frame header; on the wire each field is big-endian, in this order.
struct header {
  std::int32_t Key = 0;
  std::uint8_t VMajor = 0;
  std::uint8_t VMinor = 0;
  std::uint32_t SessionId = 0;
  std::uint16_t Flags = 0;
  std::uint8_t Channel = 0;
  std::int16_t PrimaryCommand = 0;
  std::int16_t SecondaryCommand = 0;
  std::uint16_t Length = 0;  // payload bytes that follow the header

  friend bool operator==(const header&, const header&) = default;
};

// The command pair that names a control frame.
struct controlCommand {
  std::int16_t primary;
  std::int16_t secondary;
};

inline constexpr controlCommand configurationFrame{1, 0};  // server to client, first frame
inline constexpr controlCommand openFrame{1, 1};           // client to server
inline constexpr controlCommand pingFrame{10, 1};          // client to server
inline constexpr controlCommand pongFrame{10, 2};          // server to client, answers a ping

// The wire image of `h`.
std::array<std::uint8_t, headerSize> encodeHeader(const header& h) noexcept;

// The header whose wire image is `bytes`; every byte pattern is a header.
header decodeHeader(std::span<const std::uint8_t, headerSize> bytes) noexcept;

}  // namespace scratch
