/*
 * Sends desktop notifications over D-Bus and routes the user's answer back to a callback. A thread
 * started by NotificationBus runs a GLib main loop that makes the connection and receives signals,
 * while notify and close make their blocking calls on the caller's thread. notify files its
 * callback under the id the server returns, and deliver later takes it out and runs it; one mutex
 * guards that shared state. On top of this, shade_loop waits for chat changes, compares received
 * totals with those already seen, and shows or closes one notification per message kind. The
 * incoming-call functions use the same bus directly.
 */
#include "desktop/platform/shade.h"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/diag.h"
#include "base/thread.h"
#include "core/bridge/view.h"
#include "core/routing/routing.h"
#include "desktop/platform/window_events.h"
#include "desktop/shell/app_context.h"
#include "desktop/shell/notification_text.h"
#include "i18n/i18n.h"

namespace talvir::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Limits one Notify or CloseNotification call to 10 seconds. The calling thread blocks meanwhile,
// and shade_loop makes such calls with the state's lock held.
constexpr int kCallTimeoutMs = 10'000;
// Signals that arrive before Notify's answer has been read are kept this long.
constexpr size_t kEarlyKept = 64;

// Takes ownership of `e` and frees it, so the caller must not touch it afterwards. Null gives a
// generic text.
std::string take_error(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

struct NotificationBus::Impl {
  std::string address;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Guards the members below. It is not recursive and on_bus tasks lock it too, so release it
  // before calling on_bus or a callback.
  mutable std::mutex mu;
  GDBusConnection* conn = nullptr;  // owned; set on the bus thread
  guint sub_action = 0;
  guint sub_closed = 0;
  // Callbacks by notification id, added by notify and removed by deliver.
  std::unordered_map<uint32_t, NotificationDoneFn> waiting;
  std::deque<std::pair<uint32_t, std::string>> early;

  // Runs on the bus thread. It takes the callback out of `waiting` before running it, so a second
  // signal for the same id does not find it again.
  void deliver(uint32_t id, std::string key) {
    NotificationDoneFn fn;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(id);
      if (it == waiting.end()) {
        early.emplace_back(id, std::move(key));
        // The 65th unmatched signal pushes out the oldest one, which keeps the queue bounded.
        if (early.size() > kEarlyKept) early.pop_front();
        return;
      }
      fn = std::move(it->second);
      waiting.erase(it);
    }
    // Called without the lock, since a callback may itself call notify or close, which lock `mu`.
    // Later signals wait until it returns.
    fn(key);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // The type is checked first because g_variant_get requires a value that matches its format
    // string.
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      // "&s" borrows the text from `params`; deliver's std::string parameter makes the copy that
      // may outlive the signal.
      g_variant_get(params, "(u&s)", &id, &key);
      self->deliver(id, key);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      // The reason number is dropped: every closing reaches the callback as the same key.
      self->deliver(id, "__closed");
    }
  }

  // On the bus thread: the connection and its one subscription.
  Result<void, std::string> connect_here() {
    {
      std::lock_guard lock(mu);
      // Several callers can find no connection and each queue this task. The first connects and
      // the rest return here, so there is no second set of subscriptions.
      if (conn) return {};
    }
    GError* e = nullptr;
    GDBusConnection* c = nullptr;
    if (address.empty()) {
      gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
      if (!addr) return talvir::err(take_error(e));
      // Opens a connection of this object's own rather than GIO's shared one. The message-bus flag
      // makes GIO do the opening handshake that a bus daemon expects.
      c = g_dbus_connection_new_for_address_sync(addr,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &e);
      g_free(addr);
    } else {
      c = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &e);
    }
    if (!c) return talvir::err(take_error(e));
    // Keeps GIO from ending the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    // GIO delivers signals to the main context that is the thread default at subscription time. On
    // the bus thread that is `context`; subscribing from another thread would send the callbacks
    // elsewhere.
    guint a = g_dbus_connection_signal_subscribe(c, kService, kInterface, "ActionInvoked", kPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    guint d = g_dbus_connection_signal_subscribe(c, kService, kInterface, "NotificationClosed", kPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // Published only after both subscriptions exist, so whoever sees `conn` can rely on its
    // signals being subscribed.
    std::lock_guard lock(mu);
    conn = c;
    sub_action = a;
    sub_closed = d;
    return {};
  }

  // Runs `fn` on the bus thread and waits for it.
  template <class F>
  auto on_bus(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    struct Task {
      F fn;
      std::promise<R> done;
    };
    auto* task = new Task{std::move(fn), {}};
    auto fut = task->done.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* t = static_cast<Task*>(p);
          // The result goes into the promise's shared state, which `fut` also holds, so it
          // survives the task's deletion right afterwards.
          t->done.set_value(t->fn());
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<Task*>(p); });
    return fut.get();
  }

  // Returns a new reference that the caller must release. It stays valid even if another thread
  // drops `conn` in the meantime.
  Result<GDBusConnection*, std::string> connection() {
    {
      std::lock_guard lock(mu);
      if (conn) return static_cast<GDBusConnection*>(g_object_ref(conn));
    }
    auto r = on_bus([this] { return connect_here(); });
    if (!r.ok()) return talvir::err(r.error());
    std::lock_guard lock(mu);
    // Between the task's end and this lock another caller may have dropped the connection again.
    if (!conn) return talvir::err(std::string("no connection"));
    return static_cast<GDBusConnection*>(g_object_ref(conn));
  }

  // A closed connection (the bus went away) is dropped so the next call connects again.
  void drop_if_closed(GDBusConnection* c) {
    if (!g_dbus_connection_is_closed(c)) return;
    on_bus([this, c] {
      std::lock_guard lock(mu);
      // Another caller may already have dropped or replaced this connection; a newer one must
      // stay.
      if (conn == c) {
        g_dbus_connection_signal_unsubscribe(conn, sub_action);
        g_dbus_connection_signal_unsubscribe(conn, sub_closed);
        g_object_unref(conn);
        conn = nullptr;
      }
      // on_bus hands the result to set_value, so the task has to return something; the value
      // itself is not used.
      return true;
    });
  }
};

