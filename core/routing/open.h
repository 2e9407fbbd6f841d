#pragma once
// Opening the persistent core over a data folder with the installation's data
// key: proving that the key opens what is stored there, building the core,
// and restoring its state from the snapshot and the chat logs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "core/bridge/bridge.h"
#include "mls/engine.h"

namespace talvir::core {

// Every function that takes the caller's key overwrites it with zeros and
// empties it, on every path.

// The error text of an opening that had to write and found no room on the
// disk: nothing stored was changed.
inline constexpr std::string_view kOpenDiskFull = "disk full";

// The persistent core, or an error text; the in-memory fall-back counts as an
// error ("persistent bridge fell back to ephemeral mode", or kOpenDiskFull
// when the engine could not open for want of disk space).
Result<BridgeRef, std::string> open_bridge(const std::filesystem::path& dir, Bytes& key,
                                           const BridgeOptions& options = {});
// False when there is no stored data to check, true when it was verified.
// A refusal at one damaged file names it: "<fixed text>: <path in the folder>".
// Damage to one group's files is no refusal while another group's files
// prove the key: the restore locks that group alone.
Result<bool, std::string> read_corpus(const std::filesystem::path& dir, Bytes& key);
// The file that an error of read_corpus or open_bridge names, if any.
std::optional<std::string> damaged_file_of(std::string_view open_error);
// Never fails: where the persistent core cannot be built, the in-memory core.
BridgeRef open_persistent_bridge(const std::filesystem::path& dir, Bytes& key, const BridgeOptions& options = {});
// Applies the stored snapshot and the chat logs to a freshly built core.
void restore_snapshot(TalvirBridge& b);

bool is_uniform_key(ByteView key);
// A name in the data folder that counts as stored data.
bool is_corpus_entry(std::string_view name);
std::optional<ParticipantId> member_if_present(TalvirBridge& b, const GroupId& group, const ParticipantId& pid);
// The persistent MLS engine over the folder; `disk_full` (when given) tells
// whether a failed opening found the disk full.
Result<std::unique_ptr<mls::MlsEngine>, std::string> open_engine(const std::filesystem::path& dir, ByteView key,
                                                                 bool* disk_full = nullptr);

}  // namespace talvir::core
