#pragma once
// The one shared record of the update check: when the feed was last asked
// and which newer release the page is shown, kept in "update_check.json" in
// the data folder; the full release description stays in memory only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "updater/check.h"
#include "updater/semver.h"

namespace talvir::desktop {

inline constexpr std::string_view kUpdateCheckFile = "update_check.json";

struct ReadyUpdate {
  std::string version;
  std::string notes;
  bool operator==(const ReadyUpdate&) const = default;
};

struct UpdateCheckState {
  std::optional<std::filesystem::path> path;  // none: memory only
  updater::Version current_version;
  const Clock* clock = &SystemClock::instance();

  std::mutex mu;  // guards the three below
  std::optional<updater::Update> pending;
  std::optional<ReadyUpdate> ready;
  uint64_t last_check = 0;

  std::atomic<bool> applying{false};
  std::atomic<bool> reshow{false};  // the main window is minimized
};

// At most 32 bytes of exactly three non-empty runs of ASCII digits joined by ".".
bool is_valid_version_text(std::string_view text);

// Reads the stored state (anything unreadable counts as none), keeps a ready
// release only when it is newer than `current`, and rewrites the file at once
// in its canonical form.
std::shared_ptr<UpdateCheckState> load_update_state(const std::optional<std::filesystem::path>& data_dir,
                                                    const updater::Version& current,
                                                    const Clock& clock = SystemClock::instance());

uint64_t read_last_check(UpdateCheckState& s);
// A finished check: the time, and the release found (none clears it).
void record_check_result(UpdateCheckState& s, std::optional<updater::Update> found);
// A failed check: only the time.
void record_check_time(UpdateCheckState& s);
// Replaces the file whole; failures leave the previous file and are dropped.
void save_update_state(UpdateCheckState& s);

std::optional<ReadyUpdate> update_state(UpdateCheckState& s);
std::string serialize_ready_update(const std::optional<ReadyUpdate>& u);

// The stored record, compact, keys in their fixed order.
std::string write_stored_update_state(uint64_t last_check, const std::optional<ReadyUpdate>& ready);
struct StoredUpdateState {
  uint64_t last_check = 0;
  std::optional<ReadyUpdate> ready;
};
Result<StoredUpdateState, JsonError> read_stored_update_state(std::string_view text);

}  // namespace talvir::desktop
