/*
 * Builds and renders the engine's error values, and reduces its Result-returning calls to bools
 * and optionals. An MlsError starts in a factory that sets its kind and the fields that kind uses;
 * the text, debug and reply-number functions then each switch on that kind. The free functions
 * named like engine methods forward one call and drop the error, so a caller that needs the reason
 * must call the engine itself. They take no lock: the caller must already have the engine to
 * itself, as inside MlsHandle::with. The rest are small helpers for time, random ids and key
 * package age.
 */
#include "mls/engine.h"

#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/rng.h"
#include "mls/protocol/key_package.h"
#include "mls/protocol/messages.h"

namespace talvir::mls {

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Tested before the cast to unsigned: one second before 1970 would otherwise wrap to
  // 18446744073709551615.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

MlsClock mls_clock_of(const Clock& clock) {
  // Keeps a reference, not a reading: each call asks the clock again, so a later change of its
  // wall time shows through every copy of the returned pointer.
  return std::make_shared<const std::function<uint64_t()>>([&clock] {
    const int64_t ms = clock.wall_ms();
    // The division drops the part second, so 1999 ms reads as 1. Negative values are caught first,
    // as -5000 / 1000 would wrap in the unsigned result.
    return ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms / 1000);
  });
}

MlsClock system_mls_clock() { return mls_clock_of(SystemClock::instance()); }

std::string mls_error_text(const MlsError& e) {
  // Without a default label, a compiler with switch warnings on points here when a kind is added.
  // The return after the switch serves a value outside the enum.
  switch (e.kind) {
    case MlsErrorKind::GroupNotFound: return "group not found";
    case MlsErrorKind::GroupAlreadyExists: return "group already exists";
    case MlsErrorKind::EpochMismatch: return "epoch mismatch";
    case MlsErrorKind::DecryptionFailed: return "decryption failed";
    case MlsErrorKind::KeyPackageInvalid: return "key package invalid";
    case MlsErrorKind::MemberNotFound: return "member not found";
    case MlsErrorKind::StaleWelcome: return "stale welcome";
    case MlsErrorKind::ProviderError: return e.text;
  }
  return e.text;
}

namespace {
// Fields the factories leave alone keep their defaults, which matters because operator== compares
// every field, used by the kind or not.
MlsError of_kind(MlsErrorKind kind) {
  MlsError e;
  e.kind = kind;
  return e;
}
}  // namespace

// The kind is already ProviderError by default. io_errno stays 0, so disk_full() answers false
// unless the caller fills it in afterwards.
MlsError MlsError::provider(std::string text) {
  MlsError e;
  e.text = std::move(text);
  return e;
}
// Looks at io_errno alone, not at kind; the default 0 matches neither code.
bool MlsError::disk_full() const { return io_errno == ENOSPC || io_errno == EDQUOT; }
MlsError MlsError::group_not_found(const GroupId& g) {
  MlsError e = of_kind(MlsErrorKind::GroupNotFound);
  e.group_id = g;
  return e;
}
MlsError MlsError::group_already_exists(const GroupId& g) {
  MlsError e = of_kind(MlsErrorKind::GroupAlreadyExists);
  e.group_id = g;
  return e;
}
MlsError MlsError::epoch_mismatch(uint64_t expected, uint64_t got) {
  MlsError e = of_kind(MlsErrorKind::EpochMismatch);
  e.expected = expected;
  e.got = got;
  return e;
}
MlsError MlsError::decryption_failed(const GroupId& g, DecryptionFailureReason reason) {
  MlsError e = of_kind(MlsErrorKind::DecryptionFailed);
  e.group_id = g;
  e.decryption_reason = reason;
  return e;
}
MlsError MlsError::key_package_invalid(KeyPackageRejection reason) {
  MlsError e = of_kind(MlsErrorKind::KeyPackageInvalid);
  e.key_package_reason = reason;
  return e;
}
MlsError MlsError::member_not_found(const GroupId& g, const ParticipantId& member) {
  MlsError e = of_kind(MlsErrorKind::MemberNotFound);
  e.group_id = g;
  e.member = member;
  return e;
}
MlsError MlsError::stale_welcome(uint64_t expected_epoch, uint64_t welcome_epoch) {
  MlsError e = of_kind(MlsErrorKind::StaleWelcome);
  e.expected = expected_epoch;
  e.got = welcome_epoch;
  return e;
}

