/*
 * Takes a release from the shared state, or from a fresh check, through download and installation
 * to a restart. The `applying` flag in UpdateCheckState lets one run in at a time, and a scope
 * guard lowers it again unless a restart was asked for. The release is copied out under the
 * state's mutex, so neither the network nor the installer runs with the lock held. ApplySteps
 * supplies the replaceable parts, among them the clock and the random numbers behind the retry
 * pauses.
 */
#include "desktop/update_check/apply.h"

#include <gtk/gtk.h>

#include <exception>

#include "core/bridge/bridge.h"
#include "desktop/update_check/state.h"
#include "desktop/update_check/thread.h"
#include "i18n/i18n.h"
#include "updater/download.h"
#include "updater/install.h"

namespace talvir::desktop {
namespace {

using updater::UpdaterErrorKind;

// Clears `applying` on every way out but the restart.
struct ApplyingGuard {
  UpdateCheckState& s;
  bool restarting = false;
  ~ApplyingGuard() {
    if (!restarting) s.applying.exchange(false);
  }
};

// An empty result means success. Exceptions become text like any other failure, so the caller has
// one path to the dialog and its guard.
std::optional<std::string> install_failure(shell::AppHandle& app, const ApplySteps& steps, const updater::Update& u,
                                           ByteView bytes) {
  try {
    Result<void, updater::UpdaterError> r = [&]() -> Result<void, updater::UpdaterError> {
      if (steps.install) return steps.install(u, bytes);
      return updater::install_linux_update(u, bytes, install_settings(app));
    }();
    if (r.ok()) return std::nullopt;
    return updater::describe_updater_error(r.error());
  } catch (const std::exception& e) {
    return std::string("the installation task failed: ") + e.what();
  } catch (...) {
    return std::string("the installation task failed");
  }
}

}  // namespace

updater::InstallSettings install_settings(shell::AppHandle& app) {
  UpdateSettings settings = update_settings(app);
  updater::InstallSettings s;
  s.programs = updater::ProgramTable(settings.programs.begin(), settings.programs.end());
  s.entry_cap = settings.download_cap;
  return s;
}

void show_error_dialog(shell::AppHandle& app, const std::string& title, const std::string& message) {
  // Both strings are captured by value because the caller may have returned before the main thread
  // runs this.
  app.run_on_main([title, message] {
    GtkWindow* parent = nullptr;
    if (GApplication* a = g_application_get_default(); a != nullptr && GTK_IS_APPLICATION(a))
      parent = gtk_application_get_active_window(GTK_APPLICATION(a));
    // "%s": the installer's lines are text, never markup or a format.
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                          "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
  });
}

// The modulus doubles with k: for k = 0, r = 999 gives 1499 and r = 1000 wraps to 500; for k = 1,
// r = 1999 gives 2499.
std::chrono::milliseconds retry_pause(int k, uint64_t r) {
  return std::chrono::milliseconds(500 + r % (uint64_t{1000} << k));
}

bool apply_ready_update(shell::AppHandle& app, const ApplySteps& steps) {
  auto state = app.states().try_get<UpdateCheckState>();
  if (!state) return false;
  // Test and set are one atomic step, and the guard is built only after winning it; a refused
  // caller must not lower the running one's flag.
  if (state->applying.exchange(true)) return false;
  ApplyingGuard guard{*state};

  std::optional<updater::Update> update;
  {
    std::lock_guard g(state->mu);
    update = state->pending;
  }
  if (!update) update = steps.check ? steps.check(app) : run_update_check(app);
  if (!update) return false;

  auto failed_title = [&] {
    return app.states().try_get<core::TalvirBridge>() ? i18n::translate(kFailedTitleKey) : std::string(kFailedTitle);
  };
  uint64_t cap = update_settings(app).download_cap;
  std::optional<Bytes> bytes;
  std::optional<updater::UpdaterError> refused;
  for (int k = 0; k < kDownloadAttempts; ++k) {
    auto got = updater::download_update(*update, nullptr, nullptr, cap);
    if (got) {
      bytes = std::move(*got);
      break;
    }
    // The same signature cannot hold on a second download.
    UpdaterErrorKind kind = got.error().kind;
    if (kind == UpdaterErrorKind::SignatureInvalid || kind == UpdaterErrorKind::SignedVersionMismatch ||
        kind == UpdaterErrorKind::SignedVersionMissing) {
      refused = std::move(got.error());
      break;
    }
    // No pause follows the last attempt, so three failures wait at most 1499 + 2499 = 3998 ms.
    if (k + 1 < kDownloadAttempts) steps.clock->sleep(retry_pause(k, steps.rng->next_u64()));
  }
  if (!bytes) {
    // A package that its signature does not vouch for is refused, and the
    // user is told why; a download that did not get through gives up quietly.
    if (refused && steps.dialog) steps.dialog(app, failed_title(), updater::describe_updater_error(*refused));
    return false;
  }

  if (steps.before_install) steps.before_install(app);
  std::optional<std::string> failure = install_failure(app, steps, *update, *bytes);
  if (!failure) {
    // Must come before restart(), or the guard would lower the flag and let a second run in while
    // the application goes down.
    guard.restarting = true;
    app.restart();
    return false;
  }
  if (steps.dialog) steps.dialog(app, failed_title(), *failure);
  return false;
}

}  // namespace talvir::desktop
