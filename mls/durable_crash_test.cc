// A process that dies anywhere in a commit or in the recovery after it
// leaves the disk with either no record and the old group state, or the
// record whose writes recovery puts on disk.
#include <filesystem>
#include <functional>

#include "mls/durable.h"
#include "mls/testing/store_fixture.h"

namespace talvir::mls {
namespace durable_crash_test {
using test::dkey;
using test::StoreTest;
using test_ids::gid;
using test_ids::pid;

const Bytes kGroup = gid(1).to_vec();
const SecretBytes kOldState{1, 1};
const SecretBytes kNewState{2, 2, 2};
const SecretBytes kNewEpoch{3};
const SecretBytes kPlain{'m', 's', 'g'};

class CrashTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    char tmpl[] = "/tmp/talvir-mls-crash-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    run_dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(run_dir_);
    StoreTest::TearDown();
  }

  // Runs `body` over a copy of the store and counts every numbered point of
  // the commit and recovery and every step of every atomic write; at point
  // `target` the copy as it stands becomes the store. A process ends there
  // with its writes in the page cache and nothing after them, so that copy
  // is the disk a death at that point leaves, without a child process for
  // each point (a fork of this sanitized process costs more than the
  // operation). True when the body ran to its end without reaching it.
  bool crash_at(int target, const std::function<bool(const std::filesystem::path&)>& body) {
    std::filesystem::remove_all(run_dir_);
    std::filesystem::copy(dir_, run_dir_, std::filesystem::copy_options::recursive);
    int reached = 0;
    bool died = false;
    auto tick = [&] {
      if (++reached != target) return;
      died = true;
      std::filesystem::remove_all(dir_);
      std::filesystem::copy(run_dir_, dir_, std::filesystem::copy_options::recursive);
    };
    auto old_hook = testing::set_durable_point_hook([&](testing::DurablePoint) { tick(); });
    auto old_injector = talvir::testing::set_write_fault_injector([&](talvir::testing::WriteStep) {
      tick();
      return std::optional<talvir::testing::FaultKind>();
    });
    const bool ok = body(run_dir_);
    testing::set_durable_point_hook(std::move(old_hook));
    talvir::testing::set_write_fault_injector(std::move(old_injector));
    EXPECT_TRUE(ok) << "the operation failed with point " << target << (died ? " passed" : " not reached");
    return !died;
  }

  void prepare() {
    std::filesystem::remove_all(dir_);
    auto store = open();
    ASSERT_TRUE(store.write_group_state(kGroup, kOldState).ok());
    ASSERT_TRUE(store.write_group_epoch(kGroup, 1, Bytes{1}).ok());
  }

  static bool commit(const std::filesystem::path& dir) {
    auto opened = MlsFileStore::create(dir, test::test_key());
    if (!opened.ok()) return false;
    MlsFileStore& store = *opened;
    MlsGroupStorage storage(store.copy());
    storage.store().share_transaction_slot(store);
    if (!begin_mls_transaction(store).ok()) return false;
    // The protocol layer's order: new epoch records, the state, then the
    // epochs it no longer keeps.
    if (!storage.write_epoch(kGroup, 2, kNewEpoch).ok() || !storage.write_state(kGroup, kNewState).ok() ||
        !storage.delete_epoch(kGroup, 1).ok())
      return false;
    return commit_incoming(store, dkey(1), gid(1), pid(2), kPlain).ok();
  }

  static bool recover(const std::filesystem::path& dir) {
    auto opened = MlsFileStore::create(dir, test::test_key());
    return opened.ok() && recover_incoming(*opened).ok();
  }

  // The disk agrees with itself; after a completed recovery no redo list is left.
  void expect_consistent(bool recovered) {
    auto store = open();
    MlsGroupStorage storage(store.copy());
    auto records = incoming_read(store);
    ASSERT_TRUE(records.ok()) << records.error().text();
    auto state = storage.read_state(kGroup);
    ASSERT_TRUE(state.ok() && state->has_value());
    auto epoch = [&](uint64_t e) {
      auto r = storage.read_epoch(kGroup, e);
      EXPECT_TRUE(r.ok());
      return r.ok() && r->has_value();
    };
    if (records->empty()) {
      EXPECT_EQ(**state, kOldState);
      EXPECT_TRUE(epoch(1)) << "an epoch the old state keeps is still there";
      EXPECT_FALSE(epoch(2));
      return;
    }
    ASSERT_EQ(records->size(), 1u);
    const DurableIncoming& r = records->front();
    EXPECT_EQ(r.plaintext, kPlain);
    if (recovered || r.writes.empty()) {
      EXPECT_TRUE(r.writes.empty());
      EXPECT_EQ(**state, kNewState);
      EXPECT_TRUE(epoch(2));
    } else {
      EXPECT_EQ(r.writes.size(), 2u);
    }
  }

  std::filesystem::path run_dir_;
};

TEST_F(CrashTest, EveryPointOfCommitAndRecovery) {
  int commit_points = 0;
  int recovery_crashes = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("commit dies at point " + std::to_string(at));
    prepare();
    if (crash_at(at, commit)) break;
    ++commit_points;
    expect_consistent(false);
    for (int rat = 1;; ++rat) {
      SCOPED_TRACE("recovery dies at point " + std::to_string(rat));
      if (crash_at(rat, recover)) break;
      ++recovery_crashes;
      expect_consistent(false);
    }
    expect_consistent(true);
    ASSERT_TRUE(recover(dir_));
    expect_consistent(true);
    if (HasFailure()) return;
  }
  // The record and the rewrite: atomic writes of four steps each; the two
  // staged writes three each, their folder synced once after both; and four
  // numbered points (after the record, after each staged write, before the
  // rewrite).
  EXPECT_EQ(commit_points, 2 * 4 + 2 * 3 + 4);
  EXPECT_GT(recovery_crashes, 0);
  expect_consistent(true);
}

}  // namespace durable_crash_test
}  // namespace talvir::mls
