// Joining by invitation code, and the owner's side that admits joiners.
//
// The joiner posts its request to the code's rendezvous mailbox and waits on
// a reply mailbox of its own, made by a join identity derived from the code;
// the owner's admission pass reads the request, spends the code, adds the
// joiner and answers. The rendezvous mailbox takes posts from anyone who
// knows the code, so a request is decoded strictly and its reply name must be
// a relay mailbox name before anything is done with it; the engine checks the
// key package before it adds anyone. The welcome envelope carries the
// entity's name, kind and size outside MLS, readable by the relay: peers rely
// on that layout, so it stays. Codes, join ids and tokens never reach logs.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/secret_bytes.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/meta_records.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/parcel_client.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/queries.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/display_name.h"
#include "core/chat/handlers.h"
#include "core/chat/meta_exchange.h"
#include "core/lifecycle/handlers.h"
#include "core/lifecycle/joining.h"
#include "core/lifecycle/rendezvous.h"
#include "mls/protocol_engine.h"

namespace talvir::core {
namespace {

using messaging::MembershipHint;

void wipe_token(std::string& t) { secure_wipe(t.data(), t.capacity()); }

// Owns a Bearer token and wipes it when dropped.
struct Token {
  std::string value;
  Token() = default;
  explicit Token(std::string v) : value(std::move(v)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { wipe_token(value); }
};

// Resets a claimed flag on every way out.
struct FlagRelease {
  std::atomic<bool>& flag;
  ~FlagRelease() { flag.store(false, std::memory_order_release); }
};

mls::JoinId join_id_of(std::string_view code) {
  auto digest = lifecycle::join_participant_digest(code);
  mls::JoinId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  secure_wipe(digest.data(), digest.size());
  return id;
}

net::MailboxProof net_proof(mls::MailboxProof p) {
  return net::MailboxProof{std::move(p.mailbox), std::move(p.public_key), std::move(p.signature), p.stamp};
}

void mark_online(TalvirBridge& b) { (void)b.conn.mark_online(b.clock().mono()); }

// The reply mailbox is revoked and the join identity deleted; the revocation
// is queued only once the identity is really gone.
void give_up_join_identity(TalvirBridge& b, const mls::JoinId& join) {
  auto rev = build_join_mailbox_revocation(*b.mls, join);
  const bool purged = b.mls->with([&](mls::MlsEngine& e) { return mls::purge_join_identity(e, join); });
  if (purged && rev) b.net_auth.queue_revocation(*rev);
}

// The first participant row of the active entity that is not the user: the
// one the channel's chat is with, as navigation opens it too.
void open_channel_dialog(TalvirBridge& b, const GroupId& entity) {
  for (const auto& r : participants_of_active_entity(b)) {
    if (r.is_self || !r.is_occupied) continue;
    state::set_open_dialog(b.dialog, entity, r.slot_index);
    return;
  }
}

void enter_screen(TalvirBridge& b, state::Screen target) {
  auto ui = b.ui.lock();
  ui->previous_screen = ui->screen;
  ui->screen = target;
  ui->menu_open = false;
  ui->overlay = state::Overlay::None;
  ui->previous_overlay = std::nullopt;
}

// The entity the user already belongs to, shown as navigation shows it.
LastError open_joined_entity(TalvirBridge& b, const GroupId& entity) {
  if (!state::local_device_pid(b.local_device, entity)) return LastError::InviteNotFound;
  auto rec = entity_record(b, entity);
  if (!rec) return LastError::Internal;
  const bool channel = rec->kind == state::EntityKind::ChannelPlusOne;
  *b.active_entity.lock() = entity;
  if (channel) open_channel_dialog(b, entity);
  enter_screen(b, channel                                    ? state::Screen::ChannelChat
                  : rec->my_role == state::EntityRole::Owner ? state::Screen::GroupFeedOwner
                                                             : state::Screen::GroupFeedMember);
  return LastError::None;
}

// What the reply mailbox handed out is acknowledged once the state it made
// is persisted (the receiver's next pass sends queued acknowledgements after
// its persist cycle). That mailbox is also the newcomer's own in the group:
// an answer left leased would be named by the wake service as news until its
// lease ran out, and every read of it would come back empty.
void acknowledge_answer(TalvirBridge& b, const std::string& base, const std::string& token,
                        const net::InboxFetch& answer) {
  GroupId entity;
  if (answer.body.size() > entity.bytes().size()) {
    if (auto id = GroupId::from_bytes(ByteView(answer.body).subspan(1, entity.bytes().size()))) entity = *id;
  }
  state::queue_ack(
      b.pending,
      state::InboxAck{base, SecretBytes(ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size())),
                      answer.body, answer.ack, entity, std::nullopt, std::nullopt});
  ring_wake(b);
}

// The answer read from the reply mailbox, turned into local state, and
// acknowledged whatever it gave.
LastError take_answer(TalvirBridge& b, const std::string& base, const std::string& token, const net::InboxFetch& answer,
                      const std::optional<std::string>& nickname, const mls::JoinId& join);

LastError join_from_welcome(TalvirBridge& b, const messaging::WelcomeEnvelope& env,
                            const std::optional<std::string>& nickname, const mls::JoinId& join) {
  auto joined = b.mls->with([&](mls::MlsEngine& e) {
    return e.run_command(mls::JoinGroup{env.welcome, env.group, join});
  });
  if (!std::holds_alternative<mls::GroupJoined>(joined)) return LastError::Internal;
  const ParticipantId self(join);
  state::local_device_set(b.local_device, env.group, self);
  state::EntityRecord rec;
  rec.name = env.name;
  rec.kind = env.is_channel_plus_one() ? state::EntityKind::ChannelPlusOne : state::EntityKind::Group;
  rec.my_role = state::EntityRole::Member;
  rec.status = 0;
  rec.lifetime = Lifetime::Unlimited;
  rec.size_limit = env.size_limit;
  state::registry_insert(b.registry, env.group, std::move(rec));
  b.wake.note_fresh(env.group, b.clock().mono());
  wake_refresh(b);
  *b.active_entity.lock() = env.group;
  if (env.is_channel_plus_one()) open_channel_dialog(b, env.group);
  if (nickname) (void)state::bump_own_nickname(*b.nicknames.lock(), env.group, self, nickname);
  const auto others = other_members(b, env.group);
  (void)send_meta_record(b, env.group, messaging::encode_meta_request(messaging::MetaType::Nickname), others);
  announce_own_nickname(b, env.group);
  (void)send_meta_record(b, env.group, messaging::encode_meta_request(messaging::MetaType::Avatar), others);
  announce_own_avatar(b, env.group);
  enter_screen(b, env.is_channel_plus_one() ? state::Screen::ChannelChat : state::Screen::GroupFeedMember);
  return LastError::None;
}

// The inviter answers from its next polling pass, which may come well after
// the relay has answered a read: a relay that does not hold an empty read,
// or one that fails for a moment, must not end the wait early, or the user
// asks again with a new code and the inviter fills a second slot with this
// device. So reads go on until the joiner's own deadline, at most one a
// pause apart.
LastError await_answer(TalvirBridge& b, const std::string& base, const std::string& token,
                       const std::optional<std::string>& nickname, const mls::JoinId& join) {
  constexpr std::chrono::milliseconds kReadPause{500};
  constexpr std::chrono::milliseconds kReadGuard{35'000};
  const Clock& clock = b.clock();
  const MonoTime deadline = clock.mono() + b.join_answer_wait;
  bool answered_empty = false;
  for (;;) {
    const MonoTime started = clock.mono();
    if (started >= deadline || !b.running.load() || b.ending.requested()) break;
    // What is left of the wait also bounds the read, a socket's limit in real
    // time: the two agree on the system clock. On a clock that stands still
    // while the read is under way (a test's), that limit would be real time
    // the wait never spends: a thread held up for it loses an answer already
    // handed out, which the relay then keeps from every read for its lease.
    // There the hold ends when the clock is moved, and the limit only guards
    // against a hang.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - started);
    if (&clock != &SystemClock::instance()) left = kReadGuard;
    net::InboxFetch answer = net::fetch_inbox_held(nullptr, base, token, left);
    if (answer.kind == net::InboxFetchKind::Items) {
      mark_online(b);
      return take_answer(b, base, token, answer, nickname, join);
    }
    if (answer.kind == net::InboxFetchKind::Empty) {
      mark_online(b);
      answered_empty = true;
    } else if (clock.mono() >= deadline) {
      answered_empty = true;  // cut by our own deadline, not refused
    }
    const auto pause =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(started + kReadPause, deadline) - clock.mono());
    if (pause.count() > 0) b.ending.wait_for(pause, clock);
  }
  return answered_empty ? LastError::InviteNotConfirmed : LastError::NetworkUnavailable;
}

LastError take_answer(TalvirBridge& b, const std::string& base, const std::string& token, const net::InboxFetch& answer,
                      const std::optional<std::string>& nickname, const mls::JoinId& join) {
  const LastError outcome = complete_join(b, answer.body, nickname, join);
  acknowledge_answer(b, base, token, answer);
  return outcome;
}

// One attempt past the local checks; what it ends in.
LastError attempt_join(TalvirBridge& b, const std::string& code, const std::optional<std::string>& nickname,
                       const mls::JoinId& join) {
  auto base = b.net_auth.relay_base_url();
  if (!base) return LastError::NetworkUnavailable;
  auto made =
      b.mls->with([&](mls::MlsEngine& e) { return mls::join_mailbox_proof(e, join, b.net_auth.server_now_unix()); });
  if (!made) return LastError::Internal;
  net::MailboxProof reply = net_proof(std::move(*made));
  if (!is_mailbox_name(reply.mailbox)) return LastError::Internal;
  state::set_pending_join(b.join, reply.mailbox);
  const std::string rendezvous = lifecycle::rendezvous_mailbox_name(lifecycle::rendezvous_public_key(code));

  auto posting_reply = net::fetch_mailbox_token(b.net_auth, *base, nullptr);
  if (!posting_reply.ok()) return LastError::NetworkUnavailable;
  Token posting(std::move(posting_reply.value().token));
  auto reading_reply = net::fetch_mailbox_token(b.net_auth, *base, &reply);
  if (!reading_reply.ok()) return LastError::NetworkUnavailable;
  Token reading(std::move(reading_reply.value().token));

  // An answer to an earlier attempt with this code may be waiting already.
  net::InboxFetch early = net::fetch_inbox_now(*base, reading.value);
  if (early.kind == net::InboxFetchKind::Items) {
    mark_online(b);
    return take_answer(b, *base, reading.value, early, nickname, join);
  }

  auto kp = b.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateKeyPackage{join}); });
  auto* package = std::get_if<mls::KeyPackageMade>(&kp);
  if (!package) return LastError::Internal;

  messaging::JoinRequest request;
  request.reply_mailbox = reply.mailbox;
  for (const auto& [group, pid] : state::local_device_entries(b.local_device))
    request.hints.push_back(lifecycle::invite_membership_hint(code, pid));
  std::sort(request.hints.begin(), request.hints.end());
  request.hints.erase(std::unique(request.hints.begin(), request.hints.end()), request.hints.end());
  request.key_package = std::move(package->key_package);
  auto posted = net::post_outbox(*base, posting.value, rendezvous, messaging::encode_join_request(request));
  if (!posted.ok())
    return posted.error().kind == net::RelayErrorKind::Gone ? LastError::InviteNotFound : LastError::NetworkUnavailable;

  return await_answer(b, *base, reading.value, nickname, join);
}

