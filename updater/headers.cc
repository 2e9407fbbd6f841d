/*
 * Checks caller-given request headers before they are built, and sets one in a list so that its
 * name occurs once.
 */
#include "updater/headers.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace talvir::updater {
namespace {

bool token_char(char c) {
  // The cast matters: isalnum is undefined for negative char values.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool header_name_ok(std::string_view name) {
  // The empty test is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), token_char);
}

bool header_value_text_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // CR and LF are refused, so a value cannot start another header line. An empty value passes.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

Result<http::HttpHeader, UpdaterError> checked_header(std::string_view name, std::string_view value,
                                                      UpdaterErrorKind name_kind, UpdaterErrorKind value_kind) {
  if (!header_name_ok(name)) return err(UpdaterError::of(name_kind, "invalid HTTP header name"));
  if (!header_value_text_ok(value)) return err(UpdaterError::of(value_kind, "failed to parse header value"));
  return http::HttpHeader{std::string(name), std::string(value)};
}

void set_header(HeaderMap& map, http::HttpHeader h) {
  std::erase_if(map, [&](const http::HttpHeader& x) { return ascii_iequal(x.name, h.name); });
  map.push_back(std::move(h));
}

}  // namespace talvir::updater
