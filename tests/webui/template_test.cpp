#include "webui/template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = text.find('\n', from);
    lines.push_back(text.substr(from, to == std::string_view::npos ? to : to - from));
    if (to == std::string_view::npos) return lines;
    from = to + 1;
  }
}

TEST(PageText, Layout_MatchesTheServedPageByteForByte) {
  const std::string_view text = webui::pageText;
  EXPECT_EQ(text.size(), 528u);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_TRUE(text.ends_with("</body>\n</html>"));

  const auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 30u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    const std::string_view line = lines[i];
    SCOPED_TRACE("line " + std::to_string(number));
    for (char c : line) EXPECT_TRUE(c >= 0x20 ? c < 0x7F : c == '\t');
    const bool indented = number >= 7 && number <= 18;
    if (indented) {
      ASSERT_GE(line.size(), 2u);
      EXPECT_EQ(line[0], '\t');
      EXPECT_NE(line[1], '\t');
      EXPECT_NE(line[1], ' ');
    } else if (!line.empty()) {
      EXPECT_NE(line.front(), '\t');
      EXPECT_NE(line.front(), ' ');
    }
    if (!line.empty()) {
      EXPECT_FALSE(line.back() == ' ' || line.back() == '\t');
    }
    EXPECT_EQ(line.empty(), number == 23 || number == 28);
  }
  EXPECT_EQ(lines[2], "<title>Tiltwave - Administration</title>");
  EXPECT_EQ(lines[24], "<h1>Tiltwave</h1><hr /><br />");
  EXPECT_EQ(lines[25], "{{.Content}}");
  EXPECT_EQ(text.find("{{"), text.rfind("{{"));
}

}  // namespace