// ---- admission

// The device that joins with a code takes the code's join id as its id in
// the entity: a member under that id is that device, admitted before.
bool code_joiner_is_member(std::string_view code, const std::vector<ParticipantId>& members) {
  const ParticipantId joiner(join_id_of(code));
  return std::find(members.begin(), members.end(), joiner) != members.end();
}

// Whoever knows a rendezvous mailbox's name, the relay first of all, can post
// to it, and a request read from one code's mailbox can be posted unchanged
// to another's. Only a joiner who typed the code can sign as its join id, so
// the key package must name exactly that id.
bool key_package_bound_to_code(const std::string& code, ByteView key_package) {
  auto named = mls::key_package_participant(key_package);
  return named && named->bytes() == join_id_of(code);
}

std::optional<std::string> posting_token(TalvirBridge& b, const std::string& base) {
  net::FetchContext ctx;
  ctx.base_url = base;
  auto t = b.net_auth.relay_token(net::NetAuth::token_key(base, nullptr), ctx);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

void queue_admission_frame(TalvirBridge& b, const GroupId& entity, std::vector<std::string> recipients, Bytes frame) {
  if (recipients.empty()) return;
  state::lock_membership_outbox(b.registry)
      ->push_back(state::PendingTermination{entity, std::move(recipients), std::move(frame)});
}

// The welcome envelope, whose layout peers rely on, has no lifetime: a
// newcomer learns it, and when the owner's lifetime began, from the group's
// settings frame. None when the frame would tell nothing (an unlimited group
// never saved), or for a channel.
std::optional<Bytes> newcomer_settings(TalvirBridge& b, const GroupId& entity) {
  auto rec = entity_record(b, entity);
  if (!rec || rec->kind != state::EntityKind::Group) return std::nullopt;
  const state::MetaLww stamp = b.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) {
    auto it = m.find(entity);
    return it == m.end() ? state::MetaLww{} : it->second;
  });
  if (stamp.version == 0 && !lifetime_secs(rec->lifetime)) return std::nullopt;
  return group_settings_frame(b, entity, *rec, stamp);
}

