// The dispatch: each page action through its handler, the interface
// transition, persistence and a ring of the wake channel.
#include "core/routing/routing.h"

#include <chrono>

#include "core/bridge/bridge.h"
#include "core/bridge/call/registry.h"
#include "core/bridge/persist.h"
#include "core/chat/handlers.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/handlers.h"
#include "core/transfer/handlers.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace fe = failure_event;
using state::Overlay;
using state::Screen;

namespace {

// The window is focused and visible and its page is shown: what it draws is seen.
bool window_looked_at(const TalvirBridge& b) { return b.window_in_view.load() && !b.conn.is_suspended(); }

// An empty list leaves the interface as it was, so an open menu stays open too. Otherwise the
// overlay being covered is kept in previous_overlay, with None stored as nullopt: opening
// ChannelsList over GroupsList keeps GroupsList there, while opening it with nothing shown keeps
// nullopt.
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

  // require_online answers true when the action has to stop here, hence the negation: the
  // interface event follows only when it answers false.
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
    // The interface event is applied only after this overload returns, so the screen read here is
    // still the one being left. Leaving ChannelChat drops the active entity, while going back from
    // another screen keeps it, and CloseOverlay does not drop it here either.
    if (read_ui(b).screen == Screen::ChannelChat) *b.active_entity.lock() = std::nullopt;
    return true;
  }
  bool operator()(act::CloseOverlay&) {
    navigate_back(b);
    return true;
  }
  // The comma runs the handler and then yields false, so no interface event follows; a handler
  // called in this form has to make its own interface changes.
  bool operator()(act::SubmitCreateGroup&) { return submit_create_group(b), false; }
  bool operator()(act::SubmitCreateChannel&) { return submit_create_channel(b), false; }
  bool operator()(act::SetPendingChannelDetails& a) {
    set_pending_channel_details(b, std::move(a.invite_code), std::move(a.channel_name),
                                std::move(a.initiator_nickname));
    return false;
  }
  bool operator()(act::OpenGroupSettings&) { return open_group_settings(b), false; }
  bool operator()(act::SaveGroupSettings&) { return save_group_settings(b), false; }
  bool operator()(act::SetOwnAvatar& a) { return set_own_avatar(b, std::move(a.image)), false; }
  bool operator()(act::SetOwnNickname& a) { return set_own_nickname(b, a.list, a.index, std::move(a.nickname)), false; }
  bool operator()(act::GenerateGroupInvite&) { return generate_group_invite(b), false; }
  bool operator()(act::SaveInvite&) { return save_invite(b), false; }
  bool operator()(act::SelectEntityByIndex& a) { return select_entity_by_index(b, a.list, a.index), false; }
  bool operator()(act::OpenGroupsList&) {
    return open_list_overlay(b, state::registry_counts(b.registry).groups, Overlay::GroupsList), false;
  }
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
  // The answer is inverted: true from long_tap_participant means the tap is finished, as for slot
  // 0, and false lets the interface event of this action follow.
  bool operator()(act::LongTapParticipant& a) { return !long_tap_participant(b, a.slot_index); }
  bool operator()(act::TapParticipant& a) { return tap_participant(b, a.slot_index), false; }
  bool operator()(act::LongTapSelfSlot& a) { return long_tap_self_slot(b, a.slot_index, a.zone), false; }
  bool operator()(act::RequestRemoveParticipant& a) { return request_remove_participant(b, a.slot_index), false; }
  bool operator()(act::ConfirmRemoveParticipant&) { return confirm_remove_participant(b), false; }
  bool operator()(act::RequestLeaveGroup& a) { return request_leave_group(b, a.index), false; }
  bool operator()(act::ConfirmLeaveGroup&) { return confirm_leave_group(b), false; }
  bool operator()(act::SubmitJoinByCode& a) { return redeem_invite_code(b, std::move(a.code), std::nullopt), false; }
  bool operator()(act::SubmitJoinByCodeNamed& a) {
    return redeem_invite_code(b, std::move(a.code), std::move(a.nickname)), false;
  }
  bool operator()(act::PollPendingInvites&) { return poll_pending_invites(b), false; }
  bool operator()(act::SendFile& a) {
    return handle_send_file(b, a.peer_slot_index, std::move(a.path), std::move(a.display_name), a.priority), false;
  }
  bool operator()(act::SendFiles& a) {
    return handle_send_files(b, a.peer_slot_index, std::move(a.files), a.priority), false;
  }
  bool operator()(act::SendPriorityFile& a) {
    return send_priority_file(b, std::move(a.path), std::move(a.display_name)), false;
  }
  bool operator()(act::SendPriorityFiles& a) { return send_priority_files(b, std::move(a.files)), false; }
  bool operator()(act::SaveAttachment& a) {
    return handle_save_attachment(b, a.peer_slot_index, std::move(a.attachment_id), std::move(a.target_path)), false;
  }
  bool operator()(act::CancelAttachment& a) {
    return handle_cancel_attachment(b, a.peer_slot_index, std::move(a.attachment_id)), false;
  }
  bool operator()(act::RequestAttachmentAgain& a) {
    return handle_request_attachment_again(b, a.peer_slot_index, std::move(a.attachment_id)), false;
  }
  bool operator()(act::SendMessage& a) { return send_message(b, a.peer_slot_index, std::move(a.text)), false; }
  bool operator()(act::VoiceCall&) { return tap_voice_call(b), false; }
  bool operator()(act::CallOverlayAction& a) {
    if (b.calls_enabled.load()) b.calls.queue_call_event(call::OverlayAction{a.action});
    return false;
  }
  // The page marks the dialog read as its view is drawn, which may be behind
  // another window (a slow first draw, a reload): then the window's return
  // reads it, and what arrives meanwhile stays announced.
  bool operator()(act::MarkDialogRead& a) {
    if (window_looked_at(b)) mark_dialog_read(b, a.peer_slot_index);
    return false;
  }
  bool operator()(act::SetDialogDraft& a) { return set_dialog_draft(b, std::move(a.text)), false; }
  // Both halves run: the selection is noted first, then the interface event follows. The index is
  // only read, so the action is still whole when the event is built from it.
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
    // An overload naming the action type exactly is preferred to this template. An action type
    // that gets no overload of its own therefore still compiles and lands here, with no handler
    // run.
    return true;
  }
};

}  // namespace

