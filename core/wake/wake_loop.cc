#include "core/wake/wake_loop.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/thread.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/net/wake_client.h"

#include <openssl/crypto.h>

namespace talvir::core {
namespace {

std::atomic<int> g_wake_threads{0};

using net::RelayError;
using net::RelayErrorKind;

struct WakeToken {
  std::string base_url;
  std::string token;
  // Every cell the token was asked for, proven or not: only a change of the
  // registry asks again, so a cell without a proof costs no request per turn.
  std::vector<GroupId> asked;
  // The proven cells; a cell's position from 1 is its number on the wire.
  std::vector<GroupId> cells;
  MonoTime expires_at;
};

bool is_unauthorized(const RelayError& e) {
  return e.kind == RelayErrorKind::Unauthorized || e.kind == RelayErrorKind::MailboxUnauthorized;
}

uint32_t saturating_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

class WakeLoop {
 public:
  WakeLoop(std::weak_ptr<TalvirBridge> weak, std::shared_ptr<WakeCommandChannel> rx, WakeLoopOptions o,
           const Clock& clock)
      : weak_(std::move(weak)),
        rx_(std::move(rx)),
        o_(std::move(o)),
        clock_(clock),
        conn_(o_.roots_pem ? std::make_shared<net::WakeConnection>(*o_.roots_pem)
                           : std::make_shared<net::WakeConnection>()) {
    if (!o_.random) o_.random = random_jitter;
  }

  void run() {
    if (auto b = weak_.lock())
      b->wake.set_waker([w = std::weak_ptr<net::WakeConnection>(conn_)] {
        if (auto c = w.lock()) c->wakeup();
      });
    while (iterate()) {
    }
    if (auto b = weak_.lock()) b->wake.set_waker(nullptr);
  }

 private:
  // What ended a wait.
  // Lifted: a cell the poll named as paused is paused no more.
  enum class Ended : uint8_t { Reply, Elapsed, Command, Lifted };
  struct Wait {
    Ended ended = Ended::Reply;
    std::optional<WakeCommand> command;  // Command: none when the channel closed
  };

  MonoTime now() const { return clock_.mono(); }
  bool gone() const { return weak_.expired(); }

  std::optional<WakeCommand> try_command() {
    if (held_) return std::exchange(held_, std::nullopt);
    return rx_->try_recv();
  }

  void idle_look() const {
    if (o_.on_idle_look) o_.on_idle_look();
  }

  // Two things ready at once are taken in random order.
  bool coin() { return o_.random() < 0.5; }

  // Waits for a command or, when given, the deadline on the loop's clock. A
  // command that loses the draw to the deadline stays for the next look.
  Wait wait_until(std::optional<MonoTime> deadline) {
    for (;;) {
      auto c = try_command();
      bool due = deadline && now() >= *deadline;
      if (c && due && coin()) {
        held_ = std::move(c);
        return {Ended::Elapsed, std::nullopt};
      }
      if (c) return {Ended::Command, std::move(c)};
      if (due) return {Ended::Elapsed, std::nullopt};
      if (gone()) return {Ended::Command, std::nullopt};
      auto limit = o_.recheck;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now());
        limit = std::clamp(left, std::chrono::milliseconds(1), limit);
      }
      idle_look();
      if (auto got = rx_->recv_for(limit)) held_ = std::move(got);
    }
  }

  // Asked by an exchange while it waits: Paused lists are applied on the spot
  // and the exchange goes on; any other command, the channel closing or the
  // deadline give it up.
  struct Watch {
    WakeLoop& loop;
    bool poll;
    std::optional<MonoTime> deadline;
    std::optional<Ended> ended;
    // The cells the poll told the service to leave out.
    std::vector<GroupId> left_out = {};
    // While no request of the loop has been answered since the service
    // failed, a held poll proves nothing: the receiver keeps looking.
    std::optional<MonoTime> look_at = std::nullopt;

