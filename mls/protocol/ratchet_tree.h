#pragma once
// The ratchet tree of a group: leaf and parent nodes in array order over a
// power-of-two number of leaves, with the operations proposals and commits
// apply (add, remove with truncation, path merge), resolutions and filtered
// direct paths, the tree hash and parent hashes, and the checks a joiner runs
// on a tree it receives.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "mls/protocol/group_error.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/tree_math.h"

namespace talvir::mls::protocol {

// Whether a list of leaves names leaf x.
inline bool lists_leaf(const std::vector<LeafIndex>& leaves, LeafIndex x) {
  return std::find(leaves.begin(), leaves.end(), x) != leaves.end();
}

// The widest tree taken from the wire (a roster holds at most 65,535 slots).
inline constexpr uint32_t kMaxLeaves = uint32_t{1} << 16;

class GroupTree {
 public:
  GroupTree() = default;
  // A tree of one leaf.
  static GroupTree with_leaf(LeafNode leaf);
  // From the wire form (trailing blanks omitted): extended with blanks to the
  // smallest full width. Node kinds by position are checked; content is not.
  // Trees wider than kMaxLeaves are refused.
  static GroupResult<GroupTree> from_wire(const RatchetTree& wire);
  // The wire form, without trailing blank nodes.
  RatchetTree to_wire() const;

  uint32_t leaf_count() const { return leaf_count_; }
  size_t width() const { return nodes_.size(); }
  bool empty() const { return leaf_count_ == 0; }

  bool is_blank(NodeIndex x) const { return x >= nodes_.size() || !nodes_[x]; }
  const std::optional<Node>& node(NodeIndex x) const { return nodes_[x]; }
  // Null when blank or out of range.
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex x) const;
  // The HPKE public key of any non-blank node (empty view when blank).
  ByteView encryption_key(NodeIndex x) const;
  // Leaf indices of the non-blank leaves, in order.
  std::vector<LeafIndex> member_leaves() const;

  // ---- edits

  // Puts the leaf in the leftmost blank leaf (doubling the tree when it is
  // full) and records it as unmerged in every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // Blanks the leaf and its direct path, then truncates.
  void remove_leaf(LeafIndex i);
  // Blanks the direct path and replaces the leaf (an Update).
  void update_leaf(LeafIndex i, LeafNode leaf);
  void set_leaf(LeafIndex i, LeafNode leaf);
  void set_parent(NodeIndex x, ParentNode p);
  void blank(NodeIndex x);
  // Drops the right half while it holds no non-blank leaf.
  void truncate();

  // ---- structure

  // The resolution of x; leaves in `excluded` count as blank (the members a
  // commit adds, who get their path secret through the Welcome).
  std::vector<NodeIndex> resolution(NodeIndex x, const std::vector<LeafIndex>& excluded = {}) const;
  // The direct path of leaf i without the nodes whose copath child has an
  // empty resolution, each with that copath child.
  struct PathStep {
    NodeIndex node;
    NodeIndex copath_child;
  };
  std::vector<PathStep> filtered_direct_path(LeafIndex i) const;
  // Whether node x lies in the subtree under `ancestor`.
  static bool in_subtree(NodeIndex x, NodeIndex ancestor);

  // ---- hashes

  Bytes tree_hash() const;
  Bytes node_tree_hash(NodeIndex x) const;
  // ParentHash of parent p as seen from its child toward `sibling`'s
  // sibling: p's key and parent hash with the original tree hash of
  // `sibling` (p's unmerged leaves taken out of it).
  Bytes parent_hash(NodeIndex p, NodeIndex sibling) const;
  // Sets parent hashes down the given path (ordered leaf to root; its nodes
  // must be parent nodes) and returns the one the leaf must carry.
  Bytes set_path_parent_hashes(const std::vector<PathStep>& path);

  // ---- validation

  // Every non-blank parent chains back to a leaf by parent hashes.
  GroupResult<void> verify_parent_hashes() const;
  // Every leaf's signature over its LeafNodeTBS in this group.
  GroupResult<void> verify_leaf_signatures(ByteView group_id) const;
  // Everything a joiner checks: structure, unmerged leaves, distinct keys,
  // leaf signatures and parent hashes.
  GroupResult<void> validate(ByteView group_id) const;

  // The leaf equal to `leaf`, if any.
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;

  bool operator==(const GroupTree&) const = default;

 private:
  void resize_leaves(uint32_t leaf_count);
  void blank_direct_path(LeafIndex i);
  Bytes hash_node(NodeIndex x, const std::vector<LeafIndex>& excluded) const;
  void collect_resolution(NodeIndex x, const std::vector<LeafIndex>& excluded, std::vector<NodeIndex>& out) const;
  bool chains_to(NodeIndex p) const;

  uint32_t leaf_count_ = 0;
  std::vector<std::optional<Node>> nodes_;
};

// VerifyWithLabel over the LeafNodeTBS; group id and leaf index are bound
// for update and commit sources.
bool verify_leaf_signature(const LeafNode& leaf, ByteView group_id, LeafIndex leaf_index);
// Signs the leaf in place.
GroupResult<void> sign_leaf(LeafNode& leaf, ByteView signature_private_key, ByteView group_id, LeafIndex leaf_index);

}  // namespace talvir::mls::protocol
