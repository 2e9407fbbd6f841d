#pragma once
// An engine that keeps groups as plain rosters in memory, for tests of the
// core: they set rosters and make the next operations fail.
#include <map>
#include <set>

#include "mls/engine.h"

namespace talvir::mls {

class MemoryEngine final : public MlsEngine {
 public:
  MemoryEngine();
  void set_clock(MlsClock clock) override;
  uint64_t now_unix() const override;
  MlsCommandReply run_command(MlsCommand command) override;
  std::vector<GroupId> group_ids() override;
  std::vector<ParticipantId> group_members(const GroupId& g) override;
  std::optional<ParticipantId> contour_pid(const GroupId& g) override;
  std::optional<std::string> member_mailbox(const GroupId& g, const ParticipantId& member) override;
  std::optional<MailboxProof> contour_mailbox_proof(const GroupId& g, uint64_t stamp) override;
  std::optional<MailboxRevocation> contour_mailbox_revocation(const GroupId& g) override;
  Result<void, MlsError> incoming_ack(std::string_view delivery_key) override;
  Result<void, MlsError> purge_durable(const GroupId& g) override;

  // Test controls.
  void set_members(const GroupId& g, std::vector<ParticipantId> members);
  void fail_next(MlsError e) { fail_next_ = std::move(e); }
  std::vector<std::string> acked_keys() const { return acked_; }

 private:
  struct Group {
    ParticipantId self;
    std::vector<ParticipantId> members;
  };
  std::optional<MlsError> take_failure();
  MlsClock clock_;
  std::map<GroupId, Group> groups_;
  std::optional<MlsError> fail_next_;
  std::vector<std::string> acked_;
};

}  // namespace talvir::mls
