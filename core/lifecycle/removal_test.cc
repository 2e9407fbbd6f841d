// Leaving, removing participants and removing groups, across real cores over
// the loopback relay; the preconditions the MLS engine decides are tried on
// the in-memory core.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "chat/log.h"
#include "chat/store.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/shared.h"
#include "core/lifecycle/cascade.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/routing.h"
#include "core/routing/testing/handler_fixture.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace removal_test {

using tests::PeerBench;

// Gives null after a recorded failure, so callers need their own ASSERT_TRUE before they use the
// result. The check here is an EXPECT because gtest's ASSERT macros return without a value and do
// not compile in a function that gives one back.
std::unique_ptr<PeerBench> bench_of(size_t members) {
  PeerBench::Options o;
  o.members = members;
  auto made = PeerBench::create(o);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
  return made.ok() ? std::move(made).value() : nullptr;
}

// A relay address where connections are refused: the port is bound and held
// without listening, so no other server can take it meanwhile.
class DeadRelay {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname reads
  // back which it was. The length must hold the buffer's size beforehand, as getsockname reads it
  // as well as writes it. The port comes back in network order, hence ntohs before it goes into
  // the address.
  DeadRelay() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Closing the socket gives the port up, so the object has to outlive each post that should be
  // refused. Copying is deleted because two copies would close the same descriptor.
  ~DeadRelay() { ::close(fd_); }
  DeadRelay(const DeadRelay&) = delete;
  DeadRelay& operator=(const DeadRelay&) = delete;
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

// A frame's first byte tells its kind. The empty check comes first because f[0] on an empty frame
// would read out of bounds.
size_t frames_of_kind(const std::vector<Bytes>& frames, uint8_t kind) {
  return static_cast<size_t>(
      std::count_if(frames.begin(), frames.end(), [&](const Bytes& f) { return !f.empty() && f[0] == kind; }));
}

// Returns a copy, and the lock is released when the statement ends, so a test can go on calling
// the core while it inspects the entries.
std::vector<state::PendingTermination> outbox(TalvirBridge& b) { return *b.registry.pending_membership_outbox.lock(); }

// Either trace counts as holding the group: the registry record or the local device's identity in
// it. An EXPECT_FALSE on this therefore demands that both are gone.
bool holds_group(TalvirBridge& b, const GroupId& g) {
  return entity_record(b, g).has_value() || state::local_device_pid(b.local_device, g).has_value();
}

// Changes the overlay alone and leaves the screen, menu and previous overlay as they are, without
// passing through a handler.
void set_overlay(TalvirBridge& b, state::Overlay o) {
  b.ui.with([&](state::UiState& ui) { ui.overlay = o; });
}

// Core i reaches the relay again, and its next pass runs the pump. As the
// page does, it lets the connection probe: a core without groups fetches no
// inbox that could tell it the relay is back.
void back_online(PeerBench& bench, size_t i) {
  // The address has to be put back before the resume, or the probe would go to the dead relay
  // again.
  set_relay_server_url(bench.core(i), bench.relay().base_url());
  connection_resume(bench.core(i));
  bench.clock().advance(std::chrono::minutes(5));  // past any probe back-off
  bench.step(i);
}

// These must match the first byte of the frames on the relay and in the outbox: a commit changes
// the membership, a proposal asks the owner for such a commit.
constexpr uint8_t kCommit = 3;
constexpr uint8_t kProposal = 4;

// Core 1 is the owner and removes slot 3. Traces of two members are planted on core 2, so the test
// can tell clearing by member from clearing the whole group.
TEST(Removal, OwnerRemovesAMemberWhoseDeviceErasesTheGroupWhileTheOthersClearOnlyItsTraces) {
  auto bench = bench_of(4);
  ASSERT_TRUE(bench);
  const GroupId g = bench->group();
  // Bench members are numbered from 1 like the slots, so B is core 3, slot 3 and the target of the
  // removal request below.
  const ParticipantId A = bench->member(2).pid, B = bench->member(3).pid, C = bench->member(4).pid;
  TalvirBridge& a = bench->core(2);
  const uint64_t now = now_unix_secs(a);
  // A's traces of B (slot 3) and of C (slot 4).
  for (const auto& p : {B, C}) {
    a.blocks.with([&](state::BlockMap& m) {
      m[{g, p}] = state::BlockEntry{std::nullopt, true, false, true, false, {}};
    });
    a.nicknames.with([&](state::NicknameMap& m) { m[{g, p}] = state::NicknameEntry{"n", 1, false}; });
    a.avatars.with([&](state::AvatarMap& m) { m[{g, p}] = state::AvatarEntry{Bytes{1, 2}, 1, false}; });
    a.priority.with([&](state::PriorityState& s) { state::record_monitor_event(s, g, p, A, 1, now); });
    // The row is written by A into its own dialog with p, and each row takes a fresh number from
    // the core's sequence.
    ASSERT_TRUE(a.chat->append_plain(chat::DialogKey::of(g, A, p), A, "hello", a.txn_seq.fetch_add(1)).ok());
  }
  state::store_dialog_draft(a.dialog, g, 3, "to B");
  state::store_dialog_draft(a.dialog, g, 4, "to C");
  // Core 2 has its dialog with slot 3 open; the last check of the test relies on it to see that
  // the removal closes it.
  bench->open_dialog(2, 3);
  bench->open_dialog(3, 1);  // B looks at the group when it goes

  TalvirBridge& owner = bench->core(1);
  *owner.active_entity.lock() = g;
  // The request opens its confirmation from this overlay. Without it the target would be kept but
  // no confirmation would open.
  set_overlay(owner, state::Overlay::OwnerRestriction);
  dispatch_action(owner, act::RequestRemoveParticipant{3});
  EXPECT_EQ(read_ui(owner).overlay, state::Overlay::RemoveParticipantConfirm);
  dispatch_action(owner, act::ConfirmRemoveParticipant{});
  EXPECT_EQ(read_ui(owner).overlay, state::Overlay::None);
  EXPECT_FALSE(state::termination_delivery_failed(owner.status));
  // The others keep their order: of 1, A, B and C, the owner is left with 1, A and C.
  EXPECT_EQ(current_members(owner, g), (std::vector<ParticipantId>{bench->member(1).pid, A, C}));
  EXPECT_TRUE(outbox(owner).empty());
  // The removed member's mailbox gets the commit too, since that frame is how its device learns
  // that it has to erase the group.
  for (size_t j = 2; j <= 4; ++j) EXPECT_EQ(frames_of_kind(bench->frames_for(j), kCommit), 1u) << j;

  // B's core alone takes in its frame here; cores 2 and 4 still have to process the commit and do
  // so further down.
  bench->step(3);
  TalvirBridge& b = bench->core(3);
  EXPECT_TRUE(b.registry.entities.lock()->empty());
  EXPECT_FALSE(holds_group(b, g));
  EXPECT_EQ(read_ui(b).screen, state::Screen::Main);
  // Its mailbox's revocation waits for the pump, no longer for the group.
  auto due = b.net_auth.due_revocations(now_unix_secs(b));
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(net::revocation_handle(due[0]), bench->member(3).mailbox);
  // Signed with the group's identity, which is gone now: the relay, which
  // checks the signature, takes it on the next pass.
  bench->step(3);
  EXPECT_EQ(bench->relay().count(tests::RelayEndpoint::MailboxRevoke), 1u);
  EXPECT_TRUE(b.net_auth.list_revocations().empty());

  // Now the remaining members apply the same commit and arrive at three members each.
  bench->step(2);
  bench->step(4);
  EXPECT_EQ(current_members(a, g).size(), 3u);
  EXPECT_EQ(current_members(bench->core(4), g).size(), 3u);
  const state::MemberKey kb{g, B}, kc{g, C};
  EXPECT_FALSE(a.blocks.lock()->count(kb));
  EXPECT_FALSE(a.nicknames.lock()->count(kb));
  EXPECT_FALSE(a.avatars.lock()->count(kb));
  EXPECT_TRUE(a.blocks.lock()->count(kc));
  EXPECT_TRUE(a.nicknames.lock()->count(kc));
  EXPECT_TRUE(a.avatars.lock()->count(kc));
  // Read at the same timestamp the events were recorded with, so time passing on the bench plays
  // no part in the count. Of the two pairs planted, the one with C remains.
  auto pairs = a.priority.with([&](state::PriorityState& s) { return state::priority_monitor_pairs(s, g, now); });
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, C);
  EXPECT_TRUE(a.chat->dialog_rows(chat::DialogKey::of(g, A, B), 10).empty());
  EXPECT_EQ(a.chat->dialog_rows(chat::DialogKey::of(g, A, C), 10).size(), 1u);
  // Drafts are kept by slot, and slots do not close up after a removal: C is now third in the
  // member list, yet its draft is still found under 4.
  EXPECT_FALSE(state::dialog_draft(a.dialog, g, 3));
  EXPECT_EQ(state::dialog_draft(a.dialog, g, 4), "to C");
  EXPECT_FALSE(state::open_dialog(a.dialog));
}

