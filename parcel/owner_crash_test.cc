// A process killed at any step of sealing a file or storing fetched parts
// leaves the record where it was (or where the finished step put it) and
// every part file whole or absent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "base/fs.h"
#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/testing/test_support.h"

namespace talvir::parcel {
namespace owner_crash_test {

namespace fsys = std::filesystem;
using testing::make_owner;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const GroupId kGroup = test_ids::gid(3);
const ParcelKey kKey(kGroup, test_ids::pid(1), test_ids::pid(2), test_ids::aid(9), 77);
// Two parts, the second one short.
constexpr size_t kSize = 1'048'576 + 5'000;

enum class Outcome { Killed, Finished };

// Runs `body` in a child that is killed at its `target`-th file write step.
Outcome run_killed_at(int target, const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    // Parts are written on threads of their own: every step counts once.
    static std::atomic<int> reached;
    reached = 0;
    talvir::testing::set_write_fault_injector([target](talvir::testing::WriteStep) {
      if (++reached == target) ::kill(::getpid(), SIGKILL);
      return std::optional<talvir::testing::FaultKind>();
    });
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Outcome::Killed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the operation failed at step " << target;
  return Outcome::Finished;
}

// Each part file present holds exactly its sealed bytes, every frame of
// which opens; the indexes of those present.
std::vector<uint64_t> whole_parts(const fsys::path& root, const ParcelRecord& record) {
  const FrameLayout layout = *frame_layout(record.plain_size);
  const FrameContext context = FrameContext::of(kGroup, record);
  std::vector<uint64_t> present;
  for (uint64_t n = 0; n < part_count(layout); ++n) {
    const fsys::path p = parcel_group_dir(root, kGroup) / record.locator / part_file_name(n);
    if (!fsys::exists(p)) continue;
    present.push_back(n);
    const Bytes bytes = read_bytes(p);
    EXPECT_EQ(bytes.size(), part_sealed_size(layout, n)) << "part " << n;
    auto [first, end] = part_frame_range(layout, n);
    for (uint64_t i = first; i < end && bytes.size() == part_sealed_size(layout, n); ++i) {
      const uint64_t at = (i - first) * kFrameSealedSize;
      const ByteView sealed(bytes.data() + at, frame_sealed_size(layout, i));
      EXPECT_TRUE(
          open_frame(record.dek, record.stream_nonce, context, uint32_t(i), i + 1 == layout.frame_count, sealed).ok())
          << "part " << n << " frame " << i;
    }
  }
  return present;
}

TEST(OwnerCrash, KilledWhileSealingSourceParts) {
  TempDir work;
  const fsys::path src = work.path() / "source";
  write_bytes(src, pattern_bytes(kSize, 9));
  const fsys::path root = work.path() / "data";
  int killed = 0;
  for (int step = 1;; ++step) {
    fsys::remove_all(root);
    ASSERT_TRUE(make_owner(root)->register_outgoing_parcel(kKey, kSize, src.string()).ok());
    const Outcome out =
        run_killed_at(step, [&] { return make_owner(root)->seal_source_parts(kKey, src.string()).ok(); });
    auto owner = make_owner(root);
    auto record = owner->find_parcel(kKey);
    ASSERT_TRUE(record.ok()) << step;
    const auto present = whole_parts(root, *record);
    if (record->state == ParcelState::Uploading) {
      EXPECT_EQ(present.size(), 2u) << step;
      EXPECT_EQ(record->source_path, std::nullopt);
    } else {
      ASSERT_EQ(record->state, ParcelState::Preparing) << step;
      EXPECT_EQ(record->source_path, src.string());
      EXPECT_EQ(out, Outcome::Killed);
      // The pump's next attempt finishes the job.
      ASSERT_TRUE(owner->seal_source_parts(kKey, src.string()).ok()) << step;
      EXPECT_EQ(whole_parts(root, *owner->find_parcel(kKey)).size(), 2u);
    }
    if (out == Outcome::Finished) break;
    ++killed;
  }
  // Three steps for each of the two parts (their folder is synced once, with
  // no step of its own) and four for the MANIFEST.
  EXPECT_EQ(killed, 10);
}

TEST(OwnerCrash, KilledWhileStoringFetchedParts) {
  TempDir work;
  const fsys::path src = work.path() / "source";
  write_bytes(src, pattern_bytes(kSize, 4));
  const fsys::path sender_root = work.path() / "sender";
  auto sender = make_owner(sender_root);
  ASSERT_TRUE(sender->register_outgoing_parcel(kKey, kSize, src.string()).ok());
  ASSERT_TRUE(sender->seal_source_parts(kKey, src.string()).ok());
  std::vector<Bytes> parts;
  for (uint64_t n = 0; n < 2; ++n) parts.push_back(*sender->read_sealed_part(kKey, n));
  const auto km = *sender->parcel_key_material(kKey);

  const fsys::path root = work.path() / "recipient";
  int killed = 0;
  for (int step = 1;; ++step) {
    fsys::remove_all(root);
    ASSERT_TRUE(make_owner(root)
                    ->register_incoming_parcels(kKey, kSize, km.dek, km.stream_nonce, 0, "h",
                                                ParcelGrant{ParcelGrant::Kind::Recipient, 1, "", "d", ""})
                    .ok());
    const Outcome out = run_killed_at(step, [&] {
      auto o = make_owner(root);
      return o->store_fetched_part(kKey, 1, parts[1]).ok() && o->store_fetched_part(kKey, 0, parts[0]).ok();
    });
    auto owner = make_owner(root);
    auto record = owner->find_parcel(kKey);
    ASSERT_TRUE(record.ok()) << step;
    const auto present = whole_parts(root, *record);
    if (record->state == ParcelState::Downloading) {
      EXPECT_FALSE(present.empty()) << step;
    } else {
      ASSERT_EQ(record->state, ParcelState::Announced) << step;
    }
    // Whatever is missing is fetched again, and the parcel verifies.
    for (uint64_t n = 0; n < 2; ++n)
      if (std::find(present.begin(), present.end(), n) == present.end()) {
        ASSERT_TRUE(owner->store_fetched_part(kKey, n, parts[n]).ok()) << step;
      }
    ASSERT_TRUE(owner->verify_parcel(kKey).ok()) << step;
    if (out == Outcome::Finished) break;
    ++killed;
  }
  // Two parts, each three steps of its file, and four of the MANIFEST for
  // the first, which moves the record to Downloading.
  EXPECT_EQ(killed, 10);
}

}  // namespace owner_crash_test
}  // namespace talvir::parcel
