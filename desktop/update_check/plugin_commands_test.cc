/*
 * Sends the updater commands as JSON through two IPC dispatchers, one for a window that is granted
 * them and one for the main page, which is not. A local feed serves a signed release and program
 * stubs take the place of the system's installer. Jobs run on the calling thread, so each reply is
 * complete when call() returns. The tests read the replies, the channel messages, the feed's
 * requests and the size of the resource table.
 */
#include "desktop/update_check/plugin_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop/shell/ipc.h"
#include "desktop/shell/permissions.h"
#include "desktop/update_check/state.h"
#include "desktop/update_check/testing/test_app.h"
#include "desktop/update_check/thread.h"
#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"
#include "updater/config.h"
#include "updater/install.h"
#include "updater/test_programs.h"
#include "updater/testing/test_feed.h"
#include "updater/testing/test_signer.h"

namespace talvir::desktop {
namespace plugin_commands_test {

using tests::FeedReply;
using updater::testing::ProgramStubs;
using updater::testing::TestSigner;

// Runs every job at once, on the calling thread.
class InlineExecutor : public shell::Executor {
 public:
  // Running the job here and now is what lets call() return a filled reply without waiting.
  void post_main(std::function<void()> fn) override { fn(); }
  void post_async(std::function<void()> fn) override { fn(); }
  void post_blocking(std::function<void()> fn) override { fn(); }
};

// Keeps the messages of all channels in one list, in order of arrival, so a test clears it before
// it looks at another download.
class Channels : public shell::ChannelSender::Sink {
 public:
  bool channel_message(const std::string&, uint64_t, uint64_t, shell::Answer m) override {
    messages.push_back(m.json());
    return true;
  }
  void channel_end(const std::string&, uint64_t) override {}
  std::vector<std::string> messages;
};

class UpdaterCommands : public updater::testing::SignedFeedTest {
 protected:
  void SetUp() override {
    SignedFeedTest::SetUp();
    if (HasFatalFailure()) return;

    // The configuration goes through the plugin's own initialisation, and the resulting state is
    // managed in the application, where the check command looks for it.
    auto plugin = updater::build_updater_plugin({});
    std::string config = R"({"pubkey":")" + signer_.pubkey_text() + R"(","endpoints":[")" + feed_->base_url() +
                         R"(/latest.json"],"requireSignedVersion":true})";
    ASSERT_TRUE(plugin.initialize(*parse_json(config)).ok());
    plugin.setup([&](std::shared_ptr<const updater::UpdaterState> s) { return app_.states().manage(std::move(s)); });
    app_.states().manage(load_update_state(std::nullopt, *updater::parse_version("1.2.0")));
    auto settings = std::make_shared<UpdateSettings>();
    // Points the installer at the stubs, so no real package program is started.
    for (auto& [name, path] : stubs_.table()) settings->programs[name] = path;
    app_.states().manage(settings);

    // 300 bytes with the magic, sent in three pieces of 100. The tests rely on that total for the
    // content length, the progress sum and the installed size.
    package_ = std::string(updater::kDebMagic) + std::string(279, 'p');
    feed_->serve("/pkg.deb",
                 FeedReply::pieces({package_.substr(0, 100), package_.substr(100, 100), package_.substr(200)}, true));
    std::string sig = signer_.sign(package_, "version:1.3.0");
    feed_->serve("/latest.json", FeedReply::json(R"({"version":"1.3.0","platforms":{"linux-x86_64-deb":{"url":")" +
                                                 feed_->base_url() + R"(/pkg.deb","signature":")" + sig + R"("}}})"));

    register_updater_commands(*builtins_, resources_);
    // The two dispatchers share the tables, the executor and the application; only the window name
    // differs, so a different answer comes from the permissions.
    for (auto* ipc : {&granted_, &page_}) {
      ipc->set_load_token("tok");
      ipc->set_channel_sink(channels_);
    }
  }
  // `args` is pasted in as raw JSON, so a test can send any shape of argument and has to keep it
  // well formed itself.
  std::string call(shell::IpcDispatcher& ipc, const std::string& cmd, const std::string& args = "{}") {
    std::string reply;
    ipc.handle(R"({"token":"tok","cmd":"plugin:updater|)" + cmd + R"(","args":)" + args + "}", true,
               [&](std::string e) { reply = std::move(e); });
    return reply;
  }
  std::string call(const std::string& cmd, const std::string& args = "{}") { return call(granted_, cmd, args); }
  // The rid of a fresh check's release.
  uint32_t checked() {
    // Each call runs a new check and adds a row, which is why the table sizes in the tests count
    // the calls of this helper.
    auto r = parse_json(call("check"));
    EXPECT_TRUE(r.ok());
    const JsonValue* v = r->find("value");
    EXPECT_TRUE(v && v->is_object()) << write_json(*r);
    return static_cast<uint32_t>(v->find("rid")->as_u64());
  }

  ProgramStubs stubs_;
  testing::TestApp app_;
  std::string package_;
  InlineExecutor exec_;
  // The members below are built in order of declaration: the byte store takes this clock, and the
  // dispatchers take the store, the executor and both tables.
  FakeClock clock_;
  shell::ByteStore bytes_{clock_};
  std::shared_ptr<shell::CommandTable> commands_ = std::make_shared<shell::CommandTable>();
  std::shared_ptr<shell::CommandTable> builtins_ = std::make_shared<shell::CommandTable>();
  std::shared_ptr<UpdaterResources> resources_ = std::make_shared<UpdaterResources>();
  std::shared_ptr<Channels> channels_ = std::make_shared<Channels>();
  shell::IpcDispatcher granted_{commands_, builtins_, exec_, bytes_, &app_, std::string(shell::kUpdaterProbeWindow)};
  shell::IpcDispatcher page_{commands_, builtins_, exec_, bytes_, &app_, "main"};
};

