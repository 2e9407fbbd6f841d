// Joining by code and admission, between persistent cores over the loopback
// relay: member 1 owns the group; spare cores are devices that join.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include "chat/store.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/queries.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/local_device.h"
#include "core/bridge/state/status.h"
#include "core/lifecycle/handlers.h"
#include "core/lifecycle/joining.h"
#include "core/lifecycle/rendezvous.h"
#include "core/receiver/handlers.h"
#include "core/routing/routing.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace joining_test {
using namespace std::chrono_literals;
using tests::PeerBench;

mls::JoinId join_id_of(const std::string& code) {
  auto d = lifecycle::join_participant_digest(code);
  mls::JoinId id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

std::string rendezvous_of(const std::string& code) {
  return lifecycle::rendezvous_mailbox_name(lifecycle::rendezvous_public_key(code));
}

// The reply mailbox core i uses for the code (its join identity is made now
// if it is not there yet, as the join would make it).
std::string reply_mailbox(TalvirBridge& b, const std::string& code) {
  auto p = b.mls->with([&](mls::MlsEngine& e) { return mls::join_mailbox_proof(e, join_id_of(code), 0); });
  return p ? p->mailbox : std::string();
}

bool has_join_identity(TalvirBridge& b, const std::string& code) {
  return b.mls->with([&](mls::MlsEngine& e) { return e.join_mailbox_revocation(join_id_of(code)).ok(); });
}

std::vector<uint8_t> kinds(const std::vector<Bytes>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.push_back(f.empty() ? 0 : f[0]);
  return out;
}

// An HTTP date `ahead` from now, as the relay's "Date" would read then.
std::string http_date_in(std::chrono::seconds ahead) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(ahead.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A join on a thread of its own, for the tests that move the stepped clock
// themselves. A test that stops early lets the join run past its end.
class JoinThread {
 public:
  JoinThread(PeerBench& bench, size_t i, std::string code, std::optional<std::string> nickname = std::nullopt)
      : clock_(bench.stepped()), thread_([this, &bench, i, code = std::move(code), nickname = std::move(nickname)] {
          status_ = bench.submit(i, code, nickname);
          done_ = true;
        }) {}
  ~JoinThread() {
    if (!thread_.joinable()) return;
    if (!done()) clock_.advance(std::chrono::hours(1));
    thread_.join();
  }
  bool done() const { return done_.load(); }
  // For the clock's waits: a join that has ended parks no more.
  std::function<bool()> finished() const {
    return [this] { return done(); };
  }
  LastError join() {
    thread_.join();
    return status_;
  }

 private:
  SteppedClock& clock_;
  LastError status_ = LastError::Internal;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// On the bench's stepped clock: a joiner's wait, and the relay's hold of its
// reads, last until the bench or the test moves the clock.
class JoiningTest : public ::testing::Test {
 protected:
  void make(PeerBench::Options o) {
    o.stepped_clock = true;
    auto made = PeerBench::create(std::move(o));
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
    bench_->go_online(1);
  }
  PeerBench& bench() { return *bench_; }
  TalvirBridge& core(size_t i) { return bench_->core(i); }
  std::string code() {
    auto c = bench_->show_code(1);
    EXPECT_TRUE(c);
    return c.value_or("");
  }
  LastError status(size_t i) { return state::last_error(core(i).status); }
  std::optional<ParticipantId> pid(size_t i, const GroupId& g) {
    return state::local_device_pid(core(i).local_device, g);
  }
  // Every occupied slot of the active entity's strip.
  size_t occupied(size_t i) {
    size_t n = 0;
    for (const auto& r : participants_of_active_entity(core(i))) n += r.is_occupied ? 1 : 0;
    return n;
  }
  std::vector<chat::ChatRow> rows(size_t i, const GroupId& g, const ParticipantId& a, const ParticipantId& c) {
    return core(i).chat->dialog_rows(chat::DialogKey::of(g, a, c), SIZE_MAX);
  }

  std::unique_ptr<PeerBench> bench_;
};

TEST_F(JoiningTest, ASecondDeviceJoinsWithTheCodeAndMessagesPassBothWays) {
  make({.members = 1, .spares = 1, .size_limit = 5, .relay_hold = 3s});
  const GroupId g = bench().group();
  const std::string c = code();
  ASSERT_EQ(read_ui(core(1)).overlay, state::Overlay::InviteCode);

  EXPECT_EQ(bench().join_with_code(2, c, "Bea"), LastError::None);
  // The overlay showing the code just used has closed; the code is spent.
  EXPECT_EQ(read_ui(core(1)).overlay, state::Overlay::None);
  EXPECT_FALSE(read_ui(core(1)).invite_code);
  EXPECT_FALSE(core(1).invite_codes.has_invite_code(c));
  EXPECT_TRUE(bench().relay().revoked(rendezvous_of(c)));

  auto b_pid = pid(2, g);
  ASSERT_TRUE(b_pid);
  EXPECT_EQ(b_pid->bytes(), join_id_of(c));
  const std::vector<ParticipantId> both{bench().member(1).pid, *b_pid};
  EXPECT_EQ(current_members(core(1), g), both);
  EXPECT_EQ(current_members(core(2), g), both);
  EXPECT_EQ(read_ui(core(2)).screen, state::Screen::GroupFeedMember);
  EXPECT_EQ(*core(2).active_entity.lock(), g);
  auto rec = entity_record(core(2), g);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, std::optional<std::string>("bench"));
  EXPECT_EQ(rec->my_role, state::EntityRole::Member);
  EXPECT_EQ(rec->size_limit, 5);
  EXPECT_EQ(state::nickname_of(*core(2).nicknames.lock(), g, *b_pid), std::optional<std::string>("Bea"));
  EXPECT_EQ(occupied(1), 2u);
  EXPECT_EQ(occupied(2), 2u);

  // The same code again, in any letter case: nothing is sent.
  std::string lower = c;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t before = bench().relay().total_requests();
  EXPECT_EQ(bench().redeem(2, lower), LastError::None);
  EXPECT_EQ(bench().relay().total_requests(), before);

  bench().send_text(2, 1, "hello from B");
  bench().step(1);
  auto at_a = rows(1, g, bench().member(1).pid, *b_pid);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].text, "hello from B");
  bench().send_text(1, 2, "hello from A");
  bench().step(2);
  auto at_b = rows(2, g, bench().member(1).pid, *b_pid);
  ASSERT_EQ(at_b.size(), 2u);
  EXPECT_EQ(at_b[1].text, "hello from A");
}

