/*
 * Pins edge cases of the text helpers with literal inputs: wrong lengths, mixed line endings and
 * the largest number accepted.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace talvir {
namespace text_test {

TEST(Text, HexOfLength) {
  EXPECT_TRUE(is_hex_of_length("0aF9", 4));
  EXPECT_FALSE(is_hex_of_length("0aF9", 3));
  // The length is right here, so only the "g" can cause the refusal.
  EXPECT_FALSE(is_hex_of_length("0ag9", 4));
}

TEST(Text, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n"), (V{"a"}));
  // Each newline ends an empty line, and no third line follows the last one.
  EXPECT_EQ(split_lines("\n\n"), (V{"", ""}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, ParseDecimalU64) {
  // The rows cover both sides of the 64-bit limit and show that one leading "+" is the only extra
  // character accepted.
  struct Case {
    std::string_view in;
    std::optional<uint64_t> out;
  } cases[] = {{"0", 0},
               {"+7", 7},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"++1", std::nullopt},
               {"-1", std::nullopt},
               {" 1", std::nullopt},
               {"1.5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.in), c.out) << c.in;
}

}  // namespace text_test
}  // namespace talvir
