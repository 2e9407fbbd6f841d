#include "mls/protocol/treekem.h"

#include <gtest/gtest.h>

#include "mls/protocol/cipher_suite.h"

namespace talvir::mls::protocol {
namespace treekem_test {

const Bytes kGroupId(16, 0x42);

struct TestMember {
  crypto::Ed25519KeyPair sig;
  NodeKeys keys;
  LeafIndex index = 0;
};

// A tree of n members added one by one (leaves from key packages), each
// holding its leaf key.
struct Fixture {
  GroupTree tree;
  std::vector<TestMember> members;

  explicit Fixture(int n) {
    CipherSuite suite;
    for (int i = 0; i < n; ++i) {
      TestMember m;
      m.sig = suite.generate_signature_key_pair();
      auto enc = suite.hpke_generate_key_pair();
      LeafNode leaf;
      leaf.encryption_key = enc.public_key;
      leaf.signature_key = m.sig.public_key;
      leaf.credential.identity = Bytes(16, static_cast<uint8_t>(i));
      leaf.capabilities.versions = {1};
      leaf.capabilities.cipher_suites = {1};
      leaf.capabilities.credentials = {1};
      leaf.lifetime = {0, ~uint64_t{0}};
      EXPECT_TRUE(sign_leaf(leaf, m.sig.private_key, kGroupId, 0).ok());
      m.index = i == 0 ? (tree = GroupTree::with_leaf(leaf), 0) : tree.add_leaf(leaf);
      m.keys[node_of_leaf(m.index)] = NodeKeyPair{enc.private_key, enc.public_key};
      members.push_back(std::move(m));
    }
  }

  Bytes context(const GroupTree& t) const {
    GroupContext gc;
    gc.group_id = kGroupId;
    gc.epoch = 1;
    gc.tree_hash = t.tree_hash();
    return *encode_all(gc);
  }

