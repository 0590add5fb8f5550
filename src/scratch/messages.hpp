// ScratchMessage: one protocol message, its header fields and its payload
// codec. Getters take big-endian integers (or one packed text) from the front
// of the payload; packers append them at its end. Copies of a message share
// one payload buffer and one read position.
//
//   scratch::ScratchMessage m = scratch::MakeMessage();
//   m.PackInt32(-5);
//   m.PackString("hi");
//   auto [x, err] = m.GetInt32();        // -5, empty err
//   auto [s, err2] = m.GetString();      // "hi", empty err2
//   auto [y, err3] = m.GetInt32();       // 0, "EOF"
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace scratch {

// The codec's failures. Only the first two arise from well-formed use.
enum class codec_errc {
  eof = 1,         // "EOF": no byte was left
  unexpected_eof,  // "unexpected EOF": fewer bytes left than asked for
  invalid_mark,    // a packed text whose byte-order mark is neither FF FE nor FE FF
  text_too_long,   // a text of more UTF-16 units than a packed text can count
};

const boost::system::error_category& codec_category() noexcept;
boost::system::error_code make_error_code(codec_errc e) noexcept;

}  // namespace scratch

template <>
struct boost::system::is_error_code_enum<scratch::codec_errc> : std::true_type {};

namespace scratch {

// A getter's value beside its error; unpacks with structured bindings.
template <class T>
struct Result {
  T result{};
  boost::system::error_code err;
};

// Growable bytes with one read position; the unread bytes run from the read
// position to the end.
class PayloadBuffer {
 public:
  PayloadBuffer() = default;
  explicit PayloadBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Consumes exactly n bytes and returns a view of them, valid until the next
  // Append. No byte unread (and n > 0): "EOF", nothing changes. 1 to n-1
  // unread: all of them are consumed and "unexpected EOF" is returned.
  Result<std::span<const std::uint8_t>> ReadExact(std::size_t n) noexcept;

  void Append(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> Unread() const noexcept {
    return {bytes_.data() + pos_, bytes_.size() - pos_};
  }
  std::size_t UnreadCount() const noexcept { return bytes_.size() - pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct ScratchMessage {
  std::uint8_t Channel = 0;
  std::int16_t PrimaryCommand = 0;
  std::int16_t SecondaryCommand = 0;
  // Session layer only: frame flags (bit 0 marks a control frame), the shared
  // payload, and the session id of a received frame.
  std::uint16_t flags = 0;
  std::shared_ptr<PayloadBuffer> data = std::make_shared<PayloadBuffer>();
  std::uint32_t sessionid = 0;

  // The unread payload, not copied and not consumed; valid until the payload
  // is next read from or appended to.
  std::span<const std::uint8_t> GetBytes() const noexcept { return data->Unread(); }
  // Unread payload bytes, saturated at 65535 (the most one frame carries).
  std::uint16_t GetSize() const noexcept;
  // Unread payload bytes, exact.
  std::size_t UnreadSize() const noexcept { return data->UnreadCount(); }

  Result<std::uint8_t> GetByte() noexcept;
  Result<std::int16_t> GetInt16() noexcept;
  Result<std::uint16_t> GetUint16() noexcept;
  Result<std::int32_t> GetInt32() noexcept;
  Result<std::uint32_t> GetUint32() noexcept;
  // Reads one packed text; the result is well-formed UTF-8, empty on error.
  Result<std::string> GetString();

  boost::system::error_code PackByte(std::uint8_t toAdd);
  boost::system::error_code PackInt16(std::int16_t toAdd);
  boost::system::error_code PackUint16(std::uint16_t toAdd);
  boost::system::error_code PackInt32(std::int32_t toAdd);
  boost::system::error_code PackUint32(std::uint32_t toAdd);
  boost::system::error_code PackBytes(std::span<const std::uint8_t> toAdd);
  // Appends `toAdd` (UTF-8, possibly malformed) as one packed text. A text of
  // more than kMaxPackedUnits UTF-16 units appends nothing and fails.
  boost::system::error_code PackString(std::string_view toAdd);
};

// Most UTF-16 units one packed text can hold: its 16-bit length counts the
// two mark bytes plus two bytes per unit.
inline constexpr std::size_t kMaxPackedUnits = 32766;

// A new message: every header field 0, a new empty payload.
ScratchMessage MakeMessage();

}  // namespace scratch
