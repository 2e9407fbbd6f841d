/*
 * Puts the application's icon and menu into the desktop tray over D-Bus. Two objects, the item and
 * its menu, are exported on a session bus connection, and the item's name is sent to the
 * StatusNotifier watcher whenever one appears. The host's calls arrive in static callbacks, which
 * get the tray back from the user data, answer the host, and then pass the click through the app
 * link to the two event functions at the end, which reveal the window or quit. The callbacks are
 * delivered by the main context in which start() was called, so that context has to be running.
 */
#include "desktop/platform/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/platform/window_events.h"
#include "desktop/shell/app_context.h"
#include "i18n/i18n.h"

namespace talvir::desktop {

namespace {

// Upper limit for a blocking query, so an unresponsive watcher holds the caller up for one second
// at most.
constexpr int kHostQueryTimeoutMs = 1000;
// Serves both as the bus name to call and as the interface name on the watcher's object.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the menu object has to be registered at
// the same one.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kTooltip = "TALVIR";

// The properties are all read-only, which is why the function table in start() has no setter. A
// property added here also needs an answer in on_item_get().
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// Asks the watcher whether a tray host is registered and blocks for the answer. A missing watcher,
// a timeout, an error reply and a value of the wrong type all count as no host.
bool host_present(GDBusConnection* conn) {
  GError* e = nullptr;
  // The call must not start a watcher that is not running; the question is whether a tray exists
  // now.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryTimeoutMs, nullptr, &e);
  if (!reply) {
    g_clear_error(&e);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The type is checked first because reading a boolean out of another kind of variant is an error
  // in GLib.
  const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

// An empty array has no element to take its type from, so the type is given explicitly. The result
// is a floating reference, which the container or reply it is put into takes over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon as the item's pixmap list: 32-bit ARGB in network byte order.
GVariant* pixmaps_of(const shell::Icon& icon) {
  // The first factor is widened before the multiplication, so the product is formed in size_t.
  const size_t pixels = size_t{icon.width} * icon.height;
  // A pixel buffer that does not match the dimensions gives an empty list, which keeps the loop
  // below from reading past its end.
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return empty_pixmaps();
  std::vector<uint8_t> argb(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    // Alpha moves from last place to first: the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
    // Writing single bytes gives network order whatever the machine's own byte order is.
    argb[i * 4] = icon.rgba[i * 4 + 3];
    argb[i * 4 + 1] = icon.rgba[i * 4];
    argb[i * 4 + 2] = icon.rgba[i * 4 + 1];
    argb[i * 4 + 3] = icon.rgba[i * 4 + 2];
  }
  // Copies the bytes, so the local vector may go away when the function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// An entry has two identifiers: the number that the host uses on the bus, and the text that
// on_tray_menu_event() compares. The label is translated once, when the tray is made.
struct MenuEntry {
  int32_t id;
  std::string item_id;
  std::string label;
};

// The dbusmenu protocol gives the root the id 0, so no entry may use it.
constexpr int32_t kMenuRoot = 0;

class StatusNotifierTray final : public TrayIcon {
 public:
  // Takes over the caller's reference to `conn`. `own_connection` tells the destructor whether to
  // close the connection as well, which must not happen to the session connection shared by the
  // whole process.
  StatusNotifierTray(shell::AppHandle& app, GDBusConnection* conn, bool own_connection, std::vector<MenuEntry> entries,
                     shell::Icon icon)
      : link_(app.link()),
        conn_(conn),
        own_connection_(own_connection),
        entries_(std::move(entries)),
        icon_(std::move(icon)) {}

  // Takes down whatever start() managed to set up: an id of 0 marks a step that was not reached,
  // so a tray whose start failed is cleaned up by the same code. The watch goes first, so that no
  // new watcher is told about objects that are being removed.
  ~StatusNotifierTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (item_reg_ != 0) g_dbus_connection_unregister_object(conn_, item_reg_);
    if (menu_reg_ != 0) g_dbus_connection_unregister_object(conn_, menu_reg_);
    if (own_connection_) g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  // The order matters. A watcher that is already running can be reported as soon as the watch is
  // in place, and the host may then read both objects at once, so the objects and name_ have to be
  // ready before it. An error in either registration ends the start.
  Result<void, std::string> start() {
    static const GDBusInterfaceVTable item_vtable = {
        &StatusNotifierTray::on_item_call, &StatusNotifierTray::on_item_get, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {
        &StatusNotifierTray::on_menu_call, &StatusNotifierTray::on_menu_get, nullptr, {}};
    TALVIR_TRY_VOID(register_object(kItemPath, kItemXml, &item_vtable, &item_reg_));
    TALVIR_TRY_VOID(register_object(kMenuPath, kMenuXml, &menu_vtable, &menu_reg_));
    name_ = request_item_name();
    // Every watcher that appears (a tray host started later, or again) is
    // told about the item.
    watch_ = g_bus_watch_name_on_connection(conn_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &StatusNotifierTray::on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  // Asks the watcher afresh on each call, because a host can come and go; it can block for up to
  // the query timeout.
  bool shown() override { return host_present(conn_); }

 private:
  Result<void, std::string> register_object(const char* path, const char* xml, const GDBusInterfaceVTable* vtable,
                                            guint* reg) {
    GError* e = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &e);
    if (node) {
      *reg = g_dbus_connection_register_object(conn_, path, node->interfaces[0], vtable, this, nullptr, &e);
      // The registration holds its own reference to the interface description, so the parsed tree
      // can be released.
      g_dbus_node_info_unref(node);
    }
    // The id stays 0 when the XML could not be parsed as well as when the registration failed, so
    // one check covers both.
    if (*reg != 0) return {};
    // The text is copied before the error that owns it is freed.
    std::string message = e ? e->message : "the tray object could not be registered";
    g_clear_error(&e);
    return talvir::err(std::move(message));
  }

  // The conventional well-known name; the unique name when it is taken.
  std::string request_item_name() {
    // The trailing number is fixed, so a second tray in the same process asks for the same name,
    // does not become its new owner and falls back to the unique name.
    std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GVariant* r =
        g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", wanted.c_str(), 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    // Any other answer, including a failed call that leaves 0 behind, leads to the unique name,
    // under which the item can be reached just as well.
    if (answer == 1 /* primary owner */) return wanted;
    const char* unique = g_dbus_connection_get_unique_name(conn_);
    return unique ? unique : "";
  }

  static void on_watcher_appeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer self) {
    auto* t = static_cast<StatusNotifierTray*>(self);
    // Sent to the unique name of the watcher that has just appeared. The call is asynchronous and
    // its reply is ignored, so a slow or failing watcher does not hold up the main loop.
    g_dbus_connection_call(conn, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", t->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
  }

  // ---- the item ----
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                           GDBusMethodInvocation* inv, gpointer self) {
    auto* t = static_cast<StatusNotifierTray*>(self);
    const std::string_view m = method;
    // The branches set just the button or the kind; the other fields keep the defaults of
    // TrayIconEvent.
    TrayIconEvent event;
    if (m == "Activate")
      event.button = MouseButton::Left;
    else if (m == "SecondaryActivate")
      event.button = MouseButton::Middle;
    else if (m == "ContextMenu")
      event.button = MouseButton::Right;
    else
      event.kind = TrayIconEventKind::Move;  // a scroll: nothing to do
    // Answer first: the window's commands must not keep the host waiting.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // on_tray_icon_event() acts on a left click alone, so the middle and right buttons and the
    // scroll end there without effect.
    t->link_->with([&event](shell::AppHandle& a) { on_tray_icon_event(a, event); });
  }

  static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer self) {
    auto* t = static_cast<StatusNotifierTray*>(self);
    const std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    // The copy into a std::string makes sure of the terminating zero that g_variant_new_string()
    // relies on.
    if (p == "Id") return g_variant_new_string(std::string(kTrayId).c_str());
    if (p == "Title") return g_variant_new_string(kTooltip);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // Built anew at every read. IconName is answered with an empty string below, so this pixmap is
    // what the host has to draw.
    if (p == "IconPixmap") return pixmaps_of(t->icon_);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // The fields are icon name, icon pixmaps, title and description, of which just the title is
    // filled.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), kTooltip, "");
    // A left click is reported as Activate, not answered with the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    // Every property declared in kItemXml is answered above; one that is added there without a
    // branch here ends in this error.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // ---- the menu ----
  const MenuEntry* entry(int32_t id) const {
    // The result points into entries_, which is not changed after construction, so it stays valid
    // as long as the tray does.
    for (const MenuEntry& e : entries_)
      if (e.id == id) return &e;
    return nullptr;
  }
  bool known(int32_t id) const { return id == kMenuRoot || entry(id) != nullptr; }

  // One item's properties, only those named when `names` is not empty.
  GVariant* properties(int32_t id, const std::vector<std::string>& names) const {
    // An empty list asks for everything, so it matches every name.
    auto wanted = [&](std::string_view n) {
      if (names.empty()) return true;
      for (const std::string& x : names)
        if (x == n) return true;
      return false;
    };
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The root has just the property that marks it as a submenu. An id that is neither the root
    // nor an entry gives an empty dictionary, and GetProperty relies on that to detect it.
    if (id == kMenuRoot) {
      if (wanted("children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const MenuEntry* e = entry(id)) {
      if (wanted("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
      if (wanted("label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e->label.c_str()));
      if (wanted("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      if (wanted("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the item with its children nested inside. Depth 0 gives the item alone, 1 adds the
  // entries, and a negative depth means no limit: -1 becomes -2 for the entries and is still not
  // 0. The recursion ends after one level in any case, because just the root has children.
  GVariant* layout(int32_t id, int32_t depth, const std::vector<std::string>& names) const {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (id == kMenuRoot && depth != 0)
      for (const MenuEntry& e : entries_) g_variant_builder_add(&kids, "v", layout(e.id, depth - 1, names));
    return g_variant_new("(i@a{sv}@av)", id, properties(id, names), g_variant_builder_end(&kids));
  }

  // Copies the strings, so the caller may release the variant straight afterwards.
  static std::vector<std::string> strings_of(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, as);
    const gchar* s;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
  }

  // Anything but a click on an entry is dropped: other event kinds, and events on the root, for
  // which entry() finds nothing.
  void menu_event(int32_t id, std::string_view event_id) {
    const MenuEntry* e = entry(id);
    if (e && event_id == "clicked") link_->with([e](shell::AppHandle& a) { on_tray_menu_event(a, e->item_id); });
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    // Each branch below has to answer the invocation exactly once, by a value or an error, because
    // answering gives it up. That is why the calls to unknown_id() return at once.
    auto* t = static_cast<StatusNotifierTray*>(self);
    const std::string_view m = method;
    auto unknown_id = [inv](int32_t id) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    };
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      const auto wanted = strings_of(names);
      g_variant_unref(names);
      if (!t->known(parent)) return unknown_id(parent);
      // The revision stays at 1 because the entries do not change while the tray lives. A menu
      // that could change would need a rising number and a LayoutUpdated signal for hosts to
      // reload it.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", 1u, t->layout(parent, depth, wanted)));
    } else if (m == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      const auto wanted = strings_of(names);
      std::vector<int32_t> asked;
      GVariantIter it;
      g_variant_iter_init(&it, ids);
      gint32 id;
      while (g_variant_iter_next(&it, "i", &id)) asked.push_back(id);
      g_variant_unref(ids);
      g_variant_unref(names);
      // An empty id list asks for all items, so it becomes the root and every entry: 0, 1 and 2
      // with the present menu.
      if (asked.empty()) {
        asked.push_back(kMenuRoot);
        for (const MenuEntry& e : t->entries_) asked.push_back(e.id);
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      // Unknown ids are left out of the reply and do not fail the whole call, unlike in the
      // methods that take a single id.
      for (int32_t a : asked)
        if (t->known(a)) g_variant_builder_add(&b, "(i@a{sv})", a, t->properties(a, wanted));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // Filtering by the one name leaves a dictionary with one value, or none.
      GVariant* props = t->properties(id, {name});
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // The dictionary is still floating, so it is sunk before it is released. The value looked up
      // has its own reference and outlives it.
      g_variant_unref(g_variant_ref_sink(props));
      // The value is missing for an unknown id and also for a property that the item does not
      // have; both get the same answer.
      if (!value) return unknown_id(id);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      // The value was not floating, so the reply took a reference of its own and this one has to
      // be dropped.
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
      if (!t->known(id)) return unknown_id(id);
      // Copied because the text belongs to the call's parameters, which may be freed with the
      // invocation once it has been answered.
      const std::string ev = event_id;
      // The answer goes out before the entry acts, because the action may be to quit the
      // application.
      g_dbus_method_invocation_return_value(inv, nullptr);
      t->menu_event(id, ev);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // The events are collected first and carried out after the reply, so the host does not wait
      // for them. The copies also outlive the iterator that the names come from.
      std::vector<std::pair<int32_t, std::string>> todo;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      const gchar* event_id;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        // Known and unknown ids can be mixed in one call: with events for 1 and 9, the reply lists
        // 9 as an error and the event for 1 is still carried out.
        if (t->known(id))
          todo.emplace_back(id, event_id);
        else
          g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& [i, e] : todo) t->menu_event(i, e);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!t->known(id)) return unknown_id(id);
      // The menu is fixed, so the host need not fetch the layout again before opening it.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      while (g_variant_iter_next(ids, "i", &id))
        if (!t->known(id)) g_variant_builder_add(&errors, "i", id);
      g_variant_iter_free(ids);
      // The first list, of menus needing an update, is empty for the same reason as in
      // AboutToShow; the second names the ids that do not exist.
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
  }

  static GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer) {
    // These answers are the same for every tray, so the user data is not looked at.
    const std::string_view p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // A call from the bus may be dispatched after the shell has ended.
  std::shared_ptr<shell::AppLink> link_;
  // One reference is held from construction until the destructor, whether or not the connection is
  // shared.
  GDBusConnection* conn_;
  bool own_connection_;
  std::vector<MenuEntry> entries_;
  shell::Icon icon_;
  // Written once in start(), before the watch that makes on_watcher_appeared() read it.
  std::string name_;
  guint item_reg_ = 0;
  guint menu_reg_ = 0;
  guint watch_ = 0;
};

}  // namespace

// Answers without building a tray. Without a session bus the result is false, just as without a
// watcher.
bool status_notifier_host_present() {
  GError* e = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!conn) {
    g_clear_error(&e);
    return false;
  }
  const bool present = host_present(conn);
  // Drops this function's reference; the shared session connection itself is not closed.
  g_object_unref(conn);
  return present;
}

// Without an address the process's shared session connection is used. With one, a connection of
// its own is opened, which the tray then also closes; this is how it can be put on a private bus.
Result<std::shared_ptr<TrayIcon>, std::string> make_status_notifier_tray(shell::AppHandle& app,
                                                                         const std::string& bus_address) {
  GError* e = nullptr;
  GDBusConnection* conn =
      bus_address.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e)
          : g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &e);
  if (!conn) {
    std::string message = e ? e->message : "no session bus";
    g_clear_error(&e);
    return talvir::err(std::move(message));
  }
  // The numbers have to be distinct and not 0, and the texts have to match those in
  // on_tray_menu_event(), or a click would do nothing.
  std::vector<MenuEntry> entries = {{1, "tray_open", i18n::translate("tray.open")},
                                    {2, "tray_quit", i18n::translate("tray.quit")}};
  // From here on the tray owns the connection reference. If start() fails, the early return
  // destroys the tray, and its destructor releases the connection and anything already registered.
  auto tray = std::make_shared<StatusNotifierTray>(app, conn, !bus_address.empty(), std::move(entries),
                                                   shell::default_window_icon());
  TALVIR_TRY_VOID(tray->start());
  return std::shared_ptr<TrayIcon>(std::move(tray));
}

// Hands the tray to the application's managed states under its interface type. On failure nothing
// is stored, and the error goes to the caller, who can decide to run without a tray.
Result<void, std::string> build_tray(shell::AppHandle& app) {
  auto tray = make_status_notifier_tray(app);
  if (!tray.ok()) return talvir::err(tray.error());
  app.states().manage<TrayIcon>(std::move(tray).value());
  return {};
}

// An id that matches neither entry is ignored.
void on_tray_menu_event(shell::AppHandle& app, std::string_view item_id) {
  if (item_id == "tray_open")
    reveal_main_window(app);
  else if (item_id == "tray_quit")
    app.exit(0);
}

void on_tray_icon_event(shell::AppHandle& app, const TrayIconEvent& event) {
  // Requiring the release means that a click reported as both press and release reveals the window
  // once.
  if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left && event.released)
    reveal_main_window(app);
}

}  // namespace talvir::desktop
