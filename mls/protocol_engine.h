#pragma once
// The MLS group engine on our protocol layer: one MLS group per group or
// channel, with its signing identities, epoch rosters and sealed files
// (mls/file_store.h), durable records of messages in flight
// (mls/durable.h), and the relay mailbox statements of its identities.
// Every operation runs under the owner's one mutex (MlsHandle).
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "mls/durable.h"
#include "mls/engine.h"
#include "mls/ephemeral_dir.h"
#include "mls/file_store.h"
#include "mls/opaque_log.h"
#include "mls/protocol/group.h"
#include "mls/rosters.h"

namespace talvir::mls {

// The statements a mailbox's key signs for the relay: label (with its NUL),
// then for a proof the stamp as u64 big-endian, then the 66-character
// mailbox name.
inline constexpr size_t kMailboxProofStatementSize = 104;
inline constexpr size_t kMailboxRevocationStatementSize = 97;
Bytes mailbox_proof_statement(std::string_view mailbox, uint64_t stamp);
Bytes mailbox_revocation_statement(std::string_view mailbox);
// "p_" + hex of a 32-byte key; none for another length.
std::optional<std::string> mailbox_name(ByteView public_key);

// The participant id that a key package's basic credential names, once the
// package has passed the checks a commit makes of it; none for anything else.
// Its lifetime is left to the commit that adds it.
std::optional<ParticipantId> key_package_participant(ByteView key_package);

// What a durable decryption gave.
struct DecryptedIncoming {
  SecretBytes plaintext;
  ParticipantId sender;
  uint64_t message_epoch = 0;
  uint64_t group_epoch = 0;
};
class ProtocolEngine final : public MlsEngine {
 public:
  // Opens over `dir` (created when missing): recovers the records in
  // flight, expires old key packages and, with `hydrate`, loads every
  // stored group with its identity and rosters. A group one of whose files
  // does not read is left out and listed by `unreadable_groups`; when no
  // stored group reads, the opening fails (the key is not the one).
  static Result<std::unique_ptr<ProtocolEngine>, MlsError> open(const std::filesystem::path& dir, ByteView data_key,
                                                                bool hydrate);
  // A fresh directory in the system's temporary folder with a random key;
  // the directory goes when the engine does, or, when its process ends or
  // starts another program first, with the next engine opened. Failure is
  // fatal.
  static std::unique_ptr<ProtocolEngine> open_ephemeral();
  ~ProtocolEngine() override;

  // ---- the engine interface
  void set_clock(MlsClock clock) override { clock_ = std::move(clock); }
  uint64_t now_unix() const override;
  MlsCommandReply run_command(MlsCommand command) override;
  std::vector<GroupId> group_ids() override;
  std::map<GroupId, std::string> unreadable_groups() override { return unreadable_; }
  void set_group_aside(const GroupId& g, std::string file) override;
  std::vector<ParticipantId> group_members(const GroupId& g) override;
  std::optional<ParticipantId> contour_pid(const GroupId& g) override;
  std::optional<std::string> member_mailbox(const GroupId& g, const ParticipantId& member) override;
  std::optional<MailboxProof> contour_mailbox_proof(const GroupId& g, uint64_t stamp) override;
  std::optional<MailboxRevocation> contour_mailbox_revocation(const GroupId& g) override;
  Result<void, MlsError> incoming_ack(std::string_view delivery_key) override;
  Result<void, MlsError> purge_durable(const GroupId& g) override;

  // ---- identities and key packages
  Result<Bytes, MlsError> create_key_package(const JoinId& join_id);
  Result<Bytes, MlsError> contour_sign(const GroupId& g, ByteView message) override;
  bool verify_member_signature(const GroupId& g, const ParticipantId& p, ByteView message, ByteView signature) override;
  Result<void, MlsError> purge_join_identity(const JoinId& join_id) override;
  Result<std::optional<CallKeyFile>, MlsError> call_hpke_load(const GroupId& g) override;
  Result<void, MlsError> call_hpke_save(const GroupId& g, ByteView secret_key, ByteView public_key) override;

