#include "mls/protocol/treekem.h"

#include <algorithm>
#include <set>

#include "crypto/hash.h"
#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/labeled.h"

namespace talvir::mls::protocol {
namespace {

constexpr std::string_view kUpdatePathNodeLabel = "UpdatePathNode";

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

MlsCryptoResult<SecretBytes> next_path_secret(ByteView path_secret) {
  return derive_secret(path_secret, "path");
}

MlsCryptoResult<NodeKeyPair> node_key_pair(ByteView path_secret) {
  TALVIR_TRY(node_secret, derive_secret(path_secret, "node"));
  TALVIR_TRY(kp, CipherSuite().hpke_derive_key_pair(node_secret));
  return NodeKeyPair{std::move(kp.private_key), std::move(kp.public_key)};
}

void prune_node_keys(NodeKeys& keys, const GroupTree& tree) {
  std::erase_if(keys, [&](const auto& entry) {
    if (tree.is_blank(entry.first)) return true;
    ByteView pub = tree.encryption_key(entry.first);
    return !std::ranges::equal(pub, entry.second.public_key);
  });
}

GroupResult<PreparedPath> prepare_path(GroupTree& tree, LeafIndex leaf,
                                       const LeafNode& leaf_template, ByteView group_id,
                                       ByteView signature_private_key, Rng& rng) {
  if (tree.leaf(leaf) == nullptr) return group_err(GroupErrc::kInvalidState, "own leaf is blank");
  CipherSuite suite;
  PreparedPath out;
  out.leaf = leaf;
  out.steps = tree.filtered_direct_path(leaf);

  auto leaf_kp = suite.hpke_generate_key_pair(rng);
  out.keys[node_of_leaf(leaf)] = NodeKeyPair{leaf_kp.private_key, leaf_kp.public_key};

  SecretBytes secret(CipherSuite::kHashSize);
  rng.fill(std::span<uint8_t>(secret.data(), secret.size()));
  for (NodeIndex p : direct_path(node_of_leaf(leaf), tree.leaf_count())) tree.blank(p);
  for (const auto& step : out.steps) {
    TALVIR_GTRY(kp, node_key_pair(secret));
    tree.set_parent(step.node, ParentNode{kp.public_key, {}, {}});
    out.keys[step.node] = std::move(kp);
    TALVIR_GTRY(next, next_path_secret(secret));
    out.path_secrets.push_back(std::move(secret));
    secret = std::move(next);
  }
  out.commit_secret = std::move(secret);

  LeafNode node = leaf_template;
  node.encryption_key = leaf_kp.public_key;
  node.leaf_node_source = LeafNodeSource::kCommit;
  node.lifetime = {};
  node.parent_hash = tree.set_path_parent_hashes(out.steps);
  TALVIR_TRY_VOID(sign_leaf(node, signature_private_key, group_id, leaf));
  tree.set_leaf(leaf, node);
  out.leaf_node = std::move(node);
  return out;
}

GroupResult<UpdatePath> encrypt_path(const GroupTree& tree, const PreparedPath& prepared,
                                     ByteView group_context, const std::vector<LeafIndex>& excluded,
                                     Rng& rng) {
  UpdatePath path;
  path.leaf_node = prepared.leaf_node;
  for (size_t i = 0; i < prepared.steps.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = prepared.keys.at(prepared.steps[i].node).public_key;
    for (NodeIndex r : tree.resolution(prepared.steps[i].copath_child, excluded)) {
      TALVIR_GTRY(ct, encrypt_with_label(tree.encryption_key(r), kUpdatePathNodeLabel,
                                         group_context, prepared.path_secrets[i], rng));
      node.encrypted_path_secret.push_back(
          HpkeCiphertext{std::move(ct.kem_output), std::move(ct.ciphertext)});
    }
    path.nodes.push_back(std::move(node));
  }
  return path;
}

GroupResult<void> merge_path(GroupTree& tree, LeafIndex sender, const UpdatePath& path,
                             ByteView group_id) {
  const LeafNode* old_leaf = tree.leaf(sender);
  if (old_leaf == nullptr) return group_err(GroupErrc::kInvalidCommit, "committer leaf is blank");
  const LeafNode& leaf = path.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::kCommit)
    return group_err(GroupErrc::kInvalidLeaf, "path leaf source is not commit");
  if (!verify_leaf_signature(leaf, group_id, sender))
    return group_err(GroupErrc::kInvalidLeaf, "path leaf signature invalid");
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
  Bytes leaf_parent_hash = tree.set_path_parent_hashes(steps);
  if (leaf.parent_hash != leaf_parent_hash)
    return group_err(GroupErrc::kInvalidCommit, "path parent hash does not match");
  tree.set_leaf(sender, leaf);
  return check_keys_distinct(tree);
}

GroupResult<PathSecretsForMember> decrypt_path(const GroupTree& tree, LeafIndex sender,
                                               LeafIndex self, const UpdatePath& path,
                                               const NodeKeys& own_keys, ByteView group_context,
                                               const std::vector<LeafIndex>& excluded) {
  if (self == sender) return group_err(GroupErrc::kInvalidCommit, "own path");
  auto steps = tree.filtered_direct_path(sender);
  if (steps.size() != path.nodes.size())
    return group_err(GroupErrc::kInvalidCommit, "path length does not match the tree");
  const NodeIndex self_node = node_of_leaf(self);
  size_t i = 0;
  while (i < steps.size() && !GroupTree::in_subtree(self_node, steps[i].node)) ++i;
  if (i == steps.size()) return group_err(GroupErrc::kInvalidCommit, "path does not reach this member");

  const auto res = tree.resolution(steps[i].copath_child, excluded);
  const auto& cts = path.nodes[i].encrypted_path_secret;
  if (cts.size() != res.size())
    return group_err(GroupErrc::kInvalidCommit, "path ciphertext count does not match the tree");
  std::optional<size_t> slot;
  for (size_t j = 0; j < res.size() && !slot; ++j) {
    auto it = own_keys.find(res[j]);
    if (it != own_keys.end() && std::ranges::equal(it->second.public_key, tree.encryption_key(res[j])))
      slot = j;
  }
  if (!slot) return group_err(GroupErrc::kDecrypt, "no key for this member's path position");
  auto pt = decrypt_with_label(own_keys.at(res[*slot]).private_key, kUpdatePathNodeLabel,
                               group_context, cts[*slot].kem_output, cts[*slot].ciphertext);
  if (!pt) return group_err(GroupErrc::kDecrypt, "path secret: " + pt.error().message());
  SecretBytes secret = SecretBytes::take(*pt);
  if (secret.size() != CipherSuite::kHashSize)
    return group_err(GroupErrc::kInvalidCommit, "path secret length");

  PathSecretsForMember out;
  out.node = steps[i].node;
  out.path_secret = secret;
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

GroupResult<NodeKeys> keys_from_path_secret(const GroupTree& tree, LeafIndex committer,
                                            NodeIndex node, ByteView path_secret) {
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