// The action is taken by value because handlers move strings and file lists out of it. Every
// overload that moves something answers false, so ui_event_for_action sees only actions that are
// still intact; an overload that moves and answers true would break this.
void apply_action(TalvirBridge& b, BridgeAction action) {
  // Cleared before routing, so a notice set by a handler during this action survives it.
  state::set_offline_notice(b.status, OfflineNotice::None);
  bool follow = std::visit(Router{b}, action);
  if (!follow) return;
  auto event = state::ui_event_for_action(action);
  if (event) apply_ui_event(b, *event);
}

// Runs one action from start to end: handler and transition, the check on the open dialog,
// persistence, then the wake ring. The ring comes after the state has settled and the persistence
// steps have run, so whoever it wakes finds the outcome of the action.
void dispatch_action(TalvirBridge& b, BridgeAction action) {
  const MonoTime start = b.clock().mono();
  // The kind of action is read up front because the action is moved into apply_action below and
  // can't be inspected afterwards.
  const bool background = std::holds_alternative<act::PollPendingInvites>(action);
  const bool consent_action = std::holds_alternative<act::ToggleConsent>(action);
  const uint8_t k = action_k(action);
  fe::SpanGuard trace =
      fe::trace_begin(background ? fe::FailureStage::background_tick : fe::FailureStage::bridge_dispatch);
  // Polls are kept apart from user actions: they are traced as background_tick and get neither an
  // action label nor a timed result here.
  if (!background) fe::report_action(action_label_index(k));
  apply_action(b, std::move(action));
  // Runs after the transition, since the screen the action led to decides whether the dialog may
  // stay open.
  close_dialog_unless_chat_screen(b);
  (void)run_persist_cycle(b);
  if (b.running.load()) (void)persist_snapshot_locked(b);
  ring_wake(b);
  if (consent_action) {
    // Read back from the interface state after the transition, so the reporter follows the value
    // actually reached and not one assumed from the toggle.
    bool given = read_ui(b).consent_given;
    if (auto reporter = fe::reporter_get()) reporter->set_enabled(given);
  }
  // A user action for which no result has been reported yet is recorded as ok with its duration.
  // The cast to milliseconds truncates, so 2.9 ms is recorded as 2.
  if (!background && !fe::user_result_reported()) {
    auto elapsed = b.clock().mono() - start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    auto span = fe::span_enter(fe::FailureStage::user_action_result);
    fe::record_outcome(fe::FailureClass::ok, fe::FailureReason::none, std::nullopt, static_cast<uint64_t>(ms));
    fe::span_exit(span);
  }
  fe::span_exit(trace);
}

void i18n_set_locale(TalvirBridge& b, std::string_view tag) {
  static constexpr std::string_view kTags[] = {"en", "ru", "pl", "ja", "be", "es"};
  // The match is exact and case-sensitive: "pl" switches the language, while "PL" or "pl-PL" match
  // nothing and change nothing.
  for (auto t : kTags)
    if (tag == t) return dispatch_action(b, act::SelectLanguage{std::string(tag)});
}

namespace {
// The dialog on the chat screen, read now that the user can see it.
void read_dialog_in_view(TalvirBridge& b) {
  if (!window_looked_at(b)) return;
  Screen s = read_ui(b).screen;
  if (s != Screen::Chat && s != Screen::ChannelChat) return;
  if (auto d = state::open_dialog(b.dialog)) mark_dialog_read(b, d->slot);
}
}  // namespace

void connection_resume(TalvirBridge& b) {
  // Resuming comes first: window_looked_at answers false while the connection is suspended, so
  // trying to read the dialog before this would do nothing.
  b.conn.resume(b.clock().mono());
  read_dialog_in_view(b);
}

void set_window_in_view(TalvirBridge& b, bool in_view) {
  // exchange stores the new value and returns the old one, so the dialog is read only on the
  // change from out of view to in view. Repeating true or setting false just stores the value.
  if (b.window_in_view.exchange(in_view) || !in_view) return;
  read_dialog_in_view(b);
}

}  // namespace talvir::core
