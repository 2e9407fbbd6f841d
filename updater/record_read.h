#pragma once
// Records whose fields may each be spelt two ways, read in object form or
// array form with the shared refusal texts of base/json_read.h.
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/json_read.h"

namespace talvir::updater {

struct AliasedField {
  std::string_view name;
  std::string_view alias;  // empty: none
  bool required = false;
};

// Object: members in text order, unknown keys skipped, a field given twice
// (in either spelling) is "duplicate field `{name}`". Array: values in
// declaration order; fewer than `min_array` is an invalid length naming
// "struct X with N elements"; more than the fields is "trailing characters"
// or "fewer elements in array". Then a required field left unset is
// "missing field `{name}`".
Result<void, JsonError> read_aliased_record(const JsonReader& r, const JsonValue& v, std::string_view name,
                                            std::span<const AliasedField> fields, size_t min_array, JsonFieldFn read);

}  // namespace talvir::updater
