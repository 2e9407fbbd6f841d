#pragma once
// The re-entry lock: a scenario of plain clicks, slot numbers and plain clicks
// that the user sets on the own client, stored in the core snapshot; while it
// is enabled every start holds the interface behind a gate until the scenario
// is entered.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret_bytes.h"
#include "core/bridge/bridge.h"
#include "core/bridge/snapshot/records.h"

namespace talvir::core {

struct ReentryConfigView {
  bool enabled = false;
  bool configured = false;
  uint8_t start_clicks = 0;
  SecretBytes numbers;
  uint8_t end_clicks = 0;
  bool operator==(const ReentryConfigView&) const = default;
};

enum class ReentrySaveError : uint8_t { Invalid = 0, Unavailable = 1, WriteFailed = 2 };
// The shell's answer texts: "unavailable", otherwise "write_failed".
std::string_view reentry_save_error_text(ReentrySaveError e);

enum class ReentryPhase : uint8_t { StartClicks = 0, Numbers = 1, EndClicks = 2 };

// The range rules of a scenario: 1..3 clicks on each side, 1..10 numbers of 1..100.
bool reentry_values_valid(uint8_t start_clicks, ByteView numbers, uint8_t end_clicks);

// Behind the shell's commands. The caller's numbers are wiped on every path.
Result<ReentryConfigView, ReentrySaveError> reentry_save(TalvirBridge& b, uint8_t start_clicks,
                                                         std::vector<uint8_t> numbers, uint8_t end_clicks);
Result<ReentryConfigView, ReentrySaveError> reentry_set_enabled(TalvirBridge& b, bool enabled);
ReentryConfigView reentry_config_read(TalvirBridge& b);
// True while the gate is locked after the click.
bool reentry_gate_click(TalvirBridge& b, bool is_number, uint8_t value);
bool reentry_gate_state(TalvirBridge& b);

// Used by the opening and the snapshot.
void reentry_gate_lock(TalvirBridge& b);
std::optional<snapshot::ReentryConfigDto> reentry_config_dto(TalvirBridge& b);
bool restore_reentry_config(TalvirBridge& b, const snapshot::ReentryConfigDto& dto);

// One click against the gate; pure over its arguments (tests).
bool reentry_gate_step(ReentryGate& gate, bool is_number, uint8_t value, const ReentryConfigView& view);
ReentryConfigView reentry_config_view(TalvirBridge& b);

}  // namespace talvir::core
