#pragma once
// Absolute URLs in their normalised text: scheme and host in lower case,
// default port dropped, dot segments resolved, and the characters that may
// not stand in a path, query or fragment percent-encoded (braces in a path
// become %7B and %7D; in a query they stay).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvir::updater {

struct Url {
  std::string text;    // the whole normalised URL
  std::string scheme;  // lower case

  bool operator==(const Url&) const = default;
};

// Refusals: "relative URL without a base", "empty host", "invalid port
// number", "invalid international domain name", "invalid IPv6 address".
Result<Url, std::string> parse_url(std::string_view text);

// Bytes 0x00-0x1F, 0x7F, "+" and every non-ASCII byte as "%XX".
std::string percent_encode_control_plus(std::string_view text);

}  // namespace talvir::updater
