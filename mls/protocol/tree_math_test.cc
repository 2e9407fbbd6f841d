/*
 * Checks the index arithmetic against shared vectors, then against fixed values for an 8-leaf
 * tree, and compares common_ancestor for every pair of its nodes with a walk up both paths. That
 * walk uses parent, which the vectors check on their own. The last test covers the empty tree and
 * indices at the top of the 32-bit range.
 */
#include "mls/protocol/tree_math.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace tree_math_test {

// JSON null stands for a relative that does not exist, such as a child of a leaf or the parent of
// the root.
std::optional<NodeIndex> opt(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<NodeIndex>();
}

TEST(TreeMath, Vectors) {
  TALVIR_LOAD_MLS_VECTORS(cases, "tree-math.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const uint32_t n = c["n_leaves"].get<uint32_t>();
    SCOPED_TRACE(n);
    // Fatal on mismatch, because the loop below uses this width to index the JSON arrays.
    ASSERT_EQ(node_width(n), c["n_nodes"].get<uint64_t>());
    EXPECT_EQ(root(n), opt(c["root"]));
    for (NodeIndex x = 0; x < node_width(n); ++x) {
      SCOPED_TRACE(x);
      EXPECT_EQ(left(x), opt(c["left"][x]));
      EXPECT_EQ(right(x), opt(c["right"][x]));
      EXPECT_EQ(parent(x, n), opt(c["parent"][x]));
      EXPECT_EQ(sibling(x, n), opt(c["sibling"][x]));
    }
  }
}

// Reference walk over the tree used to check the derived functions.
std::vector<NodeIndex> path_by_parents(NodeIndex x, uint32_t n) {
  std::vector<NodeIndex> out;
  for (auto p = parent(x, n); p; p = parent(*p, n)) out.push_back(*p);
  return out;
}

TEST(TreeMath, DirectPathCopathAndCommonAncestor) {
  const uint32_t n = 8;
  EXPECT_EQ(direct_path(0, n), (std::vector<NodeIndex>{1, 3, 7}));
  EXPECT_EQ(copath(0, n), (std::vector<NodeIndex>{2, 5, 11}));
  EXPECT_EQ(direct_path(10, n), (std::vector<NodeIndex>{9, 11, 7}));
  // Node 10 is leaf 5: its own sibling is 8, then 13 stands beside 9 and 3 beside 11.
  EXPECT_EQ(copath(10, n), (std::vector<NodeIndex>{8, 13, 3}));
  EXPECT_TRUE(direct_path(7, n).empty());
  EXPECT_TRUE(copath(7, n).empty());
  EXPECT_TRUE(direct_path(15, n).empty());  // outside the tree
  EXPECT_TRUE(direct_path(0, 1).empty());   // one-leaf tree

  for (NodeIndex x = 0; x < node_width(n); ++x) {
    for (NodeIndex y = 0; y < node_width(n); ++y) {
      // The semantic definition: the first node shared by both paths.
      auto px = path_by_parents(x, n);
      // A node counts as its own ancestor, so the answer for 1 and 0 has to be 1.
      px.insert(px.begin(), x);
      auto py = path_by_parents(y, n);
      py.insert(py.begin(), y);
      NodeIndex expect = 0;
      // px runs upwards from x, so the first match is the lowest shared node; the root is in both
      // lists, so a match exists.
      for (NodeIndex a : px) {
        if (std::find(py.begin(), py.end(), a) != py.end()) {
          expect = a;
          break;
        }
      }
      EXPECT_EQ(common_ancestor(x, y), expect) << x << "," << y;
    }
  }
}

TEST(TreeMath, OutOfTreeAndEdgeIndices) {
  EXPECT_EQ(root(0), std::nullopt);
  EXPECT_EQ(parent(0, 0), std::nullopt);
  EXPECT_EQ(parent(7, 4), std::nullopt);   // past the end of a 4-leaf tree
  EXPECT_EQ(sibling(3, 4), std::nullopt);  // the root has none
  EXPECT_EQ(left(0), std::nullopt);
  EXPECT_EQ(level(0xffffffffu), 32u);
  EXPECT_EQ(left(0xffffffffu), std::nullopt);
  // Level 31 is the highest that still has children: 0x7fffffff ^ 0xc0000000 = 0xbfffffff.
  EXPECT_EQ(right(0x7fffffffu), 0xbfffffffu);
  EXPECT_EQ(right(0xffffffffu), std::nullopt);
  // The largest power of two that fits a 32-bit leaf count; node indices then run up to
  // 0xfffffffe.
  EXPECT_EQ(node_width(0x80000000u), 0xffffffffULL);
  EXPECT_EQ(root(0x80000000u), 0x7fffffffu);
}

}  // namespace tree_math_test
}  // namespace talvir::mls::protocol