TEST_F(JoiningTest, TheCommitGoesToTheMembersOnlyAndTheyReadTheNewcomer) {
  // Member 2 (C) came in by code as well; the spare is B.
  make({.members = 2, .join_by_code = true, .spares = 1, .size_limit = 5, .relay_hold = 3s});
  const GroupId g = bench().group();
  const std::string c_box = bench().member(2).mailbox;
  const size_t c_before = bench().frames_for(2).size();
  ASSERT_EQ(bench().join_with_code(3, code()), LastError::None);
  auto b_pid = pid(3, g);
  ASSERT_TRUE(b_pid);
  auto b_box = lookup_member_mailbox(core(1), g, *b_pid);
  ASSERT_TRUE(b_box);
  // B's mailbox holds the welcome and nothing else; C got the commit, then the newcomer's requests for nicknames and
  // avatars.
  auto at_c = kinds(bench().relay().frames(c_box));
  ASSERT_GE(at_c.size(), c_before);
  EXPECT_EQ(std::vector<uint8_t>(at_c.begin() + static_cast<std::ptrdiff_t>(c_before), at_c.end()),
            (std::vector<uint8_t>{3, 2, 2}));
  EXPECT_EQ(kinds(bench().relay().frames(*b_box)), std::vector<uint8_t>{5});
  // Nothing but the joiners' meta requests (kind 2) waits for the owner.
  for (uint8_t k : kinds(bench().relay().frames(bench().member(1).mailbox))) EXPECT_EQ(k, 2);

  bench().step(2);
  EXPECT_EQ(current_members(core(2), g).size(), 3u);
  bench().send_text(3, 2, "first words");
  bench().step(2);
  auto got = rows(2, g, bench().member(2).pid, *b_pid);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "first words");
}

