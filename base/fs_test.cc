#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace talvir {
namespace fs_test {
namespace fsys = std::filesystem;
using testing::FaultKind;
using testing::WriteStep;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvir-fs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    testing::set_write_fault_injector(nullptr);
    fsys::remove_all(dir_);
  }
  fsys::path dir_;
};

TEST_F(FsTest, WritesReplacesAndLeavesNoTemp) {
  auto p = dir_ / "bridge_state.bin";
  ASSERT_TRUE(write_file_atomic(p, as_bytes("one")).ok());
  ASSERT_TRUE(write_file_atomic(p, as_bytes("two")).ok());
  EXPECT_EQ(to_string(*read_file(p)), "two");
  EXPECT_FALSE(fsys::exists(dir_ / "bridge_state.bin.tmp"));
}

// Under the usual umask 022 every file and folder the helpers make is the
// user's alone, and so is a file written over a temporary one an earlier run
// left readable.
TEST_F(FsTest, WhatTheHelpersMakeIsTheUsersAloneUnderUmask022) {
  auto mode = [](const fsys::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  const mode_t old = umask(022);
  ASSERT_TRUE(create_dir_all(dir_ / "contours" / "g" / "parcels").ok());
  ASSERT_TRUE(write_file_atomic(dir_ / "contours" / "g" / "state", as_bytes("x")).ok());
  ASSERT_TRUE(append_file_synced(dir_ / "contours" / "g" / "log", as_bytes("x")).ok());
  ASSERT_TRUE(write_file_atomic(dir_ / "update_check.json", as_bytes("{}")).ok());
  ASSERT_TRUE(write_file_atomic(dir_ / "left", as_bytes("x")).ok());
  ::close(::open((dir_ / "left.tmp").c_str(), O_WRONLY | O_CREAT, 0644));
  ::chmod((dir_ / "left.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(dir_ / "left", as_bytes("y")).ok());
  umask(old);
  for (const char* d : {"contours", "contours/g", "contours/g/parcels"}) EXPECT_EQ(mode(dir_ / d), 0700u) << d;
  for (const char* f : {"contours/g/state", "contours/g/log", "update_check.json", "left"})
    EXPECT_EQ(mode(dir_ / f), 0600u) << f;
}

TEST_F(FsTest, TempNameStyles) {
  using T = AtomicWriteOptions::TempName;
  EXPECT_EQ(temp_path_for("/d/installation.meta", T::kReplaceExtension), "/d/installation.tmp");
  EXPECT_EQ(temp_path_for("/d/lifecycle", T::kReplaceExtension), "/d/lifecycle.tmp");
  EXPECT_EQ(temp_path_for("/d/g_1.state", T::kAppendTmp), "/d/g_1.state.tmp");
}

TEST_F(FsTest, FailedWriteLeavesTheOldFile) {
  auto p = dir_ / "f";
  ASSERT_TRUE(write_file_atomic(p, as_bytes("old")).ok());
  // A folder that cannot take the temporary file.
  fsys::create_directory(dir_ / "f.tmp");
  EXPECT_FALSE(write_file_atomic(p, as_bytes("new")).ok());
  EXPECT_EQ(to_string(*read_file(p)), "old");
}

// Every interruption, failure or abrupt stop, after every step leaves either
// the old content or the new one.
TEST_F(FsTest, EveryInterruptionLeavesAWholeFile) {
  for (auto step : {WriteStep::kTempWrite, WriteStep::kTempSync, WriteStep::kRename, WriteStep::kDirSync}) {
    for (auto kind : {FaultKind::kFail, FaultKind::kStop}) {
      auto p = dir_ / "s";
      testing::set_write_fault_injector(nullptr);
      ASSERT_TRUE(write_file_atomic(p, as_bytes("old-content")).ok());
      testing::set_write_fault_injector([&](WriteStep s) -> std::optional<FaultKind> {
        if (s == step) return kind;
        return std::nullopt;
      });
      bool ok = false;
      try {
        ok = write_file_atomic(p, as_bytes("new-content-longer")).ok();
      } catch (const testing::SimulatedCrash&) {
      }
      testing::set_write_fault_injector(nullptr);
      std::string now = to_string(*read_file(p));
      EXPECT_TRUE(now == "old-content" || now == "new-content-longer") << now;
      if (ok) {
        EXPECT_EQ(now, "new-content-longer");
      }
      bool renamed = step == WriteStep::kRename || step == WriteStep::kDirSync;
      EXPECT_EQ(now, renamed ? "new-content-longer" : "old-content");
      // A leftover temporary file must never be taken for the target.
      fsys::remove(dir_ / "s.tmp");
    }
  }
}

// A full disk is told apart from other failures: its errno reaches the
// caller from every step of a write and of an append.
TEST_F(FsTest, AFullDiskFailsWithItsOwnErrno) {
  for (auto step : {WriteStep::kTempWrite, WriteStep::kTempSync, WriteStep::kRename, WriteStep::kDirSync,
                    WriteStep::kAppendWrite, WriteStep::kAppendSync}) {
    for (auto kind : {FaultKind::kNoSpace, FaultKind::kFail}) {
      const bool append = step == WriteStep::kAppendWrite || step == WriteStep::kAppendSync;
      auto p = dir_ / "full";
      testing::set_write_fault_injector(nullptr);
      ASSERT_TRUE(write_file_atomic(p, as_bytes("old\n")).ok());
      testing::set_write_fault_injector([&](WriteStep s) -> std::optional<FaultKind> {
        if (s == step) return kind;
        return std::nullopt;
      });
      auto r = append ? append_file_synced(p, as_bytes("new")) : write_file_atomic(p, as_bytes("new"));
      testing::set_write_fault_injector(nullptr);
      ASSERT_FALSE(r.ok()) << static_cast<int>(step);
      EXPECT_EQ(r.error().code, kind == FaultKind::kNoSpace ? ENOSPC : EIO) << static_cast<int>(step);
      fsys::remove(dir_ / "full.tmp");
    }
  }
}

// A failed write midway or a failed flush cuts the file back to what it held;
// a stop midway (the process dies) leaves the fragment written so far.
TEST_F(FsTest, AppendIsWholeOrCutBack) {
  struct Case {
    WriteStep step;
    FaultKind kind;
    const char* after;
  } cases[] = {
      {WriteStep::kAppendWrite, FaultKind::kFail, "old\n"},
      {WriteStep::kAppendSync, FaultKind::kFail, "old\n"},
      {WriteStep::kAppendWrite, FaultKind::kStop, "old\nnew-"},
  };
  for (const auto& c : cases) {
    auto p = dir_ / "log";
    testing::set_write_fault_injector(nullptr);
    ASSERT_TRUE(write_file_atomic(p, as_bytes("old\n")).ok());
    testing::set_write_fault_injector([&](WriteStep s) -> std::optional<FaultKind> {
      if (s == c.step) return c.kind;
      return std::nullopt;
    });
    bool ok = false;
    try {
      ok = append_file_synced(p, as_bytes("new-line")).ok();
    } catch (const testing::SimulatedCrash&) {
    }
    testing::set_write_fault_injector(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(to_string(*read_file(p)), c.after);
  }
  ASSERT_TRUE(append_file_synced(dir_ / "fresh", as_bytes("a")).ok());
  ASSERT_TRUE(append_file_synced(dir_ / "fresh", as_bytes("bc")).ok());
  EXPECT_EQ(to_string(*read_file(dir_ / "fresh")), "abc");
}

TEST_F(FsTest, CreateDirAllAndRemove) {
  auto d = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(d).ok());
  EXPECT_TRUE(fsys::is_directory(d));
  ASSERT_TRUE(create_dir_all(d).ok());
  EXPECT_FALSE(*file_exists(d / "x"));
  EXPECT_TRUE(remove_file(d / "x").ok());
  auto r = read_file(d / "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOENT);
}

// Each folder made has its parent synced, so that its entry outlives a power
// cut; a folder already there costs nothing.
TEST_F(FsTest, CreateDirAllSyncsTheParentOfEachFolderMade) {
  auto d = dir_ / "a" / "b" / "c";
  uint64_t before = testing::sync_counts().fsyncs;
  ASSERT_TRUE(create_dir_all(d).ok());
  EXPECT_EQ(testing::sync_counts().fsyncs - before, 3u);
  before = testing::sync_counts().fsyncs;
  ASSERT_TRUE(create_dir_all(d).ok());
  EXPECT_EQ(testing::sync_counts().fsyncs - before, 0u);
}

// A parent that cannot be synced is a failure, and the folder is not left
// behind to be taken for a durable one by the retry.
TEST_F(FsTest, FailedParentSyncFailsAndTheRetryMakesItAgain) {
  auto d = dir_ / "a" / "b";
  testing::set_write_fault_injector([](WriteStep s) -> std::optional<FaultKind> {
    if (s == WriteStep::kFolderCreateSync) return FaultKind::kFail;
    return std::nullopt;
  });
  auto r = create_dir_all(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_FALSE(fsys::exists(dir_ / "a"));
  testing::set_write_fault_injector(nullptr);
  uint64_t before = testing::sync_counts().fsyncs;
  ASSERT_TRUE(create_dir_all(d).ok());
  EXPECT_EQ(testing::sync_counts().fsyncs - before, 2u);
}

}  // namespace fs_test
}  // namespace talvir
