/*
 * Exercises the queues, fetch claims and target slots of one Pending through its free functions.
 * The builders below make records from one-byte ids, so each test chooses which parts of a key
 * collide. The take functions hand over a queue and leave it empty, so a second take in a test
 * checks that nothing stayed behind. The last two tests are about locks: one holds the send lock
 * on another thread while a take runs, the other takes two locks in the wrong order and expects
 * the process to die.
 */
#include "core/bridge/state/pending.h"
#include "base/test_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace talvir::core::state {
namespace pending_test {
using test_ids::aid;
using test_ids::gid;
using test_ids::pid;

// Both participants are fixed, so two keys differ only in group, attachment and transaction.
ParcelKey key(uint8_t group, uint8_t attachment, uint64_t txn = 1) {
  return ParcelKey{gid(group), pid(1), pid(2), aid(attachment), txn};
}
// The participants go to dialog_key as (2, 1), while send() passes (1, 2). The pair is ordered
// inside dialog_key, so both builders name the same dialog for one group.
FollowUp followup(uint8_t group, uint8_t attachment, uint64_t size = 10) {
  return FollowUp{std::nullopt, key(group, attachment), size, dialog_key(gid(group), pid(2), pid(1))};
}
// The path can be set so that a test can tell which of two colliding sends was kept.
PendingSend send(uint8_t group, uint8_t attachment, uint64_t txn, bool priority,
                 std::optional<std::string> path = "/tmp/f") {
  return PendingSend{std::move(path), key(group, attachment, txn), dialog_key(gid(group), pid(1), pid(2)), pid(2),
                     priority};
}
// Only group and body vary, because those two decide whether an acknowledgement counts as a
// duplicate.
InboxAck ack(uint8_t group, std::string body) {
  return InboxAck{"https://relay", SecretBytes(as_bytes("tok")), to_bytes(body), std::nullopt, gid(group), std::nullopt,
                  std::nullopt};
}

// rng must stay declared before p: members are initialized in declaration order and p is built
// from rng. GoogleTest makes a new fixture for each test, so no queue carries over.
struct PendingTest : ::testing::Test {
  FakeRng rng{7};
  Pending p{rng};
};

TEST(DialogKeyTest, PairIsOrderedBigEndian) {
  std::array<uint8_t, 16> lo{}, hi{};
  lo[15] = 0xff;  // smaller as a big-endian number despite the larger last byte
  hi[0] = 0x01;
  // The larger id goes in first, so the result is right only if the pair gets swapped. The first
  // bytes decide, 0x00 against 0x01; a comparison starting at the last byte would see 0xff against
  // 0x00 and leave them as passed.
  const DialogKey k = dialog_key(gid(1), ParticipantId(hi), ParticipantId(lo));
  EXPECT_EQ(k.pair_lo, ParticipantId(lo));
  EXPECT_EQ(k.pair_hi, ParticipantId(hi));
}

// The first arrival wins: the follow-up of size 10 stays and the one of size 99 is dropped, and
// "/a" stays over "/b".
TEST_F(PendingTest, DuplicateTransfersAreDroppedPerGroupAndAttachment) {
  queue_followup(p, followup(1, 5, 10));
  queue_followup(p, followup(1, 5, 99));  // same group and attachment
  queue_followup(p, followup(2, 5, 20));  // same attachment, other group
  queue_pending_send(p, send(1, 5, 1, false, "/a"));
  // Another transaction and a higher priority do not make this a different transfer, and the
  // queued entry is not upgraded.
  queue_pending_send(p, send(1, 5, 2, true, "/b"));
  queue_pending_send(p, send(3, 5, 3, false));
  auto f = take_followups(p);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].plain_size, 10u);
  EXPECT_EQ(f[1].key.group_id, gid(2));
  EXPECT_TRUE(take_followups(p).empty());
  auto s = take_pending_sends(p);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].source_path, "/a");
}

// Unlike the queue functions, the requeue functions do not test for duplicates, so an identical
// key ends up in the queue twice.
TEST_F(PendingTest, RequeueAppendsWithoutLooking) {
  queue_followup(p, followup(1, 5));
  requeue_followup(p, followup(1, 5));
  EXPECT_EQ(take_followups(p).size(), 2u);
  queue_pending_send(p, send(1, 5, 1, false));
  requeue_pending_send(p, send(1, 5, 1, false));
  EXPECT_EQ(take_pending_sends(p).size(), 2u);
}

