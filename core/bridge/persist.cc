// Persistence of the core: chat journals appended group by group, and the
// sealed snapshot of the rest, written only when its text changed.
#include "core/bridge/persist.h"

#include <utility>

#include "base/fs.h"
#include "chat/store.h"
#include "core/bridge/reentry.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "crypto/hash.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace fe = failure_event;
namespace fsys = std::filesystem;

// `opened` is read before `data_dir`: its acquire pairs with the release in set_corpus, so whoever
// sees it true also sees the directory and key stored there.
bool persistence_usable(const PersistState& p) {
  return p.opened.load(std::memory_order_acquire) && p.usable.load(std::memory_order_acquire) && p.data_dir.has_value();
}

void set_corpus(PersistState& p, fsys::path dir, SecretBytes key) {
  p.data_dir = std::move(dir);
  p.data_key = std::move(key);
  // Comes last because this store publishes the two above; set earlier, another thread could read
  // a half-moved path.
  p.opened.store(true, std::memory_order_release);
}

void disable_persistence(PersistState& p) { p.usable.store(false, std::memory_order_release); }

void mark_dirty(PersistState& p, const GroupId& group) {
  p.dirty.with([&](std::set<GroupId>& d) { d.insert(group); });
}

void mark_dirty(TalvirBridge& b, const GroupId& group) { mark_dirty(b.persist, group); }

// The three locks are taken one after another, not together. Without the first erase the next
// cycle would visit the group again; without the second, a group that returns under the same id
// would go on with the old log state instead of reading its MANIFEST.
void persist_forget_group(PersistState& p, const GroupId& group) {
  p.dirty.with([&](std::set<GroupId>& d) { d.erase(group); });
  // Dropping the state wipes its record key.
  p.chat_logs.with([&](std::map<GroupId, chat::ChatLogState>& logs) { logs.erase(group); });
  p.unreadable_history.with([&](std::set<GroupId>& g) { g.erase(group); });
}

void clear_dirty(PersistState& p) {
  p.dirty.with([](std::set<GroupId>& d) { d.clear(); });
}

// Copies and clears under one lock, so a group marked meanwhile is either in the result or left
// for the next cycle. A group marked five times comes out once.
std::vector<GroupId> take_dirty(PersistState& p) {
  return p.dirty.with([](std::set<GroupId>& d) {
    std::vector<GroupId> out(d.begin(), d.end());
    d.clear();
    return out;
  });
}

namespace {
std::array<uint8_t, 32> digest_of(std::string_view json) { return crypto::sha256(as_bytes(json)); }
}  // namespace

// False while nothing has been remembered; the snapshot is then written whatever it holds.
bool snapshot_unchanged(PersistState& p, std::string_view json) {
  auto d = digest_of(json);
  return p.last_written.with([&](std::optional<std::array<uint8_t, 32>>& last) { return last && *last == d; });
}

// Call it only once `json` is on disk: after a failed save it would make the next attempt look
// unchanged and be skipped.
void remember_snapshot(PersistState& p, std::string_view json) {
  auto d = digest_of(json);
  p.last_written.with([&](std::optional<std::array<uint8_t, 32>>& last) { last = d; });
}

void wipe_snapshot_secrets(snapshot::BridgeStateSnapshot& s) {
  if (s.reentry) secure_wipe(s.reentry->numbers);
}

// ---- The cycle.

