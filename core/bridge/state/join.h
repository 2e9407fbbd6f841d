#pragma once
// The join by invitation code: the code being redeemed, the last code that
// succeeded, which join screen was opened, and whether a join is running.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/locked.h"

namespace talvir::core::state {

enum class JoinKind : uint8_t { Group = 0, Channel = 1 };

constexpr std::optional<JoinKind> join_kind_from_code(uint8_t c) {
  if (c > 1) return std::nullopt;
  return static_cast<JoinKind>(c);
}

struct JoinState {
  Locked<std::optional<std::string>> pending_join{"join.pending_join"};
  Locked<std::optional<std::string>> join_code{"join.join_code"};
  Locked<JoinKind> kind{"join.join_kind", 0, JoinKind::Group};
  std::atomic<bool> join_in_progress{false};
  // Set with join_in_progress by a claim made before the attempt's own
  // dispatch runs; that attempt takes it over.
  std::atomic<bool> join_claimed{false};
  // An admission pass runs (one at a time), and the shell's task for one is out.
  std::atomic<bool> admission_running{false};
  std::atomic<bool> admission_task{false};
};

void set_pending_join(JoinState& j, std::string code);
void clear_pending_join(JoinState& j);
std::optional<std::string> pending_join(JoinState& j);

// Stores the code with a..z upper-cased.
void set_join_code(JoinState& j, std::string_view code);
// Same length in bytes and equal with ASCII letters compared case-insensitively.
bool join_code_matches(JoinState& j, std::string_view code);

JoinKind join_kind(JoinState& j);
void set_join_kind(JoinState& j, JoinKind kind);

// Claims the running join; false when one is already running, unless a
// claim_join made for this attempt waits to be taken over.
bool begin_join(JoinState& j);
// Marks a join as running before its attempt starts, so that the view shows
// it at once and a second submit does nothing; false when one runs already.
bool claim_join(JoinState& j);
// Gives back a claim whose attempt never started.
void release_join_claim(JoinState& j);
void end_join(JoinState& j);
inline bool join_in_progress(const JoinState& j) { return j.join_in_progress.load(std::memory_order_acquire); }

}  // namespace talvir::core::state