// Transactions are queued as 5, 9, 2, 3, 2, 2. The priority ones come out first as 3, 9, then the
// rest as 2, 2, 2, 5.
TEST_F(PendingTest, PendingSendsComePriorityFirstThenByTransaction) {
  queue_pending_send(p, send(1, 1, 5, false));
  queue_pending_send(p, send(1, 2, 9, true));
  queue_pending_send(p, send(1, 3, 2, false));
  queue_pending_send(p, send(1, 4, 3, true));
  // Two files of one message keep their queue order.
  queue_pending_send(p, send(1, 6, 2, false));
  // Attachment 5 is queued after 6 under the same transaction, so a sort that fell back to the
  // attachment id would give 3, 5, 6 instead of the expected 3, 6, 5.
  queue_pending_send(p, send(1, 5, 2, false));
  std::vector<std::pair<bool, uint64_t>> order;
  std::vector<uint8_t> attachments;
  for (const auto& s : take_pending_sends(p)) {
    order.emplace_back(s.priority, s.key.client_txn_id);
    attachments.push_back(s.key.attachment_id.bytes()[0]);
  }
  EXPECT_EQ(order, (std::vector<std::pair<bool, uint64_t>>{
                       {true, 3}, {true, 9}, {false, 2}, {false, 2}, {false, 2}, {false, 5}}));
  EXPECT_EQ(attachments, (std::vector<uint8_t>{4, 2, 3, 6, 5, 1}));
}

// Group 2 has follow-ups before and between those of the other groups, so the test covers removal
// at the front and in the middle. One call must clean both queues.
TEST_F(PendingTest, DropGroupTransfersKeepsTheOthersInOrder) {
  queue_followup(p, followup(2, 1));
  queue_followup(p, followup(1, 2));
  queue_followup(p, followup(2, 3));
  queue_followup(p, followup(3, 4));
  queue_pending_send(p, send(1, 1, 1, false));
  queue_pending_send(p, send(2, 2, 1, false));
  drop_group_transfers(p, gid(2));
  auto f = take_followups(p);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].key.group_id, gid(1));
  EXPECT_EQ(f[1].key.group_id, gid(3));
  auto s = take_pending_sends(p);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].key.group_id, gid(1));
}

TEST_F(PendingTest, HasWorkIgnoresAcknowledgements) {
  EXPECT_FALSE(pending_has_work(p));
  queue_ack(p, ack(1, "b"));
  EXPECT_FALSE(pending_has_work(p));
  queue_followup(p, followup(1, 1));
  EXPECT_TRUE(pending_has_work(p));
  (void)take_followups(p);
  // The follow-ups were taken just above, so the send alone has to turn the answer to true here.
  queue_pending_send(p, send(1, 1, 1, false));
  EXPECT_TRUE(pending_has_work(p));
}

// With 256 records queued, the repeated "body0" adds nothing. The record for group 2 is then the
// 257th and pushes out "body0", leaving "body1" in front. Had the repeat been appended, "body1"
// would have gone as well and "body2" would be in front.
TEST_F(PendingTest, AckQueueIsBoundedAndDeduplicated) {
  for (int i = 0; i < 256; ++i) queue_ack(p, ack(1, "body" + std::to_string(i)));
  // Same group and body as a queued record: nothing changes, not even its cursor.
  InboxAck dup = ack(1, "body0");
  dup.cursor = "c2";
  queue_ack(p, std::move(dup));
  // Same body in another group is distinct.
  queue_ack(p, ack(2, "body5"));
  auto queued = take_acks(p);
  ASSERT_EQ(queued.size(), 256u);
  EXPECT_EQ(to_string(queued.front().body), "body1");  // the oldest was dropped
  EXPECT_EQ(queued.back().group, gid(2));
  EXPECT_TRUE(take_acks(p).empty());
  EXPECT_EQ(to_string(queued.back().token.view()), "tok");

  requeue_acks(p, {});
  EXPECT_TRUE(take_acks(p).empty());
  std::vector<InboxAck> again;
  for (int i = 0; i < 300; ++i) again.push_back(ack(3, std::to_string(i)));
  // Requeueing passes the limit of 256 too: all 300 records stay, and the repeated "0" makes 301.
  requeue_acks(p, std::move(again));
  requeue_acks(p, std::vector<InboxAck>(1, ack(3, "0")));  // no duplicate test either
  EXPECT_EQ(take_acks(p).size(), 301u);
}

// The acknowledgements of group 1 stand first and third, so the survivors also show that the order
// is kept.
TEST_F(PendingTest, DropAcksForOneGroup) {
  queue_ack(p, ack(1, "a"));
  queue_ack(p, ack(2, "b"));
  queue_ack(p, ack(1, "c"));
  queue_ack(p, ack(3, "d"));
  drop_acks_for(p, gid(1));
  auto q = take_acks(p);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(to_string(q[0].body), "b");
  EXPECT_EQ(to_string(q[1].body), "d");
}