TEST_F(JoiningTest, TwoJoinersRaceForOneCodeAndOneOfThemJoins) {
  // The hold outlasts both joiners' requests, so the winner's wait sees the
  // answer. A long wait: each read's limit in real time is what is left of it.
  make({.members = 1, .spares = 2, .size_limit = 5, .relay_hold = 8s, .join_answer_wait = 30s});
  const std::string c = code();
  LastError first = LastError::Internal, second = LastError::Internal;
  std::thread b([&] { first = bench().submit(2, c); });
  std::thread d([&] { second = bench().submit(3, c); });
  // Both requests are in the mailbox before the owner looks: the relay holds
  // both joiners' reads.
  ASSERT_TRUE(bench().stepped().parked(2));
  ASSERT_EQ(bench().relay().queued(rendezvous_of(c)), 2u);
  bench().admit(1);
  // Past the hold and the loser's deadline.
  bench().stepped().advance(31s);
  b.join();
  d.join();
  const LastError joined = first == LastError::None ? first : second;
  const LastError other = first == LastError::None ? second : first;
  EXPECT_EQ(joined, LastError::None);
  EXPECT_TRUE(other == LastError::InviteNotFound || other == LastError::InviteNotConfirmed) << int(other);
  EXPECT_EQ(current_members(core(1), bench().group()).size(), 2u);
}

// A relay that answers an empty read at once, or fails a read, before the
// owner's pass has answered: the joiner waits on to its own deadline, joins
// once, and the owner has filled exactly one slot.
TEST_F(JoiningTest, AnEarlyEmptyOrFailedAnswerDoesNotEndTheWait) {
  for (bool fail : {false, true}) {
    make({.members = 1, .spares = 1, .size_limit = 5, .join_answer_wait = 10s});
    const GroupId g = bench().group();
    const std::string c = code();
    if (fail) bench().relay().inject(tests::RelayEndpoint::Inbox, tests::RelayFault::with_status(503), 3);
    const size_t reads_before = bench().relay().count(tests::RelayEndpoint::Inbox);
    SteppedClock& clock = bench().stepped();
    const MonoTime asked = clock.mono();
    JoinThread joiner(bench(), 2, c, "Bea");
    const auto finished = joiner.finished();
    // The owner answers only after the joiner's first reads came back, and
    // late in its wait: the clock moves on each time the joiner pauses.
    while (clock.parked_or(1, finished) && !joiner.done() && clock.mono() - asked < 9s) clock.advance(500ms);
    EXPECT_GE(bench().relay().count(tests::RelayEndpoint::Inbox), reads_before + 3) << fail;
    EXPECT_EQ(bench().relay().queued(rendezvous_of(c)), 1u) << fail;
    bench().admit(1);
    // Its next read finds the answer, before its deadline.
    while (clock.parked_or(1, finished) && !joiner.done()) clock.advance(100ms);
    const LastError joined = joiner.join();
    EXPECT_LT(clock.mono() - asked, 10s) << fail;
    EXPECT_EQ(joined, LastError::None) << fail;
    const auto b_pid = pid(2, g);
    ASSERT_TRUE(b_pid) << fail;
    const std::vector<ParticipantId> both{bench().member(1).pid, *b_pid};
    EXPECT_EQ(current_members(core(1), g), both) << fail;
    EXPECT_EQ(current_members(core(2), g), both) << fail;
    EXPECT_EQ(read_ui(core(2)).screen, state::Screen::GroupFeedMember) << fail;
    bench_.reset();
  }
}

// The relay hands out the answer, but its reply takes longer in real time
// than the wait has left on the core's clock, which stands still meanwhile:
// the joiner reads it all the same and joins at once. Cut at that real time,
// the answer would stay leased at the relay and the code spent, and the
// joiner's next try would find neither.
TEST_F(JoiningTest, AnAnswerWhoseReplyIsSlowReachesTheJoinerAllTheSame) {
  make({.members = 1, .spares = 1, .size_limit = 5, .join_answer_wait = 1s});
  const GroupId g = bench().group();
  const std::string c = code();
  SteppedClock& clock = bench().stepped();
  JoinThread joiner(bench(), 2, c);
  const auto finished = joiner.finished();
  // Its first read came back empty; it pauses before the next.
  ASSERT_TRUE(clock.parked_or(1, finished) && !joiner.done());
  ASSERT_EQ(bench().relay().queued(rendezvous_of(c)), 1u);
  bench().admit(1);
  bench().relay().inject(tests::RelayEndpoint::Inbox, tests::RelayFault::stall_for(600ms).queued_anyway());
  while (clock.parked_or(1, finished) && !joiner.done()) clock.advance(100ms);
  EXPECT_EQ(joiner.join(), LastError::None);
  const auto b_pid = pid(2, g);
  ASSERT_TRUE(b_pid);
  EXPECT_EQ(current_members(core(2), g), (std::vector<ParticipantId>{bench().member(1).pid, *b_pid}));
}

