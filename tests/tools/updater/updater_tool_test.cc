/*
 * Runs the updater tool as a child process and compares its output and exit code with fixed texts.
 * SetUp gives each test its own CA, directory and TLS feed, so the list of requests starts empty
 * and can be checked at the end. The feed tests cover the check command; the verify test works on
 * files signed with minisign in the same directory and needs no feed answer.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"

namespace updater_tool_test {

namespace fsys = std::filesystem;
using talvir::tests::FeedReply;

struct ToolRun {
  int exit_code = -1;
  std::string out;
};

class UpdaterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = talvir::tests::TestCa::create();
    ASSERT_TRUE(ca);
    auto id = ca->issue({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(id);
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = fsys::temp_directory_path() / ("talvir-updater-tool-" + std::to_string(::getpid()));
    fsys::create_directories(dir_);
    std::ofstream(dir_ / "ca.pem") << ca->cert_pem();
    feed_ = std::make_unique<talvir::tests::TestUpdateFeed>(talvir::tests::TlsIdentity{id->cert_pem, id->key_pem});
    ASSERT_TRUE(feed_->start());
    // The version has a leading v, the notes hold quotes and the date has an offset. The Check
    // test expects "1.3.0", the quotes escaped again and +02:00 kept.
    feed_->serve(
        "/feed/linux/x86_64/deb.json",
        FeedReply::json(R"({"version":"v1.3.0","notes":"Say \"hi\"","pub_date":"2024-05-01T10:00:00+02:00",)"
                        R"("platforms":{"linux-x86_64-deb":{"url":"https://dl.example/t.deb","signature":"c2ln"}}})"));
  }
  void TearDown() override {
    feed_->stop();
    fsys::remove_all(dir_);
  }

  // The tool with the feed's CA as its only trust.
  ToolRun tool(const std::string& args) {
    ToolRun r;
    // The variable is set in front of the command, so it holds for this child alone and the test
    // process keeps its environment. Standard error is dropped, so a usage fault shows only in the
    // exit code.
    std::string cmd =
        "SSL_CERT_FILE='" + (dir_ / "ca.pem").string() + "' " + UPDATER_TOOL + " " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  std::string endpoint() {
    // The client fills in the placeholders: with --bundle deb and version 1.2.0 the request is
    // /feed/linux/x86_64/deb.json?v=1.2.0. The single quotes keep the shell from touching the
    // braces and the question mark.
    return "'" + feed_->base_url() + "/feed/{{target}}/{{arch}}/{{bundle_type}}.json?v={{current_version}}'";
  }

  fsys::path dir_;
  std::unique_ptr<talvir::tests::TestUpdateFeed> feed_;
};

TEST_F(UpdaterTool, Check) {
  // The feed serves only deb.json, so the rpm case gets no release. Version 1.3.0 equals the one
  // on offer and gives "no update". The plain http endpoint is refused for its scheme.
  struct Case {
    std::string args;
    int exit_code;
    std::string out;
  } cases[] = {
      {"check --bundle deb --current-version 1.2.0 --endpoint " + endpoint(), 0,
       R"({"currentVersion":"1.2.0","version":"1.3.0","date":"2024-05-01T10:00:00+02:00","body":"Say \"hi\"",)"
       R"("url":"https://dl.example/t.deb","signature":"c2ln"})"
       "\n"},
      {"check --bundle deb --current-version 1.3.0 --endpoint " + endpoint(), 0, "no update\n"},
      {"check --bundle rpm --current-version 1.2.0 --endpoint " + endpoint(), 1,
       "error: Could not fetch a valid release JSON from the remote\n"},
      {"check --bundle deb --endpoint 'http://127.0.0.1:1/feed.json'", 1,
       "error: The configured updater endpoint must use a secure protocol like `https`.\n"},
      {"check --bundle deb", 1, "error: Updater does not have any endpoints set.\n"},
      {"check --bundle deb --current-version 1.2 --endpoint " + endpoint(), 1,
       "error: unexpected end of input while parsing patch version number\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // The default version is the program's own, sent encoded.
  auto reqs = feed_->requests();
  // The first request comes from the first case, so its query carries that case's
  // --current-version. Moving the cases around would change what is compared here.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].query, "v=1.2.0");
}

TEST_F(UpdaterTool, ConfigFileAndHeaders) {
  // Without a pubkey the config is refused while the plugin is initialized, before the feed is
  // asked.
  std::ofstream(dir_ / "bad.json") << R"({"endpoints":[]})";
  ToolRun bad = tool("check --config '" + (dir_ / "bad.json").string() + "'");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("plugins.updater"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("missing field `pubkey`"), std::string::npos) << bad.out;

  std::ofstream(dir_ / "good.json") << R"({"pubkey":"k","endpoints":[)"
                                    << "\"" << feed_->base_url() << R"(/feed/linux/x86_64/deb.json"]})";
  ToolRun good = tool("check --bundle deb --current-version 1.0.0 --header 'X-Probe: 1' --config '" +
                      (dir_ / "good.json").string() + "'");
  EXPECT_EQ(good.exit_code, 0) << good.out;
  EXPECT_NE(good.out.find(R"("version":"1.3.0")"), std::string::npos) << good.out;
  auto reqs = feed_->requests();
  // Exactly one request: the run with the bad config sent none, the good one sent its own.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-probe"), "1");

  // A space is not allowed in a header name.
  ToolRun header = tool("check --header 'Bad Name: x' --endpoint " + endpoint());
  EXPECT_EQ(header.exit_code, 1);
  EXPECT_TRUE(header.out.starts_with("error: ")) << header.out;
}

// The release procedure: a file signed with its version in the trusted
// comment verifies; a changed byte or another announced version is refused.
TEST_F(UpdaterTool, VerifySignedFile) {
  // Commands run inside dir_, so the short file names below refer to the test's own files.
  auto sh = [&](const std::string& cmd) { return std::system(("cd '" + dir_.string() + "' && " + cmd).c_str()); };
  // -W makes a key without a password, so minisign does not stop to ask for one.
  ASSERT_EQ(sh("minisign -G -W -p k.pub -s k.key >/dev/null 2>&1"), 0) << "minisign must be installed";
  std::ofstream(dir_ / "f") << "release bytes";
  ASSERT_EQ(sh("minisign -S -s k.key -m f -t 'version:1.2.3' >/dev/null 2>&1"), 0);
  auto verify = [&](const std::string& version, const std::string& file) {
    // The shell replaces each $(...) with the file's base64; -w0 keeps it on one line, as a single
    // argument.
    return tool("verify --pubkey \"$(base64 -w0 '" + (dir_ / "k.pub").string() + "')\" --signature \"$(base64 -w0 '" +
                (dir_ / "f.minisig").string() + "')\" --version " + version + " '" + (dir_ / file).string() + "'");
  };
  ToolRun ok = verify("1.2.3", "f");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "verified\n");

  // File and signature are the same as before; only the announced version differs, so the refusal
  // comes from the version check.
  ToolRun other = verify("1.2.4", "f");
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out,
            "refused: The update was signed for version 1.2.3 but the update endpoint announced version 1.2.4. The "
            "endpoint response may have been tampered with to force installing a different release.\n");

  // Only the last letter differs from f, and the file is checked against f's signature.
  std::ofstream(dir_ / "g") << "release bytez";
  ToolRun changed = verify("1.2.3", "g");
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_EQ(changed.out, "refused: The signature verification failed\n");

  // Signing again overwrites f.minisig with a trusted comment that names no version. This must
  // stay after the checks above, which need the versioned signature.
  ASSERT_EQ(sh("minisign -S -s k.key -m f -t 'timestamp:1' >/dev/null 2>&1"), 0);
  ToolRun unversioned = tool("verify --require-signed-version --pubkey \"$(base64 -w0 '" + (dir_ / "k.pub").string() +
                             "')\" --signature \"$(base64 -w0 '" + (dir_ / "f.minisig").string() +
                             "')\" --version 1.2.3 '" + (dir_ / "f").string() + "'");
  EXPECT_EQ(unversioned.exit_code, 1);
  EXPECT_TRUE(unversioned.out.starts_with("refused: The update signature does not specify")) << unversioned.out;
}

}  // namespace updater_tool_test
