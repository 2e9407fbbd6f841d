#pragma once
// The error codes of every local-key operation; the page shows their texts as
// start-up and deletion codes, so texts and numbers are fixed.
#include <cstdint>
#include <string_view>

namespace talvir::desktop::local_key {

enum class LocalKeyError : uint8_t {
  kInstallationMetadataMissing = 0,
  kInstallationMetadataCorrupt = 1,
  kInstallationMetadataWriteFailed = 2,
  kInstallationScopeMismatch = 3,
  kLayoutConflict = 4,
  kKeyringUnavailable = 5,
  kKeyMissingWithData = 6,
  kKeyMaterialChanged = 7,
  kCorpusUnreadable = 8,
  kMigrationIncomplete = 9,
  kLifecycleCorrupt = 10,
  kDataDirBusy = 11,
  kDetachConflict = 12,
  kDurabilityFailure = 13,
  // Never produced; the number stays taken.
  kTestInjectedCrash = 14,
  // The stored data is intact; opening it needed room on the disk.
  kDiskFull = 15,
};

std::string_view local_key_error_text(LocalKeyError e);

}  // namespace talvir::desktop::local_key
