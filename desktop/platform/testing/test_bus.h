/*
 * Starts a real dbus-daemon as a child process and serves fake desktop services on it, so that
 * tests send genuine D-Bus messages. Each service has its own connection, main context and thread:
 * GDBus calls arrive on that thread, pass through static callbacks to the virtual call() and
 * get(), and are recorded under a mutex for the test thread to copy out. A derived class has to
 * call serve() at the end of its constructor and stop() in its destructor, so that no call runs on
 * a half-built or half-destroyed object.
 */
#pragma once
// Tests only: a private session bus and stand-ins of the desktop's services
// on it (the notification service and the StatusNotifier watcher).
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvir::desktop::testing {

// dbus-daemon on a throwaway socket; the process's session bus while it lives.
class PrivateBus {
 public:
  // The child's standard output is a pipe on which the daemon prints its address, and the
  // constructor blocks until that line is complete. If the program cannot be started, the child
  // exits, the read meets the end of the pipe, the address stays empty and ok() is false.
  PrivateBus() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             static_cast<char*>(nullptr));
      // Reached when exec failed. Unlike exit(), _exit() does not run the exit handlers or flush
      // the stdio buffers that the fork copied from the test process.
      _exit(127);
    }
    // As long as the parent kept its own write end open, the read below would never see the end of
    // the pipe after the child had died.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    address_ = line;
    // Set when the daemon has reported an address, so a missing daemon leaves the environment as
    // it was.
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    // The pid is -1 when pipe() or fork() failed, and kill() with -1 would signal every process
    // that the user may signal. Waiting for the child afterwards keeps it from staying behind as a
    // zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Ends `loop` once it runs: a plain quit before the loop has started would