// The removal does not wait for the relay: the owner's engine applies the commit first, and a
// single outbox entry carries the frame with the list of mailboxes still owed it.
TEST(Removal, WithTheRelayDownTheCommitIsAppliedAndOneEntryHoldsEveryMailbox) {
  auto bench = bench_of(3);
  ASSERT_TRUE(bench);
  const GroupId g = bench->group();
  TalvirBridge& owner = bench->core(1);
  DeadRelay dead;
  // This changes the owner's address alone. Cores 2 and 3 still point at the bench relay, so they
  // can fetch the commit once the pump has posted it.
  set_relay_server_url(owner, dead.url());
  *owner.active_entity.lock() = g;
  request_remove_participant(owner, 3);
  confirm_remove_participant(owner);
  // An unreachable relay does not raise the flag, because the frame is queued. The flag is for a
  // removal that could not be made at all, as when the engine gives no commit.
  EXPECT_FALSE(state::termination_delivery_failed(owner.status));
  EXPECT_EQ(current_members(owner, g).size(), 2u);
  auto q = outbox(owner);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].gid, g);
  // The removed member's mailbox is in the list although the owner's member list no longer has
  // that member. Had the mailboxes been taken from the new list, its device would not be told.
  EXPECT_EQ(q[0].recipients, (std::vector<std::string>{bench->member(2).mailbox, bench->member(3).mailbox}));
  ASSERT_FALSE(q[0].envelope.empty());
  EXPECT_EQ(q[0].envelope[0], kCommit);

  // The pump delivers the commit the others need.
  back_online(*bench, 1);
  EXPECT_TRUE(outbox(owner).empty());
  // The removed device goes first and erases the group; core 2 then applies the same commit and
  // must end with the owner's exact member list.
  bench->step(3);
  EXPECT_FALSE(holds_group(bench->core(3), g));
  bench->step(2);
  EXPECT_EQ(current_members(bench->core(2), g), current_members(owner, g));
}

