#pragma once
// TURN server URLs as the call service hands them out ("turn:" / "turns:").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvir::turn {

enum class TurnTransport : uint8_t { Tls, Tcp, Udp };

struct TurnUrl {
  std::string host;  // an IPv6 literal without its brackets
  uint16_t port = 0;
  TurnTransport transport = TurnTransport::Udp;
  bool operator==(const TurnUrl&) const = default;
};

std::optional<TurnUrl> parse_turn_url(std::string_view text);

}  // namespace talvir::turn
