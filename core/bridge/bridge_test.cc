/*
 * Drives a whole core through page actions and checks what they leave in the interface state, the
 * failure trace, the stores and the wake channel. The fixture builds a fresh core per test with a
 * fake clock, a recording sink and no threads, so results can be checked as soon as an action
 * returns. Tests that need a group first go online, then give consent, then create it, because
 * creation is refused without the first two. The Receiver tests stand apart: they start the real
 * receiver thread and poll its pulse with a time limit.
 */
#include "core/bridge/bridge.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/chat/handlers.h"
#include "core/receiver/handlers.h"
#include "core/routing/handlers.h"
#include "core/routing/routing.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace bridge_test {
using namespace std::chrono_literals;
namespace fe = failure_event;
using state::Overlay;
using state::Screen;

// Keeps submitted events for the tests. It records even while `enabled` is false; the flag is
// there so that a test can see whether the core switched recording on.
class RecordingSink : public fe::EventSink {
 public:
  std::mutex mu;
  std::vector<fe::FailureEvent> events;
  bool enabled = false;
  bool submit(fe::FailureEvent e) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
    return true;
  }
  // Takes no lock itself: submit locks mu, and a second lock of the same std::mutex by this thread
  // would be undefined.
  void submit_direct(fe::FailureEvent e) override { submit(std::move(e)); }
  void set_enabled(bool on) override { enabled = on; }
  // Hands over the events and empties the list, so the next call shows just what came after this
  // one.
  std::vector<fe::FailureEvent> take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(events, {});
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink goes in before the core is built and comes out after the core is gone, so events
    // from its construction and destruction stay out of the previous sink.
    old_ = fe::testing::replace_installed(sink_);
    BridgeOptions o;
    o.clock = &clock_;
    o.start_threads = false;
    b_ = new_bridge_state(o);
  }
  void TearDown() override {
    b_.reset();
    fe::testing::replace_installed(old_);
  }
  void go_online() {
    b_->conn.resume(clock_.mono());
    b_->conn.mark_online(clock_.mono());
  }
  FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<fe::EventSink> old_;
  BridgeRef b_;
};

// Walks through the two conditions in turn: offline gives the NoNetwork overlay, online without
// consent stays on Main, and with both the CreateGroup screen opens.
TEST_F(BridgeTest, CreationScreensNeedTheNetworkAndConsent) {
  dispatch_action(*b_, act::TapCreateGroup{});
  auto ui = read_ui(*b_);
  EXPECT_EQ(ui.overlay, Overlay::NoNetwork);
  EXPECT_EQ(ui.screen, Screen::Main);
  go_online();
  dispatch_action(*b_, act::CloseOverlay{});
  dispatch_action(*b_, act::TapCreateGroup{});
  EXPECT_EQ(read_ui(*b_).screen, Screen::Main);  // no consent yet
  dispatch_action(*b_, act::ToggleConsent{});
  // Consent also reaches the trace: the toggle called set_enabled on the installed sink.
  EXPECT_TRUE(sink_->enabled);
  dispatch_action(*b_, act::TapCreateGroup{});
  EXPECT_EQ(read_ui(*b_).screen, Screen::CreateGroup);
}

// The same action is tried with an empty registry, where it changes nothing and the menu stays
// open, and with one group, where the list replaces the menu.
TEST_F(BridgeTest, ListOverlaysNeedAnEntry) {
  dispatch_action(*b_, act::ToggleMenu{});
  dispatch_action(*b_, act::OpenGroupsList{});
  auto ui = read_ui(*b_);
  EXPECT_TRUE(ui.menu_open);
  EXPECT_EQ(ui.overlay, Overlay::None);
  go_online();
  dispatch_action(*b_, act::ToggleConsent{});
  dispatch_action(*b_, act::TapCreateGroup{});
  dispatch_action(*b_, act::SetGroupName{"Team"});
  dispatch_action(*b_, act::SubmitCreateGroup{});
  EXPECT_EQ(read_ui(*b_).screen, Screen::GroupFeedOwner);
  dispatch_action(*b_, act::OpenGroupsList{});
  ui = read_ui(*b_);
  EXPECT_FALSE(ui.menu_open);
  EXPECT_EQ(ui.overlay, Overlay::GroupsList);
  EXPECT_FALSE(ui.previous_overlay);
  EXPECT_EQ(state::registry_counts(b_->registry).groups, 1u);
}

// One action, sent offline and with no group, stands in for the others.
TEST_F(BridgeTest, EveryActionClearsTheOfflineNotice) {
  state::set_offline_notice(b_->status, OfflineNotice::MessageQueued);
  dispatch_action(*b_, act::TapPriorityAll{});
  EXPECT_EQ(state::offline_notice(b_->status), OfflineNotice::None);
}

