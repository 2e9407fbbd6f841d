/*
 * Runs the desktop program around one GTK window that holds one WebKit view, and carries traffic
 * between its page and the native side. AppBuilder::build makes a Shell, whose run() creates the
 * worker pools, the IPC dispatcher and the window handle before entering the GTK loop. Page calls
 * arrive as script messages, go through the dispatcher and return as JSON text; events and channel
 * messages travel the other way as scripts evaluated in the page. Widgets belong to the main
 * thread, so other threads reach them through a locked queue that an idle callback drains. A token
 * issued per page load ties messages to the document they were meant for, and calls that come
 * before the setup step are held and replayed in order.
 */
#include "desktop/shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/rng.h"
#include "base/thread.h"
#include "desktop/shell/bootstrap_js.h"
#include "desktop/shell/byte_store.h"
#include "desktop/shell/ipc.h"
#include "desktop/shell/notification_text.h"
#include "desktop/shell/permissions.h"
#include "desktop/shell/trace.h"
#include "desktop/shell/web_tuning.h"
#include "desktop/shell/worker_pool.h"

namespace talvir::desktop::shell {

// readlink writes no terminator, so the string is built from the returned length. A program at
// /opt/app/bin/prog gives /opt/app/bin, with no trailing slash; a failed read gives an empty
// string.
std::string executable_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

namespace {

constexpr std::string_view kScheme = "talvir";
constexpr std::string_view kAppPrefix = "talvir://localhost/";
// Must equal the detail after "::" in the script message signal that create_view connects, or
// messages reach no handler. It is also passed to C through data(), which works because the
// literal behind it is terminated.
constexpr std::string_view kHandlerName = "talvir";

bool is_app_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kAppPrefix); }

// The toolkit's own file chooser sizes itself for the desktop (1096 by 822
// over a 420 by 760 window), not for the window it opens over: its size is
// capped at its parent's, where the toolkit lets it (never below its own
// minimum, and not at all when a desktop portal draws the chooser).
gboolean cap_file_chooser_at_parent(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  // TRUE keeps the emission hook installed; returning FALSE from any of these exits would remove
  // it for the rest of the process.
  if (n < 1) return TRUE;
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  // The hook sits on the realize signal of GtkWidget and so runs for widgets of every kind; those
  // that are not file choosers leave here.
  if (!GTK_IS_FILE_CHOOSER_DIALOG(obj)) return TRUE;
  GtkWindow* dialog = GTK_WINDOW(obj);
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  int width = 0, height = 0;
  // Without a parent both sizes stay 0 and the test below leaves the dialog at its own size, since
  // a maximum of 0 by 0 would be no usable cap.
  if (parent != nullptr) gtk_window_get_size(parent, &width, &height);
  if (width <= 0 || height <= 0) return TRUE;
  GdkGeometry geo{};
  geo.max_width = width;
  geo.max_height = height;
  gtk_window_set_geometry_hints(dialog, nullptr, &geo, GDK_HINT_MAX_SIZE);
  return TRUE;  // stays for the next dialog
}

std::string without_fragment(std::string_view uri) {
  size_t hash = uri.find('#');
  return std::string(uri.substr(0, hash));
}

// Makes the token of one page load: 24 random bytes written as 48 hex digits, which need no
// escaping inside a script.
std::string random_token() {
  std::array<uint8_t, 24> raw{};
  OsRng::instance().fill(raw);
  return hex_encode(raw);
}

// Whether a running instance holds the single-instance name; any failure to
// ask reads as none, as the registration would then make this start the first.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  // Blocks until the bus answers or the default timeout (-1) passes, which is why run() prefers to
  // call it from the probe thread. The error argument is null, so a failure shows just as a null
  // result.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned != FALSE;
}

// Turns text into a JSON string for pasting into script source, where a raw quote or backslash in
// an event name would break the statement.
std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// Declared early because the handle stores a Shell pointer; the bodies that use it come after the
// class is complete.
class Shell;

// Window "main" as commands and handlers see it.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(Shell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  bool is_minimized() override;
  bool is_visible() override;
  bool is_focused() override;
  void unminimize() override;
  void show() override;
  void hide() override;
  void set_focus() override;
  void set_content_protected(bool on) override;
  void set_zoom(double factor) override;
  void request_user_attention(std::optional<AttentionKind> kind) override;

 private:
  // Answers a question about the window on the main thread and waits for the result. A missing
  // window, a stopped loop or a wait of over two seconds reads as false.
  template <class F>
  bool query(F&& f);
  // Sends a change to the window without waiting. When the window is gone by the time it runs,
  // nothing happens and the caller is not told.
  template <class F>
  void command(F&& f);
  // Not owned: the shell makes this handle with its own address, and holding the handle does not
  // keep the shell alive.
  Shell* shell_;
  std::string label_;
};

// One object plays four parts: the App that is run, the AppHandle given to hooks, the Executor the
// dispatcher posts work to, and the sink for channel messages. Its window and view pointers, the
// held calls and the drag state belong to the main thread and have no lock; the queue has its own
// mutex, and the flags other threads need are atomics.
class Shell final : public App, public AppHandle, public Executor, public ChannelSender::Sink {
 public:
  // The built-in commands are registered here, before any widget exists. Their handlers capture
  // this and look at the window and view only when called, so the early registration does no harm.
  Shell(AppContext ctx, ShellSettings settings)
      : ctx_(std::move(ctx)), settings_(std::move(settings)), builtins_(std::make_shared<CommandTable>()) {
    // The rest of the class can then rely on a command table being there, even an empty one.
    if (!settings_.commands) settings_.commands = std::make_shared<CommandTable>();
    register_builtins();
  }

