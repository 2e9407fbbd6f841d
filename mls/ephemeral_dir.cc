#include "mls/ephemeral_dir.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/hex.h"
#include "mls/engine.h"

namespace talvir::mls {
namespace fsys = std::filesystem;

namespace {
constexpr std::string_view kPrefix = "talvir_mls_ephemeral_";

// A descriptor of the folder itself: never a link planted under its name,
// and closed by exec, which ends the lock taken through it.
int open_folder(const fsys::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Locked, and still the folder at `path`: a sweep that won the lock first
// may have removed it meanwhile.
bool lock_held_folder(int fd, const fsys::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat by_fd = {};
  struct stat by_name = {};
  return ::fstat(fd, &by_fd) == 0 && by_fd.st_nlink > 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}
}  // namespace

Result<std::unique_ptr<EphemeralDir>, std::string> EphemeralDir::make(const fsys::path& parent) {
  (void)remove_abandoned_ephemeral_dirs(parent);
  // Another attempt only when a sweep elsewhere took the new folder before
  // it was locked.
  for (int attempt = 0; attempt < 4; ++attempt) {
    fsys::path path = parent / (std::string(kPrefix) + hex_encode(random_id()));
    if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) {
      if (errno == EEXIST) continue;
      return err("ephemeral folder " + path.string() + ": " + std::strerror(errno));
    }
    const int fd = open_folder(path);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      const int e = errno;
      ::rmdir(path.c_str());
      return err("ephemeral folder " + path.string() + ": " + std::strerror(e));
    }
    if (lock_held_folder(fd, path)) return std::unique_ptr<EphemeralDir>(new EphemeralDir(std::move(path), fd));
    ::close(fd);
  }
  return err("ephemeral folder under " + parent.string() + ": taken each time");
}

EphemeralDir::~EphemeralDir() {
  std::error_code ec;
  fsys::remove_all(path_, ec);
  ::close(fd_);
}

size_t remove_abandoned_ephemeral_dirs(const fsys::path& parent) {
  size_t removed = 0;
  std::error_code ec;
  for (fsys::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fsys::path path = it->path();
    if (!path.filename().string().starts_with(kPrefix)) continue;
    const int fd = open_folder(path);
    if (fd < 0) continue;  // another user's, a link, or gone
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && lock_held_folder(fd, path)) {
      // Removed while locked: a folder made but not yet locked by its
      // engine is seen gone there, and that engine makes another.
      std::error_code removing;
      if (fsys::remove_all(path, removing) > 0 && !removing) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace talvir::mls
