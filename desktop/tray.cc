/*
 * Puts a tray icon with an open and a quit entry on the desktop, through an indicator library
 * loaded at run time, so that the program also starts where it is not installed. build_tray takes
 * the entry points from indicator_lib, builds the GTK menu, attaches it to a new indicator and
 * registers the pair as the TrayIcon state. A chosen entry travels through on_item_activate to
 * on_tray_menu_event. An indicator can exist with no host to draw it, so shown asks the session
 * bus on each call.
 */
#include "desktop/tray.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "desktop/window_events.h"
#include "i18n/i18n.h"

namespace talvir::desktop {

namespace {

// Bounds the property query only; connecting to the bus is not covered by it.
constexpr int kHostQueryTimeoutMs = 1000;

// The indicator library's few entry points, looked up once.
struct IndicatorLib {
  using NewFn = GObject* (*)(const char* id, const char* icon_name, int category);
  using SetStatusFn = void (*)(GObject*, int status);
  using SetMenuFn = void (*)(GObject*, GtkMenu*);
  using SetTitleFn = void (*)(GObject*, const char*);
  NewFn make = nullptr;
  SetStatusFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  // Optional: it may be null while error is empty, so it is tested before use.
  SetTitleFn set_title = nullptr;
  // Empty means that make, set_status and set_menu are all set.
  std::string error;
};

// The library's enum values, written by hand because its header is not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The lookup runs once and a failure is kept too, so a library installed later is found only after
// a restart. The handle is not closed on success, which keeps the function pointers valid.
const IndicatorLib& indicator_lib() {
  static const IndicatorLib lib = [] {
    IndicatorLib l;
    void* h = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libayatana-appindicator3.so"}) {
      h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (h) break;
    }
    if (!h) {
      // Describes the last name tried; dlerror may return null, hence the fallback text.
      const char* e = dlerror();
      l.error = e ? e : "indicator library not found";
      return l;
    }
    l.make = reinterpret_cast<IndicatorLib::NewFn>(dlsym(h, "app_indicator_new"));
    l.set_status = reinterpret_cast<IndicatorLib::SetStatusFn>(dlsym(h, "app_indicator_set_status"));
    l.set_menu = reinterpret_cast<IndicatorLib::SetMenuFn>(dlsym(h, "app_indicator_set_menu"));
    l.set_title = reinterpret_cast<IndicatorLib::SetTitleFn>(dlsym(h, "app_indicator_set_title"));
    if (!l.make || !l.set_status || !l.set_menu) l.error = "indicator library lacks its entry points";
    return l;
  }();
  return lib;
}

// One per menu entry, owned by its signal connection. app is only borrowed and must outlive the
// menu.
struct MenuTarget {
  shell::AppHandle* app;
  std::string id;
};

class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(GObject* indicator, GtkWidget* menu) : indicator_(indicator), menu_(menu) {}
  bool shown() override { return indicator_ && menu_ && status_notifier_host_present(); }

 private:
  // Kept for the life of the process.
  GObject* indicator_;
  GtkWidget* menu_;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<MenuTarget*>(data);
  on_tray_menu_event(*t->app, t->id);
}

GtkWidget* menu_item(shell::AppHandle& app, const std::string& id, const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(item, TRUE);
  // GLib calls the deleter when the connection goes away, for instance with the item, so the
  // target lives as long as the handler that reads it.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new MenuTarget{&app, id},
                        [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); }, GConnectFlags(0));
  gtk_widget_show(item);
  return item;
}

}  // namespace

// Blocks the caller. No bus, no watcher, a timeout or a reply of the wrong type all count as "no
// host".
bool status_notifier_host_present() {
  GError* e = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!conn) {
    g_clear_error(&e);
    return false;
  }
  // NO_AUTO_START keeps the question from launching a watcher. The expected type "(v)" turns any
  // other reply shape into an error, so the unpacking below finds a variant.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryTimeoutMs, nullptr, &e);
  g_object_unref(conn);
  if (!reply) {
    g_clear_error(&e);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The variant may hold any type, and g_variant_get_boolean requires a boolean, so the type is
  // checked first.
  const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

Result<void, std::string> build_tray(shell::AppHandle& app) {
  const IndicatorLib& lib = indicator_lib();
  if (!lib.error.empty()) return talvir::err(lib.error);

  const std::string open_label = i18n::translate("tray.open");
  const std::string quit_label = i18n::translate("tray.quit");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app, "tray_open", open_label));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(app, "tray_quit", quit_label));
  // A new menu has only a floating reference; this takes ownership, which is released on failure
  // below and otherwise kept for IndicatorTray.
  g_object_ref_sink(menu);

  GObject* indicator = lib.make(std::string(kTrayId).c_str(), "", kCategoryApplicationStatus);
  if (!indicator) {
    g_object_unref(menu);
    return talvir::err(std::string("the indicator could not be created"));
  }
  if (lib.set_title) lib.set_title(indicator, "TALVIR");
  lib.set_menu(indicator, GTK_MENU(menu));
  // Activated last, so the icon appears with its menu already attached.
  lib.set_status(indicator, kStatusActive);
  // The type is named because the registry files states by it: try_get<TrayIcon> would not find
  // one filed as IndicatorTray.
  app.states().manage<TrayIcon>(std::make_shared<IndicatorTray>(indicator, menu));
  return {};
}

// The ids must match those given in build_tray; others are ignored.
void on_tray_menu_event(shell::AppHandle& app, std::string_view item_id) {
  if (item_id == "tray_open")
    reveal_main_window(app);
  else if (item_id == "tray_quit")
    app.exit(0);
}

void on_tray_icon_event(shell::AppHandle& app, const TrayIconEvent& event) {
  // Acts on the release alone, so a press followed by a release reveals the window once.
  if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left && event.released)
    reveal_main_window(app);
}

}  // namespace talvir::desktop
