#pragma once
// The MLS group engine as the rest of the client sees it: one MLS group per
// group or channel, called under the core's one engine mutex. The real engine
// and the in-memory stand-in implement this interface.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "mls/durable.h"

namespace talvir::mls {

// Seconds since the Unix epoch; the core installs its relay-corrected clock.
using MlsClock = std::shared_ptr<const std::function<uint64_t()>>;
// Whole seconds of `clock`'s wall time (0 before 1970); the clock must
// outlive every reading.
MlsClock mls_clock_of(const Clock& clock);
MlsClock system_mls_clock();
// Whole seconds since 1970; 0 for any time before it.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);

enum class MlsErrorKind : uint8_t {
  GroupNotFound,
  GroupAlreadyExists,
  EpochMismatch,
  DecryptionFailed,
  KeyPackageInvalid,
  MemberNotFound,
  StaleWelcome,
  ProviderError
};
enum class DecryptionFailureReason : uint8_t { AuthenticationFailed, EpochMismatch, MalformedCiphertext, Other };
enum class KeyPackageRejection : uint8_t { UnsupportedCipherSuite, SignatureInvalid, Expired, Other };

// Each variant uses the fields its constructor sets; the others keep their
// defaults.
struct MlsError {
  MlsErrorKind kind = MlsErrorKind::ProviderError;
  std::string text;       // ProviderError only; never holds id values
  GroupId group_id;       // GroupNotFound, GroupAlreadyExists, DecryptionFailed, MemberNotFound
  ParticipantId member;   // MemberNotFound
  uint64_t expected = 0;  // EpochMismatch: expected; StaleWelcome: expected_epoch
  uint64_t got = 0;       // EpochMismatch: got; StaleWelcome: welcome_epoch
  DecryptionFailureReason decryption_reason = DecryptionFailureReason::Other;
  KeyPackageRejection key_package_reason = KeyPackageRejection::Other;
  int io_errno = 0;  // ProviderError of a failed read or write: the system's error
  bool operator==(const MlsError&) const = default;

  // The store's disk (or the user's quota on it) had no room for a write.
  bool disk_full() const;

  static MlsError provider(std::string text);
  static MlsError group_not_found(const GroupId& g);
  static MlsError group_already_exists(const GroupId& g);
  static MlsError epoch_mismatch(uint64_t expected, uint64_t got);
  static MlsError decryption_failed(const GroupId& g, DecryptionFailureReason reason);
  static MlsError key_package_invalid(KeyPackageRejection reason);
  static MlsError member_not_found(const GroupId& g, const ParticipantId& member);
  static MlsError stale_welcome(uint64_t expected_epoch, uint64_t welcome_epoch);
};
std::string mls_error_text(const MlsError& e);
// The diagnostic form: the variant's name with its fields, ids redacted, e.g.
// "MemberNotFound { group_id: GroupId(<redacted>), member: ParticipantId(<redacted>) }"
// or "ProviderError(\"hydrate list: seal/open failed\")".
std::string mls_error_debug(const MlsError& e);

struct MailboxProof {
  Bytes public_key;
  Bytes signature;
  std::string mailbox;  // "p_" + 64 hex digits
  uint64_t stamp = 0;
};
struct MailboxRevocation {
  std::string mailbox;
  Bytes public_key;
  Bytes signature;
};

// The main group operations, as one command value.
struct CreateGroup {
  GroupId group_id;
  ParticipantId self_pid;
};
struct CreateKeyPackage {
  std::array<uint8_t, 16> join_id{};
};
struct AddMember {
  GroupId group_id;
  Bytes key_package;
};
struct JoinGroup {
  Bytes welcome;
  GroupId group_id;
  std::array<uint8_t, 16> join_id{};
};
struct EncryptOutbound {
  GroupId group_id;
  Bytes plaintext;
};
struct DecryptApplication {
  GroupId group_id;
  Bytes ciphertext;
};
struct RemoveMemberNow {
  GroupId group_id;
  ParticipantId pid;
};
struct DeleteGroup {
  GroupId group_id;
};
using MlsCommand = std::variant<CreateGroup, CreateKeyPackage, AddMember, JoinGroup, EncryptOutbound,
                                DecryptApplication, RemoveMemberNow, DeleteGroup>;

struct GroupCreated {};
struct KeyPackageMade {
  Bytes key_package;
};
struct MemberAdded {
  Bytes welcome;
};
struct GroupJoined {};
struct Encrypted {
  Bytes ciphertext;
};
struct Decrypted {
  Bytes plaintext;
};
struct MemberRemoved {};
struct GroupDeleted {};
// 5 decryption/signing/storage, 6 refused by the protocol rules, 7 wrong state.
// `disk_full`: a state write found no room on the disk; nothing was kept.
struct CommandFailed {
  uint8_t kind = 5;
  bool disk_full = false;
};
using MlsCommandReply = std::variant<GroupCreated, KeyPackageMade, MemberAdded, GroupJoined, Encrypted, Decrypted,
                                     MemberRemoved, GroupDeleted, CommandFailed>;
uint8_t failure_kind_of(const MlsError& e);

struct IncomingMessage {
  SecretBytes plaintext;
  ParticipantId sender;
};
struct AddedMember {
  Bytes commit;
  Bytes welcome;
};
// Who may change a group's roster, checked on every proposal and commit
// received: in a group its owner (its creator, the first leaf) alone adds
// members and removes others; in a channel either side may also remove the
// other. Anyone may remove itself.
enum class MembershipRoles : uint8_t { Group, Channel };

struct ExternalCommitResult {
  bool processed = true;
  bool removed = false;
};

class MlsEngine {
 public:
  virtual ~MlsEngine() = default;

