#include "core/bridge/snapshot/records.h"

#include "base/json_read.h"

namespace talvir::core::snapshot {
namespace {

using F = JsonField;
constexpr auto kOpt = JsonPresence::Optional;
using VoidResult = Result<void, JsonError>;

// ---- writers ----
void put_id(JsonWriter& w, ByteView id) { w.bytes(id); }

template <class T>
void put_list(JsonWriter& w, const std::vector<T>& items, void (*put)(JsonWriter&, const T&)) {
  w.begin_array();
  for (const auto& x : items) put(w, x);
  w.end_array();
}

void put_entity(JsonWriter& w, const EntityRecordDto& r) {
  w.begin_object();
  w.field("kind", r.kind).field("my_role", r.my_role).field("size_limit", r.size_limit);
  w.field("name", r.name).field("lifetime", r.lifetime).field("status", r.status);
  w.end_object();
}
void put_draft(JsonWriter& w, const DraftDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view()).field("slot", r.slot).field("text", r.text);
  w.end_object();
}
void put_compose(JsonWriter& w, const PriorityComposeDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view());
  w.key("recipients").begin_array();
  for (auto& p : r.recipients) put_id(w, p.view());
  w.end_array();
  w.field("text", r.text);
  w.end_object();
}
void put_block(JsonWriter& w, const BlockEntryDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view()).bytes_field("pid", r.pid.view());
  w.field("plain", r.plain).field("priority", r.priority).field("for_me", r.for_me);
  w.field("for_all", r.for_all).field("expires_at", r.expires_at);
  w.end_object();
}
void put_monitor(JsonWriter& w, const MonitorEventDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view()).bytes_field("sender", r.sender.view());
  w.bytes_field("recipient", r.recipient.view()).field("txn", r.txn).field("recorded_at", r.recorded_at);
  w.end_object();
}
void put_termination(JsonWriter& w, const PendingTerminationDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view());
  w.key("recipients").begin_array();
  for (auto& s : r.recipients) w.value(s);
  w.end_array();
  w.bytes_field("envelope", r.envelope);
  w.end_object();
}
void put_revocation(JsonWriter& w, const PendingRevocationDto& r) {
  w.begin_object();
  w.field("handle", r.handle).bytes_field("public_key", r.public_key).bytes_field("signature", r.signature);
  w.field("not_before", r.not_before);
  w.key("wait_for_absent_gid");
  if (r.wait_for_absent_gid)
    put_id(w, r.wait_for_absent_gid->view());
  else
    w.null();
  w.field("kind", r.kind).bytes_field("capability", r.capability);
  w.end_object();
}
void put_nickname(JsonWriter& w, const NicknameDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view()).bytes_field("pid", r.pid.view());
  w.field("value", r.value).field("revision", r.revision);
  w.end_object();
}
void put_avatar(JsonWriter& w, const AvatarDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view()).bytes_field("pid", r.pid.view());
  w.bytes_field("bytes", r.bytes).field("revision", r.revision);
  w.end_object();
}
void put_meta(JsonWriter& w, const MetaLwwDto& r) {
  w.begin_object();
  w.bytes_field("gid", r.gid.view()).field("version", r.version).field("updated_unix", r.updated_unix);
  w.field("dirty", r.dirty);
  w.end_object();
}
void put_reentry(JsonWriter& w, const ReentryConfigDto& r) {
  w.begin_object();
  w.field("enabled", r.enabled).field("start_clicks", r.start_clicks).bytes_field("numbers", r.numbers);
  w.field("end_clicks", r.end_clicks);
  w.end_object();
}

// ---- readers ----
template <class Id>
Result<Id, JsonError> read_id(const JsonValue& v) {
  TALVIR_TRY(b, kStoredReader.byte_array<16>(v));
  return Id(b);
}
Result<Id16, JsonError> read_raw_id(const JsonValue& v) { return kStoredReader.byte_array<16>(v); }

template <class T, class Fn>
VoidResult read_into(const JsonValue& v, T& out, Fn&& read) {
  TALVIR_TRY(x, read(v));
  out = std::move(x);
  return {};
}

