/*
 * Parses turn: and turns: URLs into host, port and transport, or gives nullopt. The scheme is
 * settled first, since it decides which transports are allowed and which port is the default. The
 * query is then cut off, and what remains is read as a bracketed or a plain address.
 */
#include "call/turn/url.h"

#include <cctype>

namespace talvir::turn {
namespace {

// Decimal u16 with an optional leading "+".
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the value never passes 655359 and cannot wrap, however long the
    // input.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// The first "transport=" item wins and others are skipped. The value is lowercased, so "TCP"
// matches, but the key must be lowercase already.
std::optional<std::string> transport_value(std::string_view query) {
  while (true) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (item.starts_with("transport=")) {
      std::string v(item.substr(10));
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return v;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<TurnUrl> parse_turn_url(std::string_view text) {
  bool secure;
  if (text.starts_with("turns:")) {
    secure = true;
    text.remove_prefix(6);
  } else if (text.starts_with("turn:")) {
    secure = false;
    text.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  auto q = text.find('?');
  std::string_view address = text.substr(0, q);
  std::optional<std::string> transport;
  if (q != std::string_view::npos) transport = transport_value(text.substr(q + 1));

  TurnUrl url;
  if (secure) {
    // TLS runs over TCP here, so turns: with transport=udp is refused.
    if (transport && *transport != "tcp") return std::nullopt;
    url.transport = TurnTransport::Tls;
  } else if (!transport || *transport == "udp") {
    url.transport = TurnTransport::Udp;
  } else if (*transport == "tcp") {
    url.transport = TurnTransport::Tcp;
  } else {
    return std::nullopt;
  }
  const uint16_t default_port = secure ? 5349 : 3478;

  if (address.starts_with('[')) {
    auto close = address.find(']');
    // A closing bracket at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    url.host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    url.port = default_port;
    if (rest.starts_with(':')) url.port = parse_port(rest.substr(1)).value_or(default_port);
    return url;
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    url.host = std::string(address);
    url.port = default_port;
  } else {
    url.host = std::string(address.substr(0, colon));
    // A colon promises a port: "host:" is refused, while "host" gets the default.
    auto port = parse_port(address.substr(colon + 1));
    if (!port) return std::nullopt;
    url.port = *port;
  }
  if (url.host.empty()) return std::nullopt;
  return url;
}

}  // namespace talvir::turn