  // Member `who` commits a path; every other member merges and decrypts it.
  SecretBytes commit(size_t who, const std::vector<LeafIndex>& excluded = {}) {
    GroupTree mine = tree;
    auto& m = members[who];
    auto prepared = prepare_path(mine, m.index, *tree.leaf(m.index), kGroupId, m.sig.private_key, OsRng::instance());
    EXPECT_TRUE(prepared.ok());
    Bytes ctx = context(mine);
    auto path = encrypt_path(mine, *prepared, ctx, excluded, OsRng::instance());
    EXPECT_TRUE(path.ok());
    for (size_t j = 0; j < members.size(); ++j) {
      if (j == who) continue;
      GroupTree theirs = tree;
      EXPECT_TRUE(merge_path(theirs, m.index, *path, kGroupId).ok());
      EXPECT_EQ(theirs, mine);
      auto got = decrypt_path(theirs, m.index, members[j].index, *path, members[j].keys, ctx, excluded);
      EXPECT_TRUE(got.ok()) << got.error().message();
      if (!got.ok()) continue;
      EXPECT_EQ(got->commit_secret, prepared->commit_secret);
      for (auto& [node, kp] : got->keys) members[j].keys[node] = kp;
      prune_node_keys(members[j].keys, theirs);
    }
    m.keys = prepared->keys;
    tree = mine;
    return prepared->commit_secret;
  }
};

TEST(TreeKemTest, PathsReachEveryMemberAndKeepTreeValid) {
  Fixture f(5);
  f.commit(0);
  f.commit(3);  // now uses node keys learned from member 0's path
  f.commit(4);
  EXPECT_TRUE(f.tree.verify_parent_hashes().ok());
  EXPECT_TRUE(f.tree.validate(kGroupId).ok()) << f.tree.validate(kGroupId).error().message();
}

TEST(TreeKemTest, ExcludedNewMemberJoinsFromThePathSecret) {
  Fixture f(3);
  f.commit(0);
  // A newcomer at leaf 3, excluded from the encryption, is given the path
  // secret of the node where the committer's path meets it.
  CipherSuite suite;
  auto enc = suite.hpke_generate_key_pair();
  LeafNode leaf = *f.tree.leaf(1);
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = suite.generate_signature_key_pair().public_key;
  LeafIndex joiner = f.tree.add_leaf(leaf);
  ASSERT_EQ(joiner, 3u);

  GroupTree mine = f.tree;
  auto& committer = f.members[1];
  auto prepared = prepare_path(mine, 1, *f.tree.leaf(1), kGroupId, committer.sig.private_key, OsRng::instance());
  ASSERT_TRUE(prepared.ok());
  Bytes ctx = f.context(mine);
  auto path = encrypt_path(mine, *prepared, ctx, {joiner}, OsRng::instance());
  ASSERT_TRUE(path.ok());
  // The root's copath child (node 5) resolves to leaf 2 only: the joiner is left out.
  EXPECT_EQ(path->nodes.back().encrypted_path_secret.size(), 1u);
  NodeIndex meet = common_ancestor(node_of_leaf(1), node_of_leaf(joiner));
  size_t step = 0;
  while (prepared->steps[step].node != meet) ++step;
  auto keys = keys_from_path_secret(mine, 1, meet, prepared->path_secrets[step]);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->at(meet).public_key, prepared->keys.at(meet).public_key);
  // A wrong path secret does not match the tree.
  EXPECT_FALSE(keys_from_path_secret(mine, 1, meet, SecretBytes(32)).ok());
}

TEST(TreeKemTest, TamperedPathsAreRefused) {
  Fixture g(4);
  GroupTree mine = g.tree;
  auto prepared = prepare_path(mine, 0, *g.tree.leaf(0), kGroupId, g.members[0].sig.private_key, OsRng::instance());
  ASSERT_TRUE(prepared.ok());
  auto path = encrypt_path(mine, *prepared, g.context(mine), {}, OsRng::instance());
  ASSERT_TRUE(path.ok());

  struct Case {
    const char* name;
    void (*mutate)(UpdatePath&);
    GroupErrc code;
  };
  const Case cases[] = {
      {"node key swapped", [](UpdatePath& p) { p.nodes[0].encryption_key[0] ^= 1; }, GroupErrc::kInvalidCommit},
      {"leaf signature", [](UpdatePath& p) { p.leaf_node.signature[0] ^= 1; }, GroupErrc::kInvalidLeaf},
      {"node missing", [](UpdatePath& p) { p.nodes.pop_back(); }, GroupErrc::kInvalidCommit},
      {"leaf source", [](UpdatePath& p) { p.leaf_node.leaf_node_source = LeafNodeSource::kUpdate; },
       GroupErrc::kInvalidLeaf},
  };
  for (const auto& c : cases) {
    UpdatePath bad = *path;
    c.mutate(bad);
    GroupTree t = g.tree;
    auto r = merge_path(t, 0, bad, kGroupId);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
  }
  // The right path in the wrong group fails its leaf signature.
  GroupTree t = g.tree;
  EXPECT_FALSE(merge_path(t, 0, *path, Bytes(16, 1)).ok());

  // A ciphertext meant for one member does not open with another's key.
  GroupTree merged = g.tree;
  ASSERT_TRUE(merge_path(merged, 0, *path, kGroupId).ok());
  auto wrong = decrypt_path(merged, 0, 1, *path, g.members[2].keys, g.context(merged), {});
  EXPECT_EQ(wrong.error().code, GroupErrc::kDecrypt);
  // Another group context (another epoch) does not decrypt either.
  GroupContext other;
  other.group_id = kGroupId;
  other.epoch = 2;
  other.tree_hash = merged.tree_hash();
  auto ctx2 = decrypt_path(merged, 0, 1, *path, g.members[1].keys, *encode_all(other), {});
  EXPECT_EQ(ctx2.error().code, GroupErrc::kDecrypt);
}

}  // namespace treekem_test
}  // namespace talvir::mls::protocol