  // ---- membership
  Result<void, MlsError> create_group(const GroupId& g, const ParticipantId& self);
  Result<void, MlsError> join_group(ByteView welcome, const GroupId& g, const JoinId& join_id);
  Result<AddedMember, MlsError> add_member(const GroupId& g, ByteView key_package) override;
  Result<Bytes, MlsError> commit_pending_proposals(const GroupId& g) override;
  Result<void, MlsError> remove_member_now(const GroupId& g, const ParticipantId& p);
  Result<Bytes, MlsError> remove_member_commit(const GroupId& g, const ParticipantId& p) override;
  Result<Bytes, MlsError> terminate_member_commit(const GroupId& g, const ParticipantId& p) override;
  Result<Bytes, MlsError> terminate_members_commit(const GroupId& g, const std::vector<ParticipantId>& ps) override;
  Result<void, MlsError> apply_pending_commit(const GroupId& g) override;
  void clear_pending_commit(const GroupId& g) override;
  bool has_pending_commit(const GroupId& g) const;
  Result<Bytes, MlsError> leave_proposal(const GroupId& g) override;
  Result<void, MlsError> delete_group(const GroupId& g);
  Result<std::vector<ParticipantId>, MlsError> members(const GroupId& g) const;
  std::optional<uint64_t> epoch(const GroupId& g) const;

  // ---- messages
  Result<Bytes, MlsError> begin_outbound(const GroupId& g, ByteView plaintext);
  Result<SecretBytes, MlsError> decrypt_application(const GroupId& g, ByteView ciphertext);
  // `storage_failed`, when given, is set when the message opened but the
  // group's new state could not be stored.
  Result<DecryptedIncoming, MlsError> decrypt_incoming(const GroupId& g, ByteView ciphertext,
                                                       bool* storage_failed = nullptr);
  // None when the message is discarded (too old, or its sender was not a
  // member throughout).
  Result<std::optional<IncomingMessage>, MlsError> incoming_begin(const GroupId& g, ByteView ciphertext) override;
  Result<void, MlsError> set_incoming_intent(std::string_view delivery_key, const GroupId& g) override;
  Result<bool, MlsError> ingest_proposal(const GroupId& g, ByteView message, MembershipRoles roles) override;
  Result<ExternalCommitResult, MlsError> external_commit(const GroupId& g, ByteView message,
                                                         MembershipRoles roles) override;
  Result<std::vector<IncomingRecord>, MlsError> incoming_read() override;
  Result<std::optional<IncomingRecord>, MlsError> incoming_find(std::string_view delivery_key) override;
  Result<void, MlsError> incoming_flush() override;
  Result<void, MlsError> incoming_ack_all(const std::vector<std::string>& delivery_keys) override;
  Result<std::vector<OutboundRecord>, MlsError> outbound_read() override;
  Result<std::optional<OutboundRecord>, MlsError> outbound_find(std::string_view delivery_key) override;
  Result<void, MlsError> outbound_progress(std::string_view delivery_key, const OutboundRetry& retry) override;
  Result<void, MlsError> outbound_retire(std::string_view delivery_key) override;
  Result<void, MlsError> opaque_incoming(std::string_view delivery_key, const GroupId& g, const ParticipantId& sender,
                                         const SecretBytes& payload) override;
  Result<void, MlsError> opaque_outbound(const OutboundDelivery& delivery, ByteView ciphertext) override;

  // ---- relay mailboxes
  Result<MailboxProof, MlsError> mailbox_proof(const GroupId& g, uint64_t stamp);
  Result<MailboxRevocation, MlsError> mailbox_revocation(const GroupId& g);
  Result<MailboxProof, MlsError> join_mailbox_proof(const JoinId& join_id, uint64_t stamp) override;
  Result<MailboxRevocation, MlsError> join_mailbox_revocation(const JoinId& join_id) override;

  // ---- state, for tests and tools
  const EpochRosters* rosters(const GroupId& g) const;
  const std::filesystem::path& dir() const { return main_.dir(); }

 private:
  struct Identity {
    ParticipantId pid;
    protocol::SigningIdentity signing;
  };
  ProtocolEngine(MlsFileStore main, MlsFileStore key_packages, MlsFileStore identities);

