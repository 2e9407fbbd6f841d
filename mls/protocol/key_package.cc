/*
 * Builds, signs, stores, serializes and checks key packages, along with the identities that sign
 * them. A SigningIdentity supplies the credential and signature key; make_key_package adds two
 * fresh HPKE key pairs, signs the leaf and then the whole package, and computes the reference.
 * create_key_package runs that and hands the encoded private record to the caller's store under
 * the reference. validate_key_package checks a finished package against the same labels and
 * signature inputs, so a change to how packages are signed has to be made on both sides.
 */
#include "mls/protocol/key_package.h"

#include <algorithm>

#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/labeled.h"
#include "mls/protocol/ratchet_tree.h"

namespace talvir::mls::protocol {
namespace {

constexpr std::string_view kKeyPackageTbsLabel = "KeyPackageTBS";
constexpr uint8_t kKeyPackagePrivateVersion = 1;

bool has(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Signing calls this before kp.signature is set and validation calls it afterwards, so the two
// sides agree only because the encoding does not depend on that field.
Bytes kp_tbs(const KeyPackage& kp) {
  Writer w;
  kp.encode_tbs(w);
  return w.bytes();
}

}  // namespace

Lifetime key_package_lifetime(uint64_t now_unix) {
  // The subtraction is guarded because unsigned arithmetic would wrap: now = 1000 gives 0, not a
  // huge number.
  const uint64_t not_before = now_unix < kKeyPackageBackdateSeconds ? 0 : now_unix - kKeyPackageBackdateSeconds;
  // The year is counted from not_before, so a package made at a normal clock time has 31,536,000 -
  // 3,600 = 31,532,400 seconds left. Near the top of the range the sum would wrap, so it is held
  // at UINT64_MAX.
  const uint64_t not_after =
      not_before > UINT64_MAX - kKeyPackageLifetimeSeconds ? UINT64_MAX : not_before + kKeyPackageLifetimeSeconds;
  return Lifetime{not_before, not_after};
}

GroupResult<SigningIdentity> SigningIdentity::from_private_key(ByteView identity, ByteView signature_private_key) {
  // The public key is derived from the private one, not accepted from the caller, so the two
  // halves cannot disagree. A key the suite rejects ends the call here with its error.
  TALVIR_GTRY(pub, CipherSuite().signature_public_key(signature_private_key));
  return SigningIdentity{Bytes(identity.begin(), identity.end()), SecretBytes(signature_private_key), std::move(pub)};
}

SigningIdentity SigningIdentity::generate(ByteView identity, Rng& rng) {
  auto kp = CipherSuite().generate_signature_key_pair(rng);
  return SigningIdentity{Bytes(identity.begin(), identity.end()), std::move(kp.private_key), std::move(kp.public_key)};
}

Credential SigningIdentity::credential() const {
  Credential c;
  c.credential_type = CredentialType::kBasic;
  c.identity = identity;
  return c;
}

// These lists must hold what check_leaf_capabilities looks for, or packages made here would fail
// validate_key_package.
Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {kCipherSuiteX25519Aes128GcmSha256Ed25519};
  c.credentials = {static_cast<uint16_t>(CredentialType::kBasic)};
  return c;
}

// The field order written here is the order decode reads. A change to the layout needs a new
// version byte, since stored records outlive the code that wrote them.
GroupResult<SecretBytes> KeyPackagePrivate::encode() const {
  Writer w;
  w.u8(kKeyPackagePrivateVersion);
  key_package.encode(w);
  w.opaque(init_private_key);
  w.opaque(encryption_private_key);
  TALVIR_GTRY(out, std::move(w).finish_secret());
  return out;
}

GroupResult<KeyPackagePrivate> KeyPackagePrivate::decode(ByteView bytes) {
  Reader r(bytes);
  TALVIR_GTRY(version, r.u8("key package record version"));
  // The version is checked before the rest is parsed, so a record in another layout is not read as
  // if it were this one.
  if (version != kKeyPackagePrivateVersion)
    return group_err(GroupErrc::kInvalidState, "unknown key package record version");
  KeyPackagePrivate out;
  TALVIR_GTRY(kp, KeyPackage::decode(r));
  TALVIR_GTRY(init, r.opaque_secret("init private key"));
  TALVIR_GTRY(enc, r.opaque_secret("encryption private key"));
  TALVIR_GTRY_VOID(r.finish("key package record"));
  out.key_package = std::move(kp);
  out.init_private_key = std::move(init);
  out.encryption_private_key = std::move(enc);
  return out;
}

// The reference covers the complete encoding, signature included, so it can be computed only once
// the package is signed.
GroupResult<Bytes> key_package_ref(const KeyPackage& kp) {
  TALVIR_GTRY(bytes, encode_all(kp));
  TALVIR_GTRY(ref, make_key_package_ref(bytes));
  return ref;
}

GroupResult<KeyPackageBundle> make_key_package(const SigningIdentity& identity, uint64_t now_unix, Rng& rng) {
  CipherSuite suite;
  auto init = suite.hpke_generate_key_pair(rng);
  auto enc = suite.hpke_generate_key_pair(rng);
  KeyPackage kp;
  kp.init_key = init.public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = identity.signature_public_key;
  leaf.credential = identity.credential();
  leaf.capabilities = default_capabilities();
  leaf.leaf_node_source = LeafNodeSource::kKeyPackage;
  leaf.lifetime = key_package_lifetime(now_unix);
  // A key package's leaf is not in a group yet, so it is signed with an empty group id and index
  // 0; validate_key_package passes the same two values. The leaf goes first because the package
  // signature covers the signed leaf.
  TALVIR_TRY_VOID(sign_leaf(leaf, identity.signature_private_key, {}, 0));
  TALVIR_GTRY(sig, sign_with_label(identity.signature_private_key, kKeyPackageTbsLabel, kp_tbs(kp)));
  kp.signature = std::move(sig);
  TALVIR_TRY(ref, key_package_ref(kp));
  // The package is copied into both the bundle and its private record, while the private keys are
  // moved and so end up only in the record.
  KeyPackageBundle out{kp, std::move(ref),
                       KeyPackagePrivate{kp, std::move(init.private_key), std::move(enc.private_key)}};
  return out;
}

GroupResult<KeyPackage> create_key_package(const SigningIdentity& identity, uint64_t now_unix, KeyPackageStore& store,
                                           Rng& rng) {
  TALVIR_TRY(bundle, make_key_package(identity, now_unix, rng));
  TALVIR_TRY(data, bundle.private_keys.encode());
  // Storing comes before returning, so a caller never gets a package to publish whose private keys
  // failed to be saved.
  auto put = store.put(bundle.ref, data);
  if (!put) return err(GroupError{GroupErrc::kStorage, put.error().message, put.error().io_errno});
  return std::move(bundle.key_package);
}

GroupResult<void> check_leaf_capabilities(const LeafNode& leaf) {
  const Capabilities& c = leaf.capabilities;
  // The leaf's own credential type must be in its own list, so a leaf that carries a credential it
  // does not claim to support is refused.
  if (!has(c.versions, kProtocolVersionMls10) || !has(c.cipher_suites, CipherSuite::kId) ||
      !has(c.credentials, static_cast<uint16_t>(leaf.credential.credential_type)))
    return group_err(GroupErrc::kInvalidLeaf, "capabilities do not cover this group");
  if (leaf.encryption_key.size() != CipherSuite::kHpkePublicKeySize ||
      leaf.signature_key.size() != CipherSuite::kSignaturePublicKeySize)
    return group_err(GroupErrc::kInvalidLeaf, "key size");
  return {};
}

GroupResult<void> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now_unix) {
  auto bad = [](const char* why) { return group_err(GroupErrc::kInvalidKeyPackage, why); };
  if (kp.version != kProtocolVersionMls10) return bad("protocol version");
  if (kp.cipher_suite != CipherSuite::kId) return bad("cipher suite");
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::kKeyPackage) return bad("leaf source");
  if (kp.init_key.size() != CipherSuite::kHpkePublicKeySize) return bad("init key size");
  if (kp.init_key == leaf.encryption_key) return bad("init key equals encryption key");
  // This also checks the signature key's size before that key is used to verify anything below.
  // The kInvalidLeaf error is replaced, so callers see kInvalidKeyPackage for every failure.
  if (auto caps = check_leaf_capabilities(leaf); !caps) return bad("leaf capabilities");
  if (!verify_leaf_signature(leaf, {}, 0)) return bad("leaf signature");
  if (!verify_with_label(leaf.signature_key, kKeyPackageTbsLabel, kp_tbs(kp), kp.signature)) return bad("signature");
  // Both ends are inclusive: a time equal to not_before or not_after passes.
  if (now_unix && (*now_unix < leaf.lifetime.not_before || *now_unix > leaf.lifetime.not_after))
    return bad("outside its lifetime");
  return {};
}

}  // namespace talvir::mls::protocol
