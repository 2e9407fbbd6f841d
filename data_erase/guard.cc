/*
 * Decides whether a path may be used or removed, comparing whole components instead of characters.
 * Both guards resolve the target with canonicalize_existing before judging it, so a link inside
 * the root that leads elsewhere is judged by where it leads. They then refuse broad paths, the
 * root itself and anything outside the root, in that order, which decides the error a caller sees.
 * Building the aside name is pure path arithmetic and touches no file.
 */
#include "data_erase/guard.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/json.h"

namespace talvir::data_erase {
namespace fsys = std::filesystem;

// "/a//b/./c" gives "/", "a", "b", "c", and an empty path gives an empty list. A ".." is kept,
// since dropping it together with the name before it would be wrong when that name is a link.
std::vector<std::string> path_components(const fsys::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view part(s.data() + i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(const fsys::path& a, const fsys::path& b) { return path_components(a) == path_components(b); }

bool path_starts_with(const fsys::path& p, const fsys::path& root) {
  auto pc = path_components(p);
  auto rc = path_components(root);
  // The size test must come first: std::equal reads as many components from `pc` as `rc` has.
  return rc.size() <= pc.size() && std::equal(rc.begin(), rc.end(), pc.begin());
}

// With only /d existing, /d/x/y is stripped of "y" and then "x", /d is resolved, and both names
// are put back. A relative path whose first name is missing shrinks to an empty path and ends in
// the error.
Result<fsys::path, EraseError> canonicalize_existing(const fsys::path& p) {
  std::vector<std::string> stripped;
  fsys::path cur = p;
  for (;;) {
    struct stat st;
    if (!cur.empty() && ::stat(cur.c_str(), &st) == 0) break;
    auto parts = path_components(cur);
    // Nothing left to strip: no ancestor exists.
    if (parts.empty() || (parts.size() == 1 && parts[0] == "/"))
      return err(EraseError::message("нет существующего предка"));
    stripped.push_back(parts.back());
    parts.pop_back();
    fsys::path next;
    for (const auto& c : parts) next /= c;
    cur = next;
  }
  std::error_code ec;
  fsys::path canon = fsys::canonical(cur, ec);
  if (ec) return err(EraseError::message(ec.message()));
  // The names were collected last one first, so they are appended in reverse.
  for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) canon /= *it;
  return canon;
}

// Compares the path as given without resolving links; both guards pass the canonical form.
std::optional<std::string> refuse_broad_target(const fsys::path& p) {
  static constexpr std::array<std::string_view, 15> kBroad = {"/",     "/home", "/root", "/boot", "/proc",
                                                              "/data", "/usr",  "/etc",  "/var",  "/tmp",
                                                              "/opt",  "/bin",  "/lib",  "/dev",  "/sys"};
  for (auto b : kBroad)
    if (same_path(p, fsys::path(std::string(b)))) return std::string(b);
  if (const char* home = std::getenv("HOME")) {
    // Only the home folder itself is refused here; folders below it pass this check.
    if (is_valid_utf8(home) && same_path(p, fsys::path(home))) return std::string("$HOME");
  }
  // Catches top-level folders that the list lacks: /srv has one name and is refused, /srv/data has
  // two and passes.
  size_t named = 0;
  for (const auto& c : path_components(p))
    if (c != "/" && c != "..") ++named;
  if (named <= 1) return std::string("слишком широкая цель");
  return std::nullopt;
}

// Resolves only the target, so the root must already be canonical; a root spelled through a link
// would make its own contents compare as outside.
Result<fsys::path, EraseError> guard_target_in_data_root(const fsys::path& canonical_root, const fsys::path& target) {
  TALVIR_TRY(canon, canonicalize_existing(target));
  if (auto why = refuse_broad_target(canon)) return err(EraseError{EraseError::Kind::Refused, *why});
  if (same_path(canon, canonical_root)) return err(EraseError{EraseError::Kind::Refused, "корень данных приложения"});
  if (path_starts_with(canon, canonical_root)) return canon;
  return err(EraseError{EraseError::Kind::OutsideRoot, {}});
}

Result<std::pair<fsys::path, fsys::path>, EraseError> guard_data_root(const fsys::path& data_root,
                                                                      const fsys::path& target) {
  if (!data_root.is_absolute()) return err(EraseError{EraseError::Kind::NotAbsolute, "корень данных"});
  if (!target.is_absolute()) return err(EraseError{EraseError::Kind::NotAbsolute, "каталог установки"});
  // Has to look at the path as given, because resolving an existing path would make the ".."
  // disappear.
  for (const auto& c : path_components(target))
    if (c == "..") return err(EraseError{EraseError::Kind::ParentComponent, {}});
  // Resolving both sides lets a data root reached through a link still match its contents.
  TALVIR_TRY(root, canonicalize_existing(data_root));
  TALVIR_TRY(canon, canonicalize_existing(target));
  if (auto why = refuse_broad_target(canon)) return err(EraseError{EraseError::Kind::Refused, *why});
  if (same_path(canon, root)) return err(EraseError{EraseError::Kind::Refused, "совпадает с корнем данных"});
  if (path_starts_with(canon, root)) return std::make_pair(root, canon);
  return err(EraseError{EraseError::Kind::OutsideRoot, {}});
}

// "/d/contours" with id "abc" gives "/d/contours.detached.abc". For an empty path or "/" there is
// no name to extend, so the result is "installation.detached." plus the id inside the root.
fsys::path detach_aside(const fsys::path& canonical_core_folder, const fsys::path& canonical_root,
                        std::string_view operation_id) {
  auto parts = path_components(canonical_core_folder);
  std::string name = "installation";
  fsys::path parent = canonical_root;
  if (!parts.empty() && parts.back() != "/") {
    if (parts.back() != "..") name = parts.back();
    parts.pop_back();
    fsys::path p;
    for (const auto& c : parts) p /= c;
    parent = p;
  }
  name.append(".detached.").append(operation_id);
  return parent / name;
}

}  // namespace talvir::data_erase
