/*
 * Runs the relay client over real TLS against a local TestRelay whose certificate comes from a CA
 * made for the test. Each test issues a certificate, starts the relay with it, and then holds a
 * TrustFile while it sends requests, so that SSL_CERT_FILE names the CA to trust. A refused
 * certificate must surface as a transport error with no request counted by the relay.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/relay_api.h"
#include "tests/servers/relay.h"
#include "tests/servers/test_pki.h"

namespace talvir::core::net {
namespace tls_test {

using std::chrono::milliseconds;
using tests::TestCa;
using tests::TestRelay;

// Sets SSL_CERT_FILE for the test's duration and restores it after.
class TrustFile {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The
  // process id keeps test processes running side by side from sharing a file; two instances within
  // one process would use the same path, so hold one at a time.
  explicit TrustFile(const std::string& pem) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    path_ = std::filesystem::temp_directory_path() / ("talvir_net_ca_" + std::to_string(::getpid()) + ".pem");
    EXPECT_TRUE(write_file_atomic(path_, as_bytes(pem)).ok());
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~TrustFile() {
    // A variable that was unset before is removed again, not set to an empty string.
    if (old_)
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

TestRelay::Options tls_options(const tests::TestCertificate& cert) {
  TestRelay::Options o;
  o.tls = tests::TlsIdentity{cert.cert_pem, cert.key_pem};
  return o;
}

TEST(RelayTls, TrustsTheTestCaThroughSslCertFile) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto cert = ca->issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  TestRelay relay(tls_options(*cert));
  ASSERT_TRUE(relay.start());
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  ASSERT_EQ(relay.base_url().rfind("https://", 0), 0u);

  TrustFile trust(ca->cert_pem());
  NetAuth auth;
  auth.set_relay_base_url(relay.base_url());
  auto token = auth.mailbox_token(relay.base_url(), std::nullopt);
  ASSERT_TRUE(token.ok()) << to_string(token.error());
  EXPECT_TRUE(post_outbox(relay.base_url(), token.value(), "p_bob", Bytes{1, 2}).ok());
  EXPECT_TRUE(post_outbox(relay.base_url_for("localhost"), token.value(), "p_bob", Bytes{3}).ok());
  EXPECT_EQ(relay.queued("p_bob"), 2u);
  EXPECT_EQ(probe_relay(relay.base_url()), (ProbeOutcome{ProbeKind::Reachable, 0}));
}

TEST(RelayTls, CertificateForAnotherNameIsRefused) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto cert = ca->issue({"other.example"}, {});
  ASSERT_TRUE(cert);
  TestRelay relay(tls_options(*cert));
  ASSERT_TRUE(relay.start());
  // The issuing CA is trusted here, which leaves the wrong host name as the reason for the
  // refusal.
  TrustFile trust(ca->cert_pem());
  NetAuth auth;
  auto r = request_relay_token(auth, relay.base_url(), nullptr, milliseconds(5000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::transport());
  EXPECT_EQ(relay.total_requests(), 0u);
}

TEST(RelayTls, UntrustedCaIsRefused) {
  auto ca = TestCa::create();
  auto stranger = TestCa::create("another CA");
  ASSERT_TRUE(ca && stranger);
  auto cert = ca->issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  TestRelay relay(tls_options(*cert));
  ASSERT_TRUE(relay.start());
  // The reverse case: the names on the certificate are right, but the trusted CA is not the one
  // that signed it.
  TrustFile trust(stranger->cert_pem());
  NetAuth auth;
  auto r = request_relay_token(auth, relay.base_url(), nullptr, milliseconds(5000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::transport());
  // The handshake fails before any HTTP is sent, so the relay has nothing to count.
  EXPECT_EQ(relay.total_requests(), 0u);
}

}  // namespace tls_test
}  // namespace talvir::core::net
