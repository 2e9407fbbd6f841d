#pragma once
// Interface texts in six languages. The tables are JSON objects embedded in the
// program at build time (i18n/locales/<tag>.json); one process-wide state,
// behind one mutex, answers lookups in the current language.
//
// The state is created on first use of any operation: every table is parsed
// once into a read-only map and the current locale is 0 (English). Switching
// the language only repoints the current map. The translation lock is a leaf:
// nothing here calls back out, so callers may hold their own locks (the bridge
// mutex, the nickname map) while they translate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvir::i18n {

using LocaleIndex = std::uint8_t;

inline constexpr std::size_t kLocaleCount = 6;
// Every table holds exactly this many keys, in the same order.
inline constexpr std::size_t kKeyCount = 271;

// Locale tags by index: 0 "en", 1 "ru", 2 "pl", 3 "ja", 4 "be", 5 "es".
// Returns an empty view for an index outside 0..5.
std::string_view locale_tag(LocaleIndex index);
// Native language name by index ("English", "Русский", ...); empty when out of range.
std::string_view locale_native_name(LocaleIndex index);
// The index of a tag, compared byte for byte ("EN" and "en-US" are not tags).
std::optional<LocaleIndex> locale_from_tag(std::string_view tag);

// Select the current language. Both behave alike: the current map becomes the
// table of that index. An index outside 0..5 is refused (false) and nothing
// changes, so the current locale always names one of the six tables.
bool init_locale(LocaleIndex index);
bool set_locale(LocaleIndex index);

LocaleIndex current_locale();

struct SupportedLocale {
  LocaleIndex index;
  std::string name;  // native name

  bool operator==(const SupportedLocale&) const = default;
};
// Six entries in display order: English, Polski, Русский, 日本語, Беларуская,
// Español (not index order).
std::vector<SupportedLocale> supported_locales();

// The current language's text when present and not empty; else the English
// text when present (even empty); else the key itself.
std::string translate(std::string_view key);

// (name, value): replaces every "{name}" in the text by value.
using FmtArg = std::pair<std::string, std::string>;

// translate, then fill_placeholders with the pairs (the lock is held only
// during the lookup).
std::string translate_fmt(std::string_view key, const std::vector<FmtArg>& args);

// For each pair in order, replaces every occurrence of "{" + name + "}" in the
// text so far, scanning left to right without overlaps. Exact and
// case-sensitive; no escaping; braces that match no pair stay. A value that
// contains the pattern of a later pair is filled by that later pair.
std::string fill_placeholders(std::string_view text, const std::vector<FmtArg>& args);

// Every key of the English table (table order; callers must not rely on it).
std::vector<std::string> all_keys();

// One parsed table: the texts in table order. A text that does not parse as a
// JSON object of texts yields an empty table.
struct LanguageTable {
  std::vector<std::pair<std::string, std::string>> entries;

  bool empty() const { return entries.empty(); }
};
LanguageTable parse_language_table(std::string_view json_text);
// The embedded table of a locale, parsed (empty for an index outside 0..5).
LanguageTable load_language_table(LocaleIndex index);

// The embedded JSON text of a table (empty view for an index outside 0..5).
std::string_view embedded_table_text(LocaleIndex index);

// The engine behind the functions above: six parsed tables, the current locale
// and the current map behind one mutex. The process-wide state is one Catalog
// over the embedded tables; tests build their own over other tables.
class Catalog {
 public:
  // Tables in locale index order; each is parsed once, here.
  explicit Catalog(const std::vector<std::string_view>& json_texts);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  bool set_locale(LocaleIndex index);
  LocaleIndex current_locale();
  std::string translate(std::string_view key);
  std::vector<std::string> all_keys();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvir::i18n
