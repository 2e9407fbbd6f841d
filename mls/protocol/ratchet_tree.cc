/*
 * Keeps a ratchet tree as a flat array, with leaves at even indices and parents at odd ones, and
 * converts, edits, hashes and checks it. from_wire checks only the shape and pads to a full tree;
 * validate then covers keys, unmerged leaves, signatures and parent hashes. Hashes and resolutions
 * are computed from the nodes on each call, so an edit leaves no cached value to refresh. To build
 * a commit path, the new parents are set first, then set_path_parent_hashes links them and returns
 * the hash for the committer's leaf, which is signed after that.
 */
#include "mls/protocol/ratchet_tree.h"

#include <algorithm>
#include <set>

#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/labeled.h"

namespace talvir::mls::protocol {
namespace {

constexpr std::string_view kLeafNodeTbsLabel = "LeafNodeTBS";
constexpr uint8_t kNodeTypeLeaf = 1;
constexpr uint8_t kNodeTypeParent = 2;

// Signing and verifying both take their bytes from here, so the two cannot drift apart.
Bytes leaf_tbs(const LeafNode& leaf, ByteView group_id, LeafIndex leaf_index) {
  Writer w;
  leaf.encode_tbs(w, group_id, leaf_index);
  return w.bytes();
}

// The parent hash a node carries: a commit leaf's or a parent's.
const Bytes* carried_parent_hash(const Node& n) {
  if (const auto* leaf = std::get_if<LeafNode>(&n.value)) {
    // Leaves from key packages and updates carry no parent hash; null makes chains_to pass over
    // them.
    if (leaf->leaf_node_source != LeafNodeSource::kCommit) return nullptr;
    return &leaf->parent_hash;
  }
  return &std::get<ParentNode>(n.value).parent_hash;
}

}  // namespace

bool verify_leaf_signature(const LeafNode& leaf, ByteView group_id, LeafIndex leaf_index) {
  return verify_with_label(leaf.signature_key, kLeafNodeTbsLabel, leaf_tbs(leaf, group_id, leaf_index), leaf.signature);
}

// Set every other field of the leaf first, since later changes invalidate the signature. On
// failure the old signature stays in place.
GroupResult<void> sign_leaf(LeafNode& leaf, ByteView signature_private_key, ByteView group_id, LeafIndex leaf_index) {
  TALVIR_GTRY(sig, sign_with_label(signature_private_key, kLeafNodeTbsLabel, leaf_tbs(leaf, group_id, leaf_index)));
  leaf.signature = std::move(sig);
  return {};
}

GroupTree GroupTree::with_leaf(LeafNode leaf) {
  GroupTree t;
  t.leaf_count_ = 1;
  t.nodes_.resize(1);
  t.nodes_[0] = Node{std::move(leaf)};
  return t;
}

GroupResult<GroupTree> GroupTree::from_wire(const RatchetTree& wire) {
  const size_t n = wire.nodes.size();
  if (n == 0) return group_err(GroupErrc::kInvalidTree, "empty tree");
  // Checked before the loop below, which narrows the leaf count to 32 bits.
  if (n > node_width(kMaxLeaves)) return group_err(GroupErrc::kInvalidTree, "tree too large");
  if (!wire.nodes.back()) return group_err(GroupErrc::kInvalidTree, "trailing blank node");
  // Finds the smallest power of two whose tree holds n nodes. For n = 5 the widths 1 and 3 are too
  // small and 7 fits, so there are 4 leaves and the last two nodes stay blank.
  uint64_t leaves = 1;
  while (node_width(static_cast<uint32_t>(leaves)) < n) leaves *= 2;
  GroupTree t;
  t.leaf_count_ = static_cast<uint32_t>(leaves);
  t.nodes_.resize(node_width(t.leaf_count_));
  for (size_t i = 0; i < n; ++i) {
    const auto& node = wire.nodes[i];
    // Refuses a leaf at an odd index and a parent at an even one; a blank fits anywhere.
    if (node && std::holds_alternative<LeafNode>(node->value) != (i % 2 == 0))
      return group_err(GroupErrc::kInvalidTree, "node kind does not fit its position");
    t.nodes_[i] = node;
  }
  return t;
}

RatchetTree GroupTree::to_wire() const {
  RatchetTree out;
  size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  out.nodes.assign(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

const LeafNode* GroupTree::leaf(LeafIndex i) const {
  NodeIndex x = node_of_leaf(i);
  if (i >= leaf_count_ || !nodes_[x]) return nullptr;
  return std::get_if<LeafNode>(&nodes_[x]->value);
}

const ParentNode* GroupTree::parent_node(NodeIndex x) const {
  if (x >= nodes_.size() || !nodes_[x]) return nullptr;
  return std::get_if<ParentNode>(&nodes_[x]->value);
}

// The view points into the stored node, so it must not be used after that node is changed or the
// array is resized.
ByteView GroupTree::encryption_key(NodeIndex x) const {
  if (is_blank(x)) return {};
  return std::visit([](const auto& n) -> ByteView { return n.encryption_key; }, nodes_[x]->value);
}

std::vector<LeafIndex> GroupTree::member_leaves() const {
  std::vector<LeafIndex> out;
  for (LeafIndex i = 0; i < leaf_count_; ++i)
    if (nodes_[node_of_leaf(i)]) out.push_back(i);
  return out;
}

// Doubling or halving keeps the index of each node in the left half, so growing only appends
// blanks and shrinking only drops the right end.
void GroupTree::resize_leaves(uint32_t leaf_count) {
  leaf_count_ = leaf_count;
  nodes_.resize(node_width(leaf_count));
}

// Takes the leftmost blank leaf. A full tree of 4 leaves grows to 8 and the new member becomes
// leaf 4.
LeafIndex GroupTree::add_leaf(LeafNode leaf) {
  LeafIndex i = 0;
  while (i < leaf_count_ && nodes_[node_of_leaf(i)]) ++i;
  if (i == leaf_count_) resize_leaves(leaf_count_ == 0 ? 1 : leaf_count_ * 2);
  // The newcomer does not hold the private keys of its non-blank ancestors, so each lists it as
  // unmerged and resolution then adds it separately.
  for (NodeIndex p : direct_path(node_of_leaf(i), leaf_count_)) {
    if (nodes_[p]) std::get<ParentNode>(nodes_[p]->value).unmerged_leaves.push_back(i);
  }
  nodes_[node_of_leaf(i)] = Node{std::move(leaf)};
  return i;
}

void GroupTree::blank_direct_path(LeafIndex i) {
  for (NodeIndex p : direct_path(node_of_leaf(i), leaf_count_)) nodes_[p].reset();
}

void GroupTree::remove_leaf(LeafIndex i) {
  if (i >= leaf_count_) return;
  nodes_[node_of_leaf(i)].reset();
  blank_direct_path(i);
  // Must follow the blanking, as truncate looks at which leaves are still filled.
  truncate();
}

void GroupTree::update_leaf(LeafIndex i, LeafNode leaf) {
  blank_direct_path(i);
  set_leaf(i, std::move(leaf));
}

void GroupTree::set_leaf(LeafIndex i, LeafNode leaf) { nodes_[node_of_leaf(i)] = Node{std::move(leaf)}; }

// The caller keeps x odd and in range, because hashing and resolution pick the node type from the
// position.
void GroupTree::set_parent(NodeIndex x, ParentNode p) { nodes_[x] = Node{std::move(p)}; }

void GroupTree::blank(NodeIndex x) {
  if (x < nodes_.size()) nodes_[x].reset();
}

// Halves the tree while its right half has no members: with 8 leaves and members 0 to 2 it shrinks
// to 4, then stops because leaf 2 is in the right half.
void GroupTree::truncate() {
  while (leaf_count_ > 1) {
    uint32_t half = leaf_count_ / 2;
    bool right_empty = true;
    for (LeafIndex i = half; i < leaf_count_ && right_empty; ++i)
      if (nodes_[node_of_leaf(i)]) right_empty = false;
    if (!right_empty) break;
    resize_leaves(half);
  }
}

// A node at level k covers 2^k - 1 indices on either side: node 5 at level 1 covers 4 to 6. Adding
// the span to x in 64 bits, not subtracting it from the ancestor, avoids wrapping below zero.
bool GroupTree::in_subtree(NodeIndex x, NodeIndex ancestor) {
  uint32_t k = level(ancestor);
  uint64_t span = (uint64_t{1} << k) - 1;
  return uint64_t{x} + span >= ancestor && x <= uint64_t{ancestor} + span;
}

// Appends, from left to right, the nodes whose keys together reach the members under x. If node 3
// is blank, node 1 is filled with leaf 1 unmerged, and of leaves 2 and 3 only leaf 3 is present
// with node 5 blank, the result is nodes 1, 2 and 6.
void GroupTree::collect_resolution(NodeIndex x, const std::vector<LeafIndex>& excluded,
                                   std::vector<NodeIndex>& out) const {
  if (is_leaf(x)) {
    if (nodes_[x] && !lists_leaf(excluded, leaf_of_node(x))) out.push_back(x);
    return;
  }
  if (nodes_[x]) {
    out.push_back(x);
    for (LeafIndex u : std::get<ParentNode>(nodes_[x]->value).unmerged_leaves)
      if (!lists_leaf(excluded, u)) out.push_back(node_of_leaf(u));
    return;
  }
  collect_resolution(*left(x), excluded, out);
  collect_resolution(*right(x), excluded, out);
}

std::vector<NodeIndex> GroupTree::resolution(NodeIndex x, const std::vector<LeafIndex>& excluded) const {
  std::vector<NodeIndex> out;
  if (x < nodes_.size()) collect_resolution(x, excluded, out);
  return out;
}

std::vector<GroupTree::PathStep> GroupTree::filtered_direct_path(LeafIndex i) const {
  std::vector<PathStep> out;
  NodeIndex child = node_of_leaf(i);
  for (NodeIndex p : direct_path(child, leaf_count_)) {
    // A left child has a smaller index than its parent, so this picks the child off the path.
    NodeIndex copath_child = child < p ? *right(p) : *left(p);
    // A parent is dropped when nobody on the other side could receive its secret.
    if (!resolution(copath_child).empty()) out.push_back({p, copath_child});
    child = p;
  }
  return out;
}

// Hashes the subtree under x as if the excluded leaves had never been added: they count as blank
// and are removed from the unmerged lists. An empty list gives the ordinary tree hash.
Bytes GroupTree::hash_node(NodeIndex x, const std::vector<LeafIndex>& excluded) const {
  Writer w;
  if (is_leaf(x)) {
    LeafIndex i = leaf_of_node(x);
    w.u8(kNodeTypeLeaf);
    w.u32(i);
    const bool present = nodes_[x] && !lists_leaf(excluded, i);
    w.u8(present ? 1 : 0);
    if (present) std::get<LeafNode>(nodes_[x]->value).encode(w);
  } else {
    Bytes lh = hash_node(*left(x), excluded);
    Bytes rh = hash_node(*right(x), excluded);
    w.u8(kNodeTypeParent);
    w.u8(nodes_[x] ? 1 : 0);
    if (nodes_[x]) {
      const auto& p = std::get<ParentNode>(nodes_[x]->value);
      if (excluded.empty()) {
        p.encode(w);
      } else {
        ParentNode q = p;
        std::erase_if(q.unmerged_leaves, [&](LeafIndex u) { return lists_leaf(excluded, u); });
        q.encode(w);
      }
    }
    w.opaque(lh);
    w.opaque(rh);
  }
  return CipherSuite().hash(w.bytes());
}

Bytes GroupTree::tree_hash() const {
  if (leaf_count_ == 0) return {};
  return hash_node(*root(leaf_count_), {});
}

Bytes GroupTree::node_tree_hash(NodeIndex x) const { return hash_node(x, {}); }

// Leaves out the unmerged leaves of p, so the hash still matches after members are added below p.
// The node at p must be a non-blank parent.
Bytes GroupTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const auto& node = std::get<ParentNode>(nodes_[p]->value);
  Bytes sibling_hash = hash_node(sibling, node.unmerged_leaves);
  Writer w;
  w.opaque(node.encryption_key);
  w.opaque(node.parent_hash);
  w.opaque(sibling_hash);
  return CipherSuite().hash(w.bytes());
}

Bytes GroupTree::set_path_parent_hashes(const std::vector<PathStep>& path) {
  if (path.empty()) return {};
  std::get<ParentNode>(nodes_[path.back().node]->value).parent_hash.clear();
  // Runs from the top down because each hash includes the parent_hash of the node above. With
  // three steps, the top is cleared, the middle gets the top's hash, the lowest gets the middle's,
  // and the lowest one's own hash is returned.
  for (size_t i = path.size() - 1; i > 0; --i) {
    Bytes ph = parent_hash(path[i].node, path[i].copath_child);
    std::get<ParentNode>(nodes_[path[i - 1].node]->value).parent_hash = std::move(ph);
  }
  return parent_hash(path[0].node, path[0].copath_child);
}

// Looks on both sides of p for a node that carries p's parent hash. The rest of that side's
// resolution must be exactly the leaves unmerged at p; anything else there means the matching node
// does not account for the whole side.
bool GroupTree::chains_to(NodeIndex p) const {
  const auto& node = std::get<ParentNode>(nodes_[p]->value);
  const NodeIndex children[2] = {*left(p), *right(p)};
  for (int side = 0; side < 2; ++side) {
    const NodeIndex c = children[side];
    const NodeIndex s = children[1 - side];
    const Bytes ph = parent_hash(p, s);
    const std::vector<NodeIndex> res = resolution(c);
    std::set<NodeIndex> unmerged_here;
    for (LeafIndex u : node.unmerged_leaves) {
      if (in_subtree(node_of_leaf(u), c)) unmerged_here.insert(node_of_leaf(u));
    }
    for (NodeIndex d : res) {
      const Bytes* carried = carried_parent_hash(*nodes_[d]);
      if (!carried || *carried != ph) continue;
      std::set<NodeIndex> rest(res.begin(), res.end());
      rest.erase(d);
      if (rest == unmerged_here) return true;
    }
  }
  return false;
}

GroupResult<void> GroupTree::verify_parent_hashes() const {
  for (NodeIndex x = 1; x < nodes_.size(); x += 2) {
    if (nodes_[x] && !chains_to(x)) return group_err(GroupErrc::kInvalidTree, "parent hash does not chain to a leaf");
  }
  return {};
}

GroupResult<void> GroupTree::verify_leaf_signatures(ByteView group_id) const {
  for (LeafIndex i = 0; i < leaf_count_; ++i) {
    const LeafNode* l = leaf(i);
    if (l && !verify_leaf_signature(*l, group_id, i))
      return group_err(GroupErrc::kInvalidTree, "leaf signature invalid");
  }
  return {};
}

GroupResult<void> GroupTree::validate(ByteView group_id) const {
  // A power of two shares no bits with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused.
  if (leaf_count_ == 0 || (leaf_count_ & (leaf_count_ - 1)) != 0 || nodes_.size() != node_width(leaf_count_))
    return group_err(GroupErrc::kInvalidTree, "tree shape");
  // Encryption keys must be unique across leaves and parents together, signature keys among the
  // leaves.
  std::set<Bytes> encryption_keys, signature_keys;
  for (NodeIndex x = 0; x < nodes_.size(); ++x) {
    if (!nodes_[x]) continue;
    if (std::holds_alternative<LeafNode>(nodes_[x]->value) != is_leaf(x))
      return group_err(GroupErrc::kInvalidTree, "node kind does not fit its position");
    ByteView key = encryption_key(x);
    if (!encryption_keys.emplace(key.begin(), key.end()).second)
      return group_err(GroupErrc::kInvalidTree, "encryption key used twice");
    if (const auto* l = std::get_if<LeafNode>(&nodes_[x]->value)) {
      if (!signature_keys.insert(l->signature_key).second)
        return group_err(GroupErrc::kInvalidTree, "signature key used twice");
      continue;
    }
    // An unmerged leaf is a member below this node, listed once, and listed
    // in every non-blank node between it and here.
    const auto& p = std::get<ParentNode>(nodes_[x]->value);
    std::set<LeafIndex> seen;
    for (LeafIndex u : p.unmerged_leaves) {
      // The range test comes first because the next one indexes the array; insert fails on a
      // repeated leaf.
      if (u >= leaf_count_ || !nodes_[node_of_leaf(u)] || !in_subtree(node_of_leaf(u), x) || !seen.insert(u).second)
        return group_err(GroupErrc::kInvalidTree, "unmerged leaf");
      // The path climbs from the leaf and meets x, since x was just shown to be above it.
      for (NodeIndex q : direct_path(node_of_leaf(u), leaf_count_)) {
        if (q == x) break;
        const ParentNode* between = parent_node(q);
        if (between && !lists_leaf(between->unmerged_leaves, u))
          return group_err(GroupErrc::kInvalidTree, "unmerged leaf missing below its parent");
      }
    }
  }
  if (member_leaves().empty()) return group_err(GroupErrc::kInvalidTree, "no members");
  // Runs after the loop above because chains_to dereferences each resolved node, which is sound
  // only once the unmerged leaves are known to be present.
  TALVIR_TRY_VOID(verify_leaf_signatures(group_id));
  return verify_parent_hashes();
}

// Compares whole nodes, signature included, and returns the lowest matching index.
std::optional<LeafIndex> GroupTree::find_leaf(const LeafNode& target) const {
  for (LeafIndex i = 0; i < leaf_count_; ++i) {
    const LeafNode* l = leaf(i);
    if (l && *l == target) return i;
  }
  return std::nullopt;
}

}  // namespace talvir::mls::protocol