namespace {

// The group's open log: read from its MANIFEST, or a new one when the group
// never had one. A MANIFEST that exists but does not read is never replaced:
// the history it describes would become unreadable.
Result<chat::ChatLogState, IoError> open_or_create_log(const fsys::path& dir, ByteView key, const GroupId& g) {
  // An error from the check is passed on rather than taken as absent, since absent can lead on to
  // a new log.
  TALVIR_TRY(exists, file_exists(chat::chat_manifest_path(dir, g)));
  if (exists) {
    auto read = chat::read_chat_manifest(dir, key, g);
    if (!read) return err(IoError{0, "chat manifest unreadable"});
    return std::move(*read);
  }
  // Nor is a MANIFEST that went missing: a new log would write over its segments.
  if (chat::chat_segments_without_manifest(dir, g)) return err(IoError{0, "chat manifest missing"});
  return chat::create_chat_log(dir, key, g);
}

bool history_unreadable(PersistState& p, const GroupId& g) {
  return p.unreadable_history.with([&](std::set<GroupId>& s) { return s.count(g) > 0; });
}

bool has_entity(TalvirBridge& b, const GroupId& g) {
  return b.registry.entities.with([&](state::EntityMap& m) { return m.count(g) > 0; });
}

}  // namespace

// Moves journal records to disk for the groups marked since the last cycle. A group's records
// leave the journal first, then are either appended to its log or put back with a fresh mark, so
// the next cycle tries again. One group's failure does not stop the others: with A failing and B
// fine, B is written and `failed` holds A alone.
PersistCycle run_persist_cycle(TalvirBridge& b) {
  PersistState& p = b.persist;
  PersistCycle out;
  // Nothing will be written, so marks and journals are dropped instead of piling up, and received
  // messages are folded in at once rather than after a write. This does not count as a failure.
  if (!persistence_usable(p)) {
    clear_dirty(p);
    if (b.chat) {
      b.chat->clear_journals();
      if (b.chat->fold_all_received()) receiver_pulse_notify(b.receiver_pulse);
    }
    return out;
  }
  // Held from taking the marks to the last append, so two cycles cannot take records of one group
  // and append them out of order.
  std::lock_guard<std::mutex> cycle(p.cycle_lock);
  const fsys::path dir = *p.data_dir;
  const SecretBytes key = p.data_key;  // wiped when it goes out of scope
  std::vector<GroupId> groups = take_dirty(p);
  if (groups.empty() || !b.chat) return out;

  fe::ScopedSpan span(fe::span_enter(fe::FailureStage::feed_write));
  bool changed = false;
  for (const GroupId& g : groups) {
    // A removed entity's journal is neither written nor dropped here.
    if (!has_entity(b, g)) continue;
    std::vector<chat::FeedRecord> records = b.chat->take_journal(g);
    if (records.empty()) continue;
    // Held until this group is done, because `it` points into the map and persist_forget_group
    // could erase the entry. mark_dirty below takes the `dirty` lock under this one; code that
    // took the two the other way round could deadlock.
    auto logs = p.chat_logs.lock();
    auto it = logs->find(g);
    if (it == logs->end()) {
      auto opened = open_or_create_log(dir, key, g);
      if (!opened.ok()) {
        b.chat->requeue_journal(g, std::move(records));
        mark_dirty(p, g);
        out.failed.insert(g);
        out.no_space = out.no_space || opened.error().no_space();
        continue;
      }
      it = logs->emplace(g, std::move(opened).value()).first;
    }
    auto appended = chat::append_chat_records(dir, key, g, it->second, records);
    if (!appended.ok()) {
      b.chat->requeue_journal(g, std::move(records));
      mark_dirty(p, g);
      out.failed.insert(g);
      if (it->second.records_left_behind) out.left_behind.insert(g);
      out.no_space = out.no_space || appended.error().no_space();
      continue;
    }
    // Follows the append, so that a received record is folded in only once it has been written.
    if (b.chat->fold_received(g)) changed = true;
    if (it->second.needs_compaction() && !history_unreadable(p, g)) {
      // The records are on disk already; a failed rewrite is tried again on
      // the group's next write. A log with damage is not compacted: that
      // would delete what could not be read along with the old segments.
      (void)chat::compact_chat_log(dir, key, g, it->second, b.chat->persisted_rows_of_group(g));
    }
  }
  // One pulse and one report serve the whole cycle, however many groups changed or failed.
  if (changed) receiver_pulse_notify(b.receiver_pulse);
  if (!out.failed.empty()) fe::report_failure(fe::FailureClass::storage, fe::FailureReason::io);
  return out;
}

