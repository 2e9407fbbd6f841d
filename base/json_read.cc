/*
 * Turns parsed JSON values into typed C++ values, or into a JsonError whose text says what was
 * found and what was expected. A reader checks the kind of the value first and stops at the first
 * failure. The composite readers walk an array or object and pass each accepted element to a
 * callback with its field index; the callback usually calls back into the scalar readers. The
 * dialect is the reader's only state: it selects member order, the treatment of repeats, the
 * wording for null and surplus elements, and whether at() adds a position.
 */
#include "base/json_read.h"

#include <limits>

namespace talvir {

namespace {

// Which fields of a record have been met; no allocation for small records.
class SeenSet {
 public:
  // Leaves big_ empty for up to 64 fields, and that emptiness is what test() and set() go by: 64
  // fields fit bits 0 to 63 of bits_, while 65 fields switch to the vector.
  explicit SeenSet(size_t n) {
    if (n > 64) big_.assign(n, false);
  }
  // The index must be below the n given to the constructor. fields() ensures this by skipping
  // unknown keys first, which also keeps the shift under the 64-bit width of bits_.
  bool test(size_t i) const { return big_.empty() ? (bits_ >> i) & 1 : big_[i]; }
  void set(size_t i) {
    // The shifted one is 64 bits wide because a plain int could not reach fields 32 to 63.
    if (big_.empty())
      bits_ |= uint64_t{1} << i;
    else
      big_[i] = true;
  }

 private:
  uint64_t bits_ = 0;
  std::vector<bool> big_;
};

// An unknown key gives fields.size(), an index no real field has, and callers must test for it
// before using the result. Names compare byte for byte, so "Gid" does not match "gid".
size_t field_index(std::span<const JsonField> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == key) return i;
  return fields.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Expected texts

std::string json_expect_struct(std::string_view name) {
  std::string s = "struct ";
  s += name;
  return s;
}

std::string json_expect_struct_len(std::string_view name, size_t n) {
  std::string s = json_expect_struct(name);
  s += " with ";
  s += std::to_string(n);
  // Only 1 takes the singular; 0 gives "with 0 elements".
  s += n == 1 ? " element" : " elements";
  return s;
}

std::string json_expect_array_len(size_t n) { return "an array of length " + std::to_string(n); }

std::string json_expect_tuple(size_t n) { return "a tuple of size " + std::to_string(n); }

// An empty list gives an empty text, so json_unknown_variant words that case itself instead of
// calling this.
std::string json_expect_one_of(std::span<const std::string_view> names) {
  std::string s;
  auto quoted = [&](std::string_view n) {
    s += '`';
    s += n;
    s += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    s += " or ";
    quoted(names[1]);
  } else if (!names.empty()) {
    s += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      quoted(names[i]);
    }
  }
  return s;
}

// The result is the position in names, so reordering a name table changes what callers receive.
// The error has no position yet; the reader methods pass it through at() with the value they were
// reading.
Result<size_t, JsonError> json_variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return err(json_unknown_variant(name, names));
}

JsonError json_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += name;
  // The backquote opened before the name is closed at the start of either branch.
  if (names.empty()) {
    m += "`, there are no variants";
  } else {
    m += "`, expected ";
    m += json_expect_one_of(names);
  }
  return JsonError{std::move(m)};
}

// ---------------------------------------------------------------------------
// Found texts and errors

