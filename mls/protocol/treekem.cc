/*
 * Replaces the keys along a committer's path and gives other members the secrets behind them. The
 * committer calls prepare_path, which updates the tree and signs the new leaf, and then
 * encrypt_path on the result. A receiver applies the public half with merge_path and recovers the
 * secrets with decrypt_path, while keys_from_path_secret starts from a path secret already in
 * hand. They rest on one chain: each path secret yields a node's key pair and the next secret, so
 * knowing one gives the keys above it but not those below.
 */
#include "mls/protocol/treekem.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "base/thread.h"
#include "crypto/hash.h"
#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/labeled.h"

namespace talvir::mls::protocol {
namespace {

constexpr std::string_view kUpdatePathNodeLabel = "UpdatePathNode";

// Leaves and parents go into one set, so a key shared between a leaf and a parent is found as
// well.
GroupResult<void> check_keys_distinct(const GroupTree& tree) {
  std::set<Bytes> seen;
  for (NodeIndex x = 0; x < tree.width(); ++x) {
    if (tree.is_blank(x)) continue;
    ByteView k = tree.encryption_key(x);
    if (!seen.emplace(k.begin(), k.end()).second)
      return group_err(GroupErrc::kInvalidCommit, "encryption key used twice");
  }
  return {};
}

}  // namespace

MlsCryptoResult<SecretBytes> next_path_secret(ByteView path_secret) { return derive_secret(path_secret, "path"); }

// The "node" label keeps this derivation apart from the "path" one, so a node's private key does
// not reveal the next path secret.
MlsCryptoResult<NodeKeyPair> node_key_pair(ByteView path_secret) {
  TALVIR_TRY(node_secret, derive_secret(path_secret, "node"));
  TALVIR_TRY(kp, CipherSuite().hpke_derive_key_pair(node_secret));
  return NodeKeyPair{std::move(kp.private_key), std::move(kp.public_key)};
}

// Drops private keys that no longer fit the tree, because the node is now blank or its public key
// was replaced.
void prune_node_keys(NodeKeys& keys, const GroupTree& tree) {
  std::erase_if(keys, [&](const auto& entry) {
    if (tree.is_blank(entry.first)) return true;
    ByteView pub = tree.encryption_key(entry.first);
    return !std::ranges::equal(pub, entry.second.public_key);
  });
}

GroupResult<PreparedPath> prepare_path(GroupTree& tree, LeafIndex leaf, const LeafNode& leaf_template,
                                       ByteView group_id, ByteView signature_private_key, Rng& rng) {
  if (tree.leaf(leaf) == nullptr) return group_err(GroupErrc::kInvalidState, "own leaf is blank");
  CipherSuite suite;
  PreparedPath out;
  out.leaf = leaf;
  out.steps = tree.filtered_direct_path(leaf);

  auto leaf_kp = suite.hpke_generate_key_pair(rng);
  out.keys[node_of_leaf(leaf)] = NodeKeyPair{leaf_kp.private_key, leaf_kp.public_key};

  SecretBytes secret(CipherSuite::kHashSize);
  rng.fill(std::span<uint8_t>(secret.data(), secret.size()));
  // Blanks the whole direct path, not just the filtered steps, so that a node the filter leaves
  // out does not keep an old key.
  for (NodeIndex p : direct_path(node_of_leaf(leaf), tree.leaf_count())) tree.blank(p);
  for (const auto& step : out.steps) {
    TALVIR_GTRY(kp, node_key_pair(secret));
    tree.set_parent(step.node, ParentNode{kp.public_key, {}, {}});
    out.keys[step.node] = std::move(kp);
    // Has to be derived before the current secret is moved into path_secrets.
    TALVIR_GTRY(next, next_path_secret(secret));
    out.path_secrets.push_back(std::move(secret));
    secret = std::move(next);
  }
  // The secret one past the last step: with two steps, secrets 0 and 1 belong to nodes and secret
  // 2 is the commit secret. With no steps it is the random starting secret itself.
  out.commit_secret = std::move(secret);

  LeafNode node = leaf_template;
  node.encryption_key = leaf_kp.public_key;
  node.leaf_node_source = LeafNodeSource::kCommit;
  node.lifetime = {};
  // The order matters: the parent hash needs the new parent keys in the tree, and the leaf
  // signature has to cover the parent hash, so signing comes after both.
  node.parent_hash = tree.set_path_parent_hashes(out.steps);
  TALVIR_TRY_VOID(sign_leaf(node, signature_private_key, group_id, leaf));
  tree.set_leaf(leaf, node);
  out.leaf_node = std::move(node);
  return out;
}

namespace {

// A generator of its own for one encryption job running off the caller's
// thread: HMAC-SHA256 in counter mode over a seed drawn from the caller's Rng.
class SeededRng final : public Rng {
 public:
  explicit SeededRng(ByteView seed) : seed_(seed) {}
  void fill(std::span<uint8_t> out) override {
    size_t off = 0;
    while (off < out.size()) {
      uint8_t counter[8];
      // The counter is written big-endian and goes on across calls. A 40-byte request takes 32
      // bytes from block 0 and 8 from block 1; the rest of block 1 is dropped and the next call
      // starts with block 2.
      for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));
      ++counter_;
      auto block = crypto::hmac_sha256(seed_, counter);
      size_t n = std::min(block.size(), out.size() - off);
      std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(off));
      secure_wipe(block.data(), block.size());
      off += n;
    }
  }

 private:
  SecretBytes seed_;
  uint64_t counter_ = 0;
};

