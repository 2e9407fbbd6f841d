#pragma once
// The MLS engine of a persistent core until the protocol engine takes over:
// the memory engine's rosters and own ids, one sealed file per group
// ("g_" + the group id as 32 hex digits) in the data folder, each replaced
// atomically after every change.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret_bytes.h"
#include "mls/engine.h"
#include "mls/memory_engine.h"

namespace talvir::core {

class FileEngine final : public mls::MlsEngine {
 public:
  // Loads every group file of the folder; an absent folder holds no groups.
  // Any group file that does not open with the key fails the whole opening.
  static Result<std::unique_ptr<FileEngine>, std::string> open(const std::filesystem::path& dir, ByteView key);

  void set_clock(mls::MlsClock clock) override { inner_.set_clock(std::move(clock)); }
  uint64_t now_unix() const override { return inner_.now_unix(); }
  mls::MlsCommandReply run_command(mls::MlsCommand command) override;
  std::vector<GroupId> group_ids() override { return inner_.group_ids(); }
  std::vector<ParticipantId> group_members(const GroupId& g) override { return inner_.group_members(g); }
  std::optional<ParticipantId> contour_pid(const GroupId& g) override { return inner_.contour_pid(g); }
  std::optional<std::string> member_mailbox(const GroupId& g, const ParticipantId& m) override {
    return inner_.member_mailbox(g, m);
  }
  std::optional<mls::MailboxProof> contour_mailbox_proof(const GroupId& g, uint64_t stamp) override {
    return inner_.contour_mailbox_proof(g, stamp);
  }
  std::optional<mls::MailboxRevocation> contour_mailbox_revocation(const GroupId& g) override {
    return inner_.contour_mailbox_revocation(g);
  }
  Result<void, mls::MlsError> incoming_ack(std::string_view key) override { return inner_.incoming_ack(key); }
  Result<void, mls::MlsError> purge_durable(const GroupId& g) override { return inner_.purge_durable(g); }

  // Replaces a roster (tests); false when it could not be stored.
  bool set_members(const GroupId& g, std::vector<ParticipantId> members);

 private:
  FileEngine(std::filesystem::path dir, SecretBytes key) : dir_(std::move(dir)), key_(std::move(key)) {}
  // Writes the group's file, or removes it when the engine no longer holds the group.
  bool store(const GroupId& g);

  std::filesystem::path dir_;
  SecretBytes key_;
  mls::MemoryEngine inner_;
};

std::filesystem::path standin_group_path(const std::filesystem::path& dir, const GroupId& g);

// The engine of a core that came up locked: a memory engine until the stored
// engine replaces it, under the core's engine mutex.
class EngineSlot final : public mls::MlsEngine {
 public:
  explicit EngineSlot(std::unique_ptr<mls::MlsEngine> inner) : inner_(std::move(inner)) {}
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
