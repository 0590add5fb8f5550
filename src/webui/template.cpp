#include "webui/template.hpp"

namespace webui {

// One literal per line keeps the tabs and line feeds visible.
const std::string_view pageText =
    "<html lang=\"en\">\n"
    "<head>\n"
    "<title>Tiltwave - Administration</title>\n"
    "<style>\n"
    "body {background-color:#333;}\n"
    "div.Rounded {\n"
    "\t-moz-border-radius: 20px;\n"
    "\t-webkit-border-radius: 20px;\n"
    "\t-khtml-border-radius: 20px;\n"
    "\tborder-radius: 20px;\n"
    "\theight: 550px;\n"
    "\twidth: 700px;\n"
    "\tmargin: 0 auto 0 auto;\n"
    "\tbackground-color: #ccc;\n"
    "\tpadding: 10px 10px 10px 10px;\n"
    "\tbox-shadow: 4px 4px 5px #000;\n"
    "\tborder: solid #000 1px;\n"
    "\ttext-align: center;\n"
    "}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "\n"
    "<div class=\"Rounded\">\n"
    "<h1>Tiltwave</h1><hr /><br />\n"
    "{{.Content}}\n"
    "</div>\n"
    "\n"
    "</body>\n"
    "</html>";

}  // namespace webui
