#pragma once
// The secret tree of an epoch (cipher suite 1): per-leaf handshake and
// application hash ratchets grown from the encryption secret. Secrets are
// deleted as soon as they are consumed: a parent's once both children are
// derived, a ratchet step's once the next step and its key exist, and a key
// once it has been handed out (for sending) or committed (for receiving).
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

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
  // How many keys of skipped generations a ratchet keeps for late messages,
  // the newest ones, however many later generations were read since. A
  // relay holds an item whose read answer was lost, or that a process killed
  // after its read had leased, and meanwhile serves the sender's later ones,
  // across every member's frames: a handful is too few.
  uint32_t out_of_order_tolerance = 64;
};

class SecretTree {
  struct Ratchet {
    SecretBytes secret;  // the secret of generation `next`
    uint64_t next = 0;   // 2^32 once exhausted
    std::map<uint32_t, RatchetKeyNonce> skipped;
  };
  struct LeafRatchets {
    Ratchet handshake;
    Ratchet application;
  };
  // A leaf's ratchets as they are or as they would be once derived: the
  // node secrets to delete and to add on the way down from the root.
  struct LeafStage {
    std::vector<uint32_t> erased;
    std::vector<std::pair<uint32_t, SecretBytes>> inserted;
    LeafRatchets ratchets;
  };

 public:
  // A receive key taken from a copy of the tree: the tree itself is changed
  // only by commit(), once the message it opens has been accepted, so that a
  // forged or damaged copy cannot use up a generation.
  class StagedKey {
   public:
    const RatchetKeyNonce& key() const { return key_; }

   private:
    friend class SecretTree;
    uint32_t leaf_ = 0;
    LeafStage stage_;
    RatchetKeyNonce key_;
  };

  // leaf_count must be a power of two (the ratchet tree's width).
  static MlsCryptoResult<SecretTree> create(ByteView encryption_secret, uint32_t leaf_count,
                                            SecretTreeLimits limits = {});

  // The next generation of this leaf's ratchet, for sending.
  MlsCryptoResult<RatchetKeyNonce> next_key(uint32_t leaf, RatchetType type);
  // The key of a given generation, for receiving. Each key is returned once;
  // asking again, or for a skipped one the tolerance no longer keeps, fails
  // with kGenerationConsumed.
  MlsCryptoResult<RatchetKeyNonce> key_for(uint32_t leaf, RatchetType type, uint32_t generation);
  // The same key without changing the tree; commit() consumes it. A staged
  // key is good until the tree changes in another way.
  MlsCryptoResult<StagedKey> stage_key(uint32_t leaf, RatchetType type, uint32_t generation) const;
  void commit(StagedKey&& staged);

  uint32_t leaf_count() const { return leaf_count_; }
  const SecretTreeLimits& limits() const { return limits_; }

  // The unconsumed secrets, ratchet positions and kept out-of-order keys, for
  // a stored group state (the encoding holds secrets: finish it with
  // Writer::finish_secret).
  void encode(Writer& w) const;
  static CodecResult<SecretTree> decode(Reader& r);
  bool operator==(const SecretTree&) const;

 private:
  SecretTree(uint32_t leaf_count, SecretTreeLimits limits) : leaf_count_(leaf_count), limits_(limits) {}
  MlsCryptoResult<LeafStage> stage_leaf(uint32_t leaf) const;
  void apply(uint32_t leaf, LeafStage&& stage);
  static MlsCryptoResult<RatchetKeyNonce> step(Ratchet& r);
  MlsCryptoResult<RatchetKeyNonce> take(Ratchet& r, uint32_t generation) const;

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
MlsCryptoResult<SenderDataKeyNonce> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace talvir::mls::protocol