constexpr F kEntityFields[] = {{"kind"}, {"my_role"}, {"size_limit"}, {"name", kOpt}, {"lifetime"}, {"status"}};
constexpr JsonRecordSpec kEntitySpec{"EntityRecordDto", kEntityFields};
Result<EntityRecordDto, JsonError> entity_of(const JsonValue& v) {
  EntityRecordDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kEntitySpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_into(x, r.kind, [](auto& y) { return kStoredReader.u8(y); });
      case 1: return read_into(x, r.my_role, [](auto& y) { return kStoredReader.u8(y); });
      case 2: return read_into(x, r.size_limit, [](auto& y) { return kStoredReader.u8(y); });
      case 3: return read_into(x, r.name, [](auto& y) { return kStoredReader.optional_string(&y); });
      case 4: return read_into(x, r.lifetime, [](auto& y) { return kStoredReader.u8(y); });
      default: return read_into(x, r.status, [](auto& y) { return kStoredReader.u8(y); });
    }
  }));
  return r;
}

constexpr F kDraftFields[] = {{"gid"}, {"slot"}, {"text"}};
constexpr JsonRecordSpec kDraftSpec{"DraftDto", kDraftFields};
Result<DraftDto, JsonError> draft_of(const JsonValue& v) {
  DraftDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kDraftSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    if (i == 0) return read_into(x, r.gid, read_id<GroupId>);
    if (i == 1) return read_into(x, r.slot, [](auto& y) { return kStoredReader.u8(y); });
    return read_into(x, r.text, [](auto& y) { return kStoredReader.string(y); });
  }));
  return r;
}

constexpr F kComposeFields[] = {{"gid"}, {"recipients", kDefaulted}, {"text"}};
constexpr JsonRecordSpec kComposeSpec{"PriorityComposeDto", kComposeFields};
Result<PriorityComposeDto, JsonError> compose_of(const JsonValue& v) {
  PriorityComposeDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kComposeSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    if (i == 0) return read_into(x, r.gid, read_id<GroupId>);
    if (i == 1)
      return read_into(x, r.recipients, [](auto& y) { return kStoredReader.sequence(y, read_id<ParticipantId>); });
    return read_into(x, r.text, [](auto& y) { return kStoredReader.string(y); });
  }));
  return r;
}

constexpr F kBlockFields[] = {{"gid"}, {"pid"}, {"plain"}, {"priority"}, {"for_me"}, {"for_all"}, {"expires_at", kOpt}};
constexpr JsonRecordSpec kBlockSpec{"BlockEntryDto", kBlockFields};
Result<BlockEntryDto, JsonError> block_of(const JsonValue& v) {
  BlockEntryDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kBlockSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    auto b = [](auto& y) { return kStoredReader.boolean(y); };
    switch (i) {
      case 0: return read_into(x, r.gid, read_id<GroupId>);
      case 1: return read_into(x, r.pid, read_id<ParticipantId>);
      case 2: return read_into(x, r.plain, b);
      case 3: return read_into(x, r.priority, b);
      case 4: return read_into(x, r.for_me, b);
      case 5: return read_into(x, r.for_all, b);
      default: return read_into(x, r.expires_at, [](auto& y) { return kStoredReader.optional_u64(&y); });
    }
  }));
  return r;
}

constexpr F kMonitorFields[] = {{"gid"}, {"sender"}, {"recipient"}, {"txn"}, {"recorded_at"}};
constexpr JsonRecordSpec kMonitorSpec{"MonitorEventDto", kMonitorFields};
Result<MonitorEventDto, JsonError> monitor_of(const JsonValue& v) {
  MonitorEventDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kMonitorSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_into(x, r.gid, read_id<GroupId>);
      case 1: return read_into(x, r.sender, read_id<ParticipantId>);
      case 2: return read_into(x, r.recipient, read_id<ParticipantId>);
      case 3: return read_into(x, r.txn, [](auto& y) { return kStoredReader.u64(y); });
      default: return read_into(x, r.recorded_at, [](auto& y) { return kStoredReader.u64(y); });
    }
  }));
  return r;
}

constexpr F kTerminationFields[] = {{"gid"}, {"recipients"}, {"envelope"}};
constexpr JsonRecordSpec kTerminationSpec{"PendingTerminationDto", kTerminationFields};
Result<PendingTerminationDto, JsonError> termination_of(const JsonValue& v) {
  PendingTerminationDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kTerminationSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    if (i == 0) return read_into(x, r.gid, read_id<GroupId>);
    if (i == 1)
      return read_into(x, r.recipients, [](auto& y) {
        return kStoredReader.sequence(y, [](auto& z) { return kStoredReader.string(z); });
      });
    return read_into(x, r.envelope, [](auto& y) { return kStoredReader.bytes(y); });
  }));
  return r;
}