TEST(Removal, OneFailedPostOutOfThreeQueuesThatMailboxAlone) {
  auto bench = bench_of(4);
  ASSERT_TRUE(bench);
  TalvirBridge& owner = bench->core(1);
  // The fault sits on a member who stays, in the middle of the posting order 2, 3, 4. Slot 4 is
  // the one removed.
  bench->relay().inject_for(bench->member(3).mailbox, tests::RelayFault::with_status(500));
  *owner.active_entity.lock() = bench->group();
  request_remove_participant(owner, 4);
  confirm_remove_participant(owner);
  auto q = outbox(owner);
  ASSERT_EQ(q.size(), 1u);
  // One failure does not stop the round: mailbox 4 comes after the failing one and still gets its
  // commit, and neither 2 nor 4 is queued for a second copy.
  EXPECT_EQ(q[0].recipients, std::vector<std::string>{bench->member(3).mailbox});
  EXPECT_EQ(frames_of_kind(bench->frames_for(2), kCommit), 1u);
  EXPECT_EQ(frames_of_kind(bench->frames_for(4), kCommit), 1u);
}

// Leaving takes two steps on two devices: the member queues a proposal and erases the group at
// once, and the owner turns that proposal into a commit for those who remain.
TEST(Leaving, AMemberLeavesAtOnceAndTheOwnersCommitReachesTheOthersOnly) {
  auto bench = bench_of(3);
  ASSERT_TRUE(bench);
  const GroupId g = bench->group();
  TalvirBridge& c = bench->core(3);
  DeadRelay dead;
  set_relay_server_url(c, dead.url());
  // Starts on the group's feed with a list open, so that the Main screen and the closed overlay
  // checked below are real changes made by the leaving.
  c.ui.with([](state::UiState& ui) {
    ui.screen = state::Screen::GroupFeedMember;
    ui.menu_open = false;
    ui.overlay = state::Overlay::MembershipList;
  });
  dispatch_action(c, act::RequestLeaveGroup{0});
  EXPECT_EQ(read_ui(c).overlay, state::Overlay::LeaveGroupConfirm);
  dispatch_action(c, act::ConfirmLeaveGroup{});
  // The group is already gone here while its proposal has reached nobody; the outbox entry has to
  // outlive the group it belongs to.
  EXPECT_FALSE(holds_group(c, g));
  EXPECT_EQ(read_ui(c).screen, state::Screen::Main);
  EXPECT_EQ(read_ui(c).overlay, state::Overlay::None);
  auto q = outbox(c);
  ASSERT_EQ(q.size(), 1u);
  // The leaver's own mailbox is not among the recipients, unlike in a removal by the owner, where
  // the removed member is told as well.
  EXPECT_EQ(q[0].recipients, (std::vector<std::string>{bench->member(1).mailbox, bench->member(2).mailbox}));
  ASSERT_FALSE(q[0].envelope.empty());
  EXPECT_EQ(q[0].envelope[0], kProposal);

  // A baseline for the check below, which is about growth: whatever this mailbox already holds,
  // the owner's commit must not add to it.
  const size_t to_c = frames_of_kind(bench->frames_for(3), kCommit);
  back_online(*bench, 3);
  EXPECT_TRUE(outbox(c).empty());
  // A single pass of the owner takes in the proposal, commits it and posts the result, leaving its
  // own outbox empty.
  bench->step(1);
  TalvirBridge& owner = bench->core(1);
  EXPECT_EQ(current_members(owner, g).size(), 2u);
  EXPECT_TRUE(outbox(owner).empty());
  EXPECT_EQ(frames_of_kind(bench->frames_for(2), kCommit), 1u);
  EXPECT_EQ(frames_of_kind(bench->frames_for(3), kCommit), to_c);
  bench->step(2);
  EXPECT_EQ(current_members(bench->core(2), g), current_members(owner, g));
}