// Nobody answers: the joiner reads on to its own deadline on the core's
// clock, still waiting a pause short of it, and ends unconfirmed at it.
TEST_F(JoiningTest, AnUnansweredJoinWaitsToItsDeadlineAndNoLonger) {
  make({.members = 1, .spares = 1, .size_limit = 5, .join_answer_wait = 10s});
  const std::string c = code();
  SteppedClock& clock = bench().stepped();
  const MonoTime asked = clock.mono();
  JoinThread joiner(bench(), 2, c);
  const auto finished = joiner.finished();
  while (clock.parked_or(1, finished) && !joiner.done() && clock.mono() - asked < 9500ms) clock.advance(500ms);
  // Parked again at 9.5 s, after its last read.
  EXPECT_FALSE(joiner.done());
  clock.advance(500ms);
  EXPECT_TRUE(clock.parked_or(1, finished) && joiner.done()) << "still waiting past its deadline";
  if (!joiner.done()) clock.advance(1h);
  EXPECT_EQ(joiner.join(), LastError::InviteNotConfirmed);
  EXPECT_EQ(bench().relay().queued(rendezvous_of(c)), 1u);
}

TEST_F(JoiningTest, AFullGroupRefusesTheJoinerAndSpendsTheCode) {
  make({.members = 2, .join_by_code = true, .spares = 1, .size_limit = 2});
  const std::string c = code();
  EXPECT_EQ(bench().redeem(3, c), LastError::InviteNotConfirmed);
  bench().admit(1);
  EXPECT_FALSE(core(1).invite_codes.has_invite_code(c));
  EXPECT_EQ(current_members(core(1), bench().group()).size(), 2u);
  // No answer came, and the code's mailbox is gone.
  EXPECT_EQ(bench().redeem(3, c), LastError::InviteNotFound);
  EXPECT_FALSE(pid(3, bench().group()));
}

TEST_F(JoiningTest, AClosedCodeIsGoneAndTheJoinIdentityIsPurged) {
  make({.members = 1, .spares = 1});
  const std::string c = code();
  dispatch_action(core(1), act::NavigateBack{});
  EXPECT_TRUE(bench().relay().revoked(rendezvous_of(c)));
  const std::string reply = reply_mailbox(core(2), c);
  EXPECT_EQ(bench().redeem(2, c), LastError::InviteNotFound);
  EXPECT_FALSE(has_join_identity(core(2), c));
  bool queued = false;
  for (const auto& r : core(2).net_auth.list_revocations())
    queued = queued || net::revocation_handle(r.target) == reply;
  EXPECT_TRUE(queued);
  EXPECT_FALSE(state::join_in_progress(core(2).join));
  EXPECT_FALSE(state::pending_join(core(2).join));
}

TEST_F(JoiningTest, WithTheOwnerAwayARetryFindsTheAnswerWithoutASecondRequest) {
  make({.members = 1, .spares = 1, .size_limit = 2});
  const std::string c = code();
  EXPECT_EQ(bench().redeem(2, c), LastError::InviteNotConfirmed);
  EXPECT_TRUE(has_join_identity(core(2), c));
  EXPECT_EQ(bench().relay().queued(rendezvous_of(c)), 1u);
  bench().admit(1);
  // The rendezvous mailbox is revoked now: a second request would meet 410.
  ASSERT_TRUE(bench().relay().revoked(rendezvous_of(c)));
  EXPECT_EQ(bench().redeem(2, c), LastError::None);
  EXPECT_EQ(read_ui(core(2)).screen, state::Screen::GroupFeedMember);
  EXPECT_EQ(current_members(core(2), bench().group()).size(), 2u);
}

// The owner reads the request only after the joiner has stopped waiting: it
// adds nobody, the code stays live, and the joiner's second try with the same
// code is answered. Without that, the owner has a member whose device has no
// group, and in a group of two no slot is left for the new code the joiner
// was told to ask for.
TEST_F(JoiningTest, ARequestOlderThanTheJoinersWaitAddsNobodyAndTheSameCodeJoinsAfter) {
  make({.members = 1, .spares = 1, .size_limit = 2, .join_answer_wait = 10s});
  const GroupId g = bench().group();
  const std::string c = code();
  const std::string reply = reply_mailbox(core(2), c);
  EXPECT_EQ(bench().redeem(2, c), LastError::InviteNotConfirmed);
  ASSERT_EQ(bench().relay().queued(rendezvous_of(c)), 1u);

  // The owner is back a minute later by the relay's clock.
  bench().relay().set_date_header(std::optional<std::string>(http_date_in(60s)));
  bench().admit(1);
  EXPECT_EQ(current_members(core(1), g), std::vector<ParticipantId>{bench().member(1).pid});
  EXPECT_TRUE(core(1).invite_codes.has_invite_code(c));
  EXPECT_FALSE(bench().relay().revoked(rendezvous_of(c)));
  EXPECT_EQ(bench().relay().queued(rendezvous_of(c)), 0u) << "set aside for good";
  EXPECT_TRUE(bench().relay().frames(reply).empty());
  EXPECT_TRUE(state::lock_membership_outbox(core(1).registry)->empty());

  bench().relay().set_date_header(std::nullopt);
  EXPECT_EQ(bench().join_with_code(2, c, "Bea"), LastError::None);
  auto b_pid = pid(2, g);
  ASSERT_TRUE(b_pid);
  const std::vector<ParticipantId> both{bench().member(1).pid, *b_pid};
  EXPECT_EQ(current_members(core(1), g), both);
  EXPECT_EQ(current_members(core(2), g), both);
  EXPECT_EQ(read_ui(core(2)).screen, state::Screen::GroupFeedMember);
}