  ~Shell() override {
    // Workers finish before the dispatcher and the queue they post to go.
    async_pool_.reset();
    blocking_pool_.reset();
    // Cleared after the pools are gone, so that no pool job runs against an emptied registry.
    states_.clear();
    // Each call removes one main loop source whose user data is this shell, such as the queue
    // drain or the drag-leave timer. The loop goes on until none is left, since a leftover would
    // call back into a destroyed object.
    while (g_source_remove_by_user_data(this)) {
    }
    release_early_view();
    if (app_ != nullptr) g_object_unref(app_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // ---- App ----
  int run(RunEventFn on_run_event, int argc, char** argv) override;

  // ---- AppHandle ----
  StateRegistry& states() override { return states_; }
  // May be called from any thread. True means the script was queued, not that the page received
  // it. payload_json is pasted in as it stands, so it must already be valid JSON.
  bool emit(std::string_view event, std::string payload_json) override {
    // The order matters: ipc_ is null until run() creates it, and running_ turns true only after
    // that. An empty token means no app page is loaded.
    if (!running_.load() || ipc_->load_token().empty()) return false;
    std::string script =
        "window.__talvir_ipc&&window.__talvir_ipc.emit(" + json_string(event) + "," + payload_json + ");";
    post_main([this, script = std::move(script)] { evaluate(script); });
    return true;
  }
  // Null for any label but "main", and also before run() has made the handle. The handle outlasts
  // the GTK window, after which its queries answer false.
  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != "main") return nullptr;
    return main_handle_;
  }
  void run_on_main(std::function<void()> fn) override {
    // On the main thread the function runs at once and may overtake closures already queued; from
    // elsewhere it takes its place at the end of the queue.
    if (on_main())
      fn();
    else
      post_main(std::move(fn));
  }
  void exit(int code) override {
    // The code is stored before the quit is posted, so run() finds it once the loop has ended.
    // With several calls the last code stored counts.
    exit_code_ = code;
    post_main([this] {
      if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
    });
  }
  void restart() override {
    // Set before exit() so that run() sees it when the loop ends and starts the program again
    // instead of returning.
    restart_ = true;
    exit(0);
  }
  std::string app_data_dir() const override {
    // With the usual user data directory and the identifier org.example.app this gives
    // ~/.local/share/org.example.app in expanded form. The directory is not created here.
    return std::string(g_get_user_data_dir()) + "/" + ctx_.config.identifier;
  }

  // ---- Executor ----
  void post_main(std::function<void()> fn) override {
    std::lock_guard lock(queue_mu_);
    main_queue_.push_back(std::move(fn));
    // One idle source serves a whole burst: of three quick posts the first schedules the drain and
    // the others only join the queue. The flag falls under this same lock when the drain finds the
    // queue empty, so a closure pushed meanwhile is either taken by that drain or schedules a new
    // one.
    if (main_queue_.size() == 1 && !drain_scheduled_) {
      drain_scheduled_ = true;
      // Always through the loop, never inline: callers may hold locks.
      g_idle_add_full(G_PRIORITY_DEFAULT, &Shell::drain_main_queue, this, nullptr);
    }
  }
  // Two pools of four threads each, so that long blocking jobs do not use up the threads that
  // async commands need. Both exist only once run() has started.
  void post_async(std::function<void()> fn) override { async_pool_->post(std::move(fn)); }
  void post_blocking(std::function<void()> fn) override { blocking_pool_->post(std::move(fn)); }

  // ---- ChannelSender::Sink ----
  bool channel_message(const std::string& token, uint64_t id, uint64_t seq, Answer message) override {
    // A message for an earlier page load is refused, and false tells the sender that its page is
    // gone.
    if (token != ipc_->load_token()) return false;
    std::string head = "window.__talvir_ipc&&window.__talvir_ipc.channel_message(" + std::to_string(id) + "," +
                       std::to_string(seq) + ",";
    std::string script;
    if (!message.is_bytes()) {
      script = head + message.json() + ");";
    } else {
      // Large byte messages go through the app scheme; the page's channel
      // puts them back in order by their sequence number.
      std::string url = std::string(kAppOrigin) + std::string(kBytesPathPrefix) + bytes_.put(message.take_bytes());
      // The bytes were stored under a key that forms the end of this URL, and on_scheme_request
      // serves them. Fetches may finish in another order than they began, so the sequence number
      // is written into the script along with the channel id.
      script = "fetch(" + json_string(url) +
               ",{cache:'no-store'}).then(r=>r.arrayBuffer()).then(b=>{if(window.__talvir_ipc)" +
               "window.__talvir_ipc.channel_message(" + std::to_string(id) + "," + std::to_string(seq) +
               ",new Uint8Array(b));});";
    }
    // The token is compared a second time on the main thread, because a new page load may have
    // begun between the post and this closure. Without it an old message could reach a channel of
    // the new page with the same id.
    post_main([this, token, script = std::move(script)] {
      if (token == ipc_->load_token()) evaluate(script);
    });
    return true;
  }
  void channel_end(const std::string& token, uint64_t id) override {
    // Goes through the same queue as the messages, so its script is evaluated after theirs when
    // one thread sends both. A stale token is simply dropped, as there is no result to report.
    std::string script = "window.__talvir_ipc&&window.__talvir_ipc.channel_end(" + std::to_string(id) + ");";
    post_main([this, token, script = std::move(script)] {
      if (token == ipc_->load_token()) evaluate(script);
    });
  }

