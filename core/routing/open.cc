#include "core/routing/open.h"

#include <map>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "chat/store.h"
#include "core/bridge/engine_slot.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/persist.h"
#include "core/bridge/reentry.h"
#include "core/bridge/shared.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "core/bridge/state/display_name.h"
#include "core/bridge/state/failure.h"
#include "core/bridge/view.h"
#include "core/chat/handlers.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/routing.h"
#include "core/transfer/handlers.h"
#include "failure_event/pump.h"
#include "failure_event/reporter.h"
#include "failure_event/trace.h"
#include "i18n/i18n.h"
#include "mls/protocol_engine.h"
#include "parcel/manifest.h"
#include "parcel/owner.h"

namespace talvir::core {
namespace fe = failure_event;
namespace fsys = std::filesystem;
using state::Screen;

namespace {

void wipe_key(Bytes& key) {
  secure_wipe(key);
  key.clear();
  key.shrink_to_fit();
}

bool key_acceptable(ByteView key) { return key.size() == 32 && !is_uniform_key(key); }

// Takes the caller's key into a buffer that wipes itself, and wipes the caller's.
SecretBytes take_key(Bytes& key) {
  SecretBytes own(ByteView(key.data(), key.size()));
  wipe_key(key);
  return own;
}

std::vector<GroupId> engine_groups(TalvirBridge& b) {
  return b.mls->with([](mls::MlsEngine& e) { return e.group_ids(); });
}

void set_own_pids(TalvirBridge& b, mls::MlsEngine& engine) {
  for (const auto& [g, pid] : mls::own_participants(engine)) state::local_device_set(b.local_device, g, pid);
}

// The process's reporter over "failures" in the data folder, with its pump
// and the fatal hook that records an internal failure on the way down.
void install_reporting(const fsys::path& dir) {
  state::FailureReportingServices<fe::FailureReporter> services{
      [] { return std::dynamic_pointer_cast<fe::FailureReporter>(fe::reporter_get()); },
      [](const fsys::path& spool, const std::optional<std::string>& endpoint) {
        fe::ReporterConfig config;
        config.spool_dir = spool;
        config.endpoint = endpoint;
        return fe::reporter_start(std::move(config));
      },
      [](std::shared_ptr<fe::FailureReporter> r) { fe::reporter_install(std::move(r)); },
      fe::failure_endpoint,
      [] { fe::record_outcome_now(fe::FailureClass::internal, fe::FailureReason::internal); },
  };
  (void)state::install_failure_reporting<fe::FailureReporter>(dir, services);
}

void hand_consent_to_reporter(TalvirBridge& b) {
  bool given = read_ui(b).consent_given;
  if (auto reporter = fe::reporter_get()) reporter->set_enabled(given);
}

}  // namespace

bool is_uniform_key(ByteView key) {
  for (uint8_t x : key)
    if (x != key[0]) return false;
  return true;
}

bool is_corpus_entry(std::string_view name) {
  return name == snapshot::kSnapshotFileName || name == "parcel" || name == "chat" || name.starts_with("g_") ||
         name.starts_with("kp_");
}

std::optional<ParticipantId> member_if_present(TalvirBridge& b, const GroupId& group, const ParticipantId& pid) {
  auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(group); });
  for (const auto& m : members)
    if (m == pid) return pid;
  return std::nullopt;
}

Result<std::unique_ptr<mls::MlsEngine>, std::string> open_engine(const fsys::path& dir, ByteView key, bool* disk_full) {
  auto e = mls::open_engine(dir, key);
  if (disk_full) *disk_full = !e.ok() && e.error().disk_full();
  if (!e.ok()) return err(mls::mls_error_debug(e.error()));
  return std::move(e).value();
}

// ---- Proof that the key opens the stored data.

namespace {

// A group's MLS state or roster, or a group's chat log folder.
bool holds_group_files(const fsys::path& dir) {
  std::error_code ec;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("g_") && (name.ends_with(".state") || name.ends_with(".rosters"))) return true;
  }
  ec.clear();
  for (fsys::directory_iterator it(dir / "chat", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && it->path().filename().string().size() == 32) return true;
  return false;
}

}  // namespace