TEST(Removal, TheOwnerRemovesTheGroupAndEveryMemberErasesIt) {
  auto bench = bench_of(3);
  ASSERT_TRUE(bench);
  const GroupId g = bench->group();
  TalvirBridge& owner = bench->core(1);
  set_overlay(owner, state::Overlay::GroupsList);
  dispatch_action(owner, act::RequestEntityRemoval{EntityList::Groups, 0});
  EXPECT_EQ(read_ui(owner).overlay, state::Overlay::RemoveGroupConfirm);
  dispatch_action(owner, act::ConfirmEntityRemoval{});
  EXPECT_FALSE(state::termination_delivery_failed(owner.status));
  EXPECT_FALSE(holds_group(owner, g));
  // The termination reached both mailboxes on the first try, so no entry stays behind for the
  // pump.
  EXPECT_TRUE(owner.registry.pending_termination.lock()->empty());
  EXPECT_EQ(read_ui(owner).overlay, state::Overlay::None);  // no owned group is left
  for (size_t i = 2; i <= 3; ++i) {
    bench->step(i);
    EXPECT_FALSE(holds_group(bench->core(i), g)) << i;
  }
}

TEST(Removal, WithoutTheRelayTheTerminationWaitsInItsQueueAcrossARestart) {
  auto bench = bench_of(3);
  ASSERT_TRUE(bench);
  const GroupId g = bench->group();
  DeadRelay dead;
  // The core is named through the bench each time here, and a reference is taken further down,
  // after the restart, so that it refers to the core then running.
  set_relay_server_url(bench->core(1), dead.url());
  set_overlay(bench->core(1), state::Overlay::GroupsList);
  request_entity_removal(bench->core(1), EntityList::Groups, 0);
  confirm_entity_removal(bench->core(1));
  EXPECT_FALSE(state::termination_delivery_failed(bench->core(1).status));
  EXPECT_FALSE(holds_group(bench->core(1), g));
  const std::vector<std::string> everyone{bench->member(2).mailbox, bench->member(3).mailbox};
  {
    auto m = *bench->core(1).registry.pending_termination.lock();
    ASSERT_EQ(m.size(), 1u);
    // Terminations are kept by group id, apart from the membership outbox, and the owner's own
    // mailbox is not a recipient.
    EXPECT_EQ(m.at(g).recipients, everyone);
  }
  ASSERT_TRUE(bench->restart(1));
  TalvirBridge& owner = bench->core(1);
  // The restart must bring back the queue without the group: the entry carries what the pump
  // needs, so delivery does not depend on the erased record.
  EXPECT_FALSE(holds_group(owner, g));
  auto m = *owner.registry.pending_termination.lock();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(g).recipients, everyone);

  back_online(*bench, 1);
  EXPECT_TRUE(owner.registry.pending_termination.lock()->empty());
  for (size_t i = 2; i <= 3; ++i) {
    bench->step(i);
    EXPECT_FALSE(holds_group(bench->core(i), g)) << i;
  }
}