namespace {
// Returns views of string literals, so the result stays valid for good. Other shares the final
// return with values outside the enum.
std::string_view reason_name(DecryptionFailureReason r) {
  switch (r) {
    case DecryptionFailureReason::AuthenticationFailed: return "AuthenticationFailed";
    case DecryptionFailureReason::EpochMismatch: return "EpochMismatch";
    case DecryptionFailureReason::MalformedCiphertext: return "MalformedCiphertext";
    case DecryptionFailureReason::Other: break;
  }
  return "Other";
}
std::string_view reason_name(KeyPackageRejection r) {
  switch (r) {
    case KeyPackageRejection::UnsupportedCipherSuite: return "UnsupportedCipherSuite";
    case KeyPackageRejection::SignatureInvalid: return "SignatureInvalid";
    case KeyPackageRejection::Expired: return "Expired";
    case KeyPackageRejection::Other: break;
  }
  return "Other";
}
}  // namespace

std::string mls_error_debug(const MlsError& e) {
  switch (e.kind) {
    case MlsErrorKind::GroupNotFound: return "GroupNotFound(" + e.group_id.redacted() + ")";
    case MlsErrorKind::GroupAlreadyExists: return "GroupAlreadyExists(" + e.group_id.redacted() + ")";
    case MlsErrorKind::EpochMismatch:
      // Doubled braces are fmt's escape for a single one: expected 3 and got 4 print as
      // "EpochMismatch { expected: 3, got: 4 }".
      return fmt::format("EpochMismatch {{ expected: {}, got: {} }}", e.expected, e.got);
    case MlsErrorKind::DecryptionFailed:
      return fmt::format("DecryptionFailed {{ group_id: {}, reason: {} }}", e.group_id.redacted(),
                         reason_name(e.decryption_reason));
    case MlsErrorKind::KeyPackageInvalid:
      return fmt::format("KeyPackageInvalid {{ reason: {} }}", reason_name(e.key_package_reason));
    case MlsErrorKind::MemberNotFound:
      return fmt::format("MemberNotFound {{ group_id: {}, member: {} }}", e.group_id.redacted(), e.member.redacted());
    case MlsErrorKind::StaleWelcome:
      return fmt::format("StaleWelcome {{ expected_epoch: {}, welcome_epoch: {} }}", e.expected, e.got);
    case MlsErrorKind::ProviderError: break;
  }
  // Quoting escapes quotes and newlines in the free text, so the result stays on one line.
  return "ProviderError(" + debug_quote(e.text) + ")";
}

// Gives the number carried in CommandFailed::kind. The default covers decryption and provider
// errors, and a kind added later also lands on 5 without a switch warning.
uint8_t failure_kind_of(const MlsError& e) {
  switch (e.kind) {
    case MlsErrorKind::GroupNotFound:
    case MlsErrorKind::GroupAlreadyExists:
    case MlsErrorKind::MemberNotFound: return 7;
    case MlsErrorKind::EpochMismatch:
    case MlsErrorKind::KeyPackageInvalid:
    case MlsErrorKind::StaleWelcome: return 6;
    default: return 5;
  }
}

