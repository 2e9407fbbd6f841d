/*
 * Writes, appends and reads files through POSIX calls and reports a failure as an errno with the
 * step that failed. The atomic writers share one path: fill a temporary file, sync it, rename it
 * over the target and, if asked, sync the folder. Process-wide counters record syncs, renames and
 * bytes, and a fault injector is consulted after chosen steps, so tests can make a step fail or
 * stop there.
 */
#include "base/fs.h"
#include "base/fs_unsynced.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

namespace talvir {
namespace fsys = std::filesystem;

std::string IoError::message() const {
  // Code 0 means that there is no system error to describe.
  if (code == 0) return context;
  return context + ": " + std::strerror(code);
}

// An exhausted quota counts as a full disk.
bool IoError::no_space() const { return code == ENOSPC || code == EDQUOT; }

namespace testing {
namespace {
std::mutex& inj_mu() {
  static std::mutex m;
  return m;
}
FaultInjector& injector() {
  static FaultInjector f;
  return f;
}
}  // namespace
namespace {
// Plain tallies that order no other data, so relaxed access is enough.
std::atomic<uint64_t> g_fsyncs{0};
std::atomic<uint64_t> g_renames{0};
std::atomic<uint64_t> g_written{0};
std::atomic<uint64_t> g_folder_syncs{0};
}  // namespace
SyncCounts sync_counts() {
  return {g_fsyncs.load(std::memory_order_relaxed), g_renames.load(std::memory_order_relaxed),
          g_written.load(std::memory_order_relaxed), g_folder_syncs.load(std::memory_order_relaxed)};
}
int counted_fdatasync(int fd) {
  g_fsyncs.fetch_add(1, std::memory_order_relaxed);
  return ::fdatasync(fd);
}
void count_written(uint64_t n) { g_written.fetch_add(n, std::memory_order_relaxed); }
FaultInjector set_write_fault_injector(FaultInjector f) {
  std::lock_guard<std::mutex> g(inj_mu());
  auto old = std::move(injector());
  injector() = std::move(f);
  return old;
}
}  // namespace testing

namespace {
int counted_fsync(int fd) {
  testing::g_fsyncs.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

// The errno the step must fail with, 0 when it goes on; throws
// SimulatedCrash for a stop.
int fault_after(testing::WriteStep step) {
  testing::FaultInjector f;
  {
    std::lock_guard<std::mutex> g(testing::inj_mu());
    // Copied so that the injector runs without the mutex held.
    f = testing::injector();
  }
  if (!f) return 0;
  auto k = f(step);
  if (!k) return 0;
  // The exception passes the callers' cleanup by, so a temporary file stays behind as it would
  // after a real crash.
  if (*k == testing::FaultKind::kStop) throw testing::SimulatedCrash{};
  return *k == testing::FaultKind::kNoSpace ? ENOSPC : EIO;
}

// A write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
// with 6 to go. Empty content succeeds without a write.
Result<void, IoError> write_all(int fd, ByteView content) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError{errno, "write"});
    }
    // Without progress the loop would never end, so zero bytes count as an error.
    if (n == 0) return err(IoError{EIO, "failed to write whole buffer"});
    testing::count_written(static_cast<uint64_t>(n));
    off += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

// For "a/state.json" the two styles give "a/state.json.tmp" and "a/state.tmp". Both stay in the
// target's folder, as rename() cannot cross file systems. In the second style, targets that differ
// only in extension share a temporary name.
fsys::path temp_path_for(const fsys::path& target, AtomicWriteOptions::TempName style) {
  if (style == AtomicWriteOptions::TempName::kAppendTmp) {
    fsys::path p = target;
    p += ".tmp";
    return p;
  }
  fsys::path p = target;
  p.replace_extension("tmp");
  return p;
}

Result<void, IoError> sync_dir(const fsys::path& dir) {
  // The parent path of a bare file name is empty and stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(IoError{errno, "open folder"});
  testing::g_folder_syncs.fetch_add(1, std::memory_order_relaxed);
  int rc = counted_fsync(fd);
  // Saved first, because close() may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return err(IoError{e, "sync folder"});
  return {};
}

namespace {

Result<void, IoError> write_atomic(const fsys::path& target, ByteView content, AtomicWriteOptions options,
                                   bool sync_folder) {
  using testing::WriteStep;
  const fsys::path tmp = temp_path_for(target, options.temp_name);
  // With O_NOFOLLOW the open fails if the temporary name is a symbolic link, instead of writing to
  // where it points.
  const int follow = options.no_follow_temp ? O_NOFOLLOW : 0;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | follow, kPrivateFileMode);
  if (fd < 0) return err(IoError{errno, "create temporary file"});
  // A temporary file left by an earlier run keeps its mode through O_TRUNC.
  struct stat st;
  // The mask drops the file type bits, leaving the permission bits to compare; chmod runs only if
  // they differ.
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != kPrivateFileMode && ::fchmod(fd, kPrivateFileMode) != 0)) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(IoError{e, "narrow temporary file"});
  }
  auto w = write_all(fd, content);
  // The injector is asked only after a real success, so a real error is never replaced.
  const int write_fault = w.ok() ? fault_after(WriteStep::kTempWrite) : 0;
  if (!w.ok() || write_fault) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w.ok() ? Result<void, IoError>(err(IoError{write_fault, "write"})) : w;
  }
  int sync_fault = 0;
  // The data must be on disk before the rename; otherwise a power cut could leave the target's
  // name on incomplete content.
  if (counted_fsync(fd) != 0 || (sync_fault = fault_after(WriteStep::kTempSync))) {
    // An injected fault does not set errno, so it is looked at first; EIO stands in if errno is
    // zero.
    int e = sync_fault ? sync_fault : errno ? errno : EIO;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(IoError{e, "sync temporary file"});
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(IoError{e, "close temporary file"});
  }
  testing::g_renames.fetch_add(1, std::memory_order_relaxed);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(IoError{e, "rename"});
  }
  // From here on the target holds the new content, and an error returned does not undo that.
  if (int e = fault_after(WriteStep::kRename)) return err(IoError{e, "after rename"});
  if (!sync_folder) return {};
  auto s = sync_dir(target.parent_path());
  const int injected = fault_after(WriteStep::kDirSync);
  // Under another policy the folder sync is still tried, but its failure is not returned.
  if (options.sync_dir == SyncDirPolicy::kReport) {
    if (!s.ok()) return s;
    if (injected) return err(IoError{injected, "sync folder"});
  }
  return {};
}

}  // namespace

