#pragma once
// HPKE (RFC 9180) with one suite: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM. All four modes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "crypto/aead.h"
#include "crypto/error.h"
#include "crypto/x25519.h"

namespace talvir::crypto::hpke {

enum class Mode : uint8_t { Base = 0, Psk = 1, Auth = 2, AuthPsk = 3 };

inline constexpr uint16_t kKemId = 0x0020;   // DHKEM(X25519, HKDF-SHA256)
inline constexpr uint16_t kKdfId = 0x0001;   // HKDF-SHA256
inline constexpr uint16_t kAeadId = 0x0001;  // AES-128-GCM
inline constexpr size_t kEncSize = 32;
inline constexpr size_t kKeySize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kHashSize = 32;

// "KEM" || kem_id and "HPKE" || kem_id || kdf_id || aead_id.
ByteView kem_suite_id();
ByteView hpke_suite_id();

SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm);
Result<SecretBytes, CryptoError> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                                size_t length);

Result<X25519KeyPair, CryptoError> derive_key_pair(ByteView ikm);
X25519KeyPair generate_key_pair(Rng& rng = OsRng::instance());

struct Encapsulation {
  Bytes enc;
  SecretBytes shared_secret;
};
// ephemeral_private empty: a fresh ephemeral key from rng. Tests pass one.
Result<Encapsulation, CryptoError> encap(ByteView recipient_public, ByteView ephemeral_private = {},
                                         Rng& rng = OsRng::instance());
Result<SecretBytes, CryptoError> decap(ByteView enc, ByteView recipient_private);
Result<SecretBytes, CryptoError> decap(ByteView enc, const X25519PrivateKey& recipient_private);
Result<Encapsulation, CryptoError> auth_encap(ByteView recipient_public, ByteView sender_private,
                                              ByteView ephemeral_private = {}, Rng& rng = OsRng::instance());
Result<SecretBytes, CryptoError> auth_decap(ByteView enc, ByteView recipient_private, ByteView sender_public);

// An encryption context. Sequence numbers advance on each successful seal or
// open; a failed open leaves the context as it was. Not thread-safe.
class Context {
 public:
  static Result<Context, CryptoError> from_schedule(Mode mode, ByteView shared_secret, ByteView info, ByteView psk,
                                                    ByteView psk_id);
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;

  Result<Bytes, CryptoError> seal(ByteView aad, ByteView plaintext);
  Result<Bytes, CryptoError> open(ByteView aad, ByteView ciphertext);
  Result<SecretBytes, CryptoError> export_secret(ByteView exporter_context, size_t length) const;

  uint64_t sequence() const { return seq_; }
  const SecretBytes& key() const { return key_; }
  const SecretBytes& base_nonce() const { return base_nonce_; }
  const SecretBytes& exporter_secret() const { return exporter_secret_; }

 private:
  Context(AeadContext aead, SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret)
      : aead_(std::move(aead)),
        key_(std::move(key)),
        base_nonce_(std::move(base_nonce)),
        exporter_secret_(std::move(exporter_secret)) {}
  void nonce_for_seq(uint8_t out[kNonceSize]) const;

  AeadContext aead_;
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  uint64_t seq_ = 0;
};

struct SenderParams {
  Mode mode = Mode::Base;
  ByteView recipient_public;
  ByteView info;
  ByteView psk;                // Psk and AuthPsk only
  ByteView psk_id;             // Psk and AuthPsk only
  ByteView sender_private;     // Auth and AuthPsk only
  ByteView ephemeral_private;  // tests only; empty means fresh
  Rng* rng = nullptr;          // null means the OS generator
};

struct RecipientParams {
  Mode mode = Mode::Base;
  ByteView enc;
  ByteView recipient_private;
  ByteView info;
  ByteView psk;
  ByteView psk_id;
  ByteView sender_public;  // Auth and AuthPsk only
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

Result<SenderSetup, CryptoError> setup_sender(const SenderParams& p);
Result<Context, CryptoError> setup_recipient(const RecipientParams& p);

// Single-shot base mode: one message at sequence number 0.
struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
Result<Sealed, CryptoError> seal_base(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext,
                                      Rng& rng = OsRng::instance());
Result<Bytes, CryptoError> open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad,
                                     ByteView ciphertext);

}  // namespace talvir::crypto::hpke
