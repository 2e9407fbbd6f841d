#pragma once
// "bridge_state.bin": the sealed JSON snapshot of the core, directly inside the
// core data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/fs.h"
#include "base/result.h"
#include "core/bridge/snapshot/records.h"

namespace talvir::core::snapshot {

inline constexpr std::string_view kSnapshotFileName = "bridge_state.bin";

struct SnapshotError {
  enum class Kind { Io, Crypto, Decode } kind = Kind::Io;
  IoError io;        // Io
  std::string text;  // Decode
  std::string message() const;
  bool operator==(const SnapshotError&) const = default;
};

// None when there is no snapshot; never writes.
Result<std::optional<BridgeStateSnapshot>, SnapshotError> load_bridge_snapshot(const std::filesystem::path& folder,
                                                                               ByteView data_key);
// Seals the JSON text and replaces the file atomically; on any error the
// previous file stays as it was.
Result<void, SnapshotError> save_bridge_snapshot(const std::filesystem::path& folder, ByteView data_key,
                                                 std::string_view json);
// The stored re-entry scenario's enabled flag; false for anything unreadable.
bool persisted_snapshot_flag(const std::filesystem::path& folder, ByteView data_key);

// The registry codes of a stored entity record; the text of the first code out
// of range ("kind code {}", "role code {}", "lifetime code {}", "status code {}").
Result<void, std::string> check_entity_codes(const EntityRecordDto& dto);

}  // namespace talvir::core::snapshot
