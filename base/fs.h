#pragma once
// File helpers. Every stored file is written through write_file_atomic, so a
// crash at any point leaves either the old or the new content, never a torn one.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir {

struct IoError {
  int code = 0;         // errno
  std::string context;  // what failed, without secret content
  std::string message() const;
  // No room left on the disk (or in the user's quota).
  bool no_space() const;
  bool operator==(const IoError&) const = default;
};

enum class SyncDirPolicy { kReport, kIgnore };

struct AtomicWriteOptions {
  // The temporary name: by default the target's name followed by ".tmp".
  // ReplaceExtension gives "installation.tmp" for "installation.meta".
  enum class TempName { kAppendTmp, kReplaceExtension } temp_name = TempName::kAppendTmp;
  SyncDirPolicy sync_dir = SyncDirPolicy::kReport;
  // Refuse (ELOOP) a temporary name that is a symbolic link instead of
  // truncating whatever it points at; for folders others may write into.
  bool no_follow_temp = false;
};

// Every file and folder these helpers make is the user's alone, whatever the
// umask: a copy that keeps modes (a backup, "cp -a") exposes nothing.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

std::filesystem::path temp_path_for(const std::filesystem::path& target, AtomicWriteOptions::TempName style);

// Writes "{}.tmp" beside the target (mode 0600), fsyncs it,
// renames it over the target and fsyncs the folder.
Result<void, IoError> write_file_atomic(const std::filesystem::path& target, ByteView content,
                                        AtomicWriteOptions options = {});

// Appends `content` to the end of the file (created with mode 0600 when
// missing) in whole, then flushes it to the disk. A write or flush
// that fails cuts the file back to its size before the call, so a failed
// append leaves no fragment behind.
Result<void, IoError> append_file_synced(const std::filesystem::path& path, ByteView content);

Result<Bytes, IoError> read_file(const std::filesystem::path& path);
// nullopt-like: Ok(false) when the file does not exist.
Result<bool, IoError> file_exists(const std::filesystem::path& path);
// Creates missing folders with mode 0700 (under any umask that leaves the
// owner's bits), syncing the parent
// of each one it makes.
Result<void, IoError> create_dir_all(const std::filesystem::path& path);
Result<void, IoError> sync_dir(const std::filesystem::path& dir);
Result<void, IoError> remove_file(const std::filesystem::path& path);  // absent is fine

// Test-only seam: lets a test fail or stop an atomic write or an append after a
// step, to show that every interruption leaves a whole file.
namespace testing {
// kAppendWrite is asked once the first half of an append's bytes is written
// (a failure there is a partial write; a test may also hold the append
// there); kAppendSync after its flush; kFolderCreateSync after the parent of
// a folder that create_dir_all made was synced.
enum class WriteStep { kTempWrite, kTempSync, kRename, kDirSync, kAppendWrite, kAppendSync, kFolderCreateSync };
// kFail fails the step with EIO, kNoSpace with ENOSPC (a full disk); kStop:
// the "process dies" right after the step.
enum class FaultKind { kFail, kStop, kNoSpace };
struct WriteFault {
  WriteStep step;
  FaultKind kind;
};
// Returns the previous injector; the function is asked after every step.
using FaultInjector = std::function<std::optional<FaultKind>(WriteStep)>;
FaultInjector set_write_fault_injector(FaultInjector f);
// Thrown only by kStop to simulate an abrupt end inside tests; never in production.
struct SimulatedCrash {};
// How many fsyncs (of files and folders), renames and bytes written to stored
// files this process has made through these helpers, for benches that count
// what a path costs.
struct SyncCounts {
  uint64_t fsyncs = 0;
  uint64_t renames = 0;
  uint64_t bytes_written = 0;
  uint64_t folder_syncs = 0;  // of these fsyncs, the ones of folders
};
SyncCounts sync_counts();
// For stores that write their own files (append-only logs): a flush and the
// bytes written, so that the counts above see them too.
int counted_fdatasync(int fd);
void count_written(uint64_t n);
}  // namespace testing

}  // namespace talvir
