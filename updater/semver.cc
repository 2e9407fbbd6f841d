/*
 * Parses, prints and orders semantic versions. parse_version cuts off the build metadata, then the
 * pre-release, and needs exactly three numbers in what remains. compare_versions depends on the
 * checks made while parsing, so a Version filled in by hand must keep to the same rules.
 */
#include "updater/semver.h"

#include <fmt/format.h>

#include <vector>

namespace talvir::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// An empty string is not a number, hence the check at the end.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

Result<uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (s.empty()) return err(fmt::format("empty string, expected a semver version ({} missing)", what));
  if (!all_digits(s)) return err(fmt::format("unexpected character in {} version number", what));
  if (s.size() > 1 && s[0] == '0') return err(fmt::format("invalid leading zero in {} version number", what));
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at 1844674407370955161 a further digit 5 still
    // fits, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return err(fmt::format("value of {} version number exceeds u64::MAX", what));
    v = v * 10 + d;
  }
  return v;
}

// Leading zeros are refused in numeric pre-release identifiers only: "1.0.0-007" fails, while
// "1.0.0-0a" and "1.0.0+007" pass. Empty text has one empty segment, so "1.0.0-" fails too.
Result<void, std::string> identifiers(std::string_view s, bool pre) {
  const char* what = pre ? "pre-release" : "build metadata";
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    std::string_view id = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (id.empty()) return err(fmt::format("empty identifier segment in {}", what));
    for (char c : id)
      if (!ident_char(c)) return err(fmt::format("unexpected character in {} identifier", what));
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
      return err(std::string("invalid leading zero in pre-release identifier"));
    if (j == std::string_view::npos) return {};
    i = j + 1;
  }
}

// Gives at least one piece, even for empty text, which parse_version relies on when it names the
// missing part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    // A version without a pre-release ranks above one with it.
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto xa = split_dots(a), xb = split_dots(b);
  for (size_t i = 0; i < xa.size() && i < xb.size(); ++i) {
    bool na = all_digits(xa[i]), nb = all_digits(xb[i]);
    if (na && nb) {
      // No leading zeros, so longer means larger.
      if (xa[i].size() != xb[i].size()) return xa[i].size() <=> xb[i].size();
      // Digit strings of equal length order as text just as they do as numbers, so identifiers too
      // long for 64 bits compare correctly.
      if (auto c = xa[i].compare(xb[i]); c != 0) return c <=> 0;
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters: "1" comes before "alpha".
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = xa[i].compare(xb[i]); c != 0) {
      return c <=> 0;
    }
  }
  // When the shared identifiers are equal, the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return xa.size() <=> xb.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return err(std::string("empty string, expected a semver version"));
  Version v;
  std::string_view core = text;
  // The build goes first because it may contain "-": in "1.0.0+a-b" the build is "a-b" and there
  // is no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    TALVIR_TRY_VOID(identifiers(build, false));
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    std::string_view pre = core.substr(dash + 1);
    TALVIR_TRY_VOID(identifiers(pre, true));
    v.pre = std::string(pre);
    core = core.substr(0, dash);
  }
  auto parts = split_dots(core);
  // Errors in the parts present come before the missing one: "1.x" reports a bad minor number,
  // "1.2" a missing patch.
  if (parts.size() < 3) {
    const char* missing = parts.size() == 1 ? "minor" : "patch";
    for (size_t i = 0; i < parts.size(); ++i) {
      auto n = number(parts[i], i == 0 ? "major" : "minor");
      if (!n) return err(n.error());
    }
    return err(fmt::format("unexpected end of input while parsing {} version number", missing));
  }
  if (parts.size() > 3) return err(std::string("unexpected character '.' after patch version number"));
  TALVIR_TRY(major, number(parts[0], "major"));
  TALVIR_TRY(minor, number(parts[1], "minor"));
  TALVIR_TRY(patch, number(parts[2], "patch"));
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  // Build metadata breaks ties, though semver precedence ignores it. It compares as plain text, so
  // "1.0.0+2" ranks above "1.0.0+10".
  return a.build.compare(b.build) <=> 0;
}

}  // namespace talvir::updater
