/*
 * Runs the name rule over tables of inputs: accepted ones with their cleaned result, refused ones
 * with just the failing outcome. The size cases lie on both sides of the limits, and the last test
 * pads a name that meets both limits exactly, to show that only the trimmed text is measured.
 */
#include "core/bridge/state/display_name.h"

#include <gtest/gtest.h>

namespace talvir::core::state {
namespace display_name_test {

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct Accepted {
  std::string input;
  std::optional<std::string> cleaned;
};

TEST(DisplayName, Accepted) {
  // Direction controls go before trimming and counting: in the case that starts with U+2067, the
  // spaces they enclosed end up at the edges and are trimmed, and 64 letters plus one such control
  // still pass.
  const Accepted cases[] = {
      {"  Anna  ", "Anna"},
      {"Anna Maria", "Anna Maria"},
      {"    ", std::nullopt},
      {"", std::nullopt},
      {"\t\n Bob \r\n", "Bob"},
      {"\u3000\u00a0Юля\u2003", "Юля"},
      {repeat("Ж", 64), repeat("Ж", 64)},  // 128 bytes
      {repeat("a", 256).substr(0, 64), repeat("a", 64)},
      {" " + repeat("x", 64) + " ", repeat("x", 64)},
      {"😀 ok", "😀 ok"},
      {"Anna\u202Eadmin", "Annaadmin"},
      {"\u2067 Bob\u2069 \u202A\u202B\u202C\u202D\u2066\u2068", "Bob"},
      {"\u202E", std::nullopt},
      {repeat("Ж", 64) + "\u202E", repeat("Ж", 64)},
  };
  for (const auto& c : cases) {
    auto r = validate_display_name(c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(*r, c.cleaned) << c.input;
  }
  auto none = validate_display_name(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(DisplayName, Refused) {
  // The NUL case passes its length, since a plain literal would end at the NUL.
  const std::string cases[] = {
      "a\tb",
      "a\nb",
      std::string("a\0b", 3),
      "a\x7f"
      "b",
      "a\u0085b",  // NEL inside: a control character even though it is white space
      "a\u009fb",
      "a\u0080b",
      repeat("Ж", 65),
      repeat("a", 65),
      repeat("a", 257),
      repeat("😀", 65),   // 260 bytes, 65 characters
      repeat("日", 86),  // 258 bytes, 86 characters
      "\xff\xfe",        // not UTF-8
      "\xc0\xaf",        // overlong
      "\xed\xa0\x80",    // surrogate
      "abc\xe2\x82",     // truncated
  };
  for (const auto& c : cases) EXPECT_FALSE(validate_display_name(c).ok()) << c;
}

TEST(DisplayName, ByteLimitAppliesToTheTrimmedText) {
  // 64 four-byte characters are 256 bytes: at the limit on both counts.
  const std::string at_limit = repeat("😀", 64);
  // The padded text has 262 bytes and 70 characters, over both limits until its six spaces are
  // trimmed.
  auto r = validate_display_name("   " + at_limit + "   ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, at_limit);
}

}  // namespace display_name_test
}  // namespace talvir::core::state
