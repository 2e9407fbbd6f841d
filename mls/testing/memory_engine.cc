/*
 * Simulates group operations on a map of rosters, with no cryptography and no storage. Commands
 * change a roster at once, while removal commits work in two steps: one call checks and records
 * the ids, and a later call applies or clears them. An injected error is taken before the
 * operation looks at any group, so a forced failure leaves groups and acknowledgements as they
 * were. Operations with nothing behind them return a shared error, an empty result or plain
 * success.
 */
#include "mls/testing/memory_engine.h"

#include <algorithm>

#include "base/hex.h"

namespace talvir::mls {

MemoryEngine::MemoryEngine() : clock_(system_mls_clock()) {}

// The clock is dereferenced and called on each time query with no check, so it must hold a
// callable.
void MemoryEngine::set_clock(MlsClock clock) { clock_ = std::move(clock); }
uint64_t MemoryEngine::now_unix() const { return (*clock_)(); }

std::optional<MlsError> MemoryEngine::take_failure() {
  // Moving out of an optional leaves it engaged, so the reset is what makes the failure fire once.
  // Without it, each later operation that checks here would fail too.
  auto f = std::move(fail_next_);
  fail_next_.reset();
  return f;
}

MlsCommandReply MemoryEngine::run_command(MlsCommand command) {
  // The failure is consumed whatever the command is, even one that would have been refused anyway.
  if (auto f = take_failure()) return CommandFailed{failure_kind_of(*f), f->disk_full()};
  if (auto* c = std::get_if<CreateGroup>(&command)) {
    // An existing group is never overwritten. The same kind, 7, also reports an unknown group or
    // member below.
    if (groups_.count(c->group_id)) return CommandFailed{7};
    // The creator is both self and the sole first member, so a later set_members on this group
    // keeps this self.
    groups_[c->group_id] = Group{c->self_pid, {c->self_pid}, std::nullopt};
    return GroupCreated{};
  }
  if (auto* d = std::get_if<DeleteGroup>(&command)) {
    // Erasing by key returns the number removed, so zero means the group was unknown. Withheld
    // mailbox entries are not touched and apply again if the same id is created later.
    if (!groups_.erase(d->group_id)) return CommandFailed{7};
    return GroupDeleted{};
  }
  if (auto* r = std::get_if<RemoveMemberNow>(&command)) {
    auto it = groups_.find(r->group_id);
    if (it == groups_.end()) return CommandFailed{7};
    auto& m = it->second.members;
    auto pos = std::find(m.begin(), m.end(), r->pid);
    if (pos == m.end()) return CommandFailed{7};
    // Takes effect without a commit and leaves any pending removal in place; applying that one
    // later skips ids that are already gone.
    m.erase(pos);
    return MemberRemoved{};
  }
  if (auto* e = std::get_if<EncryptOutbound>(&command)) {
    if (!groups_.count(e->group_id)) return CommandFailed{7};
    // The plaintext comes back unchanged and decryption does the same, so a round trip yields the
    // original bytes.
    return Encrypted{e->plaintext};  // no peers can read it in memory anyway
  }
  if (auto* d = std::get_if<DecryptApplication>(&command)) {
    if (!groups_.count(d->group_id)) return CommandFailed{7};
    return Decrypted{d->ciphertext};
  }
  // Joining needs a relay; the memory engine cannot make or take key packages.
  return CommandFailed{5};
}

std::vector<GroupId> MemoryEngine::group_ids() {
  std::vector<GroupId> out;
  for (auto& [g, _] : groups_) out.push_back(g);
  return out;
}

std::vector<ParticipantId> MemoryEngine::group_members(const GroupId& g) {
  auto it = groups_.find(g);
  return it == groups_.end() ? std::vector<ParticipantId>{} : it->second.members;
}

// Self is stored apart from the roster, so it is still returned after that participant has been
// removed.
std::optional<ParticipantId> MemoryEngine::contour_pid(const GroupId& g) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return std::nullopt;
  return it->second.self;
}

// Builds the name from the member id followed by the group id, both in hex, so one participant has
// a different mailbox in each group. An unknown group, a withheld pair and a participant outside
// the roster all give no name.
std::optional<std::string> MemoryEngine::member_mailbox(const GroupId& g, const ParticipantId& member) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return std::nullopt;
  if (withheld_.count({g, member})) return std::nullopt;
  for (auto& m : it->second.members)
    if (m == member) return "p_" + hex_encode(m.view()) + hex_encode(g.view());
  return std::nullopt;
}

std::optional<MailboxProof> MemoryEngine::contour_mailbox_proof(const GroupId&, uint64_t) {
  return std::nullopt;  // no signing identity in memory
}
// Unsigned: a relay that checks revocations refuses it.
std::optional<MailboxRevocation> MemoryEngine::contour_mailbox_revocation(const GroupId& g) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return std::nullopt;
  // Going through the roster lookup means there is no revocation once self has been removed or its
  // mailbox is withheld.
  auto mailbox = member_mailbox(g, it->second.self);
  if (!mailbox) return std::nullopt;
  return MailboxRevocation{*mailbox, Bytes(32, 0), Bytes(64, 0)};
}

Result<void, MlsError> MemoryEngine::incoming_ack(std::string_view delivery_key) {
  // Checked before recording, so a failed acknowledgement leaves no key behind. Repeated keys are
  // kept in call order.
  if (auto f = take_failure()) return err(*f);
  acked_.emplace_back(delivery_key);
  return {};
}

Result<void, MlsError> MemoryEngine::purge_durable(const GroupId&) { return {}; }

namespace {
MlsError unkept() { return MlsError::provider("not kept by the in-memory engine"); }
}  // namespace