  // ---- used by the window handle ----
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }
  // Null before create_main_window and again after on_destroy, so callers test it on the main
  // thread right before use.
  GtkWindow* gtk_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* view() const { return view_; }
  bool iconified() const { return iconified_; }
  bool main_loop_running() const { return running_.load(); }

 private:
  // Runs closures until the queue is empty, including those that the closures themselves post.
  // Clearing the flag and seeing the empty queue happen under one lock, so no post falls between
  // them and waits without a drain.
  static gboolean drain_main_queue(gpointer self) {
    auto* s = static_cast<Shell*>(self);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(s->queue_mu_);
        if (s->main_queue_.empty()) {
          s->drain_scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(s->main_queue_.front());
        s->main_queue_.pop_front();
      }
      // Called with the lock released: a closure that posts again would otherwise block on the
      // mutex its own thread holds, as std::mutex is not recursive.
      fn();
    }
  }

  // Main thread only. The script is started without a callback, so its result and its errors go
  // unreported; after the window is destroyed the call does nothing.
  void evaluate(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void register_builtins();
  void create_main_window();
  void run_setup();
  void create_view(const WindowConfig& cfg);
  void release_early_view();
  void start_load_token(const char* uri);
  void fire_window_event(WindowEventKind kind, bool focused, bool* prevent_close);
  void show_desktop_notification(const std::string& title, const std::string& body);

  // GTK and WebKit callbacks.
  static gint on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self);
  static gboolean on_end_signal(gpointer self);
  static void on_shutdown(GApplication*, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  void answer_script_message(const std::string& text, bool from_app, WebKitScriptMessageReply* reply, JSCContext* ctx);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  // A null widget tells WebKit that no new view will be made, so a script cannot open a second
  // window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  // Web permission prompts are answered with a denial. Notifications do not depend on them, as the
  // page asks for those through the built-in commands.
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
    webkit_permission_request_deny(r);
    return TRUE;
  }
  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer self);
  static void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer self);
  static void on_initialize_web_extensions(WebKitWebContext* c, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_close(WebKitWebView*, gpointer self);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_realize(GtkWidget* w, gpointer self);
  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static void on_drag_data_received(GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* data, guint info,
                                    guint time, gpointer self);
  static void on_drag_leave(GtkWidget* w, GdkDragContext* c, guint time, gpointer self);
  static gboolean emit_pending_leave(gpointer self);

  std::string drag_position_json(int x, int y) const;

  // Read throughout for the window configuration, the page assets, the product name and the
  // default icon.
  AppContext ctx_;
  ShellSettings settings_;
  std::shared_ptr<CommandTable> builtins_;
  StateRegistry states_;
  // Byte payloads wait here between the message that names them and the page's fetch through the
  // app scheme.
  ByteStore bytes_{SystemClock::instance()};
  std::unique_ptr<WorkerPool> async_pool_;
  std::unique_ptr<WorkerPool> blocking_pool_;
  std::unique_ptr<IpcDispatcher> ipc_;
  std::shared_ptr<GtkWindowHandle> main_handle_;
  RunEventFn on_run_event_;

  GtkApplication* app_ = nullptr;
  // The session bus connection the single-instance probe opened, held so
  // that the application's registration reuses it instead of connecting again.
  GDBusConnection* bus_ = nullptr;
  // Cleared together with view_ in on_destroy; code that runs later relies on the null test
  // instead of a stale pointer.
  GtkWidget* window_ = nullptr;
  // A floating reference until create_main_window adds it to the window, which then owns it.
  // release_early_view covers a view that never got that far.
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  // The pixbuf in icon_ points into this buffer without copying it, so the vector must not be
  // resized or freed while the icon is in use.
  std::vector<uint8_t> icon_pixels_;
  // True once this process has handled its first command line, which makes it the running
  // instance. It stays false in a start that handed its arguments to another process.
  bool started_ = false;
  bool iconified_ = false;
  // The last size reported, by which on_configure tells a resize from a move.
  int last_width_ = 0, last_height_ = 0;
  // Decides whether a motion is reported as drag-enter (false) or drag-over (true).
  bool drag_inside_ = false;
  // Source id of the delayed drag-leave, 0 when none is waiting. It must go back to 0 whenever
  // that source ends or is removed.
  guint pending_leave_ = 0;
  std::thread::id main_thread_;
  // True from just before the application starts until its loop has returned. Other threads read
  // it to tell whether posted work will still run.
  std::atomic<bool> running_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
  // The program file at start-up, which a restart starts again.
  std::string exe_path_;

  // Page calls and window events that came before the setup step, in order.
  bool setup_done_ = false;
  // Filled and replayed on the main thread only, hence no lock.
  std::vector<std::function<void()>> held_until_setup_;

  // Guards both main_queue_ and drain_scheduled_, which have to change together.
  std::mutex queue_mu_;
  std::deque<std::function<void()>> main_queue_;
  bool drain_scheduled_ = false;
};

// ---- window handle ----

template <class F>
bool GtkWindowHandle::query(F&& f) {
  // The main thread must answer directly: waiting here for a posted closure would block the very
  // loop that has to run it.
  if (shell_->on_main()) return shell_->gtk_window() != nullptr && f(shell_->gtk_window());
  if (!shell_->main_loop_running()) return false;
  // The promise is shared because the caller may give up first; the closure then still has
  // somewhere to write. For the same reason f is copied, so it must not refer to the caller's
  // locals.
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  shell_->post_main([this, done, f] { done->set_value(shell_->gtk_window() != nullptr && f(shell_->gtk_window())); });
  // The limit keeps a worker from hanging on a busy main thread. A window that is in fact visible
  // then reads as not visible.
  if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
  return answer.get();
}

template <class F>
void GtkWindowHandle::command(F&& f) {
  shell_->run_on_main([this, f] {
    // Tested when the closure runs, not when it is posted, as the window may be destroyed in
    // between.
    if (GtkWindow* w = shell_->gtk_window()) f(w);
  });
}

