/*
 * Turns loosely typed URL text into one canonical string, so that equal addresses written
 * differently compare equal more often. parse_url cuts the input from the outside in: scheme, then
 * fragment and query, then authority, then path. It appends each piece to the output after
 * escaping it with the character set for its part. Non-special schemes get lighter treatment: they
 * may have an empty host or an opaque body. The helpers keep no shared state, and the first piece
 * refused ends the parse with an error text.
 */
#include "updater/url.h"

#include <cctype>
#include <vector>

namespace talvir::updater {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The parameter is unsigned so that both nibbles index kHex within 0 to 15; 0x2B gives "%2B".
void encode_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Non-ASCII text is escaped byte by byte, so a two-byte UTF-8 character becomes two escapes.
bool is_c0_or_high(unsigned char c) { return c < 0x20 || c >= 0x7f; }

enum class Part { Path, Query, SpecialQuery, Fragment, Opaque, Userinfo };

// '%' is in none of the sets, so escapes already in the input pass through and "%20" does not turn
// into "%2520".
bool must_encode(unsigned char c, Part p) {
  if (is_c0_or_high(c)) return true;
  switch (p) {
    case Part::Opaque: return false;
    case Part::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Part::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Part::SpecialQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Part::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Part::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' ||
             c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '^' || c == '|';
  }
  return false;
}

std::string encode(std::string_view s, Part p) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, p))
      encode_byte(out, c);
    else
      out += ch;
  }
  return out;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" has no default port, so it is added by name.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Escaped dots count as well, because encode leaves "%2e" as it stands.
bool dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }
bool dotdot(std::string_view seg) {
  std::string l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments of an absolute path.
std::string normalise_path(std::string_view path) {
  // The segments are views into path, which must outlive the loop that joins them.
  std::vector<std::string_view> segs;
  // The first character is skipped unchecked, so callers must pass a path that starts with '/'.
  size_t i = 1;  // past the leading slash
  bool trailing = false;
  // The bound is inclusive so that a closing slash yields one last empty segment: "/a/" gives "a"
  // and "", joined again as "/a/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (dotdot(seg)) {
      // At the root there is nothing to pop, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
      trailing = last;
    } else if (dot(seg)) {
      trailing = last;
    } else {
      segs.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  // A final dot segment leaves a directory: "/a/b/.." gives "/a/", and "/a/.." gives "/".
  if (trailing || out.empty()) out += '/';
  return out;
}

Result<std::string, std::string> host_text(std::string_view host, bool special) {
  if (host.empty()) {
    if (special) return err(std::string("empty host"));
    return std::string();
  }
  if (host.front() == '[') {
    // The size test refuses "[]", which has nothing between its brackets.
    if (host.back() != ']' || host.size() < 3) return err(std::string("invalid IPv6 address"));
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return err(std::string("invalid IPv6 address"));
    return lower(host);
  }
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return err(std::string("invalid international domain name"));
    if (c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return err(std::string("invalid domain character"));
  }
  // parse_url passes special as false for "file", so such hosts keep their case and may be empty.
  return special ? lower(host) : std::string(host);
}

}  // namespace

std::string percent_encode_control_plus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_c0_or_high(c) || c == '+')
      encode_byte(out, c);
    else
      out += ch;
  }
  return out;
}

Result<Url, std::string> parse_url(std::string_view in) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line
  // breaks inside are removed, as browsers do.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  // rest, fragment and query are views into this string, so it must not change once they are
  // taken.
  std::string s;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  size_t colon = s.find(':');
  auto scheme_ok = [&] {
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
      char c = s[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
  };
  if (!scheme_ok()) return err(std::string("relative URL without a base"));
  Url url;
  url.scheme = lower(std::string_view(s).substr(0, colon));
  bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(s).substr(colon + 1);
  std::string out = url.scheme + ":";

  // Fragment and query split off first.
  std::optional<std::string_view> fragment, query;
  // The fragment goes first because it may itself hold a '?': in "#a?b" there is no query.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  // Backslashes are turned in a copy made after the split, so those in a query or fragment stay.
  std::string rest_text(rest);
  if (special)
    for (char& c : rest_text)
      if (c == '\\') c = '/';
  rest = rest_text;

  bool has_authority = rest.starts_with("//");
  if (special && !has_authority) {
    // "https:/host" and "https:host" name the host all the same.
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    has_authority = true;
  } else if (has_authority) {
    rest.remove_prefix(2);
  }
  if (special && url.scheme != "file")
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

  if (has_authority) {
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string userinfo;
    // The last '@' separates the host; earlier ones belong to the userinfo, so "a@b@host" gives
    // "a%40b@host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view ui = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t c = ui.find(':');
      userinfo = encode(ui.substr(0, c), Part::Userinfo);
      // An empty password loses its colon: "user:@host" becomes "user@host".
      if (c != std::string_view::npos && c + 1 < ui.size()) userinfo += ":" + encode(ui.substr(c + 1), Part::Userinfo);
      if (!userinfo.empty()) userinfo += "@";
    }
    std::string_view host = authority, port;
    size_t pc = authority.rfind(':');
    // A ']' after the last colon means that colon is inside an IPv6 address. "[::1]" has no port,
    // while "[::1]:8080" has 8080.
    if (pc != std::string_view::npos && authority.find(']', pc) == std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    TALVIR_TRY(h, host_text(host, special && url.scheme != "file"));
    out += "//" + userinfo + h;
    if (!port.empty()) {
      uint32_t p = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return err(std::string("invalid port number"));
        p = p * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps p from wrapping, since it never passes 655359 before the
        // refusal.
        if (p > 65535) return err(std::string("invalid port number"));
      }
      auto def = default_port(url.scheme);
      if (!def || static_cast<uint32_t>(*def) != p) out += ":" + std::to_string(p);
    }
    // Encoding adds no '/' or '.', so the segments are the same when normalise_path splits them.
    std::string path = encode(rest, Part::Path);
    if (special)
      out += normalise_path(path.empty() ? "/" : path);
    else
      out += path.empty() ? path : normalise_path(path);
  } else {
    out += encode(rest, Part::Opaque);
  }
  // An optional that is set but empty still writes its mark, so "?" with nothing after it is kept.
  if (query) out += "?" + encode(*query, special ? Part::SpecialQuery : Part::Query);
  if (fragment) out += "#" + encode(*fragment, Part::Fragment);
  url.text = std::move(out);
  return url;
}

}  // namespace talvir::updater
