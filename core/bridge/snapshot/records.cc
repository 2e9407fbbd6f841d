/*
 * Turns the snapshot and its nested records into JSON text and back. Each record has one X-macro
 * field list, from which TALVIR_SNAPSHOT_RECORD makes a Record specialisation with the key spec,
 * the writer and the field reader, so that the three cannot drift apart. The kinds pair a writer
 * with a reader for one sort of value and can be nested, as in a list of pairs of an id and a
 * record. Reading parses the text, then record_of has kStoredReader go by the spec and call
 * read_field with a field's position.
 */
#include "core/bridge/snapshot/records.h"

#include "base/json_read.h"

namespace talvir::core::snapshot {
namespace records_detail {

// The number of members an aggregate initialiser of T takes: a member left
// out of its record's list fails to compile. Outside the anonymous
// namespace: the conversion is only ever named, never defined.
struct AnyValue {
  template <class T>
  operator T() const;
};
// Tries T with one more AnyValue until the aggregate takes no more. For a T of two members, one
// and two values compile and three do not, so the result is 2. The expressions stand only in a
// requires clause and are not evaluated.
template <class T, class... A>
constexpr size_t member_count() {
  if constexpr (requires { T{A{}..., AnyValue{}}; })
    return member_count<T, A..., AnyValue>();
  else
    return sizeof...(A);
}

}  // namespace records_detail

namespace {

using records_detail::member_count;

using F = JsonField;
constexpr auto kReq = JsonPresence::Required;
constexpr auto kOpt = JsonPresence::Optional;
using VoidResult = Result<void, JsonError>;

// ---- kinds: how one value is written and read ----
struct U8 {
  // put and read are a pair over the same JSON form; changing one without the other makes stored
  // files unreadable. The member's type has to suit the kind, since read_into assigns the read
  // value to it.
  static void put(JsonWriter& w, uint8_t v) { w.value(v); }
  static Result<uint8_t, JsonError> read(const JsonValue& v) { return kStoredReader.u8(v); }
};
struct U16 {
  static void put(JsonWriter& w, uint16_t v) { w.value(v); }
  static Result<uint16_t, JsonError> read(const JsonValue& v) { return kStoredReader.u16(v); }
};
struct U64 {
  static void put(JsonWriter& w, uint64_t v) { w.value(v); }
  static Result<uint64_t, JsonError> read(const JsonValue& v) { return kStoredReader.u64(v); }
};
struct Bool {
  static void put(JsonWriter& w, bool v) { w.value(v); }
  static Result<bool, JsonError> read(const JsonValue& v) { return kStoredReader.boolean(v); }
};
struct Text {
  static void put(JsonWriter& w, const std::string& v) { w.value(v); }
  static Result<std::string, JsonError> read(const JsonValue& v) { return kStoredReader.string(v); }
};
struct Blob {
  static void put(JsonWriter& w, const Bytes& v) { w.bytes(v); }
  static Result<Bytes, JsonError> read(const JsonValue& v) { return kStoredReader.bytes(v); }
};
// Ids are arrays of 16 integers.
template <class Id>
struct IdOf {
  static void put(JsonWriter& w, const Id& v) { w.bytes(v.view()); }
  static Result<Id, JsonError> read(const JsonValue& v) {
    // A value that is not 16 bytes long is an error, and no Id is made from it.
    TALVIR_TRY(b, kStoredReader.byte_array<16>(v));
    return Id(b);
  }
};
using Gid = IdOf<GroupId>;
using Pid = IdOf<ParticipantId>;
// For ids held as a bare Id16 rather than as an id type; the JSON form is the same as that of
// IdOf.
struct RawId {
  static void put(JsonWriter& w, const Id16& v) { w.bytes(v); }
  static Result<Id16, JsonError> read(const JsonValue& v) { return kStoredReader.byte_array<16>(v); }
};
// Absent is null.
template <class K>
struct Opt {
  template <class T>
  static void put(JsonWriter& w, const std::optional<T>& v) {
    // The key itself is still written: an absent name becomes "name":null, not a missing key.
    if (v)
      K::put(w, *v);
    else
      w.null();
  }
  static auto read(const JsonValue& v) { return kStoredReader.optional(&v, K::read); }
};
template <class K>
struct List {
  template <class T>
  static void put(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) K::put(w, x);
    w.end_array();
  }
  static auto read(const JsonValue& v) { return kStoredReader.sequence(v, K::read); }
};
// A pair is an array of two.
template <class A, class B>
struct Pair {
  template <class T, class U>
  static void put(JsonWriter& w, const std::pair<T, U>& v) {
    // An expires_at entry is thus [[16 integers], number], the id first, in the order in which
    // read takes the two.
    w.begin_array();
    A::put(w, v.first);
    B::put(w, v.second);
    w.end_array();
  }
  static auto read(const JsonValue& v) { return kStoredReader.pair(v, A::read, B::read); }
};

// ---- records ----
// Record<T> holds T's key spec, writer and field reader, all made by
// TALVIR_SNAPSHOT_RECORD from the one field list of T.
template <class T>
struct Record;

// Fills a fresh T field by field. The reader passes a field's position in kFields, and read_field
// must number the fields the same way, which the shared list ensures. A key that is not passed
// leaves the member as T declares it, and on an error the half-filled T is dropped.
template <class T>
Result<T, JsonError> record_of(const JsonValue& v) {
  T r;
  TALVIR_TRY_VOID(kStoredReader.record(
      v, Record<T>::kSpec, [&](size_t i, const JsonValue& x) -> VoidResult { return Record<T>::read_field(r, i, x); }));
  return r;
}
// Makes a record usable as a kind, so that lists, pairs and other records can hold it.
template <class T>
struct Rec {
  static void put(JsonWriter& w, const T& v) { Record<T>::put(w, v); }
  static Result<T, JsonError> read(const JsonValue& v) { return record_of<T>(v); }
};

// out is assigned only after the read succeeded; a failed read returns its error and leaves the
// member untouched.
template <class T, class Fn>
VoidResult read_into(const JsonValue& v, T& out, Fn&& read) {
  TALVIR_TRY(x, read(v));
  out = std::move(x);
  return {};
}

// X(kind, member, presence): the member's JSON key is its name.
#define TALVIR_SNAPSHOT_COUNT(kind, member, presence) +1
// The key is the member's spelling: renaming a member renames the key in the stored files, and a
// required key would then be missing from the older ones.
#define TALVIR_SNAPSHOT_SPEC(kind, member, presence) F{#member, presence},
// Keys come out in list order, each followed by exactly one value, as a JSON object needs.
#define TALVIR_SNAPSHOT_PUT(kind, member, presence) \
  w.key(#member);                                   \
  kind::put(w, r.member);
// n counts the entries passed so far. For i = 2 the first two tests compare with 0 and 1 and fail;
// the third compares with 2 and reads that entry's member.
#define TALVIR_SNAPSHOT_READ(kind, member, presence) \
  if (i == n++) return read_into(x, r.member, kind::read);
// The assertion adds one per list entry, so for six entries it compares member_count with 0 + 6. A
// member added to the struct but not to the list stops the build instead of being silently left
// out of the stored file. A nested record's specialisation must come before the record that uses
// it.
#define TALVIR_SNAPSHOT_RECORD(Type, FIELDS)                              \
  template <>                                                             \
  struct Record<Type> {                                                   \
    static constexpr F kFields[] = {FIELDS(TALVIR_SNAPSHOT_SPEC)};        \
    static constexpr JsonRecordSpec kSpec{#Type, kFields};                \
    static void put(JsonWriter& w, const Type& r) {                       \
      w.begin_object();                                                   \
      FIELDS(TALVIR_SNAPSHOT_PUT)                                         \
      w.end_object();                                                     \
    }                                                                     \
    static VoidResult read_field(Type& r, size_t i, const JsonValue& x) { \
      size_t n = 0;                                                       \
      FIELDS(TALVIR_SNAPSHOT_READ)                                        \
      return {};                                                          \
    }                                                                     \
  };                                                                      \
  static_assert(member_count<Type>() == 0 FIELDS(TALVIR_SNAPSHOT_COUNT));

// An entity without a name is written as
// {"kind":0,"my_role":1,"size_limit":8,"name":null,"lifetime":2,"status":0}. The codes are plain
// numbers here; whether a code is a known one is not checked by this list and is left to the code
// that uses the dto.
#define TALVIR_ENTITY_FIELDS(X) \
  X(U8, kind, kReq)             \
  X(U8, my_role, kReq)          \
  X(U8, size_limit, kReq)       \
  X(Opt<Text>, name, kOpt)      \
  X(U8, lifetime, kReq)         \
  X(U8, status, kReq)
TALVIR_SNAPSHOT_RECORD(EntityRecordDto, TALVIR_ENTITY_FIELDS)

#define TALVIR_DRAFT_FIELDS(X) \
  X(Gid, gid, kReq)            \
  X(U8, slot, kReq)            \
  X(Text, text, kReq)
TALVIR_SNAPSHOT_RECORD(DraftDto, TALVIR_DRAFT_FIELDS)

#define TALVIR_COMPOSE_FIELDS(X)       \
  X(Gid, gid, kReq)                    \
  X(List<Pid>, recipients, kDefaulted) \
  X(Text, text, kReq)
TALVIR_SNAPSHOT_RECORD(PriorityComposeDto, TALVIR_COMPOSE_FIELDS)

#define TALVIR_BLOCK_FIELDS(X) \
  X(Gid, gid, kReq)            \
  X(Pid, pid, kReq)            \
  X(Bool, plain, kReq)         \
  X(Bool, priority, kReq)      \
  X(Bool, for_me, kReq)        \
  X(Bool, for_all, kReq)       \
  X(Opt<U64>, expires_at, kOpt)
TALVIR_SNAPSHOT_RECORD(BlockEntryDto, TALVIR_BLOCK_FIELDS)

#define TALVIR_MONITOR_FIELDS(X) \
  X(Gid, gid, kReq)              \
  X(Pid, sender, kReq)           \
  X(Pid, recipient, kReq)        \
  X(U64, txn, kReq)              \
  X(U64, recorded_at, kReq)
TALVIR_SNAPSHOT_RECORD(MonitorEventDto, TALVIR_MONITOR_FIELDS)

#define TALVIR_TERMINATION_FIELDS(X) \
  X(Gid, gid, kReq)                  \
  X(List<Text>, recipients, kReq)    \
  X(Blob, envelope, kReq)
TALVIR_SNAPSHOT_RECORD(PendingTerminationDto, TALVIR_TERMINATION_FIELDS)

#define TALVIR_REVOCATION_FIELDS(X)            \
  X(Text, handle, kReq)                        \
  X(Blob, public_key, kReq)                    \
  X(Blob, signature, kReq)                     \
  X(U64, not_before, kDefaulted)               \
  X(Opt<Gid>, wait_for_absent_gid, kDefaulted) \
  X(U8, kind, kDefaulted)                      \
  X(Blob, capability, kDefaulted)
TALVIR_SNAPSHOT_RECORD(PendingRevocationDto, TALVIR_REVOCATION_FIELDS)

#define TALVIR_NICKNAME_FIELDS(X) \
  X(Gid, gid, kReq)               \
  X(Pid, pid, kReq)               \
  X(Opt<Text>, value, kOpt)       \
  X(U64, revision, kReq)
TALVIR_SNAPSHOT_RECORD(NicknameDto, TALVIR_NICKNAME_FIELDS)

#define TALVIR_AVATAR_FIELDS(X) \
  X(Gid, gid, kReq)             \
  X(Pid, pid, kReq)             \
  X(Blob, bytes, kReq)          \
  X(U64, revision, kDefaulted)
TALVIR_SNAPSHOT_RECORD(AvatarDto, TALVIR_AVATAR_FIELDS)

#define TALVIR_META_FIELDS(X) \
  X(Gid, gid, kReq)           \
  X(U64, version, kReq)       \
  X(U64, updated_unix, kReq)  \
  X(Bool, dirty, kReq)
TALVIR_SNAPSHOT_RECORD(MetaLwwDto, TALVIR_META_FIELDS)

#define TALVIR_REENTRY_FIELDS(X) \
  X(Bool, enabled, kReq)         \
  X(U8, start_clicks, kReq)      \
  X(Blob, numbers, kReq)         \
  X(U8, end_clicks, kReq)
TALVIR_SNAPSHOT_RECORD(ReentryConfigDto, TALVIR_REENTRY_FIELDS)

// A kind's commas would split a list entry.
using Entities = List<Pair<Gid, Rec<EntityRecordDto>>>;
using ExpiresAt = List<Pair<Gid, U64>>;
using OpenDialog = Opt<Pair<Gid, U8>>;
using SourceMap = List<Pair<RawId, RawId>>;

// The keys from `drafts` on came after the first stores and are defaulted,
// so that those files still read.
#define TALVIR_SNAPSHOT_FIELDS(X)                                             \
  X(U16, version, kReq)                                                       \
  X(Entities, entities, kReq)                                                 \
  X(List<Gid>, ordered, kReq)                                                 \
  X(Opt<Gid>, active, kOpt)                                                   \
  X(ExpiresAt, expires_at, kReq)                                              \
  X(OpenDialog, open_dialog, kOpt)                                            \
  X(U8, join_kind, kReq)                                                      \
  X(U8, locale, kReq)                                                         \
  X(Bool, delete_key_enabled, kReq)                                           \
  X(Bool, consent_given, kReq)                                                \
  X(List<Rec<DraftDto>>, drafts, kDefaulted)                                  \
  X(List<Rec<PriorityComposeDto>>, priority_compose, kDefaulted)              \
  X(List<Rec<BlockEntryDto>>, blocks, kDefaulted)                             \
  X(List<Rec<MonitorEventDto>>, monitor, kDefaulted)                          \
  X(SourceMap, source_map, kDefaulted)                                        \
  X(U64, txn_seq, kDefaulted)                                                 \
  X(List<Rec<PendingTerminationDto>>, pending_termination, kDefaulted)        \
  X(List<Rec<PendingTerminationDto>>, pending_membership_outbox, kDefaulted)  \
  X(List<Rec<PendingRevocationDto>>, pending_mailbox_revocations, kDefaulted) \
  X(List<Rec<NicknameDto>>, nicknames, kDefaulted)                            \
  X(List<Rec<AvatarDto>>, avatars, kDefaulted)                                \
  X(List<Rec<MetaLwwDto>>, meta_lww, kDefaulted)                              \
  X(Bool, screen_protection_disabled, kDefaulted)                             \
  X(U8, screen, kDefaulted)                                                   \
  X(Opt<U8>, previous_screen, kDefaulted)                                     \
  X(Opt<Rec<ReentryConfigDto>>, reentry, kDefaulted)                          \
  X(ExpiresAt, chat_committed, kDefaulted)
// Comes last because its kinds use the specialisations above. A new key needs a member in the
// struct, a line in the list and a higher count below. It has to be kDefaulted: with kReq, files
// written before the key existed would no longer read.
TALVIR_SNAPSHOT_RECORD(BridgeStateSnapshot, TALVIR_SNAPSHOT_FIELDS)
// The array form's length, which the stored files have.
static_assert(std::size(Record<BridgeStateSnapshot>::kFields) == 27);
#undef TALVIR_SNAPSHOT_RECORD
#undef TALVIR_SNAPSHOT_READ
#undef TALVIR_SNAPSHOT_PUT
#undef TALVIR_SNAPSHOT_SPEC
#undef TALVIR_SNAPSHOT_COUNT

// Text that is not JSON and JSON that does not fit the record both come back as a JsonError; the
// caller does not get a partly read record.
template <class T>
Result<T, JsonError> parse_record(std::string_view text) {
  TALVIR_TRY(v, parse_json(text));
  return record_of<T>(v);
}
template <class T>
std::string write_record(const T& r, size_t reserve = 0) {
  JsonWriter w(reserve);
  Record<T>::put(w, r);
  return w.take();
}

}  // namespace

// 4096 is a starting size and no limit: a snapshot with long drafts or avatars grows past it.
std::string write_bridge_snapshot_json(const BridgeStateSnapshot& s) { return write_record(s, 4096); }
Result<BridgeStateSnapshot, JsonError> read_bridge_snapshot_json(std::string_view text) {
  return parse_record<BridgeStateSnapshot>(text);
}
// Reads one record's text on its own, by the same field list as when it is nested in the snapshot,
// so both ways accept and refuse the same values.
Result<EntityRecordDto, JsonError> read_entity_record(std::string_view t) { return parse_record<EntityRecordDto>(t); }
Result<DraftDto, JsonError> read_draft(std::string_view t) { return parse_record<DraftDto>(t); }
Result<PriorityComposeDto, JsonError> read_priority_compose(std::string_view t) {
  return parse_record<PriorityComposeDto>(t);
}
Result<BlockEntryDto, JsonError> read_block_entry(std::string_view t) { return parse_record<BlockEntryDto>(t); }
Result<PendingRevocationDto, JsonError> read_pending_revocation(std::string_view t) {
  return parse_record<PendingRevocationDto>(t);
}
Result<AvatarDto, JsonError> read_avatar(std::string_view t) { return parse_record<AvatarDto>(t); }
Result<ReentryConfigDto, JsonError> read_reentry_config(std::string_view t) {
  return parse_record<ReentryConfigDto>(t);
}
// Gives the same text as the record has inside the snapshot's entities list.
std::string write_entity_record(const EntityRecordDto& r) { return write_record(r); }
std::string write_avatar(const AvatarDto& r) { return write_record(r); }

}  // namespace talvir::core::snapshot
