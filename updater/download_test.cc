/*
 * Runs the download step against a local feed server with packages signed by a test key. The
 * fixture turns the two callbacks into a list of short texts, so each test can compare the
 * returned bytes or error together with the events sent on the way. The parser for announced
 * lengths is tested directly, without a server.
 */
#include "updater/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"
#include "updater/testing/test_feed.h"
#include "updater/testing/test_signer.h"

namespace talvir::updater {
namespace download_test {

using K = UpdaterErrorKind;
using tests::FeedReply;

class Download : public testing::SignedFeedTest {
 protected:
  void SetUp() override {
    SignedFeedTest::SetUp();
    if (HasFatalFailure()) return;
  }
  // Announces version 1.2.3 and demands a signed version, so a signature passes only if it covers
  // the served body and its comment names 1.2.3.
  Update update(const std::string& signature) {
    Update u;
    u.version = "1.2.3";
    u.package_url = *parse_url(feed_->base_url() + "/pkg.deb");
    u.signature = signature;
    u.config.pubkey = signer_.pubkey_text();
    u.config.require_signed_version = true;
    return u;
  }
  // Events as text: "S300" or "S-", "P100", "F".
  Result<Bytes, UpdaterError> fetch(const Update& u, uint64_t cap = 1 << 20) {
    // Cleared on each call, so a test that fetches several times sees only the events of its
    // latest download.
    events_.clear();
    bool started = false;
    return download_update(
        u,
        [&](uint64_t n, std::optional<uint64_t> len) {
          // There is no separate start callback. The start event is made from the first chunk, so
          // an empty body has none.
          if (!started) events_.push_back(len ? "S" + std::to_string(*len) : "S-");
          started = true;
          events_.push_back("P" + std::to_string(n));
        },
        [&] { events_.push_back("F"); }, cap);
  }

  std::vector<std::string> events_;
};

TEST_F(Download, ASignedPackageArrivesWithItsEvents) {
  std::string body(300, 'd');
  feed_->serve("/pkg.deb", FeedReply::make(200, "application/octet-stream", body));
  auto r = fetch(update(signer_.sign(body, "version:1.2.3")));
  ASSERT_TRUE(r.ok()) << describe_updater_error(r.error());
  EXPECT_EQ(std::string(r->begin(), r->end()), body);
  // At least a start, one chunk and the end. The number of chunks is left open, since the
  // transport may split the body as it likes.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front(), "S300");
  EXPECT_EQ(events_.back(), "F");
  uint64_t sum = 0;
  // Skips the start at the front and the end marker at the back; what lies between must be chunk
  // events.
  for (size_t i = 1; i + 1 < events_.size(); ++i) {
    ASSERT_EQ(events_[i][0], 'P');
    sum += std::stoull(events_[i].substr(1));
  }
  EXPECT_EQ(sum, 300u);
  auto reqs = feed_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("accept"), "application/octet-stream");
  EXPECT_EQ(reqs[0].header("user-agent"), "freshline/2.12.0");
}

TEST_F(Download, RefusalsKeepNoBytes) {
  std::string body(300, 'd');
  feed_->serve("/pkg.deb", FeedReply::make(200, "application/octet-stream", body));

  // The signature fits the bytes but names 1.2.4 while the update announces 1.2.3, so only the
  // version comparison can refuse it.
  auto other = fetch(update(signer_.sign(body, "version:1.2.4")));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, K::SignedVersionMismatch);

  // A cap one byte below the announced 300 is refused at the head, hence no events.
  auto capped = fetch(update(signer_.sign(body, "version:1.2.3")), 299);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().kind, K::HttpClient);
  EXPECT_TRUE(events_.empty());

  feed_->serve("/pkg.deb", FeedReply::with_status(404));
  auto missing = fetch(update(signer_.sign(body, "version:1.2.3")));
  ASSERT_FALSE(missing.ok());
  // The backquotes come from the display text of the TransferText kind, not from the download
  // code.
  EXPECT_EQ(describe_updater_error(missing.error()), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(events_.empty());

  // An empty body is a complete transfer, so the end event is sent before the signature, made for
  // 300 bytes, fails.
  feed_->serve("/pkg.deb", FeedReply::make(200, "application/octet-stream", ""));
  auto empty = fetch(update(signer_.sign(body, "version:1.2.3")));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, K::SignatureInvalid);
  EXPECT_EQ(events_, (std::vector<std::string>{"F"}));
}

// The same three pieces are served with and without an announced length; only the start event may
// differ.
TEST_F(Download, ChunksAndTheAnnouncedLength) {
  std::string body(300, 'c');
  std::string sig = signer_.sign(body, "version:1.2.3");
  // The client frames the body on Content-Length itself, so texts other
  // than digits never reach the reader (its rule is tested on its own).
  struct Case {
    bool length;
    std::string started;
  };
  for (const Case& c : std::vector<Case>{{true, "S300"}, {false, "S-"}}) {
    feed_->serve("/pkg.deb",
                 FeedReply::pieces({body.substr(0, 100), body.substr(100, 100), body.substr(200)}, c.length));
    auto r = fetch(update(sig));
    ASSERT_TRUE(r.ok()) << describe_updater_error(r.error());
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_.front(), c.started) << c.length;
    EXPECT_EQ(events_.back(), "F");
    uint64_t sum = 0;
    for (size_t i = 1; i + 1 < events_.size(); ++i) sum += std::stoull(events_[i].substr(1));
    // Chunk sizes must add up to the whole body in both cases, however the pieces were joined or
    // split.
    EXPECT_EQ(sum, 300u);
  }
}

TEST(ContentLength, DigitsAndOnePlus) {
  EXPECT_EQ(parse_content_length("300"), 300u);
  EXPECT_EQ(parse_content_length("+300"), 300u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  // The last text is one above the largest 64-bit value, so it must be refused rather than wrap to
  // 0.
  for (std::string_view bad : {"", "+", "-3", "3 0", "++3", "18446744073709551616"})
    EXPECT_FALSE(parse_content_length(bad)) << bad;
}

}  // namespace download_test
}  // namespace talvir::updater
