/*
 * Checks the sealer from outside: a key is added under an id, a plaintext is sealed with
 * associated data into a blob, and the blob opens again under the same id, key and data. Each test
 * that seals builds its own Sealer, so no key carries over from one test to another. Refusals are
 * told apart by their error: kUnknownKey for an id without a key, kBufferSize for a caller's
 * buffer of the wrong length, kCrypto for a blob that does not authenticate.
 */
#include "sealer/sealer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace talvir::sealer {
namespace sealer_test {

Bytes key_of(uint8_t b) { return Bytes(32, b); }
const Bytes kAad = to_bytes("talvir-test-purpose-v1");

TEST(Sealer, RoundTripAndFreshNonces) {
  Sealer s;
  s.add_key(KEY_ID_BRIDGE_STATE, key_of(7));
  for (size_t n : {0u, 1u, 1000u}) {
    Bytes plain(n, 0x5a);
    auto a = s.seal(KEY_ID_BRIDGE_STATE, plain, kAad);
    auto b = s.seal(KEY_ID_BRIDGE_STATE, plain, kAad);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), n + 28);
    // Key, plaintext and associated data are the same for both seals, so a fresh nonce has to make
    // the difference, even for n = 0.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*s.open(KEY_ID_BRIDGE_STATE, *a, kAad), plain);
    EXPECT_EQ(*s.open(KEY_ID_BRIDGE_STATE, *b, kAad), plain);
  }
}

// The blob starts with its nonce. It must hold at least kNonceSize bytes, or the range runs past
// its end.
Bytes nonce_of(ByteView blob) { return Bytes(blob.begin(), blob.begin() + kNonceSize); }

TEST(Sealer, NoncesNeverRepeatAcrossManySeals) {
  Sealer s;
  s.add_key(KEY_ID_BRIDGE_STATE, key_of(7));
  std::set<Bytes> seen;
  constexpr size_t kSeals = 2000;  // several blocks of generator output
  for (size_t i = 0; i < kSeals; ++i) seen.insert(nonce_of(*s.seal(KEY_ID_BRIDGE_STATE, Bytes{1}, kAad)));
  // The set drops duplicates, so a single repeated nonce would leave 1999.
  EXPECT_EQ(seen.size(), kSeals);
}

TEST(Sealer, AForkedChildDoesNotReuseItsParentsNextNonce) {
  Sealer s;
  s.add_key(KEY_ID_BRIDGE_STATE, key_of(7));
  ASSERT_TRUE(s.seal(KEY_ID_BRIDGE_STATE, Bytes{1}, kAad).ok());  // the parent's nonces are drawn ahead
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The child makes no gtest assertion: its exit status carries the result, and _exit keeps it
    // from running the rest of the parent's tests and exit handlers.
    auto blob = s.seal(KEY_ID_BRIDGE_STATE, Bytes{1}, kAad);
    bool sent = blob.ok() && ::write(fds[1], blob->data(), kNonceSize) == static_cast<ssize_t>(kNonceSize);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Bytes child(kNonceSize);
  // The parent's write end is closed by now, so a child that dies without writing gives end of
  // file (got is 0) instead of a read that never returns.
  ssize_t got = ::read(fds[0], child.data(), child.size());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(kNonceSize));
  EXPECT_NE(nonce_of(*s.seal(KEY_ID_BRIDGE_STATE, Bytes{1}, kAad)), child);
}

TEST(Sealer, Refusals) {
  Sealer s;
  EXPECT_EQ(s.seal(KEY_ID_CHAT_FEED, Bytes{1}, kAad).error(), SealError::kUnknownKey);
  EXPECT_EQ(s.open(KEY_ID_CHAT_FEED, Bytes(40, 0), kAad).error(), SealError::kUnknownKey);
  s.add_key(KEY_ID_CHAT_MANIFEST, key_of(1));
  auto blob = *s.seal(KEY_ID_CHAT_MANIFEST, as_bytes("hello"), kAad);
  EXPECT_EQ(s.open(KEY_ID_CHAT_RECORD, blob, kAad).error(), SealError::kUnknownKey);
  for (size_t n = 0; n < 28; ++n)
    EXPECT_EQ(s.open(KEY_ID_CHAT_MANIFEST, Bytes(n, 0), kAad).error(), SealError::kCrypto) << n;
  Bytes other_aad = kAad;
  other_aad.back() ^= 1;
  EXPECT_EQ(s.open(KEY_ID_CHAT_MANIFEST, blob, other_aad).error(), SealError::kCrypto);
  // Flips one bit at a time, nonce included: "hello" makes a blob of 5 + 28 = 33 bytes, so 264
  // flips; i = 13 is bit 5 of byte 1.
  for (size_t i = 0; i < blob.size() * 8; ++i) {
    Bytes flipped = to_bytes(blob);
    flipped[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_EQ(s.open(KEY_ID_CHAT_MANIFEST, flipped, kAad).error(), SealError::kCrypto) << i;
  }
}

// The caller's-buffer forms make and take the very blobs of the Bytes forms.
TEST(Sealer, IntoFormsMatchTheBytesForms) {
  Sealer s;
  s.add_key(KEY_ID_MLS_STATE, key_of(4));
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 65536u + 3}) {
    Bytes plain(n);
    // 31 is odd, so the pattern repeats only after 256 bytes, and blocks of 16 put in the wrong
    // order would show.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    Bytes blob(n + kOverhead, 0xee);
    ASSERT_TRUE(s.seal_into(KEY_ID_MLS_STATE, plain, kAad, blob).ok()) << n;
    EXPECT_EQ(*s.open(KEY_ID_MLS_STATE, blob, kAad), plain) << n;
    auto bytes_blob = *s.seal(KEY_ID_MLS_STATE, plain, kAad);
    SecretBytes opened(n);
    ASSERT_TRUE(s.open_into(KEY_ID_MLS_STATE, bytes_blob, kAad, opened).ok()) << n;
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain) << n;
    EXPECT_NE(nonce_of(blob), nonce_of(bytes_blob));
  }
}

