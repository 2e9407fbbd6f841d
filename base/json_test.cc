/*
 * Pins down the behaviour of the JSON parser, the JSON writer, and the float, quoting and UTF-8
 * helpers beside them. Parser cases go through two helpers that turn a result into a plain value
 * or an error text, so the tests can compare directly. Writer output is compared byte for byte and
 * in several tests parsed again, so both directions must agree on number kinds, escapes and key
 * order. The tests share no state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace talvir {
namespace json_test {

// A failed parse is recorded without ending the test, and the caller gets a default JsonValue.
// Checks after it still run, so the first reported failure is the one to read.
JsonValue parse_ok(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : JsonValue();
}

std::string parse_fail(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().to_string();
}

// An integer literal stays Integer only while it fits: up to 2^64-1 above zero and down to -2^63
// below. One step past either end becomes Float, as does any fraction or exponent, even when the
// value is whole. is_negative() is expected to be false for "-0" and also for the Float read from
// -9223372036854775809.
TEST(JsonParse, IntegersAndFloatsAreToldApart) {
  struct Case {
    const char* text;
    JsonKind kind;
    bool negative;
  } cases[] = {
      {"5", JsonKind::Integer, false},
      {"0", JsonKind::Integer, false},
      {"-0", JsonKind::Integer, false},
      {"-1", JsonKind::Integer, true},
      {"18446744073709551615", JsonKind::Integer, false},
      {"-9223372036854775808", JsonKind::Integer, true},
      {"5.0", JsonKind::Float, false},
      {"1e2", JsonKind::Float, false},
      {"1E+2", JsonKind::Float, false},
      {"18446744073709551616", JsonKind::Float, false},
      {"-9223372036854775809", JsonKind::Float, false},
  };
  for (const auto& c : cases) {
    JsonValue v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.is_negative(), c.negative) << c.text;
  }
  EXPECT_EQ(parse_ok("18446744073709551615").as_u64(), UINT64_MAX);
  EXPECT_EQ(parse_ok("-9223372036854775808").as_i64(), INT64_MIN);
  EXPECT_EQ(parse_ok("1e2").as_double(), 100.0);
  // 2^64 is a power of two, so a double holds it exactly and plain equality is sound.
  EXPECT_EQ(parse_ok("18446744073709551616").as_double(), 18446744073709551616.0);
}

// The text holds six members but five distinct keys. members_in_text_order() keeps both "a"
// entries, while object_size(), find() and members() see only the later one, with value 6.
TEST(JsonParse, RepeatedKeyLastWinsAndKeysAscend) {
  JsonValue v = parse_ok(R"({"b":1,"a":2,"\u00e9":3,"B":4,"aa":5,"a":6})");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.object_size(), 5u);
  EXPECT_EQ(v.members_in_text_order().size(), 6u);
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->as_u64(), 6u);
  EXPECT_EQ(v.find("c"), nullptr);
  std::string keys;
  for (const JsonMember& m : v.members()) keys += m.key + ",";
  EXPECT_EQ(keys, "B,a,aa,b,\xC3\xA9,");  // byte order: upper case before lower, UTF-8 last
}

TEST(JsonParse, KeyOrderInTextDoesNotChangeTheDocument) {
  JsonValue a = parse_ok(R"({"type":"X","value":{"p":1,"q":[1,2]},"z":null})");
  JsonValue b = parse_ok(R"({"z":null,"value":{"q":[1,2],"p":1},"type":"X"})");
  EXPECT_EQ(write_json(a), write_json(b));
  EXPECT_EQ(write_json(a), R"({"type":"X","value":{"p":1,"q":[1,2]},"z":null})");
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nested(128)).ok());
  // The default limit is 128 levels, and the error points at the bracket that exceeds it: the
  // 129th character.
  EXPECT_EQ(parse_fail(nested(129)), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1";
  objects += std::string(129, '}');
  // Objects count against the same limit as arrays. The message field carries no position, unlike
  // to_string().
  EXPECT_EQ(parse_json(objects).error().message, "recursion limit exceeded");
  // Hostile depth neither overflows the stack nor takes long.
  EXPECT_EQ(parse_json(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
  // The second argument replaces the default limit and is inclusive: 10 levels pass and 11 fail.
  EXPECT_TRUE(parse_json(nested(10), 10).ok());
  EXPECT_FALSE(parse_json(nested(11), 10).ok());
}

TEST(JsonParse, SyntaxErrorsHaveClearTexts) {
  struct Case {
    const char* text;
    const char* message;  // exact where the text is ours, else a prefix
    bool exact;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", true},
      {" \n ", "EOF while parsing a value at line 2 column 1", true},
      {"[1] x", "trailing characters at line 1 column 5", true},
      {"{} {}", "trailing characters at line 1 column 4", true},
      {"1\n2", "trailing characters at line 2 column 1", true},
      {"[1,2,]", "trailing comma", false},
      {"{\"a\":1 , }", "trailing comma", false},
      {"[1,}", "syntax error", false},
      {"1e400", "number out of range", false},
      {"[-1e999]", "number out of range", false},
      {"[1 2]", "syntax error", false},
      {"{\"a\" 1}", "syntax error", false},
      {"tru", "syntax error", false},
      {"\"abc", "syntax error", false},
      {"\"\\x\"", "syntax error", false},
      {"\"\xFF\"", "syntax error", false},
      {"\"\xC0\x80\"", "syntax error", false},
      {"\"\\ud800\"", "syntax error", false},
      {"\"a\x01\"", "syntax error", false},
      {"[01]", "syntax error", false},
      {"{1:2}", "syntax error", false},
      {"/*c*/1", "syntax error", false},
      {"NaN", "syntax error", false},
  };
  for (const auto& c : cases) {
    // For inexact rows, rfind with start 0 can match only at the beginning, so it acts as a prefix
    // test.
    std::string m = parse_fail(c.text);
    if (c.exact) {
      EXPECT_EQ(m, c.message) << c.text;
    } else
      EXPECT_EQ(m.rfind(c.message, 0), 0u) << c.text << " gave " << m;
    EXPECT_NE(m.find(" at line "), std::string::npos) << m;
  }
}

