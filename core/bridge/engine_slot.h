/*
 * Forwards each operation below to the one engine it owns and returns the answer unchanged, so
 * code holding a reference to the slot keeps working when replace swaps that engine. The slot has
 * no lock and no state besides the pointer: the core's engine mutex must be held across replace
 * and the other calls, or a call could run on an engine being destroyed. An operation added to
 * MlsEngine needs a forwarder here too; if it has a default body, leaving it out still compiles
 * but runs that default instead of the inner engine's version.
 */
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mls/engine.h"

namespace talvir::core {

// The engine of a core that came up locked: a throw-away engine until the
// stored engine replaces it, under the core's engine mutex.
class EngineSlot final : public mls::MlsEngine {
 public:
  // inner must not be null, here or in replace: the calls below dereference it without a check.
  explicit EngineSlot(std::unique_ptr<mls::MlsEngine> inner) : inner_(std::move(inner)) {}
  // Destroys the previous engine, so nothing may still refer into it. The slot copies nothing
  // across: a clock given earlier through set_clock went to the old engine and is not handed to
  // the new one here.
  void replace(std::unique_ptr<mls::MlsEngine> inner) { inner_ = std::move(inner); }

  void set_clock(mls::MlsClock clock) override { inner_->set_clock(std::move(clock)); }
  uint64_t now_unix() const override { return inner_->now_unix(); }
  // The command is moved on, so it is consumed by whichever engine is in the slot at that moment.
  mls::MlsCommandReply run_command(mls::MlsCommand c) override { return inner_->run_command(std::move(c)); }
  std::vector<GroupId> group_ids() override { return inner_->group_ids(); }
  std::map<GroupId, std::string> unreadable_groups() override { return inner_->unreadable_groups(); }
  void set_group_aside(const GroupId& g, std::string file) override { inner_->set_group_aside(g, std::move(file)); }
  std::vector<ParticipantId> group_members(const GroupId& g) override { return inner_->group_members(g); }
  std::optional<ParticipantId> contour_pid(const GroupId& g) override { return inner_->contour_pid(g); }
  std::optional<std::string> member_mailbox(const GroupId& g, const ParticipantId& m) override {
    return inner_->member_mailbox(g, m);
  }
  // An empty optional carries no cause here, while join_mailbox_proof below returns an MlsError
  // when it fails.
  std::optional<mls::MailboxProof> contour_mailbox_proof(const GroupId& g, uint64_t stamp) override {
    return inner_->contour_mailbox_proof(g, stamp);
  }
  std::optional<mls::MailboxRevocation> contour_mailbox_revocation(const GroupId& g) override {
    return inner_->contour_mailbox_revocation(g);
  }
  Result<void, mls::MlsError> incoming_ack(std::string_view key) override { return inner_->incoming_ack(key); }
  Result<void, mls::MlsError> purge_durable(const GroupId& g) override { return inner_->purge_durable(g); }

