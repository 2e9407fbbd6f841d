/*
 * Passes each engine call straight on to an inner engine, so code that holds the slot keeps a
 * valid object while the engine behind it is exchanged. The slot adds no state, checks or locking
 * of its own.
 */
#pragma once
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
  // The inner engine must not be null, here or in replace: the forwarding methods dereference it
  // without a check.
  explicit EngineSlot(std::unique_ptr<mls::MlsEngine> inner) : inner_(std::move(inner)) {}
  // The assignment destroys the previous engine together with its groups. A clock given earlier
  // through set_clock went to that engine and is not handed on, so the new one needs its own.
  void replace(std::unique_ptr<mls::MlsEngine> inner) { inner_ = std::move(inner); }

  void set_clock(mls::MlsClock clock) override { inner_->set_clock(std::move(clock)); }
  uint64_t now_unix() const override { return inner_->now_unix(); }
  mls::MlsCommandReply run_command(mls::MlsCommand c) override { return inner_->run_command(std::move(c)); }
  std::vector<GroupId> group_ids() override { return inner_->group_ids(); }
  std::vector<ParticipantId> group_members(const GroupId& g) override { return inner_->group_members(g); }
  std::optional<ParticipantId> contour_pid(const GroupId& g) override { return inner_->contour_pid(g); }
  std::optional<std::string> member_mailbox(const GroupId& g, const ParticipantId& m) override {
    return inner_->member_mailbox(g, m);
  }
  std::optional<mls::MailboxProof> contour_mailbox_proof(const GroupId& g, uint64_t stamp) override {
    return inner_->contour_mailbox_proof(g, stamp);
  }
  std::optional<mls::MailboxRevocation> contour_mailbox_revocation(const GroupId& g) override {
    return inner_->contour_mailbox_revocation(g);
  }
  Result<void, mls::MlsError> incoming_ack(std::string_view key) override { return inner_->incoming_ack(key); }
  Result<void, mls::MlsError> purge_durable(const GroupId& g) override { return inner_->purge_durable(g); }

 private:
  std::unique_ptr<mls::MlsEngine> inner_;
};

}  // namespace talvir::core
