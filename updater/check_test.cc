/*
 * Runs check_for_update against a local TLS feed and checks the resulting update, the error kinds
 * and the requests that reached the server. The certificate authorities and their PEM files are
 * shared by the suite, while a test gets its own feed with a newly issued certificate. A test
 * registers replies by path, builds an Updater from the feed's URLs, runs the check and then reads
 * the feed's request log. That log grows over the test, so later assertions count on the earlier
 * requests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"
#include "updater/check.h"

namespace talvir::updater {
namespace check_test {

using K = UpdaterErrorKind;
using tests::FeedReply;
using tests::TestUpdateFeed;

// The sole platform entry is linux-x86_64-deb, so finding it depends on the Deb bundle type that
// the updater helper sets.
constexpr const char* kRelease =
    R"({"version":"1.3.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z","platforms":{"linux-x86_64-deb":{"url":"https://dl.example/t.deb","signature":"sig"}}})";

// Trust for every test comes only from SSL_CERT_FILE, set once before any
// thread starts.
class FeedTest : public ::testing::Test {
 protected:
  // The authorities are made once and kept behind static pointers, because googletest builds a new
  // fixture object for each test. The second authority signs no server certificate; its PEM file
  // serves as a trust root that must not match.
  static void SetUpTestSuite() {
    ca_ = new std::optional<tests::TestCa>(tests::TestCa::create());
    other_ca_ = new std::optional<tests::TestCa>(tests::TestCa::create("Unknown CA"));
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("talvir-feed-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    std::ofstream(*dir_ / "ca.pem") << (*ca_)->cert_pem();
    std::ofstream(*dir_ / "other.pem") << (*other_ca_)->cert_pem();
    ::setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The directory goes first, since its path is read through dir_, which is deleted below.
    std::filesystem::remove_all(*dir_);
    delete ca_;
    delete other_ca_;
    delete dir_;
  }

  void SetUp() override {
    auto id = (*ca_)->issue({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(id);
    feed_ = std::make_unique<TestUpdateFeed>(tests::TlsIdentity{id->cert_pem, id->key_pem});
    ASSERT_TRUE(feed_->start());
  }

  // A port with a bound socket that never listens: connections are refused.
  std::string refused_url() {
    // The socket is made on the first call and reused, so repeated calls in one test return the
    // same URL. It stays open until TearDown so that no other process can take the port and start
    // answering.
    if (refuse_fd_ < 0) {
      refuse_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      // The port stays zero from the initializer, which lets the kernel choose a free one;
      // getsockname then reads back the choice.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(refuse_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(refuse_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      refuse_port_ = ntohs(a.sin_port);
    }
    return "https://127.0.0.1:" + std::to_string(refuse_port_) + "/feed.json";
  }
  void TearDown() override {
    // The descriptor is still -1 in tests that never asked for a refused URL.
    if (refuse_fd_ >= 0) ::close(refuse_fd_);
  }

  // Both parse results are dereferenced unchecked, so callers must pass valid URLs and versions.
  // No client setup is given, which leaves trust to SSL_CERT_FILE; a test that needs other
  // headers, trust or timeouts changes the returned object before the check.
  Updater updater(std::vector<std::string> endpoints, std::string_view current = "1.2.0") {
    Updater u;
    for (const auto& e : endpoints) u.endpoints.push_back(*parse_url(e));
    u.current_version = *parse_version(current);
    u.install_path = "/opt/talvir/talvir";
    u.bundle_type = [] { return BundleType::Deb; };
    return u;
  }
  // The path must begin with a slash, as it is appended directly to the base URL.
  std::string at(std::string_view path) { return feed_->base_url() + std::string(path); }

  static std::optional<tests::TestCa>* ca_;
  static std::optional<tests::TestCa>* other_ca_;
  static std::filesystem::path* dir_;
  std::unique_ptr<TestUpdateFeed> feed_;
  int refuse_fd_ = -1;
  int refuse_port_ = 0;
};
std::optional<tests::TestCa>* FeedTest::ca_ = nullptr;
std::optional<tests::TestCa>* FeedTest::other_ca_ = nullptr;
std::filesystem::path* FeedTest::dir_ = nullptr;

TEST_F(FeedTest, FindsTheReleaseAndSendsOneAcceptAndTheUserAgent) {
  feed_->serve("/feed.json", FeedReply::json(kRelease));
  auto r = check_for_update(updater({at("/feed.json")}));
  ASSERT_TRUE(r.ok()) << describe_updater_error(r.error());
  ASSERT_TRUE(r->has_value());
  const Update& up = **r;
  EXPECT_EQ(up.version, "1.3.0");
  EXPECT_EQ(up.current_version, "1.2.0");
  EXPECT_EQ(up.target, "linux");
  EXPECT_EQ(up.package_url.text, "https://dl.example/t.deb");
  EXPECT_EQ(up.signature, "sig");
  EXPECT_EQ(up.body, "Fixes");
  EXPECT_EQ(up.date->to_string(), "2024-05-01T10:00:00Z");
  // The default Accept belongs to the feed request alone and must not leak into the headers that
  // the Update carries onward.
  EXPECT_TRUE(up.headers.empty());
  auto reqs = feed_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].count("accept"), 1u);
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "freshline/2.12.0");

  // The caller's Accept goes unchanged, and alone.
  auto u = updater({at("/feed.json")});
  // The lower-case name shows that a caller's header is recognized as Accept whatever its case;
  // otherwise the default would be sent beside it and the count would be 2.
  u.headers = {{"accept", "text/x-release"}};
  ASSERT_TRUE(check_for_update(u).ok());
  // The log still holds the first check's request, so this one is at index 1.
  reqs = feed_->requests();
  EXPECT_EQ(reqs[1].count("accept"), 1u);
  EXPECT_EQ(reqs[1].header("accept"), "text/x-release");
}

// Pins which answers end the loop and which error survives it. A 204 means no update even after a
// refused connection, and a release without a url lets the next endpoint be tried, but a body that
// is not JSON ends the check at once. A refusal is reported whether it comes after a 500 or before
// a 404, so a 404 does not replace an earlier error; 404s alone give NoRelease.
TEST_F(FeedTest, EndpointLoop) {
  feed_->serve("/204", FeedReply::with_status(204));
  feed_->serve("/500", FeedReply::with_status(500));
  feed_->serve("/html", FeedReply::html());
  feed_->serve("/invalid", FeedReply::json(R"({"version":"1.3.0"})"));
  feed_->serve("/valid", FeedReply::json(kRelease));
  // The 16 MiB body is sixteen times kFeedBodyLimit, so the check must give up on size.
  feed_->serve("/big", [] {
    FeedReply r;
    r.filler_bytes = 16 * 1024 * 1024;
    return r;
  }());
  std::string refused = refused_url();
  struct Case {
    std::vector<std::string> endpoints;
    // The kind is compared only for Fails; in the other rows NoEndpoints is just filler. An empty
    // error_mentions matches any text, because find of an empty string returns 0.
    enum { NoUpdate, Found, Fails } outcome;
    K kind = K::NoEndpoints;
    std::string error_mentions;
  } cases[] = {
      {{refused, at("/204")}, Case::NoUpdate, K::NoEndpoints, ""},
      {{at("/500"), refused}, Case::Fails, K::HttpClient, refused},
      {{refused, at("/404")}, Case::Fails, K::HttpClient, refused},
      {{at("/404"), at("/404b")}, Case::Fails, K::NoRelease, ""},
      {{at("/html"), at("/valid")}, Case::Fails, K::HttpClient, "error decoding response body"},
      {{at("/invalid"), at("/valid")}, Case::Found, K::NoEndpoints, ""},
      {{at("/invalid")}, Case::Fails, K::JsonText, "the `url` field was not set"},
      {{at("/big")}, Case::Fails, K::HttpClient, "longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    // Requests pile up across the cases, so the count is taken before each check and compared as a
    // difference.
    size_t before = feed_->requests().size();
    auto r = check_for_update(updater(c.endpoints));
    std::string label = c.endpoints[0] + " then " + (c.endpoints.size() > 1 ? c.endpoints[1] : "");
    switch (c.outcome) {
      case Case::NoUpdate:
        ASSERT_TRUE(r.ok()) << label << ": " << describe_updater_error(r.error());
        EXPECT_FALSE(r->has_value()) << label;
        break;
      case Case::Found:
        ASSERT_TRUE(r.ok()) << label << ": " << describe_updater_error(r.error());
        ASSERT_TRUE(r->has_value()) << label;
        EXPECT_EQ((*r)->version, "1.3.0");
        break;
      case Case::Fails:
        ASSERT_FALSE(r.ok()) << label;
        EXPECT_EQ(r.error().kind, c.kind) << label << ": " << describe_updater_error(r.error());
        EXPECT_NE(describe_updater_error(r.error()).find(c.error_mentions), std::string::npos)
            << label << ": " << describe_updater_error(r.error());
        break;
    }
    // The final outcome alone can't show that the loop stopped early, so the html row also checks
    // that exactly one request was added.
    if (c.endpoints[0] == at("/html")) {
      EXPECT_EQ(feed_->requests().size(), before + 1) << "endpoint 2 was asked";
    }
  }
}

// Covers the version comparison and the platform lookup, which are separate decisions: an equal
// version gives no update, yet the same version with just an rpm entry is an error for a deb
// install. So a missing platform entry is reported even when there is nothing newer.
TEST_F(FeedTest, VersionDecisionAndMissingEntries) {
  // The key has no bundle suffix, so this reply also exercises the fallback from linux-x86_64-deb
  // to linux-x86_64.
  feed_->serve(
      "/same",
      FeedReply::json(R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://d/","signature":"s"}}})"));
  feed_->serve(
      "/same-rpm-only",
      FeedReply::json(R"({"version":"1.2.0","platforms":{"linux-x86_64-rpm":{"url":"https://d/","signature":"s"}}})"));
  // This reply and the two below put url and signature at the top level, without a platforms
  // object.
  feed_->serve("/rc", FeedReply::json(R"({"version":"1.2.0-rc.1","url":"https://d/","signature":"s"})"));
  feed_->serve("/final", FeedReply::json(R"({"version":"1.2.0","url":"https://d/","signature":"s"})"));
  feed_->serve("/plain-package", FeedReply::json(R"({"version":"2.0.0","url":"http://d/p.deb","signature":"s"})"));

  auto same = check_for_update(updater({at("/same")}));
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value());
  auto missing = check_for_update(updater({at("/same-rpm-only")}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, K::FallbackPlatformsMissing);
  // A pre-release sorts before its final version, so 1.2.0-rc.1 is no update for 1.2.0, while the
  // reverse case below is one.
  auto rc = check_for_update(updater({at("/rc")}, "1.2.0"));
  ASSERT_TRUE(rc.ok());
  EXPECT_FALSE(rc->has_value());
  auto final_release = check_for_update(updater({at("/final")}, "1.2.0-rc.1"));
  ASSERT_TRUE(final_release.ok());
  EXPECT_TRUE(final_release->has_value());
  // A package offered over plain http is not taken.
  auto plain = check_for_update(updater({at("/plain-package")}));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, K::InsecureEndpoint);
}

// The placeholders survive parse_url and are filled when the check runs. A 204 is enough here,
// because only the requested URL matters. The plus sign in 1.2.0+5 must arrive as %2B, since a
// bare plus in a query is often read as a space.
TEST_F(FeedTest, TemplatesAreFilled) {
  feed_->serve("/feed/linux/x86_64/deb.json", FeedReply::with_status(204));
  auto r = check_for_update(
      updater({at("/feed/{{target}}/{{arch}}/{{bundle_type}}.json?v={{current_version}}")}, "1.2.0+5"));
  ASSERT_TRUE(r.ok()) << describe_updater_error(r.error());
  auto reqs = feed_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/feed/linux/x86_64/deb.json");
  EXPECT_EQ(reqs[0].query, "v=1.2.0%2B5");
}

// The three checks share one feed and their order matters: the first must leave the log empty for
// the second to expect exactly one request.
TEST_F(FeedTest, TlsIsVerifiedAndRedirectsStayOnHttps) {
  feed_->serve("/feed.json", FeedReply::json(kRelease));
  feed_->serve("/to-http", FeedReply::redirect("http://127.0.0.1:" + std::to_string(feed_->port()) + "/feed.json"));
  feed_->serve("/to-https", FeedReply::redirect(at("/feed.json")));

  auto unknown = updater({at("/feed.json")});
  std::string other = (*dir_ / "other.pem").string();
  // The setup replaces the trust file for this Updater alone, leaving the environment variable in
  // place for the checks below.
  unknown.client_setup = std::make_shared<const http::ClientSetup>([other](http::FetchSettings s) {
    s.trust.ca_file = other;
    return s;
  });
  auto refused = check_for_update(unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, K::HttpClient);
  // The handshake fails before any HTTP is sent, so the server must have logged nothing.
  EXPECT_TRUE(feed_->requests().empty());

  auto to_http = check_for_update(updater({at("/to-http")}));
  ASSERT_FALSE(to_http.ok());
  EXPECT_EQ(to_http.error().kind, K::HttpClient);
  // The one request is the redirect itself; a second would mean that the http target was followed.
  EXPECT_EQ(feed_->requests().size(), 1u) << "the plain http URL was requested";

  auto to_https = check_for_update(updater({at("/to-https")}));
  ASSERT_TRUE(to_https.ok()) << describe_updater_error(to_https.error());
  EXPECT_TRUE(to_https->has_value());
}

// The reply stalls for 5000 ms against a 200 ms limit. The 4000 ms bound leaves room for a slow
// machine yet stays below the stall, so waiting for the reply to finish would fail the test.
TEST_F(FeedTest, StallEndsAtTheTotalTimeout) {
  FeedReply stall = FeedReply::json(kRelease);
  stall.stall = std::chrono::milliseconds(5000);
  feed_->serve("/stall", stall);
  auto u = updater({at("/stall")});
  u.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = check_for_update(u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::HttpClient);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

}  // namespace check_test
}  // namespace talvir::updater