Result<void, IoError> write_file_atomic(const fsys::path& target, ByteView content, AtomicWriteOptions options) {
  return write_atomic(target, content, options, true);
}

// Until the folder is synced, for example with sync_dir(), a power cut may undo the rename.
Result<void, IoError> write_file_atomic_folder_unsynced(const fsys::path& target, ByteView content,
                                                        AtomicWriteOptions options) {
  return write_atomic(target, content, options, false);
}

Result<void, IoError> append_file_synced(const fsys::path& path, ByteView content) {
  using testing::WriteStep;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return err(IoError{errno, "open for appending"});
  struct stat st;
  // The size before the append is the point to which a failed append is cut back.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(IoError{e, "stat"});
  }
  auto fail = [&](IoError e) -> Result<void, IoError> {
    // The caller gets the first error's code; if the cut fails as well, only the context says so,
    // and part of the content may remain.
    if (::ftruncate(fd, st.st_size) != 0) e.context += " (and cutting back)";
    ::close(fd);
    return err(std::move(e));
  };
  // Written in two parts so that an injected fault falls in the middle: 5 bytes go out as 2, then
  // 3.
  const size_t half = content.size() / 2;
  auto first = write_all(fd, content.first(half));
  if (!first.ok()) return fail(first.error());
  if (int e = fault_after(WriteStep::kAppendWrite)) return fail(IoError{e, "failed to write whole buffer"});
  auto rest = write_all(fd, content.subspan(half));
  if (!rest.ok()) return fail(rest.error());
  if (counted_fsync(fd) != 0) return fail(IoError{errno, "sync"});
  if (int e = fault_after(WriteStep::kAppendSync)) return fail(IoError{e, "sync"});
  // The descriptor can no longer be used to cut back, so the synced bytes stay even if this fails.
  if (::close(fd) != 0) return err(IoError{errno, "close"});
  return {};
}

Result<Bytes, IoError> read_file(const fsys::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(IoError{errno, "open"});
  Bytes out;
  struct stat st;
  // The size is only a hint for the reservation; reading goes on to end of file, so a file that
  // grows meanwhile is still read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(IoError{e, "read"});
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Result<bool, IoError> file_exists(const fsys::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return err(IoError{errno, "stat"});
}

// Works from the top down: for "a/b/c" with only "a" present, it makes b and syncs a, then makes c
// and syncs b.
Result<void, IoError> create_dir_all(const fsys::path& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(IoError{ENOTDIR, "create folder"});
  }
  // The root is its own parent, which ends the recursion there.
  if (path.has_parent_path() && path.parent_path() != path) {
    TALVIR_TRY_VOID(create_dir_all(path.parent_path()));
  }
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) {
    // Something may have created the entry since the stat above.
    if (errno == EEXIST) return {};
    return err(IoError{errno, "create folder"});
  }
  // The new entry lives in the parent's folder data: until that is synced a
  // power cut can take the folder, and everything later written into it.
  auto synced = sync_dir(path.parent_path());
  // An injected fault of either kind becomes EIO, and it does not replace a real sync error.
  if (fault_after(testing::WriteStep::kFolderCreateSync) && synced.ok()) synced = err(IoError{EIO, "sync folder"});
  if (!synced.ok()) {
    // Taken away again (it is empty), so that a retry makes and syncs it anew
    // instead of finding it and going on.
    (void)::rmdir(path.c_str());
    return err(IoError{synced.error().code, "sync parent folder"});
  }
  return {};
}

Result<void, IoError> remove_file(const fsys::path& path) {
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(IoError{errno, "remove"});
  return {};
}

}  // namespace talvir
