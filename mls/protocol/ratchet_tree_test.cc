/*
 * Checks GroupTree on hand-built trees of one to eight leaves, where leaf i sits at node 2i and
 * parents take the odd indices, so four leaves span nodes 0 to 6 with root 3. The edit tests
 * follow leaf count, width and blanks through adds and removes. Others read resolutions, filtered
 * paths and the wire form. The last signs its leaves with generated keys to reach validate, while
 * the rest use filler bytes as keys.
 */
#include "mls/protocol/ratchet_tree.h"

#include <gtest/gtest.h>

#include "mls/protocol/cipher_suite.h"

namespace talvir::mls::protocol {
namespace ratchet_tree_test {

LeafNode make_leaf(uint8_t tag) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, tag);
  leaf.signature_key = Bytes(32, static_cast<uint8_t>(tag + 100));
  leaf.credential.identity = Bytes(16, tag);
  leaf.leaf_node_source = LeafNodeSource::kKeyPackage;
  return leaf;
}

ParentNode make_parent(uint8_t tag) {
  ParentNode p;
  p.encryption_key = Bytes(32, static_cast<uint8_t>(tag + 200));
  return p;
}

TEST(GroupTreeTest, AddFillsLeftmostBlankAndDoublesWhenFull) {
  GroupTree t = GroupTree::with_leaf(make_leaf(1));
  EXPECT_EQ(t.add_leaf(make_leaf(2)), 1u);
  EXPECT_EQ(t.leaf_count(), 2u);
  EXPECT_EQ(t.add_leaf(make_leaf(3)), 2u);
  EXPECT_EQ(t.leaf_count(), 4u);
  EXPECT_EQ(t.width(), 7u);
  t.remove_leaf(1);  // a hole in the middle does not truncate
  EXPECT_EQ(t.leaf_count(), 4u);
  // The hole at leaf 1 is taken before blank leaf 3, so the new index is 1 and the tree stays at
  // four leaves.
  EXPECT_EQ(t.add_leaf(make_leaf(4)), 1u);
  EXPECT_EQ(t.member_leaves(), (std::vector<LeafIndex>{0, 1, 2}));
}

TEST(GroupTreeTest, AddRecordsUnmergedLeavesAndResolutionListsThem) {
  GroupTree t = GroupTree::with_leaf(make_leaf(1));
  t.add_leaf(make_leaf(2));
  t.add_leaf(make_leaf(3));
  t.set_parent(3, make_parent(1));  // root known to leaves 0..2
  t.set_parent(1, make_parent(2));
  LeafIndex d = t.add_leaf(make_leaf(4));
  ASSERT_EQ(d, 3u);
  EXPECT_EQ(t.parent_node(3)->unmerged_leaves, (std::vector<LeafIndex>{3}));
  // Node 5 (over leaves 2, 3) is blank: its resolution is both leaves.
  EXPECT_EQ(t.resolution(5), (std::vector<NodeIndex>{4, 6}));
  // The root is non-blank, so it stands for everything below it except its unmerged leaf 3, which
  // is listed as node 6.
  EXPECT_EQ(t.resolution(3), (std::vector<NodeIndex>{3, 6}));
  // Excluded leaves count as blank (new members of a commit).
  EXPECT_EQ(t.resolution(5, {3}), (std::vector<NodeIndex>{4}));
  EXPECT_EQ(t.resolution(3, {3}), (std::vector<NodeIndex>{3}));
}

TEST(GroupTreeTest, RemoveBlanksPathAndTruncatesEmptyRightHalves) {
  GroupTree t = GroupTree::with_leaf(make_leaf(1));
  for (uint8_t i = 2; i <= 5; ++i) t.add_leaf(make_leaf(i));
  ASSERT_EQ(t.leaf_count(), 8u);
  t.set_parent(7, make_parent(7));
  // Node 9 joins leaves 4 and 5 and node 7 is the root, so both lie on leaf 4's direct path.
  t.set_parent(9, make_parent(9));
  t.remove_leaf(4);
  EXPECT_TRUE(t.is_blank(9));
  EXPECT_EQ(t.leaf_count(), 4u);  // leaves 4..7 all blank now
  EXPECT_EQ(t.width(), 7u);
  // Leaf 2 still holds the right half after this, so the drop to two leaves waits for the next
  // removal.
  t.remove_leaf(3);
  t.remove_leaf(2);
  EXPECT_EQ(t.leaf_count(), 2u);
  t.remove_leaf(1);
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_EQ(t.member_leaves(), (std::vector<LeafIndex>{0}));
}

