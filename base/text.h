#pragma once
// Small text helpers for line-based records.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvir {

// Exactly `len` hex digits, either case.
bool is_hex_of_length(std::string_view s, size_t len);
// Lines at "\n"; a "\r" before the "\n" is dropped and a final "\n" does not
// start an empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// ASCII digits after at most one "+", as HTTP header numbers are written;
// none when empty, with anything else, or above 2^64 - 1.
std::optional<uint64_t> parse_decimal_u64(std::string_view v);
// Without the ASCII white space (" \t\r\n\f\v") at either end.
std::string_view trim_ascii_space(std::string_view s);
// Equal but for the case of ASCII letters, as header names compare.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace talvir