bool GtkWindowHandle::is_minimized() {
  // Reads the flag kept by on_window_state and ignores the widget, but still goes through query()
  // so that the plain bool is read on the main thread.
  return query([this](GtkWindow*) { return shell_->iconified(); });
}
bool GtkWindowHandle::is_visible() {
  return query([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
}
bool GtkWindowHandle::is_focused() {
  return query([](GtkWindow* w) { return gtk_window_is_active(w) != FALSE; });
}
void GtkWindowHandle::unminimize() {
  command([](GtkWindow* w) { gtk_window_deiconify(w); });
}
void GtkWindowHandle::show() {
  command([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
void GtkWindowHandle::hide() {
  command([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
void GtkWindowHandle::set_focus() {
  // Presenting also shows a hidden window and restores a minimized one. There is no user event
  // here to take a timestamp from, so the current time stands in, and the window manager may
  // decide not to give focus.
  command([](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}
void GtkWindowHandle::set_content_protected(bool) {
  // X11 offers no capture protection; the screen-protection setting reports
  // that through its platform hint.
}
void GtkWindowHandle::set_zoom(double factor) {
  // Goes to run_on_main itself because command() hands over the window, while zoom belongs to the
  // view.
  shell_->run_on_main([this, factor] {
    if (WebKitWebView* v = shell_->view()) webkit_web_view_set_zoom_level(v, factor);
  });
}

void GtkWindowHandle::request_user_attention(std::optional<AttentionKind> kind) {
  // Every kind of attention maps to the same urgency hint; an empty value takes the hint away.
  const gboolean urgent = kind.has_value() ? TRUE : FALSE;
  command([urgent](GtkWindow* w) { gtk_window_set_urgency_hint(w, urgent); });
}

// ---- built-in commands ----

void Shell::register_builtins() {
  // These handlers touch widgets without moving to the main thread. They depend on Run::Inline and
  // on the dispatcher being entered from a GTK callback, so a handler moved to a pool must post
  // its widget work instead.
  auto& b = *builtins_;
  b.add("plugin:notification|is_permission_granted", Run::Inline,
        [](Call&) -> CommandResult { return Answer::boolean(true); });
  b.add("plugin:notification|request_permission", Run::Inline,
        [](Call&) -> CommandResult { return Answer::string("granted"); });
  b.add("plugin:notification|notify", Run::Inline, [this](Call& c) -> CommandResult {
    TALVIR_TRY(title, c.args.string("title"));
    // The body may be left out and then becomes empty text; the title is required.
    TALVIR_TRY(body, c.args.optional_string("body"));
    show_desktop_notification(title, body.value_or(""));
    return Answer::null();
  });
  // Captured by copy in the two size commands, since this local is gone by the time they run.
  auto size_json = [](int w, int h) {
    JsonWriter j;
    j.begin_object().field("width", w).field("height", h).end_object();
    return Answer::json_text(j.take());
  };
  b.add("plugin:webview|webview_size", Run::Inline, [this, size_json](Call&) -> CommandResult {
    if (view_ == nullptr) return Answer::null();
    GtkWidget* w = GTK_WIDGET(view_);
    int scale = gtk_widget_get_scale_factor(w);
    // GTK counts in logical pixels and the page is given device pixels: a view 420 by 760 at scale
    // 2 is reported as 840 by 1520.
    return size_json(gtk_widget_get_allocated_width(w) * scale, gtk_widget_get_allocated_height(w) * scale);
  });
  b.add("plugin:window|inner_size", Run::Inline, [this, size_json](Call&) -> CommandResult {
    if (window_ == nullptr) return Answer::null();
    int scale = gtk_widget_get_scale_factor(window_);
    return size_json(gtk_widget_get_allocated_width(window_) * scale, gtk_widget_get_allocated_height(window_) * scale);
  });
  b.add("plugin:window|scale_factor", Run::Inline, [this](Call&) -> CommandResult {
    // Without a window the factor is 1, so the page still gets a number to calculate with.
    return Answer::json_text(std::to_string(window_ ? gtk_widget_get_scale_factor(window_) : 1));
  });
  b.add("plugin:window|title", Run::Inline, [this](Call&) -> CommandResult {
    // GTK returns null for a window with no title, which becomes an empty string here, as does a
    // missing window.
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return Answer::string(t ? t : "");
  });
  b.add("plugin:window|is_visible", Run::Inline,
        [this](Call&) -> CommandResult { return Answer::boolean(main_handle_->is_visible()); });
  b.add("plugin:window|is_focused", Run::Inline,
        [this](Call&) -> CommandResult { return Answer::boolean(main_handle_->is_focused()); });
  b.add("plugin:window|is_minimized", Run::Inline,
        [this](Call&) -> CommandResult { return Answer::boolean(main_handle_->is_minimized()); });
  b.add("plugin:window|is_maximizable", Run::Inline, [this](Call&) -> CommandResult {
    // Answered from the configuration, the same flag that on_realize and on_window_state enforce.
    const WindowConfig* w = ctx_.window("main");
    return Answer::boolean(w != nullptr && w->maximizable);
  });
  // Last, so that a plugin naming one of the shell's own stops the program.
  if (settings_.plugin_builtins) settings_.plugin_builtins(b);
}

void Shell::show_desktop_notification(const std::string& title, const std::string& text) {
  // Only the body passes through this conversion. The title is sent as given, since notification
  // servers may read markup in a body but take the summary as plain text.
  const std::string body = notification_body_text(text);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Sent without waiting and without a callback, so a desktop with no notification service changes
  // nothing here. The 0 asks for a new notification rather than replacing one, the final -1 leaves
  // the display time to the server, and the two empty builders are consumed by g_variant_new.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", ctx_.config.product_name.c_str(), 0u, "", title.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

// ---- start-up ----

int Shell::run(RunEventFn on_run_event, int argc, char** argv) {
  // The order of these steps counts: the thread id comes first because on_main() compares against
  // it, and the pools, dispatcher and handle must exist before anything can call back into the
  // shell.
  on_run_event_ = std::move(on_run_event);
  main_thread_ = std::this_thread::get_id();
  async_pool_ = std::make_unique<WorkerPool>("talvir-ipc", 4);
  blocking_pool_ = std::make_unique<WorkerPool>("talvir-blocking", 4);
  ipc_ = std::make_unique<IpcDispatcher>(settings_.commands, builtins_, *this, bytes_, this, "main");
  // The sink is this shell, which outlives every channel of its pages.
  ipc_->set_channel_sink(std::shared_ptr<ChannelSender::Sink>(this, [](ChannelSender::Sink*) {}));
  main_handle_ = std::make_shared<GtkWindowHandle>(this, "main");
  {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // Read at start, because once the file has been replaced the link's text ends in " (deleted)"
    // and names no program that can be started.
    if (n > 0) exe_path_.assign(buf, static_cast<size_t>(n));
  }

  g_set_prgname("talvir-desktop");
  g_set_application_name(ctx_.config.product_name.c_str());
  // The same text serves as the application id and as the bus name the probe asks for, so the two
  // must not drift apart. Identifier org.example.app gives org.example.app.SingleInstance.
  std::string id = ctx_.config.identifier + ".SingleInstance";
  // With this flag the first start also passes through on_command_line, and a later start sends
  // its arguments there. Without the single-instance setting the process registers no unique name
  // and is always its own first instance.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!settings_.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  app_ = gtk_application_new(id.c_str(), flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(&Shell::on_command_line), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(&Shell::on_shutdown), this);
  // Turned on only now that the dispatcher exists, as emit() reads ipc_ once this is true.
  running_ = true;
  trace_point("startup run");
  // The web process takes longest to come up, and the registration below
  // waits on the session bus: when no instance holds the name, the view is
  // made and its page load begun first, so that both go on together. A start
  // that hands over to a running instance makes no view. Two starts racing
  // may both make one; the one that loses the name drops its view unshown.
  const WindowConfig* cfg = ctx_.window("main");
  if (cfg != nullptr && cfg->create) {
    bool other_instance = false;
    // The session bus is asked on a thread of its own while the toolkit
    // starts here (as the application's start-up would set it up): the view
    // waits for the answer, not for both in turn.
    auto probe = [this, &id, &other_instance] {
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      other_instance = bus_ != nullptr && name_has_owner(bus_, id);
    };
    std::thread prober;
    if (settings_.single_instance) {
      try {
        prober = spawn_named("talvir-probe", probe);
      } catch (const std::system_error&) {
        // If no thread can be started, the question is asked here instead: a slower start with the
        // same result.
        probe();
      }
    }
    // Fails without a display, and then no early view is made, since a widget cannot be created
    // before the toolkit is up.
    const bool toolkit = gtk_init_check(nullptr, nullptr);
    // Only after the join may bus_ and other_instance be read. With single instance off there was
    // no thread, and other_instance is still false.
    if (prober.joinable()) prober.join();
    if (settings_.single_instance) trace_point("startup probe");
    if (!other_instance && toolkit) create_view(*cfg);
  }
  // A logout or a shutdown (SIGTERM, SIGHUP) ends the program through its
  // normal exit, which removes the plaintext of the attachments opened.
  const guint on_term = g_unix_signal_add(SIGTERM, on_end_signal, this);
  const guint on_hup = g_unix_signal_add(SIGHUP, on_end_signal, this);
  // Blocks until the application quits or has nothing left to keep it running. In a second start
  // it returns once the first instance has answered.
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  g_source_remove(on_term);
  g_source_remove(on_hup);
  // From here query() on another thread returns false at once instead of waiting for a loop that
  // no longer turns.
  running_ = false;
  // The exit handler has run. From here on no thread reaches this shell
  // through its link, and none is still inside it: what follows (a restart,
  // the destructor) no longer races a late event, notification or call.
  close_link();
  if (!started_) {
    // A second start: the first instance got our arguments.
    release_early_view();
    // The first instance's answer to the forwarded command line, or the failure code of a start
    // that never got that far.
    return status;
  }
  if (restart_) {
    // Start the program again in place of this process, from its path: an
    // update has put the new program file there, while /proc/self/exe
    // would start the replaced one once more.
    if (!exe_path_.empty()) execv(exe_path_.c_str(), argv);
    // Reached only when the path is unknown or could not be started, because a successful execv
    // does not return. That also means the shell's destructor does not run on a restart.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "[TALVIR] restart failed\n");
  }
  return exit_code_;
}

// Runs in the first instance, once for its own start and again for each later start that forwards
// its arguments. The first call builds the window and the setup; later ones go to
// on_second_instance. The return value becomes the exit status of the start concerned.
gint Shell::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (!s->started_) {
    s->started_ = true;
    trace_point("startup primary");
    if (s->settings_.before_window) s->settings_.before_window(*s);
    s->create_main_window();
    trace_point("startup window");
    // Without this hook the setup step runs right here. With it the hook chooses the moment and
    // may signal from any thread, because run_setup is posted to the main one; the window is up
    // meanwhile and its page calls are held.
    if (!s->settings_.setup_when) {
      s->run_setup();
      return 0;
    }
    // The link refuses once the main loop has ended, so a late `ready` posts
    // to no shell that is going.
    s->settings_.setup_when(
        [s, link = s->link()] { link->with([s](AppHandle&) { s->post_main([s] { s->run_setup(); }); }); });
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  // Copied into std::string because the array and its strings are freed on the next line.
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  // The directory is that of the other process, so relative paths among the arguments are to be
  // resolved against it. An unknown one is passed as empty text.
  if (s->settings_.on_second_instance) s->settings_.on_second_instance(*s, std::move(args), cwd ? cwd : "");
  return 0;
}

// Runs the setup hook, replays what was held, then announces Ready, so a Ready handler finds
// earlier page calls already handed to the dispatcher. A repeated signal from setup_when stops at
// the first line.
void Shell::run_setup() {
  if (setup_done_) return;
  if (settings_.setup) settings_.setup(*this);
  trace_point("startup setup");
  // Must be set before the replay: fire_window_event would otherwise hold its events again instead
  // of delivering them.
  setup_done_ = true;
  // Moved to a local so that a closure which adds to the member cannot upset the loop over it. A
  // page call, a focus event and a second call come out in just that order.
  auto held = std::move(held_until_setup_);
  held_until_setup_.clear();
  for (auto& fn : held) fn();
  if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
}

gboolean Shell::on_end_signal(gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (s->app_ != nullptr) g_application_quit(G_APPLICATION(s->app_));
  // The source stays installed because run() removes it by id after the loop; ending it here would
  // leave that id pointing at nothing.
  return G_SOURCE_CONTINUE;
}

void Shell::on_shutdown(GApplication*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Comes before g_application_run returns, so the Exit handler still finds the shell in working
  // order. A process that handled no start of its own sends no Exit.
  if (s->started_ && s->on_run_event_) s->on_run_event_(*s, RunEvent::Exit);
}

// Called when a start hands over and again from the destructor; clearing view_ makes a second call
// do nothing. Once a window exists the container owns the view, and this must leave it alone.
void Shell::release_early_view() {
  // A view never put into a window is still floating: sink and drop it.
  if (view_ == nullptr || window_ != nullptr) return;
  g_object_ref_sink(view_);
  g_object_unref(view_);
  view_ = nullptr;
}

// Builds the web context, the message channel and the view, then starts the page load. Signals and
// the scheme handler are connected before the load begins, so its first request and policy
// question already find them.
void Shell::create_view(const WindowConfig& cfg) {
  // An ephemeral manager keeps website data in memory instead of writing it to disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One local document: no caches of pages or resources are worth their memory.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // WebKit emits this when it is about to start a web process, so it has to be connected before
  // the view and its load bring one up.
  g_signal_connect(web_context_, "initialize-web-extensions", G_CALLBACK(&Shell::on_initialize_web_extensions), this);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &Shell::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Lets the page count as a secure context, which some web interfaces demand. The CORS setting
  // below lets fetch() use the scheme, as channel_message does for byte messages.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (settings_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName.data(), nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::talvir", G_CALLBACK(&Shell::on_script_message), this);

  WebKitSettings* ws = webkit_settings_new();
  g_object_set(ws, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
               settings_.automation ? TRUE : FALSE, nullptr);
  // A GPU compositor, WebGL, a page cache (a second copy of a page never
  // navigated away from), media and storage cost start-up time and memory
  // for nothing here.
  talvir_web_settings_tune(ws);

  // The context, content manager and automation flag can be set only while the view is being
  // constructed, hence g_object_new with properties instead of setters afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", ws, "is-controlled-by-automation",
                                       settings_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ws);
  trace_point("startup view");
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&Shell::on_permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), this);
  // The driver closes its browsing context when its session ends: the
  // program ends with it.
  if (settings_.automation) g_signal_connect(view_, "close", G_CALLBACK(&Shell::on_automation_close), this);
  // With the setting off none of these is connected and WebKit's own drag handling stays in place.
  if (cfg.drag_drop_enabled) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&Shell::on_drag_motion), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&Shell::on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Shell::on_drag_data_received), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&Shell::on_drag_leave), this);
  }
  std::string url = std::string(kAppPrefix) + cfg.url;
  webkit_web_view_load_uri(view_, url.c_str());
}

// Puts the view into a window, reusing the one run() made early if there is one. A configuration
// that asks for no window leaves window_ null, which the rest of the class tolerates.
void Shell::create_main_window() {
  const WindowConfig* cfg = ctx_.window("main");
  if (cfg == nullptr || !cfg->create) return;
  if (view_ == nullptr) create_view(*cfg);

  window_ = gtk_application_window_new(app_);
  GtkWindow* win = GTK_WINDOW(window_);
  // Before any dialog has its first size: the hook runs after the toolkit's
  // own realize of each widget.
  static const gulong file_chooser_cap = g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0,
                                                                    &cap_file_chooser_at_parent, nullptr, nullptr);
  (void)file_chooser_cap;
  gtk_window_set_title(win, cfg->title.c_str());
  gtk_window_set_resizable(win, cfg->resizable ? TRUE : FALSE);
  gtk_window_set_decorated(win, cfg->decorations ? TRUE : FALSE);
  gtk_window_set_accept_focus(win, cfg->focus ? TRUE : FALSE);
  int width = static_cast<int>(cfg->width), height = static_cast<int>(cfg->height);
  if (cfg->prevent_overflow) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays name no primary monitor; the first one is used then. With no monitor at all
    // the configured size stands.
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      int scale = gdk_monitor_get_scale_factor(monitor);
      // The work area is in logical pixels while the margin is divided by the scale first. An area
      // 728 high with a margin of 80 at scale 2 leaves 728 - 40 = 688.
      int max_w = area.width - static_cast<int>(cfg->overflow_margin_width) / scale;
      int max_h = area.height - static_cast<int>(cfg->overflow_margin_height) / scale;
      if (width > max_w) width = std::max(max_w, static_cast<int>(cfg->min_width));
      // The minimum wins over fitting the screen. With a limit of 688, a height of 760 becomes 688
      // when the minimum is 600, but 700 when the minimum is 700.
      if (height > max_h) height = std::max(max_h, static_cast<int>(cfg->min_height));
    }
  }
  gtk_window_set_default_size(win, width, height);
  GdkGeometry geo{};
  int hints = 0;
  if (cfg->min_width > 0 || cfg->min_height > 0) {
    geo.min_width = static_cast<int>(cfg->min_width);
    geo.min_height = static_cast<int>(cfg->min_height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (cfg->max_width > 0 || cfg->max_height > 0) {
    // A side without a maximum gets the largest integer, as a plain 0 would be taken for the
    // limit. So 800 by 0 becomes a cap on the width alone.
    geo.max_width = cfg->max_width > 0 ? static_cast<int>(cfg->max_width) : G_MAXINT;
    geo.max_height = cfg->max_height > 0 ? static_cast<int>(cfg->max_height) : G_MAXINT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  // Minimum and maximum go in one call because a second call would replace the hints of the first.
  if (hints != 0) gtk_window_set_geometry_hints(win, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  if (cfg->center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  const Icon& icon = ctx_.default_icon;
  // The pixbuf reads width * 4 bytes per row without checking, so the buffer must match exactly:
  // 32 by 32 needs 4096 bytes. Starting with size_t keeps the product from overflowing in 32 bits.
  if (icon.width > 0 && icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
    icon_pixels_ = icon.rgba;
    icon_ = gdk_pixbuf_new_from_data(icon_pixels_.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                     static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(win, icon_);
  }
  g_signal_connect(window_, "realize", G_CALLBACK(&Shell::on_realize), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Shell::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Shell::on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&Shell::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Shell::on_focus_out), this);
  // The container takes over the view's floating reference; from here the view is destroyed with
  // the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // A window that starts hidden still gets its view shown, because show() on the handle later
  // shows the window alone and would otherwise reveal it empty.
  if (cfg->visible)
    gtk_widget_show_all(window_);
  else
    gtk_widget_show(GTK_WIDGET(view_));
}

// ---- page loads and the IPC token ----

void Shell::start_load_token(const char* uri) {
  // Replaces the token as soon as a new document is accepted, which cuts off channels of the page
  // being left. A uri outside the app gets an empty token, and emit() then refuses.
  std::string token = is_app_uri(uri) ? random_token() : std::string();
  ipc_->set_load_token(token);
  // The script reaches the web process before the policy answer that lets
  // the load go on, so the new document starts with this load's token.
  webkit_user_content_manager_remove_all_scripts(content_);
  // The old scripts are already removed, so a document without a token gets no bootstrap, and
  // earlier tokens do not pile up among the injected scripts.
  if (token.empty()) return;
  std::string source = bootstrap_script(token);
  // Injected at document start, ahead of the page's own scripts, so that they find the bridge
  // ready; limited to the top frame, so sub-frames do not receive the token.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

// Decides where the view may go. Navigation is kept to app addresses and gets a fresh token when
// it brings a new document, new windows are refused, and responses are accepted for the main frame
// only. TRUE means the decision was made here, FALSE leaves it to WebKit.
gboolean Shell::on_decide_policy(WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  switch (t) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_app_uri(uri)) {
        diag::line(diag::kCore, "navigation refused: {}", uri ? uri : "");
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      const char* current = webkit_web_view_get_uri(v);
      // A jump from index.html to index.html#part keeps the running document, where no start
      // script runs again, so a new token would cut the page off. A reload of the same address
      // does replace the document and gets one, as does the first load, when there is no current
      // uri.
      bool same_document = std::string_view(uri).find('#') != std::string_view::npos && current != nullptr &&
                           without_fragment(uri) == without_fragment(current) &&
                           webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD;
      if (!same_document) s->start_load_token(uri);
      webkit_policy_decision_use(d);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(d); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(d);
      // The page has no frames of its own: a sub-frame document is refused.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

// Looks again at what was really committed: should the document not be an app one, the token is
// withdrawn and emit() and the channels stop.
void Shell::on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (e == WEBKIT_LOAD_COMMITTED && !is_app_uri(webkit_web_view_get_uri(v))) s->ipc_->set_load_token({});
}

void Shell::on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer) {
  diag::line(diag::kCore, "web process ended ({}), reloading the page", static_cast<int>(r));
  // The reload passes on_decide_policy as a reload and therefore gets a new token; messages still
  // queued for the lost page are dropped by their old one.
  webkit_web_view_reload(v);
}

void Shell::on_initialize_web_extensions(WebKitWebContext* c, gpointer) {
  std::string dir = executable_dir() + "/talvir-webext";
  webkit_web_context_set_web_extensions_directory(c, dir.c_str());
}

// Receives a page call and takes what is needed to answer it later. TRUE tells WebKit that the
// reply is taken care of, even though it may be given long after this returns.
gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Frames other than the app's main frame lose the handler in the web
  // process (talvir-webext) and never hold the load token; here the
  // document itself must still be at the app origin.
  bool from_app = is_app_uri(webkit_web_view_get_uri(s->view_));
  char* json = jsc_value_to_json(value, 0);
  // A value with no JSON form gives null and is passed on as empty text for the dispatcher to
  // judge.
  std::string text = json != nullptr ? json : "";
  g_free(json);
  JSCContext* ctx = jsc_value_get_context(value);
  // The context and the reply must outlive this callback, so each gets a reference here.
  // answer_script_message gives both back, so every path has to reach it once.
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  if (!s->setup_done_) {
    // The commands need what the setup step registers.
    s->held_until_setup_.push_back(
        [s, text = std::move(text), from_app, reply, ctx] { s->answer_script_message(text, from_app, reply, ctx); });
    return TRUE;
  }
  s->answer_script_message(text, from_app, reply, ctx);
  return TRUE;
}

// Passes the call to the dispatcher and turns the envelope into the page's reply. The callback
// releases the references taken in on_script_message, so it must run exactly once per call.
void Shell::answer_script_message(const std::string& text, bool from_app, WebKitScriptMessageReply* reply,
                                  JSCContext* ctx) {
  ipc_->handle(text, from_app, [reply, ctx](std::string envelope) {
    // The envelope goes as its JSON text, which the page parses: built into
    // objects here, a long dialog's answer took seconds to be copied across
    // to the web process, where its text is parsed in milliseconds.
    // The bytes keep the envelope's own buffer rather than a copy of it.
    auto* owned = new std::string(std::move(envelope));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    // An error reply still settles the page's promise, which would otherwise wait without end.
    if (v == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "unreadable reply");
    } else {
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
}

// ---- app scheme ----

namespace {
// Sends one response on the app scheme; errors carry the same policy and headers as successes.
// no-store suits the byte URLs, whose content is handed over rather than kept.
void finish_with(WebKitURISchemeRequest* req, int status, const char* reason, std::string_view content_type, Bytes body,
                 const std::string& policy) {
  // g_bytes_new copies the body, so the stream may be read after the argument is gone.
  GBytes* gb = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The request keeps what it needs of the response, so the local references to response, stream
  // and bytes are dropped here.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(gb);
}
}  // namespace

// Answers the requests of the page: paths under the bytes prefix come out of the byte store,
// others from the bundled assets, and whatever is not found gets a 404.
void Shell::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const std::string policy = content_security_policy(s->ctx_.assets.get());
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (!is_app_uri(uri) || path == nullptr) {
    finish_with(req, 404, "Not Found", "text/plain", {}, policy);
    return;
  }
  std::string_view p(path);
  if (p.starts_with(kBytesPathPrefix)) {
    // What follows the prefix is the key that put() returned when the message was sent. The bytes
    // are taken out, not copied, so an unknown key ends in a 404.
    auto b = s->bytes_.take(p.substr(kBytesPathPrefix.size()));
    if (!b) {
      finish_with(req, 404, "Not Found", "text/plain", {}, policy);
      return;
    }
    finish_with(req, 200, "OK", "application/octet-stream", std::move(*b), policy);
    return;
  }
  auto asset = s->ctx_.assets ? s->ctx_.assets->serve(p) : std::nullopt;
  // The test avoids building the string for each request when tracing is off.
  if (trace_enabled()) trace_point("scheme " + std::string(p));
  if (!asset) {
    finish_with(req, 404, "Not Found", "text/plain", {}, policy);
    return;
  }
  finish_with(req, 200, "OK", asset->content_type, std::move(asset->body), policy);
}

// ---- automation (tests only) ----

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Gives the driver the product name and version, against which it can match the browser it asked
  // for.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->ctx_.config.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(s->ctx_.package.version.major),
                                      static_cast<guint64>(s->ctx_.package.version.minor),
                                      static_cast<guint64>(s->ctx_.package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_create_view), self);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // The one window is the browsing context the driver gets.
  return static_cast<Shell*>(self)->view_;
}

// exit() only posts the quit, so the view's close signal finishes before the application starts to
// go down.
void Shell::on_automation_close(WebKitWebView*, gpointer self) { static_cast<Shell*>(self)->exit(0); }

// ---- window events ----

void Shell::fire_window_event(WindowEventKind kind, bool focused, bool* prevent_close) {
  // Hands a window event to the configured handler, or keeps it until the setup step is done.
  // prevent_close is null for events that cannot be refused.
  if (!settings_.on_window_event) return;
  // A close request is answered at once: before the setup step nothing that
  // could keep the window (the tray) exists yet.
  if (!setup_done_ && kind != WindowEventKind::CloseRequested) {
    // Kind and focus are captured by value, and no answer pointer is kept, because the GTK
    // callback that raised the event has long returned by the time of the replay.
    held_until_setup_.push_back([this, kind, focused] { fire_window_event(kind, focused, nullptr); });
    return;
  }
  WindowEvent e{kind, focused, false};
  settings_.on_window_event(*this, *main_handle_, e);
  if (prevent_close != nullptr) *prevent_close = e.prevent_close;
}

void Shell::on_realize(GtkWidget* w, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const WindowConfig* cfg = s->ctx_.window("main");
  if (cfg != nullptr && !cfg->maximizable) {
    // The native window exists only once the widget is realized, so this cannot be done in
    // create_main_window. Window managers treat it as a wish, which is why on_window_state also
    // undoes a maximize.
    GdkWindow* gw = gtk_widget_get_window(w);
    // With GDK_FUNC_ALL set, the other flags name what is taken away.
    if (gw != nullptr) gdk_window_set_functions(gw, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  }
}

// TRUE stops GTK from destroying the window, so a handler can hide it instead; FALSE lets the
// close go on to on_destroy.
gboolean Shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  bool prevent = false;
  static_cast<Shell*>(self)->fire_window_event(WindowEventKind::CloseRequested, false, &prevent);
  return prevent ? TRUE : FALSE;
}

void Shell::on_destroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Sent while window_ is still set, so a handler that runs now can use the handle; the pointers
  // are cleared afterwards.
  s->fire_window_event(WindowEventKind::Destroyed, false, nullptr);
  s->window_ = nullptr;
  s->view_ = nullptr;
}

gboolean Shell::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // From a start of 0 by 0, a first event of 420 by 760 counts as Resized and a second one of the
  // same size as Moved. When size and position change together, only Resized is sent.
  if (e->width != s->last_width_ || e->height != s->last_height_) {
    s->last_width_ = e->width;
    s->last_height_ = e->height;
    s->fire_window_event(WindowEventKind::Resized, false, nullptr);
  } else {
    s->fire_window_event(WindowEventKind::Moved, false, nullptr);
  }
  // FALSE lets GTK go on with its own handling, which lays out the window's content for the new
  // size.
  return FALSE;
}

gboolean Shell::on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const WindowConfig* cfg = s->ctx_.window("main");
  // Undoes a maximize that came by another way than the window's button, such as a window manager
  // shortcut.
  if (cfg != nullptr && !cfg->maximizable && (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(GTK_WINDOW(w));
  // The changed mask limits this to real transitions, as the event also arrives for focus, tiling
  // and other states.
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    s->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Minimizing and restoring reach the handler as resizes.
    s->fire_window_event(WindowEventKind::Resized, false, nullptr);
  }
  return FALSE;
}

// Focus gained and lost are one event kind told apart by the flag. FALSE leaves GTK's own focus
// handling to run as well.
gboolean Shell::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Shell*>(self)->fire_window_event(WindowEventKind::Focused, true, nullptr);
  return FALSE;
}

