#pragma once
// The persistence of the core: the cycle that appends each dirty group's chat
// journal to its log, and the sealed snapshot of everything else. Neither
// returns an error value; failures become failure events and a false result,
// or, for the cycle, the groups it could not write.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "core/bridge/bridge.h"
#include "core/bridge/persist_cycle.h"
#include "core/bridge/snapshot/records.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "failure_event/event.h"

namespace talvir::core {

// A data folder with its data key, and persistence not disabled.
bool persistence_usable(const PersistState& p);
// Fills the corpus of a core being built; the caller's key is wiped.
void set_corpus(PersistState& p, std::filesystem::path dir, SecretBytes key);
// From now on nothing is written for the rest of the process.
void disable_persistence(PersistState& p);

void mark_dirty(PersistState& p, const GroupId& group);
// The group's chat log is to be written by the next persist cycle.
void mark_dirty(TalvirBridge& b, const GroupId& group);
void persist_forget_group(PersistState& p, const GroupId& group);
void clear_dirty(PersistState& p);
std::vector<GroupId> take_dirty(PersistState& p);
bool snapshot_unchanged(PersistState& p, std::string_view json);
void remember_snapshot(PersistState& p, std::string_view json);

// Writes the journals of the dirty groups.
PersistCycle run_persist_cycle(TalvirBridge& b);
// Each part is locked only while it is copied, one at a time.
snapshot::BridgeStateSnapshot build_snapshot(TalvirBridge& b);
// Builds, compares and saves; the caller holds persist_lock. On false,
// `no_space` (when given) tells whether the disk had no room.
bool write_core_snapshot(TalvirBridge& b, bool* no_space = nullptr);
bool persist_snapshot_locked(TalvirBridge& b, bool* no_space = nullptr);
// The failure event's reason for a snapshot that could not be read or written.
failure_event::FailureReason snapshot_failure_reason(const snapshot::SnapshotError& e);

template <class F>
auto with_persist_lock(PersistState& p, F&& save) {
  std::lock_guard<std::mutex> g(p.persist_lock);
  return save();
}

// Overwrites the re-entry numbers a built snapshot holds.
void wipe_snapshot_secrets(snapshot::BridgeStateSnapshot& s);

}  // namespace talvir::core
