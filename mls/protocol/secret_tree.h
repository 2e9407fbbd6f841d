#pragma once
// The secret tree of an epoch (cipher suite 1): per-leaf handshake and
// application hash ratchets grown from the encryption secret. Secrets are
// deleted as soon as they are consumed: a parent's once both children are
// derived, a ratchet step's once the next step and its key exist, and a key
// once it has been handed out.
#include <cstddef>
#include <cstdint>
#include <map>

#include "base/bytes.h"
#include "base/secret_bytes.h"
#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/codec.h"

namespace talvir::mls::protocol {

enum class RatchetType : uint8_t { kHandshake, kApplication };

// The AEAD key and nonce of one generation of a sender ratchet.
struct RatchetKeyNonce {
  uint32_t generation = 0;
  SecretBytes key;    // 16 bytes
  SecretBytes nonce;  // 12 bytes
};

struct SecretTreeLimits {
  // How far ahead of the next expected generation a receiver ratchets.
  uint32_t max_forward_distance = 1000;
  // How many generations behind the newest one a late message still opens.
  uint32_t out_of_order_tolerance = 5;
};

class SecretTree {
 public:
  // leaf_count must be a power of two (the ratchet tree's width).
  static MlsCryptoResult<SecretTree> create(ByteView encryption_secret, uint32_t leaf_count,
                                            SecretTreeLimits limits = {});

  // The next generation of this leaf's ratchet, for sending.
  MlsCryptoResult<RatchetKeyNonce> next_key(uint32_t leaf, RatchetType type);
  // The key of a given generation, for receiving. Each key is returned once;
  // asking again, or for one older than the tolerance allows, fails with
  // kGenerationConsumed.
  MlsCryptoResult<RatchetKeyNonce> key_for(uint32_t leaf, RatchetType type, uint32_t generation);

  uint32_t leaf_count() const { return leaf_count_; }
  const SecretTreeLimits& limits() const { return limits_; }

  // The unconsumed secrets, ratchet positions and kept out-of-order keys, for
  // a stored group state (the encoding holds secrets: finish it with
  // Writer::finish_secret).
  void encode(Writer& w) const;
  static CodecResult<SecretTree> decode(Reader& r);
  bool operator==(const SecretTree&) const;

 private:
  struct Ratchet {
    SecretBytes secret;          // the secret of generation `next`
    uint64_t next = 0;           // 2^32 once exhausted
    std::map<uint32_t, RatchetKeyNonce> skipped;
  };
  struct LeafRatchets {
    Ratchet handshake;
    Ratchet application;
  };

  SecretTree(uint32_t leaf_count, SecretTreeLimits limits)
      : leaf_count_(leaf_count), limits_(limits) {}
  MlsCryptoResult<LeafRatchets*> leaf_ratchets(uint32_t leaf);
  MlsCryptoResult<RatchetKeyNonce> step(Ratchet& r);
  MlsCryptoResult<RatchetKeyNonce> take(Ratchet& r, uint32_t generation);

  uint32_t leaf_count_;
  SecretTreeLimits limits_;
  std::map<uint32_t, SecretBytes> nodes_;  // node index -> not yet consumed secret
  std::map<uint32_t, LeafRatchets> leaves_;
};

// The key and nonce that protect a PrivateMessage's sender data, from the
// first Nh bytes of its ciphertext (all of it when shorter).
struct SenderDataKeyNonce {
  SecretBytes key;
  SecretBytes nonce;
};
MlsCryptoResult<SenderDataKeyNonce> sender_data_key_nonce(ByteView sender_data_secret,
                                                          ByteView ciphertext);

}  // namespace talvir::mls::protocol
