#pragma once
// The core's persisted state as one JSON record with its entry records. Ids
// and bytes are arrays of integers; writers keep declaration order and write
// absent values as null; readers take the object or the array form and skip
// keys they do not know. Each record's fields are listed once, in
// records.cc, and that list drives its writer, reader and keys.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/result.h"

namespace talvir::core::snapshot {

using Id16 = std::array<uint8_t, 16>;

struct EntityRecordDto {
  uint8_t kind = 0;
  uint8_t my_role = 0;
  uint8_t size_limit = 0;
  std::optional<std::string> name;
  uint8_t lifetime = 5;
  uint8_t status = 0;
  bool operator==(const EntityRecordDto&) const = default;
};
struct DraftDto {
  GroupId gid;
  uint8_t slot = 0;
  std::string text;
  bool operator==(const DraftDto&) const = default;
};
struct PriorityComposeDto {
  GroupId gid;
  std::vector<ParticipantId> recipients;
  std::string text;
  bool operator==(const PriorityComposeDto&) const = default;
};
struct BlockEntryDto {
  GroupId gid;
  ParticipantId pid;
  bool plain = false;
  bool priority = false;
  bool for_me = false;
  bool for_all = false;
  std::optional<uint64_t> expires_at;
  bool operator==(const BlockEntryDto&) const = default;
};
struct MonitorEventDto {
  GroupId gid;
  ParticipantId sender;
  ParticipantId recipient;
  uint64_t txn = 0;
  uint64_t recorded_at = 0;
  bool operator==(const MonitorEventDto&) const = default;
};
struct PendingTerminationDto {
  GroupId gid;
  std::vector<std::string> recipients;
  Bytes envelope;
  bool operator==(const PendingTerminationDto&) const = default;
};
struct PendingRevocationDto {
  std::string handle;
  Bytes public_key;
  Bytes signature;
  uint64_t not_before = 0;
  std::optional<GroupId> wait_for_absent_gid;
  uint8_t kind = 0;
  Bytes capability;
  bool operator==(const PendingRevocationDto&) const = default;
};
struct NicknameDto {
  GroupId gid;
  ParticipantId pid;
  std::optional<std::string> value;
  uint64_t revision = 0;
  bool operator==(const NicknameDto&) const = default;
};
struct AvatarDto {
  GroupId gid;
  ParticipantId pid;
  Bytes bytes;
  uint64_t revision = 1;
  bool operator==(const AvatarDto&) const = default;
};
struct MetaLwwDto {
  GroupId gid;
  uint64_t version = 0;
  uint64_t updated_unix = 0;
  bool dirty = false;
  bool operator==(const MetaLwwDto&) const = default;
};
struct ReentryConfigDto {
  bool enabled = false;
  uint8_t start_clicks = 0;
  Bytes numbers;
  uint8_t end_clicks = 0;
  bool operator==(const ReentryConfigDto&) const = default;
};

inline constexpr uint16_t kSnapshotVersion = 4;

struct BridgeStateSnapshot {
  uint16_t version = kSnapshotVersion;
  std::vector<std::pair<GroupId, EntityRecordDto>> entities;
  std::vector<GroupId> ordered;
  std::optional<GroupId> active;
  std::vector<std::pair<GroupId, uint64_t>> expires_at;
  std::optional<std::pair<GroupId, uint8_t>> open_dialog;
  uint8_t join_kind = 0;
  uint8_t locale = 0;
  bool delete_key_enabled = false;
  bool consent_given = false;
  std::vector<DraftDto> drafts;
  std::vector<PriorityComposeDto> priority_compose;
  std::vector<BlockEntryDto> blocks;
  std::vector<MonitorEventDto> monitor;
  std::vector<std::pair<Id16, Id16>> source_map;
  uint64_t txn_seq = 0;
  std::vector<PendingTerminationDto> pending_termination;
  std::vector<PendingTerminationDto> pending_membership_outbox;
  std::vector<PendingRevocationDto> pending_mailbox_revocations;
  std::vector<NicknameDto> nicknames;
  std::vector<AvatarDto> avatars;
  std::vector<MetaLwwDto> meta_lww;
  bool screen_protection_disabled = false;
  uint8_t screen = 0;
  std::optional<uint8_t> previous_screen;
  std::optional<ReentryConfigDto> reentry;
  // Each group's chat log as far as it is committed (its `committed`); none
  // in a store from before it was kept.
  std::vector<std::pair<GroupId, uint64_t>> chat_committed;
  bool operator==(const BridgeStateSnapshot&) const = default;
};

std::string write_bridge_snapshot_json(const BridgeStateSnapshot& s);
Result<BridgeStateSnapshot, JsonError> read_bridge_snapshot_json(std::string_view text);

// Entry readers, exposed for the tests of each record's rules.
Result<EntityRecordDto, JsonError> read_entity_record(std::string_view text);
Result<DraftDto, JsonError> read_draft(std::string_view text);
Result<PriorityComposeDto, JsonError> read_priority_compose(std::string_view text);
Result<BlockEntryDto, JsonError> read_block_entry(std::string_view text);
Result<PendingRevocationDto, JsonError> read_pending_revocation(std::string_view text);
Result<AvatarDto, JsonError> read_avatar(std::string_view text);
Result<ReentryConfigDto, JsonError> read_reentry_config(std::string_view text);
std::string write_entity_record(const EntityRecordDto& r);
std::string write_avatar(const AvatarDto& r);

}  // namespace talvir::core::snapshot
