#pragma once
// Low-level file-system pieces shared with the installation code: the folder
// flush, the inter-process lock, and a removal that never follows a link.
#include <filesystem>

#include "base/result.h"
#include "data_erase/error.h"

namespace talvir::data_erase {

// Opens the folder read-only and flushes it to stable storage.
Result<void, EraseError> sync_dir(const std::filesystem::path& dir);

// Exclusive, non-blocking whole-file lock on an open file; the error is errno.
Result<void, int> lock_exclusive(int fd);

// Removes `target` and everything below it, where `target` lies strictly inside
// `root` (both canonical). Every step works relative to an open folder and
// refuses to follow a symbolic link: a link is removed itself, and a folder
// swapped for a link on the way fails instead of leading elsewhere. A target
// that does not exist counts as removed.
Result<void, EraseError> remove_tree_nofollow(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace talvir::data_erase
