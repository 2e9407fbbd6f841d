/*
 * Converts an erase record to and from its authenticated text and keeps that text on disk. Writing
 * formats eight lines, appends their MAC and replaces the file atomically. Reading checks each
 * line, compares installation and scope with what the caller expects, formats the parsed record
 * again and compares the MAC of that text. The formatter and the parser must therefore agree on
 * keywords, order and spelling, and changing them makes existing journals fail as corrupt. Bad
 * content gives Corrupt, while file-system failures give Message.
 */
#include "data_erase/journal.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/hex.h"
#include "base/text.h"
#include "crypto/hash.h"
#include "data_erase/fsutil.h"

namespace talvir::data_erase {
namespace fsys = std::filesystem;

namespace {
// Indexed by the numeric value of ErasePhase, so the order must match the enum. The names are
// stored in journals and covered by the MAC; renaming one makes journals that hold it unreadable.
constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "IntentCommitted", "RestartPending", "RuntimeClosed",  "KeyEraseStarted", "KeyEraseVerified",
    "DetachPlanned",   "DataDetached",   "CleanupPending", "Completed",       "CancelledKeyPresent",
};

bool is_hex(std::string_view s, size_t len) { return is_hex_of_length(s, len); }

// Splits "phase=Completed" into the prefix and "Completed". substr clamps to the line's length, so
// a line that is too short just fails to match, and `value` stays a view into the line.
bool take_prefix(std::string_view line, std::string_view prefix, std::string_view& value) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  value = line.substr(prefix.size());
  return true;
}

std::string mac_hex(std::string_view text, ByteView secret) {
  auto mac = crypto::hmac_sha256(secret, as_bytes(text));
  return hex_encode(mac);
}
}  // namespace

// There is no range check: the value must be below kPhaseCount.
std::string_view phase_name(ErasePhase p) { return kPhaseNames[static_cast<size_t>(p)]; }

std::optional<ErasePhase> phase_from_name(std::string_view name) {
  for (size_t i = 0; i < kPhaseNames.size(); ++i)
    if (kPhaseNames[i] == name) return static_cast<ErasePhase>(i);
  return std::nullopt;
}

// Values are written unescaped and unchecked. One containing a line break would add a line, and
// the parser would refuse the journal.
std::string format_erase_record(const EraseRecord& r) {
  std::string s;
  // Just a starting size: with values of the lengths the parser demands, a record without a
  // detached folder needs at most 316 bytes and one with it up to 365, for which the string grows.
  s.reserve(320);
  s.append(kEraseHeader).append("\n");
  s.append("installation=").append(r.installation).append("\n");
  s.append("scope=").append(r.scope).append("\n");
  s.append("operation=").append(r.operation).append("\n");
  s.append("data-key-hash=").append(r.data_key_hash).append("\n");
  s.append("phase=").append(phase_name(r.phase)).append("\n");
  s.append("detached=").append(r.detached ? *r.detached : std::string("-")).append("\n");
  s.append("acknowledged=").append(r.acknowledged ? "true" : "false").append("\n");
  return s;
}

std::string append_record_mac(std::string text, ByteView secret) {
  // Computed before "mac=" is appended, so the MAC covers only the text passed in, including its
  // final line break.
  std::string mac = mac_hex(text, secret);
  text.append("mac=").append(mac).append("\n");
  return text;
}

