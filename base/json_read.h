#pragma once
// Typed readers over parsed JSON values, with the stable refusal texts every
// record reader shares:
//   "missing field `{}`", "duplicate field `{}`",
//   "invalid type: {}, expected {}", "invalid value: {}, expected {}",
//   "invalid length {}, expected {}", "unknown variant `{}`, expected {}".
//
// Two dialects:
//  - Page: records from the page. An object holds each key once (the last
//    repeat wins) and its members are visited in ascending byte order of
//    keys, so the order in the page's text never changes a result; null is
//    found as "null"; extra array elements give
//    "invalid length {n}, expected fewer elements in array". No positions.
//  - Stored: records the core stores. Members are visited in text order; a
//    known key met twice is "duplicate field `{}`"; null is found as
//    "unit value"; extra array elements give "trailing characters"; errors
//    carry the position of the value where reading stopped.
//
// A record reader is thin code on top: declare its fields once and read each
// field's value in a callback, e.g.
//
//   constexpr JsonField kFields[] = {{"path"}, {"display_name", JsonPresence::Optional}};
//   constexpr JsonRecordSpec kSpec{"OutgoingAttachmentDTO", kFields};
//   Attachment a;
//   TALVIR_TRY_VOID(r.record(v, kSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
//     if (i == 0) { TALVIR_TRY(s, r.string(x)); a.path = std::move(s); }
//     else { TALVIR_TRY(s, r.optional_string(&x)); a.display_name = std::move(s); }
//     return {};
//   }));
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/result.h"

namespace talvir {

enum class JsonDialect : uint8_t { Page, Stored };

// How a field is settled when its member is absent: Required fails with
// "missing field `{}`", Optional reads as none (null), Defaulted keeps the
// default the caller put in the target before reading.
enum class JsonPresence : uint8_t { Required, Optional, Defaulted };
// Short for the field tables; here once, since a copy in each file collides
// once files are compiled together in batches.
inline constexpr JsonPresence kDefaulted = JsonPresence::Defaulted;

struct JsonField {
  std::string_view name;
  JsonPresence presence = JsonPresence::Required;
};

// A named record ("struct {name}" in messages) with its fields in
// declaration order, which is also the order of its array form.
struct JsonRecordSpec {
  std::string_view name;
  std::span<const JsonField> fields;
};

// An adjacently tagged enumeration: an object {"<tag>": name, "<content>":
// fields}, or the array [name, content].
struct JsonTaggedSpec {
  std::string_view name;                       // the enumeration's type name
  std::span<const std::string_view> variants;  // declaration order
  std::string_view tag = "type";
  std::string_view content = "value";
};

// A non-owning callback: reads the value of field `index` (declaration order).
class JsonFieldFn {
 public:
  // The callable must outlive the call it is passed to (a lambda written in
  // the call's argument list does).
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, JsonFieldFn>) JsonFieldFn(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, size_t i, const JsonValue& v) -> Result<void, JsonError> {
          return (*static_cast<std::remove_reference_t<F>*>(o))(i, v);
        }) {}
  Result<void, JsonError> operator()(size_t i, const JsonValue& v) const { return call_(obj_, i, v); }

 private:
  void* obj_;
  Result<void, JsonError> (*call_)(void*, size_t, const JsonValue&);
};

// Expected texts shared by records.
std::string json_expect_struct(std::string_view name);                // "struct X"
std::string json_expect_struct_len(std::string_view name, size_t n);  // "struct X with N elements"
std::string json_expect_array_len(size_t n);                          // "an array of length N"
std::string json_expect_tuple(size_t n);                              // "a tuple of size N"
// The list of an unknown-variant message: "one of `a`, `b`, `c`"; one name
// alone is "`a`", two are "`a` or `b`".
std::string json_expect_one_of(std::span<const std::string_view> names);

// The name as a variant of `names`, or "unknown variant `{}`, expected {}".
Result<size_t, JsonError> json_variant_index(std::string_view name, std::span<const std::string_view> names);
JsonError json_unknown_variant(std::string_view name, std::span<const std::string_view> names);

