/*
 * Matches the values of a JSON array or object to field indexes and hands each to the caller's
 * callback, which stores it. The first error stops the reading, so the callback may already have
 * stored earlier fields.
 */
#include "updater/record_read.h"

#include <fmt/format.h>

#include <vector>

namespace talvir::updater {

Result<void, JsonError> read_aliased_record(const JsonReader& r, const JsonValue& v, std::string_view name,
                                            std::span<const AliasedField> fields, size_t min_array, JsonFieldFn read) {
  std::vector<bool> seen(fields.size(), false);
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() < min_array)
      return err(r.invalid_length(items.size(), json_expect_struct_len(name, fields.size()), v));
    if (items.size() > fields.size()) return err(r.too_many_elements(v, fields.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      TALVIR_TRY_VOID(read(i, items[i]));
      seen[i] = true;
    }
  } else if (v.is_object()) {
    for (const JsonMember& m : v.members_in_text_order()) {
      // The test for an empty alias keeps an empty key from matching a field that has none.
      size_t i = 0;
      while (i < fields.size() && m.key != fields[i].name && (fields[i].alias.empty() || m.key != fields[i].alias)) ++i;
      if (i == fields.size()) continue;
      // Refused before the second value is read, and reported under the main name even if the
      // alias was used.
      if (seen[i]) return err(JsonError{fmt::format("duplicate field `{}`", fields[i].name), m.key_line, m.key_column});
      seen[i] = true;
      TALVIR_TRY_VOID(read(i, m.value));
    }
  } else {
    return err(r.invalid_type(v, json_expect_struct(name)));
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return err(r.missing_field(fields[i].name, v));
  return {};
}

}  // namespace talvir::updater