// Fewer ciphertexts than this are not worth a thread.
constexpr size_t kParallelMinJobs = 4;
// Includes the calling thread, which works through jobs too.
constexpr size_t kMaxWorkers = 4;

}  // namespace

GroupResult<UpdatePath> encrypt_path(const GroupTree& tree, const PreparedPath& prepared, ByteView group_context,
                                     const std::vector<LeafIndex>& excluded, Rng& rng) {
  // One HPKE encryption per node of each copath resolution; they are
  // independent, and each costs two X25519 multiplications, so large paths
  // spread them over a few threads for the length of this call.
  struct Job {
    size_t step;
    NodeIndex target;
    SecretBytes seed;
    std::optional<MlsCryptoResult<LabeledCiphertext>> out;
  };
  std::vector<Job> jobs;
  for (size_t i = 0; i < prepared.steps.size(); ++i) {
    for (NodeIndex r : tree.resolution(prepared.steps[i].copath_child, excluded)) {
      // Seeds are drawn on the caller's thread, so rng is not shared between threads and the
      // randomness of a job does not depend on which worker takes it.
      SecretBytes seed(CipherSuite::kHashSize);
      rng.fill(std::span<uint8_t>(seed.data(), seed.size()));
      jobs.push_back(Job{i, r, std::move(seed), std::nullopt});
    }
  }
  auto run = [&](Job& job) {
    SeededRng job_rng(job.seed);
    job.out = encrypt_with_label(tree.encryption_key(job.target), kUpdatePathNodeLabel, group_context,
                                 prepared.path_secrets[job.step], job_rng);
  };
  // Aims at two or more jobs per worker: 5 jobs give at most 2 workers. hardware_concurrency may
  // return 0 when the count is unknown, hence the floor of 1.
  const size_t workers =
      jobs.size() < kParallelMinJobs
          ? 1
          : std::min({kMaxWorkers, jobs.size() / 2, size_t{std::max(1u, std::thread::hardware_concurrency())}});
  if (workers <= 1) {
    for (auto& job : jobs) run(job);
  } else {
    // fetch_add hands each index to one worker, so each job's result has a single writer and needs
    // no lock. The jobs vector must not grow while the threads run.
    std::atomic<size_t> next{0};
    auto loop = [&] {
      for (size_t i; (i = next.fetch_add(1)) < jobs.size();) run(jobs[i]);
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.push_back(spawn_named("talvir-mls-path", loop));
    loop();
    // The threads use next and jobs by reference, and the results are read below, so they all have
    // to finish first.
    for (auto& t : threads) t.join();
  }

  UpdatePath path;
  path.leaf_node = prepared.leaf_node;
  for (size_t i = 0; i < prepared.steps.size(); ++i)
    path.nodes.push_back(UpdatePathNode{prepared.keys.at(prepared.steps[i].node).public_key, {}});
  // Jobs were queued step by step in resolution order, and this loop keeps that order.
  // decrypt_path finds its ciphertext by position, so it must not change.
  for (auto& job : jobs) {
    if (!job.out->ok()) return err(to_group_error(job.out->error()));
    auto& ct = job.out->value();
    path.nodes[job.step].encrypted_path_secret.push_back(
        HpkeCiphertext{std::move(ct.kem_output), std::move(ct.ciphertext)});
  }
  return path;
}

// The leaf and length checks run before any change. From the blanking of the direct path on, the
// tree is modified in place, so after a later error it no longer holds the old path.
GroupResult<void> merge_path(GroupTree& tree, LeafIndex sender, const UpdatePath& path, ByteView group_id) {
  const LeafNode* old_leaf = tree.leaf(sender);
  if (old_leaf == nullptr) return group_err(GroupErrc::kInvalidCommit, "committer leaf is blank");
  const LeafNode& leaf = path.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::kCommit)
    return group_err(GroupErrc::kInvalidLeaf, "path leaf source is not commit");
  if (!verify_leaf_signature(leaf, group_id, sender))
    return group_err(GroupErrc::kInvalidLeaf, "path leaf signature invalid");
  // A fresh leaf key is what the commit's post-compromise security rests on;
  // the check of distinct keys after the merge cannot see this reuse, since
  // the old leaf is gone by then.
  if (leaf.encryption_key == old_leaf->encryption_key)
    return group_err(GroupErrc::kInvalidLeaf, "path leaf keeps the committer's encryption key");
  // The committer may keep its own signature key, so its leaf is skipped.
  for (LeafIndex i : tree.member_leaves()) {
    if (i != sender && tree.leaf(i)->signature_key == leaf.signature_key)
      return group_err(GroupErrc::kInvalidLeaf, "signature key of another member");
  }
  auto steps = tree.filtered_direct_path(sender);
  if (steps.size() != path.nodes.size())
    return group_err(GroupErrc::kInvalidCommit, "path length does not match the tree");
  for (NodeIndex p : direct_path(node_of_leaf(sender), tree.leaf_count())) tree.blank(p);
  for (size_t i = 0; i < steps.size(); ++i)
    tree.set_parent(steps[i].node, ParentNode{path.nodes[i].encryption_key, {}, {}});
  // Recomputed from the received keys; it must equal the hash the committer signed into its leaf,
  // which ties that leaf to these parents.
  Bytes leaf_parent_hash = tree.set_path_parent_hashes(steps);
  if (leaf.parent_hash != leaf_parent_hash)
    return group_err(GroupErrc::kInvalidCommit, "path parent hash does not match");
  tree.set_leaf(sender, leaf);
  // Runs last because it needs the new parents and the new leaf in place.
  return check_keys_distinct(tree);
}

