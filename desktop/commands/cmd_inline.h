#pragma once
// The small commands: translations, the re-entry lock, connection switches,
// the call overlay, the camera stop, the official site, zoom and readers.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/command.h"

namespace talvir::desktop {

inline constexpr std::string_view kOfficialSiteUrl = "https://talvir.app";

// The link for a section of the official site in the language `tag`, or none
// for an unknown section, a version with another section than "releases", or
// a version that is not three runs of digits.
std::optional<std::string> official_site_link(std::string_view section, const std::optional<std::string>& version,
                                              std::string_view tag);

// The 21 texts of the call overlay, as one JSON object.
std::string call_texts_json();

void register_inline_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
