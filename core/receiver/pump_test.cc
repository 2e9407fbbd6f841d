// The pending-operation pump on the bench: real cores over one loopback
// relay. Member 1 (A) owns the group; 2 (B), 3 (C) and 4 (D) are members.
#include <gtest/gtest.h>

#include <limits>

#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/shared.h"
#include "core/chat/sending.h"
#include "mls/engine.h"
#include "tests/peers/pump_fixture.h"

namespace talvir::core {
namespace pump_test {
using chat::MessageKind;
using chat::MessageStatus;
using tests::RelayEndpoint;
using tests::RelayFault;
namespace fe = failure_event;

// Numbers of the bench's members, not MLS leaf or slot numbers. D exists only on the bench of four
// that PumpOutbox sets up.
constexpr size_t A = 1, B = 2, C = 3, D = 4;

class Pump : public tests::PumpBench {};

// Keeps the order of the rows, so one comparison checks both how many rows there are and the
// status of each.
std::vector<MessageStatus> statuses(const std::vector<chat::ChatRow>& rows) {
  std::vector<MessageStatus> out;
  for (const auto& r : rows) out.push_back(r.status);
  return out;
}

// Both kinds of work are waiting, rows and a revocation, yet pump_pending returns at its first
// line, before it opens its span. That is why the event list must be empty too, and not just the
// request count unchanged.
TEST_F(Pump, WhileUnreachableAPassDoesNothingAtAll) {
  queue_texts(A, B, {"one", "two"});
  ASSERT_EQ(statuses(rows(A, B)), (std::vector{MessageStatus::Pending, MessageStatus::Pending}));
  core(A).net_auth.queue_revocation(net::ParcelRevocation{"parcel-1", "cap"});
  // Reading the events also clears them. What queuing the texts recorded is thrown away here, so
  // that the check at the end sees the pass alone.
  events();
  const size_t before = relay().total_requests();
  pump(A);
  EXPECT_EQ(relay().total_requests(), before);
  EXPECT_EQ(statuses(rows(A, B)), (std::vector{MessageStatus::Pending, MessageStatus::Pending}));
  EXPECT_EQ(core(A).net_auth.list_revocations().size(), 1u);
  EXPECT_TRUE(events().empty()) << "no span, no status change";
}

// The rows are queued as one, two, urgent and must arrive as urgent, one, two. The test runs
// through the receiver's own step and not through pump(), so it also covers the pump being started
// once the connection is back.
TEST_F(Pump, BackOnlineOnePassSendsPriorityFirstWithFirstTimesAndTxns) {
  relay().stop();
  queue_texts(A, B, {"one", "two"});
  queue_priority(A, B, "urgent");
  const auto queued = rows(A, B);
  ASSERT_EQ(queued.size(), 3u);
  bench().clock().advance(std::chrono::seconds(90));  // a resend must not take the time of its attempt
  ASSERT_TRUE(relay().restart());
  events();

  // The receiver pass: the inbox answers, so the connection is back, and the
  // pump runs before anything else is fetched.
  bench().step(A);
  EXPECT_EQ(statuses(rows(A, B)), (std::vector(3, MessageStatus::Sent)));
  const auto ev = events();
  EXPECT_TRUE(has_stage(ev, fe::FailureStage::pending_flush));
  size_t sent = 0;
  for (const auto& e : ev) {
    // The comparison adds 0 or 1. A row makes two moves, to Sending and then to Sent, and only the
    // second may record the outcome sent.
    sent += e.stage == fe::FailureStage::state_transition && e.outcome == fe::FailureOutcome::sent;
    EXPECT_NE(e.stage, fe::FailureStage::user_action_result) << "no refused move";
  }
  EXPECT_EQ(sent, 3u) << "one event per row moved to Sent, none for taking it up";
  ASSERT_EQ(bench().frames_for(B).size(), 3u);
  ASSERT_EQ(bench().frames_for(C).size(), 3u) << "every member gets the frame";

  bench().step(B);
  const auto got = rows(B, A);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "urgent");
  EXPECT_EQ(got[0].kind, MessageKind::Priority);
  EXPECT_EQ(got[1].text, "one");
  EXPECT_EQ(got[2].text, "two");
  for (const auto& r : got) {
    // Looked up by text, because the order of arrival is not the order of queuing. The transaction
    // id and the time must be those the row got when it was queued, 90 seconds before the resend.
    const auto& mine = *std::find_if(queued.begin(), queued.end(), [&](const auto& q) { return q.text == r.text; });
    EXPECT_EQ(r.client_txn_id, mine.client_txn_id) << r.text;
    EXPECT_EQ(r.sent_at_unix, mine.sent_at_unix) << r.text;
  }
}

// A resend encrypts the row again, so B gets two different frames. Both carry the row's own
// client_txn_id, and B must end with one row.
TEST_F(Pump, AResentCopyThePartnerHoldsIsDropped) {
  // B's relay took the message but its answer was lost: the row stays Pending.
  relay().inject_for(mailbox(B), RelayFault::with_status(503).queued_anyway());
  // A goes by the 503 alone and keeps the row Pending, although the frame already lies in B's
  // mailbox.
  bench().send_text(A, B, "once");
  ASSERT_EQ(rows(A, B).at(0).status, MessageStatus::Pending);
  pump(A);
  EXPECT_EQ(rows(A, B).at(0).status, MessageStatus::Sent);
  ASSERT_EQ(bench().frames_for(B).size(), 2u);
  bench().step(B);
  const auto got = rows(B, A);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "once");
}

