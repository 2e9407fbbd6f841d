/*
 * Checks the labelled hash, derivation, signature and encryption functions and CipherSuite against
 * crypto-basics.json and small local inputs. Deterministic results are compared byte for byte,
 * while HPKE sealing uses fresh randomness and is checked by opening what it produced. Signatures
 * and ciphertexts are also tried under a changed label, which must fail.
 */
#include <gtest/gtest.h>

#include "base/rng.h"
#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/labeled.h"
#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace crypto_basics_test {
using testing::hex;
using testing::unhex;

TEST(CryptoBasics, InteropVectors) {
  TALVIR_LOAD_MLS_VECTORS(cases, "crypto-basics.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // A case for another suite stops the test here, since the functions below take no suite
    // argument.
    ASSERT_EQ(c.at("cipher_suite").get<int>(), 1);
    const auto& ref = c.at("ref_hash");
    auto rh = ref_hash(ref.at("label").get<std::string>(), unhex(ref.at("value")));
    ASSERT_TRUE(rh.ok());
    EXPECT_EQ(hex(*rh), ref.at("out").get<std::string>());

    const auto& ewl = c.at("expand_with_label");
    auto e = expand_with_label(unhex(ewl.at("secret")), ewl.at("label").get<std::string>(), unhex(ewl.at("context")),
                               ewl.at("length").get<size_t>());
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(hex(*e), ewl.at("out").get<std::string>());

    const auto& ds = c.at("derive_secret");
    auto d = derive_secret(unhex(ds.at("secret")), ds.at("label").get<std::string>());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(hex(*d), ds.at("out").get<std::string>());

    const auto& dts = c.at("derive_tree_secret");
    // The generation is read as uint32_t, the width MLS gives it. The output length comes from the
    // vector too.
    auto t = derive_tree_secret(unhex(dts.at("secret")), dts.at("label").get<std::string>(),
                                dts.at("generation").get<uint32_t>(), dts.at("length").get<size_t>());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(hex(*t), dts.at("out").get<std::string>());

    const auto& swl = c.at("sign_with_label");
    std::string slabel = swl.at("label").get<std::string>();
    Bytes spub = unhex(swl.at("pub")), content = unhex(swl.at("content"));
    Bytes sig = unhex(swl.at("signature"));
    // The recorded signature is verified before anything is signed here, so a mistake shared by
    // signing and verifying cannot hide itself.
    EXPECT_TRUE(verify_with_label(spub, slabel, content, sig));
    auto mine = sign_with_label(unhex(swl.at("priv")), slabel, content);
    ASSERT_TRUE(mine.ok());
    EXPECT_TRUE(verify_with_label(spub, slabel, content, *mine));
    EXPECT_EQ(*mine, sig);  // Ed25519 is deterministic
    // The label is part of the signed content, so one extra character must invalidate a good
    // signature.
    EXPECT_FALSE(verify_with_label(spub, slabel + "x", content, sig));

    const auto& enc = c.at("encrypt_with_label");
    std::string elabel = enc.at("label").get<std::string>();
    Bytes priv = unhex(enc.at("priv")), pub = unhex(enc.at("pub"));
    Bytes ctx = unhex(enc.at("context")), pt = unhex(enc.at("plaintext"));
    // Opening the recorded ciphertext tests decryption apart from this code's own sealing.
    auto opened = decrypt_with_label(priv, elabel, ctx, unhex(enc.at("kem_output")), unhex(enc.at("ciphertext")));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, pt);
    // Sealing makes a new ephemeral key each time, so its output cannot be compared with the
    // recorded ciphertext; only the round trip below can be checked.
    auto sealed = encrypt_with_label(pub, elabel, ctx, pt);
    ASSERT_TRUE(sealed.ok());
    auto again = decrypt_with_label(priv, elabel, ctx, sealed->kem_output, sealed->ciphertext);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, pt);
    // The label goes into the HPKE info, from which the key is derived. A changed label therefore
    // gives another key, and the tag check fails.
    auto wrong = decrypt_with_label(priv, elabel + "x", ctx, sealed->kem_output, sealed->ciphertext);
    ASSERT_FALSE(wrong.ok());
    // This text belongs to the primitive's error, which shows that the inner code gets through
    // wrap and message unchanged.
    EXPECT_EQ(wrong.error().message(), "authentication failed");
  }
}

TEST(CipherSuite, OnlySuiteOneIsOffered) {
  EXPECT_TRUE(CipherSuite::create(1).ok());
  // 2, 3 and 7 are suites that MLS defines, while 0 and 0xffff are the ends of the id range; all
  // are refused alike.
  for (uint16_t id : {0, 2, 3, 7, 0xffff}) {
    auto s = CipherSuite::create(id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, MlsCryptoErrc::kUnsupportedCipherSuite);
    EXPECT_EQ(s.error().message(), "unsupported cipher suite");
  }
}

TEST(CipherSuite, AeadTakesOnlySuiteKeySize) {
  CipherSuite cs;
  Bytes nonce(12, 0);
  // 32 bytes is a valid AES-256 key size, so this refusal shows the suite's own limit of 16.
  auto bad = cs.aead_seal(Bytes(32, 1), nonce, {}, to_bytes("x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().crypto, crypto::CryptoError::BadKeyLength);
  auto ok = cs.aead_seal(Bytes(16, 1), nonce, to_bytes("aad"), to_bytes("x"));
  ASSERT_TRUE(ok.ok());
  // Opening needs the same key, nonce and aad as sealing.
  EXPECT_EQ(to_string(*cs.aead_open(Bytes(16, 1), nonce, to_bytes("aad"), *ok)), "x");
}

TEST(Labeled, ReferencesUseTheirOwnLabels) {
  Bytes value = to_bytes("encoded structure");
  auto kp = make_key_package_ref(value);
  auto prop = make_proposal_ref(value);
  // Both results are dereferenced below, so the test has to stop here if either one failed.
  ASSERT_TRUE(kp.ok() && prop.ok());
  // The labels are spelled out so that a change to either string inside the helpers is caught. The
  // input is the same for both, so only the label can make the two references differ.
  EXPECT_EQ(*kp, *ref_hash("MLS 1.0 KeyPackage Reference", value));
  EXPECT_EQ(*prop, *ref_hash("MLS 1.0 Proposal Reference", value));
  EXPECT_NE(*kp, *prop);
  // A reference is a full SHA-256 output, not a shortened one.
  EXPECT_EQ(kp->size(), 32u);
}

}  // namespace crypto_basics_test
}  // namespace talvir::mls::protocol