// The reply mailbox refuses the welcome: the joiner can never read it, so the
// owner takes the member out again, and the member who was there follows both
// commits and still talks with the owner.
TEST_F(JoiningTest, AReplyMailboxThatRefusesTheWelcomeLeavesNoMember) {
  for (uint16_t status : {410, 400}) {
    make({.members = 2, .join_by_code = true, .spares = 1, .size_limit = 5});
    const GroupId g = bench().group();
    const std::string c = code();
    const std::string reply = reply_mailbox(core(3), c);
    const size_t c_before = bench().frames_for(2).size();
    EXPECT_EQ(bench().redeem(3, c), LastError::InviteNotConfirmed);
    bench().relay().inject_for(reply, tests::RelayFault::with_status(status));
    bench().admit(1);
    EXPECT_FALSE(core(1).invite_codes.has_invite_code(c)) << status;
    const std::vector<ParticipantId> two{bench().member(1).pid, bench().member(2).pid};
    EXPECT_EQ(current_members(core(1), g), two) << status;
    EXPECT_TRUE(state::lock_membership_outbox(core(1).registry)->empty()) << status;
    // The commit that added the joiner, then the one that took it out.
    const auto at_c = kinds(bench().frames_for(2));
    ASSERT_GE(at_c.size(), c_before) << status;
    EXPECT_EQ(std::vector<uint8_t>(at_c.begin() + static_cast<std::ptrdiff_t>(c_before), at_c.end()),
              (std::vector<uint8_t>{3, 3}))
        << status;
    bench().step(2);
    EXPECT_EQ(current_members(core(2), g), two) << status;
    bench().send_text(1, 2, "still the two of us");
    bench().step(2);
    auto got = rows(2, g, bench().member(1).pid, bench().member(2).pid);
    ASSERT_FALSE(got.empty()) << status;
    EXPECT_EQ(got.back().text, "still the two of us");
    // Nothing waits for the joiner: its second try finds the code spent.
    EXPECT_EQ(bench().redeem(3, c), LastError::InviteNotFound) << status;
    EXPECT_FALSE(pid(3, g)) << status;
    bench_.reset();
  }
}

// What the joiner read from its reply mailbox is acknowledged after the
// pass that persists the join, so that the wake service no longer names
// the group for it.
TEST_F(JoiningTest, TheAnswerReadFromTheReplyMailboxIsAcknowledgedOnceTheJoinIsKept) {
  make({.members = 1, .spares = 1, .size_limit = 5});
  const std::string c = code();
  const std::string reply = reply_mailbox(core(2), c);
  ASSERT_EQ(bench().join_with_code(2, c), LastError::None);
  EXPECT_EQ(kinds(bench().relay().frames(reply)), std::vector<uint8_t>{5}) << "kept until persisted";
  bench().step(2);
  EXPECT_TRUE(bench().relay().frames(reply).empty());
  EXPECT_EQ(current_members(core(2), bench().group()).size(), 2u);
}

TEST_F(JoiningTest, AMemberGetsTheNoticeAndNoSecondMembership) {
  make({.members = 2, .join_by_code = true});
  const GroupId g = bench().group();
  const std::string c = code();
  const std::string reply = reply_mailbox(core(2), c);
  dispatch_action(core(2), act::MenuHome{});
  EXPECT_EQ(bench().join_with_code(2, c), LastError::None);
  auto notices = bench().relay().frames(reply);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].size(), 17u);
  EXPECT_EQ(notices[0][0], 11);
  EXPECT_TRUE(std::equal(g.bytes().begin(), g.bytes().end(), notices[0].begin() + 1));
  EXPECT_EQ(current_members(core(1), g).size(), 2u);
  EXPECT_EQ(pid(2, g), bench().member(2).pid);
  EXPECT_EQ(read_ui(core(2)).screen, state::Screen::GroupFeedMember);
  // Entered under another identity: this code's one is gone.
  EXPECT_FALSE(has_join_identity(core(2), c));
}