TEST(GroupTreeTest, FilteredDirectPathSkipsNodesOverBlankSubtrees) {
  GroupTree t = GroupTree::with_leaf(make_leaf(1));
  t.add_leaf(make_leaf(2));
  t.add_leaf(make_leaf(3));  // leaves 0, 1, 2 of 4
  auto path = t.filtered_direct_path(2);
  // Leaf 2's parent (5) has a blank sibling leaf 3: skipped; the root stays.
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].node, 3u);
  EXPECT_EQ(path[0].copath_child, 1u);
  auto path0 = t.filtered_direct_path(0);
  ASSERT_EQ(path0.size(), 2u);
  EXPECT_EQ(path0[0].node, 1u);
  EXPECT_EQ(path0[1].node, 3u);
  // Node 5 is blank, yet leaf 2 below it gives a non-empty resolution, so the root stays in leaf
  // 0's path.
  EXPECT_EQ(path0[1].copath_child, 5u);
}

TEST(GroupTreeTest, WireFormDropsTrailingBlanksAndRoundTrips) {
  GroupTree t = GroupTree::with_leaf(make_leaf(1));
  t.add_leaf(make_leaf(2));
  t.add_leaf(make_leaf(3));
  RatchetTree wire = t.to_wire();
  EXPECT_EQ(wire.nodes.size(), 5u);  // node 5 and leaf 3 are blank
  auto back = GroupTree::from_wire(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->tree_hash(), t.tree_hash());
}

TEST(GroupTreeTest, FromWireRefusesBadShapes) {
  RatchetTree empty;
  EXPECT_EQ(GroupTree::from_wire(empty).error().code, GroupErrc::kInvalidTree);
  RatchetTree trailing;
  trailing.nodes = {Node{make_leaf(1)}, std::nullopt};
  EXPECT_FALSE(GroupTree::from_wire(trailing).ok());
  RatchetTree misplaced;
  // Index 1 is odd and must hold a parent node, so a leaf there is refused.
  misplaced.nodes = {Node{make_leaf(1)}, Node{make_leaf(2)}, Node{make_leaf(3)}};
  EXPECT_FALSE(GroupTree::from_wire(misplaced).ok());
}

TEST(GroupTreeTest, ValidateRefusesForgedLeafAndDuplicateKeys) {
  CipherSuite suite;
  auto kp1 = suite.generate_signature_key_pair();
  auto kp2 = suite.generate_signature_key_pair();
  Bytes group_id(16, 9);
  LeafNode a = make_leaf(1), b = make_leaf(2);
  a.signature_key = kp1.public_key;
  b.signature_key = kp2.public_key;
  // Only a gets a group-bound source, and it is set before signing because the signature covers
  // it.
  a.leaf_node_source = LeafNodeSource::kUpdate;
  ASSERT_TRUE(sign_leaf(a, kp1.private_key, group_id, 0).ok());
  ASSERT_TRUE(sign_leaf(b, kp2.private_key, group_id, 1).ok());
  GroupTree t = GroupTree::with_leaf(a);
  t.add_leaf(b);
  EXPECT_TRUE(t.validate(group_id).ok());
  // An update leaf's signature binds the group and its position.
  EXPECT_FALSE(t.validate(Bytes(16, 8)).ok());

  GroupTree dup = GroupTree::with_leaf(a);
  LeafNode b2 = b;
  b2.encryption_key = a.encryption_key;
  // Signed again after the key change, so validate reports the shared key and not a bad signature.
  ASSERT_TRUE(sign_leaf(b2, kp2.private_key, group_id, 1).ok());
  dup.add_leaf(b2);
  EXPECT_EQ(dup.validate(group_id).error().detail, "encryption key used twice");
}

}  // namespace ratchet_tree_test
}  // namespace talvir::mls::protocol
