/*
 * Carries user actions through the core: dispatch_action opens a trace span, apply_action hands
 * the action to the Router, and an interface event can follow only when the Router answers true.
 * The dispatch then closes a dialog that is no longer on screen, runs the persist cycle and rings
 * the wake channel. Handlers work on one shared bridge object, whose interface state is copied or
 * reduced under its lock. The remaining functions probe the relay, mark the visible dialog as
 * read, and build the bridge with its engine and chat store before the receiver starts.
 */
#include "core/bridge.h"

#include <type_traits>

#include "core/handlers.h"
#include "core/net/relay_api.h"
#include "core/state/display_name.h"
#include "failure_event/trace.h"
#include "i18n/i18n.h"
#include "mls/protocol_engine.h"

namespace talvir::core {
namespace fe = failure_event;
using state::Overlay;
using state::Screen;

// The clock in the options must not be null, because it is dereferenced here for the invite codes
// and the network authorisation before clock_ keeps it.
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
// Indexed by code_of(LastError), so the order of rows is part of the contract: code 4 reports
// network, transport, no_network. The row for None is only a placeholder that keeps the io row at
// index 9; removing it would shift that row.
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

// An empty list opens nothing and leaves the menu as it was. Otherwise the overlay being covered
// is remembered, with None stored as nullopt: opening the channels list over the groups list keeps
// GroupsList as the previous one. One lock spans all the writes, so no reader sees half of the
// change.
void open_list_overlay(TalvirBridge& b, uint32_t count, Overlay overlay) {
  if (count == 0) return;
  auto ui = b.ui.lock();
  ui->menu_open = false;
  ui->previous_overlay = ui->overlay == Overlay::None ? std::nullopt : std::optional<Overlay>(ui->overlay);
  ui->overlay = overlay;
}

// Runs the handler of an action; answers whether its UI event follows.
struct Router {
  TalvirBridge& b;

