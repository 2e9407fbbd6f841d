// Creating groups, reserving channels and the owner's invitation codes, on an
// in-memory core with a fake clock; the relay tests use the loopback relay.
#include <gtest/gtest.h>

#include <thread>

#include "core/bridge/shared.h"
#include "core/lifecycle/handlers.h"
#include "core/lifecycle/rendezvous.h"
#include "core/receiver/handlers.h"
#include "core/routing/handlers.h"
#include "core/routing/routing.h"
#include "core/routing/testing/handler_fixture.h"
#include "core/routing/testing/persist_fixture.h"
#include "tests/servers/relay.h"

namespace talvir::core {
namespace invitations_test {
using namespace handler_testing;
using namespace std::chrono_literals;

// Goes through the same builder the handlers' revocations are compared with, so a test never
// spells a mailbox name out. It relies on one code giving the same name at each call.
std::string mailbox_of(const std::string& code) { return lifecycle::build_mailbox_revocation(code).mailbox; }

// The queued revocation of a code's mailbox, if any.
std::optional<net::PendingRevocation> queued_for(TalvirBridge& b, const std::string& code) {
  // Kind and handle must both match, because the queue can hold other kinds of revocation. The
  // first match is returned as a copy, so it stays usable after the queue changes; a second entry
  // for the same code would not show here.
  for (auto& r : b.net_auth.list_revocations())
    if (net::revocation_kind(r.target) == net::kRevokeMailbox && net::revocation_handle(r.target) == mailbox_of(code))
      return r;
  return std::nullopt;
}

// The code's mailbox revocation is queued, due exactly 600 s after `made`.
void expect_due_when_it_runs_out(TalvirBridge& b, const std::string& code, uint64_t made) {
  auto q = queued_for(b, code);
  // A failed ASSERT leaves only this helper and the calling test goes on. It stands here so that
  // an empty result is never dereferenced below.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->not_before, made + 600);
  EXPECT_EQ(q->target, net::RevocationTarget(lifecycle::build_mailbox_revocation(code)));
  // The due time is inclusive: a code made at second 1000 has nothing due at 1599 and its
  // revocation due at 1600. Both checks look at the whole queue, so the caller must have no other
  // revocation due by then.
  EXPECT_TRUE(b.net_auth.due_revocations(made + 599).empty());
  EXPECT_EQ(b.net_auth.due_revocations(made + 600).size(), 1u);
}

// Shortcuts for filling the create form and reading back what the handlers left in the shared
// state. The core starts offline, so a test whose handler needs the network calls go_online()
// first.
class InvitationsTest : public HandlerTest {
 protected:
  void go_online() {
    b().conn.resume(clock_.mono());
    b().conn.mark_online(clock_.mono());
  }
  // The ui lock is dropped on return, so the submit that follows does not run under it. The values
  // stay in the form until a later call replaces them.
  void form(uint8_t size, Lifetime lifetime, std::string name = "") {
    auto ui = b().ui.lock();
    ui->create_group_size = size;
    ui->create_group_lifetime = lifetime;
    ui->create_group_name = std::move(name);
  }
  // EXPECT is used because ASSERT cannot return from a function that gives a value. With no code
  // shown the failure is recorded and the test goes on with an empty string.
  std::string shown_code() {
    auto c = ui().invite_code;
    EXPECT_TRUE(c);
    return c.value_or("");
  }
  std::vector<GroupId> entity_ids() {
    std::vector<GroupId> out;
    for (auto& [id, rec] : *b().registry.entities.lock()) out.push_back(id);
    return out;
  }
  LastError last_error() { return state::last_error(b().status); }
};

TEST_F(InvitationsTest, GroupSizesOutsideTwoToTwoHundredCreateNothing) {
  // Each limit is tried from both sides: 1 and 201 lie just outside, 2 and 200 just inside.
  for (auto [size, created] : {std::pair<uint8_t, bool>{1, false}, {2, true}, {200, true}, {201, false}}) {
    // Groups from earlier rows stay in the registry, so the count is taken afresh for each row: it
    // goes 0, 1, 2, and the row for 201 must leave it at 2.
    size_t before = entity_ids().size();
    form(size, Lifetime::Unlimited);
    submit_create_group(b());
    // The cast makes a failure print the size as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(entity_ids().size(), before + (created ? 1 : 0)) << int(size);
    if (created) {
      // Creating a group also makes it the active entity, which is how the test learns the new id.
      auto id = *b().active_entity.lock();
      ASSERT_TRUE(id);
      auto rec = *entity_record(b(), *id);
      EXPECT_EQ(rec.size_limit, size);
      EXPECT_EQ(rec.kind, state::EntityKind::Group);
      EXPECT_EQ(rec.my_role, state::EntityRole::Owner);
      EXPECT_EQ(current_members(b(), *id).size(), 1u) << "the owner alone";
      EXPECT_EQ(ui().screen, state::Screen::GroupFeedOwner);
    }
  }
}

TEST_F(InvitationsTest, LifetimeSetsTheExpiryAndUnlimitedRecordsNone) {
  form(5, Lifetime::Days7, "  Team ");
  submit_create_group(b());
  // Copied before the second submit, which makes its own group the active one.
  auto week = *b().active_entity.lock();
  form(5, Lifetime::Unlimited);
  submit_create_group(b());
  auto forever = *b().active_entity.lock();
  auto expiry = *b().registry.expires_at.lock();
  // Checked before the lookup below, since operator[] on a map would insert an empty entry for a
  // missing id. The map is a copy, so the registry itself is not touched.
  ASSERT_TRUE(expiry.count(*week));
  // Seven days are 7 * 86'400 = 604'800 s, counted from the clock's start because the test never
  // advances it.
  EXPECT_EQ(expiry[*week], (state::UnixTime{kStartSecs + 604'800, 500'000'000}));
  EXPECT_FALSE(expiry.count(*forever));
  EXPECT_EQ(entity_record(b(), *week)->name, "  Team ") << "stored exactly as the form holds it";
  EXPECT_EQ(entity_record(b(), *forever)->name, std::nullopt);
}

TEST_F(InvitationsTest, EngineFailureCreatesNothingAndShowsNoStatus) {
  // The failure has to be armed before the submit that should meet it. The static_cast is
  // unchecked and holds only while the fixture's core runs on MemoryEngine.
  b().mls->with([](mls::MlsEngine& e) {
    static_cast<mls::MemoryEngine&>(e).fail_next(mls::MlsError{});
    return 0;
  });
  form(5, Lifetime::Days1);
  submit_create_group(b());
  EXPECT_TRUE(entity_ids().empty());
  EXPECT_EQ(last_error(), LastError::None);
  EXPECT_EQ(ui().screen, state::Screen::Main);
}

TEST_F(InvitationsTest, CodeQueuesItsRevocationForTheEndOfItsLife) {
  owned(gid(1), {pid(1)});
  activate(gid(1));
  // The revocation is queued when the code is made, dated 600 s ahead, and not when the code runs
  // out. Retiring the code early then only has to bring that date forward.
  generate_group_invite(b());
  std::string code = shown_code();
  EXPECT_EQ(ui().overlay, state::Overlay::InviteCode);
  EXPECT_TRUE(b().invite_codes.has_invite_code(code));
  expect_due_when_it_runs_out(b(), code, kStartSecs);

  // Saving keeps the code and its deadline; nothing is moved later.
  save_invite(b());
  EXPECT_EQ(ui().invite_code, std::nullopt);
  EXPECT_TRUE(b().invite_codes.has_invite_code(code));
  EXPECT_EQ(queued_for(b(), code)->not_before, kStartSecs + 600);
}

TEST_F(InvitationsTest, ClosingRetiresTheCodeAndQueuesItsRevocationAtOnce) {
  owned(gid(1), {pid(1)});
  activate(gid(1));
  generate_group_invite(b());
  std::string code = shown_code();
  navigate_back(b());
  EXPECT_FALSE(b().invite_codes.has_invite_code(code));
  auto q = queued_for(b(), code);
  ASSERT_TRUE(q) << "offline: left for the pump";
  // The entry queued with the code was dated kStartSecs + 600. Closing moves it to 0, which is due
  // at any time, and with no network it stays queued.
  EXPECT_EQ(q->not_before, 0u);
}

// Three separate refusals: the user is only a member, no entity is active, and the table of live
// codes is full. None may leave a code, an overlay or a queued revocation behind.
TEST_F(InvitationsTest, MemberAndCapacityStopsChangeNothing) {
  add(gid(2), state::EntityKind::Group, state::EntityRole::Member, {pid(1), pid(2)}, pid(2));
  activate(gid(2));
  generate_group_invite(b());
  EXPECT_EQ(ui().invite_code, std::nullopt);
  EXPECT_EQ(ui().overlay, state::Overlay::None);
  EXPECT_TRUE(b().invite_codes.live_invite_codes().empty());
  EXPECT_TRUE(b().net_auth.list_revocations().empty());

  activate(std::nullopt);
  generate_group_invite(b());
  EXPECT_TRUE(b().invite_codes.live_invite_codes().empty());

  owned(gid(1), {pid(1)});
  activate(gid(1));
  // The table is filled with codes of another entity, so the limit is shown to count codes across
  // entities and not for each one.
  for (size_t i = 0; i < qr::kMaxLiveCodes; ++i) ASSERT_TRUE(b().invite_codes.create_invite_code(gid(9)));
  generate_group_invite(b());
  EXPECT_EQ(ui().invite_code, std::nullopt);
  // Still empty after the table was filled directly: making a code in the table queues nothing,
  // only the handler does.
  EXPECT_TRUE(b().net_auth.list_revocations().empty());
}

TEST_F(InvitationsTest, RetiringAnEntityRevokesEachOfItsCodes) {
  std::vector<std::string> mine;
  // Made straight in the table, these codes have no dated revocation yet, so retiring must queue
  // one for each and cannot rely on moving an existing entry.
  for (int i = 0; i < 3; ++i) mine.push_back(*b().invite_codes.create_invite_code(gid(1)));
  auto other = *b().invite_codes.create_invite_code(gid(2));
  retire_entity_codes(b(), gid(1));
  for (const auto& c : mine) {
    EXPECT_FALSE(b().invite_codes.has_invite_code(c));
    auto q = queued_for(b(), c);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->not_before, 0u);
  }
  EXPECT_TRUE(b().invite_codes.has_invite_code(other));
  EXPECT_FALSE(queued_for(b(), other));
}

TEST_F(InvitationsTest, SecondChannelFromTheSameDialogRetiresTheFirst) {
  go_online();
  owned(gid(1), {pid(1), pid(2)});
  open(gid(1), 2);
  submit_create_channel(b());
  std::string first = shown_code();
  ASSERT_EQ(state::pending_channels(b().channel_birth, gid(1)).size(), 1u);
  EXPECT_EQ(queued_for(b(), first)->not_before, kStartSecs + 600);

  // The dialog is still the same, so this reserves a second channel for the same origin. The first
  // code and its reservation must go together, or an unused channel would stay pending.
  submit_create_channel(b());
  std::string second = shown_code();
  EXPECT_NE(first, second);
  EXPECT_FALSE(b().invite_codes.has_invite_code(first));
  EXPECT_EQ(queued_for(b(), first)->not_before, 0u) << "revoked at once";
  auto pending = state::pending_channels(b().channel_birth, gid(1));
  ASSERT_EQ(pending.size(), 1u);
  // The one code left belongs to the one reservation left, so the pair that survived is the second
  // one. at() throws if no code is live.
  EXPECT_EQ(b().invite_codes.live_invite_codes().at(0).second.entity, pending[0]);
}

TEST_F(InvitationsTest, ChannelNeedsAnOriginAndTheNetwork) {
  // Neither a network nor an origin is there yet, and the overlay shows that the network is
  // checked first.
  submit_create_channel(b());
  EXPECT_EQ(ui().overlay, state::Overlay::NoNetwork);
  EXPECT_TRUE(b().invite_codes.live_invite_codes().empty());
  go_online();
  set_ui(state::Screen::Main);
  submit_create_channel(b());
  EXPECT_TRUE(b().invite_codes.live_invite_codes().empty()) << "no origin";
  state::set_channel_origin(b().channel_birth, gid(4));
  submit_create_channel(b());
  EXPECT_EQ(state::pending_channels(b().channel_birth, gid(4)).size(), 1u);
  // Taking the origin here finds nothing because the submit took it, so a later submit cannot
  // reserve another channel from a stale origin.
  EXPECT_FALSE(state::take_channel_origin(b().channel_birth)) << "the remembered origin is used up";
}

TEST_F(InvitationsTest, ChannelDetails) {
  go_online();
  state::set_channel_origin(b().channel_birth, gid(1));
  submit_create_channel(b());
  std::string code = shown_code();
  GroupId channel = state::pending_channels(b().channel_birth, gid(1)).at(0);
  // Reads the reservation anew at each call, so every row below sees what the row before it left.
  auto details = [&] { return *state::pending_channel(b().channel_birth, channel); };
  const std::string long_nick(65, 'n');
  struct Case {
    std::string code, name, nick;
    std::optional<std::string> want_name, want_nick;
    LastError want_error;
  };
  // Picks a code that differs from the live one even if the live one happens to be 11111111.
  const std::string dead = code == "11111111" ? "22222222" : "11111111";
  // The rows run in order on one reservation and build on each other. A name of blanks only is
  // stored as none, any other name as typed, while a nickname is trimmed. A refused nickname still
  // stores the name and clears the earlier nickname: the third row loses the "Ann" of the second.
  // The last two rows expect the "Kept" and the error left by the fourth.
  for (const Case& c : {
           Case{code, " \t\u3000", "Ann", std::nullopt, "Ann", LastError::None},
           Case{code, "  Club ", " Ann ", "  Club ", "Ann", LastError::None},
           Case{code, "Club", long_nick, "Club", std::nullopt, LastError::InvalidNickname},
           Case{code, "Kept", "Bob\x01", "Kept", std::nullopt, LastError::InvalidNickname},
           // A dead or invalid code changes nothing, the last status included.
           Case{dead, "Other", "Eve", "Kept", std::nullopt, LastError::InvalidNickname},
           Case{code.substr(0, 7) + "o", "Other", "Eve", "Kept", std::nullopt, LastError::InvalidNickname},
       }) {
    set_pending_channel_details(b(), c.code, c.name, c.nick);
    EXPECT_EQ(details().channel_name, c.want_name) << c.name;
    EXPECT_EQ(details().initiator_nickname, c.want_nick) << c.nick;
    EXPECT_EQ(last_error(), c.want_error) << c.name;
  }
}

TEST_F(InvitationsTest, BirthCreatesTheChannelAndPruningDropsItsReservation) {
  state::PendingChannel p{"Club", gid(1), "Ann"};
  state::add_pending_channel(b().channel_birth, gid(7), gid(1));
  auto code = *b().invite_codes.create_invite_code(gid(7));
  // A reservation whose code can still be redeemed must survive pruning, or a joiner would spend
  // the code and find no channel to create.
  prune_pending_channels(b());
  EXPECT_TRUE(state::pending_channel(b().channel_birth, gid(7))) << "its code is live";

  // The code is spent before the birth, the order admit_joiner keeps as well. It also leaves the
  // reservation without a live code, which the second pruning below depends on.
  ASSERT_TRUE(b().invite_codes.take_invite_code(code));
  ASSERT_TRUE(complete_channel_birth(b(), gid(7), p));
  auto rec = *entity_record(b(), gid(7));
  EXPECT_EQ(rec.kind, state::EntityKind::ChannelPlusOne);
  EXPECT_EQ(rec.name, "Club");
  EXPECT_EQ(rec.size_limit, 2);
  EXPECT_EQ(rec.lifetime, Lifetime::Unlimited);
  EXPECT_FALSE(b().registry.expires_at.lock()->count(gid(7)));
  auto self = state::local_device_pid(b().local_device, gid(7));
  ASSERT_TRUE(self);
  // The nickname given with the reservation becomes the owner's own entry in the new channel, at
  // version 1.
  EXPECT_EQ(state::nickname_entry(*b().nicknames.lock(), gid(7), *self),
            (std::pair<uint64_t, std::optional<std::string>>{1, "Ann"}));
  // Births are recorded as pairs of origin and channel, here gid(1) and gid(7).
  EXPECT_EQ(state::channel_births(b().channel_birth), (std::vector<std::pair<GroupId, GroupId>>{{gid(1), gid(7)}}));
  prune_pending_channels(b());
  EXPECT_FALSE(state::pending_channel(b().channel_birth, gid(7)));

  // The details are passed in by the caller, so the pruned reservation is not what stops this
  // second birth.
  EXPECT_FALSE(complete_channel_birth(b(), gid(7), p)) << "the engine holds the group already";
}

// Against the loopback relay, which checks every revocation's signature.
class InvitationsRelayTest : public InvitationsTest {
 protected:
  // The relay is started before its address is handed to the core, and the core goes online with
  // that address set. If the start fails, gtest skips the test body. The active group is owned
  // with one member, so a test can generate a code straight away.
  void SetUp() override {
    ASSERT_TRUE(relay_.start());
    set_relay_server_url(b(), relay_.base_url());
    go_online();
    owned(gid(1), {pid(1)});
    activate(gid(1));
  }
  tests::TestRelay relay_;
};

TEST_F(InvitationsRelayTest, CloseRevokesAtOnce) {
  generate_group_invite(b());
  std::string code = shown_code();
  // Making the code posts nothing, so the one request counted below comes from the close.
  EXPECT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 0u);
  dispatch_action(b(), act::CloseOverlay{});
  EXPECT_EQ(ui().invite_code, std::nullopt);
  ASSERT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 1u);
  auto req = relay_.last(tests::RelayEndpoint::MailboxRevoke);
  ASSERT_TRUE(req);
  EXPECT_NE(req->body.find(mailbox_of(code)), std::string::npos);
  EXPECT_FALSE(queued_for(b(), code)) << "accepted by the relay's own check, so no longer queued";
}

TEST_F(InvitationsRelayTest, APumpPassWhileTheCloseIsUnderWaySendsNoSecondRevocation) {
  generate_group_invite(b());
  const std::string code = shown_code();
  // The close's revocation is held at the relay while a pump pass runs.
  relay_.inject(tests::RelayEndpoint::MailboxRevoke, tests::RelayFault::stall_for(1s));
  // The close waits for the relay's answer, so it needs a thread of its own while this one runs
  // the pump.
  std::thread closer([&] { dispatch_action(b(), act::CloseOverlay{}); });
  // Waits up to 500 * 10 ms = 5 s for the relay to count the close's post, so that the pass cannot
  // start before the revocation is on its way.
  for (int i = 0; i < 500 && relay_.mailbox_revocations(mailbox_of(code)) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_.mailbox_revocations(mailbox_of(code)), 1u);
  // Must come before the join: once the close has returned, nothing is under way any more and the
  // pass could not show a duplicate.
  pump_pending(b());
  closer.join();
  EXPECT_EQ(relay_.mailbox_revocations(mailbox_of(code)), 1u);
  EXPECT_TRUE(relay_.revoked(mailbox_of(code)));
  EXPECT_FALSE(queued_for(b(), code));
}

// The program ends with two codes live, one of them saved and no longer
// shown: both are retired and their mailboxes gone at the relay at once;
// one the relay refuses is left due at once, for the next start.
TEST_F(InvitationsRelayTest, EndingTheProgramRetiresEveryLiveCode) {
  generate_group_invite(b());
  const std::string saved = shown_code();
  // Saving takes the code off the screen but leaves it live, so the next generate gives a second
  // live code beside it.
  dispatch_action(b(), act::SaveInvite{});
  generate_group_invite(b());
  const std::string shown = shown_code();
  ASSERT_NE(saved, shown);
  retire_live_invite_codes(b());
  for (const auto& code : {saved, shown}) {
    EXPECT_FALSE(b().invite_codes.has_invite_code(code));
    EXPECT_TRUE(relay_.revoked(mailbox_of(code)));
    EXPECT_FALSE(queued_for(b(), code));
  }

  // Set only after the first two codes are done, so from here on the relay turns down each
  // revocation.
  relay_.set_revocation_check([](const tests::MailboxStatement&) { return false; });
  generate_group_invite(b());
  const std::string refused = shown_code();
  retire_live_invite_codes(b());
  EXPECT_FALSE(b().invite_codes.has_invite_code(refused));
  auto q = queued_for(b(), refused);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->not_before, 0u);
}

TEST_F(InvitationsRelayTest, SwitchingEntityRevokesAtOnce) {
  // SetUp made gid(1), so this second owned group gives the list an index 1 to switch to.
  owned(gid(2), {pid(1)});
  generate_group_invite(b());
  std::string code = shown_code();
  select_entity_by_index(b(), EntityList::Groups, 1);
  EXPECT_FALSE(b().invite_codes.has_invite_code(code));
  EXPECT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 1u);
  EXPECT_FALSE(queued_for(b(), code));
}

