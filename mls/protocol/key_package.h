#pragma once
// Signing identities (a basic credential and an Ed25519 key pair), key
// packages with their private keys kept in storage the caller provides, and
// the checks a key package passes before it is used.
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "mls/protocol/group_error.h"
#include "mls/protocol/messages.h"

namespace talvir::mls::protocol {

// A key package is valid from an hour before it is made (clocks disagree)
// for a year.
inline constexpr uint64_t kKeyPackageBackdateSeconds = 3'600;
inline constexpr uint64_t kKeyPackageLifetimeSeconds = 31'536'000;
// not_before = now - 3600 (0 below that), not_after = not_before + one year.
Lifetime key_package_lifetime(uint64_t now_unix);

// The identity a member acts under: the bytes of its basic credential and
// its leaf signature key pair.
struct SigningIdentity {
  Bytes identity;
  SecretBytes signature_private_key;  // 32-byte Ed25519 seed
  Bytes signature_public_key;         // 32 bytes

  static GroupResult<SigningIdentity> from_private_key(ByteView identity, ByteView signature_private_key);
  static SigningIdentity generate(ByteView identity, Rng& rng = OsRng::instance());
  Credential credential() const;
};

// The capabilities of every leaf this client makes: MLS 1.0, suite 1, basic
// credentials.
Capabilities default_capabilities();

// The private half of a key package, as stored between publishing it and
// joining with it. The encoding starts with a format version byte.
struct KeyPackagePrivate {
  KeyPackage key_package;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
  GroupResult<SecretBytes> encode() const;
  static GroupResult<KeyPackagePrivate> decode(ByteView bytes);
};

struct StorageError {
  std::string message;
  int io_errno = 0;  // the system's error of a failed read or write, 0 for others
  bool operator==(const StorageError&) const = default;
};

// Where key-package private keys live, keyed by the key package reference;
// implemented by the caller.
class KeyPackageStore {
 public:
  virtual ~KeyPackageStore() = default;
  virtual Result<void, StorageError> put(ByteView ref, const SecretBytes& data) = 0;
  // nullopt when there is none.
  virtual Result<std::optional<SecretBytes>, StorageError> get(ByteView ref) = 0;
  virtual Result<void, StorageError> remove(ByteView ref) = 0;
};

struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes ref;  // KeyPackageRef
  KeyPackagePrivate private_keys;
};

// A new signed key package with fresh init and encryption keys and no
// extensions, not yet stored.
GroupResult<KeyPackageBundle> make_key_package(const SigningIdentity& identity, uint64_t now_unix,
                                               Rng& rng = OsRng::instance());
// The same, with its private keys put into `store` under its reference.
GroupResult<KeyPackage> create_key_package(const SigningIdentity& identity, uint64_t now_unix, KeyPackageStore& store,
                                           Rng& rng = OsRng::instance());

GroupResult<Bytes> key_package_ref(const KeyPackage& kp);

// A leaf node fits this client: MLS 1.0, suite 1 and its own credential type
// among its capabilities, keys of suite 1's sizes.
GroupResult<void> check_leaf_capabilities(const LeafNode& leaf);
// Version, suite, leaf source, both signatures, init key distinct from the
// encryption key, capabilities and, when `now_unix` is given, the lifetime.
GroupResult<void> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now_unix);

}  // namespace talvir::mls::protocol
