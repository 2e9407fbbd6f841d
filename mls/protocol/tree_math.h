#pragma once
// Array-based binary tree math over node indices: leaves sit at even
// indices, parents at odd ones, and a tree of n leaves spans 2n - 1 nodes.
// Leaf counts are powers of two, as in MLS 1.0. Every function that can fall
// outside the tree answers nullopt.
#include <cstdint>
#include <optional>
#include <vector>

namespace talvir::mls::protocol {

using NodeIndex = uint32_t;
using LeafIndex = uint32_t;

// Number of nodes of a tree with n_leaves leaves (0 for an empty tree).
uint64_t node_width(uint32_t n_leaves);
inline NodeIndex node_of_leaf(LeafIndex leaf) { return leaf * 2; }
inline bool is_leaf(NodeIndex x) { return (x & 1) == 0; }
inline LeafIndex leaf_of_node(NodeIndex x) { return x >> 1; }

// Count of trailing one bits: 0 for leaves.
uint32_t level(NodeIndex x);
std::optional<NodeIndex> root(uint32_t n_leaves);
std::optional<NodeIndex> left(NodeIndex x);
std::optional<NodeIndex> right(NodeIndex x);
// Parent and sibling within a tree of n_leaves leaves: nullopt for the root
// and for nodes outside the tree.
std::optional<NodeIndex> parent(NodeIndex x, uint32_t n_leaves);
std::optional<NodeIndex> sibling(NodeIndex x, uint32_t n_leaves);
// From the parent of x up to and including the root (empty for the root).
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);
// The siblings of x and of each node of its direct path below the root.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);
// Lowest node whose subtree holds both x and y.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);

}  // namespace talvir::mls::protocol