gboolean Shell::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Shell*>(self)->fire_window_event(WindowEventKind::Focused, false, nullptr);
  return FALSE;
}

// ---- drag and drop: reported to the page, never handled by WebKit ----

std::string Shell::drag_position_json(int x, int y) const {
  // Converts the logical position to device pixels: 100, 50 at scale 2 is sent as 200, 100.
  // Without a view the scale counts as 1.
  int scale = view_ ? gtk_widget_get_scale_factor(GTK_WIDGET(view_)) : 1;
  JsonWriter j;
  j.begin_object().field("x", x * scale).field("y", y * scale).end_object();
  return j.take();
}

// Reports the first motion as drag-enter and later ones as drag-over. The list of paths stays
// empty because the data is fetched only on a drop. TRUE and the copy status tell the source that
// a drop is accepted here.
gboolean Shell::on_drag_motion(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // A motion means the pointer is still inside, so a leave that was waiting is called off and the
  // drag goes on as drag-over.
  if (s->pending_leave_ != 0) {
    g_source_remove(s->pending_leave_);
    s->pending_leave_ = 0;
  }
  std::string payload = "{\"paths\":[],\"position\":" + s->drag_position_json(x, y) + "}";
  s->emit(s->drag_inside_ ? "talvir://drag-over" : "talvir://drag-enter", payload);
  s->drag_inside_ = true;
  gdk_drag_status(c, GDK_ACTION_COPY, time);
  return TRUE;
}