// ---- The snapshot.

snapshot::BridgeStateSnapshot build_snapshot(TalvirBridge& b) {
  using namespace snapshot;
  // Copies the core's state store by store. The blocks below do not nest their locks: each lets go
  // before the next begins, so other threads wait for one copy at most, and a block added here
  // needs no place in a lock order.
  BridgeStateSnapshot s;
  s.version = kSnapshotVersion;

  for (auto& d : state::dialog_drafts(b.dialog)) s.drafts.push_back(DraftDto{d.group, d.slot, std::move(d.text)});

  b.blocks.with([&](state::BlockMap& m) {
    for (const auto& [k, e] : m)
      s.blocks.push_back(BlockEntryDto{k.first, k.second, e.plain, e.priority, e.for_me, e.for_all, e.expires_at});
  });
  b.nicknames.with([&](state::NicknameMap& m) {
    for (const auto& [k, e] : m) s.nicknames.push_back(NicknameDto{k.first, k.second, e.value, e.revision});
  });
  b.avatars.with([&](state::AvatarMap& m) {
    for (const auto& [k, e] : m) s.avatars.push_back(AvatarDto{k.first, k.second, e.bytes, e.revision});
  });
  b.priority.with([&](state::PriorityState& ps) {
    for (const auto& [g, e] : state::priority_monitor_events(ps))
      s.monitor.push_back(MonitorEventDto{g, e.sender, e.recipient, e.txn, e.recorded_at});
    // The recipient list decides: a group with none is left out along with its draft text, and one
    // with recipients but no draft gets an empty text.
    for (const auto& [g, list] : ps.recipients) {
      if (list.empty()) continue;
      auto d = ps.compose_drafts.find(g);
      s.priority_compose.push_back(
          PriorityComposeDto{g, list, d == ps.compose_drafts.end() ? std::string() : d->second});
    }
  });
  for (const auto& [origin, channel] : state::channel_births(b.channel_birth))
    s.source_map.emplace_back(origin.bytes(), channel.bytes());

  auto termination_dto = [](const state::PendingTermination& t) {
    PendingTerminationDto d;
    d.gid = t.gid;
    d.recipients = t.recipients;
    d.envelope = t.envelope;
    return d;
  };
  {
    auto m = state::lock_pending_termination(b.registry);
    for (const auto& [g, t] : *m) s.pending_termination.push_back(termination_dto(t));
  }
  {
    auto q = state::lock_membership_outbox(b.registry);
    for (const auto& t : *q) s.pending_membership_outbox.push_back(termination_dto(t));
  }
  for (const auto& r : b.net_auth.list_revocations()) {
    PendingRevocationDto d;
    d.handle = net::revocation_handle(r.target);
    if (const auto* m = std::get_if<net::MailboxRevocation>(&r.target)) {
      d.kind = net::kRevokeMailbox;
      d.public_key = m->public_key;
      d.signature = m->signature;
      d.not_before = r.not_before;
      d.wait_for_absent_gid = r.wait_for_absent_gid;
    } else if (const auto* c = std::get_if<net::ParcelRevocation>(&r.target)) {
      d.kind = net::kRevokeParcel;
      d.capability = Bytes(c->capability.begin(), c->capability.end());
      // A sent file's relay copy waits for its group; without the wait the
      // next start would revoke it before the partner fetched it.
      d.wait_for_absent_gid = r.wait_for_absent_gid;
    }
    s.pending_mailbox_revocations.push_back(std::move(d));
  }
  {
    auto m = state::lock_group_meta(b.registry);
    for (const auto& [g, e] : *m) s.meta_lww.push_back(MetaLwwDto{g, e.version, e.updated_unix, e.dirty});
  }
  {
    auto m = state::lock_entities(b.registry);
    for (const auto& [g, r] : *m) {
      EntityRecordDto d;
      d.kind = static_cast<uint8_t>(r.kind);
      d.my_role = static_cast<uint8_t>(r.my_role);
      d.size_limit = r.size_limit;
      d.name = r.name;
      d.lifetime = code_of(r.lifetime);
      d.status = r.status;
      s.entities.emplace_back(g, std::move(d));
    }
  }
  // The lock is a temporary that lives to the end of the statement, so the copy is made under it;
  // the next line works the same way.
  s.ordered = *state::lock_ordered(b.registry);
  s.active = *b.active_entity.lock();
  {
    auto m = state::lock_expires_at(b.registry);
    for (const auto& [g, t] : *m) s.expires_at.emplace_back(g, t.secs);
  }
  if (auto d = state::open_dialog(b.dialog)) s.open_dialog = std::make_pair(d->group, d->slot);
  s.join_kind = static_cast<uint8_t>(state::join_kind(b.join));
  {
    auto ui = b.ui.lock();
    s.locale = ui->locale;
    s.delete_key_enabled = ui->delete_key_enabled;
    s.consent_given = ui->consent_given;
    s.screen_protection_disabled = ui->screen_protection_disabled;
    s.screen = state::code_of(ui->screen);
    if (ui->previous_screen) s.previous_screen = state::code_of(*ui->previous_screen);
  }
  // Saves the larger of the two: with the counter at 120 and the ceiling at 200 it saves 200, so
  // the stored number is below neither.
  s.txn_seq = std::max(b.txn_seq.load(), b.txn_block.ceiling.load());
  s.reentry = reentry_config_dto(b);
  {
    auto logs = b.persist.chat_logs.lock();
    for (const auto& [g, st] : *logs)
      if (st.committed > 0) s.chat_committed.emplace_back(g, st.committed);
  }
  return s;
}