// The member's log folder is swapped for a link to a folder outside the data folder; erasing the
// group must take the link and leave what it points to.
TEST(Removal, TheChatFilesGoWithoutFollowingALinkOutOfTheDataFolder) {
  namespace fsys = std::filesystem;
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  const GroupId g = bench->group();
  const fsys::path outside = fsys::temp_directory_path() / ("talvir-outside-" + g.to_hex());
  fsys::create_directories(outside);
  { std::ofstream(outside / "keep") << "not the client's"; }
  const fsys::path logs = chat::chat_log_dir(bench->member(2).data_dir, g);
  std::error_code ec;
  // The real folder has to go first, as a link cannot be made over an existing path. The error
  // code overload keeps a failure here from throwing.
  fsys::remove_all(logs, ec);
  fsys::create_directories(logs.parent_path());
  fsys::create_directory_symlink(outside, logs);

  request_entity_removal(bench->core(1), EntityList::Groups, 0);
  // The confirmation overlay has to match the list of the target, or confirming would just forget
  // the target and keep the group.
  set_overlay(bench->core(1), state::Overlay::RemoveGroupConfirm);
  confirm_entity_removal(bench->core(1));
  bench->step(2);
  EXPECT_FALSE(holds_group(bench->core(2), g));
  // symlink_status looks at the link itself. A plain exists on the path would follow a link left
  // behind and report on the outside folder instead.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(logs)));
  EXPECT_TRUE(fsys::exists(outside / "keep"));
  fsys::remove_all(outside, ec);
}

