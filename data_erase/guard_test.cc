/*
 * Exercises the path guards, the removal that does not follow links and the file lock on real
 * temporary folders. TempDir gives a test its own canonical folder and deletes it afterwards,
 * while HomeAs replaces HOME for the tests whose outcome depends on it. The removal tests plant
 * links that lead out of the root and then check that the files behind them survive. Several
 * checks compare the exact refusal text, so rewording one in the guards breaks them.
 */
#include "data_erase/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "data_erase/fsutil.h"

namespace talvir::data_erase {
namespace guard_test {
namespace fsys = std::filesystem;

// The path is made canonical because the guards return canonical paths; if the system's temporary
// folder were reached through a link, comparisons with path() would fail. mkdtemp writes the final
// name into its argument, hence the local mutable string.
class TempDir {
 public:
  TempDir() {
    std::string t = (fsys::temp_directory_path() / "talvir-guard-XXXXXX").string();
    path_ = fsys::canonical(::mkdtemp(t.data()));
  }
  // remove_all deletes links themselves, so those planted by the tests are not followed.
  ~TempDir() { fsys::remove_all(path_); }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

// The parent folder must exist; a failed write is not reported here and would show only in later
// checks.
void touch(const fsys::path& p) { std::ofstream(p) << "x"; }

// Sets HOME for one test and puts the old value back.
class HomeAs {
 public:
  explicit HomeAs(const std::string& v) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", v.c_str(), 1);
  }
  // An unset HOME is restored as unset and not as an empty string, which is why the old value is
  // optional.
  ~HomeAs() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(PathGuard, ComponentComparison) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/./b"));
  // A comparison of raw characters would take /a/bc for something inside /a/b.
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b/"));
}

TEST(PathGuard, BroadTargets) {
  // A fixed HOME keeps the results independent of the account running the tests; /srv/data, for
  // one, would be refused if it were the home folder.
  HomeAs home("/srv/someone");
  EXPECT_EQ(refuse_broad_target("/"), "/");
  EXPECT_EQ(refuse_broad_target("/home/"), "/home");
  EXPECT_EQ(refuse_broad_target("/tmp"), "/tmp");
  EXPECT_EQ(refuse_broad_target("/srv/someone/"), "$HOME");
  // /srv is not in the list of broad paths, so this text comes from the count of named components.
  EXPECT_EQ(refuse_broad_target("/srv"), "слишком широкая цель");
  EXPECT_EQ(refuse_broad_target("/srv/data"), std::nullopt);
}

TEST(PathGuard, TargetInDataRoot) {
  TempDir d;
  auto root = d.path() / "root";
  auto outside = d.path() / "outside";
  fsys::create_directories(root / "contours.detached.x");
  fsys::create_directories(outside);
  fsys::create_directory_symlink(outside, root / "link");

  auto inside = guard_target_in_data_root(root, root / "contours.detached.x");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, root / "contours.detached.x");
  // Neither "not" nor "yet" exists; the guard resolves the root and appends both names.
  EXPECT_TRUE(guard_target_in_data_root(root, root / "not" / "yet").ok());

  struct Case {
    fsys::path target;
    EraseError::Kind kind;
  };
  // The last two targets lie inside the root by spelling only. "link" resolves to the outside
  // folder, and the missing "deeper" is appended after that, so both count as outside.
  const Case cases[] = {
      {"/home", EraseError::Kind::Refused},
      {"/tmp", EraseError::Kind::Refused},
      {root, EraseError::Kind::Refused},
      {outside, EraseError::Kind::OutsideRoot},
      {root / "link", EraseError::Kind::OutsideRoot},
      {root / "link" / "deeper", EraseError::Kind::OutsideRoot},
  };
  for (const auto& c : cases) {
    auto r = guard_target_in_data_root(root, c.target);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().kind, c.kind) << c.target;
  }
  // Broad paths and the root share the kind Refused, so only the text shows which check answered.
  EXPECT_EQ(guard_target_in_data_root(root, root).error().text, "корень данных приложения");
}

TEST(PathGuard, DataRoot) {
  TempDir d;
  auto root = d.path() / "root";
  fsys::create_directories(root);
  // Both names below the root are missing, as before a first installation, and the guard still
  // accepts the path.
  auto ok = guard_data_root(root, root / "contours" / "new");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, root);
  EXPECT_EQ(ok->second, root / "contours" / "new");

  // EraseError's == compares kind, text and os_code together, so these lines also fix which of the
  // two paths is named.
  EXPECT_EQ(guard_data_root("relative", root / "x").error(),
            (EraseError{EraseError::Kind::NotAbsolute, "корень данных"}));
  EXPECT_EQ(guard_data_root(root, "x").error(), (EraseError{EraseError::Kind::NotAbsolute, "каталог установки"}));
  // The path would resolve to root/x, inside the root, but the ".." is refused before anything is
  // resolved.
  EXPECT_EQ(guard_data_root(root, root / ".." / "root" / "x").error().kind, EraseError::Kind::ParentComponent);
  EXPECT_EQ(guard_data_root(root, root).error(), (EraseError{EraseError::Kind::Refused, "совпадает с корнем данных"}));
  // /opt also lies outside the root; getting Refused shows that the broad check runs first.
  EXPECT_EQ(guard_data_root(root, "/opt").error(), (EraseError{EraseError::Kind::Refused, "/opt"}));
  EXPECT_EQ(guard_data_root(root, d.path() / "elsewhere").error().kind, EraseError::Kind::OutsideRoot);
}

