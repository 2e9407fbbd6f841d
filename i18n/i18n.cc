/*
 * Turns text keys into the selected language's wording, falling back to English and then to the
 * key itself. A Catalog parses its tables once when built; later calls only read them or switch
 * the selected one, all under one mutex. The free functions forward to a process-wide Catalog made
 * from the embedded tables at first use, with English selected until a locale is set. Parsing and
 * placeholder filling touch no shared state.
 */
#include "i18n/i18n.h"

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "i18n/embedded_tables.h"

namespace talvir::i18n {
namespace {

struct LocaleRow {
  std::string_view tag;
  std::string_view native_name;
};

// A row's position is its LocaleIndex, so the order must match that of embedded_table().
// kDisplayOrder holds positions in this array: 0, 2, 1 lists en, pl, ru.
constexpr std::array<LocaleRow, kLocaleCount> kLocales{{
    {"en", "English"},
    {"ru", "Русский"},
    {"pl", "Polski"},
    {"ja", "日本語"},
    {"be", "Беларуская"},
    {"es", "Español"},
}};

// The language picker shows Polish before Russian.
constexpr std::array<LocaleIndex, kLocaleCount> kDisplayOrder{0, 2, 1, 3, 4, 5};

// `is_transparent`, together with std::equal_to<>, lets find() take a string_view without building
// a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using TextMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

struct ParsedTable {
  TextMap texts;
  std::vector<std::string> keys;  // table order
};

ParsedTable index_table(LanguageTable table) {
  ParsedTable out;
  out.keys.reserve(table.entries.size());
  out.texts.reserve(table.entries.size());
  for (auto& [key, text] : table.entries) {
    // The key is copied here before the next line moves it away.
    out.keys.push_back(key);
    out.texts.insert_or_assign(std::move(key), std::move(text));
  }
  return out;
}

}  // namespace

struct Catalog::Impl {
  std::mutex mu;
  // Parsed once; only `current` and `locale` change afterwards, under `mu`.
  std::array<ParsedTable, kLocaleCount> tables;
  // Both pointers lead into `tables`, so switching language copies no texts.
  const ParsedTable* current = nullptr;
  const ParsedTable* english = nullptr;
  LocaleIndex locale = 0;

  // Runs f under the mutex. An exception escaping it would leave the state
  // half-changed, which is treated like a poisoned lock.
  template <class F>
  auto with(F&& f) -> decltype(f()) {
    // The mutex is not recursive: `f` must not call with() again. Results are returned by value,
    // so nothing guarded is used after the unlock.
    std::lock_guard<std::mutex> lock(mu);
    try {
      return f();
    } catch (...) {
      fatal("i18n state poisoned");
    }
  }
};

// Texts beyond kLocaleCount are ignored, and a locale without a text keeps an empty table, so its
// lookups fall through to English. No lock is needed while the object is still being built.
Catalog::Catalog(const std::vector<std::string_view>& json_texts) : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < kLocaleCount && i < json_texts.size(); ++i) {
    impl_->tables[i] = index_table(parse_language_table(json_texts[i]));
  }
  impl_->english = &impl_->tables[0];
  impl_->current = &impl_->tables[0];
}

Catalog::~Catalog() = default;

// An index out of range returns false and leaves the selection unchanged.
bool Catalog::set_locale(LocaleIndex index) {
  if (index >= kLocaleCount) return false;
  // Both fields change under one lock, so no reader sees the new index with the old table.
  impl_->with([&] {
    impl_->locale = index;
    impl_->current = &impl_->tables[index];
  });
  return true;
}

LocaleIndex Catalog::current_locale() {
  return impl_->with([&] { return impl_->locale; });
}

std::string Catalog::translate(std::string_view key) {
  return impl_->with([&]() -> std::string {
    const TextMap& current = impl_->current->texts;
    // An empty text counts as untranslated and falls through to English, whereas an empty English
    // text is returned as it is.
    if (auto it = current.find(key); it != current.end() && !it->second.empty()) return it->second;
    const TextMap& english = impl_->english->texts;
    if (auto it = english.find(key); it != english.end()) return it->second;
    return std::string(key);
  });
}