// Cancels the waiting leave, so the page sees a drop and not a leave, then asks for the file list.
// The answer comes in on_drag_data_received, which must finish the drag.
gboolean Shell::on_drag_drop(GtkWidget* w, GdkDragContext* c, gint, gint, guint time, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (s->pending_leave_ != 0) {
    g_source_remove(s->pending_leave_);
    s->pending_leave_ = 0;
  }
  gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void Shell::on_drag_data_received(GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Keeps WebKit's own handler from also acting on the data, for example by opening the dropped
  // file in the view.
  g_signal_stop_emission_by_name(w, "drag-data-received");
  JsonWriter paths;
  paths.begin_array();
  gchar** uris = data != nullptr ? gtk_selection_data_get_uris(data) : nullptr;
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file != nullptr) {
      paths.value(std::string_view(file));
      g_free(file);
    }
  }
  g_strfreev(uris);
  paths.end_array();
  // Reset so that the next drag begins with drag-enter again.
  s->drag_inside_ = false;
  s->emit("talvir://drag-drop", "{\"paths\":" + paths.take() + ",\"position\":" + s->drag_position_json(x, y) + "}");
  // Called even when no path was usable, since the source waits for it. The FALSE tells the source
  // not to delete its files, as this was a copy.
  gtk_drag_finish(c, TRUE, FALSE, time);
}

