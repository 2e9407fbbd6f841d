/*
 * Exercises key package creation, storage, validation and identity loading with freshly generated
 * keys. Because the keys are not fixed, the tests compare related values, such as a public key
 * recomputed from a stored private key, and not expected bytes. An in-memory store stands in for
 * the caller's storage, and fixed Unix times keep the lifetime checks independent of the clock.
 */
#include "mls/protocol/key_package.h"

#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "mls/protocol/testing/memory_storage.h"

namespace talvir::mls::protocol {
namespace key_package_test {

const Bytes kIdentity(16, 0x5a);

TEST(KeyPackageTest, LifetimeStartsAnHourBackAndLastsAYear) {
  // 1,000 is less than the 3,600 second backdate, so the start is clamped to 0 and the year runs
  // from there.
  EXPECT_EQ(key_package_lifetime(1'000), (Lifetime{0, 31'536'000}));
  EXPECT_EQ(key_package_lifetime(1'700'000'000), (Lifetime{1'699'996'400, 1'699'996'400 + 31'536'000}));
  // Here not_before is UINT64_MAX - 3,600, and adding a year to it would overflow, so the end is
  // clamped.
  EXPECT_EQ(key_package_lifetime(UINT64_MAX).not_after, UINT64_MAX);
}

TEST(KeyPackageTest, CreatedPackageIsValidAndItsKeysAreStoredUnderItsRef) {
  auto id = SigningIdentity::generate(kIdentity);
  MemoryKeyPackageStore store;
  auto kp = create_key_package(id, 1'700'000'000, store);
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(kp->leaf_node.credential.identity, kIdentity);
  EXPECT_EQ(kp->leaf_node.signature_key, id.signature_public_key);
  EXPECT_TRUE(kp->extensions.empty());
  EXPECT_TRUE(kp->leaf_node.extensions.empty());
  EXPECT_TRUE(validate_key_package(*kp, 1'700'000'000).ok());

  auto ref = key_package_ref(*kp);
  ASSERT_TRUE(ref.ok());
  auto stored = store.get(*ref);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  auto priv = KeyPackagePrivate::decode(**stored);
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(priv->key_package, *kp);
  // Recomputing the public halves shows that the two private keys were stored in the right order;
  // swapped fields would decode without an error but fail here.
  EXPECT_EQ(*crypto::x25519_public_from_private(priv->init_private_key), kp->init_key);
  EXPECT_EQ(*crypto::x25519_public_from_private(priv->encryption_private_key), kp->leaf_node.encryption_key);

  // Unknown record versions are refused, not guessed at.
  SecretBytes bad = **stored;
  // The first byte of the record is the format version, so this turns a valid version 1 record
  // into version 2 and leaves the rest intact.
  bad[0] = 2;
  EXPECT_EQ(KeyPackagePrivate::decode(bad).error().code, GroupErrc::kInvalidState);
}

TEST(KeyPackageTest, ValidationRefusesEachBrokenRule) {
  auto id = SigningIdentity::generate(kIdentity);
  auto bundle = make_key_package(id, 1'700'000'000);
  ASSERT_TRUE(bundle.ok());
  const KeyPackage good = bundle->key_package;
  const uint64_t now = 1'700'000'000;

  struct Case {
    const char* name;
    void (*mutate)(KeyPackage&);
    uint64_t now;
  };
  // The last two cases leave the package alone and move the clock. not_after is now + 31,532,400,
  // so now + 31,536,000 is an hour too late; not_before is now - 3,600, so now - 7,200 is an hour
  // too early.
  const Case cases[] = {
      {"signature", [](KeyPackage& k) { k.signature[3] ^= 1; }, now},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[3] ^= 1; }, now},
      {"suite", [](KeyPackage& k) { k.cipher_suite = 2; }, now},
      {"version", [](KeyPackage& k) { k.version = 2; }, now},
      {"init equals encryption", [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }, now},
      {"leaf source", [](KeyPackage& k) { k.leaf_node.leaf_node_source = LeafNodeSource::kUpdate; }, now},
      {"capabilities", [](KeyPackage& k) { k.leaf_node.capabilities.cipher_suites = {2}; }, now},
      {"expired", [](KeyPackage&) {}, now + kKeyPackageLifetimeSeconds},
      {"not yet valid", [](KeyPackage&) {}, now - 2 * kKeyPackageBackdateSeconds},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one mutation cannot cause the next case's failure.
    KeyPackage kp = good;
    c.mutate(kp);
    auto r = validate_key_package(kp, c.now);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, GroupErrc::kInvalidKeyPackage) << c.name;
  }
  // Without a time the lifetime is not looked at.
  EXPECT_TRUE(validate_key_package(good, std::nullopt).ok());
  // This time is exactly not_before, which pins the lower bound as inclusive.
  EXPECT_TRUE(validate_key_package(good, now - kKeyPackageBackdateSeconds).ok());
}

TEST(KeyPackageTest, IdentityFromStoredKeyMatchesGenerated) {
  auto id = SigningIdentity::generate(kIdentity);
  auto again = SigningIdentity::from_private_key(kIdentity, id.signature_private_key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->signature_public_key, id.signature_public_key);
  // An Ed25519 seed is 32 bytes, so 31 must give an error and not an identity.
  EXPECT_FALSE(SigningIdentity::from_private_key(kIdentity, Bytes(31, 1)).ok());
}

}  // namespace key_package_test
}  // namespace talvir::mls::protocol