// ---- What the engine decides, on the in-memory core.

using handler_testing::gid;
using handler_testing::HandlerTest;
using handler_testing::pid;

// Drives the handlers directly on the fixture's in-memory engine, which can be told to withhold a
// mailbox or to fail, so refusals can be tried without a relay.
class EntityRemovalTest : public HandlerTest {
 protected:
  // Builds the state in which a groups list request is awaiting its confirmation, then confirms.
  // The previous overlay matters because the list is shown again when another owned group is left.
  void confirm_groups_removal(const GroupId& g) {
    set_ui(state::Screen::Main, state::Overlay::RemoveGroupConfirm);
    b().ui.with([](state::UiState& ui) { ui.previous_overlay = state::Overlay::GroupsList; });
    state::set_removal_target(b().pending, EntityList::Groups, g);
    confirm_entity_removal(b());
  }
};

// A termination that cannot be addressed to every member is refused as a whole: nothing is queued
// or erased, and the target and overlay stay, so the same confirmation can be given again.
TEST_F(EntityRemovalTest, AMemberWithoutMailboxSetsTheFlagAndTheGroupStays) {
  owned(gid(1), {pid(1), pid(2), pid(3)});
  b().mls->with([&](mls::MlsEngine& e) {
    // The cast relies on the fixture's engine being a MemoryEngine; with another engine behind the
    // interface it would be undefined behaviour.
    static_cast<mls::MemoryEngine&>(e).withhold_mailbox(gid(1), pid(3));
    return 0;
  });
  confirm_groups_removal(gid(1));
  EXPECT_TRUE(state::termination_delivery_failed(b().status));
  EXPECT_TRUE(entity_record(b(), gid(1)));
  EXPECT_EQ(state::removal_target(b().pending), (state::EntityTarget{EntityList::Groups, gid(1)}));
  EXPECT_EQ(ui().overlay, state::Overlay::RemoveGroupConfirm);
  EXPECT_TRUE(b().registry.pending_termination.lock()->empty());
}

// With no other member there is nobody to notify, so the erasure goes ahead without a queue entry.
TEST_F(EntityRemovalTest, ASoloGroupIsErasedAtOnce) {
  owned(gid(1), {pid(1)});
  owned(gid(2), {pid(1), pid(2)});
  confirm_groups_removal(gid(1));
  EXPECT_FALSE(state::termination_delivery_failed(b().status));
  EXPECT_FALSE(entity_record(b(), gid(1)));
  EXPECT_TRUE(b().registry.pending_termination.lock()->empty());
  EXPECT_FALSE(state::removal_target(b().pending));
  EXPECT_EQ(ui().overlay, state::Overlay::GroupsList);  // another owned group is left
}

TEST_F(EntityRemovalTest, TheIndexCountsOnlyTheChosenList) {
  owned(gid(1), {pid(1)});
  add(gid(2), state::EntityKind::Group, state::EntityRole::Member, {pid(1), pid(2)}, pid(2));
  owned(gid(3), {pid(1)});
  set_ui(state::Screen::Main, state::Overlay::GroupsList);
  // There is a membership at index 0, gid(2), yet no target is set: memberships are left through
  // request_leave_group, not through this request.
  request_entity_removal(b(), EntityList::Membership, 0);
  EXPECT_FALSE(state::removal_target(b().pending));
  EXPECT_EQ(ui().overlay, state::Overlay::GroupsList);
  request_entity_removal(b(), EntityList::Groups, 1);
  // Index 1 among the owned groups is gid(3). Counting over all entities would have given gid(2),
  // where the user is just a member.
  EXPECT_EQ(state::removal_target(b().pending), (state::EntityTarget{EntityList::Groups, gid(3)}));
  EXPECT_EQ(ui().overlay, state::Overlay::RemoveGroupConfirm);
}

