// Fuzz target: the discovery responder's validation and reply. The input is
// taken as a datagram, which validateData must accept exactly when it starts
// with the protocol key, and as a host name, whose reply must carry the key,
// a size that counts the bytes after it (mod 65536), the mark FF FE and
// little-endian units that read back as the name's code points.
//
// The whole input is the datagram. It is also the name, except that an input
// of at most 6 bytes ending in FF FF names the rest repeated to 40000 bytes or
// more, long enough for the size field to wrap. Such names are slow to check,
// hence a trigger that the growing corpus seldom hits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "locator/locator.hpp"
#include "support.hpp"

namespace {

void checkValidate(std::span<const std::uint8_t> datagram) {
  const auto key = static_cast<std::uint32_t>(locator::protocolKey);
  const bool isRequest = datagram.size() >= 4 && datagram[0] == (key >> 24) &&
                         datagram[1] == ((key >> 16) & 0xFF) &&
                         datagram[2] == ((key >> 8) & 0xFF) && datagram[3] == (key & 0xFF);
  FUZZ_CHECK(locator::validateData(datagram) == isRequest, "validateData misjudged a datagram");
}

void checkResponse(const std::string& name) {
  const std::vector<std::uint8_t> reply = locator::createResponse(name);
  FUZZ_CHECK(reply.size() >= 8, "a reply is shorter than its fixed fields");
  const auto key = static_cast<std::uint32_t>(locator::protocolKey);
  const std::uint32_t gotKey = (std::uint32_t{reply[0]} << 24) | (std::uint32_t{reply[1]} << 16) |
                               (std::uint32_t{reply[2]} << 8) | reply[3];
  FUZZ_CHECK(gotKey == key, "a reply does not start with the key, big-endian");
  const std::size_t sizeField = (std::size_t{reply[4]} << 8) | reply[5];
  FUZZ_CHECK(sizeField == (reply.size() - 6) % 65536,
             "the size field does not count the bytes after it");
  FUZZ_CHECK(reply[6] == 0xFF && reply[7] == 0xFE, "a reply's mark is not FF FE");
  FUZZ_CHECK(reply.size() % 2 == 0, "a reply ends inside a unit");

  std::u16string units((reply.size() - 8) / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(reply[8 + 2 * i] | (reply[9 + 2 * i] << 8));
  }
  FUZZ_CHECK(fuzzsupport::isWellFormedUtf16(units), "a reply's units are not well-formed UTF-16");
  std::u32string want = fuzzsupport::decodeUtf8ByHouseRules(name);
  for (char32_t& cp : want) cp = fuzzsupport::representable(cp);
  FUZZ_CHECK(fuzzsupport::decodeUtf16(units) == want,
             "a reply's units do not read back as the name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkValidate(std::span<const std::uint8_t>(data, size));

  if (size >= 2 && size <= 6 && data[size - 1] == 0xFF && data[size - 2] == 0xFF) {
    std::string piece(reinterpret_cast<const char*>(data), size - 2);
    if (piece.empty()) piece = "x";
    std::string name;
    while (name.size() < 40000) name += piece;
    checkResponse(name);
  } else {
    checkResponse(std::string(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