TEST_F(JoiningTest, AChannelIsPolledOnceNamedAndBornWithTheJoinerAsSecondMember) {
  make({.members = 2, .join_by_code = true, .spares = 1});
  bench().open_dialog(1, 2);
  submit_create_channel(core(1));
  auto shown = read_ui(core(1)).invite_code;
  ASSERT_TRUE(shown);
  const std::string c = *shown;
  EXPECT_EQ(bench().redeem(3, c), LastError::InviteNotConfirmed);
  bench().admit(1);
  // Not polled: the request waits and the code is live.
  EXPECT_EQ(bench().relay().queued(rendezvous_of(c)), 1u);
  EXPECT_TRUE(core(1).invite_codes.has_invite_code(c));

  set_pending_channel_details(core(1), c, "Corner", "Ann");
  bench().admit(1);
  EXPECT_FALSE(core(1).invite_codes.has_invite_code(c));
  EXPECT_EQ(bench().redeem(3, c), LastError::None);
  auto channel = *core(3).active_entity.lock();
  ASSERT_TRUE(channel);
  auto rec = entity_record(core(3), *channel);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kind, state::EntityKind::ChannelPlusOne);
  EXPECT_EQ(rec->name, std::optional<std::string>("Corner"));
  EXPECT_EQ(read_ui(core(3)).screen, state::Screen::ChannelChat);
  auto members = current_members(core(1), *channel);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1], pid(3, *channel));
  auto own = entity_record(core(1), *channel);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->my_role, state::EntityRole::Owner);
  // The channel's chat is the one with its creator.
  auto open = state::open_dialog(core(3).dialog);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->slot, 1);
}

TEST_F(JoiningTest, ARefusedPostingTokenQueuesTheWelcomeAndTheCommit) {
  // The relay refuses the posts made with the token, or the token itself.
  for (bool token_refused : {false, true}) {
    make({.members = 2, .join_by_code = true, .spares = 1, .size_limit = 5});
    const std::string c = code();
    const std::string reply = reply_mailbox(core(3), c);
    // The rendezvous mailbox's token is cached by a first look.
    bench().admit(1);
    EXPECT_EQ(bench().redeem(3, c), LastError::InviteNotConfirmed);
    if (token_refused) {
      const std::string base = bench().relay().base_url();
      const auto key = net::NetAuth::token_key(base, nullptr);
      if (auto t = core(1).net_auth.cached_token(key, base, core(1).clock().mono()))
        core(1).net_auth.invalidate_token(key, *t);
      bench().relay().inject(tests::RelayEndpoint::Token, tests::RelayFault::with_status(401));
    } else {
      // Each post is tried again once with a renewed token: both tries of
      // the welcome and of the commit are refused.
      bench().relay().inject(tests::RelayEndpoint::Outbox, tests::RelayFault::with_status(401), 4);
    }
    bench().admit(1);
    EXPECT_EQ(current_members(core(1), bench().group()).size(), 3u);
    auto queued = *state::lock_membership_outbox(core(1).registry);
    ASSERT_EQ(queued.size(), 2u) << token_refused;
    EXPECT_EQ(queued[0].recipients, std::vector<std::string>{reply});
    EXPECT_EQ(queued[0].envelope.at(0), 5);
    EXPECT_EQ(queued[1].recipients, std::vector<std::string>{bench().member(2).mailbox});
    EXPECT_EQ(queued[1].envelope.at(0), 3);
    EXPECT_TRUE(bench().relay().frames(reply).empty());
    // Kept across a restart, for the pending pump to deliver.
    ASSERT_TRUE(bench().restart(1));
    EXPECT_EQ(*state::lock_membership_outbox(core(1).registry), queued);

    // The refusal lifted, the next pass delivers both: B joins, C follows the commit.
    bench().relay().clear_faults();
    bench().go_online(1);
    pump_pending(core(1));
    EXPECT_TRUE(state::lock_membership_outbox(core(1).registry)->empty()) << token_refused;
    EXPECT_EQ(kinds(bench().relay().frames(reply)), std::vector<uint8_t>{5});
    EXPECT_EQ(bench().redeem(3, c), LastError::None) << token_refused;
    EXPECT_EQ(read_ui(core(3)).screen, state::Screen::GroupFeedMember);
    auto b_pid = pid(3, bench().group());
    ASSERT_TRUE(b_pid);
    bench().step(2);
    EXPECT_EQ(current_members(core(2), bench().group()), current_members(core(1), bench().group()));
    EXPECT_EQ(current_members(core(3), bench().group()), current_members(core(1), bench().group()));
    bench().send_text(3, 2, "after the outage");
    bench().step(2);
    auto got = rows(2, bench().group(), bench().member(2).pid, *b_pid);
    ASSERT_EQ(got.size(), 1u) << token_refused;
    EXPECT_EQ(got[0].text, "after the outage");
    bench_.reset();
  }
}

