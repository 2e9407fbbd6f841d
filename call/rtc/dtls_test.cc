/*
 * Tests the DTLS transport by running client and server against each other in memory, then feeds
 * the resulting keys to SRTP sessions. The whole handshake happens in the constructor of
 * Handshake, so a test picks the profiles and an optional wrong fingerprint, and afterwards only
 * inspects both peers. Nothing is lost on the way and no timer is served, so retransmission is not
 * exercised here.
 */
#include "call/rtc/dtls.h"

#include <gtest/gtest.h>

#include "call/rtc/rtp.h"
#include "call/rtc/srtp.h"

namespace talvir::rtc {
namespace dtls_test {

// error keeps the failure that handle_datagram() returned; once it is set, pump() hands this peer
// nothing more.
struct Peer {
  std::shared_ptr<DtlsCertificate> cert;
  std::unique_ptr<DtlsTransport> dtls;
  std::optional<std::string> error;
};

std::shared_ptr<DtlsCertificate> new_cert() {
  auto c = DtlsCertificate::generate();
  EXPECT_TRUE(c.ok());
  return *c;
}

// Runs a handshake in memory: the client's and the server's datagrams handed
// over until both are done or one fails. `forge` swaps the fingerprint that
// the given side expects for another certificate's.
struct Handshake {
  Peer client, server;
  size_t largest = 0;

