/*
 * Connects the call owner to the desktop: signalling requests go to the core, state views go to
 * the page, and an incoming call becomes a notification, a ring tone and a request for attention.
 * Presenting a call stores a ring handle and a notification entry; accepting, dismissing or
 * closing it takes them out again. A click on the notification returns through a weak pointer to
 * the platform and is posted to the owner, so both the registration in the app's states and
 * set_owner must come before the first call. The owner, the ring and the notification each have
 * their own mutex, and no two are held together.
 */
#include "call/platform/platform.h"

#include "call/audio/call_audio.h"
#include "call/owner/owner.h"
#include "core/bridge/call/trace.h"
#include "core/bridge/records/events.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/call_grants.h"
#include "core/signalling/call_signals.h"
#include "desktop/platform/window_events.h"
#include "i18n/i18n.h"

namespace talvir::desktop::call {
namespace {

ByteView id_view(const CallIdBytes& id) { return ByteView(id.data(), id.size()); }

// An empty string counts as blank, because the loop never runs. Only these six ASCII characters
// are skipped, so a name holding just a UTF-8 no-break space is not blank.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

void request_main_attention(shell::AppHandle& app, std::optional<shell::AttentionKind> kind) {
  if (auto w = app.window("main")) w->request_user_attention(kind);
}

}  // namespace

// ---- the call service ----

void DesktopCallService::report_stage(const ScopeHolder&, const CallIdBytes& call_id, CallStage stage,
                                      std::optional<std::string_view> reason, CallSide side) {
  // The scope is ignored, so a stage is reported even when the holder has none. An absent reason
  // reaches the core as an empty view, the same as an empty reason.
  core::call::report_call_stage_event(id_view(call_id), stage, reason.value_or(std::string_view()), side);
}

void DesktopCallService::report_trace_link(const ScopeHolder&, const CallIdBytes& call_id,
                                           std::optional<std::string_view> link) {
  core::call::report_call_trace_event(id_view(call_id), link.value_or(std::string_view()));
}

bool DesktopCallService::ensure_capability(const ScopeHolder& scope) {
  // Tested before *bridge_ is evaluated, so the failure path never dereferences the bridge. The
  // other scoped operations keep this order.
  if (!scope.scope) return false;
  return core::ensure_call_capability(*bridge_, scope.scope);
}

std::optional<RealtimeGrant> DesktopCallService::request_grant(const ScopeHolder& scope, const CallIdBytes& call_id) {
  if (!scope.scope) return std::nullopt;
  auto g = core::request_realtime_grant(*bridge_, scope.scope, id_view(call_id));
  if (!g) return std::nullopt;
  return RealtimeGrant{g->grant, g->ttl_ms};
}

std::optional<RealtimeGrant> DesktopCallService::validate_grant(const ScopeHolder& scope, const CallIdBytes& call_id,
                                                                ByteView grant) {
  if (!scope.scope) return std::nullopt;
  auto g = core::validate_realtime_grant(*bridge_, scope.scope, id_view(call_id), grant);
  if (!g) return std::nullopt;
  // The grant and its ttl come from the core's answer, not from the argument.
  return RealtimeGrant{g->grant, g->ttl_ms};
}

std::optional<TurnCredentials> DesktopCallService::turn_credentials(const ScopeHolder& scope,
                                                                    const CallIdBytes& call_id, ByteView grant) {
  if (!scope.scope) return std::nullopt;
  auto c = core::fetch_turn_credentials(*bridge_, scope.scope, id_view(call_id), grant);
  if (!c) return std::nullopt;
  TurnCredentials out;
  out.urls = c->urls;
  out.username = c->username;
  // The characters are passed on as bytes with an explicit length, so no terminator is relied on.
  out.password = SecretBytes(ByteView(reinterpret_cast<const uint8_t*>(c->password.data()), c->password.size()));
  return out;
}

bool DesktopCallService::claim_call(const ScopeHolder& scope, const CallIdBytes& call_id) {
  if (!scope.scope) return false;
  // False stands both for a missing scope and for the core's refusal; the caller cannot tell them
  // apart.
  return core::claim_call_slot(*bridge_, scope.scope, id_view(call_id));
}

bool DesktopCallService::release_call(const ScopeHolder& scope, const CallIdBytes& call_id) {
  if (!scope.scope) return false;
  return core::release_call_slot(*bridge_, scope.scope, id_view(call_id));
}

SendOutcome DesktopCallService::send_signal(const ScopeHolder& scope, const OutgoingSignal& signal,
                                            uint64_t time_left_ms) {
  if (!scope.scope) return SendOutcome::failed();
  core::OutgoingCallSignal s;
  s.call_id.assign(signal.call_id.begin(), signal.call_id.end());
  s.payload = signal.payload;
  s.sequence = signal.sequence;
  s.media_epoch = signal.media_epoch;
  s.kind = static_cast<uint8_t>(signal.kind);
  core::SignalAnswer a = core::send_call_signal_entry(*bridge_, scope.scope, s, time_left_ms);
  // Any code other than sent or retry becomes a failure, including one added to the core later. A
  // retry answer with delay_ms 250 becomes retry_after(250).
  switch (a.code) {
    case core::kSignalSent: return SendOutcome::sent();
    case core::kSignalRetry: return SendOutcome::retry_after(a.delay_ms);
    default: return SendOutcome::failed();
  }
}

// ---- the page and the texts ----

void DesktopCallEventSink::publish(const CallStateView& view) {
  // The view is captured by reference, which relies on with() running the lambda before it
  // returns.
  link_->with([&view](shell::AppHandle& a) { (void)a.emit("call_state", core::records::serialize_call_state(view)); });
}

NotificationTexts DesktopCallNotifier::incoming_call_texts() {
  return NotificationTexts{i18n::translate("call.incoming_title"), i18n::translate("call.answer"),
                           i18n::translate("call.decline")};
}

// ---- the platform ----

CallPlatformState::CallPlatformState(shell::AppHandle& app, std::shared_ptr<CallNotifier> notifier,
                                     std::shared_ptr<audio::Host> audio, NotificationBus* bus)
    : link_(app.link()), notifier_(std::move(notifier)), audio_(std::move(audio)), bus_(bus) {}

bool CallPlatformState::set_owner(std::shared_ptr<CallOwner> owner) {
  // The test and the assignment share one lock, so of two racing callers exactly one gets true.
  std::lock_guard lock(owner_mu_);
  if (owner_) return false;
  owner_ = std::move(owner);
  return true;
}

std::shared_ptr<CallOwner> CallPlatformState::owner() const {
  std::lock_guard lock(owner_mu_);
  // The copy keeps the owner alive while the caller uses it without the lock.
  return owner_;
}

bool CallPlatformState::microphone_available() { return audio_ && audio::microphone_present(*audio_); }
bool CallPlatformState::telecom_allow(uint8_t, const CallIdBytes&) { return true; }
bool CallPlatformState::admit_incoming(const CallIdBytes&, std::string_view) { return true; }

bool CallPlatformState::accept_incoming(const CallIdBytes& call_id) {
  // The ring is not tied to a call id, unlike the notification: this ends whichever tone is
  // playing.
  stop_ring();
  close_call_notification_for(call_id);
  return true;
}

void CallPlatformState::dismiss_incoming(const CallIdBytes& call_id) {
  stop_ring();
  close_call_notification_for(call_id);
}

bool CallPlatformState::admit_outgoing(const CallIdBytes&, std::string_view) { return true; }

bool CallPlatformState::present_incoming(const CallIdBytes& call_id, std::string_view peer_name,
                                         std::function<void(bool presented)> on_presented) {
  std::shared_ptr<CallPlatformState> self;
  // The shared pointer comes from the app's registry. When the shell has ended or nothing is
  // registered, self stays null and the method returns false before showing anything or calling
  // on_presented.
  link_->with([&self](shell::AppHandle& a) { self = a.states().try_get<CallPlatformState>(); });
  if (!self) return false;
  NotificationTexts texts = notifier_->incoming_call_texts();
  // Blankness only picks the fallback; " Ann " keeps its spaces.
  std::string body = blank(peer_name) ? texts.title : std::string(peer_name);
  std::string hex = call_id_text(call_id);
  // Created before the notification is shown, since a click can arrive on the bus thread before
  // the entry below is stored.
  auto dismissed = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<CallPlatformState> weak = self;
  CallNotificationTexts shown_texts{texts.title, texts.answer_label, texts.decline_label};
  std::optional<uint32_t> id = show_call_notification(
      bus_ ? *bus_ : NotificationBus::session(), shown_texts, body,
      [weak, hex, dismissed](std::string_view key) { on_call_notification_action(weak, hex, dismissed, key); });
  {
    std::lock_guard lock(notification_mu_);
    // Stored even when showing failed, with shown false and id 0, so that a later close finds the
    // entry but sends nothing to the bus.
    notification_ = NotificationEntry{id.has_value(), id.value_or(0), dismissed, call_id};
  }
  // Without an audio host there is no ring, and the presentation goes on silently.
  std::optional<audio::RingHandle> ring = audio_ ? audio::start_ring_thread(audio_) : std::nullopt;
  std::optional<audio::RingHandle> earlier;
  {
    std::lock_guard lock(ring_mu_);
    earlier = std::move(ring_);
    ring_ = std::move(ring);
  }
  // The earlier ring stops as its handle goes, outside the lock.
  earlier.reset();
  bool window_there = false;
  link_->with([&](shell::AppHandle& a) {
    auto window = a.window("main");
    if (window) window->request_user_attention(shell::AttentionKind::Critical);
    window_there = window != nullptr;
    (void)a.emit("call_presented", "\"" + hex + "\"");
  });
  // Either the notification or the window is enough. With neither, the callback gets false while
  // the method still returns true, so the callback carries the real result.
  if (on_presented) on_presented(id.has_value() || window_there);
  return true;
}

bool CallPlatformState::telecom_activate(const CallIdBytes&) { return true; }

void CallPlatformState::close_call_ui(const CallIdBytes& call_id) {
  stop_ring();
  close_call_notification_for(call_id);
  // Runs even when the ring and the notification were already gone, so attention is withdrawn in
  // any case.
  link_->with([](shell::AppHandle& a) { request_main_attention(a, std::nullopt); });
}

void CallPlatformState::reveal_window() {
  link_->with([](shell::AppHandle& a) { reveal_main_window(a); });
}

bool CallPlatformState::route_call_audio(const CallIdBytes&) { return true; }
void CallPlatformState::release_call_platform(const CallIdBytes&) {}

void CallPlatformState::stop_ring() {
  std::optional<audio::RingHandle> taken;
  {
    std::lock_guard lock(ring_mu_);
    taken = std::move(ring_);
    // Moving from an optional leaves it engaged around a moved-from handle; without this reset
    // ringing() would stay true.
    ring_.reset();
  }
  // Stopped after the lock is released, so ringing() and a new presentation do not wait for it.
  if (taken) taken->stop();
}

void CallPlatformState::close_call_notification_for(const CallIdBytes& call_id) {
  std::optional<NotificationEntry> taken;
  {
    std::lock_guard lock(notification_mu_);
    // Comparing and taking under one lock means that of two closers only one gets the entry, so
    // the bus is asked to close it once.
    if (notification_ && notification_->call_id == call_id) {
      taken = std::move(notification_);
      notification_.reset();
    }
  }
  if (!taken) return;
  // Set before the bus is asked to close, so a click arriving meanwhile is already ignored.
  taken->dismissed->store(true);
  if (taken->shown) close_call_notification(bus_ ? *bus_ : NotificationBus::session(), taken->id);
}

std::optional<NotificationEntry> CallPlatformState::notification_entry() const {
  std::lock_guard lock(notification_mu_);
  // The copy still shares its dismissed flag with the stored entry.
  return notification_;
}

bool CallPlatformState::ringing() const {
  std::lock_guard lock(ring_mu_);
  return ring_.has_value();
}

void on_call_notification_action(const std::weak_ptr<CallPlatformState>& platform, const std::string& hex,
                                 const std::shared_ptr<std::atomic<bool>>& dismissed, std::string_view key) {
  if (dismissed->load()) return;
  // Holds the platform alive until the handler ends, even if its last other reference goes
  // meanwhile.
  auto state = platform.lock();
  if (!state) return;
  auto owner = state->owner();
  if (!owner) return;
  // Declining leaves the window as it is; every other key brings it forward.
  if (key == "decline") {
    owner->post(core::records::CallOverlayAction::DeclineIncoming, hex);
  } else if (key == "answer") {
    state->reveal_window();
    owner->post(core::records::CallOverlayAction::AnswerIncoming, hex);
  } else {
    state->reveal_window();
  }
}

}  // namespace talvir::desktop::call