TEST(JsonParse, StringsAreDecodedAndValid) {
  JsonValue v = parse_ok(R"(["a\"b\\c\/\n\u0000\u00e9\ud83d\ude00", ""])");
  // The explicit length is needed because the decoded text contains a NUL, at which a plain
  // literal would be cut. The 14 bytes are eight single ones, two for U+00E9 and four for the
  // surrogate pair, which joins into one character.
  EXPECT_EQ(v.items()[0].as_string(), std::string("a\"b\\c/\n\0\xC3\xA9\xF0\x9F\x98\x80", 14));
  EXPECT_EQ(v.items()[1].as_string(), "");
  EXPECT_TRUE(is_valid_utf8(v.items()[0].as_string()));
}

// Positions are 1-based and name the last character of a value or key, not its first. In the
// second line, "x" opens at column 8 and closes at column 10, so 10 is expected; an array or
// object reports its closing bracket.
TEST(JsonParse, ValuesRememberWhereTheyEnded) {
  JsonValue v = parse_ok("{\n  \"a\": \"x\",\n  \"b\": [12, true]\n}");
  EXPECT_EQ(v.find("a")->line(), 2u);
  EXPECT_EQ(v.find("a")->column(), 10u);
  const JsonValue& b = *v.find("b");
  EXPECT_EQ(b.items()[0].line(), 3u);
  EXPECT_EQ(b.items()[0].column(), 10u);
  EXPECT_EQ(b.items()[1].column(), 16u);
  EXPECT_EQ(b.column(), 17u);
  EXPECT_EQ(v.line(), 4u);
  EXPECT_EQ(v.column(), 1u);
  EXPECT_EQ(v.members_in_text_order()[1].key_line, 3u);
  EXPECT_EQ(v.members_in_text_order()[1].key_column, 5u);
  EXPECT_EQ(parse_ok("7").column(), 1u);
}