TEST_F(InvitationsRelayTest, SaveSendsNothingBeforeTheCodeRunsOut) {
  generate_group_invite(b());
  std::string code = shown_code();
  dispatch_action(b(), act::SaveInvite{});
  // One second short of the 600 s: the revocation is queued but not yet due, and the pump pass
  // below must leave it alone.
  clock_.advance(599s);
  dispatch_action(b(), act::CloseOverlay{});  // nothing shown: retires nothing
  EXPECT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 0u);
  EXPECT_TRUE(b().invite_codes.has_invite_code(code));
  EXPECT_TRUE(b().net_auth.due_revocations(now_unix_secs(b())).empty());
  pump_pending(b());
  EXPECT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 0u) << "a pass before the code runs out";
  // Brings the clock to exactly 600 s, the first second at which the revocation counts as due.
  clock_.advance(1s);
  ASSERT_EQ(b().net_auth.due_revocations(now_unix_secs(b())).size(), 1u);
  pump_pending(b());
  ASSERT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 1u);
  EXPECT_NE(relay_.last(tests::RelayEndpoint::MailboxRevoke)->body.find(mailbox_of(code)), std::string::npos);
  EXPECT_TRUE(relay_.revoked(mailbox_of(code)));
  EXPECT_FALSE(queued_for(b(), code));
  // A further pass finds the queue entry gone; had it stayed after the relay accepted it, the
  // count would rise to 2.
  pump_pending(b());
  EXPECT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 1u) << "sent once";
}

