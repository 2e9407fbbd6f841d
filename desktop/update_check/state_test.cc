/*
 * Checks the stored record through real files in a folder made anew for each fixture test, with a
 * fake clock in place of the system's. The tests compare the exact bytes on disk with the state in
 * memory, since the two may differ when a write fails or no folder is given. The version text
 * check is tested on its own, without files.
 */
#include "desktop/update_check/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.h"

namespace talvir::desktop {
namespace state_test {

namespace fsys = std::filesystem;

// Dereferences the parse result unchecked, so pass only text that parses.
updater::Version v(std::string_view s) { return *updater::parse_version(s); }

class UpdateState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fsys::temp_directory_path() / ("talvir-update-state-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path file() const { return dir_ / "update_check.json"; }
  // The temporary stream closes at the end of the statement, so the text is on file before a load
  // reads it.
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string stored() {
    auto b = read_file(file());
    // The marker tells a missing file from an empty one; the start-up cases use the same text to
    // mean that no file is put there.
    return b ? std::string(b->begin(), b->end()) : std::string("<none>");
  }
  fsys::path dir_;
  // In milliseconds; the record holds seconds, hence 1800000000 in the expected files.
  FakeClock clock_{1'800'000'000'000};
};

// The running version is 1.2.0 throughout, so 1.3.0 stays while 1.2.0 and 1.1.9 go. A release that
// is merely unwanted keeps last_check at 77; a record that cannot be read resets it to 0.
TEST_F(UpdateState, StartUpKeepsOnlyANewerWellFormedRelease) {
  struct Case {
    std::string file;
    uint64_t last_check;
    std::optional<ReadyUpdate> ready;
    std::string rewritten;
  } cases[] = {
      {"<none>", 0, std::nullopt, R"({"last_check":0,"ready":null})"},
      {R"({"last_check":77,"ready":{"version":"1.3.0","notes":"n"}})", 77, ReadyUpdate{"1.3.0", "n"},
       R"({"last_check":77,"ready":{"version":"1.3.0","notes":"n"}})"},
      {R"( {"ready":{"notes":"n","version":"1.3.0"},"extra":[1],"last_check":77} )", 77, ReadyUpdate{"1.3.0", "n"},
       R"({"last_check":77,"ready":{"version":"1.3.0","notes":"n"}})"},
      {R"({"last_check":5})", 5, std::nullopt, R"({"last_check":5,"ready":null})"},
      {R"({"last_check":77,"ready":{"version":"1.2.0","notes":"n"}})", 77, std::nullopt,
       R"({"last_check":77,"ready":null})"},
      {R"({"last_check":77,"ready":{"version":"1.1.9","notes":"n"}})", 77, std::nullopt,
       R"({"last_check":77,"ready":null})"},
      {R"({"last_check":77,"ready":{"version":"1.3.0-rc.1","notes":"n"}})", 77, std::nullopt,
       R"({"last_check":77,"ready":null})"},
      {R"({"last_check":77,"ready":{"version":"1.03.0","notes":"n"}})", 77, std::nullopt,
       R"({"last_check":77,"ready":null})"},
      // Unreadable files start afresh.
      {R"({"last_check":77,"ready":{"version":"1.3.0"}})", 0, std::nullopt, R"({"last_check":0,"ready":null})"},
      {R"({"ready":null})", 0, std::nullopt, R"({"last_check":0,"ready":null})"},
      {R"({"last_check":77,"ready":null} x)", 0, std::nullopt, R"({"last_check":0,"ready":null})"},
      {R"({"last_check":77,"last_check":78,"ready":null})", 0, std::nullopt, R"({"last_check":0,"ready":null})"},
      {R"({"last_check":-1,"ready":null})", 0, std::nullopt, R"({"last_check":0,"ready":null})"},
      {R"({"last_check":"77","ready":null})", 0, std::nullopt, R"({"last_check":0,"ready":null})"},
  };
  for (const auto& c : cases) {
    // Every load writes the file, so the previous case's output has to go before a case that
    // expects none.
    fsys::remove(file());
    if (c.file != "<none>") put(c.file);
    auto s = load_update_state(dir_, v("1.2.0"), clock_);
    EXPECT_EQ(read_last_check(*s), c.last_check) << c.file;
    EXPECT_EQ(update_state(*s), c.ready) << c.file;
    // Loading restores only the version and notes, so the full release is absent until a check
    // finds it again.
    EXPECT_FALSE(s->pending.has_value());
    EXPECT_EQ(stored(), c.rewritten) << c.file;
    // The temporary file must have been renamed into place, not left beside the record.
    EXPECT_FALSE(fsys::exists(dir_ / "update_check.tmp"));
  }
}

TEST_F(UpdateState, RecordsReplaceTheFileAndPendingGoesWithReady) {
  auto s = load_update_state(dir_, v("1.2.0"), clock_);
  updater::Update found;
  found.version = "1.3.0";
  found.body = "Line \"one\"";
  // Passes a copy, so `found` can be changed and recorded again further down.
  record_check_result(*s, found);
  EXPECT_EQ(stored(), R"({"last_check":1800000000,"ready":{"version":"1.3.0","notes":"Line \"one\""}})");
  ASSERT_TRUE(s->pending);
  EXPECT_EQ(s->pending->version, "1.3.0");
  EXPECT_EQ(serialize_ready_update(update_state(*s)), R"({"version":"1.3.0","notes":"Line \"one\""})");

  // A failed check moves only the time.
  clock_.advance(std::chrono::seconds(10));
  record_check_time(*s);
  EXPECT_EQ(stored(), R"({"last_check":1800000010,"ready":{"version":"1.3.0","notes":"Line \"one\""}})");
  EXPECT_TRUE(s->pending);

  // No release, and no notes: both cleared; notes read as empty.
  record_check_result(*s, std::nullopt);
  EXPECT_FALSE(s->pending);
  EXPECT_EQ(serialize_ready_update(update_state(*s)), "null");
  found.body.reset();
  record_check_result(*s, found);
  EXPECT_EQ(update_state(*s), (ReadyUpdate{"1.3.0", ""}));

  // Before 1970 the clock counts as 0.
  clock_.set_wall_ms(-5000);
  // -5000 ms is -5 s, which is stored as 0 instead of wrapping round.
  record_check_time(*s);
  EXPECT_EQ(read_last_check(*s), 0u);
}