constexpr F kRevocationFields[] = {{"handle"},
                                   {"public_key"},
                                   {"signature"},
                                   {"not_before", kDefaulted},
                                   {"wait_for_absent_gid", kDefaulted},
                                   {"kind", kDefaulted},
                                   {"capability", kDefaulted}};
constexpr JsonRecordSpec kRevocationSpec{"PendingRevocationDto", kRevocationFields};
Result<PendingRevocationDto, JsonError> revocation_of(const JsonValue& v) {
  PendingRevocationDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kRevocationSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_into(x, r.handle, [](auto& y) { return kStoredReader.string(y); });
      case 1: return read_into(x, r.public_key, [](auto& y) { return kStoredReader.bytes(y); });
      case 2: return read_into(x, r.signature, [](auto& y) { return kStoredReader.bytes(y); });
      case 3: return read_into(x, r.not_before, [](auto& y) { return kStoredReader.u64(y); });
      case 4:
        return read_into(x, r.wait_for_absent_gid,
                         [](auto& y) { return kStoredReader.optional(&y, read_id<GroupId>); });
      case 5: return read_into(x, r.kind, [](auto& y) { return kStoredReader.u8(y); });
      default: return read_into(x, r.capability, [](auto& y) { return kStoredReader.bytes(y); });
    }
  }));
  return r;
}

constexpr F kNicknameFields[] = {{"gid"}, {"pid"}, {"value", kOpt}, {"revision"}};
constexpr JsonRecordSpec kNicknameSpec{"NicknameDto", kNicknameFields};
Result<NicknameDto, JsonError> nickname_of(const JsonValue& v) {
  NicknameDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kNicknameSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_into(x, r.gid, read_id<GroupId>);
      case 1: return read_into(x, r.pid, read_id<ParticipantId>);
      case 2: return read_into(x, r.value, [](auto& y) { return kStoredReader.optional_string(&y); });
      default: return read_into(x, r.revision, [](auto& y) { return kStoredReader.u64(y); });
    }
  }));
  return r;
}

constexpr F kAvatarFields[] = {{"gid"}, {"pid"}, {"bytes"}, {"revision", kDefaulted}};
constexpr JsonRecordSpec kAvatarSpec{"AvatarDto", kAvatarFields};
Result<AvatarDto, JsonError> avatar_of(const JsonValue& v) {
  AvatarDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kAvatarSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_into(x, r.gid, read_id<GroupId>);
      case 1: return read_into(x, r.pid, read_id<ParticipantId>);
      case 2: return read_into(x, r.bytes, [](auto& y) { return kStoredReader.bytes(y); });
      default: return read_into(x, r.revision, [](auto& y) { return kStoredReader.u64(y); });
    }
  }));
  return r;
}

constexpr F kMetaFields[] = {{"gid"}, {"version"}, {"updated_unix"}, {"dirty"}};
constexpr JsonRecordSpec kMetaSpec{"MetaLwwDto", kMetaFields};
Result<MetaLwwDto, JsonError> meta_of(const JsonValue& v) {
  MetaLwwDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kMetaSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_into(x, r.gid, read_id<GroupId>);
      case 1: return read_into(x, r.version, [](auto& y) { return kStoredReader.u64(y); });
      case 2: return read_into(x, r.updated_unix, [](auto& y) { return kStoredReader.u64(y); });
      default: return read_into(x, r.dirty, [](auto& y) { return kStoredReader.boolean(y); });
    }
  }));
  return r;
}

constexpr F kReentryFields[] = {{"enabled"}, {"start_clicks"}, {"numbers"}, {"end_clicks"}};
constexpr JsonRecordSpec kReentrySpec{"ReentryConfigDto", kReentryFields};
Result<ReentryConfigDto, JsonError> reentry_of(const JsonValue& v) {
  ReentryConfigDto r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kReentrySpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: return read_into(x, r.enabled, [](auto& y) { return kStoredReader.boolean(y); });
      case 1: return read_into(x, r.start_clicks, [](auto& y) { return kStoredReader.u8(y); });
      case 2: return read_into(x, r.numbers, [](auto& y) { return kStoredReader.bytes(y); });
      default: return read_into(x, r.end_clicks, [](auto& y) { return kStoredReader.u8(y); });
    }
  }));
  return r;
}

