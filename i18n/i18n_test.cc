/*
 * Drives text lookup, language switching and placeholder filling through the public functions, and
 * compares the results with the embedded tables parsed anew. Tests that switch the process-wide
 * language use a fixture that puts English back, while the fallback rules are tried on private
 * Catalog objects over tiny tables, where missing and empty texts can be arranged. The start state
 * is checked in a child process, and the final test runs switches and lookups in parallel threads.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvir::i18n {
namespace i18n_test {

// Each test leaves the process-wide language as it found it: English.
class I18nTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT has left the test body early, so one failing test does not
  // hand its language to the next.
  void TearDown() override { set_locale(0); }
};

// Looks a key up in a freshly parsed table, without the current language or any fallback, so it
// gives an expected value independent of translate. A missing key and an empty text both come back
// as an empty string.
std::string table_text(LocaleIndex locale, const std::string& key) {
  for (const auto& [k, v] : load_language_table(locale).entries) {
    if (k == key) return v;
  }
  return {};
}

// A fresh process, so that no other test has touched the state yet.
TEST(I18nFreshState, StartsInEnglish) {
  // The threadsafe style starts the test program again for the child instead of only forking, so
  // the state is first created inside the statement below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status: 0 only when both comparisons hold. _Exit ends it at
  // once, without running static destructors.
  EXPECT_EXIT(
      {
        bool ok = current_locale() == 0 && translate("group_feed.creator_temp") == "Group creator";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(I18nTest, EnglishTextsTheCoreReads) {
  EXPECT_EQ(translate("chat.notes_self"), "Notes");
  EXPECT_EQ(translate("group_feed.creator_temp"), "Group creator");
  EXPECT_EQ(translate_fmt("group_feed.participant_temp", {{"n", "3"}}), "Participant 3");
  EXPECT_EQ(translate_fmt("call.confirm_title", {{"name", "Ada"}}), "Call Ada?");
}

TEST_F(I18nTest, UnknownKeyAnswersWithTheKeyItself) {
  EXPECT_EQ(translate("no.such.key"), "no.such.key");
  EXPECT_EQ(translate(""), "");
  ASSERT_TRUE(set_locale(3));
  EXPECT_EQ(translate("no.such.key"), "no.such.key");
}

TEST_F(I18nTest, SwitchingTheLocaleChangesTheTexts) {
  ASSERT_TRUE(set_locale(1));
  EXPECT_EQ(current_locale(), 1);
  const std::string ru = table_text(1, "group_feed.creator_temp");
  // With an empty text translate would fall back to English, and the comparisons below would say
  // nothing about the switch.
  ASSERT_FALSE(ru.empty());
  EXPECT_EQ(translate("group_feed.creator_temp"), ru);
  EXPECT_NE(ru, "Group creator");
  ASSERT_TRUE(init_locale(0));
  EXPECT_EQ(translate("group_feed.creator_temp"), "Group creator");
}

TEST_F(I18nTest, EveryLocaleAnswersFromItsOwnTable) {
  for (LocaleIndex i = 0; i < kLocaleCount; ++i) {
    ASSERT_TRUE(set_locale(i));
    EXPECT_EQ(current_locale(), i);
    for (const auto& [key, text] : load_language_table(i).entries) {
      ASSERT_EQ(translate(key), text) << "locale " << int(i) << " key " << key;
    }
  }
}

TEST_F(I18nTest, IndexOutsideTheSixIsRefusedAndChangesNothing) {
  ASSERT_TRUE(set_locale(4));
  EXPECT_FALSE(set_locale(6));
  EXPECT_FALSE(init_locale(255));
  EXPECT_EQ(current_locale(), 4);
  EXPECT_EQ(translate("group_feed.creator_temp"), table_text(4, "group_feed.creator_temp"));
}

TEST(I18nLocales, TagsByIndexAndByteExactLookup) {
  const char* tags[] = {"en", "ru", "pl", "ja", "be", "es"};
  for (LocaleIndex i = 0; i < kLocaleCount; ++i) {
    EXPECT_EQ(locale_tag(i), tags[i]);
    EXPECT_EQ(locale_from_tag(tags[i]), i);
  }
  EXPECT_EQ(locale_tag(6), "");
  for (const char* bad : {"EN", "en-US", "de", "", "e", "ru "}) {
    EXPECT_EQ(locale_from_tag(bad), std::nullopt) << bad;
  }
}

TEST(I18nLocales, SupportedLocalesListPolishBeforeRussian) {
  const std::vector<SupportedLocale> expected{
      {0, "English"}, {2, "Polski"}, {1, "Русский"}, {3, "日本語"}, {4, "Беларуская"}, {5, "Español"},
  };
  EXPECT_EQ(supported_locales(), expected);
  for (const auto& l : expected) EXPECT_EQ(locale_native_name(l.index), l.name);
}

TEST_F(I18nTest, AllKeysAreTheEnglishKeysWhateverTheLanguage) {
  std::vector<std::string> english;
  for (const auto& [k, v] : load_language_table(0).entries) english.push_back(k);
  for (LocaleIndex i : {0, 3, 5}) {
    ASSERT_TRUE(set_locale(i));
    const std::vector<std::string> keys = all_keys();
    EXPECT_EQ(keys.size(), kKeyCount);
    EXPECT_EQ(keys, english);
  }
}

struct FillCase {
  const char* text;
  std::vector<FmtArg> args;
  const char* expected;
};

TEST(I18nFill, Placeholders) {
  // Two rows are worth tracing. In "{{n}}" the match starts at the second brace, so the outer pair
  // stays and gives "{1}". In "{n}{n}" with the value "n}{" the two insertions join to "n}{n}{",
  // which now contains "{n}", but scanning goes on after the inserted text and leaves it.
  const FillCase cases[] = {
      {"{n}", {{"n", "{m}"}, {"m", "x"}}, "x"},    // a value is filled by a later pair
      {"{n}", {{"m", "x"}, {"n", "{m}"}}, "{m}"},  // ... but not by an earlier one
      {"{n} and {n}, {n}", {{"n", "3"}}, "3 and 3, 3"},
      {"{N}", {{"n", "3"}}, "{N}"},
      {"{a} and {b}", {}, "{a} and {b}"},
      {"{a} and {b}", {{"a", "1"}}, "1 and {b}"},
      {"{a} and {b}", {{"a", "{b}"}, {"b", "2"}}, "2 and 2"},
      {"{{n}}", {{"n", "1"}}, "{1}"},
      {"{n}", {{"n", "{n}"}}, "{n}"},  // no rescan of inserted text
      {"{n}{n}", {{"n", "n}{"}}, "n}{n}{"},
      {"x{}y", {{"", "-"}}, "x-y"},
      {"{a b}!", {{"a b", "ok"}}, "ok!"},
      {"{ n }", {{"n", "1"}}, "{ n }"},
      {"", {{"n", "1"}}, ""},
      {"{n", {{"n", "1"}}, "{n"},
      {"{bytes} bytes (about {chars})", {{"bytes", "24 000"}, {"chars", "12 000"}}, "24 000 bytes (about 12 000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.args), c.expected) << c.text;
  }
}

TEST_F(I18nTest, TranslateFmtFillsTheCurrentLanguageText) {
  ASSERT_TRUE(set_locale(2));
  const std::string expected = fill_placeholders(table_text(2, "update.ready_title"), {{"version", "1.2.3"}});
  EXPECT_EQ(translate_fmt("update.ready_title", {{"version", "1.2.3"}}), expected);
  // Without this, a text that lost its placeholder would still equal the expected value, as both
  // sides are built from the same table.
  EXPECT_NE(expected.find("1.2.3"), std::string::npos);
  EXPECT_EQ(translate_fmt("no.such.{n}", {{"n", "7"}}), "no.such.7");
}

// Tables of a test catalog: a missing key, an empty text and an unparsable
// table show each fallback step.
constexpr std::string_view kEnglish = R"({"a": "A", "b": "B", "empty": "", "only_en": "E"})";
constexpr std::string_view kOther = R"({"a": "A1", "b": "", "empty": "", "only_other": "O"})";

TEST(I18nCatalog, FallsBackToEnglishThenToTheKey) {
  Catalog c({kEnglish, kOther, "{not json", R"(["a"])", R"({"a": 1})", kOther});
  EXPECT_EQ(c.current_locale(), 0);
  EXPECT_EQ(c.translate("a"), "A");
  ASSERT_TRUE(c.set_locale(1));
  EXPECT_EQ(c.translate("a"), "A1");
  EXPECT_EQ(c.translate("b"), "B");           // empty in the current table
  EXPECT_EQ(c.translate("only_en"), "E");     // missing from the current table
  EXPECT_EQ(c.translate("empty"), "");        // English text, even when empty
  EXPECT_EQ(c.translate("only_other"), "O");  // the current table is asked first
  EXPECT_EQ(c.translate("missing"), "missing");
  for (LocaleIndex broken : {2, 3, 4}) {  // unparsable, not an object, not texts
    ASSERT_TRUE(c.set_locale(broken));
    EXPECT_EQ(c.translate("a"), "A") << int(broken);
    EXPECT_EQ(c.translate("only_other"), "only_other");
  }
  // The current table is now the one at index 4, which loaded as empty, so these keys come from
  // the English table.
  EXPECT_EQ(c.all_keys(), (std::vector<std::string>{"a", "b", "empty", "only_en"}));
}

TEST(I18nCatalog, UnparsableEnglishLeavesOnlyTheKeys) {
  Catalog c({"", kOther});
  EXPECT_TRUE(c.all_keys().empty());
  EXPECT_EQ(c.translate("a"), "a");
  ASSERT_TRUE(c.set_locale(1));
  EXPECT_EQ(c.translate("a"), "A1");
  EXPECT_EQ(c.translate("b"), "b");
  // The range check uses the fixed six indexes, not the number of tables passed in.
  ASSERT_TRUE(c.set_locale(5));  // no table given at all for this index
  EXPECT_EQ(c.translate("a"), "a");
}

// Readers never see a text from outside the six tables of a key, nor a locale
// outside the six, while other threads switch the language.
TEST_F(I18nTest, SwitchingUnderConcurrentLookups) {
  const std::string key = "group_feed.creator_temp";
  std::set<std::string> allowed;
  for (LocaleIndex i = 0; i < kLocaleCount; ++i) {
    const std::string t = table_text(i, key);
    // Applies the same fallback as translate, so the set holds what a lookup may return under each
    // language.
    allowed.insert(t.empty() ? "Group creator" : t);
  }
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each writer starts one index further on: thread 3 sets 3, 4, 5, 0 and so on, so the
      // writers ask for different languages.
      for (int i = 0; i < 500; ++i) set_locale(static_cast<LocaleIndex>((t + i) % kLocaleCount));
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The set is no longer changed once the threads run, so they may read it without a lock.
        // Failures are only flagged here and reported after the join.
        if (!allowed.count(translate(key))) bad = true;
        if (current_locale() >= kLocaleCount) bad = true;
        if (all_keys().size() != kKeyCount) bad = true;
        if (translate_fmt("group_feed.participant_temp", {{"n", "2"}}).find('2') == std::string::npos) {
          bad = true;
        }
      }
    });
  }
  // The threads hold references to locals, so they must end before this function does.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

}  // namespace i18n_test
}  // namespace talvir::i18n
