// Removing a participant from a group, and removing a whole group or channel:
// straight to every member when that works, else through the termination
// queue that the pending pump serves.
#include "core/lifecycle/removal.h"

#include <algorithm>

#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/shared.h"
#include "core/chat/sending.h"
#include "core/lifecycle/cascade.h"
#include "core/lifecycle/handlers.h"

namespace talvir::core {

namespace {

// One post with a fresh device token; a transport failure marks the relay
// unreachable, so the wake thread probes for its return.
bool post_once(TalvirBridge& b, const std::string& base, const std::string& mailbox, ByteView frame) {
  const PostOutcome outcome = post_frame(b, base, mailbox, frame);
  // Each outcome is reported, a success as well as a failure. Only Kind::Ok counts as delivered;
  // with any other kind the callers treat the mailbox as not reached.
  note_relay_outcome(b, outcome);
  return outcome.kind == PostOutcome::Kind::Ok;
}

void set_delivery_failed(TalvirBridge& b, bool failed) { state::set_termination_delivery_failed(b.status, failed); }

}  // namespace

// Keeps the order of the members and leaves out those whose mailbox is not known, so the result
// can be shorter than the input. The termination paths compare the two sizes to notice this.
std::vector<std::string> member_mailboxes(TalvirBridge& b, const GroupId& group,
                                          const std::vector<ParticipantId>& members) {
  std::vector<std::string> out;
  for (const auto& m : members)
    if (auto mailbox = lookup_member_mailbox(b, group, m)) out.push_back(std::move(*mailbox));
  return out;
}

// Returns the mailboxes the frame did not reach, so an empty result means nothing is left to
// deliver. One failed post does not stop the loop; the remaining mailboxes are still tried.
std::vector<std::string> post_frame_to_mailboxes(TalvirBridge& b, const std::vector<std::string>& mailboxes,
                                                 ByteView frame) {
  auto base = b.net_auth.relay_base_url();
  // Without a relay address nothing is tried and every mailbox counts as undelivered, which lets
  // the caller queue the whole list.
  if (!base) return mailboxes;
  std::vector<std::string> undelivered;
  for (const auto& mailbox : mailboxes)
    if (!post_once(b, *base, mailbox, frame)) undelivered.push_back(mailbox);
  return undelivered;
}

// Entries are appended, so several frames for one group wait side by side in the order they were
// queued. An empty list adds no entry and wakes nobody.
void queue_membership_frame(TalvirBridge& b, const GroupId& group, std::vector<std::string> undelivered, Bytes frame) {
  if (undelivered.empty()) return;
  b.registry.pending_membership_outbox.with([&](std::vector<state::PendingTermination>& q) {
    q.push_back(state::PendingTermination{group, std::move(undelivered), std::move(frame)});
  });
  // Rung after the entry is in the outbox, so whoever wakes finds it there.
  ring_wake(b);
}

void post_then_queue_membership_frame(TalvirBridge& b, const GroupId& group, const std::vector<std::string>& mailboxes,
                                      Bytes frame) {
  // The frame is only viewed here and moved into the queue on the next line; the two steps cannot
  // be swapped or merged into one call.
  auto undelivered = post_frame_to_mailboxes(b, mailboxes, frame);
  queue_membership_frame(b, group, std::move(undelivered), std::move(frame));
}

// Without an own id nobody is filtered out and the full list comes back.
std::vector<ParticipantId> others_of(const std::vector<ParticipantId>& members,
                                     const std::optional<ParticipantId>& own) {
  std::vector<ParticipantId> out;
  for (const auto& m : members)
    if (!own || m != *own) out.push_back(m);
  return out;
}

// ---- Removing a participant.

void request_remove_participant(TalvirBridge& b, uint8_t slot) {
  // Slot n stands for members[n - 1], so slot 3 is members[2]. Refusing 0 and 1 keeps the
  // subtraction from going negative and makes members[0] unreachable from here.
  if (slot <= 1) return;
  // The value is copied out and the temporary from lock() ends with this statement, so it is not
  // held during the calls below.
  auto active = *b.active_entity.lock();
  if (!active) return;
  const auto members = current_members(b, *active);
  // With three members, slots 2 and 3 pass; slot 4 gives 3 >= 3 and is ignored.
  if (static_cast<size_t>(slot - 1) >= members.size()) return;
  // The participant's id is stored, not the slot, so a member list that changes before the
  // confirmation cannot shift the choice to someone else.
  state::set_participant_removal(b.pending, *active, members[slot - 1]);
  apply_ui_event(b, state::ui::AskRemoveParticipant{});
}

void confirm_remove_participant(TalvirBridge& b) {
  auto target = state::participant_removal(b.pending);
  // Cleared before any check, so each request is used up by one confirmation, even one that
  // returns early or fails.
  state::clear_participant_removal(b.pending);
  if (!target) return;
  set_delivery_failed(b, false);
  const GroupId group = target->group;
  // Taken before the commit is applied, since the recipients and the UI cascade below both need
  // the list that still holds the removed member.
  const auto before = current_members(b, group);
  auto own = state::local_device_pid(b.local_device, group);
  // The list may have changed since the question was asked. A target already gone, or this device
  // itself, ends quietly with the failure flag left clear.
  if (!own || target->participant == *own ||
      std::find(before.begin(), before.end(), target->participant) == before.end())
    return;
  auto commit =
      b.mls->with([&](mls::MlsEngine& e) { return mls::remove_member_commit(e, group, target->participant); });
  if (!commit) {
    set_delivery_failed(b, true);
    return;
  }
  // The removed member's mailbox can no longer be looked up once the commit
  // is applied, so the recipients are named first.
  const auto recipients = member_mailboxes(b, group, others_of(before, own));
  // Applied here before anyone is told: peers never move to an epoch this
  // device did not reach.
  bool applied = b.mls->with([&](mls::MlsEngine& e) { return mls::apply_pending_commit(e, group); });
  if (!applied) {
    // The commit that could not be applied is dropped, and as no frame has been sent yet, no peer
    // has heard of it.
    b.mls->with([&](mls::MlsEngine& e) { e.clear_pending_commit(group); });
    set_delivery_failed(b, true);
    return;
  }
  Bytes frame = messaging::encode_commit_frame({group, std::move(*commit)});
  // The recipients still include the removed participant, as only the own id was filtered out. An
  // undelivered post is queued and does not raise the failure flag.
  post_then_queue_membership_frame(b, group, recipients, std::move(frame));
  state::clear_participant_removal(b.pending);
  cascade_ui(b, group, before);
  state::clear_participant_targets(b.pending);
  apply_ui_event(b, state::ui::CloseAllOverlays{});
}

// ---- Removing a group or channel.

void request_entity_removal(TalvirBridge& b, EntityList list, uint32_t index) {
  // Memberships are left through request_leave_group, which keeps a target of its own.
  if (list == EntityList::Membership) return;
  auto group = state::entity_at(b.registry, list, index);
  if (!group) return;
  state::set_removal_target(b.pending, list, *group);
  if (list == EntityList::Groups) {
    apply_ui_event(b, state::ui::AskRemoveGroup{});
    return;
  }
  // The role only picks the question. A missing record asks for removal, and
  // confirm_entity_removal accepts either overlay and then does the same work.
  auto rec = entity_record(b, *group);
  if (rec && rec->my_role == state::EntityRole::Member)
    apply_ui_event(b, state::ui::AskLeaveChannel{});
  else
    apply_ui_event(b, state::ui::AskRemoveChannel{});
}

namespace {

// Cascade means no member is left to tell; Queued means the termination still has to go through
// queue_termination.
enum class Road : uint8_t { Queued, Cascade };

// The channel's one other member told at once, or the queued road.
Road direct_to_channel_peer(TalvirBridge& b, const GroupId& group, const std::vector<ParticipantId>& others) {
  if (others.empty()) return Road::Cascade;
  // A channel with two others goes to queue_termination, which refuses it when the record is of
  // the channel kind.
  if (others.size() > 1) return Road::Queued;
  auto base = b.net_auth.relay_base_url();
  if (!base) return Road::Queued;
  auto mailbox = lookup_member_mailbox(b, group, others[0]);
  if (!mailbox) return Road::Queued;
  auto commit = b.mls->with([&](mls::MlsEngine& e) { return mls::terminate_member_commit(e, group, others[0]); });
  if (!commit) return Road::Queued;
  const Bytes frame = messaging::encode_commit_frame({group, std::move(*commit)});
  return post_once(b, *base, *mailbox, frame) ? Road::Cascade : Road::Queued;
}

Road direct_to_group(TalvirBridge& b, const GroupId& group, const std::vector<ParticipantId>& others) {
  if (others.empty()) return Road::Cascade;
  if (!b.net_auth.relay_base_url()) return Road::Queued;
  const auto mailboxes = member_mailboxes(b, group, others);
  // All or nothing: four others with three known mailboxes would leave one member untold, so no
  // direct post is made.
  if (mailboxes.size() != others.size()) return Road::Queued;
  auto commit = b.mls->with([&](mls::MlsEngine& e) { return mls::terminate_members_commit(e, group, others); });
  if (!commit) return Road::Queued;
  const Bytes frame = messaging::encode_commit_frame({group, std::move(*commit)});
  return post_frame_to_mailboxes(b, mailboxes, frame).empty() ? Road::Cascade : Road::Queued;
}

// False when the termination can be neither sent nor queued.
bool queue_termination(TalvirBridge& b, const GroupId& group, bool is_channel) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return false;
  const auto others = others_of(current_members(b, group), own);
  // Nobody has to be told, which counts as success with nothing queued.
  if (others.empty()) return true;
  if (is_channel && others.size() > 1) return false;
  auto mailboxes = member_mailboxes(b, group, others);
  if (mailboxes.size() != others.size()) return false;
  auto commit = b.mls->with([&](mls::MlsEngine& e) {
    return others.size() == 1 ? mls::terminate_member_commit(e, group, others[0])
                              : mls::terminate_members_commit(e, group, others);
  });
  if (!commit) return false;
  Bytes frame = messaging::encode_commit_frame({group, std::move(*commit)});
  b.registry.pending_termination.with([&](std::map<GroupId, state::PendingTermination>& m) {
    // Keyed by group, so a repeated request replaces the waiting entry, unlike the membership
    // outbox, which appends.
    m.insert_or_assign(group, state::PendingTermination{group, std::move(mailboxes), std::move(frame)});
  });
  ring_wake(b);
  return true;
}

}  // namespace