// The open overlay asks about a channel while the target is a group. Confirming then erases
// nothing and drops the target, so a later confirmation cannot pick it up.
TEST_F(EntityRemovalTest, AMismatchedConfirmationOnlyForgetsTheTarget) {
  owned(gid(1), {pid(1)});
  set_ui(state::Screen::Main, state::Overlay::RemoveChannelConfirm);
  state::set_removal_target(b().pending, EntityList::Groups, gid(1));
  confirm_entity_removal(b());
  EXPECT_TRUE(entity_record(b(), gid(1)));
  EXPECT_FALSE(state::removal_target(b().pending));
}

TEST_F(EntityRemovalTest, RemovalTargetsOutOfRangeChangeNothing) {
  owned(gid(1), {pid(1), pid(2)});
  activate(gid(1));
  set_ui(state::Screen::GroupFeedOwner, state::Overlay::OwnerRestriction);
  // Slots start at 1: 0 names nobody, 1 is the owner, and 3 is past the end of a group of two.
  // Slot 2 is the one that can be removed.
  for (uint8_t slot : {0, 1, 3}) {
    request_remove_participant(b(), slot);
    EXPECT_FALSE(state::participant_removal(b().pending)) << int(slot);
    EXPECT_EQ(ui().overlay, state::Overlay::OwnerRestriction) << int(slot);
  }
  // Without the restriction overlay the target is kept and nothing opens.
  set_ui(state::Screen::GroupFeedOwner, state::Overlay::None);
  request_remove_participant(b(), 2);
  EXPECT_EQ(state::participant_removal(b().pending), (state::ParticipantTarget{gid(1), pid(2)}));
  EXPECT_EQ(ui().overlay, state::Overlay::None);
}

TEST_F(EntityRemovalTest, ARemovalWithoutCommitSetsTheFlagAndConsumesTheTarget) {
  owned(gid(1), {pid(1), pid(2), pid(3)});
  activate(gid(1));
  set_ui(state::Screen::GroupFeedOwner, state::Overlay::OwnerRestriction);
  request_remove_participant(b(), 2);
  b().mls->with([&](mls::MlsEngine& e) {
    // Armed after the request, so that it is the confirmation's commit that meets the error.
    static_cast<mls::MemoryEngine&>(e).fail_next(mls::MlsError::provider("x"));
    return 0;
  });
  confirm_remove_participant(b());
  EXPECT_TRUE(state::termination_delivery_failed(b().status));
  EXPECT_EQ(current_members(b(), gid(1)).size(), 3u);
  EXPECT_TRUE(b().registry.pending_membership_outbox.lock()->empty());
  // The target is consumed even on failure, unlike a group removal that fails for want of a
  // mailbox, which keeps its target. Another try has to start with a new request.
  EXPECT_FALSE(state::participant_removal(b().pending));
}

TEST_F(EntityRemovalTest, LeavingWithAnotherMembershipLeftShowsTheListAgain) {
  add(gid(1), state::EntityKind::Group, state::EntityRole::Member, {pid(1), pid(2)}, pid(2));
  add(gid(2), state::EntityKind::Group, state::EntityRole::Member, {pid(1), pid(2)}, pid(2));
  set_ui(state::Screen::Main, state::Overlay::MembershipList);
  // Index 1 of the memberships is gid(2). As gid(1) remains, the list comes back after the
  // confirmation; leaving the last one closes the overlay instead.
  request_leave_group(b(), 1);
  EXPECT_EQ(ui().overlay, state::Overlay::LeaveGroupConfirm);
  confirm_leave_group(b());
  EXPECT_FALSE(entity_record(b(), gid(2)));
  EXPECT_TRUE(entity_record(b(), gid(1)));
  EXPECT_EQ(ui().overlay, state::Overlay::MembershipList);
}

