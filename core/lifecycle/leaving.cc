// Leaving a group, and the owner's commit of a member's request to leave.
// The leaver does not wait for the owner: its device drops the group at once
// and the proposal waits in the membership outbox until it is delivered.
#include <algorithm>

#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/shared.h"
#include "core/lifecycle/cascade.h"
#include "core/lifecycle/handlers.h"
#include "core/lifecycle/removal.h"

namespace talvir::core {

namespace {

// The groups of the "Membership" list, in registration order.
std::optional<GroupId> membership_at(TalvirBridge& b, uint32_t index) {
  return state::entity_at(b.registry, EntityList::Membership, index);
}

}  // namespace

void request_leave_group(TalvirBridge& b, uint32_t index) {
  auto group = membership_at(b, index);
  if (!group) return;
  state::set_leave_target(b.pending, *group);
  apply_ui_event(b, state::ui::AskLeaveGroup{});
}

void confirm_leave_group(TalvirBridge& b) {
  auto target = state::take_leave_target(b.pending);
  if (!target) return;
  const GroupId group = *target;
  state::set_termination_delivery_failed(b.status, false);
  auto own = state::local_device_pid(b.local_device, group);
  std::optional<std::string> own_mailbox;
  if (own) own_mailbox = lookup_member_mailbox(b, group, *own);
  if (own_mailbox) {
    auto proposal = b.mls->with([&](mls::MlsEngine& e) { return mls::leave_proposal(e, group); });
    if (proposal) {
      Bytes frame = messaging::encode_proposal_frame({group, std::move(*proposal)});
      const auto others = others_of(current_members(b, group), own);
      if (!others.empty()) {
        const auto mailboxes = member_mailboxes(b, group, others);
        post_then_queue_membership_frame(b, group, mailboxes, std::move(frame));
      }
    }
  }
  (void)b.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::DeleteGroup{group}); });
  if (own_mailbox) b.net_auth.forget_token(*own_mailbox);
  // A call in the group and the traffic records in flight end with it too:
  // nothing may be replayed into a group this device left.
  b.calls.queue_scope_destroyed(group, std::nullopt);
  (void)b.mls->with([&](mls::MlsEngine& e) { return e.purge_durable(group); });
  cascade_registry(b, group);
  if (state::registry_counts(b.registry).memberships > 0) {
    apply_ui_event(b, state::ui::CloseOverlay{});
    return;
  }
  apply_ui_event(b, state::ui::CloseAllOverlays{});
  if (!read_ui(b).menu_open) apply_ui_event(b, state::ui::GoHome{});
}

void commit_member_proposal(TalvirBridge& b, const GroupId& group, ByteView commit) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return;
  Bytes frame = messaging::encode_commit_frame({group, Bytes(commit.begin(), commit.end())});
  // The commit is applied already, so the leaver is no longer among them.
  const auto mailboxes = member_mailboxes(b, group, others_of(current_members(b, group), own));
  // Members that miss it would stay an epoch behind for good: what does not
  // get through waits for the pending pump.
  post_then_queue_membership_frame(b, group, mailboxes, std::move(frame));
}

}  // namespace talvir::core
