#pragma once
// Test support: a fixture with a minisign key of its own and a started
// loopback feed that the process trusts. Header-only; tests only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/servers/update_feed.h"
#include "updater/bundle.h"
#include "updater/testing/test_signer.h"

namespace talvir::updater::testing {

class SignedFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The releases these tests serve and install are Debian packages, as a
    // packaged program's are; an unpackaged test binary would take the
    // AppImage road.
    set_bundle_type_override(BundleType::Deb);
    ASSERT_TRUE(signer_.ok());
    ca_file_ = signer_.dir() / "ca.pem";
    feed_ = tests::start_trusted_feed(ca_file_.string());
    ASSERT_TRUE(feed_);
  }
  void TearDown() override {
    if (feed_) feed_->stop();
    ::unsetenv("SSL_CERT_FILE");
    set_bundle_type_override(BundleType::Unknown);
  }

  TestSigner signer_;
  std::filesystem::path ca_file_;
  std::unique_ptr<tests::TestUpdateFeed> feed_;
};

}  // namespace talvir::updater::testing