// be lost.
inline void quit_soon(GMainContext* context, GMainLoop* loop) {
  GSource* s = g_idle_source_new();
  g_source_set_callback(
      s,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(s, context);
  // The context took its own reference when the source was attached; this drops the one from
  // creation.
  g_source_unref(s);
}

// A GDBus server object on its own connection and thread, owning `name`.
class StandIn {
 public:
  // Blocks until the thread has connected, registered the object and requested the name. That wait
  // is also what allows the thread to use the local promise by reference, and it makes conn_
  // visible to the constructing thread before emit() reads it.
  StandIn(const std::string& address, std::string name, std::string path, const char* xml)
      : name_(std::move(name)), path_(std::move(path)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    auto done = ready.get_future();
    thread_ = std::thread([this, address, xml, &ready, serving = serve_.get_future()] {
      // GDBus delivers calls in the context that was the thread's default when the object was
      // registered, so this has to come before the registration.
      g_main_context_push_thread_default(context_);
      conn_ =
          g_dbus_connection_new_for_address_sync(address.c_str(),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {&StandIn::on_call, &StandIn::on_get, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the object behind it.
      if (conn_ && node) {
        reg_ = g_dbus_connection_register_object(conn_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                                 nullptr);
        GVariant* r =
            g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      if (node) g_dbus_node_info_unref(node);
      // Set even when connecting or parsing failed; otherwise the constructor would wait forever.
      ready.set_value();
      // Calls that came in meanwhile wait until the derived object is whole.
      serving.wait();
      g_main_loop_run(loop_);
      if (conn_) {
        g_dbus_connection_unregister_object(conn_, reg_);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
      }
      // Runs whatever closing the connection left queued, while the context is still this thread's
      // default.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    done.wait();
  }
  // A fallback. Derived destructors call stop() themselves, because by the time this one runs
  // their members and overrides are gone; a second stop() finds no joinable thread and returns.
  virtual ~StandIn() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    // A thread that is still held before its loop would never see the quit, so it is let through
    // first.
    serve();
    quit_soon(context_, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void emit(const char* interface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(conn_, nullptr, path_.c_str(), interface, signal, params, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 protected:
  // The end of every derived constructor: from now on calls are answered.
  void serve() {
    // Setting a promise twice throws, and stop() calls this again after the constructor already
    // has.
    if (!served_) served_ = true, serve_.set_value();
  }
  virtual GVariant* call(const std::string& method, GVariant* params, std::string* error) = 0;
  virtual GVariant* get(const std::string&) { return nullptr; }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer self) {
    std::string error;
    GVariant* reply = static_cast<StandIn*>(self)->call(method, params, &error);
    if (!error.empty())
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", error.c_str());
    else
      g_dbus_method_invocation_return_value(inv, reply);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self) {
    return static_cast<StandIn*>(self)->get(property);
  }

  std::string name_;
  std::string path_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint reg_ = 0;
  std::promise<void> serve_;
  bool served_ = false;
  std::thread thread_;
};

// GDBus refuses undeclared methods and wrongly typed arguments before they reach call(). A method
// added here therefore also needs a branch in FakeNotifications::call(), which treats everything
// but CloseNotification as Notify.
inline constexpr const char* kNotificationsXml = R"(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 </interface>
</node>)";

// The notification service: records every call, keeps a replaced id.
class FakeNotifications final : public StandIn {
 public:
  struct Notify {
    uint32_t id = 0;
    uint32_t replaces = 0;
    std::string app, icon, summary, body;
    std::vector<std::string> actions;
    // Empty when the hint was missing or was not sent as a byte, which keeps that apart from
    // urgency 0.
    std::optional<uint8_t> urgency;
    std::string category, desktop_entry, sound_name;
    bool resident = false, suppress_sound = false;
    int32_t expire = -1;
  };
  explicit FakeNotifications(const std::string& address)
      : StandIn(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml) {
    serve();
  }
  ~FakeNotifications() override { stop(); }

  std::vector<Notify> notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }
  std::vector<uint32_t> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Works for any id, even one that was closed or never given out, and changes none of the
  // records.
  void invoke(uint32_t id, const char* key) {
    emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, key));
  }
  void dismiss(uint32_t id) {
    // In the notification protocol reason 2 means that the user dismissed it. closed_ stays as it
    // is, since it lists the client's own requests.
    emit("org.freedesktop.Notifications", "NotificationClosed", g_variant_new("(uu)", id, 2u));
  }

 protected:
  GVariant* call(const std::string& method, GVariant* params, std::string*) override {
    std::lock_guard lock(mu_);
    if (method == "CloseNotification") {
      uint32_t id = 0;
      g_variant_get(params, "(u)", &id);
      closed_.push_back(id);
      return nullptr;
    }
    Notify n;
    const gchar *app, *icon, *summary, *body;
    GVariantIter* actions;
    GVariant* hints;
    // The strings point into `params` and are copied below. The action iterator and the hints
    // dictionary are new references, which have to be freed here.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &n.replaces, &icon, &summary, &body, &actions, &hints,
                  &n.expire);
    n.app = app, n.icon = icon, n.summary = summary, n.body = body;
    const gchar* a;
    while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
    g_variant_iter_free(actions);
    guchar u;
    if (g_variant_lookup(hints, "urgency", "y", &u)) n.urgency = u;
    const gchar* s;
    if (g_variant_lookup(hints, "category", "&s", &s)) n.category = s;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &s)) n.desktop_entry = s;
    if (g_variant_lookup(hints, "sound-name", "&s", &s)) n.sound_name = s;
    gboolean b;
    if (g_variant_lookup(hints, "resident", "b", &b)) n.resident = b;
    if (g_variant_lookup(hints, "suppress-sound", "b", &b)) n.suppress_sound = b;
    g_variant_unref(hints);
    // The first notification gets 7 and the next 8; one that replaces 7 stays 7 and uses up no
    // number. Ids start above 0 because 0 means that nothing is replaced.
    n.id = n.replaces != 0 ? n.replaces : next_id_++;
    notified_.push_back(n);
    return g_variant_new("(u)", n.id);
  }

 private:
  std::mutex mu_;
  uint32_t next_id_ = 7;
  std::vector<Notify> notified_;
  std::vector<uint32_t> closed_;
};

inline constexpr const char* kWatcherXml = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)";

// The StatusNotifier watcher, with or without a host behind it; keeps the
// items offered to it.
class FakeWatcher final : public StandIn {
 public:
  // host_ is set after the base class has already started its thread. Requests wait for serve(),
  // so get() cannot read it too early.
  FakeWatcher(const std::string& address, bool host)
      : StandIn(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml), host_(host) {
    serve();
  }
  ~FakeWatcher() override { stop(); }

  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 protected:
  GVariant* call(const std::string& method, GVariant* params, std::string*) override {
    if (method == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(mu_);
      items_.emplace_back(service);
    }
    // Registering a host is accepted and ignored. Neither method has a result, so null is the
    // right reply for both.
    return nullptr;
  }
  GVariant* get(const std::string& property) override {
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is the list of registered items. The lock is held until the array has copied
    // the strings, because `names` points into items_.
    std::lock_guard lock(mu_);
    std::vector<const char*> names;
    for (const std::string& i : items_) names.push_back(i.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
  }

 private:
  bool host_;
  std::mutex mu_;
  std::vector<std::string> items_;
};

// Polls every 10 ms in real time, whatever clock the tested code uses. The condition is tried once
// more after the limit, so it is checked at least once even with a limit of zero.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace talvir::desktop::testing
