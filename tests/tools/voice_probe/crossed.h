#pragma once
// Two voice peers run as child programs with their signalling crossed, and
// the tone check of what each one recorded.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace talvir::tests {

struct PeerRun {
  int exit_code = -1;               // -1: killed or never started
  std::optional<JsonValue> result;  // its last {"result":...} line
  std::string error;                // what went wrong around the program
  std::string describe() const;
};

// Starts both programs, hands every {"type":...} line one writes to the
// other's stdin, keeps each one's result line, and closes a program's stdin
// once the other has closed its stdout. Both are killed at `limit`.
std::pair<PeerRun, PeerRun> run_crossed(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                        std::chrono::seconds limit);

// How well raw S16LE mono 48 kHz audio carries a sine at `hz`, in blocks of
// 100 ms: blocks with sound, blocks whose energy lies at least 80 % at `hz`,
// and the median amplitude at `hz` over the blocks with sound.
struct ToneCheck {
  size_t blocks = 0;
  size_t on_tone = 0;
  double amplitude = 0;
};
ToneCheck check_tone(const std::filesystem::path& raw, double hz);

}  // namespace talvir::tests