  virtual void set_clock(MlsClock clock) = 0;
  virtual uint64_t now_unix() const = 0;

  virtual MlsCommandReply run_command(MlsCommand command) = 0;
  virtual std::vector<GroupId> group_ids() = 0;
  // Current members in leaf order, the own participant included; empty on any failure.
  virtual std::vector<ParticipantId> group_members(const GroupId& g) = 0;
  virtual std::optional<ParticipantId> contour_pid(const GroupId& g) = 0;
  virtual std::optional<std::string> member_mailbox(const GroupId& g, const ParticipantId& member) = 0;
  virtual std::optional<MailboxProof> contour_mailbox_proof(const GroupId& g, uint64_t stamp) = 0;
  virtual std::optional<MailboxRevocation> contour_mailbox_revocation(const GroupId& g) = 0;
  virtual Result<void, MlsError> incoming_ack(std::string_view delivery_key) = 0;
  virtual Result<void, MlsError> purge_durable(const GroupId& g) = 0;

  // The bodies with their full results; the plain forms below fold them.
  virtual Result<MailboxProof, MlsError> join_mailbox_proof(const JoinId& join_id, uint64_t stamp) = 0;
  virtual Result<MailboxRevocation, MlsError> join_mailbox_revocation(const JoinId& join_id) = 0;
  virtual Result<Bytes, MlsError> contour_sign(const GroupId& g, ByteView message) = 0;
  virtual bool verify_member_signature(const GroupId& g, const ParticipantId& p, ByteView message,
                                       ByteView signature) = 0;
  virtual Result<void, MlsError> purge_join_identity(const JoinId& join_id) = 0;
  virtual Result<std::optional<CallKeyFile>, MlsError> call_hpke_load(const GroupId& g) = 0;
  virtual Result<void, MlsError> call_hpke_save(const GroupId& g, ByteView secret_key, ByteView public_key) = 0;
  virtual Result<AddedMember, MlsError> add_member(const GroupId& g, ByteView key_package) = 0;
  // True when the group now holds a proposal that a commit would take in.
  virtual Result<bool, MlsError> ingest_proposal(const GroupId& g, ByteView message, MembershipRoles roles) = 0;
  virtual Result<Bytes, MlsError> commit_pending_proposals(const GroupId& g) = 0;
  // A commit the roles do not allow is refused and leaves the group as it was.
  virtual Result<ExternalCommitResult, MlsError> external_commit(const GroupId& g, ByteView message,
                                                                 MembershipRoles roles) = 0;
  virtual Result<Bytes, MlsError> leave_proposal(const GroupId& g) = 0;
  virtual Result<Bytes, MlsError> remove_member_commit(const GroupId& g, const ParticipantId& p) = 0;
  virtual Result<Bytes, MlsError> terminate_member_commit(const GroupId& g, const ParticipantId& p) = 0;
  virtual Result<Bytes, MlsError> terminate_members_commit(const GroupId& g, const std::vector<ParticipantId>& ps) = 0;
  virtual Result<void, MlsError> apply_pending_commit(const GroupId& g) = 0;
  // A group it does not hold, or one without a pending commit, is left alone.
  virtual void clear_pending_commit(const GroupId& g) = 0;