  Result<void, MlsError> hydrate();
  Result<Identity, MlsError> contour_identity_for(const GroupId& g, const ParticipantId& offered);
  Result<Identity, MlsError> ensure_join_identity(const JoinId& join_id);
  Result<void, MlsError> store_group(protocol::Group& group);
  Result<void, MlsError> save_epoch_rosters(const GroupId& g);
  // Store the group's new epoch and its roster.
  Result<void, MlsError> settle_epoch(const GroupId& g, protocol::Group& group);
  Result<protocol::Group*, MlsError> find(const GroupId& g);
  // Refuses a group left out at opening: nothing reads or writes its files.
  Result<void, MlsError> readable(const GroupId& g) const;
  Result<protocol::LeafIndex, MlsError> leaf_of(const GroupId& g, const protocol::Group& group,
                                                const ParticipantId& p) const;
  Result<Bytes, MlsError> pending_removal(const GroupId& g, const std::vector<ParticipantId>& ps, bool drop_unencoded);
  Result<ContourIdentityFile, MlsError> stored_contour_identity(const GroupId& g);
  Result<void, MlsError> load_batches();
  Result<void, MlsError> purge_batched(const GroupId& g);
  // Removes the keys from the batch in memory and the batch files; true
  // when a file changed.
  Result<bool, MlsError> drop_batched(const std::vector<std::string>& keys);
  // Stages into the batch in memory the state of each group in `unstored_`.
  Result<void, MlsError> stage_unstored_states();
  // Replays the redo list of a batch whose commit stopped after its file
  // was written; called before anything writes a group's files.
  Result<void, MlsError> finish_batches();

  MlsFileStore main_;
  MlsFileStore key_package_store_;
  MlsFileStore identity_store_;
  MlsGroupStorage group_storage_;
  MlsKeyPackageStorage key_package_storage_;
  std::unique_ptr<EphemeralDir> ephemeral_;
  std::optional<std::pair<std::string, GroupId>> incoming_intent_;
  // Records opened since the last flush, with their group writes.
  IncomingBatch pending_;
  // Groups that messages of `pending_` advanced and whose state is not yet
  // in it: the batch keeps only a pass's last state, so it is serialised
  // once, when the batch is committed, not after every message.
  std::set<GroupId> unstored_;
  // Which batch file holds each committed record, and the next file's number.
  std::map<std::string, uint64_t, std::less<>> batched_;
  uint64_t next_batch_ = 1;
  // A batch file may hold a redo list not yet on disk: the group states of
  // its pass. Until it is replayed nothing else writes a group's files, or
  // a start would replay it over newer ones.
  bool batches_unfinished_ = false;
  // The batch file read last, while none of its records has gone.
  std::optional<std::pair<uint64_t, std::vector<DurableIncoming>>> batch_cache_;
  // The records that need no MLS step; those of the older form, one file
  // each, are still read and settled where they are.
  OpaqueLog<DurableIncoming> opaque_in_;
  // The keys of those older-form files, listed when the engine opens: the
  // engine writes none, so a key not here has no file, and a new message is
  // not looked for on disk. One here may have gone since (a purge).
  std::set<std::string, std::less<>> older_records_;
  OpaqueLog<DurableOutbound> opaque_out_;
  std::map<GroupId, MailboxProof> proofs_;
  std::map<GroupId, Identity> contour_identities_;
  std::map<JoinId, Identity> join_identities_;
  std::map<GroupId, protocol::Group> groups_;
  std::map<GroupId, EpochRosters> rosters_;
  // Stored groups whose files did not read at opening, with the file.
  std::map<GroupId, std::string> unreadable_;
  MlsClock clock_;
};

// The engine API: the persistent engine over the data folder, and the
// throw-away one; both with the system clock.
Result<std::unique_ptr<MlsEngine>, MlsError> open_engine(const std::filesystem::path& dir, ByteView data_key);
std::unique_ptr<MlsEngine> open_ephemeral_engine();
// The stored groups of `dir` that read as opening would read them (identity,
// state with its epoch records, rosters), after checking the durable
// records and batches, without writing anything. A group whose files do not read is left
// out and put in `skipped` (when given) with the file that failed. When no
// stored group reads, it fails, and `unreadable` (when given) names the first
// group's file that failed: its identity, its state or its rosters; or the
// batch file that does not read.
// The batch file that a stored group state counts on and that is not there
// (see lost_incoming_batch), read only; a claim list that does not read fails,
// named in `unreadable`.
Result<std::optional<std::string>, MlsError> find_lost_incoming_batch(const std::filesystem::path& dir, ByteView key,
                                                                      std::string* unreadable = nullptr);
Result<std::vector<GroupId>, MlsError> read_stored_groups(const std::filesystem::path& dir, ByteView data_key,
                                                          std::string* unreadable = nullptr,
                                                          std::map<GroupId, std::string>* skipped = nullptr);

}  // namespace talvir::mls
