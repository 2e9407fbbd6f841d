/*
 * Runs Group through in-memory clients that hand each other MlsMessage values directly. The usual
 * path is commit, apply_pending_commit at the committer, then process at each other member, while
 * a new member joins from the Welcome instead. Members count as in step when their
 * epoch_authenticator values match. Later tests are tables of cases, each run on a fresh Trio,
 * with GroupTestPeer supplying proposals and commits that a receiver must refuse. Storage is
 * exercised by reload(), which replaces a client's group with what was written.
 */
#include "mls/protocol/group.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/secret_tree.h"
#include "mls/protocol/testing/memory_storage.h"

namespace talvir::mls::protocol {

// Reaches what only other implementations send: tests craft Update and
// GroupContextExtensions proposals and faulty commits with it.
struct GroupTestPeer {
  // Leaves the commit pending in g, as Group::commit does, so the caller still has to apply or
  // clear it.
  static GroupResult<CommitOutput> commit(Group& g, std::vector<ProposalOrRef> proposals, bool check,
                                          bool keep_leaf_key) {
    return g.commit_proposals(std::move(proposals), Group::CommitCraft{check, keep_leaf_key}, OsRng::instance());
  }
  // Lets through proposals that receivers refuse, so a test can assert that sending worked and
  // place the refusal at the receiver.
  static GroupResult<MlsMessage> propose(Group& g, Proposal p) { return g.propose(std::move(p), OsRng::instance()); }
};

namespace group_test {

// A fixed time in seconds, so key package lifetimes do not depend on the clock of the machine
// running the tests.
constexpr uint64_t kNow = 1'700'000'000;
const Bytes kGroupId(16, 0x61);

// One participant with its own stores. The tag fills the 16-byte identity, so Client b(2) is found
// in a roster as Bytes(16, 2). The group stays empty until the client creates or joins one.
struct Client {
  explicit Client(uint8_t tag) : identity(SigningIdentity::generate(Bytes(16, tag))) {}
  SigningIdentity identity;
  MemoryKeyPackageStore key_packages;
  MemoryGroupStorage storage;
  std::optional<Group> group;

