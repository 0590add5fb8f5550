// What the fuzz targets share: a check that stops the run with a message, and
// a reference reading of UTF-8 and UTF-16 written apart from src/text, so the
// targets judge the daemon's conversions by a second, table-driven reading of
// the same rules instead of by the code under test.
//
//   FUZZ_CHECK(fuzzsupport::isWellFormedUtf8(out), "output is not UTF-8");
//   std::u32string cps = fuzzsupport::decodeUtf8ByHouseRules(bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Stops the run so libFuzzer keeps the input; the message names the broken promise.
#define FUZZ_CHECK(cond, what)                                                            \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// The reference reading is the harness's yardstick, not code under test: its
// branches would only add noise to libFuzzer's coverage and cost time.
#define FUZZ_REFERENCE __attribute__((no_sanitize("coverage")))

namespace fuzzsupport {

inline constexpr char32_t replacement = 0xFFFD;

// Length of the accepted sequence at s[i], 0 when none starts there. The table
// is that of well-formed UTF-8 with the surrogate forms (ED A0..BF) either
// admitted, as the daemon's decoder takes them whole, or refused, as strict
// UTF-8 does.
FUZZ_REFERENCE inline std::size_t sequenceAt(std::string_view s, std::size_t i,
                                             bool surrogatesAllowed) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const auto in = [](std::uint8_t v, std::uint8_t lo, std::uint8_t hi) {
    return v >= lo && v <= hi;
  };
  const std::size_t left = s.size() - i;
  const std::uint8_t b0 = b(0);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return left >= 2 && in(b(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && !surrogatesAllowed) hi = 0x9F;
    return left >= 3 && in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return left >= 4 && in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

FUZZ_REFERENCE inline char32_t valueOf(std::string_view s, std::size_t i, std::size_t len) {
  static constexpr std::uint8_t leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<std::uint8_t>(s[i]) & leadMask[len];
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

// The code points of `s` by the daemon's rule: an accepted sequence (surrogate
// forms included) is one code point; any other byte is one U+FFFD.
FUZZ_REFERENCE inline std::u32string decodeUtf8ByHouseRules(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequenceAt(s, i, true);
    out.push_back(len ? valueOf(s, i, len) : replacement);
    i += len ? len : 1;
  }
  return out;
}

// Strict UTF-8: every byte in an accepted sequence and no surrogate form.
FUZZ_REFERENCE inline bool isWellFormedUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequenceAt(s, i, false);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

FUZZ_REFERENCE inline bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
FUZZ_REFERENCE inline bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Every high surrogate directly followed by a low one, no low one alone.
FUZZ_REFERENCE inline bool isWellFormedUtf16(std::u16string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (isLow(u[i])) return false;
    if (isHigh(u[i])) {
      if (i + 1 == u.size() || !isLow(u[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

// The code points of UTF-16 units, each unpaired surrogate read as U+FFFD.
FUZZ_REFERENCE inline std::u32string decodeUtf16(std::u16string_view u) {
  std::u32string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (isHigh(u[i]) && i + 1 < u.size() && isLow(u[i + 1])) {
      out.push_back(0x10000 + ((char32_t{u[i]} & 0x3FF) << 10) + (char32_t{u[i + 1]} & 0x3FF));
      ++i;
    } else if (isHigh(u[i]) || isLow(u[i])) {
      out.push_back(replacement);
    } else {
      out.push_back(u[i]);
    }
  }
  return out;
}

// What a code point can stand as in UTF-16: surrogates and values beyond
// U+10FFFF have no form there and stand as U+FFFD.
FUZZ_REFERENCE inline char32_t representable(char32_t cp) {
  return (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ? replacement : cp;
}

}  // namespace fuzzsupport
