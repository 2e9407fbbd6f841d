#pragma once
// The data directory: its layout, the installation record that binds the data
// to one installation, one location and one pair of keyring entries, the
// runtime lock that keeps a second copy of the program off it, and the
// opening sequence run once at start-up.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "desktop/local_key/data_key.h"
#include "desktop/local_key/error.h"
#include "desktop/local_key/keyring.h"

namespace talvir::desktop::local_key {

inline constexpr std::string_view kMetaDir = ".u055";
inline constexpr std::string_view kLockFile = "runtime.lock";
inline constexpr std::string_view kRecordFile = "installation.meta";
inline constexpr std::string_view kSchemaFile = "schema.v1";
inline constexpr std::string_view kJournalFile = "lifecycle.state";
inline constexpr std::string_view kCoreFolder = "contours";
inline constexpr std::string_view kCandidateParent = "installations";
inline constexpr std::string_view kCandidateFolder = "current";
inline constexpr std::string_view kCandidateIdFile = "installation.id";
inline constexpr std::string_view kSchemaMarker = "talvir-u055-metadata v1\n";
inline constexpr std::string_view kRecordHeader = "talvir-installation v1";

struct InstallationRecord {
  std::string installation_id;
  std::string scope;
  std::string auth_hash;
  bool legacy_pending = false;
  bool candidate_pending = false;
  bool operator==(const InstallationRecord&) const = default;
};

// The six lines of "installation.meta".
std::string write_installation_record(const InstallationRecord& r);
// Any violation is installation_metadata_corrupt.
Result<InstallationRecord, LocalKeyError> parse_installation_record(std::string_view text);

struct InstallationHandle {
  std::filesystem::path data_root;    // canonical
  std::filesystem::path core_folder;  // canonical "contours"
  std::string installation_id;
  std::string scope;
  SecretBytes auth_secret;             // the deletion-authorisation secret
  std::filesystem::path journal_path;  // the data root as given, ".u055", "lifecycle.state"
  DataKeyEntry data_key;
  CorpusReader read_corpus;  // how keys are checked against the stored data
};

// The open, exclusively locked "runtime.lock"; the lock lasts while it is open.
class RuntimeLock {
 public:
  RuntimeLock() = default;
  explicit RuntimeLock(int fd) : fd_(fd) {}
  RuntimeLock(RuntimeLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RuntimeLock& operator=(RuntimeLock&& o) noexcept;
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;
  ~RuntimeLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kLockWait{5000};
inline constexpr std::chrono::milliseconds kLockRetry{20};

// installation_metadata_write_failed when ".u055" cannot be made; data_dir_busy
// when the file cannot be opened or another process holds the lock after `wait`.
Result<RuntimeLock, LocalKeyError> acquire_runtime_lock(const std::filesystem::path& data_root,
                                                        std::chrono::milliseconds wait = kLockWait,
                                                        const Clock& clock = SystemClock::instance());

// Opens the installation with the Secret Service under "talvir-desktop".
Result<InstallationHandle, LocalKeyError> open_local_store(const std::filesystem::path& data_root,
                                                           CorpusReader read_corpus);
Result<InstallationHandle, LocalKeyError> open_installation(const std::filesystem::path& data_root,
                                                            std::shared_ptr<KeyringStore> store,
                                                            CorpusReader read_corpus);

struct CreatedInstallation {
  InstallationRecord record;
  SecretBytes auth_secret;
};
Result<CreatedInstallation, LocalKeyError> create_installation(const std::filesystem::path& data_root,
                                                               std::string_view scope, KeyringStore& store,
                                                               std::optional<std::string> installation_id,
                                                               bool legacy_pending, bool candidate_pending);
Result<void, LocalKeyError> migrate_legacy_key_entry(const std::filesystem::path& data_root, KeyringStore& store,
                                                     InstallationRecord& record, const CorpusReader& read_corpus);
Result<void, LocalKeyError> promote_candidate_data(const std::filesystem::path& data_root, KeyringStore& store,
                                                   InstallationRecord& record, const CorpusReader& read_corpus);

// The metadata files' atomic write: through the target's name with its
// extension replaced by "tmp", folder flush reported.
Result<void, LocalKeyError> write_file_atomic(const std::filesystem::path& target, ByteView content);
Result<std::string, LocalKeyError> random_hex_id();
// SHA-256 (lower-case hex) of the canonical path's text, invalid UTF-8 replaced.
std::string scope_of(const std::filesystem::path& canonical_root);
// Text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace talvir::desktop::local_key
