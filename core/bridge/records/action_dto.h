#pragma once
// The page's action record, the argument "action" of "dispatch": an
// adjacently tagged {"type", "value"} record (or the positional [name, value]
// form) of 70 variants, read with the exact refusal texts the page relies on,
// and converted into the core's action.
#include <cstdint>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/bridge/state/action.h"

namespace talvir::core::records {

// A read record: its variant index (0..69, page order) and the core action it
// stands for, already holding the record's fields.
struct BridgeActionDTO {
  uint8_t variant = 0;
  core::BridgeAction action;
  bool operator==(const BridgeActionDTO&) const = default;
};

inline constexpr size_t kBridgeActionDtoCount = 70;
std::span<const std::string_view> bridge_action_variant_names();
Result<size_t, JsonError> bridge_action_variant_index(std::string_view name);

Result<BridgeActionDTO, JsonError> deserialize_bridge_action(const JsonValue& action);
core::BridgeAction bridge_action_from_dto(BridgeActionDTO dto);

}  // namespace talvir::core::records
