/*
 * Hands out one-time message keys per leaf by splitting node secrets on demand and then stepping
 * that leaf's ratchets. stage_leaf works on copies and apply writes the outcome into nodes_ and
 * leaves_, so a derivation that fails leaves the tree as it was. Sending goes through next_key.
 * Receiving goes through stage_key and then commit, with key_for running both at once. encode and
 * decode carry the same state in one fixed field order, and decode checks sizes, ranges and
 * duplicates as it reads.
 */
#include "mls/protocol/secret_tree.h"

#include <optional>

#include "mls/protocol/labeled.h"
#include "mls/protocol/tree_math.h"

namespace talvir::mls::protocol {
namespace {
// Generations are 32-bit, so the last usable one is 2^32 - 1; the 64-bit counter can rest at the
// limit itself to mark a spent ratchet.
constexpr uint64_t kGenerationLimit = uint64_t{1} << 32;
}

MlsCryptoResult<SecretTree> SecretTree::create(ByteView encryption_secret, uint32_t leaf_count,
                                               SecretTreeLimits limits) {
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused.
  if (encryption_secret.size() != CipherSuite::kHashSize || leaf_count == 0 || (leaf_count & (leaf_count - 1)) != 0)
    return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  auto r = root(leaf_count);
  if (!r) return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  SecretTree tree(leaf_count, limits);
  // Only the root secret is stored; the leaves' ratchets are derived when a leaf is first used.
  tree.nodes_.emplace(*r, SecretBytes(encryption_secret));
  return tree;
}

// The walk down from the root splits every node on the way that still holds
// its secret (a split node's secret is deleted) and ends in the leaf's two
// ratchets; here it is only worked out, apply() carries it out.
MlsCryptoResult<SecretTree::LeafStage> SecretTree::stage_leaf(uint32_t leaf) const {
  if (leaf >= leaf_count_) return mls_crypto_err(MlsCryptoErrc::kLeafOutOfRange);
  LeafStage stage;
  if (auto it = leaves_.find(leaf); it != leaves_.end()) {
    // A leaf already derived needs no walk: both node lists stay empty, so apply only replaces its
    // ratchets.
    stage.ratchets = it->second;
    return stage;
  }
  const NodeIndex target = node_of_leaf(leaf);
  NodeIndex x = *root(leaf_count_);
  std::optional<SecretBytes> secret;  // of x, once the walk has met a kept secret
  while (x != target) {
    auto l = left(x), r = right(x);
    if (!l || !r) return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
    stage.erased.push_back(x);
    // In a fresh tree of four, leaf 2 (node 4) finds the secret at root 3, keeps siblings 1 and 6
    // and erases 3, 5 and 4. A later walk to leaf 3 (node 6) meets nothing at 3 or 5 and picks up
    // the kept secret at its target.
    if (!secret) {
      if (auto it = nodes_.find(x); it != nodes_.end()) secret = it->second;
    }
    // Indices in a left subtree are all below the parent's and those in a right subtree all above
    // it.
    const bool go_left = target < x;
    x = go_left ? *l : *r;
    if (!secret) continue;
    TALVIR_TRY(ls, expand_with_label(*secret, "tree", as_bytes("left"), CipherSuite::kHashSize));
    TALVIR_TRY(rs, expand_with_label(*secret, "tree", as_bytes("right"), CipherSuite::kHashSize));
    // Only the sibling's secret is stored. The child on the path is carried in `secret` and split
    // or turned into ratchets before the walk ends.
    stage.inserted.emplace_back(go_left ? *r : *l, go_left ? std::move(rs) : std::move(ls));
    secret = go_left ? std::move(ls) : std::move(rs);
  }
  stage.erased.push_back(target);
  if (!secret) {
    auto it = nodes_.find(target);
    // Unreachable with the invariants above: a leaf's secret is consumed only
    // into its ratchets.
    if (it == nodes_.end()) return mls_crypto_err(MlsCryptoErrc::kGenerationConsumed);
    secret = it->second;
  }
  TALVIR_TRY(hs, expand_with_label(*secret, "handshake", ByteView{}, CipherSuite::kHashSize));
  TALVIR_TRY(as, expand_with_label(*secret, "application", ByteView{}, CipherSuite::kHashSize));
  stage.ratchets.handshake.secret = std::move(hs);
  stage.ratchets.application.secret = std::move(as);
  return stage;
}

void SecretTree::apply(uint32_t leaf, LeafStage&& stage) {
  // Nodes on the path above the first kept secret are already gone, so
  // erasing the whole path leaves exactly the split siblings.
  for (uint32_t x : stage.erased) nodes_.erase(x);
  for (auto& [x, secret] : stage.inserted) nodes_[x] = std::move(secret);
  // Replaces position, secret and skipped keys together, so whatever the stage used up disappears
  // from the tree here.
  leaves_[leaf] = std::move(stage.ratchets);
}

// Key and nonce of generation r.next; the ratchet moves one step on.
MlsCryptoResult<RatchetKeyNonce> SecretTree::step(Ratchet& r) {
  // Tested before the cast below, which would otherwise turn 2^32 into generation 0.
  if (r.next >= kGenerationLimit) return mls_crypto_err(MlsCryptoErrc::kRatchetExhausted);
  auto gen = static_cast<uint32_t>(r.next);
  TALVIR_TRY(key, derive_tree_secret(r.secret, "key", gen, CipherSuite::kAeadKeySize));
  TALVIR_TRY(nonce, derive_tree_secret(r.secret, "nonce", gen, CipherSuite::kAeadNonceSize));
  TALVIR_TRY(next, derive_tree_secret(r.secret, "secret", gen, CipherSuite::kHashSize));
  // Replaced only after all three derivations from the old secret have succeeded; an earlier
  // failure returns with the ratchet unmoved.
  r.secret = std::move(next);
  ++r.next;
  return RatchetKeyNonce{gen, std::move(key), std::move(nonce)};
}

MlsCryptoResult<RatchetKeyNonce> SecretTree::take(Ratchet& r, uint32_t generation) const {
  // Generations behind the ratchet can come only from the skipped map, since the secrets that made
  // them are gone. An exhausted ratchet sends every 32-bit generation this way.
  if (generation < r.next) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end()) return mls_crypto_err(MlsCryptoErrc::kGenerationConsumed);
    RatchetKeyNonce k = std::move(it->second);
    r.skipped.erase(it);
    return k;
  }
  // Cannot wrap, as generation is at least r.next here. With next 5 and a distance of 1000,
  // generation 1005 is accepted and 1006 refused, which bounds the steps one message can cause.
  if (generation - r.next > limits_.max_forward_distance) return mls_crypto_err(MlsCryptoErrc::kGenerationTooFar);
  // Of the keys skipped on the way only the newest `tolerance` can be kept.
  while (r.next < generation) {
    TALVIR_TRY(k, step(r));
    // With next 0, generation 100 and tolerance 64, keys 36 to 99 are kept and 0 to 35 dropped.
    if (generation - k.generation <= limits_.out_of_order_tolerance) r.skipped.emplace(k.generation, std::move(k));
  }
  TALVIR_TRY(k, step(r));
  // The ratchet keeps that many skipped keys however far the sender has gone
  // on meanwhile, the oldest going first: a relay leases an item for its
  // whole lease, and every later message of the sender read in that time
  // would otherwise push the held one out.
  while (r.skipped.size() > limits_.out_of_order_tolerance) r.skipped.erase(r.skipped.begin());
  return k;
}