    std::optional<MonoTime> due() const {
      if (deadline && look_at) return std::min(*deadline, *look_at);
      return deadline ? deadline : look_at;
    }

    bool operator()() {
      if (ended) return true;
      if (look_at && loop.now() >= *look_at) {
        look_at = loop.ask_look() ? std::optional<MonoTime>(loop.now() + kWakeFallbackFetchEvery) : std::nullopt;
      }
      while (auto c = loop.try_command()) {
        if (auto* p = std::get_if<WakePaused>(&*c)) {
          apply_paused_list(p->list, loop.paused_);
          if (poll) deadline = loop.earliest_pause();
          // The service would not tell of that cell's news until the hold
          // ends: the poll is asked again without it.
          if (std::ranges::any_of(left_out, [&](const GroupId& g) { return !loop.paused_.contains(g); })) {
            ended = Ended::Lifted;
            return true;
          }
          continue;
        }
        loop.held_ = std::move(c);
        break;
      }
      bool command = loop.held_.has_value() || loop.gone();
      bool due = deadline && loop.now() >= *deadline;
      if (command && due)
        ended = loop.coin() ? Ended::Elapsed : Ended::Command;
      else if (command)
        ended = Ended::Command;
      else if (due)
        ended = Ended::Elapsed;
      if (!ended) loop.idle_look();
      return ended.has_value();
    }
  };

  // What a command that gave up an exchange or a wait means: true goes on.
  bool follow(const std::optional<WakeCommand>& c) {
    if (!c || std::holds_alternative<WakeStop>(*c)) return false;
    if (std::holds_alternative<WakeRefresh>(*c)) reprove_ = true;
    if (auto* p = std::get_if<WakePaused>(&*c)) apply_paused_list(p->list, paused_);
    return true;
  }

  // Asks the receiver for a fallback look while the service is down; false
  // once it is not.
  bool ask_look() {
    auto b = weak_.lock();
    if (!b || !b->wake.service_down()) return false;
    b->wake.ask_fallback_look();
    ring_wake(*b);
    return true;
  }

  std::optional<MonoTime> earliest_pause() const {
    std::optional<MonoTime> out;
    for (const auto& [_, t] : paused_)
      if (!out || t < *out) out = t;
    return out;
  }

  // The watch's deadline and its next look are kept on time, not at the
  // connection's once-a-second check.
  net::WakeCall call(Watch& w) {
    return net::WakeCall{&clock_, [&w] { return w(); }, [&w] { return w.due(); }};
  }

  bool iterate() {
    while (auto c = try_command()) {
      if (std::holds_alternative<WakeStop>(*c)) return false;
      if (std::holds_alternative<WakeRefresh>(*c)) reprove_ = true;
      if (auto* p = std::get_if<WakePaused>(&*c)) apply_paused_list(p->list, paused_);
    }
    auto b = weak_.lock();
    if (!b) return false;
    std::vector<GroupId> cells = registry_cell_ids(*b);
    std::erase_if(paused_, [&](const auto& kv) { return !std::binary_search(cells.begin(), cells.end(), kv.first); });
    auto base = b->net_auth.relay_base_url();
    bool running = core_running(*b);
    if (cells.empty()) {
      if (running && base && !b->conn.reachable() && !state::lock_pending_termination(b->registry)->empty())
        return probe(std::move(b), *base);
      return idle(std::move(b));
    }
    if (!running || !base) return idle(std::move(b));
    bool reprove = std::exchange(reprove_, false);
    if (!token_ || token_->base_url != *base || token_->asked != cells || (reprove && token_->cells != token_->asked))
      return request_token(std::move(b), *base, cells, true);
    if (token_->expires_at <= now() + kWakeRenewalMargin) return request_token(std::move(b), *base, cells, false);
    return poll(std::move(b), *base);
  }

  bool idle(BridgeRef b) {
    token_.reset();
    conn_->reset();
    b.reset();
    return follow(wait_until(std::nullopt).command);
  }

