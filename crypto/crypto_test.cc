/*
 * Tests the crypto primitives in two ways: against published vectors, which pin the exact output
 * bytes, and through round trips with altered or malformed input, which pin what is refused and
 * with which error. Vectors are written as hex, decoded on the way in and encoded again for
 * comparison, so a mismatch prints readable text. Tests that need repeatable keys draw them from a
 * seeded generator, others from the default random source. The cases keep no state between tests
 * beyond constant tables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "crypto/aead.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/testing/test_util.h"
#include "crypto/x25519.h"

namespace talvir::crypto {
namespace crypto_test {
using testing::hex;

// The expected strings are in lower case, so the comparisons rely on hex_encode giving lower case
// too.
std::string hx(ByteView b) { return hex_encode(b); }

// ---- AES-GCM: test cases 2, 4 and 16 of the published GCM test vectors ----
struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* pt;
  const char* aad;
  const char* ct;
  const char* tag;
};

// The order matters, as the reuse test picks tc16 by its index 2. In tc4 and tc16 the plaintext is
// 60 bytes, three full blocks and one of 12, so a partial last block is covered; tc4 has a 16-byte
// key and tc16 a 32-byte one.
const GcmCase kGcmCases[] = {
    {"tc2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"tc4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
     "a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
     "84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"tc16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
     "a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aead, GcmSpecVectorsSealAndOpen) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    Bytes key = hex(c.key), iv = hex(c.iv), pt = hex(c.pt), aad = hex(c.aad);
    auto sealed = aead_seal(key, iv, aad, pt);
    ASSERT_TRUE(sealed.ok());
    // The vectors list ciphertext and tag apart, while seal returns them joined, tag last.
    EXPECT_EQ(hx(*sealed), std::string(c.ct) + c.tag);
    auto opened = aead_open(key, iv, aad, *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, pt);
  }
}

TEST(Aead, ContextIsReusableAcrossNoncesAndDirections) {
  const auto& c = kGcmCases[2];
  auto ctx = AeadContext::create(hex(c.key));
  ASSERT_TRUE(ctx.ok());
  Bytes pt = hex(c.pt), aad = hex(c.aad);
  Bytes other_iv(12, 7);
  // The first round keys both directions and the later rounds reuse them. Sealing under another
  // nonce just before the vector's own shows that nothing of the earlier message carries over: the
  // second result must still match the published bytes.
  for (int i = 0; i < 3; ++i) {
    auto a = ctx->seal(other_iv, aad, pt);
    auto b = ctx->seal(hex(c.iv), aad, pt);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(hx(*b), std::string(c.ct) + c.tag);
    auto back = ctx->open(other_iv, aad, *a);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, pt);
  }
}

TEST(Aead, TamperingFailsAuthenticationAndZeroesOutput) {
  Bytes key(32, 1), iv(12, 2), aad = to_bytes("purpose");
  Bytes pt = to_bytes("attack at dawn");
  auto sealed = aead_seal(key, iv, aad, pt);
  ASSERT_TRUE(sealed.ok());
  auto ctx = AeadContext::create(key);
  ASSERT_TRUE(ctx.ok());

  // Flips one bit in each of the 30 bytes in turn, 14 of ciphertext and 16 of tag, so damage to
  // either part has to be noticed.
  for (size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    // Filled with 0xee so that the zeros expected below can come only from the wipe, not from a
    // fresh buffer.
    Bytes out(pt.size(), 0xee);
    auto r = ctx->open_into(iv, aad, bad, out);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed);
    EXPECT_EQ(out, Bytes(pt.size(), 0));
  }
  // The ciphertext is intact here; one letter of the AAD differs in case, which must be enough to
  // fail.
  auto wrong_aad = aead_open(key, iv, to_bytes("purposE"), *sealed);
  ASSERT_FALSE(wrong_aad.ok());
  EXPECT_EQ(to_text(wrong_aad.error()), "authentication failed");
  // One byte less than a tag. It is reported as a failed authentication, like a forged message,
  // and not as a bad length.
  auto short_ct = aead_open(key, iv, aad, ByteView(*sealed).first(15));
  ASSERT_FALSE(short_ct.ok());
  EXPECT_EQ(short_ct.error(), CryptoError::AuthenticationFailed);
}

TEST(Aead, RefusesBadKeyAndNonceLengths) {
  Bytes iv(12, 0);
  // 24 bytes is a valid AES key size in general, but this interface takes 16 and 32 only. The
  // other lengths are empty or lie one byte beside an accepted size.
  for (size_t n : {0u, 15u, 24u, 33u}) {
    auto r = aead_seal(Bytes(n, 1), iv, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CryptoError::BadKeyLength);
    EXPECT_EQ(to_text(r.error()), "bad key length");
  }
  // The key length is valid here because it is checked first and would otherwise hide the nonce
  // error.
  auto r = aead_seal(Bytes(16, 1), Bytes(11, 0), {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CryptoError::BadNonceLength);
}

TEST(Aead, LargeBlobRoundTrip) {
  Bytes key = random_bytes(32), iv = random_bytes(12);
  Bytes pt = random_bytes(1 << 20);
  auto ctx = AeadContext::create(key);
  ASSERT_TRUE(ctx.ok());
  Bytes sealed(pt.size() + kAeadTagSize);
  ASSERT_TRUE(ctx->seal_into(iv, {}, pt, sealed).ok());
  Bytes back(pt.size());
  ASSERT_TRUE(ctx->open_into(iv, {}, sealed, back).ok());
  EXPECT_EQ(back, pt);

  // In place, both directions.
  Bytes buf = pt;
  // Growing the copy leaves the plaintext at the front and makes room for the 16 tag bytes behind
  // it.
  buf.resize(pt.size() + kAeadTagSize);
  ASSERT_TRUE(ctx->seal_into(iv, {}, ByteView(buf).first(pt.size()), buf).ok());
  // GCM is deterministic for a given key, nonce, AAD and plaintext, so sealing in place must give
  // the same bytes as sealing between separate buffers.
  EXPECT_EQ(buf, sealed);
  // The output span stops before the tag, since open_into wants exactly the plaintext size.
  ASSERT_TRUE(ctx->open_into(iv, {}, buf, std::span<uint8_t>(buf).first(pt.size())).ok());
  // Compares just the front part, as buf still ends in the tag.
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
}

// ---- SHA-256 (FIPS 180-2 examples) ----
TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  struct {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // Shared by the cases, so finish() must leave the object ready for a new message. The first case
  // calls finish() with no update before it, which covers empty input.
  Sha256 h;
  for (const auto& c : cases) {
    EXPECT_EQ(hx(sha256(as_bytes(c.msg))), c.digest);
    // Byte-by-byte feeding, then the reused object for the next case.
    for (char ch : c.msg) h.update(as_bytes(std::string_view(&ch, 1)));
    EXPECT_EQ(hx(h.finish()), c.digest);
  }
}

// ---- HMAC-SHA-256 (RFC 4231 cases 1, 2, 6) ----
TEST(HmacSha256, Rfc4231) {
  // The third key has 131 bytes, more than SHA-256's 64-byte block, so HMAC must hash it down
  // before use.
  struct {
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hx(hmac_sha256(c.key, as_bytes(c.data))), c.mac);
    HmacSha256 inc(c.key);
    // Splits the message after three bytes, for example "Hi " and "There", to show that the cut
    // does not change the MAC. The data must be at least three bytes long.
    inc.update(as_bytes(c.data).first(3)).update(as_bytes(c.data).subspan(3));
    EXPECT_EQ(hx(inc.finish()), c.mac);
  }
}

// ---- MD5 (RFC 1321 test suite) ----
TEST(Md5, Rfc1321Suite) {
  // The last two messages have 62 and 80 bytes. Both need a second 64-byte block: 62 bytes leave
  // no room for the padding byte and the 8-byte length, as 62 + 1 + 8 = 71.
  struct {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hx(md5(as_bytes(c.msg))), c.digest) << c.msg;
}

// ---- HMAC-SHA1 (RFC 2202 cases 1, 2, 3 and 6: short, text, 0xdd data, long key) ----
TEST(HmacSha1, Rfc2202) {
  // The 80-byte key is longer than SHA-1's 64-byte block and so takes the path that hashes the key
  // first.
  struct {
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), to_bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Bytes(80, 0xaa), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) EXPECT_EQ(hx(hmac_sha1(c.key, c.data)), c.mac);
}

// ---- HKDF-SHA256 (RFC 5869 cases 1 and 3) ----
TEST(Hkdf, Rfc5869) {
  // 42 bytes of output need two HMAC blocks, 32 bytes and then the first 10 of the next, so
  // chaining and truncation are both covered. The second case leaves salt and info empty.
  struct {
    Bytes ikm, salt, info;
    size_t len;
    const char* prk;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Extract and expand are checked one by one before the combined call, so a failure shows which
    // step went wrong.
    SecretBytes prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hx(prk), c.prk);
    auto okm = hkdf_expand(prk, c.info, c.len);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(hx(*okm), c.okm);
    auto both = hkdf(c.salt, c.ikm, c.info, c.len);
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(hx(*both), c.okm);
  }
}

TEST(Hkdf, LengthLimit) {
  SecretBytes prk(32);
  // HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks of 32 bytes,
  // 8160 in all, is the most it can give. One byte more must be an error, while zero bytes is a
  // valid request with an empty result.
  auto ok = hkdf_expand(prk, {}, 255 * 32);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 255u * 32);
  auto too_long = hkdf_expand(prk, {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), CryptoError::OutputTooLong);
  auto empty = hkdf_expand(prk, {}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// ---- X25519 (RFC 7748 section 6.1) ----
TEST(X25519, Rfc7748DiffieHellman) {
  Bytes a_sk = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b_sk = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const char* a_pk = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const char* b_pk = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto apk = x25519_public_from_private(a_sk);
  auto bpk = x25519_public_from_private(b_sk);
  ASSERT_TRUE(apk.ok() && bpk.ok());
  EXPECT_EQ(hx(*apk), a_pk);
  EXPECT_EQ(hx(*bpk), b_pk);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto s1 = x25519_dh(a_sk, hex(b_pk));
  auto s2 = x25519_dh(b_sk, hex(a_pk));
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(hx(*s1), shared);
  EXPECT_EQ(hx(*s2), shared);
}

TEST(X25519, RefusesSmallOrderPeerAndBadLengths) {
  auto kp = x25519_generate();
  // u = 0 and u = 1 are small-order points: the shared secret would be zero.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000"}) {
    auto r = x25519_dh(kp.private_key, hex(u));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CryptoError::ZeroSharedSecret);
  }
  // A wrong length is reported by whose key it is: BadKeyLength for our private key,
  // InvalidPublicKey for the peer's.
  EXPECT_EQ(x25519_dh(Bytes(31, 1), kp.public_key).error(), CryptoError::BadKeyLength);
  EXPECT_EQ(x25519_dh(kp.private_key, Bytes(33, 9)).error(), CryptoError::InvalidPublicKey);
  auto other = x25519_generate();
  EXPECT_EQ(x25519_dh(kp.private_key, other.public_key)->view().size(), 32u);
  // Compares the secrets themselves, since freshly generated keys have no published value to
  // match.
  EXPECT_TRUE(*x25519_dh(kp.private_key, other.public_key) == *x25519_dh(other.private_key, kp.public_key));
}

// ---- Ed25519 (RFC 8032 section 7.1, tests 1 and 2) ----
TEST(Ed25519, Rfc8032) {
  struct {
    const char* sk;
    const char* pk;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    Bytes sk = hex(c.sk), pk = hex(c.pk), msg = hex(c.msg);
    auto got_pk = ed25519_public_from_private(sk);
    ASSERT_TRUE(got_pk.ok());
    EXPECT_EQ(hx(*got_pk), c.pk);
    auto sig = ed25519_sign(sk, msg);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(hx(*sig), c.sig);
    EXPECT_TRUE(ed25519_verify(pk, msg, *sig));
    Bytes bad = *sig;
    // Byte 10 lies in the first half of the signature, the 32-byte commitment R.
    bad[10] ^= 0x40;
    EXPECT_FALSE(ed25519_verify(pk, msg, bad));
    Bytes other_msg = msg;
    // Appending a zero byte shows that the length counts: the empty message of the first case
    // becomes a different, one-byte message.
    other_msg.push_back(0);
    EXPECT_FALSE(ed25519_verify(pk, other_msg, *sig));
    // Truncated by one byte each, key and signature must yield false and not a read past the end
    // of the view.
    EXPECT_FALSE(ed25519_verify(ByteView(pk).first(31), msg, *sig));
    EXPECT_FALSE(ed25519_verify(pk, msg, ByteView(*sig).first(63)));
  }
}

TEST(Ed25519, GeneratedFromInjectedRngIsDeterministic) {
  // Equal seeds must give equal key pairs, which is why a signature made with a's private key is
  // checked under b's public key.
  FakeRng r1(42), r2(42);
  auto a = ed25519_generate(r1);
  auto b = ed25519_generate(r2);
  EXPECT_EQ(a.public_key, b.public_key);
  auto sig = ed25519_sign(a.private_key, to_bytes("m"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(ed25519_verify(b.public_key, to_bytes("m"), *sig));
}

// Many keys, each verified again, from several threads at once, and never
// one key's signature under another.
TEST(Ed25519, ManyKeysVerifiedAgainAndAtOnce) {
  constexpr size_t kKeys = 300;
  // A fixed seed makes the 300 keys the same on each run, so a failure can be repeated.
  FakeRng rng(7);
  std::vector<Bytes> keys, sigs;
  for (size_t i = 0; i < kKeys; ++i) {
    auto kp = ed25519_generate(rng);
    auto sig = ed25519_sign(kp.private_key, to_bytes("m" + std::to_string(i)));
    ASSERT_TRUE(sig.ok());
    keys.push_back(kp.public_key);
    sigs.push_back(*sig);
  }
  // The threads only count mismatches, and the single check follows once they have joined.
  std::atomic<size_t> wrong{0};
  auto run = [&](size_t from) {
    for (size_t round = 0; round < 2; ++round)
      for (size_t k = 0; k < kKeys; ++k) {
        // Each thread walks through the 300 keys from its own start and wraps around: the one
        // starting at 225 reaches index (225 + 100) % 300 = 25 after 100 steps.
        const size_t i = (from + k) % kKeys;
        const Bytes m = to_bytes("m" + std::to_string(i));
        if (!ed25519_verify(keys[i], m, sigs[i])) ++wrong;
        // The neighbour's key must refuse the signature; index 299 is paired with key 0. A
        // verifier that mixed up keys between calls or threads would be counted here.
        if (ed25519_verify(keys[(i + 1) % kKeys], m, sigs[i])) ++wrong;
      }
  };
  std::vector<std::thread> threads;
  // Starts at 0, 75, 150 and 225, so the threads tend to work on different keys at the same
  // moment.
  for (size_t t = 0; t < 4; ++t) threads.emplace_back(run, t * 75);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// A key of small order takes, with a commitment of small order and S = 0, a
// signature that holds for every message, or for every other one: such
// signatures are refused, as are a non-canonical S and a key that is no
// point.
TEST(Ed25519, DegenerateKeysAndSignaturesAreRefused) {
  // A point is encoded as its y coordinate, low byte first. The identity has y = 1, hence 01 and
  // 31 zero bytes; the order-2 point below has y = p - 1 with p = 2^255 - 19, hence ec, ff bytes
  // and 7f.
  const std::string identity = "01" + std::string(62, '0');
  const std::string zero(64, '0');
  // A signature is 32 bytes of commitment followed by 32 bytes of S. The last case uses the valid
  // public key from the first RFC 8032 test, so its refusal cannot be blamed on the key.
  const struct {
    const char* what;
    std::string pk, sig;
  } cases[] = {
      {"identity key, identity commitment, S = 0", identity, identity + zero},
      {"order-2 key, identity commitment, S = 0", "ec" + std::string(60, 'f') + "7f", identity + zero},
      {"a key that is no point", "02" + std::string(62, '0'), identity + zero},
      {"S not below the group order", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       identity + std::string(62, 'f') + "ff"},
  };
  // Several messages are tried because such a signature may hold for some messages and not for
  // others, so a single refusal would prove little.
  for (const auto& c : cases)
    for (const char* m : {"", "one message", "another"})
      EXPECT_FALSE(ed25519_verify(hex(c.pk), to_bytes(m), hex(c.sig))) << c.what << " / " << m;
}

// ---- ECDSA P-256 with SHA-256 (RFC 6979 A.2.5 key and "sample" signature) ----
constexpr const char* kP256Sk = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// The uncompressed form, 65 bytes: the tag 04, then X and Y with 32 bytes each.
constexpr const char* kP256Pk =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The raw form is r followed by s, each 32 bytes wide.
constexpr const char* kP256SampleSig =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(EcdsaP256, PublishedKeyAndSignatureVerify) {
  auto pk = ecdsa_p256_public_from_private(hex(kP256Sk));
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(hx(*pk), kP256Pk);
  Bytes msg = to_bytes("sample");
  EXPECT_TRUE(ecdsa_p256_verify_raw(*pk, msg, hex(kP256SampleSig)));
  auto der = ecdsa_raw_to_der(hex(kP256SampleSig));
  ASSERT_TRUE(der.ok());
  EXPECT_TRUE(ecdsa_p256_verify_der(*pk, msg, *der));
  // Going to DER and back must restore the fixed-width form exactly.
  EXPECT_EQ(hx(*ecdsa_der_to_raw(*der)), kP256SampleSig);
  EXPECT_FALSE(ecdsa_p256_verify_raw(*pk, to_bytes("test"), hex(kP256SampleSig)));
}

TEST(EcdsaP256, SignVerifyRoundTripBothForms) {
  auto kp = ecdsa_p256_generate();
  Bytes msg = to_bytes("offer");
  // Fresh keys have no published signature, so the result is judged by verifying it rather than by
  // its bytes.
  auto raw = ecdsa_p256_sign_raw(kp.private_key, msg);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), kP256RawSignatureSize);
  EXPECT_TRUE(ecdsa_p256_verify_raw(kp.public_key, msg, *raw));
  auto der = ecdsa_p256_sign_der(kp.private_key, msg);
  ASSERT_TRUE(der.ok());
  EXPECT_TRUE(ecdsa_p256_verify_der(kp.public_key, msg, *der));
  Bytes bad = *raw;
  // Byte 40 falls in s, which fills bytes 32 to 63.
  bad[40] ^= 1;
  EXPECT_FALSE(ecdsa_p256_verify_raw(kp.public_key, msg, bad));
}

TEST(EcdsaP256, RefusesMalformedKeysAndEncodings) {
  Bytes msg = to_bytes("sample");
  Bytes sig = hex(kP256SampleSig);
  Bytes pk = hex(kP256Pk);
  Bytes off_curve = pk;
  // Byte 64 is the last of Y. X stays the same, so the pair no longer satisfies the curve
  // equation.
  off_curve[64] ^= 1;
  EXPECT_FALSE(ecdsa_p256_verify_raw(off_curve, msg, sig));
  Bytes compressed_tag = pk;
  // Marks the key as compressed while it still has 65 bytes; a compressed key would have 33.
  compressed_tag[0] = 0x02;
  EXPECT_FALSE(ecdsa_p256_verify_raw(compressed_tag, msg, sig));
  EXPECT_FALSE(ecdsa_p256_verify_raw(ByteView(pk).first(64), msg, sig));

  // Private scalars must be in [1, n-1].
  EXPECT_EQ(ecdsa_p256_public_from_private(Bytes(32, 0)).error(), CryptoError::InvalidPrivateKey);
  // 32 bytes of ff make a number above the group order n, so this is the upper end of the range
  // and the zero scalar before it the lower.
  EXPECT_EQ(ecdsa_p256_public_from_private(Bytes(32, 0xff)).error(), CryptoError::InvalidPrivateKey);
  EXPECT_EQ(ecdsa_p256_public_from_private(Bytes(31, 1)).error(), CryptoError::BadKeyLength);

  // DER with trailing garbage or a non-minimal length is refused.
  Bytes der = *ecdsa_raw_to_der(sig);
  Bytes trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(ecdsa_der_to_raw(trailing).ok());
  EXPECT_FALSE(ecdsa_p256_verify_der(pk, msg, trailing));
  // 0x81 announces one length byte to follow, which DER permits only for 128 bytes or more. Here r
  // and s both have their top bit set and take a leading zero, so the content is 2 * (2 + 33) = 70
  // bytes and must use the short form.
  Bytes long_form = {0x30, 0x81, der[1]};
  // Skips the two original header bytes, so the content stays the same and the length encoding is
  // the sole difference.
  long_form.insert(long_form.end(), der.begin() + 2, der.end());
  EXPECT_FALSE(ecdsa_der_to_raw(long_form).ok());
  EXPECT_FALSE(ecdsa_der_to_raw(Bytes{}).ok());
}

// Two honest 32-byte draws are equal with a chance of 2^-256, so a match means that the generator
// repeats itself or leaves the buffer unfilled.
TEST(Random, FillsAndDiffers) {
  Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace crypto_test
}  // namespace talvir::crypto
