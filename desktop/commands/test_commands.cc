// Commands for the window tests only (registered with --automation): they
// exercise the transport — answers, failures, byte answers, events and
// ordered channels — without the core, and stand in for what only the
// update check or the desktop would otherwise bring.
#include <gtk/gtk.h>

#include <thread>

#include "base/json.h"
#include "desktop/commands/cmd_files.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/commands/commands.h"

namespace talvir::desktop {

using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Failure;
using shell::Run;

void register_test_commands(shell::CommandTable& table) {
  table.add("test_echo", Run::Inline, [](Call& c) -> CommandResult { return Answer::json(c.args.object()); });
  table.add("test_fail", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(v, c.args.value("error"));
    return err(Failure::value(*v));
  });
  table.add("test_bytes", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(n, c.args.u32("length"));
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xff);
    return Answer::bytes(std::move(b));
  });
  table.add("test_event", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(name, c.args.string("name"));
    TALVIR_TRY(count, c.args.u32("count"));
    for (uint32_t i = 0; i < count; ++i) c.app->emit(name, "{\"seq\":" + std::to_string(i) + "}");
    return Answer::null();
  });
  table.add("test_channel", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(channel, c.args.channel("channel"));
    TALVIR_TRY(count, c.args.u32("count"));
    TALVIR_TRY(bytes_every, c.args.u32("bytesEvery"));
    // Messages come from two threads in turn; the sequence keeps them in order.
    for (uint32_t i = 0; i < count; ++i) {
      bool as_bytes = bytes_every != 0 && i % bytes_every == bytes_every - 1;
      auto send = [&] {
        if (as_bytes) {
          Bytes b(3000);
          for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>((k + i) & 0xff);
          channel.send_bytes(std::move(b));
        } else {
          channel.send_json_text("{\"seq\":" + std::to_string(i) + "}");
        }
      };
      if (i % 2 == 1)
        std::thread(send).join();
      else
        send();
    }
    return Answer::null();
  });
  table.add("test_hide", Run::Inline, [](Call& c) -> CommandResult {
    if (auto w = c.app->window("main")) w->hide();
    return Answer::null();
  });
  // The program's open message dialogs as GTK holds them (title, text,
  // secondary text, whether the text is read as markup); {"close": true}
  // closes them after reading. Runs on the main thread, as GTK needs.
  table.add("test_message_dialogs", Run::Inline, [](Call& c) -> CommandResult {
    const JsonValue* flag = c.args.object().is_object() ? c.args.object().find("close") : nullptr;
    bool close = flag != nullptr && flag->is_bool() && flag->as_bool();
    JsonWriter j;
    j.begin_array();
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      gchar* text = nullptr;
      gchar* secondary = nullptr;
      gboolean markup = FALSE;
      g_object_get(l->data, "text", &text, "secondary-text", &secondary, "use-markup", &markup, nullptr);
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      j.begin_object()
          .field("title", std::string_view(title ? title : ""))
          .field("text", std::string_view(text ? text : ""))
          .field("secondary", std::string_view(secondary ? secondary : ""))
          .field("markup", markup != FALSE)
          .end_object();
      g_free(text);
      g_free(secondary);
      if (close) gtk_widget_destroy(GTK_WIDGET(l->data));
    }
    g_list_free(tops);
    j.end_array();
    return Answer::json_text(j.take());
  });
  table.add("test_window_state", Run::Inline, [](Call& c) -> CommandResult {
    auto w = c.app->window("main");
    JsonWriter j;
    j.begin_object()
        .field("visible", w && w->is_visible())
        .field("focused", w && w->is_focused())
        .field("minimized", w && w->is_minimized())
        .end_object();
    return Answer::json_text(j.take());
  });
  // What the update check does when it has found an update: keeps it as the
  // ready update and tells the page.
  table.add("test_ready_update", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(version, c.args.string("version"));
    TALVIR_TRY(notes, c.args.string("notes"));
    TALVIR_TRY(slot, c.state<UpdateCheckState>("slot"));
    {
      std::lock_guard lock(slot->mu);
      slot->ready = ReadyUpdate{version, notes};
    }
    c.app->emit("update_ready", "null");
    return Answer::null();
  });
  // Files dropped onto the window at a position in the webview's physical
  // pixels, as the shell reports a drop from the desktop: the paths become
  // readable first, then the page hears the drag come in and the drop.
  table.add("test_drop_files", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(paths, c.args.string_list("paths"));
    TALVIR_TRY(x, c.args.number("x"));
    TALVIR_TRY(y, c.args.number("y"));
    JsonWriter position;
    position.begin_object().field("x", x).field("y", y).end_object();
    JsonWriter list;
    list.begin_array();
    for (const auto& p : paths) {
      PathGrants::process().allow_read(p);
      list.value(std::string_view(p));
    }
    list.end_array();
    std::string at = position.take();
    c.app->emit("talvir://drag-enter", "{\"paths\":[],\"position\":" + at + "}");
    c.app->emit("talvir://drag-drop", "{\"paths\":" + list.take() + ",\"position\":" + at + "}");
    return Answer::null();
  });
}

}  // namespace talvir::desktop
