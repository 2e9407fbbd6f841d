#include "base/text.h"

#include <gtest/gtest.h>

namespace talvir {
namespace {

TEST(Text, HexOfLength) {
  EXPECT_TRUE(is_hex_of_length("0aF9", 4));
  EXPECT_FALSE(is_hex_of_length("0aF9", 3));
  EXPECT_FALSE(is_hex_of_length("0ag9", 4));
}

TEST(Text, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\r\nb\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(split_lines("\n\n"), (V{"", ""}));
  EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace talvir
