/*
 * Exercises the TURN client end to end against a coturn server that is started once and shared by
 * the fixture's tests. Those tests allocate over UDP, TCP or TLS, then check relayed traffic, the
 * release on close and the error texts of refusals. The trust anchors are state outside the
 * fixture, so SetUp installs the server's CA and TearDown clears it. The last test needs no
 * server: it compares the compiled-in root certificates with the HTTP side's set and its
 * distrusted list.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fstream>
#include <set>

#include "base/endian.h"
#include "call/turn/client.h"
#include "call/turn/testing/trust.h"
#include "http/distrusted_roots.h"
#include "http/kept_connection.h"
#include "tests/servers/coturn.h"
#include "tests/servers/udp_echo.h"

namespace talvir::turn {

// Generated into the build (tls.cc uses them).
extern const char kTurnRootsPem[];
// Needed beside the array because its bound is unknown here, so sizeof cannot give it.
extern const size_t kTurnRootsPemSize;

namespace desktop_call_turn_coturn_test {

using namespace std::chrono_literals;

// A hang guard, not a figure under test: a loaded machine can take seconds to
// schedule the server's answer.
constexpr auto kAllocateGuard = 30s;
using tests::Coturn;
using tests::CoturnOptions;

class CoturnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The raw pointer takes over ownership until TearDownTestSuite deletes it; after a failed
    // start it stays null.
    server_ = Coturn::start({}, &why).release();
    if (!server_) FAIL() << why;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a null server is never
    // dereferenced.
    ASSERT_TRUE(server_);
    testing::set_trust_anchors(server_->ca_pem());
  }
  // Also drops the second server's CA that the TLS refusal test installs, so it cannot leak into a
  // later test.
  void TearDown() override { testing::set_trust_anchors({}); }

  static TurnUrl url(TurnTransport t) {
    return {"127.0.0.1", t == TurnTransport::Tls ? server_->tls_port() : server_->port(), t};
  }

  static Coturn* server_;
};
Coturn* CoturnTest::server_ = nullptr;

TEST_F(CoturnTest, AllocatesBouncesADatagramAndReleasesOverEveryTransport) {
  for (auto t : {TurnTransport::Udp, TurnTransport::Tcp, TurnTransport::Tls}) {
    SCOPED_TRACE(static_cast<int>(t));
    auto c = turn_allocate(url(t), server_->user(), server_->password(), kAllocateGuard);
    ASSERT_TRUE(c.ok()) << c.error() << server_->log();
    TurnClient& client = **c;
    EXPECT_EQ(client.relayed_addr.ip.to_string(), "127.0.0.1");
    EXPECT_NE(client.relayed_addr, client.local_addr);
    EXPECT_EQ(client.realm, "test");
    EXPECT_EQ(client.lifetime, 600s);

    tests::UdpEchoPeer peer;
    const SocketAddress peer_addr = *SocketAddress::parse(peer.addr());
    ASSERT_TRUE(turn_send(client, peer_addr, to_bytes("ping")).ok());
    // The peer must see the relayed address as the source, which shows the datagram went through
    // the server and not straight from the client.
    EXPECT_EQ(peer.first_source(), client.relayed_addr.to_string());
    std::vector<TurnPacket> got;
    // An empty poll is no error, so this waits up to about 5 s (50 polls of 100 ms) and stops at
    // the first packets.
    for (int i = 0; i < 50 && got.empty(); ++i) {
      auto r = turn_poll(client, 100ms);
      ASSERT_TRUE(r.ok()) << r.error();
      got = std::move(*r);
    }
    EXPECT_EQ(got, (std::vector<TurnPacket>{{to_bytes("ping"), peer_addr}}));

    turn_close(client);
    EXPECT_TRUE(client.closed);
  }
}

TEST_F(CoturnTest, CloseReleasesTheAllocationWithLifetimeZero) {
  for (auto t : {TurnTransport::Udp, TurnTransport::Tcp, TurnTransport::Tls}) {
    SCOPED_TRACE(static_cast<int>(t));
    auto c = turn_allocate(url(t), server_->user(), server_->password(), kAllocateGuard);
    ASSERT_TRUE(c.ok()) << c.error();
    turn_close(**c);
    // The server grants the Refresh with a lifetime of 0: the allocation is gone.
    std::optional<uint32_t> granted;
    // The condition tests whether a value is present, not the value itself, so a granted lifetime
    // of 0 does end the loop.
    for (int i = 0; i < 50 && !granted; ++i) {
      auto frames = turn_read_frames(**c, 100ms);
      if (!frames.ok()) break;  // TLS: the server may close after our close_notify
      for (const auto& f : *frames) {
        auto m = stun_decode(f);
        if (m && m->method == method::kRefresh && m->cls == StunClass::Success && m->first(attr::kLifetime))
          granted = ByteReader(*m->first(attr::kLifetime)).u32be();
      }
    }
    ASSERT_TRUE(granted) << server_->log();
    EXPECT_EQ(*granted, 0u);
    EXPECT_EQ(turn_send(**c, *SocketAddress::parse("127.0.0.1:9"), to_bytes("x")).error(), "turn closed");
  }
}

TEST_F(CoturnTest, WrongPasswordEndsInTheAuthLoop) {
  auto c = turn_allocate(url(TurnTransport::Tcp), server_->user(), "wrong", kAllocateGuard);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "allocate: auth loop");
}

TEST_F(CoturnTest, TlsRefusesAnUnknownCaAndAnotherName) {
  // Without the test CA, the pinned roots do not know the server.
  testing::set_trust_anchors({});
  auto unknown = turn_allocate(url(TurnTransport::Tls), server_->user(), server_->password(), kAllocateGuard);
  ASSERT_FALSE(unknown.ok());
  // The TLS handshake runs inside the socket's first write, so a rejected certificate surfaces as
  // a write error and not as a connect error.
  EXPECT_TRUE(unknown.error().starts_with("write: ")) << unknown.error();
  EXPECT_NE(unknown.error().find("unable to get local issuer certificate"), std::string::npos) << unknown.error();

  // A certificate for another name and no address.
  std::string why;
  CoturnOptions other;
  other.tls_dns_names = {"turn.other.invalid"};
  other.tls_ip_addresses = {};
  auto elsewhere = Coturn::start(other, &why);
  ASSERT_TRUE(elsewhere) << why;
  // With this CA trusted the chain verifies, which leaves the address check as the reason to
  // refuse.
  testing::set_trust_anchors(elsewhere->ca_pem());
  auto mismatch = turn_allocate({"127.0.0.1", elsewhere->tls_port(), TurnTransport::Tls}, elsewhere->user(),
                                elsewhere->password(), kAllocateGuard);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().starts_with("write: ")) << mismatch.error();
  EXPECT_NE(mismatch.error().find("IP address mismatch"), std::string::npos) << mismatch.error();
}

// The certificates of a PEM text, each as DER.
std::set<std::string> der_certificates(std::string_view pem) {
  std::set<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The read that finds no further certificate returns null and leaves an error in OpenSSL's
  // queue, hence the ERR_clear_error below.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    if (n > 0) out.emplace(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

TEST(TurnRoots, TheCompiledInListIsTheBuiltInSet) {
  // The same anchors as the kept connection's, without the distrusted roots.
  std::set<std::string> turn = der_certificates(std::string_view(kTurnRootsPem, kTurnRootsPemSize));
  // Two empty sets would compare equal below, so the list must first prove to be filled.
  EXPECT_GT(turn.size(), 100u);
  EXPECT_EQ(turn_compiled_root_count(), turn.size());
  EXPECT_EQ(turn, der_certificates(http::builtin_roots_pem()));
  for (const std::string& d : turn) {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), md);
    std::string hex;
    // Two lowercase digits per byte (0x0a gives "0a") make 64 characters; the comparison is on
    // text, so only entries written that way can match.
    for (unsigned char c : md) hex += fmt::format("{:02x}", c);
    for (auto distrusted : http::kDistrustedRootSha256) EXPECT_NE(hex, distrusted);
  }
}

}  // namespace desktop_call_turn_coturn_test
}  // namespace talvir::turn
