// The inbox: one item at a time from each group's relay mailbox, handled by
// its frame kind. An application message's plaintext sits in a durable
// record from its decryption until its handlers have run, so an item that
// comes again after a crash is handled from that record: MLS opens each
// message only once.
#include "core/receiver/inbox.h"
#include "core/bridge/inbox_step.h"
#include "core/bridge/mailboxes.h"
#include "core/chat/handlers.h"
#include "core/lifecycle/handlers.h"
#include "core/receiver/handlers.h"
#include "core/signalling/handlers.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "core/bridge/bridge.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/chat/priority_frame.h"
#include "core/chat/sending.h"
#include "core/lifecycle/blocks.h"
#include "core/transfer/handlers.h"
#include "crypto/hash.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace fe = failure_event;
using namespace std::chrono_literals;

namespace {

constexpr size_t kItemsPerVisit = 64;
constexpr auto kVisitWindow = 5s;
// The pause of a named cell that read nothing just after it changed: short,
// yet enough that a lease the relay still holds is not asked about in a loop.
constexpr auto kFreshCellPause = 500ms;
constexpr uint64_t kPauseSpreadMs = 400;
// Future-epoch messages tracked at once; the oldest is forgotten first.
constexpr size_t kMaxFutureHolds = 256;
// Acknowledgements of one batch under way at once.
constexpr size_t kAcksAtOnce = 4;

void wipe_token(std::string& t) {
  secure_wipe(t.data(), t.capacity());
  t.clear();
}

// An item given up for a fault of the message itself.
void report_dropped(fe::FailureReason reason) {
  fe::ScopedSpan span(fe::span_enter(fe::FailureStage::relay_inbox_fetch));
  fe::report_failure(fe::FailureClass::protocol, reason);
}

// True while a message of a later epoch may still wait for its commit.
bool keep_holding_future(TalvirBridge& b, const std::string& key) {
  const MonoTime now = b.clock().mono();
  return b.future_epoch_holds.with([&](std::map<std::string, MonoTime>& holds) {
    auto [it, fresh] = holds.try_emplace(key, now);
    if (fresh && holds.size() > kMaxFutureHolds) {
      auto oldest = std::min_element(holds.begin(), holds.end(),
                                     [](const auto& x, const auto& y) { return x.second < y.second; });
      if (oldest != it) holds.erase(oldest);
    }
    if (now - it->second < kFutureEpochHold) return true;
    holds.erase(it);
    return false;
  });
}

void forget_future_hold(TalvirBridge& b, const std::string& key) {
  b.future_epoch_holds.with([&](std::map<std::string, MonoTime>& holds) { holds.erase(key); });
}

// ---- Plain frames. They carry no signature, so each may act only inside
// the group whose inbox carried it.

// Who may change the roster, by the entity's kind; one the registry does not
// hold gets a group's rules, the stricter.
mls::MembershipRoles roster_roles(TalvirBridge& b, const GroupId& group) {
  auto rec = entity_record(b, group);
  return rec && rec->kind == state::EntityKind::ChannelPlusOne ? mls::MembershipRoles::Channel
                                                               : mls::MembershipRoles::Group;
}

void take_proposal(TalvirBridge& b, const messaging::ProposalFrame& p) {
  // The engine refuses a proposal the roles do not allow, and commits
  // members' requests to leave themselves only: a proposal to remove anyone
  // else is kept out of every commit and left unanswered.
  const mls::MembershipRoles roles = roster_roles(b, p.group);
  bool committable = b.mls->with([&](mls::MlsEngine& e) {
    auto r = e.ingest_proposal(p.group, p.body, roles);
    return r.ok() && *r;
  });
  if (!committable || !is_entity_owner(b, p.group)) return;
  const auto before = current_members(b, p.group);
  auto commit = b.mls->with([&](mls::MlsEngine& e) { return mls::commit_pending_proposals(e, p.group); });
  if (!commit) return;
  commit_member_proposal(b, p.group, *commit);
  cascade_ui(b, p.group, before);
}

void take_commit(TalvirBridge& b, const messaging::CommitFrame& c) {
  const auto before = current_members(b, c.group);
  // Any member can make an MLS-valid commit; one that adds or removes against
  // the roles is refused, and the group stays at its epoch.
  const mls::MembershipRoles roles = roster_roles(b, c.group);
  auto r = b.mls->with([&](mls::MlsEngine& e) { return mls::external_commit(e, c.group, c.body, roles); });
  if (r.removed) {
    bool active = *b.active_entity.lock() == c.group;
    cascade_terminated_entity(b, c.group);
    if (active) apply_ui_event(b, state::ui::GoHome{});
    return;
  }
  if (!r.processed) return;
  cascade_ui(b, c.group, before);
  const auto after = current_members(b, c.group);
  bool joined = std::any_of(after.begin(), after.end(), [&](const ParticipantId& m) {
    return std::find(before.begin(), before.end(), m) == before.end();
  });
  if (!joined) return;
  if (auto own = state::local_device_pid(b.local_device, c.group))
    b.nicknames.with([&](state::NicknameMap& m) { state::flag_nickname(m, c.group, *own); });
}

// Judged against this device's own clock, the one its lifetime sweep reads:
// the relay, which could have posted the frame, also sets the relay-corrected
// one.
void take_settings(TalvirBridge& b, const GroupId& inbox_group, const messaging::GroupSettingsFrame& s) {
  if (s.group != inbox_group) return;
  const int64_t ns = b.clock().wall_ns();
  const state::UnixTime arrived =
      ns < 0 ? state::UnixTime{}
             : state::UnixTime{static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
  if (state::apply_received_group_meta(b.registry, s.group, s.size_limit, s.lifetime_code, s.name, s.version,
                                       s.updated_unix, arrived) == state::ReceivedSettings::Refused)
    report_dropped(fe::FailureReason::rejected);
}

// ---- Application messages.

struct Opened {
  enum class Kind : uint8_t { Plaintext, Consumed, Hold } kind = Kind::Hold;
  SecretBytes plaintext;
  ParticipantId sender;
};

Opened::Kind classify_begin_error(TalvirBridge& b, const std::string& key, const mls::MlsError& e) {
  using K = mls::MlsErrorKind;
  switch (e.kind) {
    case K::DecryptionFailed:
      report_dropped(e.decryption_reason == mls::DecryptionFailureReason::MalformedCiphertext
                         ? fe::FailureReason::codec
                         : fe::FailureReason::crypto);
      return Opened::Kind::Consumed;
    case K::GroupNotFound: report_dropped(fe::FailureReason::stale); return Opened::Kind::Consumed;
    case K::EpochMismatch:
      if (e.got > e.expected && keep_holding_future(b, key)) return Opened::Kind::Hold;
      report_dropped(fe::FailureReason::stale);
      return Opened::Kind::Consumed;
    default:
      // Storage, the durable record or the intent: ours to mend, so the
      // relay keeps the item.
      return Opened::Kind::Hold;
  }
}

Opened open_application(TalvirBridge& b, const messaging::ApplicationFrame& f, const std::string& key) {
  Opened out;
  // Only the item's own record is read: listing every record for each item
  // made a pass of n items read n^2/2 records.
  auto from_record = b.mls->with([&](mls::MlsEngine& e) -> std::optional<Opened> {
    auto found = e.incoming_find(key);
    if (!found.ok() || !*found) return std::nullopt;
    mls::IncomingRecord& rec = **found;
    Opened o;
    if (rec.group_id.size() != 16 || rec.sender_pid.size() != 16 || GroupId::from_bytes(rec.group_id) != f.group)
      return o;  // Hold
    o.kind = Opened::Kind::Plaintext;
    o.plaintext = std::move(rec.plaintext);
    o.sender = *ParticipantId::from_bytes(rec.sender_pid);
    return o;
  });
  if (from_record) return std::move(*from_record);

  std::optional<mls::MlsError> failed;
  b.mls->with([&](mls::MlsEngine& e) {
    if (!e.set_incoming_intent(key, f.group).ok()) return;
    auto r = e.incoming_begin(f.group, f.body);
    if (!r.ok()) {
      failed = r.error();
      return;
    }
    if (!*r) {
      (void)e.incoming_ack(key);
      out.kind = Opened::Kind::Consumed;
      return;
    }
    out.kind = Opened::Kind::Plaintext;
    out.plaintext = std::move((*r)->plaintext);
    out.sender = (*r)->sender;
  });
  if (failed)
    out.kind = classify_begin_error(b, key, *failed);
  else if (out.kind != Opened::Kind::Hold)
    forget_future_hold(b, key);
  return out;
}

InboxStep take_application(TalvirBridge& b, const messaging::ApplicationFrame& f, state::InboxAck ack) {
  const std::string key = incoming_delivery_key(f.group, f.body);
  Opened o = open_application(b, f, key);
  if (o.kind == Opened::Kind::Hold) return inbox_step::Hold{};
  if (o.kind == Opened::Kind::Consumed) return inbox_step::Item{std::move(ack)};
  testing::reach_point("inbox.decrypted");

  const ByteView plain = o.plaintext.view();
  if (!handle_incoming_parcel(b, f.group, o.sender, plain) && !receive_avatar_record(b, f.group, o.sender, plain) &&
      !receive_nickname_record(b, f.group, o.sender, plain)) {
    switch (accept_call_frame(b, f.group, o.sender, plain, key)) {
      case 0: receive_chat_message(b, f.group, o.sender, plain); break;
      case 2:
        // The call path removes the record once it has handed the event on.
        return inbox_step::Item{std::move(ack)};
      default: break;
    }
  }
  // The record goes only after the persist cycle that writes what the
  // handlers changed (`settle_inbox`): a crash before it leaves the plaintext
  // here for the relay's next delivery of the item.
  ack.record = key;
  testing::reach_point("inbox.handled");
  return inbox_step::Item{std::move(ack)};
}

// Kinds in a fixed order; the first reader that accepts the frame handles it.
InboxStep dispatch_item(TalvirBridge& b, const GroupId& inbox_group, ByteView frame, state::InboxAck ack) {
  if (auto p = messaging::decode_proposal_frame(frame); p.ok()) {
    ack.named_group = p->group;
    take_proposal(b, *p);
  } else if (auto c = messaging::decode_commit_frame(frame); c.ok()) {
    ack.named_group = c->group;
    take_commit(b, *c);
  } else if (auto s = messaging::decode_group_settings(frame); s.ok()) {
    take_settings(b, inbox_group, *s);
  } else if (messaging::decode_priority_ack(frame).ok()) {
    (void)accept_priority_ack(b, inbox_group, frame);
  } else if (messaging::decode_block_record(frame).ok()) {
    (void)receive_block_record(b, inbox_group, frame);
  } else if (!frame.empty() && frame[0] == static_cast<uint8_t>(messaging::FrameKind::CallSignal)) {
    return receive_call_signal(b, frame, std::move(ack));
  } else if (auto a = messaging::decode_application_frame(frame); a.ok()) {
    ack.named_group = a->group;
    return take_application(b, *a, std::move(ack));
  }
  return inbox_step::Item{std::move(ack)};
}

// The connection answered: when it had been away, the queued work goes first.
void note_online(TalvirBridge& b) {
  if (!relay_answered(b, b.clock().mono())) return;
  pump_pending(b);
  (void)run_persist_cycle(b);
}

bool same_token(const SecretBytes& kept, std::string_view token) {
  return kept.size() == token.size() && std::equal(token.begin(), token.end(), kept.data(),
                                                   [](char c, uint8_t k) { return static_cast<uint8_t>(c) == k; });
}

SecretBytes token_bytes(std::string_view token) {
  return SecretBytes(ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

// The item a visit read ahead and then left (ReadAhead), when it was read
// from this relay with this token; any other is dropped, and its item comes
// again once its lease ends.
std::optional<net::InboxFetch> take_read_ahead(TalvirBridge& b, const GroupId& group, std::string_view base,
                                               std::string_view token) {
  auto kept = b.read_ahead.with([&](std::map<GroupId, ReadAhead>& m) -> std::optional<ReadAhead> {
    auto it = m.find(group);
    if (it == m.end()) return std::nullopt;
    ReadAhead r = std::move(it->second);
    m.erase(it);
    return r;
  });
  if (!kept || kept->base_url != base || !same_token(kept->token, token)) return std::nullopt;
  net::InboxFetch f;
  f.kind = net::InboxFetchKind::Items;
  f.body = std::move(kept->body);
  f.ack = std::move(kept->cursor);
  return f;
}

// The read of a visit's next item, sent before the receiver opens and
// handles the item before it and answered after, so that the relay's round
// trip overlaps that work. It is the same single read, for the same relay
// and token, that would have followed.
class NextRead {
 public:
  void start(std::string_view base, std::string_view token) {
    base_ = std::string(base);
    token_ = token_bytes(token);
    request_ = net::inbox_now_request(base, token);
    started_ = http::HttpClient::relay().start(request_);
  }

  // The read's answer when one was started for this relay and token; one
  // started for another is dropped (its item comes again after its lease).
  std::optional<net::InboxFetch> take(std::string_view base, std::string_view token) {
    if (!started_) return std::nullopt;
    auto sent = http::HttpClient::relay().finish(std::move(*std::exchange(started_, std::nullopt)));
    if (base != base_ || !same_token(token_, token)) return std::nullopt;
    return net::inbox_now_result(std::move(sent));
  }

  // At the end of a visit: an item read and not handled is kept for the
  // group's next visit.
  void leave(TalvirBridge& b, const GroupId& group) {
    if (!started_) return;
    const std::string base = base_;
    const SecretBytes token = token_;
    auto f = take(base, std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
    if (!f || f->kind != net::InboxFetchKind::Items) return;
    b.read_ahead.with([&](std::map<GroupId, ReadAhead>& m) {
      m.insert_or_assign(group, ReadAhead{base, token, std::move(f->body), std::move(f->ack)});
    });
  }

 private:
  std::string base_;
  SecretBytes token_;
  http::HttpRequest request_;
  std::optional<http::HttpClient::Started> started_;
};

InboxStep read_and_handle(TalvirBridge& b, const GroupId& group, NextRead* next, bool read_on);

}  // namespace

std::array<uint8_t, 32> incoming_delivery_id(const GroupId& group, ByteView body) {
  static constexpr std::string_view kLabel = "TALVIR-MLS-INCOMING-DELIVERY";
  static constexpr uint8_t kVersion[2] = {0x00, 0x01};
  uint8_t len[8];
  const uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  crypto::Sha256 h;
  h.update(ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()))
      .update(ByteView(kVersion, 2))
      .update(group.view())
      .update(ByteView(len, 8))
      .update(body);
  return h.finish();
}

std::string incoming_delivery_key(const GroupId& group, ByteView body) {
  const auto id = incoming_delivery_id(group, body);
  return hex_encode(ByteView(id.data(), id.size()));
}

bool is_entity_owner(TalvirBridge& b, const GroupId& group) {
  return b.registry.entities.with([&](state::EntityMap& m) {
    auto it = m.find(group);
    return it != m.end() && it->second.my_role == state::EntityRole::Owner;
  });
}

InboxStep process_inbox(TalvirBridge& b, const GroupId& group) { return read_and_handle(b, group, nullptr, false); }

namespace {

// process_inbox, taking the item `next` read ahead if it did; with `read_on`,
// it reads the one after while this one is handled.
InboxStep read_and_handle(TalvirBridge& b, const GroupId& group, NextRead* next, bool read_on) {
  auto base = b.net_auth.relay_base_url();
  if (!base) return inbox_step::Idle{};
  if (!state::local_device_pid(b.local_device, group)) return inbox_step::Idle{};
  auto proof = prove_contour_mailbox(b, group);
  if (!proof) return inbox_step::Idle{};
  const std::string handle = proof->mailbox;
  b.net_auth.auth_backoff_end_if_answered(handle, b.conn.snapshot().last_ok);
  if (b.net_auth.auth_backoff_active(handle)) return inbox_step::Idle{};

  net::FetchContext ctx;
  ctx.base_url = *base;
  ctx.proof = *proof;
  auto cached = b.net_auth.relay_token(net::NetAuth::token_key(*base, &*proof), ctx);
  if (!cached.ok()) {
    b.conn.mark_offline(b.clock().mono(), random_jitter());
    return inbox_step::Idle{};
  }
  std::string token = std::move(cached).value();
  std::optional<net::InboxFetch> ahead = next ? next->take(*base, token) : std::nullopt;
  if (!ahead) ahead = take_read_ahead(b, group, *base, token);
  net::InboxFetch f = ahead ? std::move(*ahead) : net::fetch_inbox_now(*base, token);
  if (f.kind == net::InboxFetchKind::Unauthorized) {
    b.net_auth.forget_token(handle);
    auto fresh = b.net_auth.mailbox_token(*base, proof);
    wipe_token(token);
    if (!fresh.ok()) return inbox_step::Failed{};
    token = std::move(fresh).value();
    f = net::fetch_inbox_now(*base, token);
  }

  InboxStep step = inbox_step::Failed{};
  // A read the relay answered ends the mailbox's back-off: tokens are cached,
  // so waiting for the next token fetch to clear it would let an earlier
  // outage's refusals lengthen the window of every later short cut.
  if (f.kind == net::InboxFetchKind::Items || f.kind == net::InboxFetchKind::Empty)
    b.net_auth.auth_backoff_clear(handle);
  switch (f.kind) {
    case net::InboxFetchKind::Items: {
      note_online(b);
      state::InboxAck ack{*base, token_bytes(token), f.body, f.ack, group, std::nullopt, std::nullopt};
      if (next && read_on) next->start(*base, token);
      step = dispatch_item(b, group, f.body, std::move(ack));
      break;
    }
    case net::InboxFetchKind::Empty:
      note_online(b);
      step = inbox_step::Idle{};
      break;
    case net::InboxFetchKind::Gone:
    case net::InboxFetchKind::Unauthorized: break;
    case net::InboxFetchKind::Retry: {
      // A minute or two is plenty for an inbox, whatever the relay asked.
      std::optional<uint64_t> delay = f.delay_secs;
      if (delay) *delay = std::min(*delay, kInboxRetryAfterCapSecs);
      b.net_auth.auth_backoff_extend(handle, delay);
      break;
    }
    case net::InboxFetchKind::Unexpected: b.net_auth.auth_backoff_extend(handle, std::nullopt); break;
    case net::InboxFetchKind::Transport: b.net_auth.auth_backoff_failed(handle); break;
  }
  wipe_token(token);
  return step;
}

}  // namespace

// ---- The fetch loop.

namespace {

// `named`: the cells are the ones the wake service said have news. One of
// them whose first read finds nothing (its items are leased to an earlier
// read, or were taken meanwhile) is paused for the visit window: the service
// would name it again at once, and the wake loop asks again at once, until
// the lease ends. The wake loop wakes it itself when the pause is over.
InboxFlush flush_inbox_cells(TalvirBridge& b, const std::vector<GroupId>& cells, bool named) {
  InboxFlush out;
  if (!b.net_auth.relay_base_url() || cells.empty()) return out;
  std::vector<GroupId> ids = cells;
  // A fresh order every pass, so that no group always waits behind the others.
  for (size_t i = ids.size() - 1; i >= 1; --i) {
    size_t j = std::min(i, static_cast<size_t>(static_cast<double>(i + 1) * random_jitter()));
    std::swap(ids[i], ids[j]);
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    const GroupId& id = ids[k];
    const MonoTime deadline = b.clock().mono() + kVisitWindow;
    auto claim = state::claim_inbox_fetch(b.pending, id);
    if (!claim) {
      out.paused.push_back({id, deadline});
      continue;
    }
    if (k > 0) {
      b.clock().sleep(
          std::chrono::milliseconds(static_cast<uint64_t>(random_jitter() * static_cast<double>(kPauseSpreadMs))));
    }
    persist_then_ack(b);
    // The end of the mailbox's back-off when one runs, else `otherwise`.
    auto backoff_or = [&](std::optional<MonoTime> otherwise) -> std::optional<MonoTime> {
      auto proof = prove_contour_mailbox(b, id);
      if (!proof) return otherwise;
      if (auto until = b.net_auth.auth_backoff_until(proof->mailbox)) return until;
      return otherwise;
    };
    NextRead next;
    for (size_t n = 0;; ++n) {
      if (n == kItemsPerVisit) {
        out.paused.push_back({id, deadline});
        break;
      }
      // The visit's last item reads nothing ahead.
      InboxStep step = read_and_handle(b, id, &next, n + 1 < kItemsPerVisit);
      if (auto* item = std::get_if<inbox_step::Item>(&step)) {
        b.wake.note_fresh(id, b.clock().mono());
        out.acks.push_back(std::move(item->ack));
        continue;
      }
      if (std::holds_alternative<inbox_step::Idle>(step)) {
        const bool named_but_empty = named && n == 0;
        // A cell that just changed is about to have news: it is looked at
        // again soon rather than after the whole window.
        const MonoTime now = b.clock().mono();
        const auto pause = b.wake.fresh(id, now, kVisitWindow) ? kFreshCellPause : kVisitWindow;
        out.paused.push_back({id, backoff_or(named_but_empty ? std::optional<MonoTime>(now + pause) : std::nullopt)});
      } else if (std::holds_alternative<inbox_step::Hold>(step)) {
        out.paused.push_back({id, b.clock().mono() + kVisitWindow});
      } else {
        out.paused.push_back({id, backoff_or(deadline)});
      }
      break;
    }
    next.leave(b, id);
  }
  return out;
}

}  // namespace

InboxFlush flush_inbox(TalvirBridge& b, const std::vector<GroupId>& cells) { return flush_inbox_cells(b, cells, true); }

InboxFlush flush_paused_inboxes(TalvirBridge& b, const std::vector<GroupId>& cells) {
  return flush_inbox_cells(b, cells, false);
}

InboxFlush flush_all_inboxes(TalvirBridge& b) {
  std::vector<GroupId> cells;
  b.registry.entities.with([&](state::EntityMap& m) {
    for (const auto& [id, _] : m) cells.push_back(id);
  });
  return flush_inbox_cells(b, cells, false);
}

void settle_inbox(TalvirBridge& b, std::vector<state::InboxAck> batch) {
  std::vector<std::string> keys;
  for (const auto& a : batch)
    if (a.record) keys.push_back(*a.record);
  // The pass's records go together, with one folder sync; only when that
  // fails is each tried on its own.
  if (!keys.empty() && b.mls->with([&](mls::MlsEngine& e) { return e.incoming_ack_all(keys).ok(); })) {
    for (auto& a : batch) a.record.reset();
  }
  std::vector<state::InboxAck> settled;
  settled.reserve(batch.size());
  for (auto& a : batch) {
    if (a.record) {
      // Kept when it cannot be removed: the item then stays on the relay and
      // its next delivery finds the record and tries again.
      bool removed = b.mls->with([&](mls::MlsEngine& e) { return e.incoming_ack(*a.record).ok(); });
      if (!removed) continue;
      a.record.reset();
    }
    settled.push_back(std::move(a));
  }
  testing::reach_point("inbox.settled");
  ack_inbox(b, std::move(settled));
}

std::vector<state::InboxAck> take_held_acks(const PersistCycle& cycle, std::vector<state::InboxAck>& acks) {
  std::vector<state::InboxAck> held;
  if (cycle) return held;
  auto undurable = [&](const state::InboxAck& a) {
    return !cycle.durable(a.group) || (a.named_group && !cycle.durable(*a.named_group));
  };
  auto kept = std::stable_partition(acks.begin(), acks.end(), [&](const state::InboxAck& a) { return !undurable(a); });
  held.assign(std::make_move_iterator(kept), std::make_move_iterator(acks.end()));
  acks.erase(kept, acks.end());
  return held;
}

void persist_then_ack(TalvirBridge& b) {
  auto acks = state::take_acks(b.pending);
  if (acks.empty()) return;
  const PersistCycle cycle = run_persist_cycle(b);
  if (b.running.load() && !persist_snapshot_locked(b)) {
    state::requeue_acks(b.pending, std::move(acks));
    return;
  }
  // Another group's log that does not write holds up none of these.
  std::vector<state::InboxAck> held = take_held_acks(cycle, acks);
  ack_inbox(b, std::move(acks));
  state::requeue_acks(b.pending, std::move(held));
}

void ack_inbox(TalvirBridge& b, std::vector<state::InboxAck> batch) {
  // Every item of the batch is durably stored already, so their
  // acknowledgements may be under way together, each on a connection of its
  // own: the relay's round trips overlap rather than add up. Each is still
  // the one request of its own item, and what must be retried is queued in
  // the batch's order.
  std::vector<std::optional<http::HttpRequest>> requests;
  requests.reserve(batch.size());
  for (const auto& a : batch) {
    const std::string_view token(reinterpret_cast<const char*>(a.token.data()), a.token.size());
    std::optional<std::string_view> cursor;
    if (a.cursor) cursor = *a.cursor;
    requests.push_back(net::ack_request(a.base_url, token, a.body, cursor));
  }
  std::vector<uint8_t> retry(batch.size(), 0);
  std::deque<std::pair<size_t, http::HttpClient::Started>> open;
  auto finish_oldest = [&] {
    retry[open.front().first] = net::ack_must_retry(http::HttpClient::relay().finish(std::move(open.front().second)));
    open.pop_front();
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!requests[i]) continue;
    if (open.size() == kAcksAtOnce) finish_oldest();
    open.emplace_back(i, http::HttpClient::relay().start(*requests[i]));
  }
  while (!open.empty()) finish_oldest();
  for (size_t i = 0; i < batch.size(); ++i)
    if (retry[i]) state::queue_ack(b.pending, std::move(batch[i]));
}

}  // namespace talvir::core