TEST(Sealer, IntoFormsRefuse) {
  Sealer s;
  s.add_key(KEY_ID_MLS_STATE, key_of(4));
  const Bytes plain = to_bytes("a group state");
  Bytes blob(plain.size() + kOverhead);
  ASSERT_TRUE(s.seal_into(KEY_ID_MLS_STATE, plain, kAad, blob).ok());
  Bytes out(plain.size(), 0x77);

  // Buffers one byte off either way are refused before any cipher work.
  for (size_t n : {blob.size() - 1, blob.size() + 1}) {
    Bytes wrong(n);
    EXPECT_EQ(s.seal_into(KEY_ID_MLS_STATE, plain, kAad, wrong).error(), SealError::kBufferSize) << n;
  }
  for (size_t n : {plain.size() - 1, plain.size() + 1}) {
    Bytes wrong(n);
    EXPECT_EQ(s.open_into(KEY_ID_MLS_STATE, blob, kAad, wrong).error(), SealError::kBufferSize) << n;
  }
  // The refused seal is given the good blob as its output; the last open below succeeds only if
  // that blob was left as it was.
  EXPECT_EQ(s.seal_into(KEY_ID_CHAT_FEED, plain, kAad, blob).error(), SealError::kUnknownKey);
  EXPECT_EQ(s.open_into(KEY_ID_CHAT_FEED, blob, kAad, out).error(), SealError::kUnknownKey);
  // Too short for the overhead, such a blob has no plaintext length to hold the buffer against, so
  // the answer is kCrypto and not kBufferSize.
  for (size_t n = 0; n < kOverhead; ++n)
    EXPECT_EQ(s.open_into(KEY_ID_MLS_STATE, Bytes(n, 0), kAad, {}).error(), SealError::kCrypto) << n;

  // A tampered blob, another key or other associated data: refused, and the
  // buffer keeps no decrypted byte.
  Bytes tampered = blob;
  tampered[kNonceSize + 2] ^= 0x01;
  Bytes other_aad = kAad;
  other_aad.back() ^= 1;
  Sealer other;
  other.add_key(KEY_ID_MLS_STATE, key_of(5));
  struct Case {
    const char* what;
    Sealer* sealer;
    const Bytes* blob;
    const Bytes* aad;
  } cases[] = {
      {"tampered", &s, &tampered, &kAad}, {"wrong key", &other, &blob, &kAad}, {"other aad", &s, &blob, &other_aad}};
  for (const Case& c : cases) {
    // Refilled for each case, so that the zeros expected below come from this call and not from
    // the one before.
    std::fill(out.begin(), out.end(), 0x77);
    EXPECT_EQ(c.sealer->open_into(KEY_ID_MLS_STATE, *c.blob, *c.aad, out).error(), SealError::kCrypto) << c.what;
    EXPECT_EQ(out, Bytes(plain.size(), 0)) << c.what;
  }
  ASSERT_TRUE(s.open_into(KEY_ID_MLS_STATE, blob, kAad, out).ok());
  EXPECT_EQ(out, plain);
}

TEST(Sealer, SecondKeyReplacesTheFirst) {
  Sealer s;
  s.add_key(KEY_ID_MLS_STATE, key_of(1));
  auto old_blob = *s.seal(KEY_ID_MLS_STATE, as_bytes("x"), kAad);
  s.add_key(KEY_ID_MLS_STATE, key_of(2));
  EXPECT_EQ(s.open(KEY_ID_MLS_STATE, old_blob, kAad).error(), SealError::kCrypto);
  auto blob = *s.seal(KEY_ID_MLS_STATE, as_bytes("x"), kAad);
  // Holding the second key alone, this sealer shows that seals made after the replacement use it.
  Sealer fresh;
  fresh.add_key(KEY_ID_MLS_STATE, key_of(2));
  EXPECT_EQ(to_string(*fresh.open(KEY_ID_MLS_STATE, blob, kAad)), "x");
}

TEST(Sealer, HelpersNeverFail) {
  sync_path("/nonexistent/talvir/path");
  auto a = random_key32(), b = random_key32();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_FALSE(a == b);
  std::array<uint8_t, 32> k;
  k.fill(9);
  zeroize_key32(k);
  for (auto x : k) EXPECT_EQ(x, 0);
}

}  // namespace sealer_test
}  // namespace talvir::sealer
