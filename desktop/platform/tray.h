#pragma once
// The tray icon "talvir" (persistent mode only): a StatusNotifier item on the
// session bus with a two-item menu that reopens the window or quits; a left
// click on the icon reopens the window. Closing the window hides it only
// while a tray host on the session bus shows status icons; otherwise nothing
// would bring the window back.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/shell/app_handle.h"

namespace talvir::desktop {

inline constexpr std::string_view kTrayId = "talvir";

// Registered as a shared state by build_tray; the window-event handler looks
// it up before hiding the window.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  std::string_view id() const { return kTrayId; }
  // True while a tray host shows status icons.
  virtual bool shown() = 0;
};

// True when the session bus has a StatusNotifier watcher with a host
// registered; asked with a short time limit.
bool status_notifier_host_present();

// The item on the bus at `bus_address` (empty: the session bus), served on
// the caller's thread-default main context, which must outlive it. It offers
// itself to every StatusNotifier watcher that appears on the bus, so a tray
// host started later, or started again, shows it too. Labels are translated
// now and kept for the life of the item.
Result<std::shared_ptr<TrayIcon>, std::string> make_status_notifier_tray(shell::AppHandle& app,
                                                                         const std::string& bus_address = "");

// On the main loop: the item on the session bus, registered with `app`.
Result<void, std::string> build_tray(shell::AppHandle& app);

// "tray_open" reveals the window, "tray_quit" exits with code 0.
void on_tray_menu_event(shell::AppHandle& app, std::string_view item_id);

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  bool released = true;
};
// A left click, reported on release, reveals the window; nothing else does.
void on_tray_icon_event(shell::AppHandle& app, const TrayIconEvent& event);

}  // namespace talvir::desktop
