/*
 * Checks that an erase record survives a trip through its text form and through a file, and that a
 * changed text or a different installation, scope or secret is refused. The text tests turn one
 * sample record into text with a MAC and parse it again with the same shared constants; the file
 * tests go through a temporary folder instead. Each test builds its own record, so the order of
 * the tests does not matter.
 */
#include "data_erase/journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.h"

namespace talvir::data_erase {
namespace journal_test {
namespace fsys = std::filesystem;

const std::string kInst(32, 'a');
const std::string kScope(64, 'b');
const Bytes kSecret(32, 0x42);

EraseRecord sample() {
  EraseRecord r;
  r.installation = kInst;
  r.scope = kScope;
  r.operation = "0123456789abcdef0123456789abcdef";
  r.data_key_hash = std::string(64, 'c');
  r.phase = ErasePhase::DetachPlanned;
  r.detached = "contours.detached." + r.operation;
  r.acknowledged = false;
  return r;
}

std::string text_of(const EraseRecord& r) { return append_record_mac(format_erase_record(r), kSecret); }

bool parses(const std::string& text) { return parse_erase_record(text, kInst, kScope, kSecret).ok(); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string,
    // and path_ is taken from its result.
    std::string t = (fsys::temp_directory_path() / "talvir-journal-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fsys::remove_all(path_); }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

TEST(EraseJournal, WriteThenReadGivesTheSameRecordAndNeedsTheSameBinding) {
  TempDir d;
  // The .u055 folder does not exist yet, so the write has to create it.
  auto path = d.path() / ".u055" / "lifecycle.state";
  auto r = sample();
  ASSERT_TRUE(write_erase_record(path, r, kSecret).ok());
  EXPECT_FALSE(fsys::exists(d.path() / ".u055" / "lifecycle.tmp"));
  auto back = read_erase_record(path, kInst, kScope, kSecret);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, r);

  Bytes other_secret(32, 0x43);
  // Each read changes one of the three bound values and keeps the other two, so each is shown to
  // matter by itself.
  EXPECT_EQ(read_erase_record(path, kInst, kScope, other_secret).error().kind, EraseError::Kind::Corrupt);
  EXPECT_EQ(read_erase_record(path, std::string(32, 'd'), kScope, kSecret).error().kind, EraseError::Kind::Corrupt);
  EXPECT_EQ(read_erase_record(path, kInst, std::string(64, 'e'), kSecret).error().kind, EraseError::Kind::Corrupt);
}

TEST(EraseJournal, MissingJournalIsNoneAndRemovalOfMissingSucceeds) {
  TempDir d;
  auto path = d.path() / "lifecycle.state";
  auto r = read_erase_record(path, kInst, kScope, kSecret);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(remove_erase_record(path).ok());
  ASSERT_TRUE(write_erase_record(path, sample(), kSecret).ok());
  EXPECT_TRUE(remove_erase_record(path).ok());
  EXPECT_FALSE(fsys::exists(path));
}

TEST(EraseJournal, AnyChangedCharacterMakesItCorrupt) {
  const std::string good = text_of(sample());
  ASSERT_TRUE(parses(good));
  // Change one character in every position except the line feeds; each
  // change must be caught (by the parser or by the MAC).
  for (size_t i = 0; i < good.size(); ++i) {
    if (good[i] == '\n') continue;
    std::string bad = good;
    // A '0' becomes '1' and any other character becomes '0', so the changed text differs from the
    // good one at every tried position.
    bad[i] = bad[i] == '0' ? '1' : '0';
    EXPECT_FALSE(parses(bad)) << "position " << i;
  }
}

TEST(EraseJournal, ValuesThatAreWellFormedButChangedAreRefused) {
  struct Case {
    const char* name;
    std::string from, to;
  };
  const Case cases[] = {
      {"acknowledged flipped", "acknowledged=false", "acknowledged=true"},
      {"phase in lower case", "phase=DetachPlanned", "phase=detachplanned"},
      {"phase advanced", "phase=DetachPlanned", "phase=DataDetached"},
      {"detached of another operation", "detached=contours.detached.0123456789abcdef0123456789abcdef",
       "detached=contours.detached.ffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::string t = text_of(sample());
    auto at = t.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    // The old MAC line stays in place, so the text may be refused by a field rule or by the MAC;
    // the test accepts either.
    t.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(parses(t)) << c.name;
  }
}

TEST(EraseJournal, LineEndingsAndMacCase) {
  const std::string good = text_of(sample());
  // The good text already ends in a line feed, so one more adds an empty line after the nine lines
  // of the record.
  EXPECT_FALSE(parses(good + "\n")) << "a tenth, empty line";
  EXPECT_TRUE(parses(good.substr(0, good.size() - 1))) << "no final line feed";
  std::string crlf;
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(parses(crlf));

  std::string upper = good;
  // Skips the four characters of "mac=" to reach the 64 hex digits. A MAC made of decimal digits
  // alone has no upper case form, and the check is then skipped.
  auto at = upper.find("mac=") + 4;
  for (size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  if (upper != good) {
    EXPECT_FALSE(parses(upper));
  }

  auto none = sample();
  none.detached.reset();
  auto parsed = parse_erase_record(text_of(none), kInst, kScope, kSecret);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->detached.has_value());
}

TEST(EraseJournal, ExpectedValuesOfWrongLengthAreRefused) {
  auto r = sample();
  // The record, its MAC and the expected value agree on "abc", which leaves its length as the
  // reason to refuse.
  r.installation = "abc";
  std::string t = text_of(r);
  EXPECT_FALSE(parse_erase_record(t, "abc", kScope, kSecret).ok());
}

TEST(EraseJournal, EveryPhaseNameRoundTrips) {
  for (size_t i = 0; i < kPhaseCount; ++i) {
    auto p = static_cast<ErasePhase>(i);
    EXPECT_EQ(phase_from_name(phase_name(p)), p);
    auto r = sample();
    r.phase = p;
    auto back = parse_erase_record(text_of(r), kInst, kScope, kSecret);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->phase, p);
  }
}

}  // namespace journal_test
}  // namespace talvir::data_erase