// The dropped post marks the connection unreachable, and resend_row then returns for the second
// and third rows before it touches their status. They are still Pending because they were never
// taken up, while the first was put back from Sending.
TEST_F(Pump, ATransportFailureOnTheFirstRowLeavesTheRestForTheNextPass) {
  queue_texts(A, B, {"one", "two", "three"});
  set_online(A);
  relay().inject(RelayEndpoint::Outbox, RelayFault::drop());
  const size_t posts = relay().count(RelayEndpoint::Outbox);
  pump(A);
  EXPECT_EQ(statuses(rows(A, B)), (std::vector(3, MessageStatus::Pending)));
  EXPECT_FALSE(core(A).conn.reachable());
  // One post to B, which was dropped, and one to C make 2. Three rows sent in full would have made
  // 6.
  EXPECT_EQ(relay().count(RelayEndpoint::Outbox), posts + 2) << "the first row still went to C, the others wait";
  EXPECT_EQ(bench().frames_for(B).size(), 0u);

  // The drop left the core offline, and a pass would return at once without this.
  set_online(A);
  pump(A);
  EXPECT_EQ(statuses(rows(A, B)), (std::vector(3, MessageStatus::Sent)));
}

// The row follows the answer of its recipient's mailbox: a final refusal makes it Failed, a
// retryable one puts it back to Pending. Unlike a dropped request, an answer of any of these
// statuses leaves the connection reachable.
TEST_F(Pump, ThePartnersAnswerDecidesTheRow) {
  struct Case {
    const char* name;
    RelayFault fault;
    MessageStatus expected;
    // How many posts to B in a row meet the fault. With 2, the 401 also meets the repeat made with
    // the fresh token.
    int times = 1;
  };
  const Case cases[] = {
      // A refused token is replaced once; a second refusal is final.
      {"outbox 401 once", RelayFault::with_status(401), MessageStatus::Sent},
      {"outbox 401 twice", RelayFault::with_status(401), MessageStatus::Failed, 2},
      {"gone", RelayFault::with_status(410), MessageStatus::Failed},
      {"busy", RelayFault::with_status(503), MessageStatus::Pending},
      {"too many, with a delay", RelayFault::with_status(429, "120"), MessageStatus::Pending},
  };
  for (const auto& c : cases) {
    queue_texts(A, B, {c.name});
    set_online(A);
    relay().inject_for(mailbox(B), c.fault, c.times);
    pump(A);
    // The rows of earlier cases stay in the dialog, so the case at hand is the last row.
    EXPECT_EQ(rows(A, B).back().status, c.expected) << c.name;
    EXPECT_TRUE(core(A).conn.reachable()) << c.name;
    // Whatever stays Pending goes on a later pass.
    pump(A);
  }
}

