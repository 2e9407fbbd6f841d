/*
 * Drives IpcDispatcher with JSON messages and compares the envelopes that come back, then checks
 * the grant list and the ByteStore's limits directly. The Fixture registers one small command for
 * each behaviour under test and collects replies in the order they arrive. Its executor only
 * queues work, so a test decides when worker and main-thread jobs run. Inline commands and
 * refusals made by the dispatcher answer inside send(); Async and Blocking commands need drain()
 * or run_all() first.
 */
#include "desktop/shell/ipc.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"
#include "desktop/shell/permissions.h"

namespace talvir::desktop::shell {
namespace ipc_test {

class FakeExecutor : public Executor {
 public:
  // Nothing runs on posting, so a test can look at each queue between the steps.
  void post_main(std::function<void()> fn) override { main.push_back(std::move(fn)); }
  void post_async(std::function<void()> fn) override { async.push_back(std::move(fn)); }
  void post_blocking(std::function<void()> fn) override { blocking.push_back(std::move(fn)); }
  static void run_all(std::deque<std::function<void()>>& q) {
    // A job leaves the queue before it runs, so it may post to the same queue, and the loop then
    // runs the new job as well.
    while (!q.empty()) {
      auto fn = std::move(q.front());
      q.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> main, async, blocking;
};

class FakeApp : public AppHandle {
 public:
  StateRegistry& states() override { return states_; }
  bool emit(std::string_view, std::string) override { return true; }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  // Runs in place, without passing through the executor's main queue.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override {}
  std::string app_data_dir() const override { return "/tmp"; }
  StateRegistry states_;
};

struct Counter {
  // Shows up as the answer of the `counter` command once a Counter is registered.
  int value = 41;
};

// The order of members matters: the store is built on the clock, and the dispatcher on the tables,
// executor, store and app, so those must be declared first.
struct Fixture {
  std::shared_ptr<CommandTable> commands = std::make_shared<CommandTable>();
  std::shared_ptr<CommandTable> builtins = std::make_shared<CommandTable>();
  FakeExecutor exec;
  FakeClock clock;
  ByteStore bytes{clock};
  FakeApp app;
  IpcDispatcher ipc{commands, builtins, exec, bytes, &app};
  std::vector<std::string> replies;
  int body_runs = 0;

  Fixture() {
    // Without a token the dispatcher would refuse every message a test sends.
    ipc.set_load_token("tok1");
    // Returns its arguments unchanged, so a message without args is answered with null.
    commands->add("echo", Run::Inline, [this](Call& c) -> CommandResult {
      ++body_runs;
      return Answer::json(c.args.object());
    });
    // Counts the run before it reads `n`, so a call with a bad argument still counts as one run.
    commands->add("slow", Run::Async, [this](Call& c) -> CommandResult {
      ++body_runs;
      TALVIR_TRY(n, c.args.u32("n"));
      return Answer::json_text(std::to_string(n * 2));
    });
    commands->add("core_work", Run::Blocking, [](Call&) -> CommandResult { return Answer::null(); });
    commands->add("picture", Run::Async, [](Call& c) -> CommandResult {
      TALVIR_TRY(n, c.args.u32("n"));
      // The argument sets the length, which lets a test ask for a long answer or an empty one.
      return Answer::bytes(Bytes(n, 0xab));
    });
    commands->add("counter", Run::Inline, [](Call& c) -> CommandResult {
      TALVIR_TRY(counter, c.state<Counter>("bridge"));
      return Answer::json_text(std::to_string(counter->value));
    });
    commands->add("refuse", Run::Inline, [](Call&) -> CommandResult { return err(Failure::string("write_failed")); });
    // Runs on a worker, so the exception has to be caught there and come back as a failure.
    commands->add("throws", Run::Async, [](Call&) -> CommandResult { throw std::runtime_error("boom"); });
    builtins->add("plugin:window|title", Run::Inline, [](Call&) -> CommandResult { return Answer::string("TALVIR"); });
  }
  // Uses the fixture's first token only if the message says so: tests write the token into the
  // text themselves.
  void send(std::string_view msg, bool main_frame = true) {
    ipc.handle(msg, main_frame, [this](std::string e) { replies.push_back(std::move(e)); });
  }
  // Worker queues go first because their jobs post the replies to the main queue; with main run
  // first, those replies would stay queued.
  void drain() {
    FakeExecutor::run_all(exec.async);
    FakeExecutor::run_all(exec.blocking);
    FakeExecutor::run_all(exec.main);
  }
};

TEST(Ipc, InlineCommandAnswersAtOnce) {
  Fixture f;
  f.send(R"({"token":"tok1","cmd":"echo","args":{"b":[1,2],"a":"x"}})");
  ASSERT_EQ(f.replies.size(), 1u);
  // The page sent b before a, but the answer lists a first: the value is parsed and written anew,
  // not passed through as text.
  EXPECT_EQ(f.replies[0], R"({"ok":true,"value":{"a":"x","b":[1,2]}})");
}

TEST(Ipc, AsyncAndBlockingCommandsAnswerFromTheMainThreadQueue) {
  Fixture f;
  f.send(R"({"token":"tok1","cmd":"slow","args":{"n":21}})");
  f.send(R"({"token":"tok1","cmd":"core_work","args":{}})");
  EXPECT_TRUE(f.replies.empty());
  // The queue a job lands in shows that Run::Async and Run::Blocking are kept apart.
  ASSERT_EQ(f.exec.async.size(), 1u);
  ASSERT_EQ(f.exec.blocking.size(), 1u);
  FakeExecutor::run_all(f.exec.async);
  FakeExecutor::run_all(f.exec.blocking);
  EXPECT_TRUE(f.replies.empty());  // nothing answers from a worker
  FakeExecutor::run_all(f.exec.main);
  // Replies follow the order in which the worker queues were run: 21 * 2 from `slow`, then the
  // null of `core_work`.
  EXPECT_EQ(f.replies, (std::vector<std::string>{R"({"ok":true,"value":42})", R"({"ok":true,"value":null})"}));
}

TEST(Ipc, RefusesMessagesFromOtherFramesAndOtherLoads) {
  // The first case has the right token, so the frame alone must refuse it. The next three have a
  // command but a wrong, absent or non-string token. The rest lack a usable command name.
  struct Case {
    std::string_view msg;
    bool main_frame;
    std::string_view error;
  } cases[] = {
      {R"({"token":"tok1","cmd":"echo"})", false, kRefusedFrame},
      {R"({"token":"tok0","cmd":"echo"})", true, kRefusedToken},
      {R"({"cmd":"echo"})", true, kRefusedToken},
      {R"({"token":7,"cmd":"echo"})", true, kRefusedToken},
      {R"({"token":"tok1"})", true, kMalformed},
      {R"({"token":"tok1","cmd":5})", true, kMalformed},
      {R"([1,2])", true, kMalformed},
      {R"(not json)", true, kMalformed},
  };
  // A new fixture for each case keeps replies and body_runs from carrying over.
  for (const Case& c : cases) {
    Fixture f;
    f.send(c.msg, c.main_frame);
    ASSERT_EQ(f.replies.size(), 1u) << c.msg;
    EXPECT_EQ(f.replies[0], envelope_error(Failure::string(c.error).json)) << c.msg;
    EXPECT_EQ(f.body_runs, 0) << c.msg;
  }
}

TEST(Ipc, ANewLoadRetiresTheOldToken) {
  Fixture f;
  // Replaces tok1 from the fixture, so the same command now fails with the old token and passes
  // with the new one.
  f.ipc.set_load_token("tok2");
  f.send(R"({"token":"tok1","cmd":"echo"})");
  f.send(R"({"token":"tok2","cmd":"echo"})");
  ASSERT_EQ(f.replies.size(), 2u);
  EXPECT_NE(f.replies[0].find("current page load"), std::string::npos);
  EXPECT_EQ(f.replies[1], R"({"ok":true,"value":null})");
  // A document outside the app origin gets no token at all.
  f.ipc.set_load_token("");
  // Equal to the current token, yet refused, because an empty token never matches.
  f.send(R"({"token":"","cmd":"echo"})");
  EXPECT_NE(f.replies[2].find("current page load"), std::string::npos);
}

TEST(Ipc, UnknownNamesAndBadArgumentsFailBeforeTheBody) {
  Fixture f;
  // Differs from `echo` in case alone; names are matched exactly.
  f.send(R"({"token":"tok1","cmd":"Echo"})");
  // A string of digits is not taken as a number.
  f.send(R"({"token":"tok1","cmd":"slow","args":{"n":"21"}})");
  f.drain();
  ASSERT_EQ(f.replies.size(), 2u);
  // The unknown name is answered inside send(), while `slow` answers during drain(), which fixes
  // the order of the two replies.
  EXPECT_EQ(f.replies[0], R"({"ok":false,"error":"command Echo not found"})");
  EXPECT_NE(f.replies[1].find("invalid args `n` for command `slow`"), std::string::npos) << f.replies[1];
  EXPECT_EQ(f.body_runs, 1);  // the body ran, and refused at its first read
}

TEST(Ipc, GateRefusesBeforeAnyArgumentIsRead) {
  Fixture f;
  std::vector<std::string> gated;
  // Records each name it is asked about and lets just `echo` through.
  f.commands->set_gate([&](std::string_view cmd, AppHandle*) -> std::optional<Failure> {
    gated.emplace_back(cmd);
    if (cmd == "echo") return std::nullopt;
    return Failure::string("reentry_locked");
  });
  f.send(R"({"token":"tok1","cmd":"slow"})");          // arguments missing
  f.send(R"({"token":"tok1","cmd":"no_such_name"})");  // unknown name
  f.send(R"({"token":"tok1","cmd":"echo","args":{}})");
  f.drain();
  // The first two replies carry the gate's text, not a missing key or an unknown name, so the gate
  // came before both checks.
  EXPECT_EQ(f.replies,
            (std::vector<std::string>{R"({"ok":false,"error":"reentry_locked"})",
                                      R"({"ok":false,"error":"reentry_locked"})", R"({"ok":true,"value":{}})"}));
  EXPECT_EQ(gated, (std::vector<std::string>{"slow", "no_such_name", "echo"}));
}

TEST(Ipc, ByteAnswersAreFetchedOnceFromTheAppScheme) {
  Fixture f;
  f.send(R"({"token":"tok1","cmd":"picture","args":{"n":5000}})");
  f.send(R"({"token":"tok1","cmd":"picture","args":{"n":0}})");
  f.drain();
  ASSERT_EQ(f.replies.size(), 2u);
  auto env = parse_json(f.replies[0]).value();
  std::string url = env.find("bytes")->as_string();
  std::string prefix = "talvir://localhost/__bytes/";
  // rfind with position 0 can match at the start only, so 0 means that the URL begins with the
  // prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string id = url.substr(prefix.size());
  // 16 random bytes written as two hex digits each.
  EXPECT_EQ(id.size(), 32u);
  auto b = f.bytes.take(id);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Bytes(5000, 0xab));
  EXPECT_FALSE(f.bytes.take(id));  // served once
  // With n = 0 there is nothing to store, so the page gets no URL.
  EXPECT_EQ(f.replies[1], R"({"ok":true,"bytes":""})");
}

TEST(Ipc, FailuresKeepTheirValueAndThrowingBodiesAreContained) {
  Fixture f;
  // Answers at once because it is Inline, while `throws` waits for drain(); the replies keep that
  // order.
  f.send(R"({"token":"tok1","cmd":"refuse"})");
  f.send(R"({"token":"tok1","cmd":"throws"})");
  f.drain();
  ASSERT_EQ(f.replies.size(), 2u);
  // The handler's failure value reaches the page unchanged, with no added prefix.
  EXPECT_EQ(f.replies[0], R"({"ok":false,"error":"write_failed"})");
  // what() of the exception follows the dispatcher's own prefix.
  EXPECT_EQ(f.replies[1], R"({"ok":false,"error":"command failed: boom"})");
}

TEST(Ipc, SharedStatesAreLookedUpByType) {
  Fixture f;
  // Nothing is registered yet. The failure names "bridge", the label the handler passes to
  // state(); the lookup itself goes by the type Counter.
  f.send(R"({"token":"tok1","cmd":"counter"})");
  f.app.states_.manage(std::make_shared<Counter>());
  f.send(R"({"token":"tok1","cmd":"counter"})");
  ASSERT_EQ(f.replies.size(), 2u);
  EXPECT_EQ(f.replies[0], R"({"ok":false,"error":"state `bridge` is not registered for command `counter`"})");
  EXPECT_EQ(f.replies[1], R"({"ok":true,"value":41})");
  EXPECT_FALSE(f.app.states_.manage(std::make_shared<Counter>()));  // once per type
}

TEST(Ipc, BuiltinsPassOnlyWhenGranted) {
  Fixture f;
  // No drain is needed: the one built-in that runs here is Inline, and the other three are refused
  // before any handler.
  f.send(R"({"token":"tok1","cmd":"plugin:window|title"})");
  f.send(R"({"token":"tok1","cmd":"plugin:window|set_title","args":{"value":"x"}})");
  // No handler exists for this name either, but the grant is tested first, so the text says "not
  // allowed" and not "not found".
  f.send(R"({"token":"tok1","cmd":"plugin:dialog|open"})");
  f.send(R"({"token":"tok1","cmd":"plugin:window|is_enabled"})");  // granted, not provided
  ASSERT_EQ(f.replies.size(), 4u);
  EXPECT_EQ(f.replies[0], R"({"ok":true,"value":"TALVIR"})");
  EXPECT_EQ(f.replies[1], R"({"ok":false,"error":"plugin:window|set_title not allowed on window \"main\""})");
  EXPECT_EQ(f.replies[2], R"({"ok":false,"error":"plugin:dialog|open not allowed on window \"main\""})");
  EXPECT_EQ(f.replies[3], R"({"ok":false,"error":"command plugin:window|is_enabled not found"})");
}

TEST(Permissions, TheGrantOfWindowMain) {
  // Pins the size of the list, so adding or removing a grant means changing this number as well.
  EXPECT_EQ(builtin_grants().size(), 95u);
  EXPECT_TRUE(builtin_allowed("plugin:window|title", "main"));
  EXPECT_FALSE(builtin_allowed("plugin:window|title", "other"));  // another window gets none
  EXPECT_TRUE(builtin_allowed("plugin:notification|notify", "main"));
  EXPECT_TRUE(builtin_allowed("plugin:event|listen", "main"));
  // Several belong to a plugin with other commands granted above, so a grant must cover single
  // commands, not a whole plugin.
  for (std::string_view denied :
       {"plugin:window|set_title", "plugin:window|set_content_protected", "plugin:webview|set_zoom",
        "plugin:dialog|message", "plugin:updater|install", "plugin:notification|cancel", "plugin:app|set_theme"})
    EXPECT_FALSE(builtin_allowed(denied, "main")) << denied;
}

TEST(ByteStore, ExpiresAndCapsUnfetchedAnswers) {
  using namespace std::chrono;
  FakeClock clock;
  // Keeps entries for 10 seconds and holds 3 at most.
  ByteStore store(clock, seconds(10), 3);
  std::string a = store.put({1});
  clock.advance(seconds(11));
  // 11 seconds is past the limit. No put() has swept the store since, so take() itself must notice
  // the age.
  EXPECT_FALSE(store.take(a));
  std::string b = store.put({2});
  clock.advance(seconds(1));
  std::string c = store.put({3});
  clock.advance(seconds(1));
  std::string d = store.put({4});
  clock.advance(seconds(1));
  // b, c and d are stored at 11, 12 and 13 seconds, and e arrives at 14. b is then 3 seconds old,
  // well within the limit, so it is the cap that removes it.
  std::string e = store.put({5});  // drops the oldest (b)
  // c, d and e remain; a left the store in its failed take().
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.take(b));
  EXPECT_EQ(*store.take(e), Bytes{5});
  EXPECT_FALSE(store.take("nope"));
}

}  // namespace ipc_test
}  // namespace talvir::desktop::shell