Result<MailboxProof, MlsError> MemoryEngine::join_mailbox_proof(const JoinId&, uint64_t) { return err(unkept()); }
Result<MailboxRevocation, MlsError> MemoryEngine::join_mailbox_revocation(const JoinId&) { return err(unkept()); }
Result<Bytes, MlsError> MemoryEngine::contour_sign(const GroupId&, ByteView) { return err(unkept()); }
bool MemoryEngine::verify_member_signature(const GroupId&, const ParticipantId&, ByteView, ByteView) { return false; }
Result<void, MlsError> MemoryEngine::purge_join_identity(const JoinId&) { return {}; }
// Succeeds with an empty optional, meaning no key file exists, whereas saving one is refused.
Result<std::optional<CallKeyFile>, MlsError> MemoryEngine::call_hpke_load(const GroupId&) {
  return std::optional<CallKeyFile>{};
}
Result<void, MlsError> MemoryEngine::call_hpke_save(const GroupId&, ByteView, ByteView) { return err(unkept()); }
Result<AddedMember, MlsError> MemoryEngine::add_member(const GroupId&, ByteView) { return err(unkept()); }
Result<bool, MlsError> MemoryEngine::ingest_proposal(const GroupId&, ByteView, MembershipRoles) {
  return err(unkept());
}
Result<Bytes, MlsError> MemoryEngine::commit_pending_proposals(const GroupId&) { return err(unkept()); }
Result<ExternalCommitResult, MlsError> MemoryEngine::external_commit(const GroupId&, ByteView, MembershipRoles) {
  return err(unkept());
}
Result<Bytes, MlsError> MemoryEngine::leave_proposal(const GroupId&) { return err(unkept()); }
// Validates every id before storing anything, so an unknown member leaves an earlier pending
// removal intact, while success replaces it. The roster does not change here. Two ids give 6 + 2 *
// 16 = 38 bytes. An empty list is accepted and leaves a pending commit that removes nobody.
Result<Bytes, MlsError> MemoryEngine::removal_commit(const GroupId& g, const std::vector<ParticipantId>& ps) {
  if (auto f = take_failure()) return err(*f);
  auto it = groups_.find(g);
  if (it == groups_.end()) return err(MlsError::group_not_found(g));
  Bytes out{'c', 'o', 'm', 'm', 'i', 't'};
  for (const auto& p : ps) {
    const auto& m = it->second.members;
    if (std::find(m.begin(), m.end(), p) == m.end()) return err(MlsError::member_not_found(g, p));
    out.insert(out.end(), p.view().begin(), p.view().end());
  }
  it->second.pending_removal = ps;
  return out;
}
Result<Bytes, MlsError> MemoryEngine::remove_member_commit(const GroupId& g, const ParticipantId& p) {
  return removal_commit(g, {p});
}
Result<Bytes, MlsError> MemoryEngine::terminate_member_commit(const GroupId& g, const ParticipantId& p) {
  return removal_commit(g, {p});
}
Result<Bytes, MlsError> MemoryEngine::terminate_members_commit(const GroupId& g, const std::vector<ParticipantId>& ps) {
  return removal_commit(g, ps);
}
// Completes the last recorded removal and forgets it, so a second call without a new commit is an
// error. An injected failure returns before the pending list is touched, so the call can be
// repeated.
Result<void, MlsError> MemoryEngine::apply_pending_commit(const GroupId& g) {
  if (auto f = take_failure()) return err(*f);
  auto it = groups_.find(g);
  if (it == groups_.end()) return err(MlsError::group_not_found(g));
  if (!it->second.pending_removal) return err(MlsError::provider("no pending commit"));
  // Erasing by value drops every copy of an id and ignores one that is no longer in the roster.
  for (const auto& p : *it->second.pending_removal) std::erase(it->second.members, p);
  it->second.pending_removal.reset();
  return {};
}
// Abandons the recorded removal and leaves the roster alone. An unknown group is ignored, and an
// armed failure stays armed.
void MemoryEngine::clear_pending_commit(const GroupId& g) {
  if (auto it = groups_.find(g); it != groups_.end()) it->second.pending_removal.reset();
}
Result<void, MlsError> MemoryEngine::set_incoming_intent(std::string_view, const GroupId&) { return err(unkept()); }
Result<std::optional<IncomingMessage>, MlsError> MemoryEngine::incoming_begin(const GroupId&, ByteView) {
  return err(unkept());
}
Result<std::vector<IncomingRecord>, MlsError> MemoryEngine::incoming_read() { return std::vector<IncomingRecord>{}; }
Result<void, MlsError> MemoryEngine::opaque_incoming(std::string_view, const GroupId&, const ParticipantId&,
                                                     const SecretBytes&) {
  return err(unkept());
}
Result<std::vector<OutboundRecord>, MlsError> MemoryEngine::outbound_read() { return std::vector<OutboundRecord>{}; }
Result<void, MlsError> MemoryEngine::opaque_outbound(const OutboundDelivery&, ByteView) { return err(unkept()); }
Result<void, MlsError> MemoryEngine::outbound_progress(std::string_view, const OutboundRetry&) { return err(unkept()); }
Result<void, MlsError> MemoryEngine::outbound_retire(std::string_view) { return err(unkept()); }

void MemoryEngine::set_members(const GroupId& g, std::vector<ParticipantId> members) {
  // Indexing creates the group if it is absent, so tests can skip the create command.
  auto& grp = groups_[g];
  // Self is chosen only when the roster goes from empty to non-empty: {a, b} followed by {b, c}
  // keeps a as self. This must run before the move below, which empties the argument.
  if (grp.members.empty() && !members.empty()) grp.self = members.front();
  grp.members = std::move(members);
}

}  // namespace talvir::mls