// A reply mailbox that refuses the welcome for good (gone, or refusing the
// frame) belongs to a joiner that will never read it.
// An admission frame goes under the same token rule as messages: a token the
// relay dropped is renewed once, so that one expired token does not leave the
// joiner without its welcome or the members on an older epoch.
Result<void, net::RelayError> post_admission_frame(TalvirBridge& b, const std::string& base, const std::string& box,
                                                   ByteView frame) {
  return net::request_with_reauth(b.net_auth, base,
                                  [&](std::string_view token) { return net::post_outbox(base, token, box, frame); });
}

bool reply_refused(const net::RelayError& e) {
  return e.kind == net::RelayErrorKind::Gone || e.kind == net::RelayErrorKind::Rejected;
}

// The member just added cannot be reached: it is removed again at once, so
// that no slot stays taken by a device that has no group. The removal's
// commit frame; none when the engine does not make it, and the member then
// stays as any unanswered one does.
std::optional<Bytes> withdraw_joiner(TalvirBridge& b, const admission::Admitted& a) {
  return b.mls->with([&](mls::MlsEngine& e) -> std::optional<Bytes> {
    std::optional<ParticipantId> joiner;
    for (const auto& m : e.group_members(a.entity))
      if (std::find(a.members_before.begin(), a.members_before.end(), m) == a.members_before.end()) joiner = m;
    if (!joiner) return std::nullopt;
    auto commit = mls::remove_member_commit(e, a.entity, *joiner);
    if (!commit) return std::nullopt;
    if (!mls::apply_pending_commit(e, a.entity)) {
      e.clear_pending_commit(a.entity);
      return std::nullopt;
    }
    return messaging::encode_commit_frame(messaging::CommitFrame{a.entity, std::move(*commit)});
  });
}