  Result<mls::MailboxProof, mls::MlsError> join_mailbox_proof(const mls::JoinId& j, uint64_t stamp) override {
    return inner_->join_mailbox_proof(j, stamp);
  }
  Result<mls::MailboxRevocation, mls::MlsError> join_mailbox_revocation(const mls::JoinId& j) override {
    return inner_->join_mailbox_revocation(j);
  }
  // m is a view passed on without a copy, so its bytes must stay valid until the call returns; the
  // same holds for the other ByteView and string_view arguments.
  Result<Bytes, mls::MlsError> contour_sign(const GroupId& g, ByteView m) override {
    return inner_->contour_sign(g, m);
  }
  bool verify_member_signature(const GroupId& g, const ParticipantId& p, ByteView m, ByteView sig) override {
    return inner_->verify_member_signature(g, p, m, sig);
  }
  Result<void, mls::MlsError> purge_join_identity(const mls::JoinId& j) override {
    return inner_->purge_join_identity(j);
  }
  // There are two layers to check: an error means the load failed, while an empty optional inside
  // a success means no error but also no key file. The slot keeps the two apart.
  Result<std::optional<mls::CallKeyFile>, mls::MlsError> call_hpke_load(const GroupId& g) override {
    return inner_->call_hpke_load(g);
  }
  Result<void, mls::MlsError> call_hpke_save(const GroupId& g, ByteView sk, ByteView pk) override {
    return inner_->call_hpke_save(g, sk, pk);
  }
  Result<mls::AddedMember, mls::MlsError> add_member(const GroupId& g, ByteView kp) override {
    return inner_->add_member(g, kp);
  }
  Result<bool, mls::MlsError> ingest_proposal(const GroupId& g, ByteView m, mls::MembershipRoles roles) override {
    return inner_->ingest_proposal(g, m, roles);
  }
  Result<Bytes, mls::MlsError> commit_pending_proposals(const GroupId& g) override {
    return inner_->commit_pending_proposals(g);
  }
  Result<mls::ExternalCommitResult, mls::MlsError> external_commit(const GroupId& g, ByteView m,
                                                                   mls::MembershipRoles roles) override {
    return inner_->external_commit(g, m, roles);
  }
  Result<Bytes, mls::MlsError> leave_proposal(const GroupId& g) override { return inner_->leave_proposal(g); }
  Result<Bytes, mls::MlsError> remove_member_commit(const GroupId& g, const ParticipantId& p) override {
    return inner_->remove_member_commit(g, p);
  }
  Result<Bytes, mls::MlsError> terminate_member_commit(const GroupId& g, const ParticipantId& p) override {
    return inner_->terminate_member_commit(g, p);
  }
  Result<Bytes, mls::MlsError> terminate_members_commit(const GroupId& g,
                                                        const std::vector<ParticipantId>& ps) override {
    return inner_->terminate_members_commit(g, ps);
  }
  // Acts on the engine held now. If replace ran after commit_pending_proposals, this reaches a
  // different engine, and the slot itself carries no pending commit over to it.
  Result<void, mls::MlsError> apply_pending_commit(const GroupId& g) override {
    return inner_->apply_pending_commit(g);
  }
  // Returns no result, unlike apply_pending_commit, so a caller gets no error value to handle.
  void clear_pending_commit(const GroupId& g) override { inner_->clear_pending_commit(g); }
  Result<void, mls::MlsError> set_incoming_intent(std::string_view key, const GroupId& g) override {
    return inner_->set_incoming_intent(key, g);
  }
  Result<std::optional<mls::IncomingMessage>, mls::MlsError> incoming_begin(const GroupId& g, ByteView ct) override {
    return inner_->incoming_begin(g, ct);
  }
  Result<std::vector<mls::IncomingRecord>, mls::MlsError> incoming_read() override { return inner_->incoming_read(); }
  Result<std::optional<mls::IncomingRecord>, mls::MlsError> incoming_find(std::string_view key) override {
    return inner_->incoming_find(key);
  }
  Result<void, mls::MlsError> incoming_flush() override { return inner_->incoming_flush(); }
  Result<void, mls::MlsError> incoming_ack_all(const std::vector<std::string>& keys) override {
    return inner_->incoming_ack_all(keys);
  }
  // payload stays a reference to the caller's SecretBytes, so the slot adds no copy of the secret.
  Result<void, mls::MlsError> opaque_incoming(std::string_view key, const GroupId& g, const ParticipantId& sender,
                                              const SecretBytes& payload) override {
    return inner_->opaque_incoming(key, g, sender, payload);
  }
  Result<std::vector<mls::OutboundRecord>, mls::MlsError> outbound_read() override { return inner_->outbound_read(); }
  Result<std::optional<mls::OutboundRecord>, mls::MlsError> outbound_find(std::string_view key) override {
    return inner_->outbound_find(key);
  }
  Result<void, mls::MlsError> opaque_outbound(const mls::OutboundDelivery& d, ByteView ct) override {
    return inner_->opaque_outbound(d, ct);
  }
  Result<void, mls::MlsError> outbound_progress(std::string_view key, const mls::OutboundRetry& r) override {
    return inner_->outbound_progress(key, r);
  }
  Result<void, mls::MlsError> outbound_retire(std::string_view key) override { return inner_->outbound_retire(key); }

 private:
  std::unique_ptr<mls::MlsEngine> inner_;
};

}  // namespace talvir::core
