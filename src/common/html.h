// Values written into HTML by the program itself: the sign-in pages and the HTML mails.
#pragma once

#include <string>
#include <string_view>

namespace zc {

// HTML text or a quoted attribute value, appended to out: &, <, >, " and ' as entities, a NUL
// byte as U+FFFD. Pages and mails written with it are sent as UTF-8, where every other byte ("+"
// too) reads as itself, so it is left as it is.
inline void AppendHTMLEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

// s as HTML text or a quoted attribute value (see AppendHTMLEscaped).
inline std::string HTMLEscape(std::string_view s) {
  std::string out;
  AppendHTMLEscaped(out, s);
  return out;
}

}  // namespace zc