// The members who were there follow both commits, in their order: a member
// the first one missed gets the second from the membership outbox after it.
void tell_of_withdrawn_joiner(TalvirBridge& b, const std::string& base, const GroupId& entity,
                              std::vector<std::string> boxes, Bytes added, Bytes removed) {
  std::vector<std::string> missed_added, missed_removed;
  for (auto& box : boxes) {
    if (!post_admission_frame(b, base, box, added).ok())
      missed_added.push_back(box);
    else if (!post_admission_frame(b, base, box, removed).ok())
      missed_removed.push_back(box);
  }
  missed_removed.insert(missed_removed.end(), missed_added.begin(), missed_added.end());
  queue_admission_frame(b, entity, std::move(missed_added), std::move(added));
  queue_admission_frame(b, entity, std::move(missed_removed), std::move(removed));
}

// The welcome to the joiner and the commit to the members who were there.
// Whatever is not delivered now waits in the membership outbox, which the
// pending pump sends: without it a refused token would leave the members on
// an older epoch than the owner for good.
void answer_admission(TalvirBridge& b, const std::string& base, const std::string& code,
                      const std::string& reply_mailbox, const admission::Admitted& a) {
  messaging::WelcomeEnvelope env;
  env.group = a.entity;
  if (auto rec = entity_record(b, a.entity)) {
    env.entity_kind = static_cast<uint8_t>(rec->kind);
    env.size_limit = rec->size_limit;
    env.name = rec->name;
  }
  env.welcome = a.welcome;
  // The newcomer's name and picture follow the welcome.
  b.wake.note_fresh(a.entity, b.clock().mono());
  Bytes welcome = messaging::encode_welcome_envelope(env);
  std::optional<Bytes> settings = newcomer_settings(b, a.entity);

  auto own = state::local_device_pid(b.local_device, a.entity);
  std::vector<std::string> boxes;
  if (own) {
    for (const auto& m : a.members_before) {
      if (m == *own) continue;
      if (auto box = lookup_member_mailbox(b, a.entity, m)) boxes.push_back(std::move(*box));
    }
  }
  Bytes commit = messaging::encode_commit_frame(messaging::CommitFrame{a.entity, a.commit});

  // Without any token nothing is tried now: a refusal of the token request
  // says nothing about the joiner's reply mailbox.
  bool have_token = false;
  if (auto t = posting_token(b, base)) {
    have_token = true;
    wipe_token(*t);
  }
  std::optional<Bytes> removal;
  if (!have_token) {
    queue_admission_frame(b, a.entity, {reply_mailbox}, std::move(welcome));
  } else if (auto sent = post_admission_frame(b, base, reply_mailbox, welcome); !sent.ok()) {
    if (reply_refused(sent.error())) removal = withdraw_joiner(b, a);
    if (!removal) queue_admission_frame(b, a.entity, {reply_mailbox}, std::move(welcome));
  }
  if (removal) {
    tell_of_withdrawn_joiner(b, base, a.entity, std::move(boxes), std::move(commit), std::move(*removal));
  } else {
    // The join identity's mailbox is also the newcomer's in the group, so the
    // settings are read after the welcome, once it is a member.
    if (settings && (!have_token || !post_admission_frame(b, base, reply_mailbox, *settings).ok()))
      queue_admission_frame(b, a.entity, {reply_mailbox}, std::move(*settings));

    if (own) {
      state::flag_nickname(*b.nicknames.lock(), a.entity, *own);
      state::flag_avatar(*b.avatars.lock(), a.entity, *own);
    }
    std::vector<std::string> missed;
    for (auto& box : boxes)
      if (!have_token || !post_admission_frame(b, base, box, commit).ok()) missed.push_back(std::move(box));
    queue_admission_frame(b, a.entity, std::move(missed), std::move(commit));
  }

  auto ui = b.ui.lock();
  if (ui->overlay == state::Overlay::InviteCode && ui->invite_code && *ui->invite_code == code)
    *ui = state::reduce_ui_state(std::move(*ui), state::ui::CloseOverlay{});
}

