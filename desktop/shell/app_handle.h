#pragma once
// What commands, handlers and the setup step see of the running application.
#include <functional>
#include <memory>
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

class AppHandle {
 public:
  virtual ~AppHandle() = default;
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
};

}  // namespace talvir::desktop::shell