constexpr F kSnapshotFields[] = {{"version"},
                                 {"entities"},
                                 {"ordered"},
                                 {"active", kOpt},
                                 {"expires_at"},
                                 {"open_dialog", kOpt},
                                 {"join_kind"},
                                 {"locale"},
                                 {"delete_key_enabled"},
                                 {"consent_given"},
                                 {"drafts", kDefaulted},
                                 {"priority_compose", kDefaulted},
                                 {"blocks", kDefaulted},
                                 {"monitor", kDefaulted},
                                 {"source_map", kDefaulted},
                                 {"txn_seq", kDefaulted},
                                 {"pending_termination", kDefaulted},
                                 {"pending_membership_outbox", kDefaulted},
                                 {"pending_mailbox_revocations", kDefaulted},
                                 {"nicknames", kDefaulted},
                                 {"avatars", kDefaulted},
                                 {"meta_lww", kDefaulted},
                                 {"screen_protection_disabled", kDefaulted},
                                 {"screen", kDefaulted},
                                 {"previous_screen", kDefaulted},
                                 {"reentry", kDefaulted}};
static_assert(std::size(kSnapshotFields) == 26);
constexpr JsonRecordSpec kSnapshotSpec{"BridgeStateSnapshot", kSnapshotFields};

template <class Fn>
auto list_of(Fn&& each) {
  return [each](const JsonValue& y) { return kStoredReader.sequence(y, each); };
}

Result<BridgeStateSnapshot, JsonError> snapshot_of(const JsonValue& v) {
  BridgeStateSnapshot s;
  TALVIR_TRY_VOID(kStoredReader.record(v, kSnapshotSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    auto u8 = [](auto& y) { return kStoredReader.u8(y); };
    auto b = [](auto& y) { return kStoredReader.boolean(y); };
    switch (i) {
      case 0: return read_into(x, s.version, [](auto& y) { return kStoredReader.u16(y); });
      case 1:
        return read_into(x, s.entities, list_of([](const JsonValue& y) {
                           return kStoredReader.pair(y, read_id<GroupId>, entity_of);
                         }));
      case 2: return read_into(x, s.ordered, list_of(read_id<GroupId>));
      case 3: return read_into(x, s.active, [](auto& y) { return kStoredReader.optional(&y, read_id<GroupId>); });
      case 4:
        return read_into(x, s.expires_at, list_of([](const JsonValue& y) {
                           return kStoredReader.pair(y, read_id<GroupId>, [](auto& z) { return kStoredReader.u64(z); });
                         }));
      case 5:
        return read_into(x, s.open_dialog, [](auto& y) {
          return kStoredReader.optional(&y, [](const JsonValue& z) {
            return kStoredReader.pair(z, read_id<GroupId>, [](auto& q) { return kStoredReader.u8(q); });
          });
        });
      case 6: return read_into(x, s.join_kind, u8);
      case 7: return read_into(x, s.locale, u8);
      case 8: return read_into(x, s.delete_key_enabled, b);
      case 9: return read_into(x, s.consent_given, b);
      case 10: return read_into(x, s.drafts, list_of(draft_of));
      case 11: return read_into(x, s.priority_compose, list_of(compose_of));
      case 12: return read_into(x, s.blocks, list_of(block_of));
      case 13: return read_into(x, s.monitor, list_of(monitor_of));
      case 14:
        return read_into(x, s.source_map,
                         list_of([](const JsonValue& y) { return kStoredReader.pair(y, read_raw_id, read_raw_id); }));
      case 15: return read_into(x, s.txn_seq, [](auto& y) { return kStoredReader.u64(y); });
      case 16: return read_into(x, s.pending_termination, list_of(termination_of));
      case 17: return read_into(x, s.pending_membership_outbox, list_of(termination_of));
      case 18: return read_into(x, s.pending_mailbox_revocations, list_of(revocation_of));
      case 19: return read_into(x, s.nicknames, list_of(nickname_of));
      case 20: return read_into(x, s.avatars, list_of(avatar_of));
      case 21: return read_into(x, s.meta_lww, list_of(meta_of));
      case 22: return read_into(x, s.screen_protection_disabled, b);
      case 23: return read_into(x, s.screen, u8);
      case 24:
        return read_into(x, s.previous_screen, [](auto& y) {
          return kStoredReader.optional(&y, [](auto& z) { return kStoredReader.u8(z); });
        });
      default: return read_into(x, s.reentry, [](auto& y) { return kStoredReader.optional(&y, reentry_of); });
    }
  }));
  return s;
}

