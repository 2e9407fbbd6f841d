#pragma once
// TreeKEM for cipher suite 1: a committer's new path (fresh leaf key, path
// secrets up its filtered direct path, parent hashes, each path secret
// encrypted to the copath resolutions) and a receiver's side (merging the
// public path into its tree and decrypting the one path secret meant for it).
#include <cstdint>
#include <map>
#include <vector>

#include "base/bytes.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "crypto/x25519.h"
#include "mls/protocol/group_error.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/ratchet_tree.h"

namespace talvir::mls::protocol {

// The HPKE key pair this member holds for one node of the tree.
struct NodeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
  bool operator==(const NodeKeyPair&) const = default;
};
using NodeKeys = std::map<NodeIndex, NodeKeyPair>;

// path_secret[n+1] = DeriveSecret(path_secret[n], "path"); the commit secret
// is one step past the root's path secret.
MlsCryptoResult<SecretBytes> next_path_secret(ByteView path_secret);
// The node key pair of a path secret: DeriveKeyPair(DeriveSecret(ps, "node")).
MlsCryptoResult<NodeKeyPair> node_key_pair(ByteView path_secret);

// Drops every key whose node is blank or now carries another public key.
void prune_node_keys(NodeKeys& keys, const GroupTree& tree);

// A committer's new path, already merged into its tree; the encryptions
// follow once the new group context (with this tree's hash) is known.
struct PreparedPath {
  LeafIndex leaf = 0;
  LeafNode leaf_node;                      // signed, source commit
  std::vector<GroupTree::PathStep> steps;  // the filtered direct path
  std::vector<SecretBytes> path_secrets;   // one per step
  SecretBytes commit_secret;
  NodeKeys keys;  // the leaf's and every step's
};

// Replaces leaf `leaf` (from `leaf_template`: credential, capabilities and
// extensions kept) with a fresh encryption key and its path in `tree`, the
// tree after the commit's proposals.
GroupResult<PreparedPath> prepare_path(GroupTree& tree, LeafIndex leaf, const LeafNode& leaf_template,
                                       ByteView group_id, ByteView signature_private_key, Rng& rng);
// The UpdatePath: each step's path secret encrypted to its copath child's
// resolution, leaves in `excluded` left out (they learn it from a Welcome).
GroupResult<UpdatePath> encrypt_path(const GroupTree& tree, const PreparedPath& prepared, ByteView group_context,
                                     const std::vector<LeafIndex>& excluded, Rng& rng);

// Checks the path of `sender` against `tree` (the tree after the commit's
// proposals) and merges it: a leaf of source commit with an encryption key
// other than the committer's current one, new parent keys, parent hashes set
// and checked against the leaf's, the leaf replaced.
GroupResult<void> merge_path(GroupTree& tree, LeafIndex sender, const UpdatePath& path, ByteView group_id);

struct PathSecretsForMember {
  NodeIndex node = 0;       // where this member entered the path
  SecretBytes path_secret;  // the path secret of that node
  SecretBytes commit_secret;
  NodeKeys keys;  // keys of that node and every node above it on the path
};
// After merge_path: decrypts the path secret meant for `self` with one of its
// node keys and derives the rest, checking each public key in the path.
GroupResult<PathSecretsForMember> decrypt_path(const GroupTree& tree, LeafIndex sender, LeafIndex self,
                                               const UpdatePath& path, const NodeKeys& own_keys, ByteView group_context,
                                               const std::vector<LeafIndex>& excluded);
// From a path secret received at `node` (a Welcome's), the keys up the
// committer's path; each derived public key must match the tree.
GroupResult<NodeKeys> keys_from_path_secret(const GroupTree& tree, LeafIndex committer, NodeIndex node,
                                            ByteView path_secret);

}  // namespace talvir::mls::protocol
