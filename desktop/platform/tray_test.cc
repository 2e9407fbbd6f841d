/*
 * Makes a tray item on a private message bus and talks to it as a tray host would, checking its
 * properties, its menu and what clicks do to the window. The item is served by a loop on its own
 * thread, while the test thread sends blocking calls and then looks at what the fake window and
 * app recorded. Those two fakes are the state both threads share. A test builds the item before or
 * after a fake watcher appears, depending on which order it wants to prove.
 */
#include "desktop/platform/tray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "desktop/commands/cmd_services.h"
#include "desktop/platform/testing/test_bus.h"
#include "desktop/platform/window_events.h"
#include "desktop/shell/app_context.h"
#include "i18n/i18n.h"

namespace talvir::desktop {
namespace tray_test {

// The tray serves its item on the main loop in the program; here a loop of
// its own on another thread, so the test's bus calls can block.
class LoopThread {
 public:
  // The thread is started in the body, once the context and loop it uses exist. Work queued before
  // the loop is up waits in the context.
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      // make_status_notifier_tray serves its item on the caller's thread-default context, so this
      // push binds an item made through run() to this loop.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      // Once the loop has quit, sources that are already ready still get dispatched; FALSE keeps
      // this from blocking when none are left.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LoopThread() {
    testing::quit_soon(context_, loop_);
    // The thread still uses the loop and the context until it ends, so the join comes before both
    // are released.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Runs `fn` on the loop and waits; also lets everything queued before it finish.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    // The loop gets a pointer to this local task, and get() holds the frame until there is a
    // result. An exception thrown by `fn` comes out of get() on the calling thread.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer p) -> gboolean {
          (*static_cast<decltype(task)*>(p))();
          // One shot: a second dispatch would call a packaged_task that has already run, which
          // throws.
          return G_SOURCE_REMOVE;
        },
        &task);
    return result.get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Keeps the calls in the order they came. They are recorded on the loop thread and taken on the
// test thread, hence the mutex around the list.
struct Window final : shell::Window {
  std::mutex mu;
  std::vector<std::string> calls;
  bool visible = true;
  std::string label() const override { return "main"; }
  bool is_minimized() override { return false; }
  bool is_visible() override { return visible; }
  bool is_focused() override { return false; }
  void unminimize() override { record("unminimize"); }
  void show() override { record("show"), visible = true; }
  void hide() override { record("hide"), visible = false; }
  void set_focus() override { record("set_focus"); }
  void set_content_protected(bool) override {}
  void set_zoom(double) override {}
  void record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Leaves an empty list behind, so the next take() returns only what happened since this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

struct App final : shell::AppHandle {
  shell::StateRegistry registry;
  std::shared_ptr<Window> main = std::make_shared<Window>();
  std::mutex mu;
  std::vector<int> exits;
  shell::StateRegistry& states() override { return registry; }
  bool emit(std::string_view, std::string) override { return true; }
  std::shared_ptr<shell::Window> window(std::string_view label) override { return label == "main" ? main : nullptr; }
  // Runs `fn` at once on the calling thread, so whatever a handler posts to the main loop is
  // finished when the handler returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  // Only notes the code; the test process goes on, and the codes can be compared afterwards.
  void exit(int code) override {
    std::lock_guard lock(mu);
    exits.push_back(code);
  }
  void restart() override {}
  std::string app_data_dir() const override { return "/nonexistent"; }
  std::vector<int> take_exits() {
    std::lock_guard lock(mu);
    return std::exchange(exits, {});
  }
};

// Compared as a whole list, so a different order or an extra call fails too.
const std::vector<std::string> kRevealed = {"unminimize", "show", "set_focus"};

class TrayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon is not available";
    // A connection apart from the item's own, so requests really cross the bus. The message-bus
    // flag makes it register with the daemon, which it needs to call others by name.
    client_ =
        g_dbus_connection_new_for_address_sync(bus_.address().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, so the tray and the client may both be null here.
    // The tray is let go on the loop thread, where it is served.
    if (tray_) loop_.run([this] { tray_.reset(); });
    if (client_) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
  }

  // Called by each test rather than by SetUp, so a test can choose whether a watcher is there
  // first. A failed assertion returns from this helper only and leaves `tray_` null.
  void build() {
    auto made = loop_.run([this] { return make_status_notifier_tray(app_, bus_.address()); });
    ASSERT_TRUE(made.ok()) << made.error();
    tray_ = std::move(made).value();
  }