  // require_online answers true when the action has to stop, hence the negation: offline, the
  // event of this action is withheld and the no-network one has already been applied.
  bool operator()(act::TapCreateGroup&) { return !require_online(b); }
  bool operator()(act::TapJoinGroup&) {
    if (require_online(b)) return false;
    state::set_join_kind(b.join, state::JoinKind::Group);
    set_last_error(b, LastError::None);
    return true;
  }
  bool operator()(act::TapChannelPlusOne&) {
    if (require_online(b)) return false;
    state::set_join_kind(b.join, state::JoinKind::Channel);
    if (auto d = state::open_dialog(b.dialog)) state::set_channel_origin(b.channel_birth, d->group);
    set_last_error(b, LastError::None);
    return true;
  }
  bool operator()(act::NavigateBack&) {
    navigate_back(b);
    // Read before this action's own interface event is reduced, since apply_action applies that
    // only after the Router returns. Leaving a channel chat therefore also drops the active
    // entity.
    if (read_ui(b).screen == Screen::ChannelChat) *b.active_entity.lock() = std::nullopt;
    return true;
  }
  bool operator()(act::CloseOverlay&) {
    navigate_back(b);
    return true;
  }
  // The comma runs the handler first and then answers false, so the handler itself is responsible
  // for whatever the interface should show.
  bool operator()(act::SubmitCreateGroup&) { return submit_create_group(b), false; }
  bool operator()(act::SubmitCreateChannel&) { return submit_create_channel(b), false; }
  bool operator()(act::SetPendingChannelDetails& a) {
    set_pending_channel_details(b, std::move(a.invite_code), std::move(a.channel_name), std::move(a.initiator_nickname));
    return false;
  }
  bool operator()(act::OpenGroupSettings&) { return open_group_settings(b), false; }
  bool operator()(act::SaveGroupSettings&) { return save_group_settings(b), false; }
  bool operator()(act::SetOwnAvatar& a) { return set_own_avatar(b, std::move(a.image)), false; }
  bool operator()(act::SetOwnNickname& a) { return set_own_nickname(b, a.list, a.index, std::move(a.nickname)), false; }
  bool operator()(act::GenerateGroupInvite&) { return generate_group_invite(b), false; }
  bool operator()(act::SaveInvite&) { return save_invite(b), false; }
  bool operator()(act::SelectEntityByIndex& a) { return select_entity_by_index(b, a.list, a.index), false; }
  bool operator()(act::OpenGroupsList&) { return open_list_overlay(b, state::registry_counts(b.registry).groups, Overlay::GroupsList), false; }
  bool operator()(act::OpenMembershipList&) {
    return open_list_overlay(b, state::registry_counts(b.registry).memberships, Overlay::MembershipList), false;
  }
  bool operator()(act::OpenChannelsList&) {
    return open_list_overlay(b, state::registry_counts(b.registry).channels, Overlay::ChannelsList), false;
  }
  bool operator()(act::OpenChannelBlock& a) { return open_channel_block(b, a.index), false; }
  bool operator()(act::RequestEntityRemoval& a) { return request_entity_removal(b, a.list, a.index), false; }
  bool operator()(act::ConfirmEntityRemoval&) { return confirm_entity_removal(b), false; }
  bool operator()(act::TapNote& a) { return tap_note(b, a.slot_index), false; }
  bool operator()(act::TapPriorityAll&) { return tap_priority_all(b), false; }
  // Here the handler decides: a true answer from it suppresses the interface event, a false one
  // lets it follow.
  bool operator()(act::LongTapParticipant& a) { return !long_tap_participant(b, a.slot_index); }
  bool operator()(act::TapParticipant& a) { return tap_participant(b, a.slot_index), false; }
  bool operator()(act::LongTapSelfSlot& a) { return long_tap_self_slot(b, a.slot_index, a.zone), false; }
  bool operator()(act::RequestRemoveParticipant& a) { return request_remove_participant(b, a.slot_index), false; }
  bool operator()(act::ConfirmRemoveParticipant&) { return confirm_remove_participant(b), false; }
  bool operator()(act::RequestLeaveGroup& a) { return request_leave_group(b, a.index), false; }
  bool operator()(act::ConfirmLeaveGroup&) { return confirm_leave_group(b), false; }
  // Shares the redeeming path with the named variant below; nullopt tells it that no nickname was
  // given.
  bool operator()(act::SubmitJoinByCode& a) { return redeem_invite_code(b, std::move(a.code), std::nullopt), false; }
  bool operator()(act::SubmitJoinByCodeNamed& a) {
    return redeem_invite_code(b, std::move(a.code), std::move(a.nickname)), false;
  }
  bool operator()(act::PollPendingInvites&) { return poll_pending_invites(b), false; }
  bool operator()(act::SendFile& a) {
    return handle_send_file(b, a.peer_slot_index, std::move(a.path), std::move(a.display_name), a.priority), false;
  }
  bool operator()(act::SendFiles& a) { return handle_send_files(b, a.peer_slot_index, std::move(a.files), a.priority), false; }
  bool operator()(act::SendPriorityFile& a) { return send_priority_file(b, std::move(a.path), std::move(a.display_name)), false; }
  bool operator()(act::SendPriorityFiles& a) { return send_priority_files(b, std::move(a.files)), false; }
  bool operator()(act::SaveAttachment& a) {
    return handle_save_attachment(b, a.peer_slot_index, std::move(a.attachment_id), std::move(a.target_path)), false;
  }
  bool operator()(act::CancelAttachment& a) { return handle_cancel_attachment(b, a.peer_slot_index, std::move(a.attachment_id)), false; }
  bool operator()(act::RequestAttachmentAgain& a) {
    return handle_request_attachment_again(b, a.peer_slot_index, std::move(a.attachment_id)), false;
  }
  bool operator()(act::SendMessage& a) { return send_message(b, a.peer_slot_index, std::move(a.text)), false; }
  bool operator()(act::VoiceCall&) { return tap_voice_call(b), false; }
  bool operator()(act::CallOverlayAction& a) {
    // Only queued here, not carried out; with calls disabled the action is dropped without an
    // error.
    if (b.calls_enabled.load()) b.calls.queue_call_event(call::OverlayAction{a.action});
    return false;
  }
  bool operator()(act::MarkDialogRead& a) { return mark_dialog_read(b, a.peer_slot_index), false; }
  bool operator()(act::SetDialogDraft& a) { return set_dialog_draft(b, std::move(a.text)), false; }
  // The handler and the interface event both need this action, so the index is passed on and
  // nothing is moved out of it.
  bool operator()(act::ToggleChatMessageSelected& a) { return note_chat_selection(b, a.index), true; }
  bool operator()(act::ConfirmDeleteChatSelection&) { return confirm_delete_chat_selection(b), false; }
  bool operator()(act::TogglePriorityRecipient& a) { return toggle_priority_recipient(b, a.slot_index), false; }
  bool operator()(act::SetPriorityDraft& a) { return set_priority_draft(b, std::move(a.text)), false; }
  bool operator()(act::CancelPriorityCompose&) { return cancel_priority_compose(b), false; }
  bool operator()(act::SendPriority&) { return send_priority(b), false; }
  bool operator()(act::AcknowledgePriority& a) { return acknowledge_priority(b, a.message_index), false; }
  bool operator()(act::SendChannelPriority& a) { return send_channel_priority(b, std::move(a.text)), false; }
  bool operator()(act::SetParticipantBlock& a) { return set_participant_block(b, a), false; }
  // Everything else goes straight to its interface event.
  template <class A>
  bool operator()(A&) {
    // Overload resolution prefers the exact overloads above, so this catches only actions without
    // one. A new action type that lacks an overload still compiles and gets nothing but its
    // interface event.
    return true;
  }
};

}  // namespace