void answer_member(TalvirBridge& b, const std::string& base, const std::string& reply_mailbox, const GroupId& entity) {
  (void)post_admission_frame(b, base, reply_mailbox,
                             messaging::encode_admission_notice(messaging::AdmissionNotice{entity}));
}

// A joiner waits 35 s for the answer once its request is posted, and the
// welcome has to be in its reply mailbox before then. A request whose key
// package was made longer ago than this (5 s left for the admission and the
// welcome's post) may well have been given up: admitted, it would fill a slot
// for a device that has no group, and the joiner, told to ask for a new
// code, would take a second one. Both clocks follow the relay's date.
constexpr std::chrono::seconds kJoinRequestFreshFor{30};

bool request_outlived_its_wait(TalvirBridge& b, ByteView key_package) {
  auto made = mls::key_package_made_at(key_package);
  if (!made) return false;
  const uint64_t now = b.net_auth.relay_clock().now_unix();
  return now > *made && now - *made >= static_cast<uint64_t>(kJoinRequestFreshFor.count());
}

// Requests set aside in one look at a code, so that a mailbox stuffed with
// old ones cannot hold up the pass.
constexpr int kOldRequestsPerLook = 8;

// One live code: at most one join request admitted and answered. Requests
// that outlived their joiner's wait are acknowledged and leave the code live:
// the joiner's next try with it posts a new request, which is answered.
void poll_code(TalvirBridge& b, const std::string& base, const std::string& code, const GroupId& entity) {
  if (state::pending_channel_ready(b.channel_birth, entity) == state::PendingChannelReady::NotReady) return;
  net::MailboxProof proof = lifecycle::sign_rendezvous_mailbox_proof(code, b.net_auth.server_now_unix());
  if (b.net_auth.auth_backoff_active(proof.mailbox)) return;
  net::FetchContext ctx;
  ctx.base_url = base;
  ctx.proof = proof;
  auto t = b.net_auth.relay_token(net::NetAuth::token_key(base, &proof), ctx);
  if (!t.ok()) return;
  Token token(std::move(t).value());
  for (int set_aside = 0; set_aside <= kOldRequestsPerLook; ++set_aside) {
    net::InboxFetch item = net::fetch_inbox_held(&b.net_auth, base, token.value);
    if (item.kind != net::InboxFetchKind::Items) return;
    auto request = messaging::decode_join_request(item.body);
    // The reply name becomes a request header: only the relay's own form.
    if (!request.ok() || !is_mailbox_name(request.value().reply_mailbox)) return;
    if (request_outlived_its_wait(b, request.value().key_package)) {
      std::optional<std::string_view> cursor;
      if (item.ack) cursor = *item.ack;
      (void)net::post_ack(base, token.value, item.body, cursor);
      continue;
    }
    const std::string reply = request.value().reply_mailbox;
    auto outcome = admit_joiner(b, code, request.value().hints, request.value().key_package);
    // A refused request goes, so that the next read finds the one behind it.
    if (std::holds_alternative<admission::NotBoundToCode>(outcome)) {
      std::optional<std::string_view> cursor;
      if (item.ack) cursor = *item.ack;
      (void)net::post_ack(base, token.value, item.body, cursor);
      return;
    }
    if (auto* member = std::get_if<admission::AlreadyMember>(&outcome))
      answer_member(b, base, reply, member->entity);
    else if (auto* admitted = std::get_if<admission::Admitted>(&outcome))
      answer_admission(b, base, code, reply, *admitted);
    return;
  }
}

}  // namespace

