#pragma once
// Applying the announced release: download it (a few tries), hold it to the
// signature rule, install it and restart; a failed installation and a package
// that the signature rule refuses are shown in an error dialog, a download
// that does not get through gives up silently.
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/rng.h"
#include "desktop/shell/app_handle.h"
#include "updater/check.h"
#include "updater/install.h"

namespace talvir::desktop {

inline constexpr int kDownloadAttempts = 3;
inline constexpr std::string_view kFailedTitleKey = "update.failed_title";
inline constexpr std::string_view kFailedTitle = "Update could not be installed";

// The installer's settings of this run: the program table a test run
// registered (none: the system paths) and the download cap.
updater::InstallSettings install_settings(shell::AppHandle& app);

// A modal error message on the main thread, its text shown as plain text
// (never markup); returns at once.
void show_error_dialog(shell::AppHandle& app, const std::string& title, const std::string& message);

struct ApplySteps {
  const Clock* clock = &SystemClock::instance();
  Rng* rng = &OsRng::instance();
  std::function<std::optional<updater::Update>(shell::AppHandle&)> check;  // none: run_update_check
  // none: install_linux_update with the registered program table.
  std::function<Result<void, updater::UpdaterError>(const updater::Update&, ByteView)> install;
  std::function<void(shell::AppHandle&)> before_install;  // stops the camera
  std::function<void(shell::AppHandle&, const std::string& title, const std::string& message)> dialog =
      show_error_dialog;
};

// Pause after failed attempt k (0, 1): 500 + r mod (1,000 * 2^k) ms.
std::chrono::milliseconds retry_pause(int k, uint64_t r);

// Always false; after a successful installation the application restarts.
bool apply_ready_update(shell::AppHandle& app, const ApplySteps& steps = {});

}  // namespace talvir::desktop