Result<bool, std::string> read_corpus(const fsys::path& dir, Bytes& caller_key) {
  if (!key_acceptable(caller_key)) {
    wipe_key(caller_key);
    return err(std::string("invalid data key"));
  }
  const SecretBytes key = take_key(caller_key);
  // Only a folder that is not there holds no corpus; one that cannot be
  // listed is not taken for empty.
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return err("read corpus: " + ec.message());
  bool any = false;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return err("read corpus: " + ec.message());
    if (is_corpus_entry(it->path().filename().string())) {
      any = true;
      break;
    }
  }
  if (!any) return false;

  // Read only: opening the engine would replay records and rewrite rosters.
  // Each refusal names the file it stopped at, relative to the folder.
  auto naming = [](std::string text, const std::string& file) { return file.empty() ? text : text + ": " + file; };
  std::string mls_file;
  auto groups = mls::read_stored_groups(dir, key, &mls_file);
  if (!groups.ok()) return err(naming("MLS corpus authentication failed", mls_file));
  auto snap = snapshot::load_bridge_snapshot(dir, key);
  if (!snap.ok())
    return err(naming("registry snapshot authentication failed", std::string(snapshot::kSnapshotFileName)));
  if (snap->has_value()) wipe_snapshot_secrets(**snap);
  // The first start writes the snapshot before any group exists, so group
  // files or chat logs without it mean that it was lost: an empty start
  // would write a new one over the only record of the groups.
  if (!snap->has_value() && holds_group_files(dir))
    return err(naming("registry snapshot missing", std::string(snapshot::kSnapshotFileName)));
  // A group state stored by a receive pass whose batch is gone has consumed
  // messages that now exist nowhere: their items would open no more, and be
  // acknowledged unseen.
  std::string claims_file;
  auto lost = mls::find_lost_incoming_batch(dir, key, &claims_file);
  if (!lost.ok()) return err(naming("MLS corpus authentication failed", claims_file));
  if (*lost) return err(naming("MLS incoming batch missing", **lost));
  // Some group's files opened with this key, so the key is the right one: a
  // group file, chat log or attachment MANIFEST that does not read is damage
  // to its group alone, which the restore locks and shows in that group
  // instead of refusing every group.
  return true;
}

std::optional<std::string> damaged_file_of(std::string_view open_error) {
  for (std::string_view text : {"MLS corpus authentication failed: ", "registry snapshot authentication failed: ",
                                "registry snapshot missing: ", "MLS incoming batch missing: "})
    if (open_error.starts_with(text) && open_error.size() > text.size())
      return std::string(open_error.substr(text.size()));
  return std::nullopt;
}

// ---- Building the core.

namespace {

// As open_persistent_bridge; `disk_full` is set when the engine could not
// open for want of disk space.
BridgeRef build_persistent_bridge(const fsys::path& dir, Bytes& caller_key, const BridgeOptions& options,
                                  bool& disk_full) {
  if (!key_acceptable(caller_key)) {
    wipe_key(caller_key);
    return new_bridge_state(options);
  }
  i18n::init_locale(0);
  SecretBytes key = take_key(caller_key);
  const bool locked_start = snapshot::persisted_snapshot_flag(dir, key);

  auto b = std::make_shared<TalvirBridge>(options);
  std::unique_ptr<mls::MlsEngine> engine;
  if (locked_start) {
    // Nothing of the stored groups is opened before the scenario is entered.
    engine = std::make_unique<EngineSlot>(in_memory_engine(options));
  } else {
    auto opened = open_engine(dir, key, &disk_full);
    if (!opened.ok()) {
      b.reset();
      return new_bridge_state(options);
    }
    engine = std::move(opened).value();
  }
  engine->set_clock(relay_clock_now(*b));
  set_own_pids(*b, *engine);
  b->mls = std::make_shared<mls::MlsHandle>(std::move(engine));
  attach_chat_store(*b);
  b->parcels = std::make_shared<parcel::ParcelOwner>(dir, key, std::make_shared<parcel::LocalParcelStoreFactory>(dir));
  b->wake.set_pending();
  set_corpus(b->persist, dir, std::move(key));
  install_reporting(dir);

  if (!locked_start) {
    std::error_code ec;
    const bool fresh = !fsys::exists(dir / snapshot::kSnapshotFileName, ec) && !ec;
    restore_snapshot(*b);
    // Written before the first group's files, so that those never stand
    // without it (see read_corpus).
    if (fresh && persistence_usable(b->persist)) (void)persist_snapshot_locked(*b);
    hand_consent_to_reporter(*b);
    if (options.start_threads) start_receiver(b, b->wake_channel);
    return b;
  }
  if (persistence_usable(b->persist)) {
    auto snap = snapshot::load_bridge_snapshot(dir, b->persist.data_key);
    if (!snap.ok()) {
      disable_persistence(b->persist);
    } else if (snap->has_value()) {
      if ((*snap)->reentry) (void)restore_reentry_config(*b, *(*snap)->reentry);
      wipe_snapshot_secrets(**snap);
    }
  }
  reentry_gate_lock(*b);
  b->running.store(false);
  b->parked_receiver.with(
      [&](std::shared_ptr<WakeChannel>& parked) { parked = options.start_threads ? b->wake_channel : nullptr; });
  return b;
}

}  // namespace