TEST_F(EntityRemovalTest, TheCascadeLeavesAQueuedTerminationAndTakesTheMembershipFrames) {
  owned(gid(1), {pid(1), pid(2)});
  owned(gid(2), {pid(1), pid(2)});
  // Makes the group active with a dialog open, so that the cascade has both to clear.
  activate(gid(1));
  open(gid(1), 2);
  b().registry.pending_membership_outbox.with([&](std::vector<state::PendingTermination>& q) {
    // One entry for each of two groups, so the check can tell dropping the erased group's frames
    // from emptying the whole outbox.
    q.push_back({gid(1), {"p_x"}, Bytes{3}});
    q.push_back({gid(2), {"p_y"}, Bytes{3}});
  });
  b().registry.pending_termination.with([&](std::map<GroupId, state::PendingTermination>& m) {
    m[gid(1)] = {gid(1), {"p_x"}, Bytes{3}};
  });
  ASSERT_TRUE(try_cascade_terminated_entity(b(), gid(1)));
  EXPECT_FALSE(*b().active_entity.lock());
  EXPECT_FALSE(state::open_dialog(b().dialog));
  auto q = *b().registry.pending_membership_outbox.lock();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].gid, gid(2));
  // The termination must survive the erasure of its own group: it still owes the other members the
  // frame that tells them to erase theirs.
  EXPECT_EQ(b().registry.pending_termination.lock()->count(gid(1)), 1u);
  // A group the engine holds no identity for stays.
  state::registry_insert(b().registry, gid(3), state::EntityRecord{});
  EXPECT_FALSE(try_cascade_terminated_entity(b(), gid(3)));
  EXPECT_TRUE(entity_record(b(), gid(3)));
}

TEST_F(EntityRemovalTest, EndingAChannelAsItsMemberQueuesTheOwnersRemoval) {
  add(gid(1), state::EntityKind::ChannelPlusOne, state::EntityRole::Member, {pid(1), pid(2)}, pid(2));
  set_ui(state::Screen::ChannelChat);
  request_entity_removal(b(), EntityList::Channels, 0);
  // The member is asked about leaving, whereas an owner ending a channel gets the removal
  // confirmation. Both go through the same request and confirm handlers.
  EXPECT_EQ(ui().overlay, state::Overlay::LeaveChannelConfirm);
  confirm_entity_removal(b());
  EXPECT_FALSE(state::termination_delivery_failed(b().status));
  EXPECT_FALSE(entity_record(b(), gid(1)));
  auto m = *b().registry.pending_termination.lock();
  ASSERT_EQ(m.size(), 1u);
  // The owner, pid(1), is the sole recipient. The in-memory engine forms a mailbox name from "p_",
  // the member's id and the group's id, both in hex.
  EXPECT_EQ(m.at(gid(1)).recipients, std::vector<std::string>{"p_" + pid(1).to_hex() + gid(1).to_hex()});
  EXPECT_EQ(ui().overlay, state::Overlay::None);
}

// A channel is ended between two parties. With pid(2) and pid(3) both on the other side the
// confirmation is refused: the flag is set, the channel stays and nothing is queued.
TEST_F(EntityRemovalTest, AChannelWithMoreThanOneOtherMemberIsNotTerminated) {
  add(gid(1), state::EntityKind::ChannelPlusOne, state::EntityRole::Owner, {pid(1), pid(2), pid(3)}, pid(1));
  set_ui(state::Screen::Main, state::Overlay::ChannelsList);
  request_entity_removal(b(), EntityList::Channels, 0);
  EXPECT_EQ(ui().overlay, state::Overlay::RemoveChannelConfirm);
  confirm_entity_removal(b());
  EXPECT_TRUE(state::termination_delivery_failed(b().status));
  EXPECT_TRUE(entity_record(b(), gid(1)));
  EXPECT_TRUE(b().registry.pending_termination.lock()->empty());
}

}  // namespace removal_test
}  // namespace talvir::core
