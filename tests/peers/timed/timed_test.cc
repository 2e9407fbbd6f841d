// Two members with their receiver and wake threads running, over the
// loopback relay and its wake service, through a forwarder that cuts the
// network, timed: how soon what waited on both sides arrives once the
// network is back, what a short cut costs, and how soon a newly born
// Duzuduz +1 carries its first message and the joiner's name. The figures
// are printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/queries.h"
#include "core/bridge/state/local_device.h"
#include "core/routing/routing.h"
#include "tests/peers/peers.h"
#include "tests/servers/forwarder.h"
#include "tests/servers/wake.h"

namespace talvir::tests {
namespace timed_test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr size_t A = 1, B = 2;

bool holds(PeerBench& bench, size_t i, size_t j, const std::string& text) {
  auto key = chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid);
  for (const auto& r : bench.core(i).chat->dialog_rows(key, SIZE_MAX))
    if (r.text == text && r.sender == bench.member(j).pid) return true;
  return false;
}

// Seconds from `since` until member i holds `text` from member j; none when
// it has not come within `limit`.
std::optional<double> arrival(PeerBench& bench, size_t i, size_t j, const std::string& text, Steady::time_point since,
                              std::chrono::seconds limit = 30s) {
  uint64_t seen = 0;
  for (;;) {
    if (holds(bench, i, j, text)) return std::chrono::duration<double>(Steady::now() - since).count();
    if (Steady::now() - since > limit) return std::nullopt;
    seen = core::wait_chat_changes(bench.core(i), seen, 100, bench.core(i).clock());
  }
}

// Whether the receiver of `b` ends a pass after its `after`-th within `limit`.
bool pass_within(core::TalvirBridge& b, uint64_t after, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> g(b.receiver_pulse.mu);
  return b.receiver_pulse.cv.wait_for(g, limit, [&] { return b.receiver_pulse.ended > after; });
}

uint64_t passes_ended(core::TalvirBridge& b) {
  std::lock_guard<std::mutex> g(b.receiver_pulse.mu);
  return b.receiver_pulse.ended;
}

class Timed : public ::testing::Test {
 protected:
  void SetUp() override {
    TestRelay::Options relay;
    relay.hold = 30s;
    net_ = std::make_unique<RelayWithWake>(relay);
    ASSERT_TRUE(net_->relay.start());
    fwd_ = std::make_unique<Forwarder>(net_->relay.port());
    ASSERT_TRUE(fwd_->start());
    auto made = PeerBench::create(
        {.members = 2, .relay_url = fwd_->base_url(), .fake_clock = false, .join_answer_wait = 35s, .threads = true});
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
    // The group was made behind the threads' backs: they look again.
    for (size_t i : {A, B}) {
      bench_->go_online(i);
      core::wake_refresh(bench_->core(i));
    }
  }
  void TearDown() override {
    bench_.reset();
    fwd_.reset();
    net_.reset();
  }

  // Seconds a message from i takes to reach j.
  std::optional<double> send(size_t i, size_t j, const std::string& text) {
    auto t0 = Steady::now();
    bench_->send_text(i, j, text);
    return arrival(*bench_, j, i, text, t0);
  }

  std::unique_ptr<RelayWithWake> net_;
  std::unique_ptr<Forwarder> fwd_;
  std::unique_ptr<PeerBench> bench_;
};

// After a 20 s outage of both members, what each sent meanwhile reaches the
// other within 2 s of the network's return; a 50 ms cut after that costs a
// message no more than 2 s either.
TEST_F(Timed, BothSidesAreBackWithinSecondsAndAShortCutCostsLittle) {
  ASSERT_TRUE(send(A, B, "warm a")) << "the members talk before the outage";
  ASSERT_TRUE(send(B, A, "warm b"));
  auto plain = send(A, B, "plain");
  ASSERT_TRUE(plain);

  fwd_->cut();
  bench_->send_text(A, B, "queued by a");
  bench_->send_text(B, A, "queued by b");
  std::this_thread::sleep_for(20s);  // the outage itself
  ASSERT_FALSE(holds(*bench_, B, A, "queued by a")) << "the cut holds";
  auto back = Steady::now();
  fwd_->restore();
  auto at_b = arrival(*bench_, B, A, "queued by a", back);
  auto at_a = arrival(*bench_, A, B, "queued by b", back);
  std::printf("after a 20 s outage: at b %.2f s, at a %.2f s (a plain message %.2f s)\n", at_b.value_or(-1),
              at_a.value_or(-1), *plain);
  auto own_row = [&](size_t i, size_t j, const std::string& text) -> int {
    auto key = chat::DialogKey::of(bench_->group(), bench_->member(i).pid, bench_->member(j).pid);
    for (const auto& r : bench_->core(i).chat->dialog_rows(key, SIZE_MAX))
      if (r.text == text) return static_cast<int>(r.status);
    return -1;
  };
  ASSERT_TRUE(at_b && at_a) << "status of b's row " << own_row(B, A, "queued by b") << ", held for a "
                            << net_->relay.queued(bench_->member(A).mailbox) << ", status of a's row "
                            << own_row(A, B, "queued by a") << "; a's passes " << bench_->core(A).receiver_pulse.begun
                            << "/" << bench_->core(A).receiver_pulse.ended << ", a online "
                            << bench_->core(A).conn.reachable();
  EXPECT_LE(*at_b, 2.0);
  EXPECT_LE(*at_a, 2.0);

  fwd_->cut();
  std::this_thread::sleep_for(50ms);  // the short cut itself
  fwd_->restore();
  auto after_cut = send(A, B, "after the cut");
  auto again = send(A, B, "plain again");
  std::printf("a message after a 50 ms cut: %.2f s (then a plain one %.2f s)\n", after_cut.value_or(-1),
              again.value_or(-1));
  ASSERT_TRUE(after_cut && again);
  EXPECT_LE(*after_cut, 2.0);
}

