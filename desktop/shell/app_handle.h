#pragma once
// What commands, handlers and the setup step see of the running application.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/state_registry.h"

namespace talvir::desktop::shell {

enum class AttentionKind { Critical };

// A window of the application. Commands sent from another thread are
// carried out on the main loop; queries from another thread wait for it.
// A query that cannot be answered (the window is gone) is false.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_focused() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void set_content_protected(bool on) = 0;
  virtual void set_zoom(double factor) = 0;
  // Draws the user's eye to the window; none withdraws the request. A
  // window that cannot do it ignores the request.
  virtual void request_user_attention(std::optional<AttentionKind>) {}
};

enum class WindowEventKind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, ThemeChanged };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // Focused: gained (true) or lost
  // CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};

enum class RunEvent { Ready, Exit };

class AppHandle;

// The application as a thread that may outlive it sees it. A thread that is
// not joined before the shell ends (the call owner, the loops, the update
// thread, notification callbacks) holds a link, never the handle itself:
// once the link is closed every use is refused, and closing waits for the
// uses in progress, so no thread is inside the shell when it goes.
class AppLink {
 public:
  explicit AppLink(AppHandle& app) : app_(&app) {}
  AppLink(const AppLink&) = delete;
  AppLink& operator=(const AppLink&) = delete;

  // Runs fn(app) while the application is there; false, without running it,
  // once the link is closed. A use may nest in another on the same thread.
  template <class F>
  bool with(F&& fn) {
    AppHandle* app = enter();
    if (app == nullptr) return false;
    struct Leave {
      AppLink* link;
      ~Leave() { link->leave(); }
    } leave{this};
    fn(*app);
    return true;
  }
  // Refuses every later use, then waits until no use is in progress. Never
  // from inside a use.
  void close() {
    std::unique_lock lock(mu_);
    app_ = nullptr;
    idle_.wait(lock, [this] { return users_ == 0; });
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return app_ == nullptr;
  }

 private:
  AppHandle* enter() {
    std::lock_guard lock(mu_);
    if (app_ != nullptr) ++users_;
    return app_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--users_ == 0) idle_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  AppHandle* app_;
  size_t users_ = 0;
};

class AppHandle {
 public:
  // An implementation that ends while threads still run closes the link
  // first (the shell does, as its main loop ends); this is the last resort.
  virtual ~AppHandle() { link_->close(); }
  // Shared with every thread that may still run when the application ends.
  std::shared_ptr<AppLink> link() const { return link_; }
  virtual StateRegistry& states() = 0;
  // Sends an event to the page of every window; `payload_json` is one JSON
  // value. Any thread; events keep their order. False when no page can take
  // it now (the main loop is not running, or no app page is loaded): the
  // event is dropped and the caller may send it again later.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Runs `fn` on the main loop (at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Ends the main loop with `code`; restart() also starts the program again.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // The user's data directory joined with the application identifier.
  virtual std::string app_data_dir() const = 0;

 protected:
  void close_link() { link_->close(); }

 private:
  std::shared_ptr<AppLink> link_ = std::make_shared<AppLink>(*this);
};

}  // namespace talvir::desktop::shell