  Handshake(std::string_view client_profiles, std::string_view server_profiles, int forge = -1) {
    client.cert = new_cert();
    server.cert = new_cert();
    auto other = new_cert();
    // 0 makes the client expect the wrong certificate and 1 the server; the default of -1 leaves
    // both fingerprints right.
    Fingerprint for_client = forge == 0 ? other->fingerprint() : server.cert->fingerprint();
    Fingerprint for_server = forge == 1 ? other->fingerprint() : client.cert->fingerprint();
    client.dtls = *DtlsTransport::create(client.cert, DtlsRole::Client, for_client, client_profiles);
    server.dtls = *DtlsTransport::create(server.cert, DtlsRole::Server, for_server, server_profiles);
    // Only the client is started, because a server has nothing to send before the first datagram
    // reaches it.
    EXPECT_TRUE(client.dtls->start().ok());
    // Ends once neither direction has anything left to send; the limit of 20 rounds stops a
    // handshake that would never settle. Both pumps run before their results are combined, so ||
    // cannot skip the second.
    for (int round = 0; round < 20; ++round) {
      const bool there = pump(client, server);
      const bool back = pump(server, client);
      const bool moved = there || back;
      if (!moved) break;
    }
  }
  bool pump(Peer& from, Peer& to) {
    bool moved = false;
    // A failed sender is drained as well, so an alert it queued still reaches the other side.
    while (auto d = from.dtls->poll_transmit()) {
      moved = true;
      largest = std::max(largest, d->size());
      EXPECT_EQ(classify(*d), PacketKind::Dtls);
      // Datagrams for a failed peer are still taken off the queue, so the loop comes to its end.
      if (to.error) continue;
      auto r = to.dtls->handle_datagram(*d);
      if (!r.ok()) to.error = r.error();
    }
    return moved;
  }
};

TEST(DtlsSrtp, BothProfilesHandshakeAndExportMatchingKeys) {
  // The first case shares both profiles and must settle on GCM, which is listed first. The other
  // two have a single profile in common, once limited by the server and once by the client.
  struct {
    std::string_view client, server;
    SrtpProfile expected;
  } cases[] = {
      {kDtlsSrtpProfiles, kDtlsSrtpProfiles, SrtpProfile::AeadAes128Gcm},
      {kDtlsSrtpProfiles, "SRTP_AES128_CM_SHA1_80", SrtpProfile::Aes128CmSha1_80},
      {"SRTP_AES128_CM_SHA1_80", kDtlsSrtpProfiles, SrtpProfile::Aes128CmSha1_80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(srtp_profile_name(c.expected));
    Handshake h(c.client, c.server);
    ASSERT_FALSE(h.client.error) << *h.client.error;
    ASSERT_FALSE(h.server.error) << *h.server.error;
    ASSERT_TRUE(h.client.dtls->connected());
    ASSERT_TRUE(h.server.dtls->connected());
    EXPECT_LE(h.largest, kDtlsMtu);
    auto ck = h.client.dtls->take_keys();
    auto sk = h.server.dtls->take_keys();
    ASSERT_TRUE(ck && sk);
    EXPECT_FALSE(h.client.dtls->take_keys());  // once
    EXPECT_EQ(ck->profile, c.expected);
    EXPECT_EQ(sk->profile, c.expected);
    // Keys are named from each side's own view, so they must match crosswise. The two directions
    // must also differ from each other, as checked below.
    EXPECT_EQ(ck->local, sk->remote);
    EXPECT_EQ(ck->remote, sk->local);
    EXPECT_FALSE(ck->local == ck->remote);

    auto a = SrtpSession::create(*ck);
    auto b = SrtpSession::create(*sk);
    ASSERT_TRUE(a.ok() && b.ok());
    const Bytes rtp = write_rtp({false, 111, 7, 960, 0x11223344}, to_bytes("opus frame"));
    auto sealed = (*a)->protect_rtp(rtp);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    // The sealed packet is longer because it carries an authentication tag.
    EXPECT_GT(sealed->size(), rtp.size());
    auto opened = (*b)->unprotect_rtp(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, rtp);
    // The same packet again is a replay; a flipped bit is not authentic.
    EXPECT_EQ((*b)->unprotect_rtp(*sealed).error(), "srtp: replayed");
    // Uses the next sequence number, 8, so that the packet is not turned away as a replay of 7 and
    // the flipped bit alone causes the refusal.
    auto second = *(*a)->protect_rtp(write_rtp({false, 111, 8, 1920, 0x11223344}, to_bytes("next")));
    second.back() ^= 1;
    EXPECT_EQ((*b)->unprotect_rtp(second).error(), "srtp: not authentic");
    // The answering direction and RTCP.
    const Bytes rr = {0x80, 201, 0, 1, 0x55, 0x66, 0x77, 0x88};
    auto rtcp = (*b)->protect_rtcp(rr);
    ASSERT_TRUE(rtcp.ok());
    EXPECT_EQ(classify(*rtcp), PacketKind::Rtcp);
    // This runs from server to client, so it exercises the other pair of keys than the RTP above.
    EXPECT_EQ(*(*a)->unprotect_rtcp(*rtcp), rr);
    EXPECT_EQ((*a)->unprotect_rtcp(*rtcp).error(), "srtp: replayed");
  }
}

// A certificate that does not match the description fails the handshake on
// the side that checks it, whichever role that is, and no key is exported.
TEST(DtlsSrtp, ForgedFingerprintFailsInEitherRole) {
  for (int forged : {0, 1}) {
    SCOPED_TRACE(forged == 0 ? "client checks" : "server checks");
    Handshake h(kDtlsSrtpProfiles, kDtlsSrtpProfiles, forged);
    Peer& checker = forged == 0 ? h.client : h.server;
    ASSERT_TRUE(checker.error);
    // The exact text matters: a general handshake failure would not show that the fingerprint was
    // the cause.
    EXPECT_EQ(*checker.error, kFingerprintMismatch);
    EXPECT_TRUE(checker.dtls->failed());
    EXPECT_FALSE(checker.dtls->connected());
    EXPECT_FALSE(checker.dtls->take_keys());
    EXPECT_FALSE(h.client.dtls->connected() && h.server.dtls->connected());
    // Nothing more is taken once failed.
    EXPECT_FALSE(checker.dtls->handle_datagram(Bytes{22, 254, 253}).ok());
  }
}

TEST(DtlsSrtp, NoCommonProfileFailsTheHandshake) {
  Handshake h("SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM");
  // Which side notices first is left open; at least one must fail, and neither may give out keys.
  EXPECT_TRUE(h.client.error || h.server.error);
  EXPECT_FALSE(h.client.dtls->take_keys());
  EXPECT_FALSE(h.server.dtls->take_keys());
}

TEST(DtlsSrtp, KeysOfTheWrongLengthAreRefused) {
  // GCM needs 16 + 12 = 28 bytes per direction. 30 is the right length for the other profile, so
  // the check has to take the profile into account.
  SrtpKeys k{SrtpProfile::AeadAes128Gcm, SecretBytes(30), SecretBytes(30)};
  EXPECT_EQ(SrtpSession::create(k).error(), "srtp: bad key length");
}

}  // namespace dtls_test
}  // namespace talvir::rtc
