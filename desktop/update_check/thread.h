#pragma once
// The update thread: asks the feed 30 s after start-up, then about once a
// day, records what it learned and tells the page "update_ready".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/rng.h"
#include "base/thread.h"
#include "desktop/shell/app_handle.h"
#include "desktop/update_check/state.h"
#include "updater/check.h"

namespace talvir::desktop {

#ifndef TALVIR_UPDATE_FEED_BASE
#define TALVIR_UPDATE_FEED_BASE "https://talvir.app/update/"
#endif
#ifndef TALVIR_UPDATE_DOWNLOAD_CAP
#define TALVIR_UPDATE_DOWNLOAD_CAP (512ull * 1024 * 1024)
#endif

// Build settings of the application's updates. A test build or an
// --automation run may register its own (a loopback feed, program stubs).
struct UpdateSettings {
  std::string feed_base = TALVIR_UPDATE_FEED_BASE;  // ends in "/update/"; empty: no feed is asked
  uint64_t download_cap = TALVIR_UPDATE_DOWNLOAD_CAP;
  // Where the installer finds pkexec, zenity, kdialog, sudo, apt-get and
  // rpm; empty means the fixed system paths.
  std::map<std::string, std::filesystem::path> programs;
};
// The registered settings, or the built-in ones.
UpdateSettings update_settings(shell::AppHandle& app);

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr uint64_t kCheckPeriod = 86'400;
inline constexpr uint64_t kCheckJitter = 3'600;
// After a check that could not even start (it recorded nothing), so that it
// is not repeated at once.
inline constexpr std::chrono::seconds kUnrecordedRetry{3'600};

// "be", "en", "es", "ja", "pl", "ru"; anything else is "en".
std::string feed_language(std::string_view locale);
// feed base + language + ".json?v=" + version.
std::string feed_url(std::string_view base, std::string_view language, const updater::Version& v);

// One feed check on the calling thread; records its result and, for a
// newer release, emits "update_ready" after recording it.
std::optional<updater::Update> run_update_check(shell::AppHandle& app);
// The same through the application's link: the shell is used before and
// after the feed is asked, never while it answers; nothing once it has ended.
std::optional<updater::Update> run_update_check(shell::AppLink& link);

struct UpdateSchedule {
  const Clock* clock = &SystemClock::instance();
  Rng* rng = &OsRng::instance();
  std::function<std::optional<updater::Update>(shell::AppLink&)> check =
      static_cast<std::optional<updater::Update> (*)(shell::AppLink&)>(run_update_check);
  std::chrono::milliseconds first_delay = kFirstCheckDelay;
  // Ends the thread at once from any of its waits; none: the waits sleep.
  std::shared_ptr<const StopSignal> stop;
};
// The thread's body; ends when the state is no longer registered, the
// application's link refuses or the schedule's stop is requested.
void update_thread_main(shell::AppLink& link, const UpdateSchedule& schedule = {});
// Starts "talvir-obnovlenie", kept, its stop the program's (stop_kept_threads);
// a failure to start is dropped.
void spawn_update_thread(shell::AppHandle& app, UpdateSchedule schedule);
inline void spawn_update_thread(shell::AppHandle& app) { spawn_update_thread(app, UpdateSchedule{}); }

}  // namespace talvir::desktop