// resend_row takes the row up, finds its recipient missing from the roster and fails it before
// anything is encrypted. Were it put back to Pending instead, each later pass would come to the
// same row again.
TEST_F(Pump, ARowWhosePartnerWasRemovedFailsAndNothingIsPosted) {
  queue_texts(A, B, {"too late"});
  set_online(A);
  // The removal is committed and applied in A's engine alone and posted to nobody. It shrinks A's
  // roster from 3 to 2 while the queued row stays as it was.
  auto removed = core(A).mls->with([&](mls::MlsEngine& e) {
    return mls::remove_member_commit(e, group(), pid(B)) && mls::apply_pending_commit(e, group());
  });
  ASSERT_TRUE(removed);
  ASSERT_EQ(current_members(core(A), group()).size(), 2u);
  const size_t posts = relay().count(RelayEndpoint::Outbox);
  pump(A);
  EXPECT_EQ(rows(A, B).at(0).status, MessageStatus::Failed);
  EXPECT_EQ(relay().count(RelayEndpoint::Outbox), posts);
  pump(A);
  EXPECT_EQ(relay().count(RelayEndpoint::Outbox), posts) << "not again on the next pass";
}

// ---- Revocations.

net::MailboxRevocation mailbox_revocation(std::string name) {
  // Filler bytes: the tests that use this switch off the relay's check of revocations first.
  return net::MailboxRevocation{std::move(name), Bytes(32, 1), Bytes(64, 2)};
}

// Tests both sides of the limit: a time equal to now is due, now + 1 is not. After the clock moves
// on by one second the second entry is exactly due and must go.
TEST_F(Pump, ARevocationIsDueAtItsNotBeforeTimeAndNotASecondEarlier) {
  relay().set_revocation_check(nullptr);
  const uint64_t now = now_unix_secs(core(A));
  core(A).net_auth.merge_revocation(mailbox_revocation("p_now"), now);
  core(A).net_auth.merge_revocation(mailbox_revocation("p_later"), now + 1);
  pump(A);
  EXPECT_EQ(relay().mailbox_revocations("p_now"), 1u);
  EXPECT_EQ(relay().mailbox_revocations("p_later"), 0u);
  auto left = core(A).net_auth.list_revocations();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(net::revocation_handle(left[0].target), "p_later");

  bench().clock().advance(std::chrono::seconds(1));
  pump(A);
  EXPECT_EQ(relay().mailbox_revocations("p_later"), 1u);
  EXPECT_TRUE(core(A).net_auth.list_revocations().empty());
}

// An entry leaves the list when it was accepted or refused for good, and stays for a retryable
// answer. So 404 and 410 remove it as surely as a success does, while 429 and 503 keep it for the
// next pass.
TEST_F(Pump, RevocationsStayOnlyForARetryableAnswer) {
  relay().set_revocation_check(nullptr);
  struct Case {
    const char* name;
    bool parcel;
    RelayFault fault;
    bool stays;
  };
  const Case cases[] = {
      {"parcel 429", true, RelayFault::with_status(429), true},
      {"parcel 410", true, RelayFault::with_status(410), false},
      {"mailbox 410", false, RelayFault::with_status(410), false},
      {"mailbox 404", false, RelayFault::with_status(404), false},
      {"mailbox 503", false, RelayFault::with_status(503), true},
  };
  for (const auto& c : cases) {
    // The position in the table makes each handle unique, here parcel-0 to p_4, so the relay's
    // count for a handle starts at zero in each case.
    const std::string handle = std::string(c.parcel ? "parcel-" : "p_") + std::to_string(&c - cases);
    if (c.parcel)
      core(A).net_auth.queue_revocation(net::ParcelRevocation{handle, "cap"});
    else
      core(A).net_auth.queue_revocation(mailbox_revocation(handle));
    relay().inject(c.parcel ? RelayEndpoint::Parcel : RelayEndpoint::MailboxRevoke, c.fault);
    pump(A);
    const size_t sent = c.parcel ? relay().parcel_revocations(handle) : relay().mailbox_revocations(handle);
    // The relay counts refused requests as well, so 1 means tried exactly once in this pass.
    EXPECT_EQ(sent, 1u) << c.name;
    EXPECT_EQ(core(A).net_auth.list_revocations().size(), c.stays ? 1u : 0u) << c.name;
    pump(A);  // what stayed goes now
    // The list must be empty before the next case, whose check counts every entry in it.
    EXPECT_TRUE(core(A).net_auth.list_revocations().empty()) << c.name;
  }
}