  // The item lives in this process, so its name carries our own pid: with pid 4321 it is
  // "org.kde.StatusNotifierItem-4321-1".
  const std::string item_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";

  // A call on the item's connection; null when it was refused.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params) {
    // Waits at most 5000 ms and does not let the bus start a service for a missing name. A
    // floating `params` is consumed by the call; the caller releases the reply.
    GVariant* r = g_dbus_connection_call_sync(client_, item_name.c_str(), path, iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    loop_.run([] {});  // the handler runs after its answer went out
    return r;
  }
  GVariant* item_property(const char* name) {
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // Get answers with the value boxed in a one-element tuple. Unpacking takes a new reference, so
    // the reply can go and the caller owns `v`.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  // A refused or wrongly typed property becomes a marker text, so a failed comparison prints what
  // went wrong. Object paths are accepted as text as well as strings.
  std::string item_string(const char* name) {
    GVariant* v = item_property(name);
    if (!v) return "<refused>";
    std::string s =
        g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(v, nullptr)
            : "<not a string>";
    g_variant_unref(v);
    return s;
  }

  // Members are destroyed from the bottom up: the loop thread stops before `app_`, which the
  // item's handlers use, and the bus goes last.
  testing::PrivateBus bus_;
  GDBusConnection* client_ = nullptr;
  App app_;
  LoopThread loop_;
  std::shared_ptr<TrayIcon> tray_;
};

TEST_F(TrayBus, ItemOffersItsIdTooltipIconAndMenu) {
  testing::FakeWatcher watcher(bus_.address(), true);
  build();
  // The item reaches the watcher asynchronously, so the list is polled before its exact content is
  // checked.
  ASSERT_TRUE(testing::eventually([&] { return !watcher.items().empty(); }));
  EXPECT_EQ(watcher.items(), std::vector<std::string>{item_name});

  EXPECT_EQ(item_string("Id"), "talvir");
  EXPECT_EQ(item_string("Status"), "Active");
  EXPECT_EQ(item_string("Menu"), "/MenuBar");
  GVariant* is_menu = item_property("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click must come as Activate, not open the menu";
  g_variant_unref(is_menu);

  GVariant* tip = item_property("ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* title = nullptr;
  // "&s" borrows the text from `tip`, so `tip` is released only after the comparison.
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, "TALVIR");
  g_variant_unref(tip);

  // The window icon, as ARGB in network order.
  GVariant* pixmaps = item_property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  const shell::Icon icon = shell::default_window_icon();
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 32);
  ASSERT_EQ(n, icon.rgba.size());
  size_t mismatched = 0;
  // Alpha moves from last to first: a pixel stored as 10 20 30 FF in `icon.rgba` must arrive as FF
  // 10 20 30. The size check above keeps both indexes in range, and counting gives one failure
  // instead of up to 1024.
  for (size_t i = 0; i < n; i += 4)
    if (argb[i] != icon.rgba[i + 3] || argb[i + 1] != icon.rgba[i] || argb[i + 2] != icon.rgba[i + 1] ||
        argb[i + 3] != icon.rgba[i + 2])
      ++mismatched;
  EXPECT_EQ(mismatched, 0u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // The menu: open first, then quit, both enabled.
  GVariant* layout = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The reply is a revision and the root node; a node is its id, its properties and its children,
  // which is why children are at index 2 and properties at index 1.
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<std::string, bool>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    // g_variant_lookup leaves the variable alone when the key is missing or has another type, so
    // an entry that doesn't send "enabled" counts as disabled and fails the comparison.
    const gchar* label = "";
    gboolean enabled = FALSE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    items.emplace_back(label, enabled);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  const std::vector<std::pair<std::string, bool>> want = {{i18n::translate("tray.open"), true},
                                                          {i18n::translate("tray.quit"), true}};
  EXPECT_EQ(items, want);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
}

TEST_F(TrayBus, OnlyALeftClickAndTheOpenItemRevealAndQuitExits) {
  testing::FakeWatcher watcher(bus_.address(), true);
  build();
  struct Case {
    const char* path;
    const char* iface;
    const char* method;
    // A function rather than a value, because the call consumes the floating variant; each case
    // builds its own when its turn comes.
    GVariant* (*params)();
    bool reveals;
    // The exact codes expected: {0} means one exit with code 0, {} means none.
    std::vector<int> exits;
  };
  constexpr const char* kItem = "org.kde.StatusNotifierItem";
  constexpr const char* kMenu = "com.canonical.dbusmenu";
  // Entry 1 is open and entry 2 is quit. The "hovered" case uses entry 1 too, showing that the
  // event type counts and not just the id.
  const Case cases[] = {
      {"/StatusNotifierItem", kItem, "Activate", [] { return g_variant_new("(ii)", 0, 0); }, true, {}},
      {"/StatusNotifierItem", kItem, "SecondaryActivate", [] { return g_variant_new("(ii)", 0, 0); }, false, {}},
      {"/StatusNotifierItem", kItem, "ContextMenu", [] { return g_variant_new("(ii)", 0, 0); }, false, {}},
      {"/StatusNotifierItem", kItem, "Scroll", [] { return g_variant_new("(is)", 1, "vertical"); }, false, {}},
      {"/MenuBar",
       kMenu,
       "Event",
       [] { return g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u); },
       true,
       {}},
      {"/MenuBar",
       kMenu,
       "Event",
       [] { return g_variant_new("(isvu)", 1, "hovered", g_variant_new_int32(0), 0u); },
       false,
       {}},
      {"/MenuBar",
       kMenu,
       "Event",
       [] { return g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u); },
       false,
       {0}},
      {"/MenuBar",
       kMenu,
       "EventGroup",
       [] {
         GVariantBuilder b;
         g_variant_builder_init(&b, G_VARIANT_TYPE("a(isvu)"));
         g_variant_builder_add(&b, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
         return g_variant_new("(@a(isvu))", g_variant_builder_end(&b));
       },
       true,
       {}},
  };
  for (const Case& c : cases) {
    // call() returns after the loop has finished the handler, so the records below are complete
    // without polling.
    GVariant* r = call(c.path, c.iface, c.method, c.params());
    EXPECT_NE(r, nullptr) << c.method;
    if (r) g_variant_unref(r);
    // Taking the calls and exits also clears them, so a case can't pass or fail on what an earlier
    // one left.
    EXPECT_EQ(app_.main->take(), c.reveals ? kRevealed : std::vector<std::string>{}) << c.method;
    EXPECT_EQ(app_.take_exits(), c.exits) << c.method;
  }
  // An id the menu does not have is refused and does nothing.
  GVariant* r = call("/MenuBar", kMenu, "Event", g_variant_new("(isvu)", 9, "clicked", g_variant_new_int32(0), 0u));
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(app_.main->take().empty());
}

// The host may come late, go away and come back: the item is offered to
// every watcher that appears, and closing the window hides it only while a
// host is there.
TEST_F(TrayBus, CloseHidesOnlyWhileAHostIsThereAndALaterWatcherGetsTheItem) {
  // True when the close goes through, false when the handler held it back. The recorded calls are
  // dropped; `visible` keeps its value for the check below.
  auto closes = [&] {
    shell::WindowEvent e{shell::WindowEventKind::CloseRequested};
    on_window_event(app_, *app_.main, e);
    app_.main->take();
    return !e.prevent_close;
  };
  build();
  // The window-event handler finds the tray through the registry, so it has to be registered
  // before the first close.
  app_.registry.manage<TrayIcon>(tray_);
  EXPECT_FALSE(tray_->shown());
  EXPECT_TRUE(closes()) << "no watcher yet";
  {
    // The block ends this watcher before the next one starts, so the item has to notice a new
    // arrival each time.
    testing::FakeWatcher without_host(bus_.address(), false);
    EXPECT_TRUE(testing::eventually([&] { return without_host.items() == std::vector<std::string>{item_name}; }));
    EXPECT_TRUE(closes()) << "a watcher without a host";
  }
  {
    testing::FakeWatcher host(bus_.address(), true);
    EXPECT_TRUE(testing::eventually([&] { return host.items() == std::vector<std::string>{item_name}; }));
    EXPECT_FALSE(closes()) << "a host shows the icon";
    EXPECT_FALSE(app_.main->visible);
  }
  // Asked once, without polling: the answer must be right on the first close after the watcher is
  // destroyed.
  EXPECT_TRUE(closes()) << "the host went away";
  testing::FakeWatcher again(bus_.address(), true);
  EXPECT_TRUE(testing::eventually([&] { return again.items() == std::vector<std::string>{item_name}; }));
  EXPECT_FALSE(closes()) << "the host is back";
}

}  // namespace tray_test
}  // namespace talvir::desktop
