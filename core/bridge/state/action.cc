#include "core/bridge/state/action.h"

#include "failure_event/event.h"

namespace talvir::core {

namespace {

// Failure reports name an action by its label, and the labels' one list is
// the reports' own; the overlay's call controls report as the call itself.
constexpr uint8_t kCallOverlay = action_k_of<act::CallOverlayAction>;
static_assert(failure_event::kFailureActionCount == kActionLabelCount + 1, "the labels and \"unknown\"");

}  // namespace

std::string_view action_label_at(uint8_t i) {
  return i < kActionLabelCount ? failure_event::action_names()[i] : std::string_view{};
}

std::string_view action_label(uint8_t k) {
  return k < kActionCount ? action_label_at(action_label_index(k)) : std::string_view{};
}

std::string_view action_name(uint8_t k) { return k == kCallOverlay ? "call_overlay_action" : action_label(k); }

}  // namespace talvir::core