TEST_F(Pump, AParcelRevocationRefusedOnceForItsTokenIsRepeatedWithAFreshOne) {
  core(A).net_auth.queue_revocation(net::ParcelRevocation{"parcel-x", "cap"});
  // Without a token in the cache the pass would first fetch one and then its replacement, and the
  // count below would rise by 2 instead of 1.
  ASSERT_TRUE(core(A).net_auth.mailbox_token(relay().base_url(), std::nullopt).ok());  // a cached token
  relay().inject(RelayEndpoint::Parcel, RelayFault::with_status(401));
  const size_t tokens = relay().issued_tokens().size();
  pump(A);
  // Both tries count: the one refused with 401 and its repeat inside the same pass.
  EXPECT_EQ(relay().parcel_revocations("parcel-x"), 2u);
  EXPECT_TRUE(core(A).net_auth.list_revocations().empty());
  EXPECT_EQ(relay().issued_tokens().size(), tokens + 1) << "the rejected token was replaced, once";
}

// Requeued with a group, the entry is still listed but is not handed out among the due ones, so
// the pass makes no request for it.
TEST_F(Pump, AParcelRevocationWaitingForItsGroupIsNotSent) {
  core(A).net_auth.requeue_revocation(net::ParcelRevocation{"parcel-w", "cap"}, group());
  pump(A);
  EXPECT_EQ(relay().parcel_revocations("parcel-w"), 0u);
  EXPECT_EQ(core(A).net_auth.list_revocations().size(), 1u);
}

// ---- Group settings.

TEST_F(Pump, DirtySettingsOfAnOwnedGroupGoOnceAndAMembersStayHome) {
  // Owner and member get the same dirty mark, so ownership is the only thing that can make their
  // passes differ.
  for (size_t i : {A, B}) core(i).registry.meta_lww.with([&](auto& m) { m[group()] = state::MetaLww{3, 100, true}; });
  pump(A);
  pump(B);
  EXPECT_FALSE(core(A).registry.meta_lww.lock()->at(group()).dirty);
  EXPECT_TRUE(core(B).registry.meta_lww.lock()->at(group()).dirty);
  size_t settings = 0;
  // Counts only the frames that decode as group settings, whatever else C may have received.
  for (const auto& f : bench().frames_for(C)) settings += messaging::decode_group_settings(f).ok();
  EXPECT_EQ(settings, 1u) << "only the owner's";
  pump(A);
  // Counts all frames, not just settings: the second pass must send C nothing at all.
  EXPECT_EQ(bench().frames_for(C).size(), 1u) << "sent once";
}

// ---- The outboxes.

class PumpOutbox : public tests::PumpBench {
 protected:
  // Four members, so that one entry can have a recipient that accepts, one that is busy and one
  // that refuses for good.
  PumpOutbox() : tests::PumpBench(4) {}
};