TEST_F(UpdaterCommands, ThePageIsRefusedEveryOneBeforeItRuns) {
  for (std::string_view full : kUpdaterCommands) {
    // Keeps what follows the bar, because call() puts the prefix back.
    std::string name(full.substr(full.find('|') + 1));
    // The arguments are plausible for all the commands, so the refusal cannot be mistaken for an
    // argument error. The empty request list and table below show that none of them ran.
    EXPECT_EQ(call(page_, name, R"({"rid":1,"updateRid":1,"bytesRid":2,"onEvent":{"$channel":1}})"),
              R"({"ok":false,"error":")" + std::string(full) + R"( not allowed on window \"main\""})");
  }
  EXPECT_TRUE(feed_->requests().empty());
  EXPECT_EQ(resources_->size(), 0u);
}

TEST_F(UpdaterCommands, CheckDownloadInstall) {
  // This check and the one in checked() each store the release, which gives the two rows counted
  // at the end.
  std::string check = call("check");
  EXPECT_NE(check.find(R"("currentVersion":"1.2.0","version":"1.3.0","date":null,"body":null,"rawJson":{)"),
            std::string::npos)
      << check;
  uint32_t rid = checked();

  std::string dl = call("download", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":{"$channel":5}})");
  auto answer = parse_json(dl);
  ASSERT_TRUE(answer.ok() && answer->find("value")) << dl;
  uint32_t bytes_rid = static_cast<uint32_t>(answer->find("value")->as_u64());
  ASSERT_GE(channels_->messages.size(), 3u);
  EXPECT_EQ(channels_->messages.front(), R"({"event":"Started","data":{"contentLength":300}})");
  EXPECT_EQ(channels_->messages.back(), R"({"event":"Finished"})");
  uint64_t sum = 0;
  // How the body is cut into chunks is not fixed, so the test adds up everything between the first
  // and the last message and compares the total. Writing i + 1 < size avoids subtracting from an
  // unsigned number.
  for (size_t i = 1; i + 1 < channels_->messages.size(); ++i) {
    auto m = parse_json(channels_->messages[i]);
    ASSERT_EQ(m->find("event")->as_string(), "Progress");
    sum += static_cast<uint64_t>(m->find("data")->find("chunkLength")->as_u64());
  }
  EXPECT_EQ(sum, 300u);

  std::string ids = R"({"updateRid":)" + std::to_string(rid) + R"(,"bytesRid":)";
  // The release's own id is passed as the package: the row exists but is of the other kind.
  EXPECT_EQ(call("install", ids + std::to_string(rid) + "}"),
            R"({"ok":false,"error":"resource id )" + std::to_string(rid) + R"( is not a downloaded package"})");
  // restartAfterInstall is accepted but has no effect, as the restart count below shows.
  EXPECT_EQ(call("install", ids + std::to_string(bytes_rid) + R"(,"restartAfterInstall":true})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(app_.restarts, 0);
  EXPECT_EQ(stubs_.calls().back(), "package mode 600 folder 700 size 300");
  // The successful installation removed the package, so the same id now names nothing.
  EXPECT_EQ(call("install", ids + std::to_string(bytes_rid) + "}"),
            R"({"ok":false,"error":"resource id )" + std::to_string(bytes_rid) + R"( is invalid"})");

  channels_->messages.clear();
  EXPECT_EQ(call("download_and_install", R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":{"$channel":6}})"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(channels_->messages.back(), R"({"event":"Finished"})");
  EXPECT_EQ(resources_->size(), 2u);  // the two checks' releases: the bytes were never kept
}

TEST_F(UpdaterCommands, InstallRefusesBytesOfAnotherUpdate) {
  // Both checks find the same release, yet each gets its own id. The package is tied to the id,
  // not to the version, so mixing the two is refused although their contents agree.
  uint32_t first = checked();
  uint32_t second = checked();
  std::string dl = call("download", R"({"rid":)" + std::to_string(first) + R"(,"onEvent":{"$channel":5}})");
  auto answer = parse_json(dl);
  ASSERT_TRUE(answer.ok() && answer->find("value")) << dl;
  std::string bytes_rid = std::to_string(answer->find("value")->as_u64());

  EXPECT_EQ(call("install", R"({"updateRid":)" + std::to_string(second) + R"(,"bytesRid":)" + bytes_rid + "}"),
            R"({"ok":false,"error":"resource id )" + bytes_rid + " was not downloaded for update resource id " +
                std::to_string(second) + R"("})");
  EXPECT_TRUE(stubs_.calls().empty());  // nothing was started
  EXPECT_EQ(resources_->size(), 3u);    // the bytes are kept for their own update
  // The refusal used nothing up: with the matching id the same bytes still install.
  EXPECT_EQ(call("install", R"({"updateRid":)" + std::to_string(first) + R"(,"bytesRid":)" + bytes_rid + "}"),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(stubs_.calls().back(), "package mode 600 folder 700 size 300");
}

TEST_F(UpdaterCommands, DownloadFailuresKeepNothing) {
  uint32_t rid = checked();
  // The object is left open on purpose; each call adds its own headers and the closing brace.
  std::string args = R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":{"$channel":5})";
  size_t before = feed_->requests().size();

  // In the raw literal \n is a JSON escape, so the header value holds a real line break, which may
  // not go into a request.
  EXPECT_EQ(call("download", args + R"(,"headers":[["X-A","a\nb"]]})"),
            R"({"ok":false,"error":"failed to parse header value"})");
  EXPECT_EQ(call("download", args + R"(,"headers":[["X A","a"]]})"),
            R"({"ok":false,"error":"invalid HTTP header name"})");
  EXPECT_EQ(feed_->requests().size(), before);

  feed_->serve("/pkg.deb", FeedReply::with_status(404));
  // The empty list clears the stored headers, and the request still carries the default Accept
  // that is checked below.
  EXPECT_EQ(call("download", args + R"(,"headers":[]})"),
            R"({"ok":false,"error":"`Download request failed with status: 404 Not Found`"})");
  // An error status ends the download before any event, so not even Finished is sent.
  EXPECT_TRUE(channels_->messages.empty());
  auto sent = feed_->requests().back();
  EXPECT_EQ(sent.header("accept"), "application/octet-stream");

  // With an empty body there is no chunk and so no Started, but the end is still reported; the
  // signature check fails after that.
  feed_->serve("/pkg.deb", FeedReply::make(200, "application/octet-stream", ""));
  EXPECT_EQ(call("download", args + R"(,"headers":[["Accept","text/x"]]})"),
            R"({"ok":false,"error":"The signature verification failed"})");
  EXPECT_EQ(channels_->messages, std::vector<std::string>{R"({"event":"Finished"})"});
  // The caller's Accept takes the place of the default instead of being sent beside it.
  EXPECT_EQ(feed_->requests().back().count("accept"), 1u);
  EXPECT_EQ(feed_->requests().back().header("accept"), "text/x");
  // Only the checked release is left; none of the failed downloads added a row.
  EXPECT_EQ(resources_->size(), 1u);
}

TEST_F(UpdaterCommands, CheckRefusesBadArgumentsBeforeAnyRequest) {
  // Position 1 is right after the opening brace, so this asserts the failure without fixing the
  // wording of the URL error.
  EXPECT_EQ(call("check", R"({"proxy":"not a url"})").find(R"("ok":false)"), 1u);
  EXPECT_EQ(call("check", R"({"headers":[["Bad Name","x"]]})"), R"({"ok":false,"error":"invalid HTTP header name"})");
  EXPECT_TRUE(feed_->requests().empty());
  // 204 is the feed's way of saying that there is no release, which the command answers with null
  // rather than an error.
  feed_->serve("/latest.json", FeedReply::with_status(204));
  EXPECT_EQ(call("check", R"({"timeout":1500})"), R"({"ok":true,"value":null})");
}

}  // namespace plugin_commands_test
}  // namespace talvir::desktop
