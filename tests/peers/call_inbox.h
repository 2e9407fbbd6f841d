#pragma once
// Test support: a device's kind-12 inbox items fetched from the relay with
// its own mailbox token and handed to the call receiver, then acknowledged,
// as the inbox pass will once it routes them itself.
#include <cstddef>
#include <optional>

#include "base/ids.h"
#include "core/bridge/bridge.h"

namespace talvir::tests {

// Items of every kind are acknowledged; answers how many were kind 12, or
// none when the inbox could not be read.
std::optional<size_t> hand_call_items(core::TalvirBridge& b, const GroupId& group);

}  // namespace talvir::tests
