/*
 * Loads and saves the core's snapshot as one sealed file. Saving creates the folder, seals the
 * JSON and then replaces the file; loading reads, opens, parses and finally checks the version.
 * Both directions must use the same key id, data key and purpose, or opening fails. An error's
 * kind tells which step failed.
 */
#include "core/bridge/snapshot/snapshot_file.h"

#include <fmt/format.h>

#include "base/labels.h"
#include "sealer/sealer.h"

namespace talvir::core::snapshot {
namespace fsys = std::filesystem;

std::string SnapshotError::message() const {
  switch (kind) {
    case Kind::Io: return io.message();
    case Kind::Crypto: return "crypto";
    case Kind::Decode: return text;
  }
  return text;
}

namespace {
SnapshotError io_error(IoError e) { return SnapshotError{SnapshotError::Kind::Io, std::move(e), {}}; }
SnapshotError crypto_error() { return SnapshotError{SnapshotError::Kind::Crypto, {}, {}}; }
SnapshotError decode_error(std::string t) { return SnapshotError{SnapshotError::Kind::Decode, {}, std::move(t)}; }
ByteView purpose() { return as_bytes(labels::kBridgeStatePurpose); }
}  // namespace

Result<std::optional<BridgeStateSnapshot>, SnapshotError> load_bridge_snapshot(const fsys::path& folder,
                                                                               ByteView data_key) {
  auto bytes = read_file(folder / kSnapshotFileName);
  if (!bytes.ok()) {
    // A missing file or a parent that is not a folder means no snapshot; other read errors must
    // stay distinct, or existing state could be taken for absent.
    if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::optional<BridgeStateSnapshot>();
    return err(io_error(bytes.error()));
  }
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_BRIDGE_STATE, data_key);
  auto plain = s.open(sealer::KEY_ID_BRIDGE_STATE, *bytes, purpose());
  if (!plain.ok()) return err(crypto_error());
  auto text = std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto rec = read_bridge_snapshot_json(text);
  // text points into plain, so parsing must come before the wipe; wiping before the result is
  // checked covers a failed parse too.
  secure_wipe(*plain);
  if (!rec.ok()) return err(decode_error(rec.error().to_string()));
  // The reader skips unknown keys, so a newer snapshot could parse with parts missing; older
  // versions pass.
  if (rec->version > kSnapshotVersion)
    return err(decode_error(fmt::format("snapshot version {} > supported {}", rec->version, kSnapshotVersion)));
  return std::optional<BridgeStateSnapshot>(std::move(rec).value());
}

Result<void, SnapshotError> save_bridge_snapshot(const fsys::path& folder, ByteView data_key, std::string_view json) {
  if (auto d = create_dir_all(folder); !d.ok()) return err(io_error(d.error()));
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_BRIDGE_STATE, data_key);
  auto sealed = s.seal(sealer::KEY_ID_BRIDGE_STATE, as_bytes(json), purpose());
  if (!sealed.ok()) return err(crypto_error());
  if (auto w = write_file_atomic(folder / kSnapshotFileName, *sealed); !w.ok()) return err(io_error(w.error()));
  return {};
}

bool persisted_snapshot_flag(const fsys::path& folder, ByteView data_key) {
  auto r = load_bridge_snapshot(folder, data_key);
  return r.ok() && r->has_value() && (*r)->reentry && (*r)->reentry->enabled;
}

// Stops at the first bad code: kind 2 with lifetime 9 gives only "kind code 2". Loading does not
// run this check.
Result<void, std::string> check_entity_codes(const EntityRecordDto& dto) {
  if (dto.kind >= 2) return err(fmt::format("kind code {}", dto.kind));
  if (dto.my_role >= 2) return err(fmt::format("role code {}", dto.my_role));
  if (dto.lifetime > 5) return err(fmt::format("lifetime code {}", dto.lifetime));
  if (dto.status > 3) return err(fmt::format("status code {}", dto.status));
  return {};
}

}  // namespace talvir::core::snapshot
