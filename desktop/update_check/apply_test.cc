/*
 * Drives apply_ready_update against a local feed that serves a signed package, with a fake clock,
 * fixed random numbers and recording steps in place of the real ones. A test puts a release into
 * the shared state with hold(), runs the apply, then looks at the recorded installations, dialogs
 * and restarts and at the `applying` flag. Two tests clear the install step, so that the real
 * installer runs against program stubs. The pause formula is checked on its own at the end.
 */
#include "desktop/update_check/apply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/update_check/state.h"
#include "desktop/update_check/testing/test_app.h"
#include "desktop/update_check/thread.h"
#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"
#include "updater/bundle.h"
#include "updater/install.h"
#include "updater/test_programs.h"
#include "updater/testing/test_feed.h"
#include "updater/testing/test_signer.h"

namespace talvir::desktop {
namespace apply_test {

using testing::TestApp;
using tests::FeedReply;
using updater::testing::ProgramStubs;
using updater::testing::TestSigner;

// Dereferences the parse result unchecked, so it is for well-formed version literals only.
updater::Version v(std::string_view s) { return *updater::parse_version(s); }

struct Shown {
  std::string title, message;
};

class Apply : public updater::testing::SignedFeedTest {
 protected:
  void SetUp() override {
    SignedFeedTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so this one has to stop by
    // itself before it uses the feed.
    if (HasFatalFailure()) return;
    state_ = load_update_state(std::nullopt, v("1.2.0"), clock_);
    app_.states().manage(state_);
    // 64 bytes in all: the Debian magic first, then filler. The installer stub later reports the
    // same size.
    package_.assign(updater::kDebMagic.begin(), updater::kDebMagic.end());
    package_.resize(64, 'p');
    feed_->serve("/pkg.deb",
                 FeedReply::make(200, "application/octet-stream", std::string(package_.begin(), package_.end())));
    steps_.clock = &clock_;
    steps_.rng = &rng_;
    // Finds nothing and counts the call, so a test that wants a release must call hold(), and
    // checks_ shows whether the state was passed over.
    steps_.check = [this](shell::AppHandle&) -> std::optional<updater::Update> {
      ++checks_;
      return std::nullopt;
    };
    steps_.install = [this](const updater::Update&, ByteView b) -> Result<void, updater::UpdaterError> {
      // The view is copied because the bytes it points to belong to the running apply and are gone
      // when the test compares them.
      installed_.emplace_back(b.begin(), b.end());
      return install_result_;
    };
    steps_.before_install = [this](shell::AppHandle&) { ++camera_stops_; };
    steps_.dialog = [this](shell::AppHandle&, const std::string& t, const std::string& m) { shown_.push_back({t, m}); };
  }
  // Leaves a release in the state as a finished check would. The signature is the caller's, so
  // that bad ones can be tried, and a signed version is required, so that a signature without one
  // is refused.
  void hold(const std::string& signature) {
    updater::Update u;
    u.version = "1.3.0";
    u.package_url = *updater::parse_url(feed_->base_url() + "/pkg.deb");
    u.signature = signature;
    u.config.pubkey = signer_.pubkey_text();
    u.config.require_signed_version = true;
    std::lock_guard g(state_->mu);
    state_->pending = u;
  }
  // The signed version has to equal the 1.3.0 that hold() announces, or the download is refused.
  std::string good_signature() { return signer_.sign(package_, "timestamp:1\tversion:1.3.0"); }
  // The real installer through `stubs`, registered as a test run does, and
  // the held release with a good signature.
  void install_through(const ProgramStubs& stubs) {
    // A failed ASSERT leaves only this helper, which is why its callers test HasFatalFailure()
    // before they go on.
    ASSERT_EQ(updater::current_bundle_type(), updater::BundleType::Deb);
    auto settings = std::make_shared<UpdateSettings>();
    for (auto& [name, path] : stubs.table()) settings->programs[name] = path;
    app_.states().manage(settings);
    // With no install step, install_failure falls back to install_linux_update, which gets the
    // stub table through install_settings.
    steps_.install = nullptr;
    hold(good_signature());
  }