// The target is a proper subfolder of the root, so without the comparison with HOME it would be
// accepted.
TEST(PathGuard, HomeEqualToTargetIsRefused) {
  TempDir d;
  auto root = d.path() / "root";
  fsys::create_directories(root / "sub");
  HomeAs home((root / "sub").string());
  EXPECT_EQ(guard_data_root(root, root / "sub").error(), (EraseError{EraseError::Kind::Refused, "$HOME"}));
}

TEST(PathGuard, CanonicalizeMissingTail) {
  TempDir d;
  // The alias points back to the folder that holds it, so the resolved result must no longer
  // contain "alias".
  fsys::create_directory_symlink(d.path(), d.path() / "alias");
  auto c = canonicalize_existing(d.path() / "alias" / "a" / "b");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, d.path() / "a" / "b");
  // Relies on the working folder having no entry of this name; stripping then reaches an empty
  // path.
  EXPECT_EQ(canonicalize_existing("no-such-relative/x").error(), EraseError::message("нет существующего предка"));
}

TEST(PathGuard, DetachAside) {
  // Neither folder needs to exist, since the name is computed from the paths alone.
  EXPECT_EQ(detach_aside("/d/contours", "/d", "abc"), fsys::path("/d/contours.detached.abc"));
}

// The victim holds a link to a folder, a link to a file further down and a link to nothing, so
// each kind must be unlinked without touching what it points to.
TEST(GuardedRemoval, NeverFollowsLinksOutOfTheRoot) {
  TempDir d;
  auto root = d.path() / "root";
  auto outside = d.path() / "outside";
  auto victim = root / "contours.detached.x";
  fsys::create_directories(victim / "sub" / "deeper");
  fsys::create_directories(outside / "keep");
  touch(outside / "keep" / "file");
  touch(outside / "file");
  touch(victim / "sub" / "deeper" / "data");
  fsys::create_directory_symlink(outside, victim / "dirlink");
  fsys::create_symlink(outside / "file", victim / "sub" / "filelink");
  // If the removal looked through this link it would see ENOENT and skip the entry, and the folder
  // would then not be empty when it is removed.
  fsys::create_symlink(outside / "missing", victim / "dangling");

  ASSERT_TRUE(remove_tree_nofollow(root, victim).ok());
  // symlink_status does not follow links, so a link left behind at this path would be noticed too.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(victim)));
  EXPECT_TRUE(fsys::exists(outside / "keep" / "file"));
  EXPECT_TRUE(fsys::exists(outside / "file"));
  EXPECT_TRUE(fsys::exists(root));
  // Already gone: still a success.
  EXPECT_TRUE(remove_tree_nofollow(root, victim).ok());
}

// Here the target itself is the link, so the removal unlinks it directly and never lists a folder.
TEST(GuardedRemoval, TargetThatIsALinkIsRemovedItself) {
  TempDir d;
  auto root = d.path() / "root";
  auto outside = d.path() / "outside";
  fsys::create_directories(root);
  fsys::create_directories(outside);
  touch(outside / "file");
  fsys::create_directory_symlink(outside, root / "contours.detached.x");
  ASSERT_TRUE(remove_tree_nofollow(root, root / "contours.detached.x").ok());
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "contours.detached.x")));
  EXPECT_TRUE(fsys::exists(outside / "file"));
}

TEST(GuardedRemoval, LinkedIntermediateFolderIsRefused) {
  TempDir d;
  auto root = d.path() / "root";
  auto outside = d.path() / "outside";
  fsys::create_directories(root);
  fsys::create_directories(outside / "victim");
  touch(outside / "victim" / "file");
  fsys::create_directory_symlink(outside, root / "via");
  // The path passes the comparison of components; it is the opening of "via" without following
  // links that fails.
  EXPECT_FALSE(remove_tree_nofollow(root, root / "via" / "victim").ok());
  EXPECT_TRUE(fsys::exists(outside / "victim" / "file"));
  // These two calls fail in the comparison, before any folder is opened. The root is not strictly
  // inside itself, so it counts as outside.
  EXPECT_EQ(remove_tree_nofollow(root, outside / "victim").error().kind, EraseError::Kind::OutsideRoot);
  EXPECT_EQ(remove_tree_nofollow(root, root).error().kind, EraseError::Kind::OutsideRoot);
}

// flock ties the lock to an open file and not to the process, so two separate opens conflict even
// within one process.
TEST(RuntimeFileLock, SecondOpenFileCannotTakeTheLock) {
  TempDir d;
  auto p = d.path() / "runtime.lock";
  touch(p);
  int a = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  int b = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(lock_exclusive(a).ok());
  auto second = lock_exclusive(b);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), EWOULDBLOCK);
  ::close(a);
  // Closing the first descriptor released its lock, so the second can now take it.
  EXPECT_TRUE(lock_exclusive(b).ok());
  ::close(b);
}

}  // namespace guard_test
}  // namespace talvir::data_erase
