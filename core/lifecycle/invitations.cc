// Creating groups and reserving channels, and the invitation codes an owner
// shows. A code's rendezvous mailbox can be derived by anyone who guesses the
// code (core/lifecycle/rendezvous.h), so every code's mailbox is revoked at
// the latest when its 600 s run out (queued when the code is made, kept in
// the snapshot across restarts, never moved later), and at once whenever the
// code is retired. Codes, their mailboxes' keys and join ids never go into
// logs, diagnostics or failure events.
#include <limits>
#include <set>

#include "core/bridge/bridge.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/display_name.h"
#include "core/lifecycle/handlers.h"
#include "core/lifecycle/rendezvous.h"

namespace talvir::core {
namespace {

inline constexpr uint8_t kMinGroupSize = 2;
inline constexpr uint8_t kMaxGroupSize = 200;

// Whole Unix seconds at which a code made now runs out; saturating.
uint64_t code_expiry_secs(TalvirBridge& b) {
  const uint64_t now = now_unix_secs(b);
  const uint64_t life = static_cast<uint64_t>(qr::kInviteLifetime.count());
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return now > max - life ? max : now + life;
}

// A fresh code for the entity, its mailbox's revocation due when the code
// runs out, and the code shown. Nothing when 1,024 codes are live.
void show_new_code(TalvirBridge& b, const GroupId& entity) {
  auto code = b.invite_codes.create_invite_code(entity);
  if (!code) return;
  b.net_auth.merge_revocation(lifecycle::build_mailbox_revocation(*code), code_expiry_secs(b));
  auto ui = b.ui.lock();
  ui->invite_code = *code;
  *ui = state::reduce_ui_state(std::move(*ui), state::ui::ShowInviteCode{});
}

state::UnixTime unix_now(TalvirBridge& b) {
  const int64_t ns = b.clock().wall_ns();
  if (ns < 0) return state::UnixTime{0, 0};
  return state::UnixTime{static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

}  // namespace

void revoke_invite_mailbox(TalvirBridge& b, std::string_view code) {
  auto rev = lifecycle::build_mailbox_revocation(code);
  // Sent here rather than on the next pump pass: each moment the mailbox
  // lives is a moment a guessed code could reach it. Only what does not get
  // through is queued due now; queued before the request, it would be sent a
  // second time by a pump pass running meanwhile. Until then the code's
  // revocation for when it runs out stays queued.
  b.net_auth.forget_token(rev.mailbox);
  auto base = b.net_auth.relay_base_url();
  if (base && b.conn.status(b.clock().mono()) == ConnectionState::kOnline && net::revoke_mailbox(*base, rev).ok()) {
    b.net_auth.remove_revocation(net::kRevokeMailbox, rev.mailbox);
    return;
  }
  b.net_auth.queue_revocation(rev);
}

void submit_create_group(TalvirBridge& b) {
  state::UiState form = read_ui(b);
  if (form.create_group_size < kMinGroupSize || form.create_group_size > kMaxGroupSize) return;
  GroupId gid(mls::random_id());
  ParticipantId self(mls::random_id());
  auto reply = b.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateGroup{gid, self}); });
  if (!std::holds_alternative<mls::GroupCreated>(reply)) return;
  state::local_device_set(b.local_device, gid, self);
  state::EntityRecord rec;
  if (!form.create_group_name.empty()) rec.name = form.create_group_name;
  rec.kind = state::EntityKind::Group;
  rec.my_role = state::EntityRole::Owner;
  rec.lifetime = form.create_group_lifetime;
  rec.size_limit = form.create_group_size;
  state::registry_insert(b.registry, gid, std::move(rec));
  b.wake.note_fresh(gid, b.clock().mono());
  wake_refresh(b);
  *b.active_entity.lock() = gid;
  if (auto exp = state::expiry_after(unix_now(b), form.create_group_lifetime))
    (*b.registry.expires_at.lock())[gid] = *exp;
  apply_ui_event(b, state::ui::ShowCreatedGroup{});
}

void submit_create_channel(TalvirBridge& b) {
  if (require_online(b)) return;
  auto origin = state::take_channel_origin(b.channel_birth);
  if (!origin) {
    if (auto d = state::open_dialog(b.dialog)) origin = d->group;
  }
  if (!origin) return;
  abandon_channel_birth(b, *origin);
  GroupId channel(mls::random_id());
  state::add_pending_channel(b.channel_birth, channel, *origin);
  show_new_code(b, channel);
}

