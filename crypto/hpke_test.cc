/*
 * Checks HPKE against published vectors, then checks round trips, failures and argument rules with
 * fresh keys. The vector test replays each case from its key seeds through setup, messages and
 * exports, comparing intermediate values so that a mismatch points to the stage that broke. The
 * other tests pin down which error a bad input gives and that a failed open leaves the receiver
 * usable.
 */
#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "crypto/testing/test_util.h"

namespace talvir::crypto::hpke {
namespace hpke_test {
using testing::hex;

// A missing member gives empty bytes, which is how the setup parameters say "not used". A case
// without a psk thus needs no special handling.
Bytes field(const nlohmann::json& j, const char* name) {
  return j.contains(name) ? hex(j.at(name).get<std::string>()) : Bytes{};
}

TEST(Hpke, Rfc9180Vectors) {
  auto cases = testing::load_testdata("hpke/rfc9180-x25519-sha256-aes128gcm.json");
  // Leaves the test here, as a skip or as a failure under CI, so cases is set below.
  if (!cases) TALVIR_TESTDATA_MISSING("hpke/rfc9180-x25519-sha256-aes128gcm.json");
  ASSERT_EQ(cases->size(), 4u);
  int encryptions = 0, exports = 0;
  for (const auto& c : *cases) {
    // The file's mode numbers are the enum's own values, 0 to 3.
    auto mode = static_cast<Mode>(c.at("mode").get<int>());
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
    ASSERT_EQ(c.at("kem_id").get<int>(), kKemId);
    Bytes info = field(c, "info"), psk = field(c, "psk"), psk_id = field(c, "psk_id");

    // The vectors give seeds as well as keys, so this also covers derive_key_pair.
    auto e = derive_key_pair(field(c, "ikmE"));
    auto r = derive_key_pair(field(c, "ikmR"));
    ASSERT_TRUE(e.ok() && r.ok());
    EXPECT_EQ(hex_encode(e->private_key), c.at("skEm").get<std::string>());
    EXPECT_EQ(hex_encode(e->public_key), c.at("pkEm").get<std::string>());
    EXPECT_EQ(hex_encode(r->private_key), c.at("skRm").get<std::string>());
    EXPECT_EQ(hex_encode(r->public_key), c.at("pkRm").get<std::string>());
    // Declared outside the branch because the parameter structs hold views of them. They stay
    // empty in modes without sender authentication, as both setup functions require.
    Bytes sk_s, pk_s;
    if (c.contains("ikmS")) {
      auto s = derive_key_pair(field(c, "ikmS"));
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(hex_encode(s->private_key), c.at("skSm").get<std::string>());
      sk_s = Bytes(s->private_key.begin(), s->private_key.end());
      pk_s = s->public_key;
    }

    SenderParams sp;
    sp.mode = mode;
    sp.recipient_public = r->public_key;
    sp.info = info;
    sp.psk = psk;
    sp.psk_id = psk_id;
    sp.sender_private = sk_s;
    // Fixing the ephemeral key makes enc, and everything derived from it, reproducible.
    sp.ephemeral_private = e->private_key;
    auto sender = setup_sender(sp);
    ASSERT_TRUE(sender.ok()) << to_text(sender.error());
    EXPECT_EQ(hex_encode(sender->enc), c.at("enc").get<std::string>());
    EXPECT_EQ(hex_encode(sender->context.key()), c.at("key").get<std::string>());
    EXPECT_EQ(hex_encode(sender->context.base_nonce()), c.at("base_nonce").get<std::string>());
    EXPECT_EQ(hex_encode(sender->context.exporter_secret()), c.at("exporter_secret").get<std::string>());

    // A context does not expose the shared secret, so it is recomputed through the matching
    // decapsulation call.
    auto ss = mode == Mode::Auth || mode == Mode::AuthPsk ? auth_decap(sender->enc, r->private_key, pk_s)
                                                          : decap(sender->enc, r->private_key);
    ASSERT_TRUE(ss.ok());
    EXPECT_EQ(hex_encode(*ss), c.at("shared_secret").get<std::string>());

    RecipientParams rp;
    rp.mode = mode;
    rp.enc = sender->enc;
    rp.recipient_private = r->private_key;
    rp.info = info;
    rp.psk = psk;
    rp.psk_id = psk_id;
    rp.sender_public = pk_s;
    auto recipient = setup_recipient(rp);
    ASSERT_TRUE(recipient.ok());

    // The vectors list selected sequence numbers; step both sides through all.
    const auto& encs = c.at("encryptions");
    size_t next = 0;
    // seq counts messages while next counts vector entries. If the entries were for 2 and 4,
    // message 3 would use entry 4's plaintext and aad just to advance both contexts, and only
    // message 4 would be compared. Entries must be in ascending order, since next moves only on a
    // match.
    for (uint64_t seq = 0; next < encs.size(); ++seq) {
      const auto& v = encs[next];
      Bytes pt = field(v, "pt"), aad = field(v, "aad");
      auto ct = sender->context.seal(aad, pt);
      ASSERT_TRUE(ct.ok());
      auto back = recipient->open(aad, *ct);
      ASSERT_TRUE(back.ok()) << "seq " << seq;
      if (v.at("seq").get<uint64_t>() != seq) continue;
      EXPECT_EQ(hex_encode(*ct), v.at("ct").get<std::string>()) << "seq " << seq;
      EXPECT_EQ(*back, pt);
      ++encryptions;
      ++next;
    }
    for (const auto& x : c.at("exports")) {
      Bytes ctx = field(x, "exporter_context");
      size_t len = x.at("L").get<size_t>();
      // Both contexts have already handled messages here, and the exports must still match.
      auto a = sender->context.export_secret(ctx, len);
      auto b = recipient->export_secret(ctx, len);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(hex_encode(*a), x.at("exported_value").get<std::string>());
      EXPECT_TRUE(*a == *b);
      ++exports;
    }
  }
  // Totals over all four cases, so that a file with emptied or shortened lists cannot pass without
  // comparing anything.
  EXPECT_EQ(encryptions, 24);
  EXPECT_EQ(exports, 12);
}

TEST(Hpke, SingleShotRoundTripAndFailures) {
  auto r = generate_key_pair();
  Bytes info = to_bytes("call signal"), aad = to_bytes("header");
  auto sealed = seal_base(r.public_key, info, aad, to_bytes("offer"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->enc.size(), kEncSize);
  auto opened = open_base(sealed->enc, r.private_key, info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(to_string(*opened), "offer");

  auto other = generate_key_pair();
  // Another private key still yields a shared secret, only a different one, so the failure comes
  // from the AEAD tag and not from decapsulation.
  EXPECT_EQ(open_base(sealed->enc, other.private_key, info, aad, sealed->ciphertext).error(),
            CryptoError::AuthenticationFailed);
  // info feeds the key schedule, so a changed info gives another key and nonce.
  EXPECT_EQ(open_base(sealed->enc, r.private_key, to_bytes("other"), aad, sealed->ciphertext).error(),
            CryptoError::AuthenticationFailed);
  Bytes bad_enc = sealed->enc;
  bad_enc[0] ^= 1;
  // Only failure is asserted, not which error it is.
  EXPECT_FALSE(open_base(bad_enc, r.private_key, info, aad, sealed->ciphertext).ok());
  // 31 bytes fail the length check in decap_impl before any key agreement.
  EXPECT_EQ(open_base(ByteView(sealed->enc).first(31), r.private_key, info, aad, sealed->ciphertext).error(),
            CryptoError::BadInput);
  // A small-order recipient key would make the shared secret public.
  EXPECT_EQ(seal_base(Bytes(32, 0), info, aad, {}).error(), CryptoError::ZeroSharedSecret);
  // A wrong length is refused before an ephemeral key is made.
  EXPECT_EQ(seal_base(Bytes(31, 1), info, aad, {}).error(), CryptoError::InvalidPublicKey);
}

TEST(Hpke, FailedOpenDoesNotAdvanceSequence) {
  auto r = generate_key_pair();
  SenderParams sp;
  // Mode, info and PSK keep their defaults on both sides, so the two schedules agree.
  sp.recipient_public = r.public_key;
  auto s = setup_sender(sp);
  ASSERT_TRUE(s.ok());
  RecipientParams rp;
  rp.enc = s->enc;
  rp.recipient_private = r.private_key;
  auto rc = setup_recipient(rp);
  ASSERT_TRUE(rc.ok());
  auto c0 = s->context.seal({}, to_bytes("zero"));
  auto c1 = s->context.seal({}, to_bytes("one"));
  ASSERT_TRUE(c0.ok() && c1.ok());
  // Out of order: the context expects sequence 0.
  EXPECT_FALSE(rc->open({}, *c1).ok());
  // Had the failed open moved the counter to 1, c0 would no longer decrypt below.
  EXPECT_EQ(rc->sequence(), 0u);
  EXPECT_EQ(to_string(*rc->open({}, *c0)), "zero");
  EXPECT_EQ(to_string(*rc->open({}, *c1)), "one");
  EXPECT_EQ(rc->sequence(), 2u);
}

TEST(Hpke, RefusesModeAndPskMismatches) {
  auto r = generate_key_pair();
  auto s = generate_key_pair();
  Bytes psk(32, 7), psk_id = to_bytes("id");
  // The first three rows pass the sender key check and are refused by from_schedule after
  // encapsulation. The last two are refused at the start of setup_sender. The caller sees BadInput
  // either way.
  struct {
    Mode mode;
    ByteView psk, psk_id, sender;
  } bad[] = {
      {Mode::Base, psk, psk_id, {}},        // base with a PSK
      {Mode::Psk, {}, {}, {}},              // psk mode without one
      {Mode::Psk, psk, {}, {}},             // PSK without its id
      {Mode::Auth, {}, {}, {}},             // auth without a sender key
      {Mode::Base, {}, {}, s.private_key},  // base with a sender key
  };
  for (const auto& b : bad) {
    SenderParams sp;
    sp.mode = b.mode;
    // A valid recipient key, so that the mismatch in the row is the only reason to fail.
    sp.recipient_public = r.public_key;
    sp.psk = b.psk;
    sp.psk_id = b.psk_id;
    sp.sender_private = b.sender;
    auto res = setup_sender(sp);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), CryptoError::BadInput);
  }
}

}  // namespace hpke_test
}  // namespace talvir::crypto::hpke