template <class T, class Fn>
Result<T, JsonError> parse_then(std::string_view text, Fn&& read) {
  TALVIR_TRY(v, parse_json(text));
  return read(v);
}

}  // namespace

std::string write_bridge_snapshot_json(const BridgeStateSnapshot& s) {
  JsonWriter w(4096);
  w.begin_object();
  w.field("version", s.version);
  w.key("entities").begin_array();
  for (auto& [g, r] : s.entities) {
    w.begin_array();
    put_id(w, g.view());
    put_entity(w, r);
    w.end_array();
  }
  w.end_array();
  w.key("ordered").begin_array();
  for (auto& g : s.ordered) put_id(w, g.view());
  w.end_array();
  w.key("active");
  if (s.active)
    put_id(w, s.active->view());
  else
    w.null();
  w.key("expires_at").begin_array();
  for (auto& [g, t] : s.expires_at) {
    w.begin_array();
    put_id(w, g.view());
    w.value(t);
    w.end_array();
  }
  w.end_array();
  w.key("open_dialog");
  if (s.open_dialog) {
    w.begin_array();
    put_id(w, s.open_dialog->first.view());
    w.value(s.open_dialog->second);
    w.end_array();
  } else {
    w.null();
  }
  w.field("join_kind", s.join_kind).field("locale", s.locale);
  w.field("delete_key_enabled", s.delete_key_enabled).field("consent_given", s.consent_given);
  w.key("drafts");
  put_list(w, s.drafts, put_draft);
  w.key("priority_compose");
  put_list(w, s.priority_compose, put_compose);
  w.key("blocks");
  put_list(w, s.blocks, put_block);
  w.key("monitor");
  put_list(w, s.monitor, put_monitor);
  w.key("source_map").begin_array();
  for (auto& [a, b] : s.source_map) {
    w.begin_array();
    put_id(w, a);
    put_id(w, b);
    w.end_array();
  }
  w.end_array();
  w.field("txn_seq", s.txn_seq);
  w.key("pending_termination");
  put_list(w, s.pending_termination, put_termination);
  w.key("pending_membership_outbox");
  put_list(w, s.pending_membership_outbox, put_termination);
  w.key("pending_mailbox_revocations");
  put_list(w, s.pending_mailbox_revocations, put_revocation);
  w.key("nicknames");
  put_list(w, s.nicknames, put_nickname);
  w.key("avatars");
  put_list(w, s.avatars, put_avatar);
  w.key("meta_lww");
  put_list(w, s.meta_lww, put_meta);
  w.field("screen_protection_disabled", s.screen_protection_disabled).field("screen", s.screen);
  w.field("previous_screen", s.previous_screen);
  w.key("reentry");
  if (s.reentry)
    put_reentry(w, *s.reentry);
  else
    w.null();
  w.end_object();
  return w.take();
}

Result<BridgeStateSnapshot, JsonError> read_bridge_snapshot_json(std::string_view text) {
  return parse_then<BridgeStateSnapshot>(text, snapshot_of);
}
Result<EntityRecordDto, JsonError> read_entity_record(std::string_view t) {
  return parse_then<EntityRecordDto>(t, entity_of);
}
Result<DraftDto, JsonError> read_draft(std::string_view t) { return parse_then<DraftDto>(t, draft_of); }
Result<PriorityComposeDto, JsonError> read_priority_compose(std::string_view t) {
  return parse_then<PriorityComposeDto>(t, compose_of);
}
Result<BlockEntryDto, JsonError> read_block_entry(std::string_view t) { return parse_then<BlockEntryDto>(t, block_of); }
Result<PendingRevocationDto, JsonError> read_pending_revocation(std::string_view t) {
  return parse_then<PendingRevocationDto>(t, revocation_of);
}
Result<AvatarDto, JsonError> read_avatar(std::string_view t) { return parse_then<AvatarDto>(t, avatar_of); }
Result<ReentryConfigDto, JsonError> read_reentry_config(std::string_view t) {
  return parse_then<ReentryConfigDto>(t, reentry_of);
}
std::string write_entity_record(const EntityRecordDto& r) {
  JsonWriter w;
  put_entity(w, r);
  return w.take();
}
std::string write_avatar(const AvatarDto& r) {
  JsonWriter w;
  put_avatar(w, r);
  return w.take();
}

}  // namespace talvir::core::snapshot