  // Each call puts one more entry into key_packages; a later Group::join needs that entry to open
  // the Welcome made for this package.
  KeyPackage key_package() {
    auto kp = create_key_package(identity, kNow, key_packages);
    EXPECT_TRUE(kp.ok());
    return *kp;
  }
  // Stores the group and loads it again, as the engine does between calls.
  void reload() {
    ASSERT_TRUE(group->store(storage).ok());
    // Copied before the reset destroys the group. Resetting before the load means that only what
    // reached storage can feed the new group.
    Bytes gid = group->group_id();
    group.reset();
    auto loaded = Group::load(storage, gid, identity);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    group.emplace(std::move(*loaded));
  }
};

// The creator sits at leaf 0 and the group starts at epoch 0, which the leaf numbers and epochs in
// the tests build on.
Group created(Client& c) {
  auto g = Group::create(kGroupId, c.identity);
  EXPECT_TRUE(g.ok());
  return std::move(*g);
}

// `owner` adds `joiner`; returns the commit for the other members.
MlsMessage add(Client& owner, Client& joiner) {
  // The three parts of a CommitRequest are the key packages to add, the leaves to remove, and
  // whether proposals received earlier are taken in.
  auto out = owner.group->commit(CommitRequest{{joiner.key_package()}, {}, false}, kNow);
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->welcome.has_value());
  EXPECT_TRUE(owner.group->apply_pending_commit().ok());
  // The joiner starts directly in the epoch after the commit and must not process the commit
  // itself; only members who were already in the group need the returned message.
  auto joined = Group::join(std::get<Welcome>(out->welcome->message), kGroupId, joiner.identity, joiner.key_packages);
  EXPECT_TRUE(joined.ok()) << joined.error().message();
  joiner.group.emplace(std::move(*joined));
  return out->commit;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Expects an application message; std::get throws if the variant holds a commit or a proposal.
Bytes text(const ProcessedMessage& m) {
  const auto& app = std::get<ApplicationMessage>(m);
  return Bytes(app.plaintext.begin(), app.plaintext.end());
}

TEST(GroupTest, AddedMemberJoinsAtTheCommittersEpoch) {
  Client a(1), b(2);
  a.group.emplace(created(a));
  EXPECT_EQ(a.group->epoch(), 0u);
  auto out = a.group->commit(CommitRequest{{b.key_package()}, {}, false}, kNow);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Pending until applied: the epoch and the roster stay.
  EXPECT_TRUE(a.group->has_pending_commit());
  // Committing and applying are separate steps, so a committer can still drop its commit if a
  // peer's commit comes first.
  EXPECT_EQ(a.group->epoch(), 0u);
  EXPECT_EQ(a.group->members().size(), 1u);
  ASSERT_TRUE(a.group->apply_pending_commit().ok());
  EXPECT_EQ(a.group->epoch(), 1u);

  // The package made for the commit is still stored, because only a successful join uses it up.
  ASSERT_EQ(b.key_packages.size(), 1u);
  auto joined = Group::join(std::get<Welcome>(out->welcome->message), kGroupId, b.identity, b.key_packages);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(joined->epoch(), 1u);
  EXPECT_EQ(joined->own_leaf(), 1u);
  // The epoch authenticator is derived from the epoch's secrets, so equal values show that both
  // sides reached the same key schedule and not merely the same epoch number.
  EXPECT_EQ(joined->epoch_authenticator(), a.group->epoch_authenticator());
  EXPECT_EQ(joined->tree(), a.group->tree());
  EXPECT_EQ(joined->find_member(Bytes(16, 1)), 0u);
  EXPECT_EQ(b.key_packages.size(), 0u);  // one join per key package
}

// The refusals come first and the good join last, because success consumes b's key package. That
// last join also shows that none of the refused attempts did.
TEST(GroupTest, JoinRefusesWrongGroupUnknownPackageAndTampering) {
  Client a(1), b(2), c(3);
  a.group.emplace(created(a));
  auto out = a.group->commit(CommitRequest{{b.key_package()}, {}, false}, kNow);
  ASSERT_TRUE(out.ok());
  const Welcome welcome = std::get<Welcome>(out->welcome->message);

  auto wrong_group = Group::join(welcome, Bytes(16, 0x62), b.identity, b.key_packages);
  EXPECT_EQ(wrong_group.error().code, GroupErrc::kWrongGroup);
  EXPECT_EQ(b.key_packages.size(), 1u);  // a refused Welcome keeps the key package

  // c's store is empty, so no entry of the Welcome matches a key package it holds.
  auto not_mine = Group::join(welcome, kGroupId, c.identity, c.key_packages);
  EXPECT_EQ(not_mine.error().code, GroupErrc::kInvalidWelcome);

  Welcome tampered = welcome;
  // One flipped bit in the encrypted group info is enough to refuse the join; the test leaves open
  // which error code reports it.
  tampered.encrypted_group_info[5] ^= 1;
  auto bad_info = Group::join(tampered, kGroupId, b.identity, b.key_packages);
  EXPECT_FALSE(bad_info.ok());

  // Another identity holding the key package's keys is not the member added.
  auto wrong_identity = Group::join(welcome, kGroupId, c.identity, b.key_packages);
  EXPECT_EQ(wrong_identity.error().code, GroupErrc::kInvalidWelcome);

  EXPECT_TRUE(Group::join(welcome, kGroupId, b.identity, b.key_packages).ok());
}

MlsMessage send(Client& c, std::string_view msg) {
  auto m = c.group->encrypt_application(as_bytes(msg));
  EXPECT_TRUE(m.ok()) << m.error().message();
  return *m;
}

// On failure returns an empty result after recording the error, because reading the variant of a
// failed Result would be invalid. The caller's own expectations then run against default values.
CommitProcessed expect_commit(Client& c, const MlsMessage& m) {
  auto r = c.group->process(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  EXPECT_TRUE(std::holds_alternative<CommitProcessed>(*r));
  return std::get<CommitProcessed>(*r);
}

// An empty commit (a fresh path only) by `c`, applied at once.
MlsMessage empty_commit(Client& c) {
  // The committer has already moved on when this returns, so every other member must process the
  // returned commit before it can follow later ones.
  auto out = c.group->commit(CommitRequest{}, kNow);
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(c.group->apply_pending_commit().ok());
  return out->commit;
}

// The epochs run 1 after b joins, 2 after c joins and 3 after b's own commit. Leaves are handed
// out in order of joining, so the senders are 0 for a, 1 for b and 2 for c.
TEST(GroupTest, MessagesFlowAndCommitsAreFollowed) {
  Client a(1), b(2), c(3);
  a.group.emplace(created(a));
  add(a, b);
  auto r = b.group->process(send(a, "hello b"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text(*r), bytes_of("hello b"));
  EXPECT_EQ(std::get<ApplicationMessage>(*r).sender, 0u);
  r = a.group->process(send(b, "hello a"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<ApplicationMessage>(*r).sender, 1u);

  MlsMessage commit = add(a, c);
  // Only b processes this commit; a applied it inside add() and c came in through the Welcome.
  auto done = expect_commit(b, commit);
  EXPECT_EQ(done.epoch, 2u);
  EXPECT_FALSE(done.removed);
  EXPECT_EQ(b.group->epoch_authenticator(), a.group->epoch_authenticator());
  EXPECT_EQ(c.group->epoch_authenticator(), a.group->epoch_authenticator());
  for (Client* to : {&a, &b}) {
    // Each pass encrypts a new message, so b receives c's second message without ever seeing the
    // first. Skipped generations must not stop a receiver.
    auto got = to->group->process(send(c, "from c"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(std::get<ApplicationMessage>(*got).sender, 2u);
  }
  // Commits by any member keep everyone in step.
  MlsMessage by_b = empty_commit(b);
  expect_commit(a, by_b);
  expect_commit(c, by_b);
  EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
  EXPECT_EQ(c.group->epoch_authenticator(), b.group->epoch_authenticator());
  EXPECT_EQ(c.group->tree(), a.group->tree());
}

TEST(GroupTest, ThreePastEpochsStillOpenOlderOnesAreRefused) {
  Client a(1), b(2);
  a.group.emplace(created(a));
  add(a, b);
  std::vector<MlsMessage> late;  // sent by a in epochs 1, 2, 3, 4
  for (int i = 0; i < 4; ++i) {
    // Sent before the commit, so each message belongs to the epoch that the next line leaves:
    // late[0] to epoch 1, late[3] to epoch 4.
    late.push_back(send(a, "late"));
    expect_commit(b, empty_commit(a));
  }
  ASSERT_EQ(b.group->epoch(), 5u);
  // Four commits take b from epoch 1 to 5. It keeps the current epoch and three past ones, so
  // epoch 1 has just dropped out and late[0] is refused.
  EXPECT_EQ(b.group->retained_epochs(), (std::vector<uint64_t>{2, 3, 4, 5}));
  auto stale = b.group->process(late[0]);
  EXPECT_EQ(stale.error().code, GroupErrc::kStaleEpoch);
  for (size_t i = 1; i < late.size(); ++i) {
    auto r = b.group->process(late[i]);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    // late[1] was sent in epoch 2, hence the index plus one.
    EXPECT_EQ(std::get<ApplicationMessage>(*r).epoch, i + 1);
  }
  // Handshake messages of a past epoch are not taken.
  MlsMessage old_commit = empty_commit(a);
  expect_commit(b, old_commit);
  // The commit was made in epoch 5, which b still retains for application messages at epoch 6.
  // Commits are held to the current epoch, so it is refused as stale all the same.
  EXPECT_EQ(b.group->process(old_commit).error().code, GroupErrc::kStaleEpoch);
}

// Opening the newest message first makes b skip all earlier generations at once; from then on an
// older message opens only while its skipped key is still kept.
TEST(GroupTest, OutOfOrderWithinTheWindowOpensReplaysDoNot) {
  // A relay holding one item while it serves the sender's later ones (and the
  // frames to other members) must not make that item unreadable.
  const uint32_t window = SecretTreeLimits{}.out_of_order_tolerance;
  ASSERT_GE(window, 32u);
  Client a(1), b(2);
  a.group.emplace(created(a));
  add(a, b);
  std::vector<MlsMessage> sent;
  // With a window of 32 this sends 35 messages, indexes 0 to 34. After index 34 is opened, index 1
  // lies 33 back and is refused, while index 2 lies exactly 32 back and opens.
  for (uint32_t i = 0; i < window + 3; ++i) sent.push_back(send(a, "m"));
  const size_t newest = sent.size() - 1;
  ASSERT_TRUE(b.group->process(sent[newest]).ok());
  EXPECT_FALSE(b.group->process(sent[newest - window - 1]).ok());  // outside the window
  EXPECT_TRUE(b.group->process(sent[newest - window]).ok());       // at its edge
  EXPECT_TRUE(b.group->process(sent[newest - 1]).ok());
  EXPECT_EQ(b.group->process(sent[newest - 1]).error().code, GroupErrc::kDecrypt);  // replay
  EXPECT_EQ(b.group->process(sent[newest]).error().code, GroupErrc::kDecrypt);
}

// A member cannot commit its own removal, so c only proposes it and another member commits. The
// commit names the proposal by reference, so both a and b have to receive the proposal first.
TEST(GroupTest, SelfRemovalIsCommittedByReference) {
  Client a(1), b(2), c(3);
  a.group.emplace(created(a));
  add(a, b);
  expect_commit(b, add(a, c));

  auto leave = c.group->propose_self_remove();
  ASSERT_TRUE(leave.ok());
  for (Client* to : {&a, &b}) {
    auto r = to->group->process(*leave);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(std::get<ProposalReceived>(*r).type, ProposalType::kRemove);
    EXPECT_EQ(std::get<ProposalReceived>(*r).sender, 2u);
  }
  // The request itself is empty; the final true makes the commit take in the cached proposal from
  // c.
  auto out = a.group->commit(CommitRequest{{}, {}, true}, kNow);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(a.group->apply_pending_commit().ok());
  EXPECT_FALSE(a.group->find_member(Bytes(16, 3)).has_value());

  auto for_b = expect_commit(b, out->commit);
  EXPECT_FALSE(for_b.removed);
  EXPECT_EQ(b.group->members().size(), 2u);
  EXPECT_EQ(b.group->epoch_authenticator(), a.group->epoch_authenticator());
  // c never had its own proposal fed back to it, yet it can process the commit that names it.
  auto for_c = expect_commit(c, out->commit);
  EXPECT_TRUE(for_c.removed);
  EXPECT_EQ(c.group->epoch(), 2u);  // unchanged: c is out
}

TEST(GroupTest, RemovedMemberLearnsItWasRemoved) {
  Client a(1), b(2), c(3);
  a.group.emplace(created(a));
  add(a, b);
  expect_commit(b, add(a, c));
  // Leaf 1 is b. Here the removal is requested directly, so no member needs to have seen a
  // proposal beforehand.
  auto out = a.group->commit(CommitRequest{{}, {1}, false}, kNow);
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(a.group->apply_pending_commit().ok());
  EXPECT_TRUE(expect_commit(b, out->commit).removed);
  auto for_c = expect_commit(c, out->commit);
  EXPECT_FALSE(for_c.removed);
  EXPECT_FALSE(c.group->find_member(Bytes(16, 2)).has_value());
  // Messages of the remaining members still flow; b cannot read them.
  MlsMessage m = send(a, "after");
  EXPECT_TRUE(c.group->process(m).ok());
  EXPECT_FALSE(b.group->process(m).ok());
}

// Both members commit from epoch 1. The commit that a processes wins, and its own pending one,
// built on the epoch just left, can no longer be applied.
TEST(GroupTest, PendingCommitIsDroppedByAPeersCommitOrCleared) {
  Client a(1), b(2);
  a.group.emplace(created(a));
  add(a, b);
  ASSERT_TRUE(a.group->commit(CommitRequest{}, kNow).ok());
  ASSERT_TRUE(a.group->has_pending_commit());
  expect_commit(a, empty_commit(b));
  EXPECT_FALSE(a.group->has_pending_commit());
  EXPECT_EQ(a.group->apply_pending_commit().error().code, GroupErrc::kNoPendingCommit);
  EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());

  // This second pending commit would remove b. Clearing it must leave a at epoch 2 with both
  // members still in the roster.
  ASSERT_TRUE(a.group->commit(CommitRequest{{}, {1}, false}, kNow).ok());
  a.group->clear_pending_commit();
  EXPECT_EQ(a.group->epoch(), 2u);
  EXPECT_EQ(a.group->members().size(), 2u);
  // Only the handshake generation the discarded commit used has moved on.
  auto r = b.group->process(send(a, "still here"));
  EXPECT_TRUE(r.ok());
}

TEST(GroupTest, CommitsRefuseInvalidRequests) {
  Client a(1), b(2), c(3);
  a.group.emplace(created(a));
  add(a, b);
  // Leaf 0 is the committer itself, and leaf 5 does not exist in a group of two; both are refused
  // with the same code.
  EXPECT_EQ(a.group->commit(CommitRequest{{}, {0}, false}, kNow).error().code, GroupErrc::kInvalidProposal);
  EXPECT_EQ(a.group->commit(CommitRequest{{}, {5}, false}, kNow).error().code, GroupErrc::kInvalidProposal);
  KeyPackage expired = c.key_package();
  // The package is built at kNow and judged at twice its lifetime later, so only the time passed
  // to commit() makes it expired.
  EXPECT_EQ(a.group->commit(CommitRequest{{expired}, {}, false}, kNow + 2 * kKeyPackageLifetimeSeconds).error().code,
            GroupErrc::kInvalidKeyPackage);
  // A member already in the group cannot be added again with its key.
  KeyPackage again = b.key_package();
  EXPECT_EQ(a.group->commit(CommitRequest{{again}, {}, false}, kNow).error().code, GroupErrc::kInvalidKeyPackage);
  // Each refusal above happened before anything became pending, so a is free to make another
  // commit.
  EXPECT_FALSE(a.group->has_pending_commit());
}

TEST(GroupTest, ForeignAndForgedMessagesAreRefused) {
  Client a(1), b(2), x(9);
  a.group.emplace(created(a));
  add(a, b);
  auto other = Group::create(Bytes(16, 0x70), x.identity);
  ASSERT_TRUE(other.ok());
  x.group.emplace(std::move(*other));
  EXPECT_EQ(b.group->process(send(x, "nope")).error().code, GroupErrc::kWrongGroup);

  MlsMessage m = send(a, "hello");
  // A reference into m, so the edits below change the message that is handed to process().
  auto& pm = std::get<PrivateMessage>(m.message);
  pm.ciphertext[pm.ciphertext.size() / 2] ^= 1;
  EXPECT_EQ(b.group->process(m).error().code, GroupErrc::kDecrypt);
  // The ciphertext is still damaged here, yet the error changes to kWrongEpoch: the epoch is
  // judged before decryption is tried. An epoch ahead of b's gets this code, while one that has
  // dropped out of the window gets kStaleEpoch.
  pm.epoch = 7;
  EXPECT_EQ(b.group->process(m).error().code, GroupErrc::kWrongEpoch);
  // A member's own messages are not fed back to it.
  EXPECT_FALSE(a.group->process(send(a, "mine")).ok());
}

// Follows b through epochs 1 to 8 with storage between the steps. The current epoch lives in the
// state, and each past epoch has a record of its own, so both kinds of data must be written and
// read back together.
TEST(GroupTest, StoredStateReloadsWithItsEpochRecords) {
  Client a(1), b(2);
  a.group.emplace(created(a));
  add(a, b);
  MlsMessage old = send(a, "old");
  // Moves both from epoch 1 to 3 before the reload, so opening the old message depends on the
  // stored record of epoch 1.
  for (int i = 0; i < 2; ++i) expect_commit(b, empty_commit(a));
  b.reload();
  a.reload();
  auto r = b.group->process(old);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::get<ApplicationMessage>(*r).epoch, 1u);
  // The consumed key is stored too: after another reload the replay fails.
  b.reload();
  EXPECT_EQ(b.group->process(old).error().code, GroupErrc::kDecrypt);

  // Records of epochs past the window are deleted from storage.
  for (int i = 0; i < 4; ++i) {
    // Four more commits lead from epoch 3 to 7, with a store after each one, so records are both
    // added and removed along the way.
    expect_commit(b, empty_commit(a));
    a.reload();
    b.reload();
  }
  EXPECT_EQ(b.group->epoch(), 7u);
  // At epoch 7 the window reaches back to epoch 4. Records 4, 5 and 6 remain, and epoch 7 itself
  // is part of the state, not a record.
  EXPECT_EQ(b.storage.epoch_count(), kRetainedPastEpochs);
  EXPECT_FALSE(b.storage.has_epoch(kGroupId, 3));
  EXPECT_TRUE(b.storage.has_epoch(kGroupId, 4));
  EXPECT_TRUE(b.group->process(send(a, "after reload")).ok());

  // The formats carry their version in the first byte.
  auto state = b.group->encode_state();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)[0], 1);
  EXPECT_EQ((*b.group->encode_epoch_record(6))[0], 1);
  SecretBytes bad = *state;
  bad[0] = 9;
  // Writes directly to storage, past Group::store, to put an unknown version in front of load().
  ASSERT_TRUE(b.storage.write_state(kGroupId, bad).ok());
  EXPECT_EQ(Group::load(b.storage, kGroupId, b.identity).error().code, GroupErrc::kInvalidState);
  // The good state goes back first, so the next refusal can come only from loading it with another
  // member's identity.
  ASSERT_TRUE(b.storage.write_state(kGroupId, *state).ok());
  EXPECT_EQ(Group::load(b.storage, kGroupId, a.identity).error().code, GroupErrc::kInvalidState);
  EXPECT_TRUE(Group::load(b.storage, kGroupId, b.identity).ok());

  // A failed write is reported and the next store writes everything.
  b.storage.fail_writes = true;
  // Takes b to epoch 8 in memory, so the store that fails has both a new state and the record of
  // epoch 7 to write.
  expect_commit(b, empty_commit(a));
  EXPECT_EQ(b.group->store(b.storage).error().code, GroupErrc::kStorage);
  b.storage.fail_writes = false;
  // reload() stores again. Finding epoch 7 in storage afterwards shows that the failed attempt did
  // not mark its record as already written.
  b.reload();
  EXPECT_EQ(b.group->epoch(), 8u);
  EXPECT_TRUE(b.storage.has_epoch(kGroupId, 7));
}

// The scenario the engine lives through, every member stored and reloaded
// between steps.
TEST(GroupTest, ThreeMemberScenarioWithReloads) {
  // The epochs run 1 with b, 2 with c, 3 after an empty commit, 4 without c and 5 without b. The
  // reload after nearly every step means that whatever a step needs from earlier ones must have
  // passed through storage.
  Client owner(1), b(2), c(3);
  owner.group.emplace(created(owner));
  owner.reload();

  // Add B; B joins from the Welcome.
  add(owner, b);
  owner.reload();
  b.reload();

  // Messages both ways.
  auto r = b.group->process(send(owner, "to b"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(text(*r), bytes_of("to b"));
  owner.reload();
  b.reload();
  r = owner.group->process(send(b, "to owner"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  owner.reload();
  b.reload();

  // A message B sends now (epoch 1) arrives two epochs later.
  MlsMessage two_back = send(b, "from epoch 1");
  b.reload();

  // Add C; B follows.
  MlsMessage add_c = add(owner, c);
  owner.reload();
  c.reload();
  EXPECT_FALSE(expect_commit(b, add_c).removed);
  b.reload();
  MlsMessage bump = empty_commit(owner);
  owner.reload();
  expect_commit(b, bump);
  expect_commit(c, bump);
  b.reload();
  c.reload();
  ASSERT_EQ(owner.group->epoch(), 3u);

  // The owner has moved from epoch 1 to 3 and was reloaded on the way, so this opens with a stored
  // past epoch. The reported epoch and sender are those of the time of sending.
  r = owner.group->process(two_back);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::get<ApplicationMessage>(*r).epoch, 1u);
  EXPECT_EQ(std::get<ApplicationMessage>(*r).sender, 1u);
  owner.reload();

  // C proposes to leave; the owner commits it by reference; B processes it.
  auto leave = c.group->propose_self_remove();
  ASSERT_TRUE(leave.ok());
  // c's state now has to carry its own outstanding proposal, since c processes the commit that
  // names it only after this reload.
  c.reload();
  ASSERT_TRUE(owner.group->process(*leave).ok());
  owner.reload();
  ASSERT_TRUE(b.group->process(*leave).ok());
  b.reload();
  // The owner was reloaded after receiving the proposal, so the cache of received proposals must
  // be part of the stored state for this commit to find it.
  auto out = owner.group->commit(CommitRequest{{}, {}, true}, kNow);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(owner.group->apply_pending_commit().ok());
  owner.reload();
  EXPECT_FALSE(expect_commit(b, out->commit).removed);
  b.reload();
  EXPECT_TRUE(expect_commit(c, out->commit).removed);
  EXPECT_EQ(b.group->members().size(), 2u);
  EXPECT_FALSE(b.group->find_member(Bytes(16, 3)).has_value());

  // The owner removes B; B learns it.
  auto remove_b = owner.group->commit(CommitRequest{{}, {*owner.group->find_member(Bytes(16, 2))}, false}, kNow);
  ASSERT_TRUE(remove_b.ok());
  ASSERT_TRUE(owner.group->apply_pending_commit().ok());
  owner.reload();
  EXPECT_TRUE(expect_commit(b, remove_b->commit).removed);
  EXPECT_EQ(owner.group->members().size(), 1u);
}

// ---- proposals other implementations send, and damaged deliveries

// a (leaf 0), b (leaf 1) and c (leaf 2) at epoch 2.
struct Trio {
  Client a{1}, b{2}, c{3};
  Trio() {
    // b must follow the second commit to reach epoch 2, while c starts there from its Welcome. The
    // table tests rely on these leaves and on all three being at the same epoch.
    a.group.emplace(created(a));
    add(a, b);
    expect_commit(b, add(a, c));
  }
};

// The member's leaf as its Update would carry it, with a fresh encryption
// key; unsigned.
LeafNode fresh_update(const Client& c) {
  // Starting from the current leaf keeps the identity, signature key and capabilities, so a test
  // that alters one field has only that difference to be refused for.
  LeafNode leaf = *c.group->tree().leaf(c.group->own_leaf());
  // Only the public key is kept. A client whose update is committed therefore lacks the private
  // key of its new leaf and cannot follow that commit.
  leaf.encryption_key = CipherSuite().hpke_generate_key_pair().public_key;
  leaf.leaf_node_source = LeafNodeSource::kUpdate;
  // A lifetime belongs to key package leaves and a parent hash to commit leaves. An update leaf
  // carries neither, so the copied values are cleared before signing.
  leaf.lifetime = {};
  leaf.parent_hash.clear();
  return leaf;
}

// Signer and leaf index are separate arguments because the signature of an update leaf covers the
// group id and the index. Passing another index, or another client, produces an update that fails
// just one particular check.
Proposal signed_update(const Client& signer, LeafNode leaf, LeafIndex at) {
  EXPECT_TRUE(sign_leaf(leaf, signer.identity.signature_private_key, kGroupId, at).ok());
  return Proposal{Update{std::move(leaf)}};
}
Proposal signed_update(const Client& c, LeafNode leaf) {
  return signed_update(c, std::move(leaf), c.group->own_leaf());
}

Extension required_capabilities(std::vector<uint16_t> extensions, std::vector<uint16_t> proposals,
                                std::vector<uint16_t> credentials) {
  // The order is fixed by the encoding: extension types, then proposal types, then credential
  // types, each as its own vector.
  Writer w;
  encode_u16_vector(w, extensions);
  encode_u16_vector(w, proposals);
  encode_u16_vector(w, credentials);
  return Extension{kExtensionRequiredCapabilities, w.bytes()};
}
const uint16_t kBasic = static_cast<uint16_t>(CredentialType::kBasic);

Proposal context_extensions(Extensions e) { return Proposal{GroupContextExtensions{std::move(e)}}; }

// `from` proposes `p` and the members in `to` take it in; its reference.
ProposalOrRef proposed(Client& from, std::initializer_list<Client*> to, Proposal p) {
  auto m = GroupTestPeer::propose(*from.group, std::move(p));
  EXPECT_TRUE(m.ok()) << m.error().message();
  Bytes ref;
  // The committer has to be in this list, since it can only commit a proposal it has received.
  // `from` does not process its own message.
  for (Client* t : to) {
    auto r = t->group->process(*m);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // Every receiver derives the reference from the same message, so it makes no difference that
    // the last one's value is returned.
    if (r.ok()) ref = std::get<ProposalReceived>(*r).ref;
  }
  return ProposalOrRef{ProposalRef{ref}};
}

ProposalOrRef by_value(Proposal p) { return ProposalOrRef{std::move(p)}; }

// a commits a crafted list; b either follows it to a's epoch authenticator
// or refuses it and stays where it was, able to follow a's next commit.
TEST(GroupTest, CraftedCommitsAreFollowedOrRefused) {
  struct Case {
    const char* name;
    // A function and not a ready list, because references are only valid for the Trio whose
    // members received the proposals.
    std::function<std::vector<ProposalOrRef>(Trio&)> proposals;
    bool check;          // a checks its own list as a receiver would
    bool keep_leaf_key;  // a's path leaf keeps its encryption key
    // Tells whether c must also arrive at the new epoch. It is false where c's update is
    // committed, as c then holds no private key for its new leaf.
    bool proposer_follows;
    GroupErrc code;  // b's refusal, when `refused` is set
    const char* refused;
  };
  const Case cases[] = {
      {"update by reference",
       [](Trio& t) {
         // c proposes to a and b alike: a needs the proposal to commit it and b to resolve the
         // reference.
         return std::vector{proposed(t.c, {&t.a, &t.b}, signed_update(t.c, fresh_update(t.c)))};
       },
       true,
       false,
       false,
       {},
       nullptr},
      {"extensions by value",
       [](Trio&) { return std::vector{by_value(context_extensions({required_capabilities({}, {}, {kBasic})}))}; },
       true,
       false,
       true,
       {},
       nullptr},
      {"extensions by reference",
       [](Trio& t) {
         return std::vector{proposed(t.c, {&t.a, &t.b}, context_extensions({required_capabilities({}, {}, {kBasic})}))};
       },
       true,
       false,
       true,
       {},
       nullptr},
      {"update by reference with extensions by value",
       [](Trio& t) {
         // One commit sets new requirements and also replaces c's leaf. The new leaf copies the
         // capabilities of the old one, so c can still meet the requirements.
         return std::vector{by_value(context_extensions({required_capabilities({2}, {2, 7}, {kBasic})})),
                            proposed(t.c, {&t.a, &t.b}, signed_update(t.c, fresh_update(t.c)))};
       },
       true,
       false,
       false,
       {},
       nullptr},
      {"update by value, the committer's own",
       [](Trio& t) { return std::vector{by_value(signed_update(t.a, fresh_update(t.a)))}; }, false, false, false,
       GroupErrc::kInvalidCommit, "commit carries an update of its committer"},
      {"update and removal of one leaf",
       [](Trio& t) {
         // Leaf 2 is c, so the update and the removal both claim the same leaf, although one comes
         // by reference and the other by value.
         return std::vector{proposed(t.c, {&t.a, &t.b}, signed_update(t.c, fresh_update(t.c))),
                            by_value(Proposal{Remove{2}})};
       },
       false, false, false, GroupErrc::kInvalidCommit, "two proposals for one leaf"},
      {"two extension proposals",
       [](Trio&) {
         // Both lists are empty, so the number of such proposals is the only thing to refuse.
         return std::vector{by_value(context_extensions({})), by_value(context_extensions({}))};
       },
       false, false, false, GroupErrc::kInvalidCommit, "more than one group context extensions proposal"},
      {"extension no member supports",
       [](Trio&) {
         // 0xff00 is 65280 in decimal, the form in which the expected detail names it.
         return std::vector{by_value(context_extensions({Extension{0xff00, {}}}))};
       },
       false, false, false, GroupErrc::kInvalidCommit, "extension type 65280 not supported by every member"},
      {"required capabilities no member has",
       [](Trio&) { return std::vector{by_value(context_extensions({required_capabilities({}, {0xff01}, {})}))}; },
       false, false, false, GroupErrc::kInvalidCommit, "required capabilities not met by every member"},
      {"pre-shared key proposal",
       [](Trio&) {
         // A well-formed proposal, hence kUnsupported and not kInvalidCommit: the refusal concerns
         // what this layer handles, not a mistake in the commit.
         PreSharedKeyId psk;
         psk.psk_id = Bytes{1};
         psk.psk_nonce = Bytes(32, 2);
         return std::vector{by_value(Proposal{PreSharedKey{psk}})};
       },
       false, false, false, GroupErrc::kUnsupported, "proposal type 4"},
      {"path keeping the committer's encryption key", [](Trio&) { return std::vector<ProposalOrRef>{}; }, true, true,
       false, GroupErrc::kInvalidLeaf, "path leaf keeps the committer's encryption key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Trio t;
    auto out = GroupTestPeer::commit(*t.a.group, k.proposals(t), k.check, k.keep_leaf_key);
    // Making the commit has to succeed even for the faulty lists, so that each refusal below is
    // b's own judgement.
    ASSERT_TRUE(out.ok()) << out.error().message();
    auto r = t.b.group->process(out->commit);
    if (k.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, k.code);
      EXPECT_EQ(r.error().detail, k.refused);
      EXPECT_EQ(t.b.group->epoch(), 2u);
      // a still holds the refused commit as pending and drops it before making a valid one from
      // the same epoch.
      t.a.group->clear_pending_commit();
      // b can follow this only if the refused commit left its tree, secrets and epoch untouched.
      expect_commit(t.b, empty_commit(t.a));
      EXPECT_EQ(t.b.group->epoch_authenticator(), t.a.group->epoch_authenticator());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // a applies its commit only after b accepted it, the same order an application would use when
    // delivery decides.
    ASSERT_TRUE(t.a.group->apply_pending_commit().ok());
    EXPECT_EQ(t.b.group->epoch(), 3u);
    EXPECT_EQ(t.b.group->epoch_authenticator(), t.a.group->epoch_authenticator());
    EXPECT_EQ(t.b.group->context(), t.a.group->context());
    EXPECT_EQ(t.b.group->tree(), t.a.group->tree());
    if (k.proposer_follows) {
      expect_commit(t.c, out->commit);
      EXPECT_EQ(t.c.group->epoch_authenticator(), t.a.group->epoch_authenticator());
    }
    // The new epoch works both ways, also from b's stored state.
    t.b.reload();
    auto got = t.b.group->process(send(t.a, "after"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(text(*got), bytes_of("after"));
    EXPECT_TRUE(t.a.group->process(send(t.b, "back")).ok());
    // A commit by b needs the private state it gained from a's commit and then reloaded, which
    // receiving messages alone would not show.
    expect_commit(t.a, empty_commit(t.b));
    EXPECT_EQ(t.b.group->epoch_authenticator(), t.a.group->epoch_authenticator());
  }
}

// Compares actual leaves and extensions, because matching authenticators would only show that a
// and b agree, not that they agree on what was proposed.
TEST(GroupTest, FollowedUpdateReplacesTheSendersLeafAndExtensionsReplaceTheContexts) {
  Trio t;
  LeafNode leaf = fresh_update(t.c);
  Proposal update = signed_update(t.c, leaf);
  // Taken before the proposal is moved away. signed_update signs its own copy, so `leaf` lacks the
  // signature and would not equal what b ends up with.
  const LeafNode sent = std::get<Update>(update.body).leaf_node;
  auto ref = proposed(t.c, {&t.a, &t.b}, std::move(update));
  const Extensions first{required_capabilities({}, {}, {kBasic})};
  auto out = GroupTestPeer::commit(*t.a.group, {ref, by_value(context_extensions(first))}, true, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(t.a.group->apply_pending_commit().ok());
  expect_commit(t.b, out->commit);
  EXPECT_EQ(*t.b.group->tree().leaf(2), sent);
  EXPECT_EQ(t.b.group->context().extensions, first);
  // A later proposal replaces the extensions whole, here with none.
  auto clear = GroupTestPeer::commit(*t.a.group, {by_value(context_extensions({}))}, true, false);
  ASSERT_TRUE(clear.ok());
  ASSERT_TRUE(t.a.group->apply_pending_commit().ok());
  expect_commit(t.b, clear->commit);
  EXPECT_TRUE(t.b.group->context().extensions.empty());
  EXPECT_EQ(t.b.group->epoch_authenticator(), t.a.group->epoch_authenticator());
}

// Proposals that fail their own checks are refused on receipt and change
// nothing: the proposer's next message still opens.
TEST(GroupTest, InvalidUpdateAndExtensionProposalsAreRefused) {
  struct Case {
    const char* name;
    std::function<Proposal(Trio&)> proposal;
    const char* refused;  // the start of the detail text
  };
  const Case cases[] = {
      {"update keeping its encryption key",
       [](Trio& t) {
         LeafNode l = fresh_update(t.c);
         // Takes back the key c already has in the tree, so the update would not refresh anything.
         l.encryption_key = t.c.group->tree().leaf(2)->encryption_key;
         return signed_update(t.c, l);
       },
       "update encryption key already in the tree"},
      {"update with another member's encryption key",
       [](Trio& t) {
         LeafNode l = fresh_update(t.c);
         l.encryption_key = t.a.group->tree().leaf(0)->encryption_key;
         return signed_update(t.c, l);
       },
       "update encryption key already in the tree"},
      {"update of source commit",
       [](Trio& t) {
         LeafNode l = fresh_update(t.c);
         l.leaf_node_source = LeafNodeSource::kCommit;
         return signed_update(t.c, l);
       },
       "update leaf source is not update"},
      {"update signed for another leaf", [](Trio& t) { return signed_update(t.c, fresh_update(t.c), 1); },
       "update leaf signature invalid"},
      {"update changing the credential",
       [](Trio& t) {
         LeafNode l = fresh_update(t.c);
         // Changed before signing, so the signature is valid and the changed identity is what b
         // has to notice.
         l.credential.identity = Bytes(16, 9);
         return signed_update(t.c, l);
       },
       "update changes the member's credential"},
      {"update with another member's signature key",
       [](Trio& t) {
         LeafNode l = fresh_update(t.c);
         l.signature_key = t.a.identity.signature_public_key;
         // The leaf names a's public key and is signed with a's private key, so the signature
         // verifies. What remains to refuse is that two members would share a signature key.
         return signed_update(t.a, l, 2);
       },
       "signature key of another member"},
      {"extension no member supports",
       [](Trio&) {
         return context_extensions({Extension{0xff00, {}}});
       },
       "extension type 65280 not supported by every member"},
      {"extension listed twice",
       [](Trio&) {
         // The three lists are empty, so the extension asks for nothing and only its being listed
         // twice is wrong.
         auto rc = required_capabilities({}, {}, {});
         return context_extensions({rc, rc});
       },
       "extension type listed twice"},
      {"required capabilities that do not decode",
       [](Trio&) {
         // A single byte cannot hold the three vectors. The decoder's own text follows the
         // expected prefix, which is why the table gives just the start.
         return context_extensions({Extension{kExtensionRequiredCapabilities, {0x01}}});
       },
       "required capabilities: "},
      {"required credential type no member has",
       [](Trio&) { return context_extensions({required_capabilities({}, {}, {2})}); },
       "required capabilities not met by every member"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Trio t;
    auto m = GroupTestPeer::propose(*t.c.group, k.proposal(t));
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto r = t.b.group->process(*m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GroupErrc::kInvalidProposal);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().detail.rfind(k.refused, 0), 0u) << r.error().detail;
    EXPECT_TRUE(t.b.group->process(send(t.c, "next")).ok());
  }
}

// A relay flipping one byte of a message must not make the genuine copy
// unreadable: the damaged copy is refused, the genuine one then opens once.
// b, not the group's first leaf, changes the roster; c judges the commit by
// a group's rules (the first leaf alone adds, and removes others) or a
// channel's (either side may also remove the other). A refused commit leaves
// c at its epoch, able to follow a's next one.
TEST(GroupTest, RosterChangesByAMemberFollowTheRules) {
  // The first value is the leaf that owns the roster; the second says whether another member may
  // remove that owner.
  const MembershipRules group_rules{0, false}, channel_rules{0, true};
  auto an_add = [](Trio&) {
    // d lives only for this call. Its key package is enough for an Add, since nobody here joins as
    // d.
    Client d(4);
    return std::vector{by_value(Proposal{Add{d.key_package()}})};
  };
  struct Case {
    const char* name;
    std::function<std::vector<ProposalOrRef>(Trio&)> proposals;
    MembershipRules rules;
    bool refused;
  };
  // In the by-reference case proposed() calls process() without rules, so the owner's removal does
  // reach c's cache. The group's rules must then still refuse the commit that names it.
  const Case cases[] = {
      {"the owner's removal, in a group", [](Trio&) { return std::vector{by_value(Proposal{Remove{0}})}; }, group_rules,
       true},
      {"the owner's removal, in a channel", [](Trio&) { return std::vector{by_value(Proposal{Remove{0}})}; },
       channel_rules, false},
      {"an add, in a group", an_add, group_rules, true},
      {"an add, in a channel", an_add, channel_rules, true},
      {"the owner's removal taken by reference, proposed before the rules applied",
       [](Trio& t) { return std::vector{proposed(t.b, {&t.c}, Proposal{Remove{0}})}; }, group_rules, true},
      {"no change to the roster", [](Trio&) { return std::vector<ProposalOrRef>{}; }, group_rules, false},
      {"new group context extensions, in a group",
       [](Trio&) { return std::vector{by_value(context_extensions({required_capabilities({}, {}, {kBasic})}))}; },
       group_rules, true},
      {"new group context extensions, in a channel",
       [](Trio&) { return std::vector{by_value(context_extensions({required_capabilities({}, {}, {kBasic})}))}; },
       channel_rules, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    // b checks its own list and the commit still succeeds: each list is valid as such, and only
    // the rules that c passes to process() can turn it down.
    auto out = GroupTestPeer::commit(*t.b.group, c.proposals(t), true, false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // Read after the proposals were made, so it is the epoch c must keep or leave by exactly one.
    const uint64_t epoch = t.c.group->epoch();
    auto r = t.c.group->process(out->commit, c.rules);
    if (!c.refused) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(t.c.group->epoch(), epoch + 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GroupErrc::kInvalidCommit);
    EXPECT_EQ(t.c.group->epoch(), epoch);
    EXPECT_EQ(t.c.group->members().size(), 3u);
    // a commits from the same epoch, untouched by b's commit, which it never received. Following
    // it shows that c's state is still usable after the refusal.
    auto next = expect_commit(t.c, empty_commit(t.a));
    EXPECT_EQ(next.epoch, epoch + 1);
    EXPECT_EQ(t.c.group->epoch_authenticator(), t.a.group->epoch_authenticator());
  }
}

// The same rules keep a proposal out of the cache, so that no commit can
// take it in by reference.
TEST(GroupTest, ProposalsByAMemberFollowTheRules) {
  const MembershipRules group_rules{0, false}, channel_rules{0, true};
  // One d serves all cases. Proposals are plain values here and not functions, because none of
  // them refers to a particular Trio.
  Client d(4);
  struct Case {
    const char* name;
    Proposal proposal;
    MembershipRules rules;
    bool refused;
  };
  const Case cases[] = {
      {"the owner's removal, in a group", Proposal{Remove{0}}, group_rules, true},
      {"the owner's removal, in a channel", Proposal{Remove{0}}, channel_rules, false},
      {"an add, in a channel", Proposal{Add{d.key_package()}}, channel_rules, true},
      {"its own removal, in a group", Proposal{Remove{1}}, group_rules, false},
      {"new group context extensions, in a group", context_extensions({required_capabilities({}, {}, {kBasic})}),
       group_rules, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    auto m = GroupTestPeer::propose(*t.b.group, c.proposal);
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto r = t.c.group->process(*m, c.rules);
    EXPECT_EQ(r.ok(), !c.refused);
    if (!r.ok()) {
      // A refused proposal has its own code; the same change inside a commit is reported as
      // kInvalidCommit.
      EXPECT_EQ(r.error().code, GroupErrc::kInvalidProposal);
    }
  }
}

// Runs every kind of message against every kind of damage. A receiver that used up the message key
// before authentication succeeded would fail here, because the genuine copy needs that same key.
TEST(GroupTest, DamagedCopyIsRefusedAndTheGenuineOneStillOpens) {
  struct Kind {
    const char* name;
    std::function<MlsMessage(Trio&)> make;  // the genuine message for b
    // Marks the kind that moves b to a new epoch, which changes what can be checked after the
    // genuine copy is processed.
    bool commit;
  };
  const Kind kinds[] = {
      {"application", [](Trio& t) { return *t.a.group->encrypt_application(as_bytes("hi"), as_bytes("ad")); }, false},
      {"application of a past epoch",
       [](Trio& t) {
         MlsMessage m = *t.a.group->encrypt_application(as_bytes("hi"), as_bytes("ad"));
         // The message was encrypted in epoch 2 and b now moves to 3, so both copies are handled
         // with the keys of a retained epoch.
         expect_commit(t.b, empty_commit(t.a));
         return m;
       },
       false},
      {"proposal", [](Trio& t) { return *t.c.group->propose_self_remove(); }, false},
      {"commit", [](Trio& t) { return empty_commit(t.a); }, true},
  };
  struct Damage {
    const char* name;
    std::function<void(PrivateMessage&)> apply;
  };
  // The damage hits the encrypted content, the end of the ciphertext where the tag sits, and the
  // authenticated data, which travels outside the ciphertext but is covered by the tag.
  const Damage damages[] = {
      {"content byte", [](PrivateMessage& m) { m.ciphertext[m.ciphertext.size() / 2] ^= 0x01; }},
      {"tag byte", [](PrivateMessage& m) { m.ciphertext.back() ^= 0x80; }},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(0); }},
  };
  for (const Kind& k : kinds) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(k.name) + ", " + d.name);
      Trio t;
      const MlsMessage genuine = k.make(t);
      MlsMessage damaged = genuine;
      d.apply(std::get<PrivateMessage>(damaged.message));
      // Read after the message was made, since making the past-epoch kind already moves b from
      // epoch 2 to 3.
      const uint64_t epoch = t.b.group->epoch();
      auto refused = t.b.group->process(damaged);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code, GroupErrc::kDecrypt);
      EXPECT_EQ(t.b.group->epoch(), epoch);
      // The state as stored after the refusal carries the key still.
      t.b.reload();
      auto r = t.b.group->process(genuine);
      ASSERT_TRUE(r.ok()) << r.error().message();
      // After a commit b is in a new epoch, where a second copy would be refused as stale, so
      // agreement with a is checked instead of a replay.
      if (k.commit) {
        EXPECT_EQ(t.b.group->epoch_authenticator(), t.a.group->epoch_authenticator());
      } else {
        // Once opened, the generation is spent.
        EXPECT_EQ(t.b.group->process(genuine).error().code, GroupErrc::kDecrypt);
      }
    }
  }
}

// A commit that fails its checks leaves its key unspent too: delivered
// before the proposal it names, it applies once the proposal is in.
TEST(GroupTest, CommitArrivingBeforeItsProposalAppliesAfterIt) {
  Trio t;
  auto leave = t.c.group->propose_self_remove();
  ASSERT_TRUE(leave.ok());
  // Only a receives the proposal at first. Its commit then names something that b has not seen.
  ASSERT_TRUE(t.a.group->process(*leave).ok());
  auto out = t.a.group->commit(CommitRequest{{}, {}, true}, kNow);
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(t.a.group->apply_pending_commit().ok());
  auto early = t.b.group->process(out->commit);
  ASSERT_FALSE(early.ok());
  // The code alone would not prove that the commit was decrypted; this detail shows that b got as
  // far as resolving its references.
  EXPECT_EQ(early.error().detail, "unknown proposal reference");
  // b is still at epoch 2, the epoch of the proposal, so the proposal is accepted even though the
  // later commit arrived first.
  ASSERT_TRUE(t.b.group->process(*leave).ok());
  // The very same message is processed a second time, which works only because the first attempt
  // did not spend its key.
  expect_commit(t.b, out->commit);
  EXPECT_EQ(t.b.group->epoch_authenticator(), t.a.group->epoch_authenticator());
}

}  // namespace group_test
}  // namespace talvir::mls::protocol
