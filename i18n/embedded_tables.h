#pragma once
// The translation tables' JSON texts, generated at build time from
// i18n/locales/*.json by i18n/tools/embed_tables.cc.
#include <cstddef>
#include <string_view>

namespace talvir::i18n::detail {

// Index order: en, ru, pl, ja, be, es. Empty for any other index.
std::string_view embedded_table(std::size_t index);

}  // namespace talvir::i18n::detail
