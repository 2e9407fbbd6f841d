#pragma once
// The rule every downloaded update passes before it is kept or installed:
// a minisign signature by the configured key, whose trusted comment names
// the version the feed announced.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "updater/error.h"

namespace talvir::updater {

Result<void, UpdaterError> check_update_signature(ByteView data, std::string_view release_signature,
                                                  std::string_view pubkey, std::string_view announced_version,
                                                  bool require_signed_version);

// Strict base64 to UTF-8 text: BadBase64 with the decoder's text, or
// SignatureNotText carrying the input as it was.
Result<std::string, UpdaterError> base64_to_text(std::string_view text);

// The first TAB-separated field of the comment that starts with "version:",
// without that prefix.
std::optional<std::string_view> signed_version_field(std::string_view trusted_comment);

// Leading "v"s dropped, then equal as semantic versions (build metadata
// counts); texts that do not parse match only byte for byte.
bool signed_version_matches(std::string_view signed_value, std::string_view announced);

}  // namespace talvir::updater
