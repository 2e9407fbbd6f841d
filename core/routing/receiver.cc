#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <vector>

#include <openssl/crypto.h>

#include "base/fatal.h"
#include "base/thread.h"
#include "core/bridge/bridge.h"
#include "core/bridge/persist.h"
#include "core/lifecycle/handlers.h"
#include "core/receiver/handlers.h"
#include "core/routing/routing.h"
#include "core/signalling/handlers.h"
#include "core/wake/wake_loop.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace fe = failure_event;

namespace {
std::atomic<int> g_receivers{0};

// Ends the pass on every path out of it: wakes the waiters and tells the wake
// loop which cells stay paused.
struct PassGuard {
  TalvirBridge& b;
  std::vector<PausedEntry> paused;
  ~PassGuard() {
    {
      std::lock_guard<std::mutex> g(b.receiver_pulse.mu);
      ++b.receiver_pulse.ended;
    }
    b.receiver_pulse.cv.notify_all();
    b.wake.update_paused(std::move(paused));
  }
};

// Without a working wake service the receiver learns of no news: every
// inbox is fetched then, at a bounded cadence, until the service is back.
bool wake_fallback_due(TalvirBridge& b) { return b.wake.fallback_fetch_due(b.clock().mono(), kWakeFallbackFetchEvery); }

// The wait after the n-th failed pass in a row: 1 s, doubling to 30 s.
std::chrono::milliseconds write_failure_pause(uint32_t failures) {
  constexpr std::chrono::milliseconds first{1000}, most{30'000};
  std::chrono::milliseconds d = first;
  for (uint32_t i = 1; i < failures && d < most; ++i) d *= 2;
  return std::min(d, most);
}

bool receive_held_back(TalvirBridge& b) {
  auto r = b.receive_backoff.lock();
  return r->until && b.clock().mono() < *r->until;
}

// Nothing of a failed pass was acknowledged, so its items are read again,
// but only once the pause is over: a disk that fails every write would
// otherwise be retried at every ring, many times a second.
void note_pass_writes(TalvirBridge& b, bool written, std::vector<state::InboxAck>& acks) {
  auto r = b.receive_backoff.lock();
  if (written) {
    acks.insert(acks.begin(), std::make_move_iterator(r->unsettled.begin()),
                std::make_move_iterator(r->unsettled.end()));
    *r = {};
    return;
  }
  r->unsettled.insert(r->unsettled.end(), std::make_move_iterator(acks.begin()), std::make_move_iterator(acks.end()));
  acks.clear();
  if (r->failures < UINT32_MAX) ++r->failures;
  r->until = b.clock().mono() + write_failure_pause(r->failures);
  b.wake.set_pending();
}

// A cell woken only because its pause ended is not paused again when it
// reads nothing: a cell once named while its items were leased to an earlier
// read would otherwise sit out one pause after another, left out of every
// poll, and its next news would wait for the pause to end.
InboxFlush read_woken(TalvirBridge& b, const WakeTake& take) {
  std::vector<GroupId> named;
  for (const auto& c : take.woken)
    if (std::find(take.due.begin(), take.due.end(), c) == take.due.end()) named.push_back(c);
  InboxFlush out = flush_inbox(b, named);
  InboxFlush ended = flush_paused_inboxes(b, take.due);
  out.acks.insert(out.acks.end(), std::make_move_iterator(ended.acks.begin()),
                  std::make_move_iterator(ended.acks.end()));
  out.paused.insert(out.paused.end(), ended.paused.begin(), ended.paused.end());
  return out;
}

}  // namespace

size_t receiver_pass(TalvirBridge& b) {
  {
    std::lock_guard<std::mutex> g(b.receiver_pulse.mu);
    ++b.receiver_pulse.begun;
  }
  PassGuard guard{b, {}};
  fe::ScopedSpan trace(fe::trace_begin(fe::FailureStage::background_tick));
  if (!b.running.load()) return 0;
  const bool held_back = receive_held_back(b);
  if (!held_back && b.net_auth.relay_base_url()) persist_then_ack(b);
  // Without the wake service nothing says when the network is back: each
  // fallback look asks the relay itself, whatever the probe's back-off, and
  // its answer ends the waits of the outage.
  const bool fallback = !held_back && wake_fallback_due(b);
  connection_tick(b, fallback && !b.conn.reachable());
  expire_entities(b);
  pump_pending(b);
  run_call_tick(b);
  if (held_back) return 0;  // what woke it stays for the pass after the pause
  WakeTake take = b.wake.take_pending();
  if (fallback) take.pending = true;
  if (!take.woken.empty()) {
    std::lock_guard<std::mutex> g(b.receiver_pulse.mu);
    b.receiver_pulse.woken_taken += take.woken.size();
    b.receiver_pulse.last_woken = take.woken.back();
  }
  InboxFlush fetched = take.pending ? flush_all_inboxes(b) : read_woken(b, take);
  show_relay_clock_refusal(b);
  // The pass's plaintexts and the group states that opened them reach the
  // disk in one commit, before anything of them is acknowledged.
  bool ok0 = b.mls->with([](mls::MlsEngine& e) { return e.incoming_flush().ok(); });
  const PersistCycle cycle = run_persist_cycle(b);
  bool ok2 = b.running.load() ? persist_snapshot_locked(b) : true;
  guard.paused = std::move(fetched.paused);
  const size_t taken = fetched.acks.size();
  // Persist, then settle: each item's durable record and its relay
  // acknowledgement go only now. When persistence failed both stay, the relay
  // delivers the items again and their records are handled again. The engine
  // commit and the snapshot hold every item; a chat log holds only the items
  // of its own group.
  note_pass_writes(b, ok0 && ok2, fetched.acks);
  if (ok0 && ok2) {
    (void)take_held_acks(cycle, fetched.acks);
    settle_inbox(b, std::move(fetched.acks));
  }
  return taken;
}

int receiver_threads_alive() { return g_receivers.load(); }
int core_threads_alive() { return g_receivers.load() + wake_threads_alive(); }

void receiver_loop(std::shared_ptr<WakeChannel> rx, std::weak_ptr<TalvirBridge> weak) {
  for (;;) {
    if (!rx->wait()) break;  // closed: no sending end left
    rx->drain();
    auto strong = weak.lock();
    if (!strong) break;
    receiver_pass(*strong);
  }
  if (auto strong = weak.lock()) strong->wake.send(WakeStop{});
}

void start_receiver(const BridgeRef& b, std::shared_ptr<WakeChannel> rx) {
  start_wake_thread(b);
  std::weak_ptr<TalvirBridge> weak = b;
  std::shared_ptr<ThreadTally> tally = b->threads;
  tally->enter();
  ++g_receivers;
  spawn_kept("talvir-receiver", [rx = std::move(rx), weak, tally]() mutable {
    receiver_loop(std::move(rx), std::move(weak));
    // Released here, before the count drops: a process that exits as soon as
    // it reads zero would otherwise race the thread's own clean-up.
    OPENSSL_thread_stop();
    --g_receivers;
    tally->leave();
  });
}

uint64_t wait_chat_changes(TalvirBridge& b, uint64_t last, uint64_t timeout_ms, const Clock& clock) {
  const MonoTime deadline = clock.mono() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> g(b.receiver_pulse.mu);
  for (;;) {
    uint64_t total = chat_received_total(b);
    if (total != last) return total;
    if (b.ending.requested() || clock.mono() >= deadline) return last;
    clock.wait_until(b.receiver_pulse.cv, g, deadline);
  }
}

void end_waits(TalvirBridge& b) {
  b.ending.request();
  // Taken once: a waiter that has just found no stop is waiting by now.
  { std::lock_guard<std::mutex> g(b.receiver_pulse.mu); }
  b.receiver_pulse.cv.notify_all();
  b.calls.end_waits();
}

}  // namespace talvir::core
