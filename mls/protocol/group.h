#pragma once
// One member's view of an MLS group (cipher suite 1): creating, joining from
// a Welcome, own commits (Add and Remove by value, received self-removals by
// reference, always with an UpdatePath) that stay pending until applied or
// discarded, processing other members' proposals and commits (Add, Remove,
// Update and GroupContextExtensions, by value or by reference), application
// messages, and the stored form of it all.
//
// A message that fails any check leaves the group as it was: in particular
// the secret-tree key of its generation is spent only once the message has
// been accepted, so a damaged copy does not make the genuine one unreadable.
//
// Wire format of handshake messages: this member sends its commits and
// proposals as PrivateMessage, encrypted under the epoch's handshake
// ratchets, so that the relay learns neither the roster nor the proposals.
// Received handshake messages may be either form; application messages are
// always PrivateMessage.
//
// Past epochs: the three epochs before the current one keep an epoch record
// (group context, sender-data secret, secret tree and each leaf's signature
// key), so that application messages sent just before a commit still open;
// older epochs are refused, and so is any handshake message not of the
// current epoch. Within an epoch the secret tree keeps the keys of the
// newest SecretTreeLimits::out_of_order_tolerance skipped generations, so a
// late message opens however many later ones were read before it.
//
// Storage: the group state and each epoch record are separate blobs whose
// first byte is the format version (GroupStorage). The pending commit and
// the signing identity are not part of the state.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "mls/protocol/group_error.h"
#include "mls/protocol/key_package.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/ratchet_tree.h"

namespace talvir::mls::protocol {

inline constexpr size_t kRetainedPastEpochs = 3;

// Where a group's state and epoch records live; implemented by the caller.
class GroupStorage {
 public:
  virtual ~GroupStorage() = default;
  virtual Result<void, StorageError> write_state(ByteView group_id, const SecretBytes& state) = 0;
  virtual Result<std::optional<SecretBytes>, StorageError> read_state(ByteView group_id) = 0;
  virtual Result<void, StorageError> write_epoch(ByteView group_id, uint64_t epoch, const SecretBytes& record) = 0;
  virtual Result<std::optional<SecretBytes>, StorageError> read_epoch(ByteView group_id, uint64_t epoch) = 0;
  virtual Result<void, StorageError> delete_epoch(ByteView group_id, uint64_t epoch) = 0;
};

struct Member {
  LeafIndex leaf = 0;
  Credential credential;
  Bytes signature_key;
};

// What processing a message gave.
struct ApplicationMessage {
  SecretBytes plaintext;
  LeafIndex sender = 0;
  uint64_t epoch = 0;  // the epoch it was sent in
  Bytes authenticated_data;
};
struct ProposalReceived {
  LeafIndex sender = 0;
  ProposalType type = ProposalType::kRemove;
  Bytes ref;  // ProposalRef
};
struct CommitProcessed {
  LeafIndex sender = 0;
  uint64_t epoch = 0;    // the group's epoch afterwards (unchanged when removed)
  bool removed = false;  // the commit removed this member; the group is unusable
};
using ProcessedMessage = std::variant<ApplicationMessage, ProposalReceived, CommitProcessed>;

struct CommitRequest {
  std::vector<KeyPackage> adds;
  std::vector<LeafIndex> removes;
  // Takes in the self-removals other members proposed in this epoch (by
  // reference). Other received proposals are left out: a member cannot make
  // this member commit the removal of someone else.
  bool include_received_proposals = false;
};

// Who may change the roster, as the application's roles have it; checked on
// every proposal and commit received (by value or by reference). An own
// commit is the caller's to judge.
struct MembershipRules {
  // The one leaf that adds members and removes others; none: any member may.
  std::optional<LeafIndex> admin;
  // Any member may also remove another one.
  bool members_remove_others = false;
};

struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;  // when the commit adds members
};