void report_user_error(LastError code) {
  if (code == LastError::None) return;
  auto c = code_of(code);
  // A code beyond the table is dropped silently, so a new LastError needs its row here before it
  // can be reported.
  if (c >= std::size(kUserErrors)) return;
  const auto& row = kUserErrors[c];
  auto span = fe::span_enter(fe::FailureStage::user_action_result);
  fe::record_outcome(row.cls, row.reason, row.outcome, std::nullopt);
  fe::span_exit(span);
}

void set_last_error(TalvirBridge& b, LastError code) { state::set_last_error(b.status, code); }

// Returns a copy and releases the lock at once, so callers can go on to functions that lock the
// interface state again. The copy may be out of date by the time it is used.
state::UiState read_ui(TalvirBridge& b) { return *b.ui.lock(); }

void apply_ui_event(TalvirBridge& b, const state::UiEvent& event) {
  // Held from reading the old state to storing the new one, so two events cannot overwrite each
  // other's result.
  auto ui = b.ui.lock();
  *ui = state::reduce_ui_state(std::move(*ui), event);
}

void ring_wake(TalvirBridge& b) { b.wake_channel->ring(); }

void wake_refresh(TalvirBridge& b) {
  b.wake.refresh();
  ring_wake(b);
}

// Looks at the screen as it is now, so dispatch_action calls it after the action has been applied;
// a dialog stays open only on the two chat screens.
void close_dialog_unless_chat_screen(TalvirBridge& b) {
  Screen s = read_ui(b).screen;
  if (s != Screen::Chat && s != Screen::ChannelChat) state::close_dialog(b.dialog);
}

// The Router receives the action by reference and may move strings and lists out of it. That is
// harmless only because the overloads that move answer false; one that answers true must leave the
// action whole, as the event is built from it afterwards.
void apply_action(TalvirBridge& b, BridgeAction action) {
  // Cleared before the handler runs, so a notice the handler sets outlasts this call.
  state::set_offline_notice(b.status, OfflineNotice::None);
  bool follow = std::visit(Router{b}, action);
  if (!follow) return;
  auto event = state::ui_event_for_action(action);
  if (event) apply_ui_event(b, *event);
}

void dispatch_action(TalvirBridge& b, BridgeAction action) {
  auto start = std::chrono::steady_clock::now();
  const bool background = std::holds_alternative<act::PollPendingInvites>(action);
  const bool consent_action = std::holds_alternative<act::ToggleConsent>(action);
  // Taken, like the two flags above, before the action is moved into apply_action and can no
  // longer be inspected.
  const uint8_t k = action_k(action);
  fe::SpanGuard trace = fe::trace_begin(background ? fe::FailureStage::background_tick : fe::FailureStage::bridge_dispatch);
  if (!background) fe::report_action(action_label_index(k));
  apply_action(b, std::move(action));
  close_dialog_unless_chat_screen(b);
  (void)run_persist_cycle(b);
  // The snapshot is written only while the bridge is running; the persist cycle above runs either
  // way.
  if (b.running.load()) (void)persist_snapshot_locked(b);
  ring_wake(b);
  if (consent_action) {
    // Read back from the state after the toggle has been reduced, so the reporter follows the
    // value that was actually stored.
    bool given = read_ui(b).consent_given;
    if (auto reporter = fe::reporter_get()) reporter->set_enabled(given);
  }
  // Success is recorded only when no result was reported during this dispatch, which keeps an
  // action that ended in report_user_error from also counting as ok. Background polls record no
  // result here.
  if (!background && !fe::user_result_reported()) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    auto span = fe::span_enter(fe::FailureStage::user_action_result);
    fe::record_outcome(fe::FailureClass::ok, fe::FailureReason::none, std::nullopt, static_cast<uint64_t>(ms));
    fe::span_exit(span);
  }
  fe::span_exit(trace);
}

ScreenProtectionState screen_protection_state(TalvirBridge&) {
  return ScreenProtectionState{false, "desktop-linux-unavailable"};
}

bool nickname_valid(std::string_view candidate) {
  return state::validate_display_name(candidate).ok();
}

// Tags must match exactly, so "en-US" is ignored and the language stays. A match goes through
// dispatch_action and so gets the same persist cycle as a tap.
void i18n_set_locale(TalvirBridge& b, std::string_view tag) {
  static constexpr std::string_view kTags[] = {"en", "ru", "pl", "ja", "be", "es"};
  for (auto t : kTags)
    if (tag == t) return dispatch_action(b, act::SelectLanguage{std::string(tag)});
}