BridgeRef open_persistent_bridge(const fsys::path& dir, Bytes& caller_key, const BridgeOptions& options) {
  bool disk_full = false;
  return build_persistent_bridge(dir, caller_key, options, disk_full);
}

Result<BridgeRef, std::string> open_bridge(const fsys::path& dir, Bytes& caller_key, const BridgeOptions& options) {
  Bytes probe_key = caller_key;
  auto verified = read_corpus(dir, probe_key);
  if (!verified.ok()) {
    wipe_key(caller_key);
    return err(std::move(verified).error());
  }
  bool disk_full = false;
  BridgeRef core = build_persistent_bridge(dir, caller_key, options, disk_full);
  if (persistence_active(*core)) return core;
  // A refused start often ends the process at once: the core's threads must
  // be gone first, not still setting up their connections.
  std::shared_ptr<ThreadTally> threads = core->threads;
  core.reset();
  threads->wait_idle();
  // A full disk is no damage: what is stored reads, only a write found no room.
  if (disk_full) return err(std::string(kOpenDiskFull));
  return err(std::string("persistent bridge fell back to ephemeral mode"));
}

// ---- Restoring.

namespace {

std::optional<state::EntityRecord> record_from_dto(const snapshot::EntityRecordDto& d) {
  if (!snapshot::check_entity_codes(d).ok()) return std::nullopt;
  state::EntityRecord r;
  r.kind = *state::entity_kind_from_code(d.kind);
  r.my_role = *state::entity_role_from_code(d.my_role);
  r.size_limit = d.size_limit;
  r.name = d.name;
  r.lifetime = *lifetime_from_code(d.lifetime);
  r.status = d.status;
  return r;
}

state::PendingTermination termination_from_dto(const snapshot::PendingTerminationDto& d) {
  state::PendingTermination t;
  t.gid = d.gid;
  for (const auto& r : d.recipients)
    if (is_mailbox_name(r)) t.recipients.push_back(r);
  t.envelope = d.envelope;
  return t;
}

void restore_revocation(TalvirBridge& b, const snapshot::PendingRevocationDto& d,
                        const std::unordered_set<GroupId>& groups) {
  net::RevocationTarget target;
  if (d.kind == net::kRevokeParcel) {
    std::string capability(d.capability.begin(), d.capability.end());
    if (capability.empty() || !is_valid_utf8(capability)) return;
    target = net::ParcelRevocation{d.handle, std::move(capability)};
  } else {
    target = net::MailboxRevocation{d.handle, d.public_key, d.signature};
  }
  if (d.wait_for_absent_gid) {
    if (groups.count(*d.wait_for_absent_gid)) {
      // A parcel's copy stays on the relay while its group lives and goes
      // with it. A mailbox's waiting revocation belongs to a removal that
      // did not finish; the removal queues it again when it runs.
      if (d.kind == net::kRevokeParcel)
        b.net_auth.restore_revocation(net::PendingRevocation{target, d.not_before, d.wait_for_absent_gid});
      return;
    }
    b.net_auth.queue_revocation(target);
  } else if (d.kind == net::kRevokeParcel) {
    b.net_auth.queue_revocation(target);
  } else {
    // A later due time belongs to an invitation code, which no restart keeps:
    // its mailbox is revoked now, not when the code would have run out.
    b.net_auth.merge_revocation(target, 0);
  }
}

Screen entity_screen(TalvirBridge& b, const std::optional<GroupId>& active) {
  if (!active) return Screen::Main;
  auto rec = entity_record(b, *active);
  if (!rec) return Screen::Main;
  if (rec->kind == state::EntityKind::ChannelPlusOne) return Screen::ChannelChat;
  return rec->my_role == state::EntityRole::Owner ? Screen::GroupFeedOwner : Screen::GroupFeedMember;
}

Screen restored_screen(TalvirBridge& b, uint8_t stored, const std::optional<GroupId>& active) {
  switch (stored) {
    case 5:
    case 6:
    case 8: return entity_screen(b, active);
    case 7: {
      auto open = state::open_dialog(b.dialog);
      if (open && active && open->group == *active) return Screen::Chat;
      return entity_screen(b, active);
    }
    case 9: return Screen::Settings;
    default: return Screen::Main;
  }
}

// Part of a group's stored history did not read, or with `whole_group` one of
// its group files: its chat tells the user, and a failure event records it.
// Nothing is deleted or rewritten to get past it.
void note_unreadable_history(TalvirBridge& b, const GroupId& g, fe::FailureReason reason, bool whole_group = false) {
  b.persist.unreadable_history.with([&](std::set<GroupId>& s) { s.insert(g); });
  if (whole_group) b.persist.unreadable_groups.with([&](std::set<GroupId>& s) { s.insert(g); });
  fe::ScopedSpan span(fe::span_enter(fe::FailureStage::snapshot_restore));
  fe::report_failure(fe::FailureClass::storage, reason);
}

// The groups with a stored file that does not read: those the engine left out
// at opening, and those whose attachment MANIFEST does not read, which the
// engine is told to hold aside. Nothing of theirs is sent, fetched or written
// from now on: without their own participant no action acts in them.
std::set<GroupId> lock_unreadable_groups(TalvirBridge& b, const fsys::path& dir) {
  if (b.parcels)
    for (const auto& g : engine_groups(b)) {
      if (b.parcels->load_group_manifest(g).ok()) continue;
      std::string file = parcel::manifest_path(dir, g).lexically_relative(dir).generic_string();
      b.mls->with([&](mls::MlsEngine& e) { e.set_group_aside(g, std::move(file)); });
      state::local_device_remove(b.local_device, g);
    }
  std::set<GroupId> locked;
  for (const auto& [g, file] : b.mls->with([](mls::MlsEngine& e) { return e.unreadable_groups(); })) {
    locked.insert(g);
    note_unreadable_history(b, g, fe::FailureReason::crypto, /*whole_group=*/true);
  }
  return locked;
}

// Chat history of one group: its log replayed, or its legacy feed moved into
// a new log. A legacy feed is deleted only once its rows are in a log; one
// left beside a log (a migration that did not finish) is merged in again.
// False when stored history could not be read: the chat store may then miss
// some of the group's messages.
bool restore_chat_log(TalvirBridge& b, const fsys::path& dir, ByteView key, const GroupId& g, uint64_t committed) {
  auto legacy_exists = file_exists(chat::legacy_feed_path(dir, g));
  const bool has_legacy = legacy_exists.ok() && *legacy_exists;
  auto legacy = has_legacy ? chat::read_legacy_feed(dir, key, g) : std::nullopt;
  if (has_legacy && !legacy) note_unreadable_history(b, g, fe::FailureReason::crypto);
  auto log = chat::load_chat_log(dir, key, g, committed);
  if (log) {
    const bool damaged = log->damaged();
    if (damaged) note_unreadable_history(b, g, fe::FailureReason::crypto);
    if (legacy) b.chat->restore_rows(*legacy);
    b.chat->apply_feed_records(g, std::move(log->records));
    bool migrated = true;
    {
      auto logs = b.persist.chat_logs.lock();
      auto& st = (*logs)[g] = std::move(log->state);
      // Compaction would drop the damaged segments' bytes: a damaged log
      // keeps them, and the legacy feed beside it too.
      if (legacy && !damaged)
        migrated = chat::compact_chat_log(dir, key, g, st, b.chat->persisted_rows_of_group(g)).ok();
      else if (legacy)
        migrated = false;
    }
    if (has_legacy && migrated) (void)remove_file(chat::legacy_feed_path(dir, g));
    // A damaged log misses rows: what they referred to is not known to be gone.
    return !damaged && (!has_legacy || legacy.has_value());
  }
  auto manifest = file_exists(chat::chat_manifest_path(dir, g));
  // A MANIFEST that does not read stays as it is, and so does everything
  // beside it; so do segments whose MANIFEST is gone.
  if (!manifest.ok() || *manifest || chat::chat_segments_without_manifest(dir, g)) {
    note_unreadable_history(b, g, manifest.ok() ? fe::FailureReason::crypto : fe::FailureReason::io);
    return false;
  }
  if (!legacy) return !has_legacy;
  b.chat->restore_rows(*legacy);
  auto created = chat::create_chat_log(dir, key, g);
  if (!created.ok()) return true;  // the legacy feed stays the only copy on disk
  bool compacted = false;
  {
    auto logs = b.persist.chat_logs.lock();
    auto& st = (*logs)[g] = std::move(created).value();
    compacted = chat::compact_chat_log(dir, key, g, st, *legacy).ok();
  }
  if (compacted) (void)remove_file(chat::legacy_feed_path(dir, g));
  return true;
}

// The stored snapshot; none when there is none, or when it does not read,
// which is reported and turns persistence off.
std::optional<snapshot::BridgeStateSnapshot> read_stored_snapshot(TalvirBridge& b, const fsys::path& dir,
                                                                  const SecretBytes& key) {
  auto loaded = snapshot::load_bridge_snapshot(dir, key);
  if (!loaded.ok()) {
    fe::ScopedSpan span(fe::span_enter(fe::FailureStage::snapshot_restore));
    fe::report_failure(fe::FailureClass::storage, snapshot_failure_reason(loaded.error()));
    disable_persistence(b.persist);
    return std::nullopt;
  }
  if (!loaded->has_value()) return std::nullopt;
  return std::move(**loaded);
}

// The groups the engine holds, and those it left out locked. A locked group
// keeps what the snapshot holds of it, as stored, so that the next snapshot
// does not lose it.
struct RestoredGroups {
  std::unordered_set<GroupId> engine;
  std::unordered_set<GroupId> kept;
  std::set<GroupId> locked;
  bool held(const GroupId& g) const { return kept.count(g) > 0; }
  bool is_locked(const GroupId& g) const { return locked.count(g) > 0; }
};

RestoredGroups restored_groups(TalvirBridge& b, std::set<GroupId> locked) {
  RestoredGroups r;
  for (const auto& g : engine_groups(b)) r.engine.insert(g);
  r.kept = r.engine;
  r.kept.insert(locked.begin(), locked.end());
  r.locked = std::move(locked);
  return r;
}

// The entities and their order. The entities come back still locked: the
// registry steps after this one run with them held.
auto restore_entities(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  std::optional<decltype(state::lock_ordered(b.registry))> ordered(state::lock_ordered(b.registry));
  auto entities = state::lock_entities(b.registry);
  for (const auto& [g, dto] : s.entities)
    if (groups.held(g))
      if (auto rec = record_from_dto(dto)) (*entities)[g] = std::move(*rec);
  std::vector<GroupId> order;
  for (const auto& g : s.ordered)
    if (groups.held(g)) order.push_back(g);
  **ordered = std::move(order);
  ordered.reset();
  return entities;
}

void restore_active_entity(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  std::optional<GroupId> active = s.active && groups.held(*s.active) ? s.active : std::nullopt;
  *b.active_entity.lock() = active;
}

void restore_expiries(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  auto exp = state::lock_expires_at(b.registry);
  for (const auto& [g, secs] : s.expires_at)
    if (groups.held(g)) (*exp)[g] = state::UnixTime{secs, 0};
}

void restore_open_dialog(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups,
                         const state::EntityMap& entities) {
  if (s.open_dialog && groups.held(s.open_dialog->first) && entities.count(s.open_dialog->first))
    state::set_open_dialog(b.dialog, s.open_dialog->first, s.open_dialog->second);
  else
    state::close_dialog(b.dialog);
}

void restore_settings(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s) {
  auto ui = b.ui.lock();
  ui->delete_key_enabled = s.delete_key_enabled;
  ui->screen_protection_disabled = s.screen_protection_disabled;
  ui->consent_given = s.consent_given;
  if (s.locale < state::kLocaleCount) {
    ui->locale = s.locale;
    i18n::set_locale(s.locale);
  }
}

void restore_owed_terminations(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s) {
  {
    auto m = state::lock_pending_termination(b.registry);
    for (const auto& d : s.pending_termination) m->insert_or_assign(d.gid, termination_from_dto(d));
  }
  auto q = state::lock_membership_outbox(b.registry);
  for (const auto& d : s.pending_membership_outbox) q->push_back(termination_from_dto(d));
}

void restore_group_meta(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  auto meta = state::lock_group_meta(b.registry);
  for (const auto& d : s.meta_lww)
    if (groups.held(d.gid)) (*meta)[d.gid] = state::MetaLww{d.version, d.updated_unix, d.dirty};
}

void restore_drafts(TalvirBridge& b, snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  for (auto& d : s.drafts)
    if (groups.held(d.gid)) state::store_dialog_draft(b.dialog, d.gid, d.slot, std::move(d.text));
}

void restore_priority_compose_drafts(TalvirBridge& b, snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  for (auto& d : s.priority_compose) {
    if (!groups.held(d.gid)) continue;
    std::vector<ParticipantId> present;
    for (const auto& r : d.recipients)
      if (groups.is_locked(d.gid) || member_if_present(b, d.gid, r)) present.push_back(r);
    b.priority.with(
        [&](state::PriorityState& ps) { state::restore_priority_compose(ps, d.gid, present, std::move(d.text)); });
  }
}

void restore_channel_births(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  for (const auto& [origin, channel] : s.source_map) {
    GroupId o(origin), c(channel);
    if (groups.held(o) && groups.held(c)) state::channel_birth_insert(b.channel_birth, o, c);
  }
}

void restore_blocks(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups,
                    uint64_t now) {
  b.blocks.with([&](state::BlockMap& m) {
    for (const auto& d : s.blocks) {
      if (!groups.held(d.gid) || (!groups.is_locked(d.gid) && !member_if_present(b, d.gid, d.pid))) continue;
      if (d.plain || d.priority)
        m[{d.gid, d.pid}] = state::BlockEntry{d.expires_at, d.plain, d.priority, d.for_me, d.for_all, std::nullopt};
      else
        m.erase({d.gid, d.pid});
    }
    state::drop_expired_blocks(m, now);
  });
}

// Whether a member's nickname or avatar entry is this device's own; none
// when the entry is not restored.
std::optional<bool> own_entry(TalvirBridge& b, const RestoredGroups& groups, const GroupId& g,
                              const ParticipantId& pid) {
  if (groups.is_locked(g)) return entity_record(b, g) ? std::optional<bool>(false) : std::optional<bool>();
  if (!groups.held(g) || !entity_record(b, g) || !member_if_present(b, g, pid)) return std::optional<bool>();
  auto own = state::local_device_pid(b.local_device, g);
  return std::optional<bool>(own && *own == pid);
}

// The snapshot does not tell who sent another member's value, so each
// counts as relayed: the member's own next Update replaces it whatever its
// revision, and no stored value can pin a name for good.
void restore_nicknames(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  b.nicknames.with([&](state::NicknameMap& m) {
    for (const auto& d : s.nicknames) {
      auto own = own_entry(b, groups, d.gid, d.pid);
      if (!own) continue;
      auto checked = state::validate_display_name(d.value ? std::optional<std::string_view>(*d.value) : std::nullopt);
      if (!checked.ok()) continue;
      m[{d.gid, d.pid}] = state::NicknameEntry{std::move(checked).value(), d.revision, *own, !*own};
    }
  });
}

// Another member's avatar counts as relayed, as a nickname does.
void restore_avatars(TalvirBridge& b, snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  b.avatars.with([&](state::AvatarMap& m) {
    for (auto& d : s.avatars) {
      auto own = own_entry(b, groups, d.gid, d.pid);
      if (!own || d.bytes.empty() || d.bytes.size() > state::kAvatarMaxBytes) continue;
      m[{d.gid, d.pid}] = state::AvatarEntry{std::move(d.bytes), d.revision == 0 ? 1 : d.revision, *own, !*own};
    }
  });
}

void restore_priority_monitor(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups,
                              uint64_t now) {
  b.priority.with([&](state::PriorityState& ps) {
    for (const auto& d : s.monitor)
      if (groups.is_locked(d.gid) ||
          (groups.held(d.gid) && member_if_present(b, d.gid, d.sender) && member_if_present(b, d.gid, d.recipient)))
        state::record_monitor_event(ps, d.gid, d.sender, d.recipient, d.txn, d.recorded_at);
    state::prune_priority_monitor(ps, now);
  });
}

// The groups whose stored history read whole.
std::vector<GroupId> restore_chat_history(TalvirBridge& b, const fsys::path& dir, ByteView key,
                                          const snapshot::BridgeStateSnapshot& s, const RestoredGroups& groups) {
  std::vector<GroupId> history_read;
  std::map<GroupId, uint64_t> committed(s.chat_committed.begin(), s.chat_committed.end());
  if (b.chat)
    for (const auto& g : groups.engine)
      if (restore_chat_log(b, dir, key, g, committed[g])) history_read.push_back(g);
  return history_read;
}

// Parcels whose message the history no longer holds go, with their files. A
// group whose history did not read keeps its parcels: its rows are not all
// known. Transfers left unfinished go back on their lists: own uploads still
// owed, and downloads, for which the pump fetches only the parts still missing.
void restore_attachments(TalvirBridge& b, const std::vector<GroupId>& history_read, const RestoredGroups& groups) {
  if (!b.parcels) return;
  for (const auto& g : history_read) {
    (void)b.parcels->reconcile_parcels(g, b.chat->attachment_ids_of_group(g));
    fail_stranded_attachment_rows(b, g);
    queue_restored_uploads(b, g);
  }
  for (const auto& g : groups.engine) resume_downloads(b, g);
}

void show_restored_screen(TalvirBridge& b, const snapshot::BridgeStateSnapshot& s) {
  const std::optional<GroupId> active = *b.active_entity.lock();
  Screen screen = restored_screen(b, s.screen, active);
  std::optional<Screen> previous;
  if (screen != Screen::Main && s.previous_screen && *s.previous_screen != state::kNoScreenCode) {
    Screen p = restored_screen(b, *s.previous_screen, active);
    if (p != screen) previous = p;
  }
  auto ui = b.ui.lock();
  ui->screen = screen;
  ui->previous_screen = previous;
  // A start shows the restored screen itself: a drawer over it hides what
  // the user came back to, and the menu is one click away on every screen.
  ui->menu_open = false;
}

}  // namespace