// In the first pass B accepts, C answers 503 and D 410. B and D are struck from the first entry
// and C stays; the second entry loses its only recipient and is removed. The second pass then has
// C alone to deliver to.
TEST_F(PumpOutbox, AMembershipEntryKeepsOnlyItsRetryableRecipient) {
  const Bytes envelope{3, 9, 9};
  const Bytes other{3, 7, 7};
  core(A).registry.pending_membership_outbox.with([&](auto& v) {
    v.push_back({group(), {mailbox(B), mailbox(C), mailbox(D)}, envelope});
    // The same group as the entry above, so the group id alone cannot tell the two apart when the
    // results are written back; the envelope has to.
    v.push_back({group(), {mailbox(B)}, other});
  });
  relay().inject_for(mailbox(C), RelayFault::with_status(503));
  relay().inject_for(mailbox(D), RelayFault::with_status(410));
  pump(A);
  auto left = *core(A).registry.pending_membership_outbox.lock();
  ASSERT_EQ(left.size(), 1u) << "the second entry was delivered whole";
  EXPECT_EQ(left[0].envelope, envelope);
  EXPECT_EQ(left[0].recipients, std::vector<std::string>{mailbox(C)});
  // Compared in order: entries are delivered in the order they were queued.
  EXPECT_EQ(bench().frames_for(B), (std::vector<Bytes>{envelope, other}));
  pump(A);
  EXPECT_TRUE(core(A).registry.pending_membership_outbox.lock()->empty());
  EXPECT_EQ(bench().frames_for(C), std::vector<Bytes>{envelope});
  EXPECT_TRUE(bench().frames_for(D).empty()) << "a refused recipient is not tried again";
}

// The entry shrinks from B and C to C, and is erased when C is struck as well. No set_online is
// needed between the passes: this phase leaves the connection reachable after a dropped post,
// unlike the resending of rows.
TEST_F(PumpOutbox, ATerminationEntryGoesWithItsLastRecipient) {
  const Bytes envelope{3, 1, 2};
  core(A).registry.pending_termination.with([&](auto& m) {
    m[group()] = state::PendingTermination{group(), {mailbox(B), mailbox(C)}, envelope};
  });
  relay().inject_for(mailbox(C), RelayFault::drop());
  pump(A);
  ASSERT_EQ(core(A).registry.pending_termination.lock()->at(group()).recipients, std::vector<std::string>{mailbox(C)});
  pump(A);
  EXPECT_TRUE(core(A).registry.pending_termination.lock()->empty());
  EXPECT_EQ(bench().frames_for(C), std::vector<Bytes>{envelope});
}

// Both outboxes work on a copy and write back afterwards, so the registry can change during the
// requests. The write-back may touch only the entry that was really tried, known by its envelope.
TEST_F(PumpOutbox, EntriesQueuedOrReplacedWhileThePhaseRunsStayAsTheyAre) {
  const Bytes tried{3, 4, 4}, queued_meanwhile{3, 5, 5}, old_end{3, 6, 6}, new_end{3, 6, 7};
  core(A).registry.pending_membership_outbox.with([&](auto& v) { v.push_back({group(), {mailbox(B)}, tried}); });
  core(A).registry.pending_termination.with([&](auto& m) {
    m[group()] = state::PendingTermination{group(), {mailbox(D)}, old_end};
  });
  // The callback runs while A's post is under way and takes the registry's locks. It can do so
  // only because the pump holds none of them during a request.
  relay().set_on_post([&](const std::string& to) {
    if (to == mailbox(D)) {
      // The group is terminated again with another envelope while the old one is on its way.
      core(A).registry.pending_termination.with([&](auto& m) {
        // The write-back finds new_end where it had tried old_end, and leaves before striking
        // anyone.
        m[group()] = state::PendingTermination{group(), {mailbox(C)}, new_end};
      });
    } else if (to == mailbox(B)) {
      // A leave queued ahead of the entry being tried.
      core(A).registry.pending_membership_outbox.with([&](auto& v) {
        // This moves the tried entry from position 0 to 1. The write-back skips position 0 because
        // its envelope differs, strikes B at position 1 and erases that entry. Going by position
        // it would have left the delivered entry in the outbox.
        v.insert(v.begin(), state::PendingTermination{group(), {mailbox(C)}, queued_meanwhile});
      });
    }
  });
  pump(A);
  // The callback refers to locals of this test, so it is taken off before they go out of scope.
  relay().set_on_post(nullptr);
  const auto left = *core(A).registry.pending_membership_outbox.lock();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].envelope, queued_meanwhile);
  EXPECT_EQ(left[0].recipients, std::vector<std::string>{mailbox(C)});
  const auto ends = *core(A).registry.pending_termination.lock();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends.at(group()).envelope, new_end);
  EXPECT_EQ(ends.at(group()).recipients, std::vector<std::string>{mailbox(C)});
}

}  // namespace pump_test
}  // namespace talvir::core
