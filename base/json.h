#pragma once
// JSON documents for every record exchanged with the page or stored by the
// core: a parsed value that keeps integers apart from floating point and
// remembers where each value stood in the text, the parse entry, and a
// compact writer that keeps keys in the order the caller writes them.
//
// Readers of typed records live in base/json_read.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir {

// One failure of parsing or reading. `message` is the stable text; the
// position (1-based line, column of the last byte read, 0 when unknown) is
// extra context for stored records.
struct JsonError {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;

  // The message, followed by " at line {} column {}" when a position is known.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

enum class JsonKind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct JsonMember;

// A parsed JSON value. Numbers written with a fraction or an exponent, and
// integers beyond the 64-bit range, are Float; all others are Integer.
// Objects keep every member in text order (repeats included); the document
// view (`find`, `members`) holds each key once, the last repeat winning, in
// ascending byte order of keys.
class JsonValue {
 public:
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue integer(uint64_t u);
  static JsonValue integer(int64_t i);
  static JsonValue floating(double d);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items);
  // Members in text order; repeated keys are allowed (the last one counts).
  static JsonValue object(std::vector<JsonMember> members);

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::Null; }
  bool is_bool() const { return kind_ == JsonKind::Bool; }
  bool is_integer() const { return kind_ == JsonKind::Integer; }
  bool is_float() const { return kind_ == JsonKind::Float; }
  bool is_string() const { return kind_ == JsonKind::String; }
  bool is_array() const { return kind_ == JsonKind::Array; }
  bool is_object() const { return kind_ == JsonKind::Object; }

  // Accessors; calling one on the wrong kind is a programming error (fatal).
  bool as_bool() const;
  // Integers: negative ones are read with as_i64, the others with as_u64.
  bool is_negative() const { return kind_ == JsonKind::Integer && negative_; }
  uint64_t as_u64() const;
  int64_t as_i64() const;
  double as_double() const;
  const std::string& as_string() const;
  const std::vector<JsonValue>& items() const;

  // Document view of an object.
  class MemberRange;
  size_t object_size() const;                         // distinct keys
  const JsonValue* find(std::string_view key) const;  // last repeat wins
  MemberRange members() const;                        // ascending key order
  // Every member as written, repeats included.
  std::span<const JsonMember> members_in_text_order() const;

  // Where the value ended in the parsed text (0 for built values).
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }

 private:
  friend class JsonDocumentBuilder;
  void index_members();
  void check(JsonKind k) const;

  JsonKind kind_ = JsonKind::Null;
  bool negative_ = false;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double d;
  } num_{.u = 0};
  std::string str_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
  std::vector<uint32_t> order_;  // indices into members_, ascending keys
};

struct JsonMember {
  std::string key;
  JsonValue value;
  // Where the key ended in the parsed text (0 for built values).
  uint32_t key_line = 0;
  uint32_t key_column = 0;
};

class JsonValue::MemberRange {
 public:
  class iterator {
   public:
    using value_type = JsonMember;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const JsonValue* v, const uint32_t* p) : v_(v), p_(p) {}
    const JsonMember& operator*() const { return v_->members_[*p_]; }
    const JsonMember* operator->() const { return &v_->members_[*p_]; }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    const JsonValue* v_ = nullptr;
    const uint32_t* p_ = nullptr;
  };
  explicit MemberRange(const JsonValue* v) : v_(v) {}
  iterator begin() const { return {v_, v_->order_.data()}; }
  iterator end() const { return {v_, v_->order_.data() + v_->order_.size()}; }
  size_t size() const { return v_->order_.size(); }

 private:
  const JsonValue* v_;
};

inline JsonValue::MemberRange JsonValue::members() const {
  check(JsonKind::Object);
  return MemberRange(this);
}

inline constexpr size_t kJsonMaxDepth = 128;

// Parses exactly one JSON value; only whitespace may follow it ("trailing
// characters" otherwise). Nesting deeper than `max_depth` arrays and objects
// fails with "recursion limit exceeded"; empty input with "EOF while parsing
// a value"; a number too large for a double with "number out of range".
// Strings are always valid UTF-8. Errors carry the position.
Result<JsonValue, JsonError> parse_json(std::string_view text, size_t max_depth = kJsonMaxDepth);
Result<JsonValue, JsonError> parse_json(ByteView bytes, size_t max_depth = kJsonMaxDepth);

// Compact JSON writer: no whitespace, keys in the order written, strings
// escaped as JSON requires. Text that is not valid UTF-8 is written with each
// ill-formed sequence replaced by U+FFFD, so the output is always valid JSON
// in valid UTF-8. Non-finite doubles are written as null.
//
//   JsonWriter w;
//   w.begin_object();
//   w.field("gid", ...); w.key("list"); w.begin_array(); ... w.end_array();
//   w.end_object();
//   std::string out = w.take();
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& value(std::nullptr_t) { return null(); }
  JsonWriter& value(bool b);
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) JsonWriter& value(T v) {
    if constexpr (std::is_signed_v<T>)
      return write_i64(static_cast<int64_t>(v));
    else
      return write_u64(static_cast<uint64_t>(v));
  }
  JsonWriter& value(double d);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    if (!v) return null();
    return value(*v);
  }
  // A parsed value, objects in the document view (keys ascending, once each).
  JsonWriter& value(const JsonValue& v);
  // Ids and byte strings: an array of decimal integers, one per byte.
  JsonWriter& bytes(ByteView b);
  JsonWriter& optional_bytes(const std::optional<Bytes>& b) {
    if (!b) return null();
    return bytes(*b);
  }

  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  JsonWriter& bytes_field(std::string_view k, ByteView b) {
    key(k);
    return bytes(b);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void clear() {
    out_.clear();
    first_ = true;
    after_key_ = false;
  }

 private:
  void separate();
  JsonWriter& write_u64(uint64_t v);
  JsonWriter& write_i64(int64_t v);
  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

// The value as compact JSON (see JsonWriter::value(const JsonValue&)).
std::string write_json(const JsonValue& v);

// Appends `s` as a quoted JSON string (ill-formed UTF-8 replaced by U+FFFD).
void append_json_string(std::string& out, std::string_view s);
// The length of the run from `p` that a JSON string holds as it stands:
// printable ASCII but the quote and the backslash.
size_t json_plain_run(const unsigned char* p, const unsigned char* end);

// Number texts as the readers' messages show them: the shortest decimal that
// reads back as the same double, never in exponent form, with ".0" added
// when it has no fraction ("5.0", "100.0", "0.0001"). Non-finite values give
// "inf", "-inf" or "NaN".
std::string format_float_plain(double d);

// A text as a debug rendering shows it: between double quotes, with \" \\ \n
// \r \t \0 escaped and other control and invisible format characters as
// \u{hex}. Ill-formed UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code
// points beyond U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The text with each ill-formed sequence replaced by U+FFFD, as the writer
// stores it.
std::string utf8_lossy(std::string_view s);

// Decodes one code point at p; on an ill-formed sequence returns -1 and
// advances over its maximal valid prefix (at least one byte).
int32_t decode_utf8(const unsigned char*& p, const unsigned char* end);
// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace talvir
