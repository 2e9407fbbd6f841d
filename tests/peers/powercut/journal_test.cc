// The journal's image keeps only what was synced: file data after its last
// sync is dropped, and names made, renamed or removed count only once their
// folder is synced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "tests/peers/powercut/power_cut.h"

namespace talvir::tests {
namespace journal_test {
namespace fsys = std::filesystem;

// Path under the folder -> content; folders end with "/".
using Tree = std::map<std::string, std::string>;

// Turns a folder into a map that can be compared whole, so a name too many fails as surely as a
// missing one. The root itself is not listed, and a folder gets an entry even when empty:
// root/sub/made/f gives "sub/", "sub/made/" and "sub/made/f".
Tree read_tree(const fsys::path& root) {
  Tree t;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    std::string rel = fsys::relative(e.path(), root).string();
    if (e.is_directory()) {
      t[rel + "/"] = "";
    } else {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      t[rel] = ss.str();
    }
  }
  return t;
}

// Uses the system calls directly so that the journal sees each change. O_TRUNC empties an existing
// file before the write, so without `sync` both the emptying and the new text must be undone in
// the image. The sync covers the file's data, not its name in the folder.
void put(const fsys::path& p, const std::string& text, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (sync) {
    ASSERT_EQ(::fsync(fd), 0);
  }
  ::close(fd);
}

// Without O_CREAT the file must already exist, so no name changes here. It syncs with fdatasync
// where put uses fsync, so the cases cover both calls.
void append(const fsys::path& p, const std::string& text, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (sync) {
    ASSERT_EQ(::fdatasync(fd), 0);
  }
  ::close(fd);
}

// Makes the names directly inside `p` durable, but neither the data of its files nor the names in
// its subfolders.
void sync_folder(const fsys::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// One row of the table: `act` gets a root that already holds "kept" with "v1" and an empty "sub",
// both counted as synced.
struct Case {
  const char* name;
  std::function<void(const fsys::path&)> act;
  Tree image;  // the whole image
};

TEST(power_cut_journal, TheImageKeepsOnlyWhatWasSynced) {
  const Case cases[] = {
      {"a write not synced is dropped",
       [](const fsys::path& r) { put(r / "kept", "v2", false); },
       {{"kept", "v1"}, {"sub/", ""}}},
      {"a synced write stays",
       [](const fsys::path& r) { put(r / "kept", "v2", true); },
       {{"kept", "v2"}, {"sub/", ""}}},
      {"an append after the sync is dropped",
       [](const fsys::path& r) {
         // The first append is synced and gives "v1+a"; the second comes after that sync, so "+b"
         // is lost.
         append(r / "kept", "+a", true);
         append(r / "kept", "+b", false);
       },
       {{"kept", "v1+a"}, {"sub/", ""}}},
      {"a synced new file without its folder's sync is missing",
       [](const fsys::path& r) { put(r / "new", "n", true); },
       {{"kept", "v1"}, {"sub/", ""}}},
      {"a new file and its folder synced",
       [](const fsys::path& r) {
         put(r / "new", "n", true);
         sync_folder(r);
       },
       {{"kept", "v1"}, {"new", "n"}, {"sub/", ""}}},
      {"a folder synced before the file's data: the file is empty",
       [](const fsys::path& r) {
         put(r / "new", "n", false);
         sync_folder(r);
       },
       {{"kept", "v1"}, {"new", ""}, {"sub/", ""}}},
      {"a rename without its folder's sync is undone",
       [](const fsys::path& r) {
         // Syncing the folder here makes the name kept.tmp durable before the rename. The undone
         // rename then leaves both names: kept with its old "v1" and kept.tmp with "v2".
         put(r / "kept.tmp", "v2", true);
         sync_folder(r);
         ASSERT_EQ(::rename((r / "kept.tmp").c_str(), (r / "kept").c_str()), 0);
       },
       {{"kept", "v1"}, {"kept.tmp", "v2"}, {"sub/", ""}}},
      {"a rename and its folder synced",
       [](const fsys::path& r) {
         // The one folder sync after the rename covers both the new name and its move, so kept.tmp
         // never shows in the image.
         put(r / "kept.tmp", "v2", true);
         ASSERT_EQ(::rename((r / "kept.tmp").c_str(), (r / "kept").c_str()), 0);
         sync_folder(r);
       },
       {{"kept", "v2"}, {"sub/", ""}}},
      {"a folder made without its parent's sync is missing with all it holds",
       [](const fsys::path& r) {
         // The file and its own folder are synced, but the name "made" in the root is not, so
         // nothing leads to them after the cut.
         ASSERT_EQ(::mkdir((r / "made").c_str(), 0755), 0);
         put(r / "made" / "f", "x", true);
         sync_folder(r / "made");
       },
       {{"kept", "v1"}, {"sub/", ""}}},
      {"a folder made and its parent synced",
       [](const fsys::path& r) {
         // Each folder sync covers one level: the first keeps the name "made" in sub, the second
         // the name "f" in made.
         ASSERT_EQ(::mkdir((r / "sub" / "made").c_str(), 0755), 0);
         sync_folder(r / "sub");
         put(r / "sub" / "made" / "f", "x", true);
         sync_folder(r / "sub" / "made");
       },
       {{"kept", "v1"}, {"sub/", ""}, {"sub/made/", ""}, {"sub/made/f", "x"}}},
      {"an unlink without its folder's sync is undone",
       [](const fsys::path& r) { ASSERT_EQ(::unlink((r / "kept").c_str()), 0); },
       {{"kept", "v1"}, {"sub/", ""}}},
      {"an unlink and its folder synced",
       [](const fsys::path& r) {
         ASSERT_EQ(::unlink((r / "kept").c_str()), 0);
         sync_folder(r);
       },
       {{"sub/", ""}}},
      {"the atomic write of base/fs",
       [](const fsys::path& r) { ASSERT_TRUE(write_file_atomic(r / "kept", as_bytes(std::string_view("v3"))).ok()); },
       {{"kept", "v3"}, {"sub/", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test processes running side by side apart; the cases share the path, so
    // each clears it first.
    const fsys::path root = fsys::temp_directory_path() / ("talvir-journal-" + std::to_string(::getpid()));
    fsys::remove_all(root);
    // The starting tree is made before arming, so it is the durable base of the image without any
    // sync.
    fsys::create_directories(root / "sub");
    { std::ofstream(root / "kept") << "v1"; }
    power_cut::arm(root);
    c.act(root);
    EXPECT_TRUE(power_cut::unrecorded_changes().empty());
    // A journal that recorded nothing would hand back the starting tree, and the cases that expect
    // it unchanged would pass for no reason.
    EXPECT_GT(power_cut::changes(), 0u);
    // The image lies beside the root, not in it, so writing it does not alter the journalled
    // folder.
    const fsys::path image = root.string() + ".image";
    ASSERT_TRUE(power_cut::write_image(image));
    power_cut::disarm();
    EXPECT_EQ(read_tree(image), c.image);
    fsys::remove_all(root);
    fsys::remove_all(image);
  }
}

// A change made where the journal cannot see it (inside the C++ library) is
// reported rather than silently left out of the image.
TEST(power_cut_journal, ChangesItDidNotSeeAreReported) {
  const fsys::path root = fsys::temp_directory_path() / ("talvir-journal-u-" + std::to_string(::getpid()));
  fsys::remove_all(root);
  fsys::create_directories(root);
  { std::ofstream(root / "kept") << "v1"; }
  power_cut::arm(root);
  fsys::remove(root / "kept");
  { std::ofstream(root / "other") << "x"; }
  const auto seen = power_cut::unrecorded_changes();
  power_cut::disarm();
  // The comparison includes the order: the new name is reported first, although the removal was
  // made first.
  EXPECT_EQ(seen, (std::vector<std::string>{"unrecorded new other", "unrecorded removal of kept"}));
  fsys::remove_all(root);
}

// The power fails for every thread at once: a thread still making files
// while another images the cut changes nothing the image or its note sees.
TEST(power_cut_journal, ACutStopsTheChangesOfEveryThread) {
  const fsys::path root = fsys::temp_directory_path() / ("talvir-journal-t-" + std::to_string(::getpid()));
  const fsys::path image = root.string() + ".image", note = root.string() + ".note";
  fsys::remove_all(root);
  fsys::remove_all(image);
  fsys::create_directories(root);
  // What the image copies: enough that the other thread would have time to
  // change the folder while it is made.
  for (int k = 0; k < 32; ++k) std::ofstream(root / ("kept" + std::to_string(k))) << std::string(512 << 10, 'k');
  // Empties the stdio buffers before the fork, so the child does not inherit pending output that
  // could be printed twice.
  std::fflush(nullptr);
  // The cut ends the process that makes it, so it runs in a child and the parent checks what is
  // left.
  const pid_t child = ::fork();
  if (child == 0) {
    power_cut::arm(root, power_cut::Cut{std::nullopt, image, note});
    // The detached thread uses `made` and `root` by reference. Both outlive it because this block
    // is left only by the end of the process.
    std::atomic<uint64_t> made{0};
    // Most of its time goes to writes, outside the journal's lock, so the
    // cut rarely finds it waiting for the lock.
    std::thread([&] {
      const std::string block(1 << 20, 'x');
      for (uint64_t i = 0;; ++i) {
        // Each round makes "new" and renames it over one of f0 to f3: round 4 replaces the f0 of
        // round 0. Names keep changing while the folder stays small.
        int fd = ::open((root / "new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) (void)!::write(fd, block.data(), block.size());
        if (fd >= 0) ::close(fd);
        (void)::rename((root / "new").c_str(), (root / ("f" + std::to_string(i % 4))).c_str());
        made.fetch_add(1);
      }
    }).detach();
    // Waits for four full rounds, so the cut falls while the other thread is busy and not before
    // it has started.
    while (made.load() < 4) {
    }
    power_cut::cut_now();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // This exit code tells a child that ended in the cut from one that ended in another way.
  EXPECT_EQ(WEXITSTATUS(status), power_cut::kCutExit);
  std::ifstream in(note);
  // Gathers the note's "unrecorded" lines into one string, so a failure prints the changes that
  // slipped past the journal.
  std::string unrecorded;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("unrecorded", 0) == 0) unrecorded += line + "; ";
  EXPECT_EQ(unrecorded, "");
  EXPECT_TRUE(fsys::exists(image));
  fsys::remove_all(root);
  fsys::remove_all(image);
  fsys::remove(note);
}

}  // namespace journal_test
}  // namespace talvir::tests
