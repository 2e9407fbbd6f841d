/*
 * Pins down what parse_turn_url accepts and what it yields, through one table of inputs and
 * expected results. The loop parses each row's text on its own and compares the whole optional, so
 * host, port, transport and refusal are checked together.
 */
#include <gtest/gtest.h>

#include "call/turn/url.h"

namespace talvir::turn {
namespace url_test {

using T = TurnTransport;

TEST(TurnUrl, Table) {
  struct Case {
    const char* text;
    // Empty means the text must be refused; otherwise all three fields must match, through
    // TurnUrl's defaulted comparison.
    std::optional<TurnUrl> want;
  };
  // An unreadable port is treated in two ways: after a bracketed host 70000 gives way to the
  // default 3478, while after a plain name 65536 refuses the whole URL. A plain name ends at the
  // last colon, so "a:b:3478" gives host "a:b" and port 3478.
  const Case cases[] = {
      // Schemes, default ports and transports.
      {"turn:turn.example.org", TurnUrl{"turn.example.org", 3478, T::Udp}},
      {"turns:turn.example.org", TurnUrl{"turn.example.org", 5349, T::Tls}},
      {"turn:turn.example.org:3479?transport=TCP", TurnUrl{"turn.example.org", 3479, T::Tcp}},
      {"turn:h?transport=udp", TurnUrl{"h", 3478, T::Udp}},
      {"turns:h:443?transport=tcp", TurnUrl{"h", 443, T::Tls}},
      {"turns:h?transport=udp", std::nullopt},
      {"turn:h?transport=sctp", std::nullopt},
      {"turn:h?transport=", std::nullopt},
      {"TURN:h", std::nullopt},
      {"stun:h", std::nullopt},
      // The first transport item wins; other items and cases are ignored.
      {"turn:h?foo=1&transport=tcp&transport=udp", TurnUrl{"h", 3478, T::Tcp}},
      {"turn:h?Transport=tcp", TurnUrl{"h", 3478, T::Udp}},
      // Brackets: the port after "]:" or the default when it is unreadable.
      {"turn:[2001:db8::1]", TurnUrl{"2001:db8::1", 3478, T::Udp}},
      {"turn:[2001:db8::1]:3479", TurnUrl{"2001:db8::1", 3479, T::Udp}},
      {"turn:[2001:db8::1]:x", TurnUrl{"2001:db8::1", 3478, T::Udp}},
      {"turn:[2001:db8::1]:", TurnUrl{"2001:db8::1", 3478, T::Udp}},
      {"turn:[2001:db8::1]:70000", TurnUrl{"2001:db8::1", 3478, T::Udp}},
      {"turns:[::1]junk", TurnUrl{"::1", 5349, T::Tls}},
      {"turn:[2001:db8::1", std::nullopt},
      {"turn:[]", std::nullopt},
      {"turn:[]:3478", std::nullopt},
      // Ports after a name: decimal u16 with an optional "+".
      {"turn:h:+3480", TurnUrl{"h", 3480, T::Udp}},
      {"turn:h:65535", TurnUrl{"h", 65535, T::Udp}},
      {"turn:h:65536", std::nullopt},
      {"turn:h:x", std::nullopt},
      {"turn:h:", std::nullopt},
      {"turn:h:+", std::nullopt},
      {"turn:h:-", std::nullopt},
      {"turn:h:-1", std::nullopt},
      {"turn:a:b:3478", TurnUrl{"a:b", 3478, T::Udp}},
      // Empty hosts.
      {"turn::3478", std::nullopt},
      {"turn:", std::nullopt},
      {"turn:?transport=tcp", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(parse_turn_url(c.text), c.want) << c.text;
}

}  // namespace url_test
}  // namespace talvir::turn