namespace {
// A template because LeafRatchets is private to SecretTree and cannot be named here. The result
// refers into the caller's object, so steps taken through it stay there.
template <class Ratchets>
auto& ratchet_of(Ratchets& lr, RatchetType type) {
  return type == RatchetType::kHandshake ? lr.handshake : lr.application;
}
}  // namespace

MlsCryptoResult<RatchetKeyNonce> SecretTree::next_key(uint32_t leaf, RatchetType type) {
  // A sent key is spent at once: the common case steps the ratchet in place.
  if (auto it = leaves_.find(leaf); it != leaves_.end()) return step(ratchet_of(it->second, type));
  TALVIR_TRY(stage, stage_leaf(leaf));
  // Steps the staged copy before apply, so the ratchet is stored already past the key handed out.
  TALVIR_TRY(k, step(ratchet_of(stage.ratchets, type)));
  apply(leaf, std::move(stage));
  return k;
}

MlsCryptoResult<SecretTree::StagedKey> SecretTree::stage_key(uint32_t leaf, RatchetType type,
                                                             uint32_t generation) const {
  TALVIR_TRY(stage, stage_leaf(leaf));
  // Must run before the stage is moved into the result: it removes the key from the staged
  // ratchets, which commit later installs.
  TALVIR_TRY(k, take(ratchet_of(stage.ratchets, type), generation));
  StagedKey out;
  out.leaf_ = leaf;
  out.stage_ = std::move(stage);
  out.key_ = std::move(k);
  return out;
}