LastError complete_join(TalvirBridge& b, ByteView frame, const std::optional<std::string>& nickname,
                        const mls::JoinId& join) {
  if (frame.size() == messaging::kAdmissionNoticeSize &&
      frame[0] == static_cast<uint8_t>(messaging::FrameKind::AdmissionNotice)) {
    auto notice = messaging::decode_admission_notice(frame);
    if (!notice.ok()) return LastError::InviteNotFound;
    const GroupId entity = notice.value().group;
    auto own = state::local_device_pid(b.local_device, entity);
    if (!own) return LastError::InviteNotFound;
    // Entered under another identity: this code's one is of no further use.
    if (own->bytes() != join) give_up_join_identity(b, join);
    return open_joined_entity(b, entity);
  }
  auto env = messaging::decode_welcome_envelope(frame);
  if (!env.ok()) return LastError::InviteNotFound;
  return join_from_welcome(b, env.value(), nickname, join);
}

void redeem_invite_code(TalvirBridge& b, std::string code, std::optional<std::string> nickname) {
  if (!state::begin_join(b.join)) return;
  // Each way out sets its error before the join reads as ended: the page
  // stops reading the view once it sees the join ended.
  if (state::join_code_matches(b.join, code)) {
    set_last_error(b, LastError::None);
    state::end_join(b.join);
    return;
  }
  std::optional<std::string_view> given;
  if (nickname) given = *nickname;
  auto valid_nickname = state::validate_display_name(given);
  if (!valid_nickname.ok()) {
    set_last_error(b, LastError::InvalidNickname);
    state::end_join(b.join);
    return;
  }

  auto valid = qr::validate_invite_code(code);
  LastError outcome = LastError::InvalidInviteCode;
  std::optional<mls::JoinId> join;
  if (valid) {
    join = join_id_of(*valid);
    outcome = attempt_join(b, *valid, valid_nickname.value(), *join);
  }
  state::clear_pending_join(b.join);
  if (join && (outcome == LastError::InviteNotFound || outcome == LastError::Internal)) give_up_join_identity(b, *join);
  if (valid && outcome == LastError::None) state::set_join_code(b.join, *valid);
  set_last_error(b, outcome);
  state::end_join(b.join);
}