TEST_F(InvitationsRelayTest, RefusedRevocationStaysQueued) {
  relay_.set_revocation_check([](const tests::MailboxStatement&) { return false; });
  generate_group_invite(b());
  std::string code = shown_code();
  navigate_back(b());
  // The count shows that the post was tried; the entry below shows that only an accepted post
  // takes it out of the queue.
  EXPECT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 1u);
  auto q = queued_for(b(), code);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->not_before, 0u);
}

TEST_F(InvitationsRelayTest, MemberRequestSendsNothing) {
  add(gid(3), state::EntityKind::Group, state::EntityRole::Member, {pid(1), pid(2)}, pid(2));
  activate(gid(3));
  // The baseline is taken after the setup, so any request of either action would show, whatever
  // its endpoint.
  size_t before = relay_.total_requests();
  dispatch_action(b(), act::GenerateGroupInvite{});
  dispatch_action(b(), act::CloseOverlay{});
  EXPECT_EQ(relay_.count(tests::RelayEndpoint::MailboxRevoke), 0u);
  EXPECT_EQ(relay_.total_requests(), before);
  EXPECT_TRUE(b().net_auth.list_revocations().empty());
}

// The persistent core: a restart forgets every code, so the revocation kept
// for a saved code's end is due at once after it (a program that ended with
// the relay out of reach revokes its codes' mailboxes at its next start).
class InvitationsRestartTest : public persist_testing::PersistTest {};