TEST_F(BridgeTest, OutcomesRecordedPerAction) {
  // Drops whatever building the core recorded, so that the counts below are exact.
  sink_->take();
  dispatch_action(*b_, act::ToggleMenu{});
  auto ev = sink_->take();
  ASSERT_EQ(ev.size(), 2u);  // the action on the root, then its ok result
  EXPECT_EQ(ev[0].action, fe::FailureAction{4});
  EXPECT_EQ(ev[1].stage, fe::FailureStage::user_action_result);
  EXPECT_EQ(ev[1].cls, fe::FailureClass::ok);
  EXPECT_TRUE(ev[1].duration_ms.has_value());
  dispatch_action(*b_, act::PollPendingInvites{});
  // The poll leaves no event at all, not even an ok result.
  EXPECT_TRUE(sink_->take().empty());
  dispatch_action(*b_, act::TapJoinGroup{});  // offline: a user error, no ok result
  ev = sink_->take();
  ASSERT_EQ(ev.size(), 2u);
  // transport with no_network is the pair that kUserErrors holds for NetworkUnavailable, the code
  // require_online reports.
  EXPECT_EQ(ev[1].reason, fe::FailureReason::transport);
  EXPECT_EQ(ev[1].outcome, fe::FailureOutcome::no_network);
}

// An action sent while calls are off is dropped and not kept for later: after the second one the
// queue holds 1, not 2.
TEST_F(BridgeTest, CallOverlayActionOnlyWhileCallsAreEnabled) {
  dispatch_action(*b_, act::CallOverlayAction{3});
  EXPECT_EQ(b_->calls.queued(), 0u);
  b_->calls_enabled = true;
  dispatch_action(*b_, act::CallOverlayAction{3});
  EXPECT_EQ(b_->calls.queued(), 1u);
}

TEST_F(BridgeTest, LocaleTagsAndNicknames) {
  i18n_set_locale(*b_, "EN");
  i18n_set_locale(*b_, "ja");
  EXPECT_EQ(read_ui(*b_).locale, 3);
  EXPECT_EQ(i18n_current_locale(), "ja");
  dispatch_action(*b_, act::SelectLanguage{"xx"});
  // An unknown tag does not keep the language chosen before: the locale goes from 3 to 0.
  EXPECT_EQ(read_ui(*b_).locale, 0);
  // Blank text passes while a tab between letters is refused, so validity is not a test for
  // visible characters.
  EXPECT_TRUE(nickname_valid("  "));
  EXPECT_FALSE(nickname_valid("a\tb"));
  EXPECT_EQ(screen_protection_state(*b_).platform_hint, "desktop-linux-unavailable");
}

TEST_F(BridgeTest, RefusedRelayUrlSetsTheLastError) {
  // In a URL the text before the @ is user information, so the real host here is the name after it
  // and not the loopback address that comes first.
  set_relay_server_url(*b_, "http://[::1]@evil.example/");
  EXPECT_EQ(state::last_error(b_->status), LastError::NetworkUnavailable);
  EXPECT_FALSE(b_->net_auth.relay_base_url());
  set_relay_server_url(*b_, "http://127.0.0.1:9");
  EXPECT_EQ(b_->net_auth.relay_base_url(), "http://127.0.0.1:9");
  // Kept as checked: trimmed of (Unicode) white space, case unchanged.
  set_relay_server_url(*b_, "\u00a0 https://Relay.Example/base\t\u3000\n");
  EXPECT_EQ(b_->net_auth.relay_base_url(), "https://Relay.Example/base");
}

// No base URL is set, so connection_tick claims the probe and reports it failed without touching
// the network. The failure count of 1 shows that the tick did not return earlier.
TEST_F(BridgeTest, ProbeWithoutBaseUrlCountsAsFailed) {
  b_->conn.resume(clock_.mono());
  connection_tick(*b_);
  EXPECT_EQ(b_->conn.snapshot().failures, 1u);
  EXPECT_EQ(b_->conn.status(clock_.mono()), ConnectionState::kOffline);
}

TEST(Receiver, RingsBeforeAPassCollapseAndTheThreadEndsWithTheCore) {
  BridgeOptions o;
  o.start_threads = false;
  // A baseline, since receiver threads of earlier tests in this process may be counted too.
  int before = receiver_threads_alive();
  auto b = new_bridge_state(o);
  for (int i = 0; i < 25; ++i) ring_wake(*b);
  start_receiver(b, b->wake_channel);
  // Captures b by reference, so it must not be called after b.reset() below.
  auto passes = [&] {
    std::lock_guard<std::mutex> g(b->receiver_pulse.mu);
    return b->receiver_pulse.ended;
  };
  // Waits at most 200 times 5 ms, about one second, for the first pass; the further 50 ms give an
  // unwanted second pass time to show.
  for (int i = 0; i < 200 && passes() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(receiver_threads_alive(), before + 1);
  b.reset();
  auto t0 = std::chrono::steady_clock::now();
  // The thread is not joined here. It ends by itself once the core is gone, so its count is polled
  // for up to a second.
  while (receiver_threads_alive() != before && std::chrono::steady_clock::now() - t0 < 1s)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(receiver_threads_alive(), before);
}

TEST(Receiver, PassWhileNotRunningOnlyTracesAndEnds) {
  BridgeOptions o;
  o.start_threads = false;
  auto b = new_bridge_state(o);
  b->running = false;
  // The test takes the receiving end of the wake commands in place of the wake loop, so it can
  // read what the pass sends.
  auto rx = b->wake.take_start();
  start_receiver(b, b->wake_channel);
  ring_wake(*b);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> g(b->receiver_pulse.mu);
      if (b->receiver_pulse.ended >= 1) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  auto cmd = rx->recv_for(1s);
  ASSERT_TRUE(cmd);
  ASSERT_TRUE(std::holds_alternative<WakePaused>(*cmd));
  EXPECT_TRUE(std::get<WakePaused>(*cmd).list.empty());
  // The pending-fetch flag was not consumed.
  EXPECT_TRUE(b->wake.take_pending().pending);
}

}  // namespace bridge_test
}  // namespace talvir::core

