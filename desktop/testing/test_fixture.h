/*
 * Lets a test send one JSON message to the dispatcher and read what comes back. Shell::raw writes
 * the message, hands it over and drains the QueueExecutor that holds the posted work; call and
 * answer turn the reply into a JsonValue or a tagged string. FakeApp and FakeWindow record what
 * commands do to them in public fields, which the test inspects afterwards. Shell registers no
 * states itself, so a test whose command looks them up calls register_memory_states on its app
 * first.
 */
#pragma once
// A shell without a window for the command tests: the real command table
// behind the real IPC dispatcher, jobs run on demand, events recorded.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/bridge/bridge.h"
#include "core/routing/routing.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/commands/commands.h"
#include "desktop/setup.h"
#include "desktop/shell/ipc.h"

namespace talvir::desktop::test {

// Main, async and blocking work share one queue, so it runs in posting order on the thread that
// calls run_all. The queue has no lock; posting and running belong on one thread.
class QueueExecutor : public shell::Executor {
 public:
  void post_main(std::function<void()> fn) override { q.push_back(std::move(fn)); }
  void post_async(std::function<void()> fn) override { q.push_back(std::move(fn)); }
  void post_blocking(std::function<void()> fn) override { q.push_back(std::move(fn)); }
  void run_all() {
    // Checked again after each job, so work posted by a job runs in the same call.
    while (!q.empty()) {
      // Taken off the queue before it runs, so a job that calls run_all itself does not run twice.
      auto fn = std::move(q.front());
      q.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> q;
};

class FakeWindow : public shell::Window {
 public:
  std::string label() const override { return "main"; }
  bool is_minimized() override { return false; }
  bool is_visible() override { return true; }
  bool is_focused() override { return true; }
  void unminimize() override {}
  void show() override {}
  void hide() override {}
  void set_focus() override {}
  void set_content_protected(bool on) override { protection.push_back(on); }
  void set_zoom(double f) override { zoom.push_back(f); }
  void request_user_attention(std::optional<shell::AttentionKind> kind) override {
    // Keeps only whether a kind was given, not which one.
    attention.push_back(kind.has_value());
  }
  std::vector<bool> protection;
  std::vector<double> zoom;
  std::vector<bool> attention;  // true: asked, false: withdrawn
};

class FakeApp : public shell::AppHandle {
 public:
  shell::StateRegistry& states() override { return states_; }
  bool emit(std::string_view event, std::string payload) override {
    // With refused_emits = 2, the first two emissions return false and leave no event; the third
    // is recorded.
    if (refused_emits > 0) {
      --refused_emits;
      return false;
    }
    events.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  std::shared_ptr<shell::Window> window(std::string_view label) override { return label == "main" ? main : nullptr; }
  // Runs at once inside the caller, unlike QueueExecutor::post_main, which waits for run_all.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override { ++restarts; }
  std::string app_data_dir() const override { return data_dir; }

  shell::StateRegistry states_;
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
  std::vector<std::pair<std::string, std::string>> events;
  int refused_emits = 0;  // this many emissions fail, the next ones succeed
  std::string data_dir;
  int restarts = 0;
};

// The states of an in-memory start, registered as setup does.
inline core::BridgeRef register_memory_states(FakeApp& app) {
  PreparedCore p;
  core::BridgeOptions o;
  o.start_threads = false;
  p.bridge = core::new_bridge_state(o);
  // Set before the registration below, so the states start out with the status code of
  // kDataDirBusy.
  p.key_owner->startup_status = startup_code(LocalKeyError::kDataDirBusy);
  register_shared_states(app, p);
  return p.bridge;
}

// Member order matters: bytes needs clock, and ipc comes last so that it is destroyed first, while
// the exec, bytes and app handed to it still exist.
struct Shell {
  std::shared_ptr<shell::CommandTable> table = std::make_shared<shell::CommandTable>();
  QueueExecutor exec;
  FakeClock clock;
  shell::ByteStore bytes{clock};
  FakeApp app;
  std::unique_ptr<shell::IpcDispatcher> ipc;

  Shell() {
    register_app_commands(*table);
    ipc = std::make_unique<shell::IpcDispatcher>(table, std::make_shared<shell::CommandTable>(), exec, bytes, &app);
    // Must equal the token that raw writes into each message.
    ipc->set_load_token("tok");
  }

  // The envelope of one call, after every job it started has run.
  JsonValue call(std::string_view cmd, std::string_view args_json = "{}") {
    std::string reply = raw(cmd, args_json);
    auto v = parse_json(reply);
    EXPECT_TRUE(v.ok()) << reply;
    // An unreadable reply fails the test but yields JSON null, so the test can run on.
    return v.ok() ? std::move(v).value() : JsonValue::null();
  }
  // The answer's JSON text as written (keys in their order), "BYTES:" and
  // the byte URL, or "ERR:" and the failure's JSON text.
  std::string answer(std::string_view cmd, std::string_view args_json = "{}") {
    std::string reply = raw(cmd, args_json);
    // Cuts the text between head and the closing brace: {"ok":true,"value":[1,2]} gives [1,2]. It
    // matches the envelope's exact spelling, so a space or another key order would fall through to
    // the parse below.
    auto strip = [&](std::string_view head) -> std::optional<std::string> {
      if (!reply.starts_with(head) || !reply.ends_with("}")) return std::nullopt;
      return reply.substr(head.size(), reply.size() - head.size() - 1);
    };
    if (auto v = strip("{\"ok\":true,\"value\":")) return *v;
    if (auto e = strip("{\"ok\":false,\"error\":")) return "ERR:" + *e;
    auto e = parse_json(reply);
    if (e.ok() && e->is_object())
      if (const JsonValue* b = e->find("bytes")) return "BYTES:" + b->as_string();
    return "unreadable envelope " + reply;
  }
  // The command name is escaped, but args_json is pasted in as it stands and must already be valid
  // JSON.
  std::string raw(std::string_view cmd, std::string_view args_json) {
    std::string msg = "{\"token\":\"tok\",\"cmd\":";
    append_json_string(msg, cmd);
    msg += ",\"args\":" + std::string(args_json) + "}";
    std::string reply;
    ipc->handle(msg, true, [&](std::string e) { reply = std::move(e); });
    // The callback writes to the local reply, so the jobs must run before the return. If none
    // answers, the result is an empty string.
    exec.run_all();
    return reply;
  }
};

}  // namespace talvir::desktop::test