TEST_F(UpdateState, WithoutAFolderNothingIsWritten) {
  auto s = load_update_state(std::nullopt, v("1.2.0"), clock_);
  record_check_time(*s);
  EXPECT_EQ(read_last_check(*s), 1'800'000'000u);
  // Covers two saves, the one inside the load and the one after the recorded time.
  EXPECT_TRUE(fsys::is_empty(dir_));
}

TEST_F(UpdateState, AFailedWriteKeepsThePreviousFile) {
  auto s = load_update_state(dir_, v("1.2.0"), clock_);
  // Must follow the load, whose own save needs the temporary name to create the file that is then
  // expected to survive.
  fsys::create_directory(dir_ / "update_check.tmp");  // the temporary name is taken
  record_check_time(*s);
  EXPECT_EQ(stored(), R"({"last_check":0,"ready":null})");
  // Memory moves on although the write failed, so the new time lasts only until the program ends
  // unless a later save succeeds.
  EXPECT_EQ(read_last_check(*s), 1'800'000'000u);
}

TEST(VersionText, ThreeDigitGroupsOfAtMost32Bytes) {
  // "1.2." is 4 bytes, so 28 more digits reach the limit of 32 exactly, and 29 in the list below
  // exceed it.
  for (std::string ok : std::vector<std::string>{"1.2.3", "10.0.1", "0.0.0", "1.2." + std::string(28, '3')})
    EXPECT_TRUE(is_valid_version_text(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"1.2", "1.2.3.4", "1..3", "v1.2.3", "1.2.3-rc.1", "1.2.3+5", "",
                                                  "1.2.3 ", "1.2." + std::string(29, '3')})
    EXPECT_FALSE(is_valid_version_text(bad)) << bad;
}

}  // namespace state_test
}  // namespace talvir::desktop
