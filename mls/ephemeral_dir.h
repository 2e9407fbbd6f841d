#pragma once
// The folder of an engine that keeps nothing past its process, in the
// system's temporary folder. The program restarts itself in place (exec)
// with its engine open, and a crash runs no destructor either: the folder is
// locked through a descriptor that goes with the process image, so that the
// next engine opened, here or in another process, removes every such folder
// that nobody holds any more.
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace talvir::mls {

class EphemeralDir {
 public:
  // A fresh, locked folder under `parent`.
  static Result<std::unique_ptr<EphemeralDir>, std::string> make(const std::filesystem::path& parent);
  // Removes the folder.
  ~EphemeralDir();
  EphemeralDir(const EphemeralDir&) = delete;
  EphemeralDir& operator=(const EphemeralDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  EphemeralDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// Removes the folders of ended engines under `parent` (this user's, whose
// lock nobody holds); how many went.
size_t remove_abandoned_ephemeral_dirs(const std::filesystem::path& parent);

}  // namespace talvir::mls
