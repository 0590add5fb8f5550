#include "text/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

struct Utf8Case {
  std::string name;
  std::string input;
  std::u16string units;
};

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, ConvertsByTheMalformedInputRules) {
  EXPECT_EQ(text::Utf8ToUtf16(GetParam().input), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    testing::Values(Utf8Case{"Empty", "", u""}, Utf8Case{"Ascii", "Hi", u"Hi"},
                    Utf8Case{"TwoByte", "\xC3\xA9", u"\u00E9"},
                    Utf8Case{"ThreeByte", "\xE2\x82\xAC", u"\u20AC"},
                    Utf8Case{"FourByteIsSurrogatePair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                    Utf8Case{"Nul", std::string(1, '\0'), std::u16string(1, u'\0')},
                    Utf8Case{"StrayByteBetweenLetters",
                             "A\xFF"
                             "B",
                             u"A\xFFFD"
                             "B"},
                    Utf8Case{"CutShortAtEndIsOneReplacementPerByte", "\xE2\x82", u"\xFFFD\xFFFD"},
                    Utf8Case{"CutShortByNonContinuation",
                             "\xE2"
                             "A",
                             u"\xFFFD"
                             "A"},
                    Utf8Case{"SurrogateCodePointTakenWholeBecomesOneUnit", "\xED\xA0\x80",
                             u"\xFFFD"},
                    Utf8Case{"OverlongTwoByte", "\xC0\x80", u"\xFFFD\xFFFD"},
                    Utf8Case{"OverlongThreeByte", "\xE0\x80\x80", u"\xFFFD\xFFFD\xFFFD"},
                    Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
                    Utf8Case{"MaximumCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                    Utf8Case{"LeadF8IsNeverAccepted", "\xF8\x88\x80\x80\x80",
                             u"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"}),
    [](const auto& info) { return info.param.name; });

struct Utf16Case {
  std::string name;
  std::u16string units;
  std::string utf8;
};

class Utf16ToUtf8Test : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Test, DecodesUnpairedSurrogatesAsReplacement) {
  EXPECT_EQ(text::Utf16ToUtf8(GetParam().units), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8Test,
    testing::Values(Utf16Case{"Pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                    Utf16Case{"LoneHighAtEnd", u"\xD83D", "\xEF\xBF\xBD"},
                    Utf16Case{"HighThenLetter",
                              u"\xD83D"
                              "A",
                              "\xEF\xBF\xBD"
                              "A"},
                    Utf16Case{"LoneLowThenLetter",
                              u"\xDE00"
                              "A",
                              "\xEF\xBF\xBD"
                              "A"},
                    Utf16Case{"HighHighLow", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                    Utf16Case{"Nul", std::u16string(1, u'\0'), std::string(1, '\0')},
                    Utf16Case{"BmpEdge", u"\uFFFF\u0800\u07FF",
                              "\xEF\xBF\xBF\xE0\xA0\x80\xDF\xBF"}),
    [](const auto& info) { return info.param.name; });

// Well-formed text without surrogates survives the round trip; every byte at
// which no sequence begins comes back as exactly one U+FFFD.
TEST(TextRoundTrip, RandomTexts_RoundTripOrReplaceEachMalformedByte) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    std::u32string cps;
    std::string utf8;
    const int len = static_cast<int>(rng() % 20);
    for (int i = 0; i < len; ++i) {
      char32_t cp;
      do {
        switch (rng() % 4) {
          case 0:
            cp = rng() % 0x80;
            break;
          case 1:
            cp = 0x80 + rng() % (0x800 - 0x80);
            break;
          case 2:
            cp = 0x800 + rng() % (0x10000 - 0x800);
            break;
          default:
            cp = 0x10000 + rng() % (0x110000 - 0x10000);
            break;
        }
      } while (cp >= 0xD800 && cp <= 0xDFFF);
      cps.push_back(cp);
      text::AppendUtf8(cp, utf8);
    }
    ASSERT_EQ(text::DecodeUtf8(utf8), cps);
    ASSERT_EQ(text::Utf16ToUtf8(text::Utf8ToUtf16(utf8)), utf8);

    // Splice in stray continuation bytes and bytes F8..FF, which never begin
    // or continue a sequence, at character boundaries.
    std::string broken;
    std::u32string expected;
    for (char32_t cp : cps) {
      if (rng() % 3 == 0) {
        const auto bad = static_cast<char>(rng() % 2 ? 0x80 + rng() % 0x40 : 0xF8 + rng() % 8);
        broken.push_back(bad);
        expected.push_back(text::kReplacement);
      }
      text::AppendUtf8(cp, broken);
      expected.push_back(cp);
    }
    ASSERT_EQ(text::DecodeUtf8(broken), expected);
  }
}

}  // namespace
