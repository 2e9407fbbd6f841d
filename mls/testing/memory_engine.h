/*
 * Declares an engine whose groups live in one map and whose failures are armed by the test. State
 * is set up through the test controls or a create command, then read back through the roster and
 * mailbox queries. Removal commits leave a pending list in the group until it is applied or
 * cleared, and acknowledged keys collect in a separate list for inspection.
 */
#pragma once
// An engine that keeps groups as plain rosters in memory, for tests of the
// core: they set rosters and make the next operations fail.
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "mls/engine.h"

namespace talvir::mls {

class MemoryEngine final : public MlsEngine {
 public:
  MemoryEngine();
  void set_clock(MlsClock clock) override;
  uint64_t now_unix() const override;
  // Handles create, delete, immediate removal, encrypt and decrypt; any other command is answered
  // with a failure.
  MlsCommandReply run_command(MlsCommand command) override;
  std::vector<GroupId> group_ids() override;
  std::vector<ParticipantId> group_members(const GroupId& g) override;
  std::optional<ParticipantId> contour_pid(const GroupId& g) override;
  std::optional<std::string> member_mailbox(const GroupId& g, const ParticipantId& member) override;
  // Returns nothing for every group, known or not.
  std::optional<MailboxProof> contour_mailbox_proof(const GroupId& g, uint64_t stamp) override;
  std::optional<MailboxRevocation> contour_mailbox_revocation(const GroupId& g) override;
  Result<void, MlsError> incoming_ack(std::string_view delivery_key) override;
  // Succeeds without doing anything; the group stays in the map.
  Result<void, MlsError> purge_durable(const GroupId& g) override;

  // Kept only by the real engine: each refuses with a provider error.
  Result<MailboxProof, MlsError> join_mailbox_proof(const JoinId& j, uint64_t stamp) override;
  Result<MailboxRevocation, MlsError> join_mailbox_revocation(const JoinId& j) override;
  Result<Bytes, MlsError> contour_sign(const GroupId& g, ByteView m) override;
  // Reports every signature as invalid, so a test cannot get a positive check from this engine.
  bool verify_member_signature(const GroupId& g, const ParticipantId& p, ByteView m, ByteView sig) override;
  // Plain success, since no join identity is held that would need removing.
  Result<void, MlsError> purge_join_identity(const JoinId& j) override;
  Result<std::optional<CallKeyFile>, MlsError> call_hpke_load(const GroupId& g) override;
  Result<void, MlsError> call_hpke_save(const GroupId& g, ByteView sk, ByteView pk) override;
  Result<AddedMember, MlsError> add_member(const GroupId& g, ByteView kp) override;
  Result<bool, MlsError> ingest_proposal(const GroupId& g, ByteView m, MembershipRoles roles) override;
  Result<Bytes, MlsError> commit_pending_proposals(const GroupId& g) override;
  Result<ExternalCommitResult, MlsError> external_commit(const GroupId& g, ByteView m, MembershipRoles roles) override;
  Result<Bytes, MlsError> leave_proposal(const GroupId& g) override;
  // This and the two terminate variants share one helper, so they produce identical bytes and
  // pending state for the same ids.
  Result<Bytes, MlsError> remove_member_commit(const GroupId& g, const ParticipantId& p) override;
  Result<Bytes, MlsError> terminate_member_commit(const GroupId& g, const ParticipantId& p) override;
  Result<Bytes, MlsError> terminate_members_commit(const GroupId& g, const std::vector<ParticipantId>& ps) override;
  // Needs a removal commit made beforehand for the same group; otherwise it fails and the roster
  // stays as it is.
  Result<void, MlsError> apply_pending_commit(const GroupId& g) override;
  void clear_pending_commit(const GroupId& g) override;
  Result<void, MlsError> set_incoming_intent(std::string_view key, const GroupId& g) override;
  Result<std::optional<IncomingMessage>, MlsError> incoming_begin(const GroupId& g, ByteView ct) override;
  Result<std::vector<IncomingRecord>, MlsError> incoming_read() override;
  // Finds nothing for any key, in line with incoming_read, which returns an empty list.
  Result<std::optional<IncomingRecord>, MlsError> incoming_find(std::string_view) override {
    return std::optional<IncomingRecord>();
  }
  Result<void, MlsError> incoming_flush() override { return {}; }
  // Succeeds without recording the keys, so acked_keys shows only those passed one at a time to
  // incoming_ack.
  Result<void, MlsError> incoming_ack_all(const std::vector<std::string>&) override { return {}; }
  Result<void, MlsError> opaque_incoming(std::string_view key, const GroupId& g, const ParticipantId& sender,
                                         const SecretBytes& payload) override;
  Result<std::vector<OutboundRecord>, MlsError> outbound_read() override;
  Result<std::optional<OutboundRecord>, MlsError> outbound_find(std::string_view) override {
    return std::optional<OutboundRecord>();
  }
  Result<void, MlsError> opaque_outbound(const OutboundDelivery& d, ByteView ct) override;
  Result<void, MlsError> outbound_progress(std::string_view key, const OutboundRetry& r) override;
  Result<void, MlsError> outbound_retire(std::string_view key) override;

  // Test controls.
  void set_members(const GroupId& g, std::vector<ParticipantId> members);
  // Holds one error at a time: arming again replaces the first. Commands, incoming_ack, the
  // removal commits and apply_pending_commit consume it; other calls leave it armed for the next
  // of these.
  void fail_next(MlsError e) { fail_next_ = std::move(e); }
  // The member keeps its place in the roster but has no mailbox name.
  void withhold_mailbox(const GroupId& g, const ParticipantId& member) { withheld_.insert({g, member}); }
  // Returns a copy, so a result taken earlier does not grow with later acknowledgements.
  std::vector<std::string> acked_keys() const { return acked_; }

 private:
  struct Group {
    // Not required to be in members: removals and roster changes can leave it outside.
    ParticipantId self;
    // Order is kept as given, and the first entry becomes self when a roster is first filled.
    std::vector<ParticipantId> members;
    // Members the pending commit removes; its bytes are "commit" and the ids.
    std::optional<std::vector<ParticipantId>> pending_removal;
  };
  // Checks the ids against the roster and records them as pending, replacing any earlier list only
  // on success.
  Result<Bytes, MlsError> removal_commit(const GroupId& g, const std::vector<ParticipantId>& ps);
  // Hands over the armed error, if any, and disarms it; callers run it before any other work.
  std::optional<MlsError> take_failure();
  MlsClock clock_;
  // Ordered by id, which also fixes the order in which group_ids lists them.
  std::map<GroupId, Group> groups_;
  std::optional<MlsError> fail_next_;
  std::vector<std::string> acked_;
  // Kept apart from the groups, so a pair can be withheld before its group exists and survives
  // roster changes and deletion.
  std::set<std::pair<GroupId, ParticipantId>> withheld_;
};

}  // namespace talvir::mls