fe::FailureReason snapshot_failure_reason(const snapshot::SnapshotError& e) {
  switch (e.kind) {
    case snapshot::SnapshotError::Kind::Io: return fe::FailureReason::io;
    case snapshot::SnapshotError::Kind::Crypto: return fe::FailureReason::crypto;
    case snapshot::SnapshotError::Kind::Decode: return fe::FailureReason::codec;
  }
  return fe::FailureReason::codec;
}

// True means there is nothing left to save: written, unchanged, or persistence off. False comes
// only from a failed save, and `no_space` is touched only then, so the caller must give it a value
// beforehand. Runs under the persist lock when reached through persist_snapshot_locked.
bool write_core_snapshot(TalvirBridge& b, bool* no_space) {
  PersistState& p = b.persist;
  if (!persistence_usable(p)) return true;
  const fsys::path dir = *p.data_dir;
  const SecretBytes key = p.data_key;
  snapshot::BridgeStateSnapshot snap = build_snapshot(b);
  fe::ScopedSpan span(fe::span_enter(fe::FailureStage::snapshot_write));
  std::string json = snapshot::write_bridge_snapshot_json(snap);
  // The secret numbers in the struct are no longer needed once the text exists. The text itself is
  // still used by the save and the digest, so it is wiped at the end, whether or not the save
  // worked.
  wipe_snapshot_secrets(snap);
  bool ok = true;
  if (!snapshot_unchanged(p, json)) {
    auto saved = snapshot::save_bridge_snapshot(dir, key, json);
    if (saved.ok()) {
      remember_snapshot(p, json);
    } else {
      fe::report_failure(fe::FailureClass::storage, snapshot_failure_reason(saved.error()));
      if (no_space) *no_space = saved.error().kind == snapshot::SnapshotError::Kind::Io && saved.error().io.no_space();
      ok = false;
    }
  }
  wipe_string(json);
  return ok;
}

// The lock covers building, comparing and writing together: otherwise a writer holding an older
// state could save last and overwrite a newer snapshot.
bool persist_snapshot_locked(TalvirBridge& b, bool* no_space) {
  return with_persist_lock(b.persist, [&] { return write_core_snapshot(b, no_space); });
}

}  // namespace talvir::core