// The relay no longer knows the owner's posting token: the admission renews it
// once, as messages do, and nothing has to wait in the membership outbox.
TEST_F(JoiningTest, ATokenTheRelayDroppedIsRenewedAndTheWelcomeGoesAtOnce) {
  make({.members = 2, .join_by_code = true, .spares = 1, .size_limit = 5});
  const std::string c = code();
  const std::string reply = reply_mailbox(core(3), c);
  bench().admit(1);  // the owner's token is cached by a first look
  EXPECT_EQ(bench().redeem(3, c), LastError::InviteNotConfirmed);
  // The relay refuses the first post as made with a token it no longer knows.
  bench().relay().inject(tests::RelayEndpoint::Outbox, tests::RelayFault::with_status(401), 1);
  const size_t tokens = bench().relay().count(tests::RelayEndpoint::Token);
  bench().admit(1);
  EXPECT_EQ(bench().relay().count(tests::RelayEndpoint::Token), tokens + 1) << "one new token";
  EXPECT_EQ(current_members(core(1), bench().group()).size(), 3u);
  EXPECT_TRUE(state::lock_membership_outbox(core(1).registry)->empty());
  EXPECT_EQ(kinds(bench().relay().frames(reply)).at(0), 5);
  EXPECT_EQ(bench().redeem(3, c), LastError::None);
  bench().step(2);
  EXPECT_EQ(current_members(core(2), bench().group()), current_members(core(1), bench().group()));
}

TEST_F(JoiningTest, ARequestThatDoesNotReadOrNamesNoMailboxSpendsNothing) {
  make({.members = 1, .size_limit = 5});
  const std::string c = code();
  const std::string box = rendezvous_of(c);
  messaging::JoinRequest bad;
  bad.key_package = Bytes{1, 2, 3};
  for (const std::string& reply :
       {std::string("p_") + std::string(64, 'A'), std::string("../inbox"), std::string("p_") + std::string(63, 'a')}) {
    bad.reply_mailbox = reply;
    bench().relay().push_front(box, messaging::encode_join_request(bad));
    bench().admit(1);
    EXPECT_TRUE(core(1).invite_codes.has_invite_code(c)) << reply;
    bench().relay().expire_leases();
  }
  // Not a join request at all.
  bench().relay().push_front(box, Bytes{10, 0});
  bench().admit(1);
  EXPECT_TRUE(core(1).invite_codes.has_invite_code(c));
  EXPECT_EQ(current_members(core(1), bench().group()).size(), 1u);
  EXPECT_EQ(bench().relay().count(tests::RelayEndpoint::MailboxRevoke), 0u);
}