NotificationBus::NotificationBus(std::string address) : impl_(std::make_unique<Impl>()) {
  // Set before the thread starts and not changed afterwards, which is why connect_here reads it
  // without the lock.
  impl_->address = std::move(address);
  Impl* impl = impl_.get();
  impl_->thread = spawn_named("talvir-shade-bus", [impl] {
    // Makes `context` the target for signal subscriptions made on this thread, as connect_here
    // needs.
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    {
      std::lock_guard lock(impl->mu);
      if (impl->conn) {
        g_dbus_connection_signal_unsubscribe(impl->conn, impl->sub_action);
        g_dbus_connection_signal_unsubscribe(impl->conn, impl->sub_closed);
        g_object_unref(impl->conn);
        impl->conn = nullptr;
      }
    }
    // Let the unsubscriptions' clean-ups run before the context goes.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
}

NotificationBus::~NotificationBus() {
  g_main_loop_quit(impl_->loop);
  g_main_context_wakeup(impl_->context);
  // The thread uses the context and the loop until its last line, so both are released only after
  // the join.
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

namespace {
std::mutex g_session_mu;
NotificationBus* g_session = nullptr;
}  // namespace

NotificationBus& NotificationBus::session() {
  // Lives until the program has joined every thread that may notify.
  std::lock_guard lock(g_session_mu);
  // Made on first use. A call after end_session would make a new bus.
  if (!g_session) g_session = new NotificationBus();
  return *g_session;
}

void NotificationBus::end_session() {
  NotificationBus* bus = nullptr;
  {
    std::lock_guard lock(g_session_mu);
    bus = std::exchange(g_session, nullptr);
  }
  // Deleted outside the lock because the destructor joins the bus thread and may have to wait for
  // a running callback. Null is fine when no session was made.
  delete bus;
}

size_t NotificationBus::waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiting.size();
}

// Blocks until the server answers. An error means that `on_done` was not kept and will not be
// called.
Result<uint32_t, std::string> NotificationBus::notify(const DesktopNotification& n, NotificationDoneFn on_done) {
  auto c = impl_->connection();
  if (!c.ok()) return talvir::err(c.error());
  GDBusConnection* conn = c.value();

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The protocol wants one flat list in which keys and labels alternate: {"answer", "Accept"}
  // becomes "answer", "Accept".
  for (const auto& [key, label] : n.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(n.category.c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(n.urgency));
  // The installed desktop entry is named after the application identifier;
  // through it the server shows the program's own name and icon.
  const std::string entry(shell::kAppIdentifier);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry.c_str()));
  if (n.sound_name) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.sound_name->c_str()));
  if (n.resident) g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
  if (n.suppress_sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

  const std::string body = shell::notification_body_text(n.body);
  // An id of 0 asks for a new notification. g_variant_new consumes both builders, and the call
  // below takes over the floating `params`, so none of them is freed here.
  GVariant* params = g_variant_new("(susssasa{sv}i)", "TALVIR", n.replaces.value_or(0), n.icon.c_str(),
                                   n.summary.c_str(), body.c_str(), &actions, &hints, n.expire_ms);
  GError* e = nullptr;
  // A signal for the new id that comes in before the answer has been read
  // waits in `early` and is handed out below.
  GVariant* reply =
      g_dbus_connection_call_sync(conn, kService, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
  if (!reply) {
    // Has to come before the unref, since drop_if_closed compares pointers.
    impl_->drop_if_closed(conn);
    g_object_unref(conn);
    return talvir::err(take_error(e));
  }
  g_object_unref(conn);
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);

  std::optional<std::string> early_key;
  {
    // The search and the insertion share one lock. A signal thus either is already in `early` or
    // finds the entry in `waiting`, with no gap between.
    std::lock_guard lock(impl_->mu);
    for (auto it = impl_->early.begin(); it != impl_->early.end(); ++it) {
      if (it->first == id) {
        early_key = std::move(it->second);
        impl_->early.erase(it);
        break;
      }
    }
    // If the server returns an id that is still waiting, as when replacing, the new callback takes
    // the old one's place.
    if (!early_key && on_done) impl_->waiting[id] = std::move(on_done);
  }
  // Example: "default" for id 7 arrives before the answer is read and is queued; notify then gets
  // 7, finds it and calls back here, on the caller's thread and before returning.
  if (early_key && on_done) on_done(*early_key);
  return id;
}

