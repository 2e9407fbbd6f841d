#pragma once
// Semantic versions (Semantic Versioning 2.0.0), parsed strictly.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvir::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty when none
  std::string build;  // after "+", empty when none

  std::string to_string() const;
  bool operator==(const Version&) const = default;
};

// "1.2.3", "1.2.3-rc.1+5"; anything else is refused with a readable reason.
Result<Version, std::string> parse_version(std::string_view text);

// Precedence of Semantic Versioning, then the build metadata (compared as
// text) as a final tie-break, so that only identical versions are equal.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace talvir::updater
