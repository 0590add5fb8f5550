// The administration page's HTML text, with one placeholder `{{.Content}}`
// where the status line goes. Nothing else lives here.
//
//   std::size_t at = webui::pageText.find("{{.Content}}");
#pragma once

#include <string_view>

namespace webui {

// The page exactly as served, before the placeholder is filled: 528 bytes,
// no line feed after the closing tag.
extern const std::string_view pageText;

}  // namespace webui