std::vector<std::string> Catalog::all_keys() {
  // Keys come from the English table in its file order, whichever locale is selected.
  return impl_->with([&] { return impl_->english->keys; });
}

namespace {

// The process-wide state, built at first use of any operation.
Catalog& global() {
  // A function-local static is initialised once even when several threads arrive together. The
  // temporary vector may go afterwards, since parsing copies the texts into the tables.
  static Catalog catalog([] {
    std::vector<std::string_view> texts;
    for (LocaleIndex i = 0; i < kLocaleCount; ++i) texts.push_back(embedded_table_text(i));
    return texts;
  }());
  return catalog;
}

}  // namespace

std::string_view locale_tag(LocaleIndex index) {
  return index < kLocaleCount ? kLocales[index].tag : std::string_view{};
}

std::string_view locale_native_name(LocaleIndex index) {
  return index < kLocaleCount ? kLocales[index].native_name : std::string_view{};
}

// The match is exact and case-sensitive: "pl" gives 2, while "PL" and "pl-PL" give nothing.
std::optional<LocaleIndex> locale_from_tag(std::string_view tag) {
  for (LocaleIndex i = 0; i < kLocaleCount; ++i) {
    if (kLocales[i].tag == tag) return i;
  }
  return std::nullopt;
}

bool init_locale(LocaleIndex index) { return global().set_locale(index); }

bool set_locale(LocaleIndex index) { return global().set_locale(index); }

LocaleIndex current_locale() { return global().current_locale(); }

std::vector<SupportedLocale> supported_locales() {
  std::vector<SupportedLocale> out;
  out.reserve(kLocaleCount);
  for (LocaleIndex i : kDisplayOrder) out.push_back({i, std::string(kLocales[i].native_name)});
  return out;
}

std::string translate(std::string_view key) { return global().translate(key); }

std::string translate_fmt(std::string_view key, const std::vector<FmtArg>& args) {
  return fill_placeholders(translate(key), args);
}

// Arguments are applied in order, each over the result of the one before. With text "{a}", a =
// "{b}" and then b = "x" gives "x"; in the reverse order the result is "{b}". Placeholders without
// an argument stay as written.
std::string fill_placeholders(std::string_view text, const std::vector<FmtArg>& args) {
  std::string current(text);
  std::string next;
  for (const auto& [name, value] : args) {
    const std::string pattern = "{" + name + "}";
    std::size_t pos = current.find(pattern);
    if (pos == std::string::npos) continue;
    next.clear();
    std::size_t from = 0;
    while (pos != std::string::npos) {
      next.append(current, from, pos - from);
      next.append(value);
      from = pos + pattern.size();
      // The search goes on in the old text, past the placeholder, so a value containing its own
      // placeholder cannot loop.
      pos = current.find(pattern, from);
    }
    next.append(current, from, std::string::npos);
    current.swap(next);
  }
  return current;
}

std::vector<std::string> all_keys() { return global().all_keys(); }

LanguageTable parse_language_table(std::string_view json_text) {
  LanguageTable out;
  // ordered_json keeps the keys in file order, which all_keys() relies on. With exceptions off,
  // malformed input gives a discarded value and thus an empty table.
  auto doc = nlohmann::ordered_json::parse(json_text.begin(), json_text.end(), nullptr,
                                           /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  out.entries.reserve(doc.size());
  for (auto& [key, value] : doc.items()) {
    // A single value that is not a string rejects the whole table, including entries already read.
    if (!value.is_string()) return LanguageTable{};
    out.entries.emplace_back(key, value.get<std::string>());
  }
  return out;
}

LanguageTable load_language_table(LocaleIndex index) { return parse_language_table(embedded_table_text(index)); }

std::string_view embedded_table_text(LocaleIndex index) {
  return index < kLocaleCount ? detail::embedded_table(index) : std::string_view{};
}

}  // namespace talvir::i18n
