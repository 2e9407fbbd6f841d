#pragma once
// The durable records of messages in flight and their JSON form: compact
// objects with the fields in a fixed order, byte strings as arrays of
// decimal integers. The reader takes an object (any order, unknown members
// skipped, repeats refused) or an array of the values in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "mls/file_store.h"

namespace talvir::mls {

inline constexpr uint16_t kDurableRecordVersion = 1;

struct OutboundRetry {
  uint8_t attempts = 0;
  bool refresh_used = false;
  uint64_t not_before_millis = 0;
  bool rejected = false;
  bool accepted = false;
  bool require_current_attempt = false;
  bool terminal = false;
  bool operator==(const OutboundRetry&) const = default;
};

// What callers of the engine see of a record; the format version and the
// redo list stay the engine's own. The ids are as stored: a caller checks
// their length where it uses them.
struct IncomingRecord {
  std::string delivery_key;
  Bytes group_id;
  Bytes sender_pid;
  SecretBytes plaintext;
  bool operator==(const IncomingRecord&) const = default;
};

struct DurableIncoming : IncomingRecord {
  uint16_t version = kDurableRecordVersion;
  std::vector<StagedWrite> writes;
  bool operator==(const DurableIncoming&) const = default;
};

using RecipientPair = std::pair<std::string, bool>;

struct OutboundRecord {
  std::string delivery_key;
  Bytes group_id;
  Bytes ciphertext;
  uint64_t sequence = 0;
  uint64_t expires_at = 0;
  Bytes grant;
  std::vector<RecipientPair> recipients;
  OutboundRetry retry;
  bool operator==(const OutboundRecord&) const = default;
};

struct DurableOutbound : OutboundRecord {
  uint16_t version = kDurableRecordVersion;
  std::vector<StagedWrite> writes;
  bool operator==(const DurableOutbound&) const = default;
};

// Each recipient paired with a false flag, in order.
std::vector<RecipientPair> recipient_pairs(const std::vector<std::string>& recipients);

// Exactly 64 characters, each a decimal digit or a-f in either case.
bool is_delivery_key(std::string_view key);

// The compact JSON text; it holds the plaintexts, so it is kept secret.
SecretBytes write_durable_incoming(const DurableIncoming& r);
SecretBytes write_durable_outbound(const DurableOutbound& r);
// The 10-byte form of a delivery state, appended to a record as a frame of its own.
Bytes encode_retry_state(const OutboundRetry& r);
std::optional<OutboundRetry> decode_retry_state(ByteView b);
void write_outbound_retry(JsonWriter& w, const OutboundRetry& r);

// Exactly one JSON value, whitespace around it allowed.
Result<DurableIncoming, JsonError> read_durable_incoming(ByteView text);
Result<DurableOutbound, JsonError> read_durable_outbound(ByteView text);

}  // namespace talvir::mls