gboolean Shell::emit_pending_leave(gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Returning G_SOURCE_REMOVE ends the timer, so the id is forgotten first; a later motion would
  // otherwise try to remove a source that is gone.
  s->pending_leave_ = 0;
  s->drag_inside_ = false;
  s->emit("talvir://drag-leave", "null");
  return G_SOURCE_REMOVE;
}

// Holds the leave back for 50 ms. A drop that follows at once cancels the timer and the page gets
// only drag-drop; if nothing follows, emit_pending_leave reports drag-leave.
void Shell::on_drag_leave(GtkWidget* w, GdkDragContext*, guint, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  g_signal_stop_emission_by_name(w, "drag-leave");
  // GTK sends a leave just before a drop; only a leave that no drop follows
  // is one for the page.
  if (s->pending_leave_ == 0) s->pending_leave_ = g_timeout_add(50, &Shell::emit_pending_leave, s);
}

}  // namespace

// Refuses a context without a "main" window entry or without assets before making anything. The
// settings are moved out of the builder on success, so one builder yields one app.
Result<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context) {
  if (context.window("main") == nullptr) return err(std::string("no window \"main\" in the configuration"));
  if (!context.assets) return err(std::string("no page assets"));
  return std::unique_ptr<App>(std::make_unique<Shell>(std::move(context), std::move(s_)));
}

}  // namespace talvir::desktop::shell
