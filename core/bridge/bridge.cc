/*
 * Holds the small operations through which other code works on a TalvirBridge: recording user
 * errors, moving the interface state and following whether the relay can be reached. A probe or an
 * answered request first updates conn, then end_needless_waits lifts the pauses that silence had
 * opened, and a ring on wake_channel wakes the receiver. What a woken thread must see is changed
 * before the ring. Interface state is read as a copy, which may be out of date by the time it is
 * used.
 */
#include "core/bridge/bridge.h"

#include <type_traits>

#include "core/bridge/net/relay_api.h"
#include "core/bridge/state/display_name.h"
#include "failure_event/trace.h"
#include "i18n/i18n.h"
#include "mls/protocol_engine.h"

namespace talvir::core {
namespace fe = failure_event;
using state::Overlay;
using state::Screen;

// The clock must not be null, since it is dereferenced here, and it must outlive the core, which
// keeps the pointer.
TalvirBridge::TalvirBridge(const BridgeOptions& options)
    : invite_codes(*options.clock, options.qr_sweep_every),
      net_auth(*options.clock),
      join_answer_wait(options.join_answer_wait),
      clock_(options.clock) {}

TalvirBridge::~TalvirBridge() {
  // Wakes the receiver and the wake loop so that both leave.
  wake_channel->close();
  wake.close();
}

namespace {

struct UserErrorRow {
  fe::FailureClass cls;
  fe::FailureReason reason;
  fe::FailureOutcome outcome;
};
// Indexed by the numeric LastError code, so the rows must keep the order of its values: index 4,
// for instance, gives network, transport, no_network.
constexpr UserErrorRow kUserErrors[] = {
    {fe::FailureClass::storage, fe::FailureReason::storage_unavailable, fe::FailureOutcome::unavailable},
    {fe::FailureClass::storage, fe::FailureReason::attachment_unreadable, fe::FailureOutcome::unavailable},
    {fe::FailureClass::input, fe::FailureReason::invalid_invite_code, fe::FailureOutcome::invalid_input},
    {fe::FailureClass::input, fe::FailureReason::invite_not_found, fe::FailureOutcome::invalid_input},
    {fe::FailureClass::network, fe::FailureReason::transport, fe::FailureOutcome::no_network},
    {fe::FailureClass::network, fe::FailureReason::mailbox_silent, fe::FailureOutcome::failed},
    {fe::FailureClass::internal, fe::FailureReason::internal, fe::FailureOutcome::failed},
    {fe::FailureClass::input, fe::FailureReason::invalid_nickname, fe::FailureOutcome::invalid_input},
    {fe::FailureClass::ok, fe::FailureReason::none, fe::FailureOutcome::unavailable},  // None: never reported
    {fe::FailureClass::storage, fe::FailureReason::io, fe::FailureOutcome::unavailable},
};

}  // namespace

void report_user_error(LastError code) {
  if (code == LastError::None) return;
  auto c = code_of(code);
  // The table has ten rows, so a code of 10 or more is left unrecorded instead of read past the
  // end.
  if (c >= std::size(kUserErrors)) return;
  const auto& row = kUserErrors[c];
  auto span = fe::span_enter(fe::FailureStage::user_action_result);
  fe::record_outcome(row.cls, row.reason, row.outcome, std::nullopt);
  fe::span_exit(span);
}

void set_last_error(TalvirBridge& b, LastError code) { state::set_last_error(b.status, code); }

state::UiState read_ui(TalvirBridge& b) { return *b.ui.lock(); }

// The state is moved out and the new one put back under one lock, so no reader meets the
// moved-from value.
void apply_ui_event(TalvirBridge& b, const state::UiEvent& event) {
  auto ui = b.ui.lock();
  *ui = state::reduce_ui_state(std::move(*ui), event);
}

void ring_wake(TalvirBridge& b) { b.wake_channel->ring(); }

void wake_refresh(TalvirBridge& b) {
  b.wake.refresh();
  ring_wake(b);
}

void end_needless_waits(TalvirBridge& b, MonoTime now, bool away, bool by_wake_loop) {
  // Comes before the early return because it has an effect: the backoff ends even if the relay was
  // not away.
  const bool ended = b.net_auth.auth_backoff_end_answered(now) > 0;
  if (!away && !ended) return;
  if (by_wake_loop)
    b.wake.set_pending();
  else
    b.wake.refresh();
  ring_wake(b);
}

bool relay_answered(TalvirBridge& b, MonoTime now, bool by_wake_loop) {
  // Read before mark_online, which can change the answer.
  const bool away = !b.conn.reachable();
  const bool fresh = b.conn.mark_online(now);
  end_needless_waits(b, now, away, by_wake_loop);
  return fresh;
}

void close_dialog_unless_chat_screen(TalvirBridge& b) {
  Screen s = read_ui(b).screen;
  if (s != Screen::Chat && s != Screen::ChannelChat) state::close_dialog(b.dialog);
}

ScreenProtectionState screen_protection_state(TalvirBridge&) {
  return ScreenProtectionState{false, "desktop-linux-unavailable"};
}

bool nickname_valid(std::string_view candidate) { return state::validate_display_name(candidate).ok(); }

std::string i18n_current_locale() { return std::string(i18n::locale_tag(i18n::current_locale())); }

// Leaves last_error untouched: the failure goes to the trace, and the overlay tells the user.
bool require_online(TalvirBridge& b) {
  if (b.conn.status(b.clock().mono()) == ConnectionState::kOnline) return false;
  report_user_error(LastError::NetworkUnavailable);
  apply_ui_event(b, state::ui::ShowNoNetwork{});
  return true;
}

mls::MlsClock relay_clock_now(TalvirBridge& b) {
  auto clock = b.net_auth.relay_clock();
  // Captures the clock by value and not the bridge, so an engine holding this function does not
  // keep the core alive.
  return std::make_shared<const std::function<uint64_t()>>([clock] { return clock.now_unix(); });
}

void connection_tick(TalvirBridge& b, bool look_now) {
  auto now = b.clock().mono();
  bool has_entities = !b.registry.entities.lock()->empty();
  // Once entities exist, an online connection is left alone even with look_now; without entities
  // it is still probed when due.
  if (has_entities && b.conn.status(now) == ConnectionState::kOnline) return;
  if (!look_now && !b.conn.probe_due(now)) return;
  // From here the probe is claimed, so each path below hands conn a result, including the one
  // without a base URL.
  if (!b.conn.begin_probe()) return;
  auto base = b.net_auth.relay_base_url();
  if (!base) {
    b.conn.probe_failed(b.clock().mono(), random_jitter());
    return;
  }
  auto outcome = net::probe_relay(*base);
  // The probe may have taken a while, so its result is dated with a fresh reading.
  now = b.clock().mono();
  switch (outcome.kind) {
    case net::ProbeKind::Reachable: {
      const bool away = !b.conn.reachable();
      if (b.conn.probe_succeeded(now)) ring_wake(b);
      end_needless_waits(b, now, away);
      break;
    }
    case net::ProbeKind::Unreachable: b.conn.probe_failed(now, random_jitter()); break;
    case net::ProbeKind::RetryAfter: b.conn.retry_after(now, outcome.retry_after_secs, random_jitter()); break;
  }
}

void show_relay_clock_refusal(TalvirBridge& b) {
  const bool refused = b.net_auth.clock_refused();
  b.status.last_error.with([&](LastError& e) {
    // What a user did last is told first; the clock waits for it to clear.
    if (refused && (e == LastError::None || e == LastError::NetworkUnavailable)) e = LastError::ClockWrong;
    // Takes back ClockWrong alone. A NetworkUnavailable that it replaced does not return: the
    // error goes from NetworkUnavailable to ClockWrong to None.
    if (!refused && e == LastError::ClockWrong) e = LastError::None;
  });
}

void connection_suspend(TalvirBridge& b) { b.conn.suspend(); }

void set_relay_server_url(TalvirBridge& b, std::string_view url) {
  if (!relay_url_allowed(url)) {
    set_last_error(b, LastError::NetworkUnavailable);
    return;
  }
  // Stored as it was checked: with the spaces around it every request would
  // fail on a URL that does not parse.
  b.net_auth.set_relay_base_url(std::string(trim_relay_url(url)));
  wake_refresh(b);
}

bool has_live_invites(TalvirBridge& b) { return !b.invite_codes.live_invite_codes().empty(); }

// Callers change the state first and must not hold mu. Passing through the empty lock lets a
// waiter that has just tested its condition under mu reach its wait before the notification, which
// it would otherwise miss.
void receiver_pulse_notify(ReceiverPulse& p) {
  { std::lock_guard<std::mutex> g(p.mu); }
  p.cv.notify_all();
}

bool has_pending_outgoing(TalvirBridge& b) { return state::pending_has_work(b.pending); }

std::unique_ptr<mls::MlsEngine> in_memory_engine(const BridgeOptions& options) {
  return options.make_engine ? options.make_engine() : mls::open_ephemeral_engine();
}

}  // namespace talvir::core