  bool probe(BridgeRef b, std::string base) {
    b.reset();
    net::ProbeOutcome out = net::probe_relay(base);
    b = weak_.lock();
    if (!b) return false;
    if (b->net_auth.relay_base_url() != base) return true;
    switch (out.kind) {
      case net::ProbeKind::Reachable:
        (void)relay_answered(*b, now(), true);
        ring_wake(*b);
        failures_ = 0;
        return true;
      case net::ProbeKind::Unreachable: return retry_pause(std::move(b), RelayError::transport());
      case net::ProbeKind::RetryAfter:
        return retry_pause(std::move(b),
                           out.retry_after_secs > 0 ? RelayError::retry(out.retry_after_secs) : RelayError::retry());
    }
    return true;
  }

  bool request_token(BridgeRef b, const std::string& base, const std::vector<GroupId>& cells, bool fresh) {
    std::vector<net::MailboxProof> proofs;
    std::vector<GroupId> proven;
    if (fresh) {
      for (const auto& c : cells)
        if (auto p = prove_contour_mailbox(*b, c)) {
          proofs.push_back(std::move(*p));
          proven.push_back(c);
        }
    } else {
      proven = token_->cells;
    }
    if (fresh && proven.empty()) {
      b.reset();
      auto w = wait_until(std::nullopt);
      if (!w.command || std::holds_alternative<WakeStop>(*w.command)) return false;
      if (std::holds_alternative<WakeRefresh>(*w.command)) reprove_ = true;
      return true;  // a Paused list here is dropped
    }
    std::optional<std::string> previous;
    if (token_ && token_->base_url == base) previous = token_->token;
    b.reset();
    Watch watch{*this, false, std::nullopt, std::nullopt};
    auto r = net::request_wake_token(base, *conn_, previous, proofs, call(watch));
    if (watch.ended) {
      conn_->reset();
      return follow(try_command());
    }
    if (!r.ok()) {
      if (is_unauthorized(r.error())) token_.reset();
      b = weak_.lock();
      if (!b) return false;
      return service_failed(std::move(b), r.error());
    }
    token_ = WakeToken{base, r->token, cells, std::move(proven), mono_after(now(), r->expires_in_secs)};
    failures_ = 0;
    b = weak_.lock();
    if (!b) return true;
    b->wake.set_service_down(false);
    b->net_auth.record_server_date(base, r->server_date);
    if (relay_answered(*b, now(), true) || fresh) {
      b->wake.set_pending();
      ring_wake(*b);
    }
    return true;
  }

  bool poll(BridgeRef b, const std::string& base) {
    std::vector<GroupId> due;
    MonoTime t = now();
    for (const auto& [c, until] : paused_)
      if (until <= t) due.push_back(c);
    if (!due.empty()) return wake_cells(std::move(b), due, true);
    if (next_poll_ && t < *next_poll_) {
      b.reset();
      std::optional<MonoTime> until = next_poll_;
      if (auto p = earliest_pause()) until = std::min(*until, *p);
      Wait w = wait_until(until);
      return w.ended == Ended::Elapsed || follow(w.command);
    }
    std::vector<uint32_t> numbers;
    std::vector<GroupId> left_out;
    for (size_t i = 0; i < token_->cells.size(); ++i)
      if (paused_.count(token_->cells[i])) {
        numbers.push_back(static_cast<uint32_t>(i + 1));
        left_out.push_back(token_->cells[i]);
      }
    std::string token = token_->token;
    std::optional<MonoTime> look_at;
    if (b->wake.service_down()) look_at = now() + kWakeFallbackFetchEvery;
    b.reset();
    Watch watch{*this, true, earliest_pause(), std::nullopt, std::move(left_out), look_at};
    const MonoTime sent = now();
    auto r = net::poll_wake(base, *conn_, token, numbers, call(watch));
    if (watch.ended) {
      conn_->reset();
      // The cell that came due is woken next turn; one lifted is polled for.
      if (*watch.ended == Ended::Elapsed || *watch.ended == Ended::Lifted) return true;
      return follow(try_command());
    }
    if (!r.ok()) {
      conn_->reset();
      if (is_unauthorized(r.error())) token_.reset();
      b = weak_.lock();
      if (!b) return false;
      return service_failed(std::move(b), r.error());
    }
    failures_ = 0;
    next_poll_ = sent + kWakePollFloor;
    b = weak_.lock();
    if (!b) return false;
    b->wake.set_service_down(false);
    b->net_auth.record_server_date(base, r->server_date);
    if (relay_answered(*b, now(), true)) {
      b->wake.set_pending();
      ring_wake(*b);
    }
    // A cell the receiver paused waits for its pause to end, whatever the
    // service says: the loop wakes it itself then.
    std::vector<GroupId> woken;
    const MonoTime answered = now();
    for (uint32_t n : r->cells) {
      if (n < 1 || n > token_->cells.size()) continue;
      const GroupId& cell = token_->cells[n - 1];
      auto p = paused_.find(cell);
      if (p == paused_.end() || p->second <= answered) woken.push_back(cell);
    }
    if (woken.empty()) return true;
    return wake_cells(std::move(b), woken);
  }

