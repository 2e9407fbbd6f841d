#pragma once
// Path guards: every removal and every core data folder must lie strictly
// inside the application's data root and must not be a broad system path.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data_erase/error.h"

namespace talvir::data_erase {

// The components compared by the guards: "/" for an absolute path, then every
// name; empty and "." components are dropped, so /a/b and /a/b/ are equal.
std::vector<std::string> path_components(const std::filesystem::path& p);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `root`'s components are a leading run of `p`'s (equal counts too).
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& root);

// Canonical form of a path whose last parts need not exist yet: the nearest
// existing ancestor is resolved and the stripped names are appended again.
Result<std::filesystem::path, EraseError> canonicalize_existing(const std::filesystem::path& p);

// A refusal text for "/", "/home", … , $HOME, or any path with at most one
// named component; none for anything else.
std::optional<std::string> refuse_broad_target(const std::filesystem::path& p);

// Used before a detached folder is removed.
Result<std::filesystem::path, EraseError> guard_target_in_data_root(const std::filesystem::path& canonical_root,
                                                                    const std::filesystem::path& target);

// Used on the core data folder at every opening: (canonical root, canonical target).
Result<std::pair<std::filesystem::path, std::filesystem::path>, EraseError> guard_data_root(
    const std::filesystem::path& data_root, const std::filesystem::path& target);

// The folder a deletion moves the core data folder to: beside it, named after
// it with ".detached." and the operation id.
std::filesystem::path detach_aside(const std::filesystem::path& canonical_core_folder,
                                   const std::filesystem::path& canonical_root, std::string_view operation_id);

}  // namespace talvir::data_erase
