// Conversion between UTF-8 text and UTF-16 code units, with the daemon's own
// rules for malformed input: every byte at which no accepted UTF-8 sequence
// begins becomes one U+FFFD and decoding resumes at the very next byte;
// surrogate code points become the unit FFFD; unpaired surrogates in UTF-16
// become U+FFFD. Output is always well-formed.
//
//   std::u16string units = text::Utf8ToUtf16("h\xC3\xA9");   // u"hé"
//   std::string back = text::Utf16ToUtf8(units);             // "h\xC3\xA9"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence that starts at s[i]; sets `used` to the bytes it
// takes (1 for a malformed byte, which yields U+FFFD). Requires i < s.size().
// Three-byte forms of surrogate code points are taken whole.
inline char32_t DecodeOne(std::string_view s, std::size_t i, std::size_t& used) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  used = 1;
  if (b0 < 0x80) return b0;
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF7) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (s.size() - i < len) return kReplacement;
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t b = at(i + k);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return kReplacement;
  used = len;
  return cp;
}

// Calls f(char32_t) for every code point of `s`, in order.
template <class F>
void ForEachCodePoint(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t used;
    const char32_t cp = DecodeOne(s, i, used);
    f(cp);
    i += used;
  }
}

// Writes the UTF-16 units of `cp` to out[0..] and returns their count, 1 or 2.
// A surrogate code point, or a value beyond U+10FFFF, is the one unit FFFD.
inline int EncodeUtf16(char32_t cp, char16_t out[2]) {
  if (cp >= 0x10000 && cp <= 0x10FFFF) {
    const char32_t v = cp - 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (v >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    return 2;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out[0] = static_cast<char16_t>(kReplacement);
    return 1;
  }
  out[0] = static_cast<char16_t>(cp);
  return 1;
}

std::u32string DecodeUtf8(std::string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

// Appends the standard UTF-8 form of a code point; surrogates and values
// beyond U+10FFFF are appended as U+FFFD so the result stays well-formed.
void AppendUtf8(char32_t cp, std::string& out);

// Decodes UTF-16 units (unpaired surrogates become U+FFFD) and returns UTF-8.
std::string Utf16ToUtf8(std::u16string_view units);

}  // namespace text