  TestApp app_;
  // steps_ points at this clock and at rng_, so the retry pauses can be read off wall_ms().
  FakeClock clock_{1'800'000'000'000};
  FakeRng rng_{3};
  std::shared_ptr<UpdateCheckState> state_;
  Bytes package_;
  ApplySteps steps_;
  int checks_ = 0, camera_stops_ = 0;
  std::vector<Bytes> installed_;
  Result<void, updater::UpdaterError> install_result_ = {};
  std::vector<Shown> shown_;
};

TEST_F(Apply, AVerifiedPackageIsInstalledThenTheAppRestarts) {
  hold(good_signature());
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  ASSERT_EQ(installed_.size(), 1u);
  EXPECT_EQ(installed_[0], package_);
  EXPECT_EQ(camera_stops_, 1);
  EXPECT_EQ(app_.restarts, 1);
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(state_->applying);  // the restart ends it
}

// A download that does not get through gives up quietly; a package its
// signature does not vouch for is refused at once and the dialog says why.
TEST_F(Apply, DownloadFailuresGiveUpAndRefusedPackagesSayWhy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The number of feed requests the case must cause: 3 when every try is used up, 1 when a bad
    // signature ends the loop at once.
    size_t requests;
    int64_t min_paused_ms, max_paused_ms;
    std::string dialog;  // empty: none
  };
  TestSigner other;
  // For the 404 case two pauses lie between three tries: at least 500 + 500 = 1000 ms, at most
  // 1499 + 2499 ms. The refused packages never pause, hence 0 and 0.
  const std::vector<Case> cases = {
      {"404 three times",
       [&] {
         feed_->serve("/pkg.deb", FeedReply::with_status(404));
         hold(good_signature());
       },
       3, 1000, 1499 + 2499, ""},
      {"another key's signature", [&] { hold(other.sign(package_, "version:1.3.0")); }, 1, 0, 0,
       "The signature was created with a different key than the one provided"},
      {"signed for another version", [&] { hold(signer_.sign(package_, "version:1.3.1")); }, 1, 0, 0,
       "The update was signed for version 1.3.1 but the update endpoint announced version 1.3.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"signed for no version", [&] { hold(signer_.sign(package_, "timestamp:1")); }, 1, 0, 0,
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
  };
  for (const Case& c : cases) {
    c.arrange();
    shown_.clear();
    // The feed keeps the requests of earlier cases, so only the difference counts.
    size_t before = feed_->requests().size();
    int64_t t0 = clock_.wall_ms();
    EXPECT_FALSE(apply_ready_update(app_, steps_)) << c.name;
    EXPECT_EQ(feed_->requests().size() - before, c.requests) << c.name;
    int64_t paused = clock_.wall_ms() - t0;
    EXPECT_GE(paused, c.min_paused_ms) << c.name;
    EXPECT_LE(paused, c.max_paused_ms) << c.name;
    EXPECT_TRUE(installed_.empty()) << c.name;
    if (c.dialog.empty()) {
      EXPECT_TRUE(shown_.empty()) << c.name;
    } else {
      ASSERT_EQ(shown_.size(), 1u) << c.name;
      EXPECT_EQ(shown_[0].title, "Update could not be installed") << c.name;
      EXPECT_EQ(shown_[0].message, c.dialog) << c.name;
    }
    EXPECT_FALSE(state_->applying) << c.name;
    // Puts the good package back, since the 404 case replaced it and the cases after it need a
    // download that gets through.
    feed_->serve("/pkg.deb",
                 FeedReply::make(200, "application/octet-stream", std::string(package_.begin(), package_.end())));
  }
  EXPECT_EQ(app_.restarts, 0);
}

TEST_F(Apply, OnlyOneApplyAtATimeAndNoReleaseNoApply) {
  hold(good_signature());
  // Raised by hand to look like a run in progress; the refused call must neither ask the feed nor
  // lower it.
  state_->applying = true;
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  EXPECT_TRUE(feed_->requests().empty());
  EXPECT_TRUE(state_->applying);  // the running one goes on

  state_->applying = false;
  {
    std::lock_guard g(state_->mu);
    state_->pending.reset();
  }
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  EXPECT_EQ(checks_, 1);  // nothing in memory: the feed is asked again
  EXPECT_TRUE(feed_->requests().empty());
  EXPECT_FALSE(state_->applying);
  // Nothing is managed in this application, so the state lookup fails and the call returns before
  // it touches a step.
  TestApp bare;
  EXPECT_FALSE(apply_ready_update(bare, steps_));  // no state at all
}

TEST_F(Apply, AFailedInstallationShowsItsTextInADialog) {
  hold(good_signature());
  install_result_ = err(updater::UpdaterError::of(updater::UpdaterErrorKind::InstallFailed));
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Update could not be installed");
  EXPECT_EQ(shown_[0].message, "Failed to install package");
  EXPECT_EQ(app_.restarts, 0);
  EXPECT_FALSE(state_->applying);
  // It may be tried again.
  install_result_ = {};
  // The failed run left the release in `pending`, so this one needs no new hold().
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  EXPECT_EQ(app_.restarts, 1);
}

// The real installer through the program stubs that a test run registers.
TEST_F(Apply, AptGetsErrorLinesReachTheDialogAsTheyAre) {
  ProgramStubs stubs;
  install_through(stubs);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  EXPECT_EQ(app_.restarts, 1);
  auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The last of the three recorded lines shows what the stub saw of the package: readable by its
  // owner alone, in a private folder, all 64 bytes of it.
  EXPECT_EQ(calls[2], "package mode 600 folder 700 size 64");

  // The restart was only counted, so the flag is still up from the first run; left so, the second
  // call would return at once.
  state_->applying = false;
  stubs.exit_with("apt-get", 100);
  stubs.complain("apt-get", "Reading package lists...\nE: <b>Broken</b> & held packages\n");
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  ASSERT_EQ(shown_.size(), 1u);
  // Only the final newline is gone. The tags and the ampersand arrive unescaped, as the dialog
  // takes plain text.
  EXPECT_EQ(shown_[0].message, "Reading package lists...\nE: <b>Broken</b> & held packages");
  EXPECT_EQ(app_.restarts, 1);
}

// A package swapped on disk after its signature was checked, through the
// real installer: the privileged step refuses it and the dialog says why.
TEST_F(Apply, APackageSwappedBeforeRootReadsItIsRefusedInTheDialog) {
  ProgramStubs stubs;
  // The replacement starts with the Debian magic too, so a look at the first bytes could not tell
  // it from a real package.
  stubs.swap_package_before("pkexec", std::string(updater::kDebMagic) + "swapped");
  install_through(stubs);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(apply_ready_update(app_, steps_));
  EXPECT_EQ(app_.restarts, 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Update could not be installed");
  EXPECT_EQ(shown_[0].message,
            "The update package was changed on disk after its signature was checked, so nothing was installed. "
            "Try the update again.");
  auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 1u);  // pkexec alone: apt-get never ran
  // rfind from position 0 is a prefix test; what follows the digest is left open.
  EXPECT_EQ(calls[0].rfind("pkexec /bin/sh -c SCRIPT talvir-update DIGEST ", 0), 0u) << calls[0];
  EXPECT_FALSE(state_->applying);
}

TEST(RetryPause, GrowsWithTheAttempt) {
  EXPECT_EQ(retry_pause(0, 0).count(), 500);
  EXPECT_EQ(retry_pause(0, 999).count(), 1499);
  // 1000 mod 1000 is 0, so the pause falls back to its lower bound.
  EXPECT_EQ(retry_pause(0, 1000).count(), 500);
  EXPECT_EQ(retry_pause(1, 1999).count(), 2499);
}

}  // namespace apply_test
}  // namespace talvir::desktop
