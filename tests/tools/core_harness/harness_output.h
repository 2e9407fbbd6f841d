#pragma once
// One-line JSON renderings of the core for the command-line harness.
#include <string>

namespace talvir::core {
class TalvirBridge;
std::string harness_state_line(TalvirBridge& b);
std::string harness_participants_line(TalvirBridge& b);
std::string harness_dialog_line(TalvirBridge& b);
}  // namespace talvir::core
