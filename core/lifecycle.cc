// Groups, membership and invitations of a client without a relay: a group is
// created with the user as its one member; whatever needs other members stops.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void submit_create_group(TalvirBridge& b) {
  state::UiState form = read_ui(b);
  GroupId gid(mls::random_id());
  ParticipantId self(mls::random_id());
  auto reply = b.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateGroup{gid, self}); });
  if (!std::holds_alternative<mls::GroupCreated>(reply)) {
    set_last_error(b, LastError::Internal);
    return;
  }
  state::EntityRecord rec;
  if (!form.create_group_name.empty()) rec.name = form.create_group_name;
  rec.kind = state::EntityKind::Group;
  rec.my_role = state::EntityRole::Owner;
  rec.lifetime = form.create_group_lifetime;
  rec.size_limit = form.create_group_size;
  state::local_device_set(b.local_device, gid, self);
  int64_t now_ms = b.clock().wall_ms();
  state::UnixTime now{static_cast<uint64_t>(now_ms / 1000), static_cast<uint32_t>((now_ms % 1000) * 1'000'000)};
  if (auto exp = state::expiry_after(now, rec.lifetime)) (*b.registry.expires_at.lock())[gid] = *exp;
  state::registry_insert(b.registry, gid, std::move(rec));
  *b.active_entity.lock() = gid;
  apply_ui_event(b, state::ui::ShowCreatedGroup{});
  wake_refresh(b);
}

void submit_create_channel(TalvirBridge& b) { (void)require_online(b); }
void set_pending_channel_details(TalvirBridge&, std::string, std::string, std::string) {}
void generate_group_invite(TalvirBridge& b) {
  auto active = *b.active_entity.lock();
  if (!active) return;
  {
    auto entities = b.registry.entities.lock();
    auto it = entities->find(*active);
    if (it != entities->end() && it->second.my_role != state::EntityRole::Owner) return;
  }
  auto code = b.invite_codes.create_invite_code(*active);
  if (!code) return;
  auto ui = b.ui.lock();
  ui->invite_code = *code;
  *ui = state::reduce_ui_state(std::move(*ui), state::ui::ShowInviteCode{});
}
void save_invite(TalvirBridge& b) { apply_ui_event(b, state::ui::CloseAllOverlays{}); }
void request_entity_removal(TalvirBridge&, EntityList, uint32_t) {}
void confirm_entity_removal(TalvirBridge&) {}
void request_remove_participant(TalvirBridge&, uint8_t) {}
void confirm_remove_participant(TalvirBridge& b) { apply_ui_event(b, state::ui::CloseAllOverlays{}); }
void request_leave_group(TalvirBridge&, uint32_t) {}
void confirm_leave_group(TalvirBridge&) {}
void redeem_invite_code(TalvirBridge& b, std::string, std::optional<std::string>) {
  set_last_error(b, LastError::NetworkUnavailable);
}
void poll_pending_invites(TalvirBridge&) {}
void set_participant_block(TalvirBridge&, const act::SetParticipantBlock&) {}
// STAND-INS until leaving and removal are built.
void cascade_ui(TalvirBridge&, const GroupId&, const std::vector<ParticipantId>&) {}
void cascade_terminated_entity(TalvirBridge&, const GroupId&) {}

}  // namespace talvir::core
