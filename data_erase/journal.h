#pragma once
// The erase journal ("lifecycle.state"): nine text lines whose last one is an
// HMAC-SHA-256 over the first eight, keyed with the installation's
// deletion-authorisation secret. Every change rewrites the whole file through a
// temporary file and a rename, so a crash leaves the old or the new journal.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "data_erase/error.h"

namespace talvir::data_erase {

enum class ErasePhase : uint8_t {
  IntentCommitted = 0,
  RestartPending = 1,
  RuntimeClosed = 2,
  KeyEraseStarted = 3,
  KeyEraseVerified = 4,
  DetachPlanned = 5,
  DataDetached = 6,
  CleanupPending = 7,
  Completed = 8,
  CancelledKeyPresent = 9,
};
inline constexpr size_t kPhaseCount = 10;

std::string_view phase_name(ErasePhase p);
// Exact names only (letter case included).
std::optional<ErasePhase> phase_from_name(std::string_view name);

inline constexpr std::string_view kEraseHeader = "talvir-delete-key v3";
inline constexpr std::string_view kDetachedPrefix = "contours.detached.";

struct EraseRecord {
  std::string installation;
  std::string scope;
  std::string operation;
  std::string data_key_hash;
  std::optional<std::string> detached;
  bool acknowledged = false;
  ErasePhase phase = ErasePhase::IntentCommitted;
  bool operator==(const EraseRecord&) const = default;
};

// Lines 1 to 8, each with its "\n".
std::string format_erase_record(const EraseRecord& r);
// The text of lines 1 to 8 followed by "mac=" and its 64 lower-case hex digits.
std::string append_record_mac(std::string text, ByteView secret);

// None when the journal does not exist.
Result<std::optional<EraseRecord>, EraseError> read_erase_record(const std::filesystem::path& path,
                                                                 std::string_view expected_installation,
                                                                 std::string_view expected_scope, ByteView secret);
// Parse and verify a journal text (the part of read_erase_record after the read).
Result<EraseRecord, EraseError> parse_erase_record(std::string_view text, std::string_view expected_installation,
                                                   std::string_view expected_scope, ByteView secret);
Result<void, EraseError> write_erase_record(const std::filesystem::path& path, const EraseRecord& r, ByteView secret);
// A journal that does not exist counts as removed.
Result<void, EraseError> remove_erase_record(const std::filesystem::path& path);

}  // namespace talvir::data_erase