namespace talvir::core {
namespace bridge_test {

TEST_F(BridgeTest, OwnerGetsAnInvitationCode) {
  dispatch_action(*b_, act::GenerateGroupInvite{});
  EXPECT_FALSE(read_ui(*b_).invite_code);  // no active entity
  go_online();
  dispatch_action(*b_, act::ToggleConsent{});
  dispatch_action(*b_, act::TapCreateGroup{});
  // No name was set, and the group is still created and becomes the active entity that the
  // invitation needs.
  dispatch_action(*b_, act::SubmitCreateGroup{});
  dispatch_action(*b_, act::GenerateGroupInvite{});
  auto ui = read_ui(*b_);
  ASSERT_TRUE(ui.invite_code);
  EXPECT_EQ(ui.overlay, state::Overlay::InviteCode);
  EXPECT_TRUE(b_->invite_codes.has_invite_code(*ui.invite_code));
  EXPECT_TRUE(has_live_invites(*b_));
}

}  // namespace bridge_test
}  // namespace talvir::core

#include "chat/store.h"

namespace talvir::core {
namespace bridge_test {

TEST_F(BridgeTest, NotesToSelfLandInTheChatStore) {
  go_online();
  dispatch_action(*b_, act::ToggleConsent{});
  dispatch_action(*b_, act::TapCreateGroup{});
  dispatch_action(*b_, act::SubmitCreateGroup{});
  GroupId g = **b_->active_entity.lock();
  auto own = *state::local_device_pid(b_->local_device, g);
  // The group has one member, so position 1 is the owner's dialog with itself, which is why the
  // key below names `own` twice.
  state::set_open_dialog(b_->dialog, g, 1);
  ASSERT_TRUE(state::open_dialog(b_->dialog));
  ASSERT_TRUE(b_->chat);
  ASSERT_EQ(b_->mls->with([&](mls::MlsEngine& e) { return e.group_members(g); }).size(), 1u);
  set_dialog_draft(*b_, "remember the milk ");
  send_message(*b_, 1, "");  // nothing to store: the draft stays
  EXPECT_EQ(state::dialog_draft(b_->dialog, g, 1), "remember the milk ");
  send_message(*b_, 1, "remember the milk");
  EXPECT_EQ(state::last_error(b_->status), LastError::None);
  EXPECT_FALSE(state::dialog_draft(b_->dialog, g, 1));  // stored, so the draft is gone
  send_message(*b_, 2, "nobody there");                 // beyond the member list: silent
  auto snap = b_->chat->dialog_snapshot(chat::DialogKey::of(g, own, own));
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].text, "remember the milk");
  EXPECT_EQ(snap.rows[0].status, chat::MessageStatus::Sent);
  // The sequence starts at 1 and the stored note took one number. The empty text and the send to
  // position 2 took none.
  EXPECT_EQ(b_->txn_seq.load(), 2u);
}

}  // namespace bridge_test
}  // namespace talvir::core

namespace talvir::core {
namespace bridge_test {

TEST_F(BridgeTest, FailedPersistenceKeepsQueuedAcknowledgements) {
  // A data folder below a regular file: every write fails.
  auto blocker = std::filesystem::temp_directory_path() / ("talvir-blocker-" + std::to_string(::getpid()));
  { std::ofstream(blocker) << "x"; }
  b_->persist.data_dir = blocker / "data";
  b_->persist.data_key = SecretBytes(Bytes(32, 0x5a));
  b_->persist.data_key[0] = 1;
  // Set last, after folder and key, as PersistState requires; from here this in-memory core counts
  // as a persistent one.
  b_->persist.opened = true;
  state::InboxAck ack;
  ack.base_url = "https://relay.example";
  ack.group = GroupId(mls::random_id());
  state::queue_ack(b_->pending, std::move(ack));
  // The write fails, so the acknowledgement must go back to the queue: sent now, it would confirm
  // an item that is not on disk.
  persist_then_ack(*b_);
  auto back = state::take_acks(b_->pending);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].base_url, "https://relay.example");
  std::filesystem::remove(blocker);
}

TEST_F(BridgeTest, NotRunningStillMovesTheInterface) {
  b_->running = false;
  dispatch_action(*b_, act::ToggleMenu{});
  EXPECT_TRUE(read_ui(*b_).menu_open);
  // No receiver runs in this fixture, so the ring of the action is still in the channel to be
  // drained.
  EXPECT_TRUE(b_->wake_channel->drain());
}

}  // namespace bridge_test
}  // namespace talvir::core