Result<EraseRecord, EraseError> parse_erase_record(std::string_view text, std::string_view expected_installation,
                                                   std::string_view expected_scope, ByteView secret) {
  auto lines = split_lines(text);
  // One header, seven values and the MAC make nine lines; the order is fixed, so a swapped or
  // repeated line fails the prefix test below.
  if (lines.size() != 9 || lines[0] != kEraseHeader) return err(EraseError::corrupt());
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "installation=", "scope=", "operation=", "data-key-hash=", "phase=", "detached=", "acknowledged=", "mac="};
  std::array<std::string_view, 8> v;
  for (size_t i = 0; i < 8; ++i)
    if (!take_prefix(lines[i + 1], kPrefixes[i], v[i])) return err(EraseError::corrupt());
  auto& [installation, scope, operation, key_hash, phase_text, detached, acked, mac] = v;

  auto phase = phase_from_name(phase_text);
  if (!phase) return err(EraseError::corrupt());
  if (acked != "true" && acked != "false") return err(EraseError::corrupt());
  // The expected value's own length is tested as well, so a caller passing an empty installation
  // or scope gets Corrupt, never a match.
  if (expected_installation.size() != 32 || installation != expected_installation || !is_hex(installation, 32))
    return err(EraseError::corrupt());
  if (expected_scope.size() != 64 || scope != expected_scope || !is_hex(scope, 64)) return err(EraseError::corrupt());
  if (!is_hex(operation, 32) || !is_hex(key_hash, 64) || !is_hex(mac, 64)) return err(EraseError::corrupt());

  EraseRecord r;
  r.installation = std::string(installation);
  r.scope = std::string(scope);
  r.operation = std::string(operation);
  r.data_key_hash = std::string(key_hash);
  r.phase = *phase;
  r.acknowledged = acked == "true";
  if (detached != "-") {
    // The folder name is not free: it must be the fixed prefix plus this record's operation. The
    // operation has already passed the hex check, so the name cannot contain "/" or "..".
    std::string want = std::string(kDetachedPrefix) + r.operation;
    if (detached != want) return err(EraseError::corrupt());
    r.detached = std::move(want);
  }
  // The MAC is checked over the rebuilt text, so line-ending variants of a
  // genuine journal verify while any changed value does not.
  std::string expected_mac = mac_hex(format_erase_record(r), secret);
  if (!equal_ct(as_bytes(expected_mac), as_bytes(mac))) return err(EraseError::corrupt());
  return r;
}

Result<std::optional<EraseRecord>, EraseError> read_erase_record(const fsys::path& path,
                                                                 std::string_view expected_installation,
                                                                 std::string_view expected_scope, ByteView secret) {
  auto bytes = read_file(path);
  if (!bytes.ok()) {
    // Only a missing file means that there is no journal. A file that exists but cannot be read
    // stays an error, so it is not mistaken for the absence of a deletion.
    if (bytes.error().code == ENOENT) return std::optional<EraseRecord>();
    return err(EraseError::message(bytes.error().message()));
  }
  std::string text(bytes->begin(), bytes->end());
  TALVIR_TRY(r, parse_erase_record(text, expected_installation, expected_scope, secret));
  return std::optional<EraseRecord>(std::move(r));
}

Result<void, EraseError> write_erase_record(const fsys::path& path, const EraseRecord& r, ByteView secret) {
  // A bare file name is refused because the folder to create is taken from the path.
  if (!path.has_parent_path()) return err(EraseError::message("record has no parent"));
  auto made = create_dir_all(path.parent_path());
  if (!made.ok()) return err(EraseError::message(made.error().message()));
  std::string text = append_record_mac(format_erase_record(r), secret);
  AtomicWriteOptions opts;
  opts.temp_name = AtomicWriteOptions::TempName::kReplaceExtension;
  opts.sync_dir = SyncDirPolicy::kReport;
  auto w = write_file_atomic(path, as_bytes(text), opts);
  if (!w.ok()) return err(EraseError::message(w.error().message()));
  return {};
}

Result<void, EraseError> remove_erase_record(const fsys::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return err(EraseError::message(std::string("remove: ") + std::strerror(errno)));
  }
  if (!path.has_parent_path()) return err(EraseError::message("record has no parent"));
  // Flushes the folder so that the removal survives a crash. An error from here comes after the
  // unlink, when the journal's name is already gone.
  return sync_dir(path.parent_path());
}

}  // namespace talvir::data_erase
