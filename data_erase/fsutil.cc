/*
 * Wraps system calls in Result values to flush a folder, lock a file and delete a tree without
 * following links. The removal first compares root and target component by component, then walks
 * down from the root one openat at a time. A target that is a folder is emptied depth first
 * through open descriptors before its own name is unlinked. A name already gone when it is
 * examined or unlinked counts as removed; other failures stop the work, and what was deleted up to
 * then stays deleted.
 */
#include "data_erase/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "data_erase/guard.h"

namespace talvir::data_erase {
namespace fsys = std::filesystem;

namespace {
// Takes the errno value as an argument, so it is read before the string building here can change
// it.
EraseError os_error(std::string_view what, int e) {
  EraseError out = EraseError::message(std::string(what) + ": " + std::strerror(e));
  out.os_code = e;
  return out;
}

// Owns one descriptor, a negative number meaning none. Copying is deleted because two owners would
// close the same number twice, and by then it may belong to another open file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The new descriptor must be open before the call: the walk opens the next folder relative to
  // the old one, which is closed here.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// O_NOFOLLOW checks only the last component of a path, which is why the removal opens one name at
// a time below the root.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees than this are not ours; stop rather than exhaust descriptors.
constexpr int kMaxDepth = 256;

// Empties the folder open as `dir`.
Result<void, EraseError> empty_dir(int dir, int depth) {
  // The target itself is depth 0, so a folder at depth 256 is still emptied and one at 257 fails.
  // Each level keeps one descriptor open during the recursion.
  if (depth > kMaxDepth) return err(EraseError::message("folder tree too deep"));
  std::vector<std::string> names;
  {
    // closedir also closes the descriptor behind the stream, so the stream gets a duplicate and
    // `dir` stays usable for the calls below.
    int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return err(os_error("dup", errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      int e = errno;
      ::close(dup);
      return err(os_error("list folder", e));
    }
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return err(os_error("list folder", e));
  }
  // The names were collected first, so nothing is deleted while the folder is being read.
  for (const auto& n : names) {
    struct stat st;
    // Without AT_SYMLINK_NOFOLLOW a link to a folder would look like a folder; here it takes the
    // plain unlink branch.
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return err(os_error("stat", errno));
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, n.c_str(), kDirFlags));
      if (sub.get() < 0) return err(os_error("open folder", errno));
      TALVIR_TRY_VOID(empty_dir(sub.get(), depth + 1));
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return err(os_error("remove folder", errno));
    } else if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) {
      return err(os_error("remove", errno));
    }
  }
  return {};
}
}  // namespace

Result<void, EraseError> sync_dir(const fsys::path& dir) {
  // An empty path stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error("open folder", errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return err(os_error("sync folder", e));
  return {};
}

Result<void, int> lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    // A signal only causes another try; a lock held elsewhere returns at once as EWOULDBLOCK.
    if (errno == EINTR) continue;
    return err(errno);
  }
}

Result<void, EraseError> remove_tree_nofollow(const fsys::path& root, const fsys::path& target) {
  auto root_parts = path_components(root);
  auto target_parts = path_components(target);
  if (!root.is_absolute() || !target.is_absolute() || target_parts.size() <= root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), target_parts.begin()))
    return err(EraseError{EraseError::Kind::OutsideRoot, {}});
  // A ".." passed to openat would climb out of the open folder, and O_NOFOLLOW does not prevent
  // that.
  for (size_t i = root_parts.size(); i < target_parts.size(); ++i)
    if (target_parts[i] == ".." || target_parts[i] == ".")
      return err(EraseError{EraseError::Kind::ParentComponent, {}});

  Fd dir(::open(root.c_str(), kDirFlags));
  if (dir.get() < 0) return err(os_error("open data root", errno));
  // Stops one short of the end: for root /d and target /d/a/b it opens "a" and leaves "b" to the
  // code below. A missing folder on the way means the target cannot exist, hence success.
  for (size_t i = root_parts.size(); i + 1 < target_parts.size(); ++i) {
    int next = ::openat(dir.get(), target_parts[i].c_str(), kDirFlags);
    if (next < 0) {
      if (errno == ENOENT) return {};
      return err(os_error("open folder", errno));
    }
    dir.reset(next);
  }
  const std::string& last = target_parts.back();
  struct stat st;
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return err(os_error("stat", errno));
  }
  if (S_ISDIR(st.st_mode)) {
    Fd sub(::openat(dir.get(), last.c_str(), kDirFlags));
    if (sub.get() < 0) return err(os_error("open folder", errno));
    TALVIR_TRY_VOID(empty_dir(sub.get(), 0));
    // Works only on an empty folder, so an entry created after the listing makes the removal fail.
    if (::unlinkat(dir.get(), last.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return err(os_error("remove folder", errno));
  } else if (::unlinkat(dir.get(), last.c_str(), 0) != 0 && errno != ENOENT) {
    return err(os_error("remove", errno));
  }
  return {};
}

}  // namespace talvir::data_erase