// Installs the staged copy whole. If the tree changed since staging, this would bring back ratchet
// positions or node secrets already consumed.
void SecretTree::commit(StagedKey&& staged) { apply(staged.leaf_, std::move(staged.stage_)); }

MlsCryptoResult<RatchetKeyNonce> SecretTree::key_for(uint32_t leaf, RatchetType type, uint32_t generation) {
  TALVIR_TRY(staged, stage_key(leaf, type, generation));
  RatchetKeyNonce k = std::move(staged.key_);
  commit(std::move(staged));
  return k;
}

MlsCryptoResult<SenderDataKeyNonce> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  // Capped at the ciphertext's own length, so a short one is sampled whole.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), CipherSuite::kHashSize));
  TALVIR_TRY(key, expand_with_label(sender_data_secret, "key", sample, CipherSuite::kAeadKeySize));
  TALVIR_TRY(nonce, expand_with_label(sender_data_secret, "nonce", sample, CipherSuite::kAeadNonceSize));
  return SenderDataKeyNonce{std::move(key), std::move(nonce)};
}

}  // namespace talvir::mls::protocol

namespace talvir::mls::protocol {
namespace {

void encode_key(Writer& w, const RatchetKeyNonce& k) {
  w.u32(k.generation);
  w.opaque(k.key);
  w.opaque(k.nonce);
}

}  // namespace

void SecretTree::encode(Writer& w) const {
  w.u32(leaf_count_);
  w.u32(limits_.max_forward_distance);
  w.u32(limits_.out_of_order_tolerance);
  // Entries go out in ascending index order because nodes_ is a map, and decode reads until the
  // nested reader is empty, so no count is written.
  w.vector([&](Writer& v) {
    for (const auto& [index, secret] : nodes_) {
      v.u32(index);
      v.opaque(secret);
    }
  });
  auto ratchet = [](Writer& v, const Ratchet& r) {
    v.opaque(r.secret);
    v.u64(r.next);
    v.vector([&](Writer& k) {
      for (const auto& [gen, key] : r.skipped) encode_key(k, key);
    });
  };
  w.vector([&](Writer& v) {
    for (const auto& [leaf, lr] : leaves_) {
      v.u32(leaf);
      ratchet(v, lr.handshake);
      ratchet(v, lr.application);
    }
  });
}

CodecResult<SecretTree> SecretTree::decode(Reader& r) {
  TALVIR_TRY(leaf_count, r.u32("secret tree leaf count"));
  TALVIR_TRY(forward, r.u32("secret tree forward distance"));
  TALVIR_TRY(tolerance, r.u32("secret tree tolerance"));
  // stage_leaf dereferences root(leaf_count_) without a test, so a bad count has to be stopped
  // here.
  if (leaf_count == 0 || (leaf_count & (leaf_count - 1)) != 0)
    return codec_err(CodecErrc::kInvalidValue, "secret tree leaf count");
  SecretTree tree(leaf_count, SecretTreeLimits{forward, tolerance});
  const uint64_t width = node_width(leaf_count);
  TALVIR_TRY(nodes, r.vector("secret tree nodes"));
  while (!nodes.empty()) {
    TALVIR_TRY(index, nodes.u32("secret tree node"));
    TALVIR_TRY(secret, nodes.opaque_secret("secret tree node secret"));
    // The emplace comes last since it moves the secret, and it reports false for an index seen
    // before. Four leaves allow indices 0 to 6.
    if (index >= width || secret.size() != CipherSuite::kHashSize ||
        !tree.nodes_.emplace(index, std::move(secret)).second)
      return codec_err(CodecErrc::kInvalidValue, "secret tree node");
  }
  auto ratchet = [](Reader& v, Ratchet& out) -> Result<void, CodecError> {
    TALVIR_TRY(secret, v.opaque_secret("ratchet secret"));
    TALVIR_TRY(next, v.u64("ratchet generation"));
    // step refuses a ratchet at the limit before using its secret, so the length matters only
    // below it.
    if (next > kGenerationLimit || (next < kGenerationLimit && secret.size() != CipherSuite::kHashSize))
      return codec_err(CodecErrc::kInvalidValue, "ratchet");
    out.secret = std::move(secret);
    out.next = next;
    TALVIR_TRY(keys, v.vector("ratchet skipped keys"));
    while (!keys.empty()) {
      RatchetKeyNonce k;
      TALVIR_TRY(gen, keys.u32("skipped generation"));
      TALVIR_TRY(key, keys.opaque_secret("skipped key"));
      TALVIR_TRY(nonce, keys.opaque_secret("skipped nonce"));
      // A skipped generation must lie behind the ratchet; one at or past `next` would also be
      // derived again by stepping.
      if (gen >= next || key.size() != CipherSuite::kAeadKeySize || nonce.size() != CipherSuite::kAeadNonceSize)
        return codec_err(CodecErrc::kInvalidValue, "skipped key");
      k.generation = gen;
      k.key = std::move(key);
      k.nonce = std::move(nonce);
      if (!out.skipped.emplace(gen, std::move(k)).second) return codec_err(CodecErrc::kInvalidValue, "skipped key");
    }
    return {};
  };
  TALVIR_TRY(leaves, r.vector("secret tree leaves"));
  while (!leaves.empty()) {
    TALVIR_TRY(leaf, leaves.u32("secret tree leaf"));
    if (leaf >= leaf_count || tree.leaves_.count(leaf) != 0)
      return codec_err(CodecErrc::kInvalidValue, "secret tree leaf");
    LeafRatchets lr;
    TALVIR_TRY_VOID(ratchet(leaves, lr.handshake));
    TALVIR_TRY_VOID(ratchet(leaves, lr.application));
    tree.leaves_.emplace(leaf, std::move(lr));
  }
  return tree;
}

bool SecretTree::operator==(const SecretTree& o) const {
  auto same_ratchet = [](const Ratchet& a, const Ratchet& b) {
    if (a.secret != b.secret || a.next != b.next || a.skipped.size() != b.skipped.size()) return false;
    // The equal sizes checked above let ib advance without its own end test.
    for (auto ia = a.skipped.begin(), ib = b.skipped.begin(); ia != a.skipped.end(); ++ia, ++ib) {
      if (ia->first != ib->first || ia->second.key != ib->second.key || ia->second.nonce != ib->second.nonce)
        return false;
    }
    return true;
  };
  if (leaf_count_ != o.leaf_count_ || limits_.max_forward_distance != o.limits_.max_forward_distance ||
      limits_.out_of_order_tolerance != o.limits_.out_of_order_tolerance || nodes_ != o.nodes_ ||
      leaves_.size() != o.leaves_.size())
    return false;
  for (auto ia = leaves_.begin(), ib = o.leaves_.begin(); ia != leaves_.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !same_ratchet(ia->second.handshake, ib->second.handshake) ||
        !same_ratchet(ia->second.application, ib->second.application))
      return false;
  }
  return true;
}

}  // namespace talvir::mls::protocol
