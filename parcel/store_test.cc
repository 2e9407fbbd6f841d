/*
 * Tests the local store against a real temporary folder: naming, atomic replacement, durability,
 * listing, range reads and removal. Crashes and failing disks are imitated by a fault injector
 * that the file helpers consult at each write step, and the cost of a write is measured from their
 * sync counters. Both are shared by the whole process, so tests put the earlier injector back and
 * compare counter differences instead of totals. Many checks look at the files directly, so they
 * hold the store to its on-disk names as well as to its results.
 */
#include "parcel/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "base/fs.h"
#include "parcel/frame.h"
#include "parcel/testing/test_support.h"

namespace talvir::parcel {
namespace parcel_store_test {

namespace fsys = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Has the shape of a name from ensure_dir. Most tests skip that call, since write_part makes the
// folder itself.
constexpr std::string_view kDir = "00112233445566778899aabbccddeeff";

// Neighbouring bytes differ by 13 and the seed shifts the whole run, so a range read from the
// wrong place or the wrong part does not compare equal.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

TEST(ParcelStoreFactory, OpensOnlyTheLocalBindingAndCreatesNothing) {
  TempDir tmp;
  LocalParcelStoreFactory factory(tmp.path());
  const GroupId group = test_ids::gid(7);
  // Sets the first and then the last byte, so a check that looked at just one end of the binding
  // would be caught.
  for (size_t at : {size_t{0}, size_t{15}}) {
    BindingId binding{};
    binding[at] = 1;
    auto refused = factory.open_parcel_store(binding, group);
    ASSERT_FALSE(refused.ok()) << at;
    EXPECT_EQ(refused.error(), 0u);
  }
  auto store = factory.open_parcel_store(BindingId{}, group);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(static_cast<LocalParcelStore&>(**store).root(), tmp.path() / "parcel" / group.to_hex());
  EXPECT_FALSE(fsys::exists(tmp.path() / "parcel"));
}

TEST(ParcelStore, EnsureDirNamesTheIdInLowerHex) {
  TempDir tmp;
  LocalParcelStore store(tmp.path() / "parcel" / "g");
  std::array<uint8_t, 16> id{};
  for (uint8_t i = 0; i < 16; ++i) id[i] = i;
  // The second round finds the folder already there and must return the same name.
  for (int round = 0; round < 2; ++round) {
    auto name = store.ensure_dir(id);
    ASSERT_TRUE(name.ok()) << round;
    EXPECT_EQ(*name, "000102030405060708090a0b0c0d0e0f");
    EXPECT_TRUE(fsys::is_directory(store.root() / *name));
  }
}

TEST(ParcelStore, WritePartReplacesAtomically) {
  TempDir tmp;
  LocalParcelStore store(tmp.path());
  ASSERT_TRUE(store.write_part(kDir, 3, pattern(10, 1)).ok());
  // The new content has another length as well as other bytes, so a mix of old and new would show.
  ASSERT_TRUE(store.write_part(kDir, 3, pattern(20, 2)).ok());
  ASSERT_TRUE(store.write_part(kDir, 1234, pattern(1, 3)).ok());
  const fsys::path dir = tmp.path() / kDir;
  EXPECT_EQ(read_bytes(dir / "part_0000000003"), pattern(20, 2));
  EXPECT_TRUE(fsys::exists(dir / "part_0000001234"));
  EXPECT_FALSE(fsys::exists(dir / "part_0000000003.tmp"));
  EXPECT_EQ(*store.list_parts(kDir), (std::vector<uint64_t>{3, 1234}));
}

TEST(ParcelStore, InterruptedWriteKeepsTheOldPart) {
  using talvir::testing::FaultKind;
  using talvir::testing::WriteStep;
  TempDir tmp;
  LocalParcelStore store(tmp.path());
  ASSERT_TRUE(store.write_part(kDir, 0, pattern(100, 1)).ok());
  // kFail makes the step return an error, while kStop ends the write with an exception, as if the
  // process had died there. Either way the old part must be intact.
  struct Case {
    WriteStep step;
    FaultKind kind;
  } cases[] = {{WriteStep::kTempWrite, FaultKind::kFail},
               {WriteStep::kTempSync, FaultKind::kFail},
               {WriteStep::kTempWrite, FaultKind::kStop},
               {WriteStep::kTempSync, FaultKind::kStop}};
  for (const Case& c : cases) {
    auto old = talvir::testing::set_write_fault_injector(
        [&](WriteStep s) -> std::optional<FaultKind> { return s == c.step ? std::optional(c.kind) : std::nullopt; });
    bool failed = false;
    try {
      auto r = store.write_part(kDir, 0, pattern(200, 2));
      failed = !r.ok();
      // Only a returned error has a kind to check; a simulated crash returns no result.
      if (failed) {
        EXPECT_EQ(r.error().kind, ParcelError::Kind::Io);
      }
    } catch (const talvir::testing::SimulatedCrash&) {
      failed = true;
    }
    // The injector must be gone before the iteration ends, since its lambda refers to the loop
    // variable c.
    talvir::testing::set_write_fault_injector(old);
    EXPECT_TRUE(failed);
    EXPECT_EQ(read_bytes(tmp.path() / kDir / "part_0000000000"), pattern(100, 1));
    // A temporary left by a crash is never listed.
    EXPECT_EQ(*store.list_parts(kDir), std::vector<uint64_t>{0});
  }
}

// A part's name is durable only once its folder is synced: the write syncs
// the part's bytes and never the folder, so a folder sync that would fail
// does not fail it, and sync_parts reports a folder it cannot sync.
TEST(ParcelStore, FailedFolderSyncFailsSyncPartsNotTheWrite) {
  using talvir::testing::FaultKind;
  using talvir::testing::WriteStep;
  TempDir tmp;
  LocalParcelStore store(tmp.path());
  // Makes the folder before the injector is set, so the second write is tested on the part alone.
  ASSERT_TRUE(store.write_part(kDir, 0, pattern(10, 1)).ok());
  auto old = talvir::testing::set_write_fault_injector([](WriteStep s) -> std::optional<FaultKind> {
    return s == WriteStep::kDirSync ? std::optional(FaultKind::kFail) : std::nullopt;
  });
  auto r = store.write_part(kDir, 1, pattern(10, 2));
  talvir::testing::set_write_fault_injector(old);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(store.sync_parts(kDir).ok());
  // A folder that never was has nothing to make durable.
  EXPECT_TRUE(store.sync_parts("ffeeddccbbaa99887766554433221100").ok());
  // A plain file stands where the folder should be. Syncing it as a folder fails with something
  // other than "not found", which sync_parts must pass on.
  write_bytes(tmp.path() / "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", pattern(3, 3));
  auto synced = store.sync_parts("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().kind, ParcelError::Kind::Io);
}

// What a part costs the disk: one sync of its bytes and one rename, and the
// folder once for all the parts before it.
TEST(ParcelStore, PartsCostOneSyncEachAndTheirFolderOneInAll) {
  TempDir tmp;
  LocalParcelStore store(tmp.path());
  ASSERT_TRUE(store.write_part(kDir, 0, pattern(10, 1)).ok());  // the folder is made here
  // Taken after part 0, so whatever creating the folder costs is left out of the differences
  // below.
  const auto before = talvir::testing::sync_counts();
  for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(store.write_part(kDir, n, pattern(10, 2)).ok());
  const auto written = talvir::testing::sync_counts();
  EXPECT_EQ(written.fsyncs - before.fsyncs, 4u);
  EXPECT_EQ(written.folder_syncs - before.folder_syncs, 0u);
  EXPECT_EQ(written.renames - before.renames, 4u);
  ASSERT_TRUE(store.sync_parts(kDir).ok());
  const auto synced = talvir::testing::sync_counts();
  // A folder sync is counted in both totals, so one call to sync_parts adds one to each.
  EXPECT_EQ(synced.fsyncs - written.fsyncs, 1u);
  EXPECT_EQ(synced.folder_syncs - written.folder_syncs, 1u);
}

TEST(ParcelStore, IoErrorsNameTheKindNeverThePath) {
  TempDir tmp;
  write_bytes(tmp.path() / "file", to_bytes("x"));
  // The store's root is itself a file, so no folder can be made or opened beneath it.
  LocalParcelStore over_file(tmp.path() / "file");
  auto r = over_file.write_part(kDir, 0, pattern(1, 0));
  ASSERT_FALSE(r.ok());
  // Compares the whole error, so a path slipped into the text would fail the test.
  EXPECT_EQ(r.error(), (ParcelError{ParcelError::Kind::Io, "not a directory", 0}));
  EXPECT_EQ(over_file.list_parts(kDir).error().text, "not a directory");

  // A temporary name planted as a link is refused, and its target untouched.
  LocalParcelStore store(tmp.path());
  fsys::create_directories(tmp.path() / kDir);
  write_bytes(tmp.path() / "victim", to_bytes("keep"));
  // This is the temporary name that write_part uses for part 0. The link is refused with the
  // system's link loop error, hence the text expected below.
  fsys::create_symlink(tmp.path() / "victim", tmp.path() / kDir / "part_0000000000.tmp");
  auto linked = store.write_part(kDir, 0, pattern(5, 0));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text, "filesystem loop");
  EXPECT_EQ(read_bytes(tmp.path() / "victim"), to_bytes("keep"));

  // Each name must be refused before the disk is touched. "victim" lies directly in the store's
  // root, so removing "" or "." as a folder would take it along, which the last check would
  // notice.
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(store.remove(bad).error().kind, ParcelError::Kind::Io) << bad;
    EXPECT_EQ(store.write_part(bad, 0, pattern(1, 0)).error().kind, ParcelError::Kind::Io) << bad;
  }
  EXPECT_TRUE(fsys::exists(tmp.path() / "victim"));
}

TEST(ParcelStore, ListsOnlyPartNames) {
  TempDir tmp;
  LocalParcelStore store(tmp.path());
  EXPECT_TRUE(store.list_parts(kDir)->empty());  // no folder yet
  const fsys::path dir = tmp.path() / kDir;
  fsys::create_directories(dir);
  // The accepted names include "part_+5", read as 5. The ".tmp" name fails at its dot,
  // "partx0000000003" has the wrong prefix, and twenty nines do not fit 64 bits.
  for (const char* name :
       {"part_0000000002", "part_0000000010", "part_0000000000", "part_0000000001.tmp", "partx0000000003", "part_",
        "part_+5", "part_-4", "part_+", "part_1a", "part_99999999999999999999", "MANIFEST"})
    write_bytes(dir / name, to_bytes("x"));
  EXPECT_EQ(*store.list_parts(kDir), (std::vector<uint64_t>{0, 2, 5, 10}));

  // An unpadded name is listed but never read: reads open the padded name.
  write_bytes(dir / "part_7", to_bytes("x"));
  // Order is by number, not by name: the list is now 0, 2, 5, 7, 10.
  EXPECT_EQ(store.list_parts(kDir)->back(), 10u);
  EXPECT_EQ(store.list_parts(kDir)->size(), 5u);
  EXPECT_EQ(store.read_range(kDir, 7 * kPartSealedSize, 1).error().kind, ParcelError::Kind::PartMissing);
}

TEST(ParcelStore, ReadsRangesAcrossParts) {
  TempDir tmp;
  LocalParcelStore store(tmp.path());
  const uint64_t P = kPartSealedSize;
  // Part 0 has to be exactly full for the stream to continue in part 1. The stream is then P + 17
  // bytes long, and its last byte is at offset P + 16.
  const Bytes part0 = pattern(P, 1), part1 = pattern(17, 2);
  ASSERT_TRUE(store.write_part(kDir, 0, part0).ok());
  ASSERT_TRUE(store.write_part(kDir, 1, part1).ok());
  Bytes stream = part0;
  stream.insert(stream.end(), part1.begin(), part1.end());

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The rows cover the exact end, one byte beyond it, a range across the boundary and an empty
  // range. In the last row offset plus length does not fit 64 bits.
  struct Row {
    uint64_t offset, length;
    bool ok;
  } rows[] = {{0, P + 17, true},  {0, P + 18, false}, {P - 1, 2, true}, {P + 16, 1, true},
              {P + 17, 1, false}, {P, 0, true},       {5, 1, true},     {kMax, 2, false}};
  for (const Row& r : rows) {
    auto got = store.read_range(kDir, r.offset, r.length);
    ASSERT_EQ(got.ok(), r.ok) << r.offset << "+" << r.length;
    if (r.ok) {
      EXPECT_EQ(*got,
                Bytes(stream.begin() + std::ptrdiff_t(r.offset), stream.begin() + std::ptrdiff_t(r.offset + r.length)));
    } else {
      EXPECT_EQ(got.error().kind, ParcelError::Kind::PartMissing);
    }
  }
  // Part 1 absent: a range inside it is missing, a range before it still reads.
  ASSERT_TRUE(fsys::remove(tmp.path() / kDir / "part_0000000001"));
  EXPECT_EQ(store.read_range(kDir, P + 3, 2).error().kind, ParcelError::Kind::PartMissing);
  // The first two bytes are there in part 0, but the range needs part 1 as well, so the whole read
  // fails and no partial data comes back.
  EXPECT_EQ(store.read_range(kDir, P - 2, 4).error().kind, ParcelError::Kind::PartMissing);
  EXPECT_TRUE(store.read_range(kDir, P - 2, 2).ok());
  // Length 0 never touches the disk.
  LocalParcelStore nowhere(tmp.path() / "absent");
  EXPECT_TRUE(nowhere.read_range(kDir, 12345, 0)->empty());
}

TEST(ParcelStore, RemoveDeletesTheFolderAndIgnoresAbsence) {
  TempDir tmp;
  LocalParcelStore store(tmp.path());
  EXPECT_TRUE(store.remove(kDir).ok());
  ASSERT_TRUE(store.write_part(kDir, 0, pattern(3, 0)).ok());
  ASSERT_TRUE(store.write_part(kDir, 1, pattern(3, 0)).ok());
  EXPECT_TRUE(store.remove(kDir).ok());
  EXPECT_FALSE(fsys::exists(tmp.path() / kDir));
  // Removal takes the parcel's folder and leaves the root that holds it.
  EXPECT_TRUE(fsys::exists(tmp.path()));
}

}  // namespace parcel_store_test
}  // namespace talvir::parcel