  // Durable records of traffic in flight. Every delivery key is 64 hex
  // digits; anything else is refused before a file name is made of it.
  virtual Result<void, MlsError> set_incoming_intent(std::string_view delivery_key, const GroupId& g) = 0;
  // None when the message is discarded. Always takes the pending intent.
  virtual Result<std::optional<IncomingMessage>, MlsError> incoming_begin(const GroupId& g, ByteView ciphertext) = 0;
  virtual Result<std::vector<IncomingRecord>, MlsError> incoming_read() = 0;
  // The record of one delivery key, without reading the others.
  virtual Result<std::optional<IncomingRecord>, MlsError> incoming_find(std::string_view delivery_key) = 0;
  // `incoming_begin` keeps its record and the group's new state in memory;
  // this makes every record kept so far durable with the state that opened
  // it, in one commit. Any other write of a group state does it first.
  virtual Result<void, MlsError> incoming_flush() = 0;
  // `incoming_ack` of each key with one folder sync.
  virtual Result<void, MlsError> incoming_ack_all(const std::vector<std::string>& delivery_keys) = 0;
  virtual Result<void, MlsError> opaque_incoming(std::string_view delivery_key, const GroupId& g,
                                                 const ParticipantId& sender, const SecretBytes& payload) = 0;
  virtual Result<std::vector<OutboundRecord>, MlsError> outbound_read() = 0;
  // The record of one delivery key, without reading the others.
  virtual Result<std::optional<OutboundRecord>, MlsError> outbound_find(std::string_view delivery_key) = 0;
  virtual Result<void, MlsError> opaque_outbound(const OutboundDelivery& delivery, ByteView ciphertext) = 0;
  virtual Result<void, MlsError> outbound_progress(std::string_view delivery_key, const OutboundRetry& retry) = 0;
  virtual Result<void, MlsError> outbound_retire(std::string_view delivery_key) = 0;

  // Stored groups left out at opening because one of their files did not
  // read, each with that file's name in the folder. They are not among
  // `group_ids`, and their files are neither written nor removed.
  virtual std::map<GroupId, std::string> unreadable_groups() { return {}; }
  // Treats a held group as unreadable from now on, for a damaged file of it
  // that lies outside the engine (`file`, its name in the folder).
  virtual void set_group_aside(const GroupId& g, std::string file) {
    (void)g;
    (void)file;
  }
};

// The plain forms callers use: a failure folds to false, none, an empty
// list or (false, false), and its text is dropped unread.
bool ingest_proposal(MlsEngine& e, const GroupId& g, ByteView message, MembershipRoles roles);
bool apply_pending_commit(MlsEngine& e, const GroupId& g);
bool purge_join_identity(MlsEngine& e, const JoinId& join_id);
std::optional<MailboxProof> join_mailbox_proof(MlsEngine& e, const JoinId& join_id, uint64_t stamp);
std::optional<MailboxRevocation> join_mailbox_revocation(MlsEngine& e, const JoinId& join_id);
std::optional<AddedMember> add_member(MlsEngine& e, const GroupId& g, ByteView key_package);
std::optional<Bytes> commit_pending_proposals(MlsEngine& e, const GroupId& g);
std::optional<Bytes> leave_proposal(MlsEngine& e, const GroupId& g);
std::optional<Bytes> remove_member_commit(MlsEngine& e, const GroupId& g, const ParticipantId& p);
std::optional<Bytes> terminate_member_commit(MlsEngine& e, const GroupId& g, const ParticipantId& p);
std::optional<Bytes> terminate_members_commit(MlsEngine& e, const GroupId& g, const std::vector<ParticipantId>& ps);
ExternalCommitResult external_commit(MlsEngine& e, const GroupId& g, ByteView message, MembershipRoles roles);
// The message discarded, or its plaintext and sender.
using IncomingBegun = std::variant<std::monostate, IncomingMessage>;
std::optional<IncomingBegun> incoming_begin(MlsEngine& e, const GroupId& g, ByteView ciphertext);

// Own participant id of every group, as start-up rebuilds them; a group
// without a readable identity is left out.
std::vector<std::pair<GroupId, ParticipantId>> own_participants(MlsEngine& e);

// When a key package says it was made, by the maker's clock: its lifetime
// starts a fixed span before that. None when it does not decode as a key
// package or its lifetime starts at 0 (made too early to tell).
std::optional<uint64_t> key_package_made_at(ByteView key_package);

// 16 random bytes in UUID version 4 layout.
std::array<uint8_t, 16> random_id();

// The engine behind the core's one mutex.
class MlsHandle {
 public:
  explicit MlsHandle(std::unique_ptr<MlsEngine> engine) : engine_(std::move(engine)) {}
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return f(*engine_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<MlsEngine> engine_;
};

}  // namespace talvir::mls
