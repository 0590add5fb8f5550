// Fuzz target: the UTF-8 / UTF-16 conversions on arbitrary bytes. The input is
// read three ways: as UTF-8 text, as little-endian UTF-16 units, and as 32-bit
// code point values. Every output must be well-formed, agree with the
// reference reading in support.hpp, and well-formed input without surrogates
// must round-trip.
#include "text/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support.hpp"

namespace {

using namespace fuzzsupport;

void checkUtf8Input(std::string_view s) {
  // DecodeOne from every index, not just sequence starts: a decoder that is
  // resumed one byte after a malformed lead must still judge that byte afresh.
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t used = 0;
    const char32_t cp = text::DecodeOne(s, i, used);
    const std::size_t len = sequenceAt(s, i, true);
    if (len) {
      FUZZ_CHECK(used == len && cp == valueOf(s, i, len), "DecodeOne misread an accepted sequence");
    } else {
      FUZZ_CHECK(used == 1 && cp == replacement,
                 "DecodeOne took a malformed byte as more than one U+FFFD");
    }
  }

  const std::u32string cps = text::DecodeUtf8(s);
  FUZZ_CHECK(cps == decodeUtf8ByHouseRules(s), "DecodeUtf8 differs from the reference reading");

  const std::u16string units = text::Utf8ToUtf16(s);
  FUZZ_CHECK(isWellFormedUtf16(units), "Utf8ToUtf16 output is not well-formed UTF-16");
  std::size_t at = 0;
  for (const char32_t cp : cps) {
    const char32_t want = representable(cp);
    if (want < 0x10000) {
      FUZZ_CHECK(at < units.size() && units[at] == want,
                 "a code point below U+10000 is not its one unit");
      at += 1;
    } else {
      FUZZ_CHECK(
          at + 1 < units.size() && decodeUtf16(units.substr(at, 2)) == std::u32string(1, want),
          "a code point above U+FFFF is not its surrogate pair");
      at += 2;
    }
  }
  FUZZ_CHECK(at == units.size(), "Utf8ToUtf16 wrote units beyond its code points");

  const std::string back = text::Utf16ToUtf8(units);
  FUZZ_CHECK(isWellFormedUtf8(back), "Utf16ToUtf8 output is not well-formed UTF-8");
  FUZZ_CHECK(decodeUtf8ByHouseRules(back) == decodeUtf16(units),
             "Utf16ToUtf8 changed the code points");
  if (isWellFormedUtf8(s)) FUZZ_CHECK(back == s, "well-formed UTF-8 did not round-trip");
  FUZZ_CHECK(text::Utf8ToUtf16(back) == units, "converted text did not round-trip");
}

void checkUtf16Input(std::u16string_view units) {
  const std::string utf8 = text::Utf16ToUtf8(units);
  FUZZ_CHECK(isWellFormedUtf8(utf8), "Utf16ToUtf8 output is not well-formed UTF-8");
  FUZZ_CHECK(decodeUtf8ByHouseRules(utf8) == decodeUtf16(units),
             "Utf16ToUtf8 differs from the reference reading");
  if (isWellFormedUtf16(units)) {
    FUZZ_CHECK(text::Utf8ToUtf16(utf8) == units, "well-formed UTF-16 did not round-trip");
  }
}

void checkCodePoint(char32_t cp) {
  const char32_t want = representable(cp);
  std::string utf8;
  text::AppendUtf8(cp, utf8);
  FUZZ_CHECK(isWellFormedUtf8(utf8), "AppendUtf8 output is not well-formed UTF-8");
  FUZZ_CHECK(decodeUtf8ByHouseRules(utf8) == std::u32string(1, want),
             "AppendUtf8 wrote another code point");

  char16_t out[2] = {0, 0};
  const int n = text::EncodeUtf16(cp, out);
  FUZZ_CHECK(n == (want >= 0x10000 ? 2 : 1), "EncodeUtf16 gave the wrong unit count");
  const std::u16string_view units(out, static_cast<std::size_t>(n));
  FUZZ_CHECK(isWellFormedUtf16(units), "EncodeUtf16 output is not well-formed UTF-16");
  FUZZ_CHECK(decodeUtf16(units) == std::u32string(1, want), "EncodeUtf16 wrote another code point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkUtf8Input(std::string_view(reinterpret_cast<const char*>(data), size));

  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  checkUtf16Input(units);

  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    checkCodePoint(static_cast<char32_t>(data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) |
                                         (static_cast<std::uint32_t>(data[i + 3]) << 24)));
  }
  return 0;
}