void set_pending_channel_details(TalvirBridge& b, std::string invite_code, std::string channel_name,
                                 std::string initiator_nickname) {
  auto code = qr::validate_invite_code(std::move(invite_code));
  if (!code) return;
  std::optional<GroupId> channel;
  for (const auto& [live, entry] : b.invite_codes.live_invite_codes())
    if (live == *code) channel = entry.entity;
  if (!channel) return;
  std::optional<std::string> name;
  if (!state::is_blank(channel_name)) name = std::move(channel_name);
  auto nickname = state::validate_display_name(initiator_nickname);
  if (!nickname.ok()) {
    (void)state::store_pending_channel_details(b.channel_birth, *channel, std::move(name), std::nullopt);
    set_last_error(b, LastError::InvalidNickname);
    return;
  }
  if (state::store_pending_channel_details(b.channel_birth, *channel, std::move(name), std::move(nickname).value()))
    set_last_error(b, LastError::None);
}

void abandon_channel_birth(TalvirBridge& b, const GroupId& origin) {
  auto channels = state::pending_channels(b.channel_birth, origin);
  if (channels.empty()) return;
  const std::set<GroupId> mine(channels.begin(), channels.end());
  for (const auto& [code, entry] : b.invite_codes.live_invite_codes()) {
    if (!mine.count(entry.entity) || !b.invite_codes.has_invite_code(code)) continue;
    b.invite_codes.remove_invite_code(code);
    revoke_invite_mailbox(b, code);
  }
  for (const auto& c : channels) state::remove_pending_channel(b.channel_birth, c);
}

void prune_pending_channels(TalvirBridge& b) {
  std::set<GroupId> keep;
  for (const auto& [code, entry] : b.invite_codes.live_invite_codes()) keep.insert(entry.entity);
  state::drop_pending_channels(b.channel_birth, keep);
}

bool complete_channel_birth(TalvirBridge& b, const GroupId& channel, const state::PendingChannel& pending) {
  ParticipantId self(mls::random_id());
  auto reply = b.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateGroup{channel, self}); });
  if (!std::holds_alternative<mls::GroupCreated>(reply)) return false;
  state::local_device_set(b.local_device, channel, self);
  state::EntityRecord rec;
  rec.name = pending.channel_name;
  rec.kind = state::EntityKind::ChannelPlusOne;
  rec.my_role = state::EntityRole::Owner;
  rec.lifetime = Lifetime::Unlimited;
  rec.size_limit = 2;
  state::registry_insert(b.registry, channel, std::move(rec));
  b.wake.note_fresh(channel, b.clock().mono());
  wake_refresh(b);
  if (pending.initiator_nickname)
    (void)state::bump_own_nickname(*b.nicknames.lock(), channel, self, pending.initiator_nickname);
  state::channel_birth_insert(b.channel_birth, pending.origin, channel);
  return true;
}

void generate_group_invite(TalvirBridge& b) {
  auto active = *b.active_entity.lock();
  if (!active) return;
  if (auto rec = entity_record(b, *active); rec && rec->my_role != state::EntityRole::Owner) return;
  show_new_code(b, *active);
}

void save_invite(TalvirBridge& b) { apply_ui_event(b, state::ui::CloseAllOverlays{}); }

void retire_invite_code(TalvirBridge& b) {
  auto code = read_ui(b).invite_code;
  if (!code || !qr::validate_invite_code(*code) || !b.invite_codes.has_invite_code(*code)) return;
  b.invite_codes.remove_invite_code(*code);
  revoke_invite_mailbox(b, *code);
}

void retire_live_invite_codes(TalvirBridge& b) {
  auto live = b.invite_codes.live_invite_codes();
  if (live.empty()) return;
  for (const auto& [code, entry] : live) {
    b.invite_codes.remove_invite_code(code);
    revoke_invite_mailbox(b, code);
  }
  (void)persist_snapshot_locked(b);
}

void retire_entity_codes(TalvirBridge& b, const GroupId& entity) {
  for (const auto& code : b.invite_codes.remove_entity_codes(entity)) revoke_invite_mailbox(b, code);
}

}  // namespace talvir::core