class Group {
 public:
  // A group of one at epoch 0.
  static GroupResult<Group> create(ByteView group_id, SigningIdentity identity, Rng& rng = OsRng::instance());
  // Joins from a Welcome with a key package whose private keys are in
  // `key_packages` (removed from it once joined). The Welcome must be for
  // `expected_group_id` and carry the ratchet tree unless `tree` is given.
  static GroupResult<Group> join(const Welcome& welcome, ByteView expected_group_id, SigningIdentity identity,
                                 KeyPackageStore& key_packages, const RatchetTree* tree = nullptr);
  static GroupResult<Group> load(GroupStorage& storage, ByteView group_id, SigningIdentity identity);
  // Writes the changed epoch records, then the state, then deletes the
  // records of epochs no longer kept.
  GroupResult<void> store(GroupStorage& storage);

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  const Bytes& group_id() const;
  uint64_t epoch() const;
  LeafIndex own_leaf() const;
  const GroupContext& context() const;
  const GroupTree& tree() const;
  const SigningIdentity& identity() const;
  const SecretBytes& epoch_authenticator() const;
  // The epochs whose application messages still open, oldest first.
  std::vector<uint64_t> retained_epochs() const;
  std::vector<Member> members() const;
  // The first member whose basic credential holds `identity`.
  std::optional<LeafIndex> find_member(ByteView identity) const;

  // ---- own commits

  // Builds a commit and keeps it pending (the epoch does not change); a
  // commit built earlier and still pending is replaced. Key packages are
  // validated at `now_unix`.
  GroupResult<CommitOutput> commit(const CommitRequest& request, uint64_t now_unix, Rng& rng = OsRng::instance());
  bool has_pending_commit() const;
  // Received proposals a commit that takes them in would include: members
  // asking to leave themselves.
  size_t committable_proposals() const;
  GroupResult<void> apply_pending_commit();
  void clear_pending_commit();

  // A proposal to remove this member, for another member to commit.
  GroupResult<MlsMessage> propose_self_remove(Rng& rng = OsRng::instance());
  GroupResult<MlsMessage> encrypt_application(ByteView plaintext, ByteView authenticated_data = {},
                                              Rng& rng = OsRng::instance());

  // ---- incoming

  // Application messages of the current or a retained epoch; proposals
  // (kept for a later commit in this epoch) and commits of the current one.
  // A commit from another member drops this member's pending commit.
  // Adds and removes that the rules do not allow refuse the message.
  GroupResult<ProcessedMessage> process(const MlsMessage& message, const MembershipRules& rules = {});

  // The state blob and one epoch record blob, as store() writes them.
  GroupResult<SecretBytes> encode_state() const;
  GroupResult<SecretBytes> encode_epoch_record(uint64_t epoch) const;

 private:
  struct State;
  explicit Group(std::unique_ptr<State> s);

  // Test support: tests commit and propose what only other implementations
  // send (Update and GroupContextExtensions proposals, faulty commits), to
  // show that this member follows them or refuses them.
  friend struct GroupTestPeer;
  struct CommitCraft {
    bool check = true;           // validate the list as a receiver does
    bool keep_leaf_key = false;  // the path's leaf keeps the committer's encryption key
  };
  GroupResult<CommitOutput> commit_proposals(std::vector<ProposalOrRef> proposals, const CommitCraft& craft, Rng& rng);
  GroupResult<MlsMessage> propose(Proposal proposal, Rng& rng);

  // The second half of every own commit: path, new context, signature, key
  // schedule, Welcome; `next` holds the proposals' tree and extensions.
  GroupResult<CommitOutput> finish_commit(std::unique_ptr<State> next, std::vector<ProposalOrRef> proposals,
                                          const std::vector<LeafIndex>& added, const std::vector<KeyPackage>& packages,
                                          const CommitCraft& craft, Rng& rng);
  std::unique_ptr<State> s_;
  std::unique_ptr<State> pending_;
};

}  // namespace talvir::mls::protocol
