#pragma once
// Request headers given by a caller: a name must be an HTTP token, a value
// may hold TAB, visible ASCII, blanks and bytes from 0x80 on.
#include <string_view>

#include "base/result.h"
#include "updater/config.h"

namespace talvir::updater {

bool header_name_ok(std::string_view name);
bool header_value_text_ok(std::string_view value);

// The header, or the error of `name_kind` / `value_kind` with the HTTP
// library's text.
Result<http::HttpHeader, UpdaterError> checked_header(std::string_view name, std::string_view value,
                                                      UpdaterErrorKind name_kind, UpdaterErrorKind value_kind);

// Sets `h` in `map`, replacing every value of the same name (any case).
void set_header(HeaderMap& map, http::HttpHeader h);

}  // namespace talvir::updater