// The digits are the fewest that read back as the same double, padded with zeros instead of an
// exponent. Thus 2^64 prints as 18446744073709552000.0, not its exact digits. A finite whole
// number keeps ".0", and negative zero keeps its sign.
TEST(JsonFloatText, ShortestRoundTripWithoutExponent) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {1e21, "1000000000000000000000.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {INFINITY, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_plain(c.d), c.text);
  // 1e300 has 301 digits before the point, and ".0" adds two characters.
  EXPECT_EQ(format_float_plain(1e300).size(), 301u + 2u);
  EXPECT_EQ(format_float_plain(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(JsonDebugQuote, EscapesLikeADebugRendering) {
  // The length of 18 keeps the embedded NUL and what follows it. The single quote and U+00E9 stay
  // as they are, but the invisible U+200B is escaped.
  EXPECT_EQ(debug_quote(std::string("a\"b\\c\n\r\t\0'\x1b\x7f \xC3\xA9\xE2\x80\x8B", 18)),
            "\"a\\\"b\\\\c\\n\\r\\t\\0'\\u{1b}\\u{7f} \xC3\xA9\\u{200b}\"");
  EXPECT_EQ(debug_quote("\xFF"), "\"\xEF\xBF\xBD\"");
}

// Unlike write_json, which sorts keys, JsonWriter keeps the order of the calls. An empty optional
// and NaN both become null, and bytes become an array of numbers.
TEST(JsonWriter, KeysInWrittenOrderCompactWithNulls) {
  JsonWriter w;
  std::optional<uint64_t> none;
  std::optional<std::string> name = "n";
  const uint8_t id[] = {0, 1, 255};
  w.begin_object();
  w.field("zeta", 1).field("alpha", none).field("name", name).field("neg", -5).field("flag", false);
  w.bytes_field("id", id);
  w.key("list").begin_array().value(1).begin_object().end_object().begin_array().end_array().null().end_array();
  w.key("inner").begin_object().field("b", true).bytes_field("e", ByteView()).end_object();
  w.field("f", 5.0).field("g", 0.25).field("nan", std::nan(""));
  w.field("u64", UINT64_MAX).field("i64", INT64_MIN);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"zeta":1,"alpha":null,"name":"n","neg":-5,"flag":false,"id":[0,1,255],)"
                     R"("list":[1,{},[],null],"inner":{"b":true,"e":[]},"f":5.0,"g":0.25,"nan":null,)"
                     R"("u64":18446744073709551615,"i64":-9223372036854775808})");
  JsonValue back = parse_ok(w.str());
  // The float 5.0 must be written with its ".0"; a bare 5 would read back as an Integer.
  EXPECT_TRUE(back.find("f")->is_float());
  EXPECT_EQ(back.find("u64")->as_u64(), UINT64_MAX);
}

// Malformed bytes are replaced by U+FFFD, and the count matters: the overlong, surrogate and
// out-of-range rows give one per byte, while the cut-off E2 82 gives one for both bytes, being a
// valid start. The "a\xFF" literal is split before "b" because b would be read as another hex
// digit.
TEST(JsonWriter, EscapesAndAlwaysWritesValidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
      {"x\xE2\x82", "\"x\xEF\xBF\xBD\""},                                            // truncated at the end
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(out));
    auto back = parse_json(out);
    ASSERT_TRUE(back.ok()) << out;
  }
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  // F4 8F BF BF is U+10FFFF, the highest code point, so it must still pass.
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

// The word-at-a-time scans must stop exactly where a byte loop stops: at
// every byte that ends a plain run, wherever it falls in a word, and at a
// word's edge.
TEST(JsonWriter, PlainRunsEndAtTheFirstByteThatNeedsCare) {
  const unsigned char stops[] = {'"', '\\', 0x00, 0x1f, 0x80, 0xc3, 0xff};
  // These sit right beside the stops, where an off-by-one would show: 0x20 follows 0x1f, '!' and
  // '#' surround the quote, '[' and ']' surround the backslash, and 0x7f precedes 0x80.
  const unsigned char goes[] = {0x20, '!', '#', '[', ']', 0x7f};
  for (size_t len = 0; len <= 19; ++len) {
    // When at equals len no stop byte is placed, and the run must cover the whole string.
    for (size_t at = 0; at <= len; ++at) {
      for (unsigned char stop : stops) {
        std::string s(len, 'a');
        for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(goes[i % std::size(goes)]);
        if (at < len) s[at] = static_cast<char>(stop);
        auto* p = reinterpret_cast<const unsigned char*>(s.data());
        ASSERT_EQ(json_plain_run(p, p + s.size()), at) << "length " << len << ", byte " << int(stop) << " at " << at;
        // ASCII but the stop, so the UTF-8 check's own word skip is tried too.
        std::string out;
        append_json_string(out, s);
        // A stop of 0x80 or above stands alone among ASCII bytes, so it can never form a valid
        // sequence.
        EXPECT_EQ(is_valid_utf8(s), stop < 0x80 || at == len) << len << " " << at;
        EXPECT_TRUE(parse_json(out).ok()) << out;
      }
    }
  }
}

// The first pass normalises: keys are sorted, the earlier "a" is dropped with its whole object,
// and 1e2 becomes 100.0. A second pass must then change nothing.
TEST(JsonWriter, ParsedValuesRoundTrip) {
  const char* text = R"({"b":[1,-2,3.5,1e2,"s\u0001",true,false,null,{}],"a":{"y":18446744073709551616,"x":[]},"a":0})";
  std::string once = write_json(parse_ok(text));
  EXPECT_EQ(once, R"({"a":0,"b":[1,-2,3.5,100.0,"s\u0001",true,false,null,{}]})");
  EXPECT_EQ(write_json(parse_ok(once)), once);
}

}  // namespace json_test
}  // namespace talvir
