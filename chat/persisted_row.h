#pragma once
// The stored form of one chat row: inside a log's "Msg" records, as the unit
// compaction writes, and as an element of a legacy feed's array. Ids are
// UUID text; kind and status are stored codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_read.h"
#include "chat/attachment_ref.h"

namespace talvir::chat {

struct PersistedRow {
  MessageId id;
  GroupId group_id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  ParticipantId sender;
  uint64_t client_txn_id = 0;
  uint8_t kind = 0;  // stored code: 1 priority, anything else plain
  std::string text;
  uint64_t sent_at_unix = 0;
  std::optional<uint64_t> received_at_unix;
  uint8_t status = 0;  // stored code (status_code / status_from_code)
  bool is_read = false;
  bool acknowledged = false;
  std::vector<AttachmentRef> attachments;
  bool operator==(const PersistedRow&) const = default;
};

void write_persisted_row(JsonWriter& w, const PersistedRow& r);
std::string persisted_row_json(const PersistedRow& r);
// An object (keys in any order, unknown ones skipped) or an array of 13 or 14
// values.
Result<PersistedRow, JsonError> read_persisted_row(const JsonValue& v);
// The legacy feed's plaintext: an array of rows; one bad row refuses all.
Result<std::vector<PersistedRow>, JsonError> read_persisted_rows(const JsonValue& v);
std::string persisted_rows_json(const std::vector<PersistedRow>& rows);

// Every standard UUID text form: 36 characters hyphenated, 32 digits, the
// hyphenated form in braces, or after "urn:uuid:"; digits of either case.
std::optional<std::array<uint8_t, 16>> parse_any_uuid(std::string_view s);

namespace detail {
// A 16-byte id written as UUID text, read from any UUID text form.
Result<std::array<uint8_t, 16>, JsonError> read_uuid(const JsonValue& v);
}  // namespace detail

}  // namespace talvir::chat