// A group can have one live claim at a time, and claims of different groups do not block each
// other. A claim ends through release_inbox_fetch or through its destructor.
TEST_F(PendingTest, InboxFetchClaims) {
  auto first = claim_inbox_fetch(p, gid(1));
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim_inbox_fetch(p, gid(1)));
  auto other = claim_inbox_fetch(p, gid(2));
  EXPECT_TRUE(other);
  release_inbox_fetch(std::move(*first));
  auto again = claim_inbox_fetch(p, gid(1));
  ASSERT_TRUE(again);
  { auto moved = std::move(*again); }  // a dropped claim releases too
  // The optional `again` is still alive here but has been moved from. It must no longer hold the
  // claim, or this call would fail.
  EXPECT_TRUE(claim_inbox_fetch(p, gid(1)));
}

// Reading the removal target or the participant removal leaves it set, which is why each is read
// twice. Taking the leave target empties it. The functions ending in _if clear only when the group
// matches.
TEST_F(PendingTest, RemovalAndLeaveTargets) {
  EXPECT_EQ(removal_target(p), std::nullopt);
  set_removal_target(p, EntityList::Channels, gid(4));
  EXPECT_EQ(removal_target(p), (EntityTarget{EntityList::Channels, gid(4)}));
  EXPECT_EQ(removal_target(p), (EntityTarget{EntityList::Channels, gid(4)}));
  clear_removal_target_if(p, gid(5));
  EXPECT_TRUE(removal_target(p));
  clear_removal_target_if(p, gid(4));
  EXPECT_FALSE(removal_target(p));
  set_removal_target(p, EntityList::Groups, gid(1));
  clear_removal_target(p);
  EXPECT_FALSE(removal_target(p));

  set_participant_removal(p, gid(1), pid(3));
  EXPECT_EQ(participant_removal(p), (ParticipantTarget{gid(1), pid(3)}));
  EXPECT_EQ(participant_removal(p), (ParticipantTarget{gid(1), pid(3)}));
  clear_participant_removal_if(p, gid(1));
  EXPECT_FALSE(participant_removal(p));

  set_leave_target(p, gid(6));
  EXPECT_EQ(take_leave_target(p), gid(6));
  EXPECT_EQ(take_leave_target(p), std::nullopt);
  set_leave_target(p, gid(6));
  clear_leave_target_if(p, gid(7));
  clear_leave_target_if(p, gid(6));
  EXPECT_EQ(take_leave_target(p), std::nullopt);
}

// The slot is stored together with its group, and asking for another group gives nothing rather
// than the wrong slot. One clear call resets both targets.
TEST_F(PendingTest, SlotTargetsAnswerOnlyForTheirGroup) {
  set_owner_restriction_target(p, gid(1), 3);
  set_personal_mute_target(p, gid(2), 4);
  EXPECT_EQ(owner_restriction_slot(p, gid(1)), 3);
  EXPECT_EQ(owner_restriction_slot(p, gid(2)), std::nullopt);
  EXPECT_EQ(personal_mute_slot(p, gid(2)), 4);
  EXPECT_EQ(personal_mute_slot(p, gid(1)), std::nullopt);
  clear_participant_targets(p);
  EXPECT_EQ(owner_restriction_slot(p, gid(1)), std::nullopt);
  EXPECT_EQ(personal_mute_slot(p, gid(2)), std::nullopt);
}

// The pump sees all or none of a message whose worker holds the send lock.
TEST_F(PendingTest, TakeWaitsForAHalfQueuedMessage) {
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread worker([&] {
    // The lock lives until the lambda returns, so it covers both queue calls. Those calls run
    // while this thread already holds it and must not block on it.
    auto sends = lock_sends(p);
    queue_pending_send(p, send(1, 1, 7, false));
    // Set only after the first file is queued, so the pump starts while the message is half there.
    holding = true;
    while (!release) std::this_thread::yield();
    queue_pending_send(p, send(1, 2, 7, false));
  });
  while (!holding) std::this_thread::yield();
  std::vector<PendingSend> taken;
  std::thread pump([&] { taken = take_pending_sends(p); });
  // Gives the pump time to reach the lock. If it starts later the test still passes, because the
  // worker keeps the lock until both files are queued; the sleep only makes a broken lock more
  // likely to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  worker.join();
  // `taken` is written on the pump thread, so it may be read only after this join.
  pump.join();
  EXPECT_EQ(taken.size(), 2u);
}

TEST(PendingDeathTest, SendLockBeforePumpLockIsALockOrderViolation) {
  if (!talvir::lock_rank::checking_enabled()) GTEST_SKIP() << "checked in debug builds";
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a fork, which is the sounder choice in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeRng rng;
  Pending p(rng);
  {
    auto pump = lock_pump(p);
    auto sends = lock_sends(p);  // the right order
  }
  // The statement runs in a child process, so the locks it takes are not held in this one. The
  // text is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        auto sends = lock_sends(p);
        auto pump = lock_pump(p);
      },
      "lock order violated");
}

}  // namespace pending_test
}  // namespace talvir::core::state