std::array<uint8_t, 16> random_id() {
  // Left uninitialised, so the fill must come before the masks below, which keep part of what it
  // wrote.
  std::array<uint8_t, 16> b;
  OsRng::instance().fill(b);
  // The high four bits become the version, 4, and the low four stay random: 0xab turns into 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant, and the low six stay random: 0xff turns
  // into 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

namespace {

// Takes the Result by value so that its payload can be moved out rather than copied.
template <class T>
std::optional<T> folded(Result<T, MlsError> r) {
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

bool ingest_proposal(MlsEngine& e, const GroupId& g, ByteView message, MembershipRoles roles) {
  return e.ingest_proposal(g, message, roles).ok();
}
bool apply_pending_commit(MlsEngine& e, const GroupId& g) { return e.apply_pending_commit(g).ok(); }
bool purge_join_identity(MlsEngine& e, const JoinId& join_id) { return e.purge_join_identity(join_id).ok(); }
std::optional<MailboxProof> join_mailbox_proof(MlsEngine& e, const JoinId& join_id, uint64_t stamp) {
  return folded(e.join_mailbox_proof(join_id, stamp));
}
std::optional<MailboxRevocation> join_mailbox_revocation(MlsEngine& e, const JoinId& join_id) {
  return folded(e.join_mailbox_revocation(join_id));
}
std::optional<AddedMember> add_member(MlsEngine& e, const GroupId& g, ByteView key_package) {
  return folded(e.add_member(g, key_package));
}
std::optional<Bytes> commit_pending_proposals(MlsEngine& e, const GroupId& g) {
  return folded(e.commit_pending_proposals(g));
}
std::optional<Bytes> leave_proposal(MlsEngine& e, const GroupId& g) { return folded(e.leave_proposal(g)); }
std::optional<Bytes> remove_member_commit(MlsEngine& e, const GroupId& g, const ParticipantId& p) {
  return folded(e.remove_member_commit(g, p));
}
std::optional<Bytes> terminate_member_commit(MlsEngine& e, const GroupId& g, const ParticipantId& p) {
  return folded(e.terminate_member_commit(g, p));
}
std::optional<Bytes> terminate_members_commit(MlsEngine& e, const GroupId& g, const std::vector<ParticipantId>& ps) {
  return folded(e.terminate_members_commit(g, ps));
}
ExternalCommitResult external_commit(MlsEngine& e, const GroupId& g, ByteView message, MembershipRoles roles) {
  // The failure value is spelled out because a default ExternalCommitResult has processed set to
  // true.
  return folded(e.external_commit(g, message, roles)).value_or(ExternalCommitResult{false, false});
}
// Has three outcomes: no value for a failure, a monostate for a discarded message, and an
// IncomingMessage otherwise. Callers must test the optional before the variant.
std::optional<IncomingBegun> incoming_begin(MlsEngine& e, const GroupId& g, ByteView ciphertext) {
  auto r = e.incoming_begin(g, ciphertext);
  if (!r.ok()) return std::nullopt;
  if (!r->has_value()) return IncomingBegun{};
  // The first star opens the Result, the second the optional inside it; both were checked above.
  return IncomingBegun{std::move(**r)};
}

std::vector<std::pair<GroupId, ParticipantId>> own_participants(MlsEngine& e) {
  std::vector<std::pair<GroupId, ParticipantId>> out;
  // The list is returned by value and lives through the loop, so the contour_pid calls cannot
  // disturb it.
  for (const auto& g : e.group_ids())
    if (auto pid = e.contour_pid(g)) out.emplace_back(g, *pid);
  return out;
}

std::optional<uint64_t> key_package_made_at(ByteView key_package) {
  auto decoded = protocol::decode_mls_message(key_package);
  if (!decoded.ok()) return std::nullopt;
  // Points into decoded, which must outlive every use of kp; it is null when the message is of
  // another type.
  const auto* kp = std::get_if<protocol::KeyPackage>(&decoded.value().message);
  if (!kp || kp->leaf_node.lifetime.not_before == 0) return std::nullopt;
  const uint64_t start = kp->leaf_node.lifetime.not_before;
  // The bound is rearranged so that the check itself cannot wrap. The largest start let through
  // yields exactly UINT64_MAX.
  if (start > UINT64_MAX - protocol::kKeyPackageBackdateSeconds) return std::nullopt;
  return start + protocol::kKeyPackageBackdateSeconds;
}

}  // namespace talvir::mls