class JsonReader {
 public:
  explicit constexpr JsonReader(JsonDialect d) : dialect_(d) {}
  static constexpr JsonReader page() { return JsonReader(JsonDialect::Page); }
  static constexpr JsonReader stored() { return JsonReader(JsonDialect::Stored); }
  JsonDialect dialect() const { return dialect_; }

  // ---- found texts and errors (positioned at `at` in the Stored dialect) ----
  // "null"/"unit value", "boolean `true`", "integer `-1`",
  // "floating point `5.0`", "string \"..\"", "sequence", "map".
  std::string found(const JsonValue& v) const;
  JsonError invalid_type(const JsonValue& v, std::string_view expected) const;
  JsonError invalid_value(const JsonValue& v, std::string_view expected) const;
  JsonError invalid_value_text(std::string_view found, std::string_view expected, const JsonValue& at) const;
  JsonError invalid_length(size_t n, std::string_view expected, const JsonValue& at) const;
  JsonError missing_field(std::string_view name, const JsonValue& at) const;
  JsonError duplicate_field(const JsonMember& m) const;
  JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names, const JsonValue& at) const;
  // An array with elements beyond the `read` ones taken from it.
  JsonError too_many_elements(const JsonValue& array, size_t read) const;
  JsonError at(JsonError e, const JsonValue& v) const;

  // ---- scalars ----
  // An integer 0..max; negative or above: invalid value; float or another
  // kind: invalid type. `name` is the expected text ("u8").
  Result<uint64_t, JsonError> unsigned_int(const JsonValue& v, uint64_t max, std::string_view name) const;
  Result<uint8_t, JsonError> u8(const JsonValue& v) const;
  Result<uint16_t, JsonError> u16(const JsonValue& v) const;
  Result<uint32_t, JsonError> u32(const JsonValue& v) const;
  Result<uint64_t, JsonError> u64(const JsonValue& v) const;
  Result<bool, JsonError> boolean(const JsonValue& v) const;        // "a boolean"
  Result<std::string, JsonError> string(const JsonValue& v) const;  // "a string"
  // Byte string: an array of u8 of any length ("a sequence").
  Result<Bytes, JsonError> bytes(const JsonValue& v) const;
  // Exactly N bytes: an array of N u8 ("an array of length N").
  template <size_t N>
  Result<std::array<uint8_t, N>, JsonError> byte_array(const JsonValue& v) const {
    std::array<uint8_t, N> out{};
    TALVIR_TRY_VOID(fixed_bytes(v, std::span<uint8_t>(out)));
    return out;
  }
  Result<void, JsonError> fixed_bytes(const JsonValue& v, std::span<uint8_t> out) const;

  // ---- optional values: absent (nullptr) or null is none ----
  template <class F>
  auto optional(const JsonValue* v, F&& read) const
      -> Result<std::optional<typename std::invoke_result_t<F, const JsonValue&>::value_type>, JsonError> {
    using T = typename std::invoke_result_t<F, const JsonValue&>::value_type;
    if (v == nullptr || v->is_null()) return std::optional<T>();
    TALVIR_TRY(x, read(*v));
    return std::optional<T>(std::move(x));
  }
  Result<std::optional<std::string>, JsonError> optional_string(const JsonValue* v) const;
  Result<std::optional<uint64_t>, JsonError> optional_u64(const JsonValue* v) const;
  Result<std::optional<uint32_t>, JsonError> optional_u32(const JsonValue* v) const;
  Result<std::optional<Bytes>, JsonError> optional_bytes(const JsonValue* v) const;

  // ---- lists and tuples ----
  // An array of any length ("a sequence"), each element read by `read`.
  template <class F>
  auto sequence(const JsonValue& v, F&& read) const
      -> Result<std::vector<typename std::invoke_result_t<F, const JsonValue&>::value_type>, JsonError> {
    using T = typename std::invoke_result_t<F, const JsonValue&>::value_type;
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const JsonValue& item : v.items()) {
      TALVIR_TRY(x, read(item));
      out.push_back(std::move(x));
    }
    return out;
  }
  // An array of exactly `n` elements ("a tuple of size N"); `read(i, value)`.
  Result<void, JsonError> tuple(const JsonValue& v, size_t n, JsonFieldFn read) const;
  template <class FA, class FB>
  auto pair(const JsonValue& v, FA&& read_a, FB&& read_b) const
      -> Result<std::pair<typename std::invoke_result_t<FA, const JsonValue&>::value_type,
                          typename std::invoke_result_t<FB, const JsonValue&>::value_type>,
                JsonError> {
    using A = typename std::invoke_result_t<FA, const JsonValue&>::value_type;
    using B = typename std::invoke_result_t<FB, const JsonValue&>::value_type;
    std::optional<A> a;
    std::optional<B> b;
    auto each = [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
      if (i == 0) {
        TALVIR_TRY(va, read_a(x));
        a.emplace(std::move(va));
      } else {
        TALVIR_TRY(vb, read_b(x));
        b.emplace(std::move(vb));
      }
      return {};
    };
    TALVIR_TRY_VOID(tuple(v, 2, each));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }

  // ---- enumerations ----
  // A string naming a value, or an object of one member whose key names a
  // value and whose value is null. Returns the declaration index.
  Result<size_t, JsonError> enumeration(const JsonValue& v, std::span<const std::string_view> names) const;

  // ---- records ----
  // The members of an object read as the fields of `fields` (unknown keys
  // skipped; the first failing field ends the reading; then the first
  // required field without a member is "missing field `{}`").
  // Precondition: v is an object.
  Result<void, JsonError> fields(const JsonValue& v, std::span<const JsonField> fields, JsonFieldFn read) const;
  // A record in object form (as `fields`) or array form (values in
  // declaration order; a short array is
  // "invalid length {n}, expected struct X with N elements" unless the
  // missing members are all Defaulted). Another kind is
  // "invalid type: {}, expected struct X".
  Result<void, JsonError> record(const JsonValue& v, const JsonRecordSpec& spec, JsonFieldFn read) const;

  // ---- adjacently tagged enumerations ----
  // Resolves the variant and hands its content (nullptr when absent) to
  // `read(variant_index, content)`, which builds the result; use
  // unit_variant / struct_variant there. Refusals: "missing field `type`",
  // the variant identifier's own refusals, "invalid length {}, expected
  // adjacently tagged enum X", "invalid length {}, expected fewer elements
  // in array" and "invalid type: {}, expected adjacently tagged enum X".
  template <class F>
  auto adjacently_tagged(const JsonValue& v, const JsonTaggedSpec& spec, F&& read) const
      -> Result<typename std::invoke_result_t<F, size_t, const JsonValue*>::value_type, JsonError> {
    using T = typename std::invoke_result_t<F, size_t, const JsonValue*>::value_type;
    TALVIR_TRY(tagged, resolve_tagged(v, spec));
    TALVIR_TRY(out, read(tagged.variant, tagged.content));
    if (tagged.extra) return err(too_many_elements(v, 2));
    return T(std::move(out));
  }
  // Content of a variant without fields: absent or null, else
  // "invalid type: {}, expected unit variant X::Name".
  Result<void, JsonError> unit_variant(const JsonValue* content, const JsonTaggedSpec& spec, size_t variant) const;
  // Content of a variant with named fields: an object read as `fields`.
  // Absent: "missing field `value`"; another kind (an array included):
  // "invalid type: {}, expected struct variant X::Name".
  Result<void, JsonError> struct_variant(const JsonValue* content, const JsonTaggedSpec& spec, size_t variant,
                                         std::span<const JsonField> fields, JsonFieldFn read) const;

 private:
  struct Tagged {
    size_t variant = 0;
    const JsonValue* content = nullptr;
    bool extra = false;  // an array form with more than two elements
  };
  Result<Tagged, JsonError> resolve_tagged(const JsonValue& v, const JsonTaggedSpec& spec) const;
  Result<size_t, JsonError> variant_name(const JsonValue& v, std::span<const std::string_view> names) const;
  JsonDialect dialect_;
};

// The reader of stored records, shared by the files that read them: one
// definition, where a copy in each file collides once files are compiled
// together in batches.
inline constexpr JsonReader kStoredReader = JsonReader::stored();

}  // namespace talvir
