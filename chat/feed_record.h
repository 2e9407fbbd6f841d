#pragma once
// One journaled change of a group's chat history, as the store records it and
// as the group's log keeps it (one sealed frame per record).
#include <cstdint>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/json.h"
#include "chat/persisted_row.h"

namespace talvir::chat {

namespace feed {
struct Msg {
  PersistedRow row;
  bool operator==(const Msg&) const = default;
};
struct Status {
  MessageId id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  uint8_t status = 0;  // stored code
  bool operator==(const Status&) const = default;
};
struct Read {
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  bool operator==(const Read&) const = default;
};
struct Ack {
  MessageId id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  bool operator==(const Ack&) const = default;
};
struct AckTxn {
  ParticipantId sender;
  uint64_t txn = 0;
  bool operator==(const AckTxn&) const = default;
};
struct Cancel {
  MessageId id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  bool operator==(const Cancel&) const = default;
};
struct PurgePair {
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  bool operator==(const PurgePair&) const = default;
};
// Never written by this version; still replayed.
struct PurgePlain {
  bool operator==(const PurgePlain&) const = default;
};
}  // namespace feed

// Alternatives in declaration order.
using FeedRecord = std::variant<feed::Msg, feed::Status, feed::Read, feed::Ack, feed::AckTxn, feed::Cancel,
                                feed::PurgePair, feed::PurgePlain>;

std::string write_feed_record_json(const FeedRecord& r);
Result<FeedRecord, JsonError> read_feed_record_json(ByteView bytes);
Result<FeedRecord, JsonError> read_feed_record(const JsonValue& v);

}  // namespace talvir::chat
