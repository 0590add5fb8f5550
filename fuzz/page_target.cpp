// Fuzz target: the page's request-target handling. The input is a method and
// a target: cleanPath must give a canonical path (rooted, no empty, "." or
// ".." segment, canonical again), route must answer every method and target,
// a redirect must lead to the page in one step through a Location fit for a
// header line, and escapeHtml must leave no character the page's text
// context would read as markup.
//
// Input layout (FuzzedDataProvider): the method from the input's last byte,
// the target from the rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/beast/http/verb.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using kind = webui::routeResult::kind;

void checkCanonical(const std::string& c) {
  FUZZ_CHECK(c.starts_with('/'), "a canonical path does not start with /");
  FUZZ_CHECK(c.find("//") == std::string::npos, "a canonical path holds a doubled slash");
  std::size_t from = 1;
  while (from < c.size()) {
    std::size_t to = c.find('/', from);
    if (to == std::string::npos) to = c.size();
    const std::string_view segment = std::string_view(c).substr(from, to - from);
    FUZZ_CHECK(segment != "." && segment != "..", "a canonical path holds a . or .. segment");
    from = to + 1;
  }
  FUZZ_CHECK(webui::cleanPath(c) == c, "cleanPath is not idempotent");
}

void checkCleanPath(std::string_view path) {
  const std::string c = webui::cleanPath(path);
  checkCanonical(c);
  if (c != "/")
    FUZZ_CHECK(c.ends_with('/') == path.ends_with('/'), "cleanPath changed the trailing slash");
}

// The decoded path of an origin-form target.
std::string decodedPath(std::string_view target) {
  auto path = urls::make_pct_string_view(target.substr(0, target.find('?')));
  FUZZ_CHECK(path.has_value(), "a path the router accepted holds a broken escape");
  return path->decode();
}

void checkRoute(http::verb method, std::string_view target) {
  const webui::routeResult r = webui::route(method, target);
  if (r.what != kind::redirect) {
    FUZZ_CHECK(r.location.empty(), "an answer other than a redirect carries a location");
    if (r.what == kind::page && method != http::verb::connect && target.starts_with('/')) {
      const std::string path = decodedPath(target);
      FUZZ_CHECK(webui::cleanPath(path) == path,
                 "the page was served for a path that is not canonical");
    }
    return;
  }
  FUZZ_CHECK(method != http::verb::connect, "a CONNECT was redirected");
  const std::string& location = r.location;
  FUZZ_CHECK(location.starts_with('/'), "a redirect's location is not rooted");
  for (const char ch : location) {
    FUZZ_CHECK(ch > 0x20 && ch < 0x7F,
               "a redirect's location holds a byte unfit for a header line");
  }
  checkCanonical(decodedPath(location));
  FUZZ_CHECK(webui::route(method, location).what == kind::page,
             "a redirect's location does not give the page");
}

std::string unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> entities[] = {{"&lt;", '<'},   {"&gt;", '>'},
                                                                   {"&amp;", '&'},  {"&#34;", '"'},
                                                                   {"&#39;", '\''}, {"&#43;", '+'}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [entity, ch] : entities) {
      if (s.substr(i).starts_with(entity)) {
        out += ch;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    FUZZ_CHECK(s[i] != '&', "escapeHtml left a bare ampersand");
    out += s[i++];
  }
  return out;
}

void checkEscape(std::string_view s) {
  const std::string out = webui::escapeHtml(s);
  FUZZ_CHECK(out.find_first_of(std::string_view("<>\"'+\0", 6)) == std::string::npos,
             "escapeHtml left a character the text context reads as markup");
  std::string want;
  for (const char ch : s) {
    if (ch == '\0') {
      want += "\xEF\xBF\xBD";
    } else {
      want += ch;
    }
  }
  FUZZ_CHECK(unescape(out) == want, "escapeHtml changed the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto method = static_cast<http::verb>(
      fdp.ConsumeIntegralInRange<int>(0, static_cast<int>(http::verb::unlink)));
  const std::string target = fdp.ConsumeRemainingBytesAsString();
  checkCleanPath(target);
  checkRoute(method, target);
  checkEscape(target);
  return 0;
}