// The wake service names a cell whose item is still leased to a read that
// has not acknowledged it: the next read of the cell, just after it was
// written to, finds nothing and pauses it briefly. Once that pause is over
// and the item is gone, the cell is polled for again: a message sent long
// after, even right after the receiver's next pass, arrives within 2 s.
TEST_F(Timed, ACellNamedWhileItsItemWasLeasedIsNotPausedOverAndOver) {
  ASSERT_TRUE(send(A, B, "warm a"));
  core::TalvirBridge& reader = bench_->core(B);
  net_->relay.hold_next_ack();
  bench_->send_text(A, B, "leased");
  ASSERT_TRUE(net_->relay.wait_ack_held(10s)) << "b read the item";
  // Its wake loop looks again meanwhile (as after a refresh that came while
  // the pass read) and is told of the item.
  const uint64_t pushes = reader.wake.pushes();
  reader.wake.send(core::WakeRefresh{});
  const auto told_by = Steady::now() + 10s;
  while (reader.wake.pushes() == pushes && Steady::now() < told_by) std::this_thread::sleep_for(10ms);
  ASSERT_GT(reader.wake.pushes(), pushes) << "the service named the cell";
  net_->relay.release_held_ack(true);
  ASSERT_TRUE(arrival(*bench_, B, A, "leased", Steady::now()));

  // Past the time a cell counts as just changed; then the receiver's next
  // pass, when there is one: a cell paused over and over is looked at by
  // itself every pause, and the message would wait for the next.
  std::this_thread::sleep_for(6s);
  (void)pass_within(reader, passes_ended(reader), 6s);
  auto late = send(A, B, "late");
  std::printf("a message to a cell once named while its item was leased: %.2f s\n", late.value_or(-1));
  ASSERT_TRUE(late);
  EXPECT_LE(*late, 2.0);
}

// The owner makes a Duzuduz +1 from its dialog with the other member, who
// joins with its code while the owner's admission passes run as the shell's
// pump asks for them. The joiner's name shows on the owner's side, and the
// channel's first message arrives, each within 2 s.
TEST_F(Timed, ANewChannelCarriesItsFirstMessageAndTheJoinersNameAtOnce) {
  ASSERT_TRUE(send(A, B, "warm a"));
  core::TalvirBridge& owner = bench_->core(A);
  bench_->open_dialog(A, B);
  core::dispatch_action(owner, core::act::SubmitCreateChannel{});
  auto code = core::read_ui(owner).invite_code;
  ASSERT_TRUE(code);
  core::dispatch_action(owner, core::act::SetPendingChannelDetails{*code, "Club", "Ann"});
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!done.load()) {
      if (core::has_live_invites(owner)) core::dispatch_action(owner, core::act::PollPendingInvites{});
      std::this_thread::sleep_for(800ms);  // the shell pump's period
    }
  });
  const auto joined_status = bench_->redeem(B, *code, "Bea");
  const auto joined = Steady::now();
  done = true;
  pump.join();
  ASSERT_EQ(joined_status, core::LastError::None);
  auto channel = *bench_->core(B).active_entity.lock();
  ASSERT_TRUE(channel);

  auto name_shown = [&]() -> bool {
    *owner.active_entity.lock() = *channel;
    for (const auto& p : core::participants_of_active_entity(owner))
      if (p.slot_index == 2 && p.display_name == "Bea") return true;
    return false;
  };
  std::optional<double> name_at;
  while (!name_at && Steady::now() - joined < 30s) {
    if (name_shown())
      name_at = std::chrono::duration<double>(Steady::now() - joined).count();
    else
      std::this_thread::sleep_for(20ms);
  }

  auto own_a = core::state::local_device_pid(owner.local_device, *channel);
  auto own_b = core::state::local_device_pid(bench_->core(B).local_device, *channel);
  ASSERT_TRUE(own_a && own_b);
  const auto key = chat::DialogKey::of(*channel, *own_a, *own_b);
  // Seconds a message of the joiner takes to reach the owner in the channel.
  auto in_channel = [&](const std::string& text) -> std::optional<double> {
    auto t0 = Steady::now();
    bench_->send_text_in(*channel, B, 1, text);
    uint64_t seen = 0;
    while (Steady::now() - t0 < 30s) {
      for (const auto& r : owner.chat->dialog_rows(key, SIZE_MAX))
        if (r.text == text) return std::chrono::duration<double>(Steady::now() - t0).count();
      seen = core::wait_chat_changes(owner, seen, 100, owner.clock());
    }
    return std::nullopt;
  };
  auto first_at = in_channel("first");
  // The joiner types the next one for longer than a cell counts as just
  // changed: the owner's side has looked at the cell meanwhile.
  std::this_thread::sleep_for(7s);
  auto typed_at = in_channel("typed");
  std::printf(
      "a new channel: the joiner's name on the owner's side after %.2f s, its first message %.2f s, one typed "
      "slowly %.2f s\n",
      name_at.value_or(-1), first_at.value_or(-1), typed_at.value_or(-1));
  ASSERT_TRUE(name_at && first_at && typed_at);
  EXPECT_LE(*name_at, 2.0);
  EXPECT_LE(*first_at, 2.0);
  EXPECT_LE(*typed_at, 2.0);
}

}  // namespace
}  // namespace timed_test
}  // namespace talvir::tests