// Leaves the callback in `waiting`; it is removed when the server's NotificationClosed signal
// comes in.
Result<void, std::string> NotificationBus::close(uint32_t id) {
  auto c = impl_->connection();
  if (!c.ok()) return talvir::err(c.error());
  GError* e = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(c.value(), kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
  if (!reply) {
    impl_->drop_if_closed(c.value());
    g_object_unref(c.value());
    return talvir::err(take_error(e));
  }
  g_variant_unref(reply);
  g_object_unref(c.value());
  return {};
}

// ---- the message shade ----

DesktopNotification shade_notification(std::optional<uint32_t> replaces, const std::string& summary,
                                       const std::string& body, bool priority) {
  DesktopNotification n;
  n.replaces = replaces;
  n.icon = priority ? "mail-mark-important" : "mail-unread";
  n.summary = summary;
  n.body = body;
  // "default" is the action a server invokes when the notification itself is clicked.
  n.actions = {{"default", summary}};
  n.category = "im.received";
  // In the notification protocol 1 is normal urgency and 2 is critical.
  n.urgency = priority ? 2 : 1;
  n.sound_name = "message-new-instant";
  return n;
}

std::optional<uint32_t> BusShadeNotifier::show(std::optional<uint32_t> replaces, const std::string& summary,
                                               const std::string& body, bool priority) {
  // A copy, so the callback does not depend on this notifier, which may be gone when the bus
  // thread runs it.
  auto reveal = reveal_;
  auto id = bus_.notify(shade_notification(replaces, summary, body, priority), [reveal](std::string_view key) {
    if (key == "default" && reveal) reveal();
  });
  if (!id.ok()) {
    diag::line(diag::kShade, "notification: {}", id.error());
    return std::nullopt;
  }
  return id.value();
}

void BusShadeNotifier::close(uint32_t id) {
  auto r = bus_.close(id);
  if (!r.ok()) diag::line(diag::kShade, "close notification: {}", r.error());
}

bool CoreShadeSource::running() { return core::core_running(*bridge_); }

ShadeTotals CoreShadeSource::totals() {
  // All six values come from one view state. They are filled in by position and must follow the
  // field order of ShadeTotals.
  const core::ViewState v = core::build_view_state(*bridge_);
  return ShadeTotals{v.received_regular_total, v.received_priority_total, v.unread_regular_total,
                     v.unread_priority_total,  v.notify_global_regular,   v.notify_global_priority};
}

uint64_t CoreShadeSource::wait_changes(uint64_t last, uint64_t timeout_ms, const Clock& clock) {
  return core::wait_chat_changes(*bridge_, last, timeout_ms, clock);
}

bool CoreShadeSource::ended() { return bridge_->ending.requested(); }

void CoreShadeSource::pause(std::chrono::milliseconds d, const Clock& clock) {
  (void)bridge_->ending.wait_for(d, clock);
}

// `count` is the unread number, or 0 when this kind is muted. Only growth of `received_total` can
// show something, and only a zero count can close it.
void update_shade_notification(ShadeNotifier& notifier, ShadeCounter& counter, uint64_t received_total, uint32_t count,
                               const std::string& summary, const std::string& body, MonoTime now) {
  if (received_total > counter.seen_total) {
    // Moves on even when nothing is shown, so messages that came while muted raise no notification
    // later.
    counter.seen_total = received_total;
    if (count != 0) {
      // At most one showing per two seconds. If the last was at 10.0 s, a message at 11.2 s only
      // counts as seen and the next one at 12.0 s or later is shown.
      if (!counter.last_shown || now - *counter.last_shown >= std::chrono::seconds(2)) {
        std::optional<uint32_t> previous = std::exchange(counter.notification_id, std::nullopt);
        // The old id is given up first. If show fails, no id remains, and the next try needs a
        // further message and the two-second gap.
        counter.notification_id = notifier.show(previous, summary, body, counter.priority);
        counter.last_shown = now;
      }
      counter.shown = true;
      return;
    }
  }
  // Reached when messages were read or the kind was muted. `shown` is cleared so that the closing
  // happens once, not on every round.
  if (count == 0 && counter.shown) {
    if (auto id = std::exchange(counter.notification_id, std::nullopt)) notifier.close(*id);
    counter.shown = false;
  }
}

void refresh_shade(ShadeState& state, ShadeNotifier& notifier, const ShadeTotals& t, MonoTime now) {
  const std::string summary = i18n::translate("notifications.obfuscated_title");
  const std::string body = i18n::translate("notifications.obfuscated_body");
  update_shade_notification(notifier, state.regular, t.received_regular_total,
                            t.notify_global_regular ? t.unread_regular_total : 0, summary, body, now);
  update_shade_notification(notifier, state.priority, t.received_priority_total,
                            t.notify_global_priority ? t.unread_priority_total : 0, summary, body, now);
}

void shade_loop(ShadeState& state, ShadeSource& source, ShadeNotifier& notifier, const std::atomic<bool>& focused,
                const Clock& clock, const std::atomic<bool>* stop) {
  auto stopped = [stop, &source] { return (stop && stop->load()) || source.ended(); };
  uint64_t changes = 0;
  const auto period = static_cast<uint64_t>(kShadePeriod.count());
  while (!stopped()) {
    // The view state is not read while the core is stopped; the loop just checks again after each
    // 800 ms pause.
    if (!source.running()) {
      source.pause(kShadePeriod, clock);
      continue;
    }
    if (focused.load()) {
      // The user looks at the window: what arrived now counts as seen.
      const ShadeTotals t = source.totals();
      {
        std::lock_guard lock(state.mu);
        // Without this, messages read in the open window would raise a notification as soon as it
        // lost focus.
        state.regular.seen_total = t.received_regular_total;
        state.priority.seen_total = t.received_priority_total;
      }
      changes = source.wait_changes(changes, period, clock);
      continue;
    }
    changes = source.wait_changes(changes, period, clock);
    // The wait can last a full period, so focus and stopping are checked again before anything is
    // shown.
    if (focused.load() || stopped()) continue;
    const ShadeTotals t = source.totals();
    std::lock_guard lock(state.mu);
    refresh_shade(state, notifier, t, clock.mono());
  }
}

Result<void, std::string> start_shade_thread(shell::AppHandle& app, core::BridgeRef bridge,
                                             std::shared_ptr<std::atomic<bool>> focused) {
  // The thread and a click on its notification may come after the shell
  // has gone: the link refuses them then.
  try {
    (void)spawn_kept("talvir-shade", [link = app.link(), bridge = std::move(bridge), focused = std::move(focused)] {
      ShadeState state;
      CoreShadeSource source(bridge);
      BusShadeNotifier notifier(NotificationBus::session(),
                                [link] { link->with([](shell::AppHandle& a) { reveal_main_window(a); }); });
      shade_loop(state, source, notifier, *focused, SystemClock::instance());
    });
  } catch (const std::system_error& e) {
    return talvir::err(std::string(e.what()));
  }
  return {};
}

// ---- the incoming-call notification ----

DesktopNotification call_notification(const CallNotificationTexts& texts, const std::string& body) {
  DesktopNotification n;
  n.icon = "call-start";
  n.summary = texts.title;
  n.body = body;
  // A click on the notification itself arrives as "default", separate from the two buttons.
  n.actions = {{"default", texts.title}, {"answer", texts.answer_label}, {"decline", texts.decline_label}};
  n.category = "call.incoming";
  n.urgency = 2;
  // Asks the server to keep the notification after an action, so it should be closed through
  // close_call_notification.
  n.resident = true;
  n.suppress_sound = true;
  n.expire_ms = 0;
  return n;
}

std::optional<uint32_t> show_call_notification(NotificationBus& bus, const CallNotificationTexts& texts,
                                               const std::string& body, CallNotificationHandler handler) {
  auto id = bus.notify(call_notification(texts, body), [handler = std::move(handler)](std::string_view key) {
    // A closing without a choice is filtered out here, so the handler sees only action keys.
    if (key != "__closed" && handler) handler(key);
  });
  if (!id.ok()) {
    diag::line(diag::kCall, "notification: {}", id.error());
    return std::nullopt;
  }
  return id.value();
}

void close_call_notification(NotificationBus& bus, uint32_t id) {
  auto r = bus.close(id);
  if (!r.ok()) diag::line(diag::kCall, "close notification: {}", r.error());
}

}  // namespace talvir::desktop