  // `due`: only their pauses' end wakes the cells.
  bool wake_cells(BridgeRef b, const std::vector<GroupId>& cells, bool due = false) {
    uint64_t generation = b->wake.push_cells(cells, due);
    ring_wake(*b);
    b.reset();
    return await_confirmation(cells, generation);
  }

  // The receiver confirms a woken cell by naming it in a list newer than the
  // push; what it leaves unconfirmed for the window gets a short pause, after
  // which it is woken again.
  bool await_confirmation(std::vector<GroupId> outstanding, uint64_t generation) {
    MonoTime deadline = now() + kWakeConfirmWindow;
    for (;;) {
      Wait w = wait_until(deadline);
      if (w.ended == Ended::Elapsed) {
        MonoTime until = now() + kWakeRepause;
        for (const auto& c : outstanding) paused_.try_emplace(c, until);
        return true;
      }
      if (!w.command || std::holds_alternative<WakeStop>(*w.command)) return false;
      if (std::holds_alternative<WakeRefresh>(*w.command)) {
        reprove_ = true;
        return true;
      }
      const auto& p = std::get<WakePaused>(*w.command);
      if (p.generation > generation)
        for (const auto& e : p.list) std::erase(outstanding, e.cell);
      apply_paused_list(p.list, paused_);
      if (outstanding.empty()) return true;
    }
  }

  // Until the service answers again nothing reports news: the receiver
  // fetches every inbox itself meanwhile, starting now.
  bool service_failed(BridgeRef b, const RelayError& e) {
    b->wake.set_service_down(true);
    ring_wake(*b);
    return retry_pause(std::move(b), e);
  }

  bool retry_pause(BridgeRef b, const RelayError& e) {
    MonoTime start = now();
    auto pause = wake_retry_pause(e, failures_, o_.random());
    failures_ = saturating_inc(failures_);
    if (e.kind == RelayErrorKind::Transport) {
      b->conn.mark_offline(now(), o_.random());
      b->wake.set_pending();
    } else if (is_unauthorized(e)) {
      b->wake.set_pending();
    }
    // The back-off grows to a minute, but a receiver without a wake service
    // fetches on its own only when rung: it is rung at its fetch cadence
    // meanwhile, or news would wait for the next retry.
    const bool receiver_looks = b->wake.service_down();
    b.reset();
    MonoTime deadline = start + pause;
    // A connection that broke may be back at once: the first looks come
    // sooner then. A service that refused is asked no more often for that.
    std::chrono::milliseconds gap =
        e.kind == RelayErrorKind::Transport ? kWakeFallbackFirstLook : kWakeFallbackFetchEvery;
    MonoTime next_look = start + gap;
    for (;;) {
      const bool look_first = receiver_looks && next_look < deadline;
      Wait w = wait_until(look_first ? next_look : deadline);
      if (w.ended == Ended::Elapsed) {
        if (!look_first) break;
        b = weak_.lock();
        if (!b) return false;
        b->wake.ask_fallback_look();
        ring_wake(*b);
        b.reset();
        gap = std::min(gap * 2, std::chrono::milliseconds(kWakeFallbackFetchEvery));
        next_look += gap;
        continue;
      }
      if (!follow(w.command)) return false;
      if (std::holds_alternative<WakeRefresh>(*w.command)) break;
    }
    b = weak_.lock();
    if (!b) return false;
    // The request that follows may be held without an answer: the pass this
    // rings looks for itself.
    if (receiver_looks) b->wake.ask_fallback_look();
    ring_wake(*b);
    return true;
  }

