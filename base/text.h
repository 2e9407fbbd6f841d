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

}  // namespace talvir
