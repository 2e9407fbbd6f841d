/*
 * Converts a FeedRecord to and from tagged JSON: an object whose single key names the variant and
 * whose value holds its content, or the bare string "PurgePlain". Reading finds the name's index
 * in kVariants, and content_of uses that index to choose the decoder, which for most variants goes
 * through fields_of and a field table. Writing visits the variant and emits the same names and
 * keys, so a change to one side needs the same change to the other.
 */
#include "chat/feed_record.h"

#include <type_traits>

#include "base/json_read.h"

namespace talvir::chat {
namespace {
using VoidResult = Result<void, JsonError>;

// The position of a name is its case number in content_of, so "AckTxn" at 4 must stay paired with
// case 4.
constexpr std::string_view kVariants[] = {"Msg",    "Status", "Read",      "Ack",
                                          "AckTxn", "Cancel", "PurgePair", "PurgePlain"};
constexpr size_t kPurgePlainIndex = 7;

// A failed read returns before the assignment, so `out` keeps its old value.
template <class Id>
VoidResult id_into(const JsonValue& x, Id& out) {
  TALVIR_TRY(b, detail::read_uuid(x));
  out = Id(b);
  return {};
}

// Reads a variant's fields (an object or an exact-length array).
template <size_t N>
VoidResult fields_of(const JsonValue& content, std::string_view variant, const JsonField (&fields)[N],
                     JsonFieldFn read) {
  // Checked before record() so that the error names the full variant, for instance "struct variant
  // FeedRecord::Status" when the content is a number.
  if (!content.is_object() && !content.is_array()) {
    std::string expected = "struct variant FeedRecord::";
    expected += variant;
    return err(kStoredReader.invalid_type(content, expected));
  }
  JsonRecordSpec spec{variant, fields};
  return kStoredReader.record(content, spec, read);
}

constexpr JsonField kIdPair[] = {{"id"}, {"pair_lo"}, {"pair_hi"}};
constexpr JsonField kStatusFields[] = {{"id"}, {"pair_lo"}, {"pair_hi"}, {"status"}};
constexpr JsonField kPair[] = {{"pair_lo"}, {"pair_hi"}};
constexpr JsonField kAckTxnFields[] = {{"sender"}, {"txn"}};

// T must have id, pair_lo and pair_hi; the callback's index follows kIdPair, so 2 is pair_hi.
template <class T>
Result<FeedRecord, JsonError> id_pair_record(const JsonValue& c, std::string_view name) {
  T t;
  TALVIR_TRY_VOID(fields_of(c, name, kIdPair, [&](size_t i, const JsonValue& x) -> VoidResult {
    if (i == 0) return id_into(x, t.id);
    if (i == 1) return id_into(x, t.pair_lo);
    return id_into(x, t.pair_hi);
  }));
  return FeedRecord(std::move(t));
}

template <class T>
Result<FeedRecord, JsonError> pair_record(const JsonValue& c, std::string_view name) {
  T t;
  TALVIR_TRY_VOID(fields_of(c, name, kPair, [&](size_t i, const JsonValue& x) -> VoidResult {
    return i == 0 ? id_into(x, t.pair_lo) : id_into(x, t.pair_hi);
  }));
  return FeedRecord(std::move(t));
}

Result<FeedRecord, JsonError> content_of(size_t variant, const JsonValue& c) {
  switch (variant) {
    case 0: {
      // The value under "Msg" is the row itself, with no field layer between, matching the writer,
      // which calls write_persisted_row right after the key.
      TALVIR_TRY(row, read_persisted_row(c));
      return FeedRecord(feed::Msg{std::move(row)});
    }
    case 1: {
      feed::Status s;
      TALVIR_TRY_VOID(fields_of(c, "Status", kStatusFields, [&](size_t i, const JsonValue& x) -> VoidResult {
        if (i == 0) return id_into(x, s.id);
        if (i == 1) return id_into(x, s.pair_lo);
        if (i == 2) return id_into(x, s.pair_hi);
        // The code is not checked here beyond being a u8.
        TALVIR_TRY(code, kStoredReader.u8(x));
        s.status = code;
        return {};
      }));
      return FeedRecord(s);
    }
    case 2: return pair_record<feed::Read>(c, "Read");
    case 3: return id_pair_record<feed::Ack>(c, "Ack");
    case 4: {
      feed::AckTxn a;
      TALVIR_TRY_VOID(fields_of(c, "AckTxn", kAckTxnFields, [&](size_t i, const JsonValue& x) -> VoidResult {
        if (i == 0) return id_into(x, a.sender);
        TALVIR_TRY(t, kStoredReader.u64(x));
        a.txn = t;
        return {};
      }));
      return FeedRecord(a);
    }
    case 5: return id_pair_record<feed::Cancel>(c, "Cancel");
    case 6: return pair_record<feed::PurgePair>(c, "PurgePair");
    // Index 7, reached from the object form: {"PurgePlain":null} is accepted and any other content
    // refused.
    default:
      if (!c.is_null()) return err(kStoredReader.invalid_type(c, "unit variant FeedRecord::PurgePlain"));
      return FeedRecord(feed::PurgePlain{});
  }
}

void write_pair(JsonWriter& w, const ParticipantId& lo, const ParticipantId& hi) {
  w.field("pair_lo", lo.to_uuid_text()).field("pair_hi", hi.to_uuid_text());
}

}  // namespace

Result<FeedRecord, JsonError> read_feed_record(const JsonValue& v) {
  if (v.is_string()) {
    TALVIR_TRY(index, json_variant_index(v.as_string(), kVariants));
    // A bare name suits only the variant without fields: "Ack" alone is an error, "PurgePlain" a
    // record.
    if (index != kPurgePlainIndex) {
      std::string expected = "struct variant FeedRecord::";
      expected += kVariants[index];
      return err(kStoredReader.invalid_type(v, expected));
    }
    return FeedRecord(feed::PurgePlain{});
  }
  if (v.is_object()) {
    auto members = v.members_in_text_order();
    // Neither {} nor an object naming two variants is a record: there must be exactly one name to
    // decode by.
    if (members.size() != 1) return err(kStoredReader.invalid_value_text("map", "map with a single key", v));
    TALVIR_TRY(index, json_variant_index(members[0].key, kVariants));
    return content_of(index, members[0].value);
  }
  return err(kStoredReader.invalid_type(v, "enum FeedRecord"));
}

Result<FeedRecord, JsonError> read_feed_record_json(ByteView bytes) {
  TALVIR_TRY(v, parse_json(bytes));
  return read_feed_record(v);
}

std::string write_feed_record_json(const FeedRecord& r) {
  JsonWriter w(128);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Without fields there is no object to open; the bare string is the form read_feed_record
        // takes in its first branch.
        if constexpr (std::is_same_v<T, feed::PurgePlain>) {
          w.value("PurgePlain");
        } else {
          w.begin_object();
          if constexpr (std::is_same_v<T, feed::Msg>) {
            w.key("Msg");
            write_persisted_row(w, x.row);
          } else if constexpr (std::is_same_v<T, feed::Status>) {
            w.key("Status").begin_object();
            w.field("id", x.id.to_uuid_text());
            write_pair(w, x.pair_lo, x.pair_hi);
            w.field("status", x.status);
            w.end_object();
          } else if constexpr (std::is_same_v<T, feed::Read>) {
            w.key("Read").begin_object();
            write_pair(w, x.pair_lo, x.pair_hi);
            w.end_object();
          } else if constexpr (std::is_same_v<T, feed::Ack> || std::is_same_v<T, feed::Cancel>) {
            // Ack and Cancel share one layout, as they share id_pair_record for reading; only the
            // key differs.
            w.key(std::is_same_v<T, feed::Ack> ? "Ack" : "Cancel").begin_object();
            w.field("id", x.id.to_uuid_text());
            write_pair(w, x.pair_lo, x.pair_hi);
            w.end_object();
          } else if constexpr (std::is_same_v<T, feed::AckTxn>) {
            w.key("AckTxn").begin_object();
            w.field("sender", x.sender.to_uuid_text()).field("txn", x.txn);
            w.end_object();
          } else {
            // A new alternative without a branch of its own stops the build here instead of being
            // written as PurgePair.
            static_assert(std::is_same_v<T, feed::PurgePair>);
            w.key("PurgePair").begin_object();
            write_pair(w, x.pair_lo, x.pair_hi);
            w.end_object();
          }
          w.end_object();
        }
      },
      r);
  return w.take();
}

}  // namespace talvir::chat