void confirm_entity_removal(TalvirBridge& b) {
  // Read without clearing, because a failure to queue below returns with the target still set and
  // the removal can then be confirmed again.
  auto target = state::removal_target(b.pending);
  if (!target) return;
  const state::Overlay overlay = read_ui(b).overlay;
  // The open overlay must match the list the target came from; otherwise the target is stale and
  // is dropped without removing anything.
  const bool fits = (target->list == EntityList::Groups && overlay == state::Overlay::RemoveGroupConfirm) ||
                    (target->list == EntityList::Channels && (overlay == state::Overlay::RemoveChannelConfirm ||
                                                              overlay == state::Overlay::LeaveChannelConfirm));
  if (!fits) {
    state::clear_removal_target(b.pending);
    return;
  }
  set_delivery_failed(b, false);
  const GroupId group = target->group;
  const bool channel = target->list == EntityList::Channels;
  auto own = state::local_device_pid(b.local_device, group);
  // Stays Queued when the own id is unknown; queue_termination then returns false and the failure
  // flag is set.
  Road road = Road::Queued;
  if (own) {
    const auto others = others_of(current_members(b, group), own);
    road = channel ? direct_to_channel_peer(b, group, others) : direct_to_group(b, group, others);
  }
  if (road == Road::Queued) {
    auto rec = entity_record(b, group);
    const bool held_as_channel = rec && rec->kind == state::EntityKind::ChannelPlusOne;
    if (!queue_termination(b, group, held_as_channel)) {
      set_delivery_failed(b, true);
      return;
    }
  }
  state::clear_removal_target(b.pending);
  if (!try_cascade_terminated_entity(b, group)) return;
  apply_ui_event(b, state::ui::ReturnToOverlay{});
  const auto counts = state::registry_counts(b.registry);
  // Only the list the entity came from is counted, after the cascade: removing the last channel
  // closes the overlay even if groups remain.
  if ((channel ? counts.channels : counts.groups) == 0)
    b.ui.with([](state::UiState& ui) {
      ui.overlay = state::Overlay::None;
      ui.previous_overlay.reset();
    });
}

}  // namespace talvir::core