TEST_F(InvitationsRestartTest, ARestartMakesASavedCodesRevocationDueAtOnce) {
  start();
  {
    // The block ends the ui lock before the actions are dispatched; held longer, it would block a
    // handler that takes the same lock on this thread.
    auto ui = b().ui.lock();
    ui->create_group_size = 3;
  }
  dispatch_action(b(), act::SubmitCreateGroup{});
  dispatch_action(b(), act::GenerateGroupInvite{});
  std::string code = read_ui(b()).invite_code.value_or("");
  ASSERT_FALSE(code.empty());
  dispatch_action(b(), act::SaveInvite{});
  expect_due_when_it_runs_out(b(), code, kStartSecs);
  // The queue is kept across the restart but the live codes are not. Nobody can be admitted with
  // the code any more, so its mailbox need not wait for the 600 s.
  restart();
  EXPECT_FALSE(b().invite_codes.has_invite_code(code));
  auto q = queued_for(b(), code);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->not_before, 0u);
  // The clock has not moved, so the entry is due 600 s earlier than it was before the restart.
  EXPECT_EQ(b().net_auth.due_revocations(kStartSecs).size(), 1u);
}

// The same over the loopback relay: no pass before the restart posts the
// revocation, the reopened core's first pass does, and it stays done with.
TEST_F(InvitationsRestartTest, SavedCodesRevocationIsPostedByTheFirstPassAfterARestart) {
  tests::TestRelay relay;
  ASSERT_TRUE(relay.start());
  // Run again after the restart, since the reopened core has to be given the relay and marked
  // online anew. b() is looked up at each call and so means the core open at that time.
  auto online = [&] {
    set_relay_server_url(b(), relay.base_url());
    b().conn.resume(clock_.mono());
    (void)b().conn.mark_online(clock_.mono());
  };
  start();
  online();
  // The lock is a temporary that ends with this statement, before the dispatch below.
  b().ui.lock()->create_group_size = 3;
  dispatch_action(b(), act::SubmitCreateGroup{});
  dispatch_action(b(), act::GenerateGroupInvite{});
  const std::string code = read_ui(b()).invite_code.value_or("");
  ASSERT_FALSE(code.empty());
  dispatch_action(b(), act::SaveInvite{});
  (void)receiver_pass(b());
  EXPECT_EQ(relay.mailbox_revocations(mailbox_of(code)), 0u) << "the code lives while the program runs";
  restart();
  online();
  (void)receiver_pass(b());
  EXPECT_EQ(relay.mailbox_revocations(mailbox_of(code)), 1u);
  // Equal to the count for this one mailbox, so no other mailbox was revoked along the way.
  EXPECT_EQ(relay.count(tests::RelayEndpoint::MailboxRevoke), 1u);
  EXPECT_TRUE(relay.revoked(mailbox_of(code)));
  EXPECT_FALSE(queued_for(b(), code));
  // Done with for good: nor is it queued again by the next opening.
  restart();
  // The removal from the queue has to be persisted too; otherwise the reopened core would load the
  // old entry and post it again.
  EXPECT_FALSE(queued_for(b(), code));
}

}  // namespace invitations_test
}  // namespace talvir::core