AdmissionOutcome admit_joiner(TalvirBridge& b, const std::string& code, const std::vector<MembershipHint>& hints,
                              ByteView key_package) {
  if (!key_package_bound_to_code(code, key_package)) return admission::NotBoundToCode{};
  auto entry = b.invite_codes.take_invite_code(code);
  if (!entry) return admission::NotLive{};
  // From here the code is spent: a later request for it meets a gone mailbox.
  revoke_invite_mailbox(b, code);
  const GroupId entity = entry->entity;
  if (auto pending = state::pending_channel(b.channel_birth, entity)) {
    if (!complete_channel_birth(b, entity, *pending)) return admission::Failed{};
  }
  auto rec = entity_record(b, entity);
  return b.mls->with([&](mls::MlsEngine& e) -> AdmissionOutcome {
    auto members = e.group_members(entity);
    for (const auto& m : members) {
      const MembershipHint hint = lifecycle::invite_membership_hint(code, m);
      if (std::find(hints.begin(), hints.end(), hint) != hints.end()) return admission::AlreadyMember{entity};
    }
    if (code_joiner_is_member(code, members)) return admission::AlreadyMember{entity};
    if (rec && members.size() >= rec->size_limit) return admission::Failed{};
    auto added = mls::add_member(e, entity, key_package);
    if (!added) return admission::Failed{};
    return admission::Admitted{std::move(added->welcome), std::move(added->commit), std::move(members), entity};
  });
}

void poll_pending_invites(TalvirBridge& b) {
  bool idle = false;
  if (!b.join.admission_running.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  FlagRelease release{b.join.admission_running};
  expire_entities(b);
  for (const auto& code : b.invite_codes.take_expired_codes())
    b.net_auth.queue_revocation(lifecycle::build_mailbox_revocation(code));
  prune_pending_channels(b);
  auto base = b.net_auth.relay_base_url();
  if (!base) return;
  for (const auto& [code, entry] : b.invite_codes.live_invite_codes()) {
    if (!core_running(b)) return;
    poll_code(b, *base, code, entry.entity);
  }
}

}  // namespace talvir::core