// group_context and excluded must match what the sender gave encrypt_path: the context takes part
// in the decryption, and the excluded leaves shape the resolution that the ciphertexts are matched
// with.
GroupResult<PathSecretsForMember> decrypt_path(const GroupTree& tree, LeafIndex sender, LeafIndex self,
                                               const UpdatePath& path, const NodeKeys& own_keys, ByteView group_context,
                                               const std::vector<LeafIndex>& excluded) {
  if (self == sender) return group_err(GroupErrc::kInvalidCommit, "own path");
  auto steps = tree.filtered_direct_path(sender);
  if (steps.size() != path.nodes.size())
    return group_err(GroupErrc::kInvalidCommit, "path length does not match the tree");
  const NodeIndex self_node = node_of_leaf(self);
  // Steps run from the leaf upwards, so the first subtree holding this member is the lowest. In a
  // full 8-leaf tree with sender leaf 0 and self leaf 2 (node 4), the steps are 1, 3, 7; node 3 is
  // the first hit, and keys for 3 and 7 follow.
  size_t i = 0;
  while (i < steps.size() && !GroupTree::in_subtree(self_node, steps[i].node)) ++i;
  if (i == steps.size()) return group_err(GroupErrc::kInvalidCommit, "path does not reach this member");

  const auto res = tree.resolution(steps[i].copath_child, excluded);
  const auto& cts = path.nodes[i].encrypted_path_secret;
  if (cts.size() != res.size())
    return group_err(GroupErrc::kInvalidCommit, "path ciphertext count does not match the tree");
  std::optional<size_t> slot;
  // The position in the resolution is also the ciphertext index. A held key counts only if its
  // public half equals the tree's, so an outdated key for the same node is passed over.
  for (size_t j = 0; j < res.size() && !slot; ++j) {
    auto it = own_keys.find(res[j]);
    if (it != own_keys.end() && std::ranges::equal(it->second.public_key, tree.encryption_key(res[j]))) slot = j;
  }
  if (!slot) return group_err(GroupErrc::kDecrypt, "no key for this member's path position");
  auto pt = decrypt_with_label(own_keys.at(res[*slot]).private_key, kUpdatePathNodeLabel, group_context,
                               cts[*slot].kem_output, cts[*slot].ciphertext);
  if (!pt) return group_err(GroupErrc::kDecrypt, "path secret: " + pt.error().message());
  SecretBytes secret = SecretBytes::take(*pt);
  if (secret.size() != CipherSuite::kHashSize) return group_err(GroupErrc::kInvalidCommit, "path secret length");

  PathSecretsForMember out;
  out.node = steps[i].node;
  out.path_secret = secret;
  // Each key pair derived on the way up is compared with the published public key, so one wrong
  // secret or key fails the whole call and no partial result is returned.
  for (size_t k = i; k < steps.size(); ++k) {
    TALVIR_GTRY(kp, node_key_pair(secret));
    if (kp.public_key != path.nodes[k].encryption_key)
      return group_err(GroupErrc::kInvalidCommit, "path key does not match its secret");
    out.keys[steps[k].node] = std::move(kp);
    TALVIR_GTRY(next, next_path_secret(secret));
    secret = std::move(next);
  }
  out.commit_secret = std::move(secret);
  return out;
}

// Climbs like decrypt_path, but compares with the public keys already in the tree, which must
// therefore include the committer's new path. Keys below the given node are not returned, since
// its secret cannot yield them.
GroupResult<NodeKeys> keys_from_path_secret(const GroupTree& tree, LeafIndex committer, NodeIndex node,
                                            ByteView path_secret) {
  auto steps = tree.filtered_direct_path(committer);
  size_t i = 0;
  while (i < steps.size() && steps[i].node != node) ++i;
  if (i == steps.size()) return group_err(GroupErrc::kInvalidWelcome, "path secret for a node off the path");
  NodeKeys keys;
  SecretBytes secret(path_secret);
  for (size_t k = i; k < steps.size(); ++k) {
    TALVIR_GTRY(kp, node_key_pair(secret));
    if (!std::ranges::equal(kp.public_key, tree.encryption_key(steps[k].node)))
      return group_err(GroupErrc::kInvalidWelcome, "path secret does not match the tree");
    keys[steps[k].node] = std::move(kp);
    TALVIR_GTRY(next, next_path_secret(secret));
    secret = std::move(next);
  }
  return keys;
}

}  // namespace talvir::mls::protocol
