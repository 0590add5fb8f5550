#include "scratch/messages.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace scratch {
namespace {

class codec_category_impl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "scratch.codec"; }
  std::string message(int ev) const override {
    switch (static_cast<codec_errc>(ev)) {
      case codec_errc::eof:
        return "EOF";
      case codec_errc::unexpected_eof:
        return "unexpected EOF";
      case codec_errc::invalid_mark:
        return "invalid byte order mark";
      case codec_errc::text_too_long:
        return "text too long for a packed string";
    }
    return "unknown codec error";
  }
};

// Reads an N-byte big-endian unsigned value; 0 with the read's error on failure.
template <class U>
Result<U> readBigEndian(PayloadBuffer& buf) noexcept {
  auto [bytes, err] = buf.ReadExact(sizeof(U));
  if (err) return {0, err};
  U v = 0;
  for (std::uint8_t b : bytes) v = static_cast<U>((v << 8) | b);
  return {v, {}};
}

template <class U>
void appendBigEndian(PayloadBuffer& buf, U v) {
  std::uint8_t bytes[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    bytes[sizeof(U) - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  buf.Append(bytes);
}

}  // namespace

const boost::system::error_category& codec_category() noexcept {
  static const codec_category_impl instance;
  return instance;
}

boost::system::error_code make_error_code(codec_errc e) noexcept {
  return {static_cast<int>(e), codec_category()};
}

Result<std::span<const std::uint8_t>> PayloadBuffer::ReadExact(std::size_t n) noexcept {
  if (n == 0) return {};
  const std::size_t unread = UnreadCount();
  if (unread == 0) return {{}, codec_errc::eof};
  const std::span<const std::uint8_t> view{bytes_.data() + pos_, std::min(n, unread)};
  pos_ += view.size();
  if (unread < n) return {{}, codec_errc::unexpected_eof};
  return {view, {}};
}

void PayloadBuffer::Append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (pos_ == bytes_.size()) {  // all read: start the storage afresh
    bytes_.clear();
    pos_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::uint16_t ScratchMessage::GetSize() const noexcept {
  return static_cast<std::uint16_t>(std::min<std::size_t>(data->UnreadCount(), 0xFFFF));
}

Result<std::uint8_t> ScratchMessage::GetByte() noexcept {
  return readBigEndian<std::uint8_t>(*data);
}

Result<std::uint16_t> ScratchMessage::GetUint16() noexcept {
  return readBigEndian<std::uint16_t>(*data);
}

Result<std::int16_t> ScratchMessage::GetInt16() noexcept {
  auto [v, err] = readBigEndian<std::uint16_t>(*data);
  return {static_cast<std::int16_t>(v), err};
}

Result<std::uint32_t> ScratchMessage::GetUint32() noexcept {
  return readBigEndian<std::uint32_t>(*data);
}

Result<std::int32_t> ScratchMessage::GetInt32() noexcept {
  auto [v, err] = readBigEndian<std::uint32_t>(*data);
  return {static_cast<std::int32_t>(v), err};
}

Result<std::string> ScratchMessage::GetString() {
  auto [length, lerr] = GetUint16();
  if (lerr) return {{}, lerr};
  auto [key1, e1] = GetByte();
  auto [key2, e2] = GetByte();
  if (e1 || e2) return {{}, codec_errc::eof};
  // Wraps on purpose: lengths 0 and 1 ask for 32767 units.
  const std::uint16_t count = static_cast<std::uint16_t>(length - 2) / 2;
  auto [bytes, rerr] = data->ReadExact(std::size_t{count} * 2);
  if (rerr) return {{}, rerr};
  const bool little = key1 == 0xFF && key2 == 0xFE;
  const bool big = key1 == 0xFE && key2 == 0xFF;
  if (!little && !big) return {{}, codec_errc::invalid_mark};
  std::u16string units(count, u'\0');
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t a = bytes[2 * i];
    const std::uint8_t b = bytes[2 * i + 1];
    units[i] = static_cast<char16_t>(little ? (b << 8) | a : (a << 8) | b);
  }
  return {text::Utf16ToUtf8(units), {}};
}

boost::system::error_code ScratchMessage::PackByte(std::uint8_t toAdd) {
  data->Append({&toAdd, 1});
  return {};
}

boost::system::error_code ScratchMessage::PackInt16(std::int16_t toAdd) {
  appendBigEndian(*data, static_cast<std::uint16_t>(toAdd));
  return {};
}

boost::system::error_code ScratchMessage::PackUint16(std::uint16_t toAdd) {
  appendBigEndian(*data, toAdd);
  return {};
}

boost::system::error_code ScratchMessage::PackInt32(std::int32_t toAdd) {
  appendBigEndian(*data, static_cast<std::uint32_t>(toAdd));
  return {};
}

boost::system::error_code ScratchMessage::PackUint32(std::uint32_t toAdd) {
  appendBigEndian(*data, toAdd);
  return {};
}

boost::system::error_code ScratchMessage::PackBytes(std::span<const std::uint8_t> toAdd) {
  data->Append(toAdd);
  return {};
}

boost::system::error_code ScratchMessage::PackString(std::string_view toAdd) {
  const std::u16string units = text::Utf8ToUtf16(toAdd);
  if (units.size() > kMaxPackedUnits) return codec_errc::text_too_long;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 + 2 * units.size());
  const auto length = static_cast<std::uint16_t>(2 + 2 * units.size());
  bytes.push_back(static_cast<std::uint8_t>(length >> 8));
  bytes.push_back(static_cast<std::uint8_t>(length));
  bytes.push_back(0xFF);
  bytes.push_back(0xFE);
  for (char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  data->Append(bytes);
  return {};
}

ScratchMessage MakeMessage() { return ScratchMessage{}; }

}  // namespace scratch