void restore_snapshot(TalvirBridge& b) {
  if (!persistence_usable(b.persist)) return;
  const fsys::path dir = *b.persist.data_dir;
  const SecretBytes key = b.persist.data_key;
  std::set<GroupId> locked = lock_unreadable_groups(b, dir);
  std::optional<snapshot::BridgeStateSnapshot> loaded = read_stored_snapshot(b, dir, key);
  if (!loaded) return;
  snapshot::BridgeStateSnapshot& s = *loaded;
  const RestoredGroups groups = restored_groups(b, std::move(locked));

  {
    // With the registry's entities held to the end of the block.
    auto entities = restore_entities(b, s, groups);
    restore_active_entity(b, s, groups);
    restore_expiries(b, s, groups);
    restore_open_dialog(b, s, groups, *entities);
    if (auto k = state::join_kind_from_code(s.join_kind)) state::set_join_kind(b.join, *k);
    restore_settings(b, s);
    if (s.reentry) (void)restore_reentry_config(b, *s.reentry);
    if (s.txn_seq != 0) b.txn_seq.store(s.txn_seq);
    restore_owed_terminations(b, s);
    for (const auto& d : s.pending_mailbox_revocations) restore_revocation(b, d, groups.kept);
    restore_group_meta(b, s, groups);
  }

  const uint64_t now = now_unix_secs(b);
  restore_drafts(b, s, groups);
  restore_priority_compose_drafts(b, s, groups);
  restore_channel_births(b, s, groups);
  restore_blocks(b, s, groups, now);
  restore_nicknames(b, s, groups);
  restore_avatars(b, s, groups);
  restore_priority_monitor(b, s, groups, now);

  const std::vector<GroupId> history_read = restore_chat_history(b, dir, key, s, groups);
  restore_attachments(b, history_read, groups);

  if (b.chat) b.chat->recount_unread();
  pend_interrupted_sends(b);
  raise_txn_floor(b);
  show_restored_screen(b, s);
  wipe_snapshot_secrets(s);
  // Lifetimes that ran out while the client was closed end before anything shows them.
  expire_entities(b);
}

}  // namespace talvir::core