std::string i18n_current_locale() {
  return std::string(i18n::locale_tag(i18n::current_locale()));
}

// Answers true when the caller must stop, and has then already reported the error and shown the
// no-network state; callers simply return.
bool require_online(TalvirBridge& b) {
  if (b.conn.status(b.clock().mono()) == ConnectionState::kOnline) return false;
  report_user_error(LastError::NetworkUnavailable);
  apply_ui_event(b, state::ui::ShowNoNetwork{});
  return true;
}

// The function captures its own copy of the relay clock object rather than the bridge reference,
// and asks it for the time on each call.
mls::MlsClock relay_clock_now(TalvirBridge& b) {
  auto clock = b.net_auth.relay_clock();
  return std::make_shared<const std::function<uint64_t()>>([clock] { return clock.now_unix(); });
}

// Makes at most one relay probe per call. Being online ends the tick early only when there are
// entities; with an empty registry, probing goes on whenever it is due.
void connection_tick(TalvirBridge& b) {
  auto now = b.clock().mono();
  bool has_entities = !b.registry.entities.lock()->empty();
  if (has_entities && b.conn.status(now) == ConnectionState::kOnline) return;
  if (!b.conn.probe_due(now)) return;
  if (!b.conn.begin_probe()) return;
  auto base = b.net_auth.relay_base_url();
  if (!base) {
    // Once begin_probe has succeeded the attempt needs an outcome, so a missing relay address is
    // entered as a failed probe.
    b.conn.probe_failed(b.clock().mono(), random_jitter());
    return;
  }
  auto outcome = net::probe_relay(*base);
  // The probe may have taken a while, so the time is read again; otherwise the next attempt would
  // be counted from before the request.
  now = b.clock().mono();
  switch (outcome.kind) {
    case net::ProbeKind::Reachable:
      if (b.conn.probe_succeeded(now)) ring_wake(b);
      break;
    case net::ProbeKind::Unreachable:
      b.conn.probe_failed(now, random_jitter());
      break;
    case net::ProbeKind::RetryAfter:
      b.conn.retry_after(now, outcome.retry_after_secs, random_jitter());
      break;
  }
}

namespace {
// The dialog on the chat screen, read now that the user can see it.
void read_dialog_in_view(TalvirBridge& b) {
  // A dialog hidden from the user stays unread. Resuming the connection or bringing the window
  // back into view runs this check again.
  if (!b.window_in_view.load() || b.conn.is_suspended()) return;
  Screen s = read_ui(b).screen;
  if (s != Screen::Chat && s != Screen::ChannelChat) return;
  if (auto d = state::open_dialog(b.dialog)) mark_dialog_read(b, d->slot);
}
}  // namespace

void connection_resume(TalvirBridge& b) {
  // Must come before the read, which gives up while the connection is suspended.
  b.conn.resume(b.clock().mono());
  read_dialog_in_view(b);
}

void set_window_in_view(TalvirBridge& b, bool in_view) {
  // The exchange stores the new value and yields the old one, so only the change from hidden to
  // visible goes on; repeated true calls do nothing more.
  if (b.window_in_view.exchange(in_view) || !in_view) return;
  read_dialog_in_view(b);
}

void connection_suspend(TalvirBridge& b) { b.conn.suspend(); }

void set_relay_server_url(TalvirBridge& b, std::string_view url) {
  // A refused address sets the error and leaves the previous relay address in use, without waking
  // anything.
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

bool has_pending_outgoing(TalvirBridge& b) { return state::pending_has_work(b.pending); }

std::unique_ptr<mls::MlsEngine> in_memory_engine(const BridgeOptions& options) {
  return options.make_engine ? options.make_engine() : mls::open_ephemeral_engine();
}

BridgeRef new_bridge_state(const BridgeOptions& options) {
  i18n::init_locale(0);
  install_relay_failure_trace();
  auto b = std::make_shared<TalvirBridge>(options);
  auto engine = in_memory_engine(options);
  // The engine gets the relay clock before it is wrapped in the shared handle, so nobody can use
  // it through the bridge without one.
  engine->set_clock(relay_clock_now(*b));
  b->mls = std::make_shared<mls::MlsHandle>(std::move(engine));
  attach_chat_store(*b);
  b->wake.set_pending();
  // Comes last because the receiver works on the bridge: the engine, chat store and pending wake
  // are all in place by then. With start_threads off, no receiver is started here.
  if (options.start_threads) start_receiver(b, b->wake_channel);
  return b;
}

}  // namespace talvir::core
