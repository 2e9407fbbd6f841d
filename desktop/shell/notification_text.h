#pragma once
// Notification servers that advertise "body-markup" read a body as markup:
// a peer's nickname such as "<a href=…>" or "<img src=…>" would be drawn, not
// shown. Every body is escaped, so that it reads as the text it is.
#include <string>
#include <string_view>

namespace talvir::desktop::shell {

inline std::string notification_body_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace talvir::desktop::shell