std::string JsonReader::found(const JsonValue& v) const {
  switch (v.kind()) {
    case JsonKind::Null: return dialect_ == JsonDialect::Page ? "null" : "unit value";
    case JsonKind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Integer:
      // Negative numbers print through the signed view and the rest through the unsigned one, so
      // 18446744073709551615 is not shown as -1.
      return "integer `" + (v.is_negative() ? std::to_string(v.as_i64()) : std::to_string(v.as_u64())) + "`";
    case JsonKind::Float: return "floating point `" + format_float_plain(v.as_double()) + "`";
    case JsonKind::String: return "string " + debug_quote(v.as_string());
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  // Reached only if the kind is none of the enumerators above.
  return "value";
}

// Page errors pass through unchanged; Stored errors get the line and column of v, replacing what e
// held. The choice of v therefore decides where an error points.
JsonError JsonReader::at(JsonError e, const JsonValue& v) const {
  if (dialect_ == JsonDialect::Stored) {
    e.line = v.line();
    e.column = v.column();
  }
  return e;
}

JsonError JsonReader::invalid_type(const JsonValue& v, std::string_view expected) const {
  std::string m = "invalid type: ";
  m += found(v);
  m += ", expected ";
  m += expected;
  return at(JsonError{std::move(m)}, v);
}

// Takes the found text ready-made, for callers that word it themselves; invalid_value() derives it
// from the value and comes here.
JsonError JsonReader::invalid_value_text(std::string_view found_text, std::string_view expected,
                                         const JsonValue& where) const {
  std::string m = "invalid value: ";
  m += found_text;
  m += ", expected ";
  m += expected;
  return at(JsonError{std::move(m)}, where);
}

JsonError JsonReader::invalid_value(const JsonValue& v, std::string_view expected) const {
  return invalid_value_text(found(v), expected, v);
}

JsonError JsonReader::invalid_length(size_t n, std::string_view expected, const JsonValue& where) const {
  std::string m = "invalid length ";
  m += std::to_string(n);
  m += ", expected ";
  m += expected;
  return at(JsonError{std::move(m)}, where);
}

JsonError JsonReader::missing_field(std::string_view name, const JsonValue& where) const {
  std::string m = "missing field `";
  m += name;
  m += '`';
  return at(JsonError{std::move(m)}, where);
}

// Points at the repeated key, not at its value, so this sets the position from the member instead
// of going through at().
JsonError JsonReader::duplicate_field(const JsonMember& member) const {
  JsonError e{"duplicate field `" + member.key + "`"};
  if (dialect_ == JsonDialect::Stored) {
    e.line = member.key_line;
    e.column = member.key_column;
  }
  return e;
}

JsonError JsonReader::unknown_variant(std::string_view name, std::span<const std::string_view> names,
                                      const JsonValue& where) const {
  return at(json_unknown_variant(name, names), where);
}

// Page reports the total length: three elements where two were read give "invalid length 3".
// Stored points at the first surplus element, items[read], and falls back to the array itself if
// there is none.
JsonError JsonReader::too_many_elements(const JsonValue& array, size_t read) const {
  if (dialect_ == JsonDialect::Page) return invalid_length(array.items().size(), "fewer elements in array", array);
  const auto& items = array.items();
  return at(JsonError{"trailing characters"}, read < items.size() ? items[read] : array);
}

// ---------------------------------------------------------------------------
// Scalars

Result<uint64_t, JsonError> JsonReader::unsigned_int(const JsonValue& v, uint64_t max, std::string_view name) const {
  if (!v.is_integer()) return err(invalid_type(v, name));
  // The sign is tested before as_u64() is used, so a negative number is refused without being
  // viewed as unsigned. For u8, 255 passes, while 256 and -1 are invalid values.
  if (v.is_negative() || v.as_u64() > max) return err(invalid_value(v, name));
  return v.as_u64();
}

Result<uint8_t, JsonError> JsonReader::u8(const JsonValue& v) const {
  // The limit passed here is what makes the narrowing cast below lossless; the other widths follow
  // the same pattern.
  TALVIR_TRY(x, unsigned_int(v, std::numeric_limits<uint8_t>::max(), "u8"));
  return static_cast<uint8_t>(x);
}
Result<uint16_t, JsonError> JsonReader::u16(const JsonValue& v) const {
  TALVIR_TRY(x, unsigned_int(v, std::numeric_limits<uint16_t>::max(), "u16"));
  return static_cast<uint16_t>(x);
}
Result<uint32_t, JsonError> JsonReader::u32(const JsonValue& v) const {
  TALVIR_TRY(x, unsigned_int(v, std::numeric_limits<uint32_t>::max(), "u32"));
  return static_cast<uint32_t>(x);
}
Result<uint64_t, JsonError> JsonReader::u64(const JsonValue& v) const {
  return unsigned_int(v, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<bool, JsonError> JsonReader::boolean(const JsonValue& v) const {
  if (!v.is_bool()) return err(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string, JsonError> JsonReader::string(const JsonValue& v) const {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.as_string();
}

Result<Bytes, JsonError> JsonReader::bytes(const JsonValue& v) const {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  Bytes out;
  out.reserve(v.items().size());
  for (const JsonValue& item : v.items()) {
    // A bad element ends the whole read with that element's own error, and the bytes gathered so
    // far are dropped.
    TALVIR_TRY(b, u8(item));
    out.push_back(b);
  }
  return out;
}

// Writes into out as it goes, so after a failure the front of out may already be overwritten;
// callers should use it only on success.
Result<void, JsonError> JsonReader::fixed_bytes(const JsonValue& v, std::span<uint8_t> out) const {
  auto each = [&](size_t i, const JsonValue& item) -> Result<void, JsonError> {
    TALVIR_TRY(b, u8(item));
    out[i] = b;
    return {};
  };
  const size_t n = out.size();
  if (!v.is_array()) return err(invalid_type(v, json_expect_array_len(n)));
  const auto& items = v.items();
  // Elements are read before the length is judged, so a bad byte wins over a wrong count. With n =
  // 16, fifteen elements of which the last is 300 report the 300, not the length. The double bound
  // keeps both out and items in range.
  for (size_t i = 0; i < n && i < items.size(); ++i) TALVIR_TRY_VOID(each(i, items[i]));
  if (items.size() < n) return err(invalid_length(items.size(), json_expect_array_len(n), v));
  if (items.size() > n) return err(too_many_elements(v, n));
  return {};
}

Result<std::optional<std::string>, JsonError> JsonReader::optional_string(const JsonValue* v) const {
  return optional(v, [this](const JsonValue& x) { return string(x); });
}
Result<std::optional<uint64_t>, JsonError> JsonReader::optional_u64(const JsonValue* v) const {
  return optional(v, [this](const JsonValue& x) { return u64(x); });
}
Result<std::optional<uint32_t>, JsonError> JsonReader::optional_u32(const JsonValue* v) const {
  return optional(v, [this](const JsonValue& x) { return u32(x); });
}
// An empty array is a present value with no bytes, which stays distinct from none.
Result<std::optional<Bytes>, JsonError> JsonReader::optional_bytes(const JsonValue* v) const {
  return optional(v, [this](const JsonValue& x) { return bytes(x); });
}

// Uses the same order as fixed_bytes: the first n elements are read, then a short or long array is
// refused. The callback may thus have stored values even though the tuple fails.
Result<void, JsonError> JsonReader::tuple(const JsonValue& v, size_t n, JsonFieldFn read) const {
  if (!v.is_array()) return err(invalid_type(v, json_expect_tuple(n)));
  const auto& items = v.items();
  for (size_t i = 0; i < n && i < items.size(); ++i) TALVIR_TRY_VOID(read(i, items[i]));
  if (items.size() < n) return err(invalid_length(items.size(), json_expect_tuple(n), v));
  if (items.size() > n) return err(too_many_elements(v, n));
  return {};
}

// ---------------------------------------------------------------------------
// Enumerations

Result<size_t, JsonError> JsonReader::variant_name(const JsonValue& v, std::span<const std::string_view> names) const {
  if (v.is_string()) {
    auto r = json_variant_index(v.as_string(), names);
    // The name lookup knows no position, so it is added here from the whole value.
    if (!r.ok()) return err(at(r.error(), v));
    return *r;
  }
  if (v.is_object()) {
    // The Stored dialect counts members as written: a repeated key is a
    // second member there.
    size_t count = dialect_ == JsonDialect::Page ? v.object_size() : v.members_in_text_order().size();
    // This check must come before begin() is dereferenced below, since an empty object has no
    // first member.
    if (count != 1) return err(invalid_value_text("map", "map with a single key", v));
    const JsonMember& m = *v.members().begin();
    auto r = json_variant_index(m.key, names);
    if (!r.ok()) return err(at(r.error(), v));
    // The name is resolved first, so an unknown key is reported even if its value is not null.
    // Here the error points at the inner value.
    if (!m.value.is_null()) return err(invalid_type(m.value, "unit"));
    return *r;
  }
  return err(invalid_type(v, "string or map"));
}

Result<size_t, JsonError> JsonReader::enumeration(const JsonValue& v, std::span<const std::string_view> names) const {
  return variant_name(v, names);
}

// ---------------------------------------------------------------------------
// Records

Result<void, JsonError> JsonReader::fields(const JsonValue& v, std::span<const JsonField> fields,
                                           JsonFieldFn read) const {
  SeenSet seen(fields.size());
  if (dialect_ == JsonDialect::Page) {
    for (const JsonMember& m : v.members()) {
      size_t i = field_index(fields, m.key);
      // Unknown keys are skipped without reading their value, and in the Stored dialect they may
      // repeat.
      if (i == fields.size()) continue;
      TALVIR_TRY_VOID(read(i, m.value));
      seen.set(i);
    }
  } else {
    for (const JsonMember& m : v.members_in_text_order()) {
      size_t i = field_index(fields, m.key);
      if (i == fields.size()) continue;
      // The test comes before the read, so a repeat is refused even if its value equals the first
      // or is itself faulty.
      if (seen.test(i)) return err(duplicate_field(m));
      TALVIR_TRY_VOID(read(i, m.value));
      seen.set(i);
    }
  }
  // Runs only after all present members were read, so a faulty member is reported before a missing
  // one. The scan goes in declaration order. For an absent Optional or Defaulted field the
  // callback is not called, so the target keeps what the caller put there.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen.test(i) && fields[i].presence == JsonPresence::Required) return err(missing_field(fields[i].name, v));
  }
  return {};
}

Result<void, JsonError> JsonReader::record(const JsonValue& v, const JsonRecordSpec& spec, JsonFieldFn read) const {
  if (v.is_object()) return fields(v, spec.fields, read);
  if (!v.is_array()) return err(invalid_type(v, json_expect_struct(spec.name)));
  const auto& items = v.items();
  const size_t n = spec.fields.size();
  for (size_t i = 0; i < n; ++i) {
    if (i < items.size()) {
      TALVIR_TRY_VOID(read(i, items[i]));
    } else if (spec.fields[i].presence != JsonPresence::Defaulted) {
      return err(invalid_length(items.size(), json_expect_struct_len(spec.name, n), v));
    }
  }
  // Checked last, so a fault in the first n elements is reported before the surplus.
  if (items.size() > n) return err(too_many_elements(v, n));
  return {};
}

// ---------------------------------------------------------------------------
// Adjacently tagged enumerations

Result<JsonReader::Tagged, JsonError> JsonReader::resolve_tagged(const JsonValue& v, const JsonTaggedSpec& spec) const {
  std::string expecting = "adjacently tagged enum ";
  expecting += spec.name;
  if (v.is_object()) {
    if (dialect_ == JsonDialect::Stored) {
      bool tag_seen = false, content_seen = false;
      // Only the tag and content keys are checked for repeats, and before the tag is resolved, so
      // a repeat wins over an unknown variant name. Other keys are ignored.
      for (const JsonMember& m : v.members_in_text_order()) {
        bool* seen = m.key == spec.tag ? &tag_seen : m.key == spec.content ? &content_seen : nullptr;
        if (!seen) continue;
        if (*seen) return err(duplicate_field(m));
        *seen = true;
      }
    }
    const JsonValue* tag = v.find(spec.tag);
    if (!tag) return err(missing_field(spec.tag, v));
    TALVIR_TRY(index, variant_name(*tag, spec.variants));
    // The content may be nullptr here; unit_variant and struct_variant decide whether that is
    // allowed. The pointer refers into v, which must outlive its use.
    return Tagged{index, v.find(spec.content), false};
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.empty()) return err(invalid_length(0, expecting, v));
    // The array form takes a plain string as identifier; the single-key object accepted for a tag
    // is refused here.
    if (!items[0].is_string()) return err(invalid_type(items[0], "variant identifier"));
    auto r = json_variant_index(items[0].as_string(), spec.variants);
    if (!r.ok()) return err(at(r.error(), items[0]));
    // The name is resolved before this length check, so a lone unknown name reports the unknown
    // variant, not the length.
    if (items.size() < 2) return err(invalid_length(1, expecting, v));
    // Surplus elements are only noted; adjacently_tagged reads the content first and refuses them
    // afterwards.
    return Tagged{*r, &items[1], items.size() > 2};
  }
  return err(invalid_type(v, expecting));
}

Result<void, JsonError> JsonReader::unit_variant(const JsonValue* content, const JsonTaggedSpec& spec,
                                                 size_t variant) const {
  if (content == nullptr || content->is_null()) return {};
  std::string expected = "unit variant ";
  expected += spec.name;
  expected += "::";
  // The variant must be an index from resolve_tagged for this same spec, as it is not
  // range-checked.
  expected += spec.variants[variant];
  return err(invalid_type(*content, expected));
}

Result<void, JsonError> JsonReader::struct_variant(const JsonValue* content, const JsonTaggedSpec& spec, size_t variant,
                                                   std::span<const JsonField> fields, JsonFieldFn read) const {
  // There is no value to take a position from, so the error is built directly. A null content is
  // present and falls to the kind check below instead.
  if (content == nullptr) return err(JsonError{"missing field `" + std::string(spec.content) + "`"});
  if (!content->is_object()) {
    std::string expected = "struct variant ";
    expected += spec.name;
    expected += "::";
    expected += spec.variants[variant];
    return err(invalid_type(*content, expected));
  }
  // The parameter named fields hides the method, hence the explicit this.
  return this->fields(*content, fields, read);
}

}  // namespace talvir
