#include "failure_event/spool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace talvir::failure_event {
namespace spool_test {
namespace fsys = std::filesystem;
using talvir::testing::FaultKind;
using talvir::testing::WriteStep;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvir-spool-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    talvir::testing::set_write_fault_injector(nullptr);
    fsys::remove_all(dir_);
  }
  fsys::path file() const { return dir_ / "q" / kSpoolFileName; }
  std::string contents() const { return to_string(read_file(file()).value_or(Bytes{})); }
  void put(const std::string& text) {
    fsys::create_directories(dir_ / "q");
    std::ofstream(file(), std::ios::binary) << text;
  }
  fsys::path dir_;
};

TEST_F(SpoolTest, FirstAppendCreatesFolderAndFile) {
  auto s = spool_open(dir_ / "q");
  EXPECT_TRUE(fsys::is_directory(dir_ / "q"));
  EXPECT_TRUE(spool_read(*s).empty());
  EXPECT_FALSE(spool_remove_front(*s, 1));
  ASSERT_TRUE(spool_append(*s, "one"));
  EXPECT_EQ(contents(), "one\n");
  EXPECT_EQ(s->line_count.load(), 1u);
}

TEST_F(SpoolTest, LineBounds) {
  auto s = spool_open(dir_ / "q");
  EXPECT_FALSE(spool_append(*s, std::string(4097, 'a')));
  EXPECT_FALSE(fsys::exists(file()));
  EXPECT_FALSE(spool_append(*s, "a\nb"));
  EXPECT_TRUE(spool_append(*s, std::string(4096, 'a')));
}

TEST_F(SpoolTest, FileBounds) {
  struct Case {
    uint64_t lines;       // lines of 511 bytes each, plus a line feed
    uint64_t extra_size;  // one more line of this many bytes first (0: none)
    size_t append;
    bool ok;
  } cases[] = {
      {511, 0, 10, true},
      {512, 0, 10, false},
      // 262,000 bytes in the file: 143 more stay below 262,144, 144 do not.
      {0, 262000 - 1, 143, true},
      {0, 262000 - 1, 144, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (uint64_t i = 0; i < c.lines; ++i) text += std::string(8, 'x') + "\n";
    if (c.extra_size) text += std::string(c.extra_size, 'y') + "\n";
    put(text);
    auto s = spool_open(dir_ / "q");
    EXPECT_EQ(spool_append(*s, std::string(c.append, 'z')), c.ok) << c.lines << " " << c.extra_size << " " << c.append;
  }
}

TEST_F(SpoolTest, RemoveFront) {
  put("1\n2\n\n   \n3\r\n4\n5\n");
  auto s = spool_open(dir_ / "q");
  EXPECT_EQ(s->line_count.load(), 5u);  // blank lines are not counted
  EXPECT_TRUE(spool_remove_front(*s, 0));
  ASSERT_TRUE(spool_remove_front(*s, 2));
  EXPECT_EQ(contents(), "3\n4\n5\n");
  EXPECT_EQ(spool_read(*s), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_FALSE(fsys::exists(dir_ / "q" / kSpoolTempName));
  EXPECT_EQ(s->line_count.load(), 3u);
  for (size_t n : {3, 9}) {
    put("1\n2\n3\n");
    auto t = spool_open(dir_ / "q");
    EXPECT_TRUE(spool_remove_front(*t, n));
    EXPECT_FALSE(fsys::exists(file()));
    EXPECT_EQ(t->line_count.load(), 0u);
  }
}

TEST_F(SpoolTest, LineThatIsNotUtf8HidesTheRest) {
  put("1\n2\n\xff\xfe\n4\n");
  auto s = spool_open(dir_ / "q");
  EXPECT_EQ(spool_read(*s), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(s->line_count.load(), 2u);
  ASSERT_TRUE(spool_remove_front(*s, 1));
  EXPECT_EQ(contents(), "2\n");
}

// A failed append (midway or at the flush) leaves the file as it was; a
// writer that died midway left half a line, which the next append ends first.
TEST_F(SpoolTest, PartialAppends) {
  auto s = spool_open(dir_ / "q");
  ASSERT_TRUE(spool_append(*s, "first"));
  for (auto step : {WriteStep::kAppendWrite, WriteStep::kAppendSync}) {
    talvir::testing::set_write_fault_injector([&](WriteStep w) -> std::optional<FaultKind> {
      if (w == step) return FaultKind::kFail;
      return std::nullopt;
    });
    EXPECT_FALSE(spool_append(*s, "second"));
    EXPECT_EQ(contents(), "first\n");
    EXPECT_EQ(s->line_count.load(), 1u);
  }
  talvir::testing::set_write_fault_injector([](WriteStep w) -> std::optional<FaultKind> {
    if (w == WriteStep::kAppendWrite) return FaultKind::kStop;
    return std::nullopt;
  });
  EXPECT_THROW(spool_append(*s, "dying"), talvir::testing::SimulatedCrash);
  talvir::testing::set_write_fault_injector(nullptr);
  EXPECT_EQ(contents(), "first\ndyi");
  // Half a line at the end is an append under way: not read yet. The dead
  // holder left the lock broken.
  EXPECT_EQ(spool_read(*s), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(s->write_lock.broken());
  auto reopened = spool_open(dir_ / "q");
  ASSERT_TRUE(spool_append(*reopened, "third"));
  EXPECT_EQ(contents(), "first\ndyi\nthird\n");
  EXPECT_EQ(spool_read(*reopened), (std::vector<std::string>{"first", "dyi", "third"}));
}

// The crash path does not wait for a holder that is stuck (or is the very
// thread that failed): its line goes in on a line of its own.
TEST_F(SpoolTest, DirectAppendGoesAheadOfAStuckHolder) {
  auto s = spool_open(dir_ / "q");
  ASSERT_TRUE(spool_append(*s, "first"));
  {
    auto held = s->write_lock.lock();
    auto f = std::ofstream(file(), std::ios::app | std::ios::binary);
    f << "half";
    f.close();
    EXPECT_TRUE(spool_append_direct(*s, "crash"));
  }
  EXPECT_EQ(contents(), "first\nhalf\ncrash\n");
  EXPECT_TRUE(spool_append_direct(*s, "after"));
  EXPECT_EQ(contents(), "first\nhalf\ncrash\nafter\n");
}

TEST_F(SpoolTest, BrokenLockEndsAnOrdinaryAppendButNotTheDirectOne) {
  auto s = spool_open(dir_ / "q");
  try {
    auto g = s->write_lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(s->write_lock.broken());
  EXPECT_TRUE(spool_append_direct(*s, "crash"));
  EXPECT_EQ(contents(), "\ncrash\n");
  EXPECT_DEATH(spool_append(*s, "x"), "шлюз записи очереди");
}

}  // namespace spool_test
}  // namespace talvir::failure_event