// The relay knows every rendezvous mailbox: it can carry a request from one
// code's mailbox to another's, or anyone can post one made without the code.
// The owner refuses both, drops them and admits the code's own joiner next.
TEST_F(JoiningTest, ARequestNotMadeWithTheCodeIsRefusedAndTheCodeStaysLive) {
  make({.members = 1, .spares = 3, .size_limit = 5});
  const GroupId g = bench().group();
  const std::string y = code();
  const std::string x = "ZZZZ2222";
  ASSERT_NE(x, y);

  // A joiner types code X; its request is moved unchanged into Y's mailbox.
  EXPECT_EQ(bench().redeem(2, x), LastError::InviteNotConfirmed);
  auto at_x = bench().relay().frames(rendezvous_of(x));
  ASSERT_EQ(at_x.size(), 1u);
  // A request of an identity made up without any code.
  const mls::JoinId made_up = mls::random_id();
  auto kp = core(3).mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateKeyPackage{made_up}); });
  ASSERT_TRUE(std::holds_alternative<mls::KeyPackageMade>(kp));
  auto proof = core(3).mls->with([&](mls::MlsEngine& e) { return mls::join_mailbox_proof(e, made_up, 0); });
  ASSERT_TRUE(proof);
  messaging::JoinRequest random_request;
  random_request.reply_mailbox = proof->mailbox;
  random_request.key_package = std::get<mls::KeyPackageMade>(kp).key_package;

  for (const Bytes& foreign : {at_x[0], messaging::encode_join_request(random_request)}) {
    bench().relay().push_front(rendezvous_of(y), foreign);
    bench().admit(1);
    EXPECT_TRUE(core(1).invite_codes.has_invite_code(y));
    EXPECT_FALSE(bench().relay().revoked(rendezvous_of(y)));
    EXPECT_EQ(bench().relay().queued(rendezvous_of(y)), 0u);
    EXPECT_EQ(current_members(core(1), g).size(), 1u);
  }
  EXPECT_TRUE(bench().relay().frames(reply_mailbox(core(2), x)).empty());
  EXPECT_TRUE(bench().relay().frames(proof->mailbox).empty());

  // The one who typed Y joins as ever.
  EXPECT_EQ(bench().join_with_code(4, y), LastError::None);
  EXPECT_FALSE(core(1).invite_codes.has_invite_code(y));
  const auto joined = pid(4, g);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->bytes(), join_id_of(y));
  EXPECT_EQ(current_members(core(1), g), (std::vector<ParticipantId>{bench().member(1).pid, *joined}));
  EXPECT_FALSE(pid(2, g));
}

TEST_F(JoiningTest, ANameCutInsideACharacterReachesTheJoinerAsNone) {
  const std::string cut_inside = std::string(254, 'a') + "\xc3\xa9";
  for (const auto& [name, seen] :
       {std::pair<std::string, std::optional<std::string>>{std::string(300, 'n'), std::string(255, 'n')},
        {cut_inside, std::nullopt}}) {
    make({.members = 1, .group_name = name, .spares = 1, .size_limit = 5});
    ASSERT_EQ(bench().join_with_code(2, code()), LastError::None);
    auto rec = entity_record(core(2), bench().group());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, seen) << name.size();
    bench_.reset();
  }
}

TEST_F(JoiningTest, AnExpiredCodeIsRevokedAtOnceByTheNextPass) {
  make({.members = 1, .size_limit = 5});
  const std::string c = code();
  bench().stepped().advance(601s);
  core(1).invite_codes.sweep_now();
  bench().admit(1);
  EXPECT_FALSE(core(1).invite_codes.has_invite_code(c));
  bool at_once = false;
  for (const auto& r : core(1).net_auth.list_revocations())
    at_once = at_once || (net::revocation_handle(r.target) == rendezvous_of(c) && r.not_before == 0);
  EXPECT_TRUE(at_once);
}

TEST_F(JoiningTest, ANicknameTooLongIsRefusedBeforeAnyRequest) {
  make({.members = 1, .spares = 1});
  const std::string c = code();
  const size_t before = bench().relay().total_requests();
  EXPECT_EQ(bench().redeem(2, c, std::string(65, 'n')), LastError::InvalidNickname);
  EXPECT_EQ(bench().redeem(2, "abcdefgh"), LastError::InvalidInviteCode);
  EXPECT_EQ(bench().relay().total_requests(), before);
  EXPECT_EQ(bench().redeem(2, c, std::string(64, 'n')), LastError::InviteNotConfirmed);
}

// The first pass's empty read is held until the clock moves, so a second
// pass that waited for it would come back only once the first had ended.
TEST_F(JoiningTest, OnePassAtATimeAndTheSecondDoesNotWait) {
  make({.members = 1, .spares = 0, .relay_hold = 2s});
  (void)code();
  std::thread pass([&] { bench().admit(1); });
  ASSERT_TRUE(bench().stepped().parked(1));
  ASSERT_TRUE(core(1).join.admission_running.load());
  const size_t reads = bench().relay().count(tests::RelayEndpoint::Inbox);
  bench().admit(1);
  EXPECT_TRUE(core(1).join.admission_running.load()) << "the second pass waited for the first";
  EXPECT_EQ(bench().relay().count(tests::RelayEndpoint::Inbox), reads);
  bench().stepped().advance(2s);
  pass.join();
  EXPECT_FALSE(core(1).join.admission_running.load());
}

}  // namespace joining_test
}  // namespace talvir::core
