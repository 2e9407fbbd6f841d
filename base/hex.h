#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace talvir {

std::string hex_encode(ByteView b);                         // lower case, two digits per byte
void hex_append(std::string& out, ByteView b);              // the same, after what `out` holds
std::optional<Bytes> hex_decode(std::string_view s);        // either case; odd length refused
std::string base64_encode(ByteView b);                      // standard alphabet, padded
std::string base64url_encode(ByteView b);                   // URL alphabet, unpadded
std::optional<Bytes> base64_decode(std::string_view s);     // standard, padding required
std::optional<Bytes> base64url_decode(std::string_view s);  // URL alphabet, padding optional

}  // namespace talvir
