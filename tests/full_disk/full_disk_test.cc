// One client's data on a small file system of its own that runs full: its
// send says so and keeps the text, its receive keeps the relay's copy, it
// starts again as it was, and it carries on once there is room. The file
// system is a tmpfs of 4 MiB in a mount namespace of this process's own, so
// nothing is left mounted whatever happens; where the machine does not allow
// that, the program says why and exits 77 (skipped).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/store.h"
#include "core/bridge/persist.h"
#include "core/bridge/state/dialog.h"
#include "core/bridge/state/status.h"
#include "core/bridge/view.h"
#include "tests/peers/peers.h"

namespace talvir::tests {
namespace full_disk_test {
namespace fsys = std::filesystem;

constexpr int kSkipped = 77;

// The small file system, mounted by main before any thread starts (a mount
// namespace is per thread; threads started later share it).
fsys::path& small_disk() {
  static fsys::path p;
  return p;
}

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<fsys::path> mount_small_disk(std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    why = system_error("unshare(CLONE_NEWNS)");
    return std::nullopt;
  }
  // Mounts made here stay here.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = system_error("mount --make-rprivate /");
    return std::nullopt;
  }
  std::string tmpl = (fsys::temp_directory_path() / "talvir-full-disk-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    why = system_error("mkdtemp");
    return std::nullopt;
  }
  if (::mount("tmpfs", tmpl.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
    why = system_error("mount -t tmpfs -o size=4m");
    ::rmdir(tmpl.c_str());
    return std::nullopt;
  }
  return fsys::path(tmpl);
}

void unmount_small_disk(const fsys::path& p) {
  ::umount2(p.c_str(), MNT_DETACH);
  ::rmdir(p.c_str());
}

// Takes all the room there is; removing it gives the room back.
class Filler {
 public:
  explicit Filler(fsys::path p) : path_(std::move(p)) {}
  ~Filler() { release(); }
  // True once a write found no room.
  bool fill() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(64 * 1024, 'f');
    bool full = false;
    for (size_t size : {block.size(), size_t{4096}, size_t{1}}) {
      for (;;) {
        ssize_t n = ::write(fd, block.data(), size);
        if (n > 0) continue;
        full = n < 0 && errno == ENOSPC;
        break;
      }
    }
    ::close(fd);
    return full;
  }
  void release() { ::unlink(path_.c_str()); }

 private:
  fsys::path path_;
};

std::vector<std::string> texts(PeerBench& bench, size_t i, size_t j) {
  auto& b = bench.core(i);
  std::vector<std::string> out;
  for (const auto& r :
       b.chat->dialog_rows(chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid), SIZE_MAX))
    out.push_back(r.text);
  return out;
}

using Texts = std::vector<std::string>;

TEST(FullDisk, SendReceiveRestartAndCarryOnWithRoomAgain) {
  ASSERT_FALSE(small_disk().empty());
  PeerBench::Options o;
  o.members = 2;
  auto made = PeerBench::create(o);
  ASSERT_TRUE(made.ok()) << made.error();
  PeerBench& bench = **made;
  bench.send_text(1, 2, "before");
  bench.step(2);

  // Member 1's data moves onto the small disk.
  PeerMember& a = bench.member(1);
  ASSERT_TRUE(core::persist_snapshot_locked(*a.core));
  a.core.reset();
  const fsys::path moved = small_disk() / "a";
  fsys::copy(a.data_dir, moved, fsys::copy_options::recursive);
  a.data_dir = moved;
  ASSERT_TRUE(bench.restart(1));
  ASSERT_EQ(texts(bench, 1, 2), Texts{"before"});

  Filler filler(small_disk() / "filler");
  ASSERT_TRUE(filler.fill()) << "the small disk did not fill";

  // A send: refused with the error, the text kept, nothing posted.
  bench.send_text(1, 2, "on a full disk");
  EXPECT_EQ(texts(bench, 1, 2), Texts{"before"});
  EXPECT_EQ(core::state::last_error(bench.core(1).status), core::LastError::DiskFull);
  EXPECT_EQ(core::state::dialog_draft(bench.core(1).dialog, bench.group(), 2),
            std::optional<std::string>("on a full disk"));
  EXPECT_EQ(bench.relay().queued(bench.member(2).mailbox), 0u);

  // A receive: nothing could be stored, so the relay keeps the item.
  bench.send_text(2, 1, "to a full disk");
  ASSERT_EQ(bench.relay().queued(a.mailbox), 1u);
  bench.step(1);
  EXPECT_EQ(bench.relay().queued(a.mailbox), 1u) << "acknowledged what was not stored";

  // A start on the full disk opens the data as it was. Appends that fit in
  // the slack of a file's last page may have kept the received row; the
  // engine's records did not fit, so the relay's copy still counts.
  ASSERT_TRUE(bench.restart(1)) << "a full disk taken for damage";
  EXPECT_TRUE(core::persistence_active(bench.core(1)));
  const Texts after_restart = texts(bench, 1, 2);
  EXPECT_TRUE(after_restart == Texts{"before"} || after_restart == (Texts{"before", "to a full disk"}))
      << ::testing::PrintToString(after_restart);

  // Room again: the waiting item comes in once, and sending works.
  filler.release();
  bench.relay().expire_leases();
  bench.step(1);
  EXPECT_EQ(bench.relay().queued(a.mailbox), 0u);
  EXPECT_EQ(texts(bench, 1, 2), (Texts{"before", "to a full disk"}));
  bench.send_text(1, 2, "after");
  EXPECT_EQ(core::state::last_error(bench.core(1).status), core::LastError::None);
  bench.step(2);
  EXPECT_EQ(texts(bench, 2, 1), (Texts{"before", "to a full disk", "after"}));
  ASSERT_TRUE(bench.restart(1));
  EXPECT_EQ(texts(bench, 1, 2), (Texts{"before", "to a full disk", "after"}));

  // Full again and room again within one run: the item held in memory meanwhile
  // is stored and acknowledged once, and kept across a start.
  ASSERT_TRUE(filler.fill());
  bench.send_text(2, 1, "again full");
  bench.step(1);
  EXPECT_EQ(bench.relay().queued(a.mailbox), 1u) << "acknowledged what was not stored";
  filler.release();
  bench.relay().expire_leases();
  // A pass whose writes failed leaves the inbox alone for a while (30 s at
  // the most) rather than failing again at every ring.
  bench.clock().advance(std::chrono::seconds(30));
  bench.step(1);
  EXPECT_EQ(bench.relay().queued(a.mailbox), 0u);
  const Texts all{"before", "to a full disk", "after", "again full"};
  EXPECT_EQ(texts(bench, 1, 2), all);
  ASSERT_TRUE(bench.restart(1));
  EXPECT_EQ(texts(bench, 1, 2), all);
}

}  // namespace full_disk_test
}  // namespace talvir::tests

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace talvir::tests::full_disk_test;
  std::string why;
  auto disk = mount_small_disk(why);
  if (!disk) {
    std::printf("skipped: no small file system of this test's own (%s)\n", why.c_str());
    return kSkipped;
  }
  small_disk() = *disk;
  const int rc = RUN_ALL_TESTS();
  unmount_small_disk(*disk);
  return rc;
}
