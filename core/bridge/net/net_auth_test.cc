/*
 * Drives NetAuth without a relay: a FakeClock is moved by hand, and dates, refusals and failures
 * are reported through NetAuth's own methods. The clock tests follow a recorded server date
 * through changes of the base URL, and the backoff tests follow a mailbox's wait up to its last
 * millisecond. The revocation tests pass their times in as arguments and read the queue back as a
 * whole or by what is due. No test shares a NetAuth with another, so their order does not matter.
 */
#include "core/bridge/net/net_auth.h"

#include <gtest/gtest.h>

namespace talvir::core::net {
namespace net_auth_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kRelay = "https://relay.example";

// The recorded date is an anchor: the answer is that date plus the time the clock has moved since,
// for as long as the base URL it was recorded under stays set.
TEST(ServerClock, FollowsTheDateOfTheConfiguredBaseOnly) {
  FakeClock clock(1'700'000'000'000);
  NetAuth auth(clock);
  EXPECT_EQ(auth.server_now_unix(), 1'700'000'000u) << "no base URL: local clock";

  auth.set_relay_base_url(std::string(kRelay));
  EXPECT_EQ(auth.server_now_unix(), 1'700'000'000u) << "no date: local clock";

  auth.record_server_date("https://other.example", 5'000);
  EXPECT_EQ(auth.server_now_unix(), 1'700'000'000u) << "another relay's date is ignored";

  auth.record_server_date(kRelay, std::nullopt);
  EXPECT_EQ(auth.server_now_unix(), 1'700'000'000u);

  auth.record_server_date(kRelay, 1'000'000);
  clock.advance(seconds(90));
  EXPECT_EQ(auth.server_now_unix(), 1'000'090u);
  clock.advance(milliseconds(999));
  EXPECT_EQ(auth.server_now_unix(), 1'000'090u) << "whole seconds only";

  auth.set_relay_base_url(std::string(kRelay));
  EXPECT_EQ(auth.server_now_unix(), 1'000'090u) << "the same URL keeps the date";

  // The local clock has itself moved 90.999 s by now, so falling back to it gives 1'700'000'090
  // and not the starting value.
  auth.set_relay_base_url("https://new.example");
  EXPECT_EQ(auth.server_now_unix(), 1'700'000'090u) << "a new URL drops it";
  auth.set_relay_base_url(std::string(kRelay));
  EXPECT_EQ(auth.server_now_unix(), 1'700'000'090u) << "and it does not come back";
}

TEST(ServerClock, SharedCellsServeTheEngineClock) {
  FakeClock clock;
  NetAuth auth(clock);
  // Taken before the URL and the date are set, yet it must see both, so it has to share state with
  // NetAuth instead of copying it.
  RelayClock engine_clock = auth.relay_clock();
  auth.set_relay_base_url(std::string(kRelay));
  auth.record_server_date(kRelay, 42);
  EXPECT_EQ(engine_clock.now_unix(), 42u);
}

TEST(ServerClock, LocalClockBeforeEpochIsZero) {
  // Five seconds before 1970: the result is unsigned, so a negative time has to become 0 and not
  // wrap to a huge second.
  FakeClock clock(-5000);
  NetAuth auth(clock);
  EXPECT_EQ(auth.server_now_unix(), 0u);
}

// The lead before expiry is 60 s for a lifetime of an hour, but half the lifetime for short ones:
// 100 s gives 50 s, 1 s gives 500 ms. A fixed lead of 60 s would put a short token's refresh
// before its own start.
TEST(TokenRefresh, HalfTheMarginBeforeExpiry) {
  MonoTime t0{seconds(100)};
  EXPECT_EQ(token_refresh_at(t0, seconds(3600)), t0 + seconds(3540));
  EXPECT_EQ(token_refresh_at(t0, seconds(100)), t0 + seconds(50));
  EXPECT_EQ(token_refresh_at(t0, seconds(1)), t0 + milliseconds(500));
  EXPECT_EQ(token_refresh_at(t0, seconds(0)), t0);
}

TEST(AuthBackoff, DoublesToSixtySecondsAndClearsOnSuccess) {
  FakeClock clock;
  NetAuth auth(clock);
  const std::string h = "p_aa";
  EXPECT_FALSE(auth.auth_backoff_active(h));
  // Each pass walks to one millisecond before the end, then onto it: the end itself is outside the
  // window. A window that merely lapses keeps its step, so the next note doubles it; 32 would
  // become 64 and is held at 60.
  for (uint64_t want : {1, 2, 4, 8, 16, 32, 60, 60, 60}) {
    auth.auth_backoff_note(h);
    MonoTime now = clock.mono();
    ASSERT_EQ(auth.auth_backoff_until(h), now + seconds(want));
    clock.advance(seconds(want) - milliseconds(1));
    EXPECT_TRUE(auth.auth_backoff_active(h));
    clock.advance(milliseconds(1));
    EXPECT_FALSE(auth.auth_backoff_active(h)) << "the window ends after " << want << " s";
  }
  EXPECT_FALSE(auth.auth_backoff_active("p_bb")) << "windows are per mailbox";
  // The step stands at 60 s here. Clearing must forget the step as well as the window, or the next
  // note would not start from 1 s.
  auth.auth_backoff_note(h);
  auth.auth_backoff_clear(h);
  EXPECT_FALSE(auth.auth_backoff_active(h));
  auth.auth_backoff_note(h);
  EXPECT_EQ(auth.auth_backoff_until(h), clock.mono() + seconds(1)) << "a cleared entry starts again";
}

TEST(AuthBackoff, ExtendTakesTheLaterEnd) {
  FakeClock clock;
  NetAuth auth(clock);
  auth.auth_backoff_extend("a", 300);
  EXPECT_EQ(auth.auth_backoff_until("a"), clock.mono() + seconds(300));
  auth.auth_backoff_extend("b", 0);
  EXPECT_EQ(auth.auth_backoff_until("b"), clock.mono() + seconds(1));
  auth.auth_backoff_extend("c", std::nullopt);
  EXPECT_EQ(auth.auth_backoff_until("c"), clock.mono() + seconds(1));
  // Only an active window is asked for, not its end: this many seconds added to the clock
  // unchecked would overflow.
  auth.auth_backoff_extend("d", UINT64_MAX);
  EXPECT_TRUE(auth.auth_backoff_active("d")) << "a huge delay must not wrap the instant";
}

// An answer of the relay ends the waits that only unanswered requests
// opened, and no other: a refusal or a Retry-After is the relay's own word.
TEST(AuthBackoff, AnAnswerEndsTheWaitsOfUnansweredRequestsOnly) {
  FakeClock clock;
  NetAuth auth(clock);
  for (int i = 0; i < 5; ++i) auth.auth_backoff_failed("failed");
  auth.auth_backoff_note("refused");
  // This mailbox gets both kinds of wait. The failure on top must not turn the relay's own delay
  // into one that an answer may end.
  auth.auth_backoff_extend("asked", 300);
  auth.auth_backoff_failed("asked");
  // The clock has not moved since the failures above, so this is their very instant. A tie ends
  // nothing: the instant passed in has to be later than the failure.
  const MonoTime before = clock.mono();
  clock.advance(milliseconds(10));
  auth.auth_backoff_failed("later");
  EXPECT_EQ(auth.auth_backoff_end_answered(before), 0u) << "an answer older than the failures proves nothing";
  EXPECT_EQ(auth.auth_backoff_end_answered(clock.mono() + milliseconds(1)), 2u);
  EXPECT_FALSE(auth.auth_backoff_active("failed"));
  EXPECT_FALSE(auth.auth_backoff_active("later"));
  EXPECT_TRUE(auth.auth_backoff_active("refused"));
  EXPECT_TRUE(auth.auth_backoff_active("asked"));
  auth.auth_backoff_failed("failed");
  EXPECT_EQ(auth.auth_backoff_until("failed"), clock.mono() + seconds(1)) << "an ended wait starts again";
  clock.advance(milliseconds(1));
  auth.auth_backoff_end_if_answered("failed", clock.mono());
  EXPECT_FALSE(auth.auth_backoff_active("failed")) << "one mailbox's read ends it too";
}

// Revocation queue.

MailboxRevocation mailbox(const std::string& h, uint8_t tag = 1) { return {h, Bytes{tag}, Bytes{tag, tag}}; }
ParcelRevocation parcel(const std::string& h, const std::string& cap = "cap") { return {h, cap}; }

GroupId gid(uint8_t b) {
  std::array<uint8_t, 16> a{};
  a[0] = b;
  return GroupId(a);
}

// The result points into `v`, so it is good only until that vector is changed or assigned again.
const PendingRevocation* find(const std::vector<PendingRevocation>& v, uint8_t kind, const std::string& h) {
  for (const auto& p : v)
    if (revocation_kind(p.target) == kind && revocation_handle(p.target) == h) return &p;
  return nullptr;
}

// Queueing means now: the same kind and handle gets the new target, time 0 and no group to wait
// for.
TEST(Revocations, QueueReplacesAWaitingLaterEntry) {
  NetAuth auth;
  auth.restore_revocation(PendingRevocation{mailbox("m"), 1000, gid(1)});
  auth.queue_revocation(mailbox("m", 3));
  auto all = auth.list_revocations();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (PendingRevocation{mailbox("m", 3), 0, std::nullopt}));
}

// Time and target move together, so an entry never pairs one capability with another's time. The
// group mark is separate and survives the merge.
TEST(Revocations, MergeKeepsTheEarliestTimeAndItsTarget) {
  NetAuth auth;
  auth.restore_revocation(PendingRevocation{parcel("p", "c1000"), 1000, gid(4)});
  auth.merge_revocation(parcel("p", "c1500"), 1500);
  auth.merge_revocation(parcel("p", "c1000b"), 1000);
  auto all = auth.list_revocations();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (PendingRevocation{parcel("p", "c1000"), 1000, gid(4)})) << "later or equal never displaces";

  auth.merge_revocation(parcel("p", "c500"), 500);
  all = auth.list_revocations();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (PendingRevocation{parcel("p", "c500"), 500, gid(4)})) << "earlier wins, mark stays";

  auth.merge_revocation(mailbox("new"), 700);
  all = auth.list_revocations();
  const auto* m = find(all, kRevokeMailbox, "new");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m, (PendingRevocation{mailbox("new"), 700, std::nullopt}));
}

// The bound is inclusive: at 1000 the entry for 1000 is due and the one for 1001 is not. A group
// mark holds an entry back whatever its time.
TEST(Revocations, DueOnlyWhenTimeHasComeAndNoGroupWait) {
  NetAuth auth;
  auth.merge_revocation(parcel("at1000"), 1000);
  auth.merge_revocation(parcel("at1001"), 1001);
  auth.requeue_revocation(parcel("waits"), gid(1));
  auto due = auth.due_revocations(1000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(revocation_handle(due[0]), "at1000");

  auth.release_revocations_for_group(gid(7));
  EXPECT_EQ(auth.due_revocations(1000).size(), 1u) << "nothing waits for group 7";
  auth.release_revocations_for_group(gid(1));
  EXPECT_EQ(auth.due_revocations(1000).size(), 2u) << "released: due by its time 0";

  auth.requeue_revocation(parcel("waits2"), gid(3));
  auth.drop_revocations_for_group(gid(3));
  EXPECT_EQ(auth.list_revocations().size(), 3u);

  auth.remove_revocation(kRevokeParcel, "at1000");
  EXPECT_EQ(auth.due_revocations(UINT64_MAX).size(), 2u);
}

TEST(Revocations, MailboxAndParcelKindsWithOneHandleCoexist) {
  NetAuth auth;
  auth.queue_revocation(mailbox("same"));
  auth.queue_revocation(parcel("same"));
  EXPECT_EQ(auth.list_revocations().size(), 2u);
  auth.remove_revocation(kRevokeMailbox, "same");
  auto all = auth.list_revocations();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(revocation_kind(all[0].target), kRevokeParcel);
}

}  // namespace net_auth_test
}  // namespace talvir::core::net
