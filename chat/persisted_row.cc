/*
 * Writes PersistedRow values as JSON, singly or as an array, and reads them back.
 * read_persisted_rows applies read_persisted_row to each element, which sends each member by its
 * index in kRowFields to a typed read; ids pass through read_uuid and parse_any_uuid to become 16
 * bytes. The names in write_persisted_row must match kRowFields, and the switch in
 * read_persisted_row must follow its order.
 */
#include "chat/persisted_row.h"

namespace talvir::chat {
namespace {
using VoidResult = Result<void, JsonError>;

// Gives 0 to 15, or -1 for any other character, which parse_plain32 must test before it combines
// two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters make one byte, the high half first: "3f" gives 3 << 4 | 15, which is 63. The
// length check keeps s[2 * i + 1] within the text.
std::optional<std::array<uint8_t, 16>> parse_plain32(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> parse_hyphenated(std::string_view s) {
  // The size is tested first, so the four index reads stay in range. 36 is 32 digits plus the
  // hyphens that split them 8-4-4-4-12.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string digits;
  digits.reserve(32);
  // Drops just the four hyphens already checked. One anywhere else is copied and then refused by
  // parse_plain32 as a non-digit.
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) digits += s[i];
  return parse_plain32(digits);
}

template <class Id>
VoidResult read_id_into(const JsonValue& x, Id& out) {
  TALVIR_TRY(b, detail::read_uuid(x));
  out = Id(b);
  return {};
}

// Turns a typed read into the VoidResult the record callback returns. On an error the target keeps
// its former value.
template <class T>
VoidResult assign(Result<T, JsonError> r, T& out) {
  if (!r.ok()) return err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

// received_at_unix is Optional: absent in an object it is no time, but in the
// array form it must stand (as a number or null). attachments may be left out
// in both forms.
constexpr JsonField kRowFields[] = {
    {"id"},           {"group_id"},
    {"pair_lo"},      {"pair_hi"},
    {"sender"},       {"client_txn_id"},
    {"kind"},         {"text"},
    {"sent_at_unix"}, {"received_at_unix", JsonPresence::Optional},
    {"status"},       {"is_read"},
    {"acknowledged"}, {"attachments", JsonPresence::Defaulted},
};
// A field's place in kRowFields is its case number in read_persisted_row, from 0 for "id" to 13
// for "attachments"; a reordering must change both.
constexpr JsonRecordSpec kRowSpec{"PersistedRow", kRowFields};

}  // namespace

// The accepted forms have lengths 32, 36, 38 and 45, so the length alone picks the branch. The
// "urn:uuid:" prefix is matched in lower case only, though the hex digits may be of either case.
std::optional<std::array<uint8_t, 16>> parse_any_uuid(std::string_view s) {
  if (s.size() == 32) return parse_plain32(s);
  if (s.size() == 36) return parse_hyphenated(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return parse_hyphenated(s.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == kUrn.size() + 36 && s.substr(0, kUrn.size()) == kUrn) return parse_hyphenated(s.substr(kUrn.size()));
  return std::nullopt;
}

namespace detail {
Result<std::array<uint8_t, 16>, JsonError> read_uuid(const JsonValue& v) {
  // A value that is not a string is reported as a wrong type, and a string that does not parse as
  // a wrong value.
  if (!v.is_string()) return err(kStoredReader.invalid_type(v, "UUID parsable string"));
  auto b = parse_any_uuid(v.as_string());
  if (!b) return err(kStoredReader.invalid_value(v, "UUID parsable string"));
  return *b;
}
}  // namespace detail

// Writes one complete object, so the same code serves a lone row and an array element. kind and
// status go out as their numeric codes, and attachments is written even when empty.
void write_persisted_row(JsonWriter& w, const PersistedRow& r) {
  w.begin_object();
  w.field("id", r.id.to_uuid_text()).field("group_id", r.group_id.to_uuid_text());
  w.field("pair_lo", r.pair_lo.to_uuid_text()).field("pair_hi", r.pair_hi.to_uuid_text());
  w.field("sender", r.sender.to_uuid_text()).field("client_txn_id", r.client_txn_id);
  w.field("kind", r.kind).field("text", r.text).field("sent_at_unix", r.sent_at_unix);
  w.field("received_at_unix", r.received_at_unix).field("status", r.status);
  w.field("is_read", r.is_read).field("acknowledged", r.acknowledged);
  w.key("attachments").begin_array();
  for (const auto& a : r.attachments) write_attachment_ref(w, a);
  w.end_array();
  w.end_object();
}

std::string persisted_row_json(const PersistedRow& r) {
  JsonWriter w(256 + r.text.size());
  write_persisted_row(w, r);
  return w.take();
}

// No rows gives an empty array, not empty text.
std::string persisted_rows_json(const std::vector<PersistedRow>& rows) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) write_persisted_row(w, r);
  w.end_array();
  return w.take();
}

Result<PersistedRow, JsonError> read_persisted_row(const JsonValue& v) {
  PersistedRow r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kRowSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_id_into(x, r.id);
      case 1: return read_id_into(x, r.group_id);
      case 2: return read_id_into(x, r.pair_lo);
      case 3: return read_id_into(x, r.pair_hi);
      case 4: return read_id_into(x, r.sender);
      case 5: return assign(kStoredReader.u64(x), r.client_txn_id);
      case 6: return assign(kStoredReader.u8(x), r.kind);
      case 7: return assign(kStoredReader.string(x), r.text);
      case 8: return assign(kStoredReader.u64(x), r.sent_at_unix);
      case 9: return assign(kStoredReader.optional_u64(&x), r.received_at_unix);
      case 10: return assign(kStoredReader.u8(x), r.status);
      case 11: return assign(kStoredReader.boolean(x), r.is_read);
      case 12: return assign(kStoredReader.boolean(x), r.acknowledged);
      // Index 13, attachments. A field added to kRowFields without its own case would also arrive
      // here.
      default: return assign(kStoredReader.sequence(x, read_attachment_ref), r.attachments);
    }
  }));
  return r;
}

Result<std::vector<PersistedRow>, JsonError> read_persisted_rows(const JsonValue& v) {
  return kStoredReader.sequence(v, read_persisted_row);
}

}  // namespace talvir::chat
