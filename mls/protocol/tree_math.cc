/*
 * Finds the relatives of a node from the bits of its index, without a stored tree. The run of
 * trailing one bits gives the level, and changing the bits around the end of that run moves to a
 * child or to the parent. The path functions climb by repeated calls to parent, which also does
 * the bounds check.
 */
#include "mls/protocol/tree_math.h"

namespace talvir::mls::protocol {

// Computed in 64 bits because a width can exceed 32: 0xffffffff leaves need 0x1fffffffd nodes.
uint64_t node_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (uint64_t{n_leaves} - 1) + 1; }

uint32_t level(NodeIndex x) {
  uint32_t k = 0;
  while (k < 32 && ((x >> k) & 1) == 1) ++k;
  return k;
}

std::optional<NodeIndex> root(uint32_t n_leaves) {
  uint64_t w = node_width(n_leaves);
  if (w == 0) return std::nullopt;
  // For 4 leaves the width is 7, r stops at 4 and the root is 3.
  uint64_t r = 1;
  while (r * 2 <= w) r *= 2;  // largest power of two not above the width
  return static_cast<NodeIndex>(r - 1);
}

std::optional<NodeIndex> left(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0 || k >= 32) return std::nullopt;
  // Clears the highest of the trailing ones: 3 (binary 011, level 2) becomes 1.
  return x ^ (NodeIndex{1} << (k - 1));
}

std::optional<NodeIndex> right(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0 || k >= 32) return std::nullopt;
  // Clears that same bit and sets the zero above it: 3 ^ 6 = 5.
  return static_cast<NodeIndex>(uint64_t{x} ^ (uint64_t{3} << (k - 1)));
}

std::optional<NodeIndex> parent(NodeIndex x, uint32_t n_leaves) {
  auto r = root(n_leaves);
  if (!r || x == *r || x >= node_width(n_leaves)) return std::nullopt;
  uint32_t k = level(x);
  if (k + 1 >= 32) return std::nullopt;
  // b is 1 for a right child. Setting bit k and clearing the bit above it gives the parent: for x
  // = 5, k = 1 and b = 1, so p = 7 ^ 4 = 3.
  uint64_t b = (uint64_t{x} >> (k + 1)) & 1;
  uint64_t p = (uint64_t{x} | (uint64_t{1} << k)) ^ (b << (k + 1));
  // Trees here always have a power-of-two leaf count; anything else can put
  // the computed parent outside the tree, which is refused.
  if (p >= node_width(n_leaves)) return std::nullopt;
  return static_cast<NodeIndex>(p);
}

std::optional<NodeIndex> sibling(NodeIndex x, uint32_t n_leaves) {
  auto p = parent(x, n_leaves);
  if (!p) return std::nullopt;
  auto s = x < *p ? right(*p) : left(*p);
  if (!s || *s >= node_width(n_leaves)) return std::nullopt;
  return s;
}

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  if (x >= node_width(n_leaves)) return out;
  for (auto p = parent(x, n_leaves); p; p = parent(*p, n_leaves)) out.push_back(*p);
  return out;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  auto path = direct_path(x, n_leaves);
  if (path.empty()) return out;
  // The root has no sibling, so it is dropped and x takes a place at the front: node 0 of 8 leaves
  // turns 1, 3, 7 into 0, 1, 3, whose siblings are 2, 5, 11.
  path.pop_back();
  path.insert(path.begin(), x);
  for (NodeIndex n : path) {
    if (auto s = sibling(n, n_leaves)) out.push_back(*s);
  }
  return out;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  uint64_t xn = x, yn = y;
  uint32_t k = 0;
  // Equal indices have returned above, so k ends at 1 or more. For x = 0 and y = 4 the values meet
  // after 3 shifts, which gives prefix 0, stop 4 and the answer 3.
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  uint64_t prefix = xn << k;
  uint64_t stop = uint64_t{1} << (k - 1);
  return static_cast<NodeIndex>(prefix + (stop - 1));
}

}  // namespace talvir::mls::protocol
