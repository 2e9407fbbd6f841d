// The journal's image keeps only what was synced: file data after its last
// sync is dropped, and names made, renamed or removed count only once their
// folder is synced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "tests/peers/powercut/power_cut.h"

namespace talvir::tests {
namespace journal_test {
namespace fsys = std::filesystem;

// Path under the folder -> content; folders end with "/".
using Tree = std::map<std::string, std::string>;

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

void put(const fsys::path& p, const std::string& text, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (sync) {
    ASSERT_EQ(::fsync(fd), 0);
  }
  ::close(fd);
}

void append(const fsys::path& p, const std::string& text, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (sync) {
    ASSERT_EQ(::fdatasync(fd), 0);
  }
  ::close(fd);
}

void sync_folder(const fsys::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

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
         put(r / "kept.tmp", "v2", true);
         sync_folder(r);
         ASSERT_EQ(::rename((r / "kept.tmp").c_str(), (r / "kept").c_str()), 0);
       },
       {{"kept", "v1"}, {"kept.tmp", "v2"}, {"sub/", ""}}},
      {"a rename and its folder synced",
       [](const fsys::path& r) {
         put(r / "kept.tmp", "v2", true);
         ASSERT_EQ(::rename((r / "kept.tmp").c_str(), (r / "kept").c_str()), 0);
         sync_folder(r);
       },
       {{"kept", "v2"}, {"sub/", ""}}},
      {"a folder made without its parent's sync is missing with all it holds",
       [](const fsys::path& r) {
         ASSERT_EQ(::mkdir((r / "made").c_str(), 0755), 0);
         put(r / "made" / "f", "x", true);
         sync_folder(r / "made");
       },
       {{"kept", "v1"}, {"sub/", ""}}},
      {"a folder made and its parent synced",
       [](const fsys::path& r) {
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
    const fsys::path root = fsys::temp_directory_path() / ("talvir-journal-" + std::to_string(::getpid()));
    fsys::remove_all(root);
    fsys::create_directories(root / "sub");
    { std::ofstream(root / "kept") << "v1"; }
    power_cut::arm(root);
    c.act(root);
    EXPECT_TRUE(power_cut::unrecorded_changes().empty());
    EXPECT_GT(power_cut::changes(), 0u);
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
  EXPECT_EQ(seen, (std::vector<std::string>{"unrecorded new other", "unrecorded removal of kept"}));
  fsys::remove_all(root);
}

}  // namespace journal_test
}  // namespace talvir::tests