  std::weak_ptr<TalvirBridge> weak_;
  std::shared_ptr<WakeCommandChannel> rx_;
  WakeLoopOptions o_;
  const Clock& clock_;
  std::shared_ptr<net::WakeConnection> conn_;
  std::optional<WakeCommand> held_;
  PausedMap paused_;
  std::optional<WakeToken> token_;
  uint32_t failures_ = 0;
  // The earliest start of the next poll after an answered one.
  std::optional<MonoTime> next_poll_;
  // A Refresh asks again for the cells that had no proof.
  bool reprove_ = false;
};

}  // namespace

std::vector<GroupId> registry_cell_ids(TalvirBridge& b) {
  std::vector<GroupId> out;
  auto entities = state::lock_entities(b.registry);
  out.reserve(entities->size());
  for (const auto& [id, _] : *entities) out.push_back(id);
  return out;  // the map's order is byte order
}

void apply_paused_list(const std::vector<PausedEntry>& list, PausedMap& paused) {
  for (const auto& e : list) {
    if (e.until)
      paused.insert_or_assign(e.cell, *e.until);
    else
      paused.erase(e.cell);
  }
}

std::chrono::milliseconds wake_retry_pause(const RelayError& e, uint32_t failures, double u) {
  // A relay's "Retry-After: 0" must not make the loop busy: one second at least.
  if (e.kind == RelayErrorKind::Retry && e.delay_secs)
    return std::chrono::seconds(std::clamp(*e.delay_secs, kWakeRetryFloorSecs, kWakeRetryAfterCapSecs));
  if (!(u >= 0.0) || u >= 1.0) u = 0.5;
  double span = std::min(std::ldexp(1.0, static_cast<int>(std::min(failures, kWakeBackoffExponentCap))),
                         static_cast<double>(kWakeBackoffCapSecs));
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround((1.0 + u * (span - 1.0)) * 1000.0)));
}

MonoTime mono_after(MonoTime now, uint64_t secs) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(MonoTime::max() - now).count();
  if (room <= 0 || secs >= static_cast<uint64_t>(room)) return MonoTime::max();
  return now + std::chrono::seconds(static_cast<int64_t>(secs));
}

void wake_loop(std::weak_ptr<TalvirBridge> weak, std::shared_ptr<WakeCommandChannel> rx, WakeLoopOptions options) {
  const Clock* clock = options.clock;
  if (!clock) {
    auto b = weak.lock();
    if (!b) return;
    clock = &b->clock();
  }
  WakeLoop(std::move(weak), std::move(rx), std::move(options), *clock).run();
}

int wake_threads_alive() { return g_wake_threads.load(); }

void start_wake_thread(const std::shared_ptr<TalvirBridge>& b) {
  auto rx = b->wake.take_start();
  if (!rx) return;
  WakeLoopOptions o;
  o.clock = &b->clock();
  std::weak_ptr<TalvirBridge> weak = b;
  std::shared_ptr<ThreadTally> tally = b->threads;
  tally->enter();
  ++g_wake_threads;
  spawn_kept("talvir-wake", [rx, weak, o, tally] {
    wake_loop(weak, rx, o);
    OPENSSL_thread_stop();  // before the count drops, as the receiver does
    --g_wake_threads;
    tally->leave();
  });
}

}  // namespace talvir::core
