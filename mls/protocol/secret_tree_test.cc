#include "mls/protocol/secret_tree.h"

#include <gtest/gtest.h>

#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace secret_tree_test {
using testing::hex;
using testing::unhex;

TEST(SecretTree, InteropVectors) {
  TALVIR_LOAD_MLS_VECTORS(cases, "secret-tree.json");
  ASSERT_FALSE(cases.empty());
  int keys_checked = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(c.at("cipher_suite").get<int>(), 1);
    const auto& sd = c.at("sender_data");
    auto sdk = sender_data_key_nonce(unhex(sd.at("sender_data_secret")), unhex(sd.at("ciphertext")));
    ASSERT_TRUE(sdk.ok());
    EXPECT_EQ(hex(sdk->key), sd.at("key").get<std::string>());
    EXPECT_EQ(hex(sdk->nonce), sd.at("nonce").get<std::string>());

    const auto& leaves = c.at("leaves");
    auto tree = SecretTree::create(unhex(c.at("encryption_secret")), static_cast<uint32_t>(leaves.size()));
    ASSERT_TRUE(tree.ok());
    // Leaves in reverse order, so that both sides of every split are reached
    // after the split has deleted the parent.
    for (size_t i = leaves.size(); i-- > 0;) {
      for (const auto& g : leaves[i]) {
        uint32_t gen = g.at("generation").get<uint32_t>();
        SCOPED_TRACE("leaf " + std::to_string(i) + " generation " + std::to_string(gen));
        auto hs = tree->key_for(static_cast<uint32_t>(i), RatchetType::kHandshake, gen);
        auto app = tree->key_for(static_cast<uint32_t>(i), RatchetType::kApplication, gen);
        ASSERT_TRUE(hs.ok()) << hs.error().message();
        ASSERT_TRUE(app.ok()) << app.error().message();
        EXPECT_EQ(hs->generation, gen);
        EXPECT_EQ(hex(hs->key), g.at("handshake_key").get<std::string>());
        EXPECT_EQ(hex(hs->nonce), g.at("handshake_nonce").get<std::string>());
        EXPECT_EQ(hex(app->key), g.at("application_key").get<std::string>());
        EXPECT_EQ(hex(app->nonce), g.at("application_nonce").get<std::string>());
        ++keys_checked;
      }
    }
  }
  EXPECT_GT(keys_checked, 0);
}

SecretTree make_tree(uint32_t leaves, SecretTreeLimits limits = {}) {
  auto t = SecretTree::create(Bytes(32, 0x42), leaves, limits);
  EXPECT_TRUE(t.ok());
  return std::move(t).value();
}

TEST(SecretTree, SenderAndReceiverAgree) {
  SecretTree sender = make_tree(4), receiver = make_tree(4);
  for (uint32_t g = 0; g < 3; ++g) {
    auto s = sender.next_key(2, RatchetType::kApplication);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->generation, g);
    auto r = receiver.key_for(2, RatchetType::kApplication, g);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->key == s->key);
    EXPECT_TRUE(r->nonce == s->nonce);
  }
  // Ratchets of one leaf and of different leaves are independent.
  auto hs = sender.next_key(2, RatchetType::kHandshake);
  auto other = sender.next_key(3, RatchetType::kApplication);
  ASSERT_TRUE(hs.ok() && other.ok());
  EXPECT_EQ(hs->generation, 0u);
  EXPECT_EQ(other->generation, 0u);
  EXPECT_FALSE(hs->key == other->key);
}

TEST(SecretTree, KeysAreHandedOutOnce) {
  SecretTree t = make_tree(2);
  ASSERT_TRUE(t.key_for(0, RatchetType::kApplication, 0).ok());
  auto again = t.key_for(0, RatchetType::kApplication, 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, MlsCryptoErrc::kGenerationConsumed);
}

// The first `n` keys of leaf 1's ratchet as its sender derives them, and a
// receiving tree that keeps three skipped keys.
struct LateKeys {
  LateKeys(RatchetType type, int n) : type(type) {
    SecretTree sender = make_tree(2, limits());
    for (int i = 0; i < n; ++i) sent.push_back(*sender.next_key(1, type));
  }
  static SecretTreeLimits limits() {
    SecretTreeLimits l;
    l.out_of_order_tolerance = 3;
    return l;
  }
  MlsCryptoResult<RatchetKeyNonce> take(uint32_t g) { return t.key_for(1, type, g); }

  RatchetType type;
  SecretTree t = make_tree(2, limits());
  std::vector<RatchetKeyNonce> sent;
};

TEST(SecretTree, OutOfOrderWithinToleranceOnly) {
  LateKeys keys(RatchetType::kHandshake, 12);
  const auto& sent = keys.sent;

  ASSERT_TRUE(keys.take(10).ok());
  // 7, 8, 9 are within three of the newest (10); 6 and older are gone.
  for (uint32_t g : {9u, 7u, 8u}) {
    auto k = keys.take(g);
    ASSERT_TRUE(k.ok()) << g;
    EXPECT_TRUE(k->key == sent[g].key);
  }
  for (uint32_t g : {6u, 0u, 9u, 10u}) {
    auto k = keys.take(g);
    ASSERT_FALSE(k.ok()) << g;
    EXPECT_EQ(k.error().code, MlsCryptoErrc::kGenerationConsumed);
  }
  auto k11 = keys.take(11);
  ASSERT_TRUE(k11.ok());
  EXPECT_TRUE(k11->key == sent[11].key);
}

// A late key is kept however many later generations are read meanwhile (a
// relay leases an item for its whole lease and serves the sender's later
// ones); only newer skipped keys push it out, the oldest first.
TEST(SecretTree, ASkippedKeyOutlivesLaterGenerationsUntilNewerGapsPushItOut) {
  LateKeys keys(RatchetType::kApplication, 40);
  const auto& sent = keys.sent;
  auto take = [&](uint32_t g) { return keys.take(g); };

  for (uint32_t g = 0; g < 30; ++g) {
    if (g != 2) {
      ASSERT_TRUE(take(g).ok()) << g;
    }
  }
  auto late = take(2);  // 27 generations behind the newest
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->key == sent[2].key);

  // Four gaps where three are kept: the oldest one goes.
  for (uint32_t g : {31u, 33u, 35u, 37u, 38u}) ASSERT_TRUE(take(g).ok()) << g;
  EXPECT_EQ(take(30).error().code, MlsCryptoErrc::kGenerationConsumed);
  for (uint32_t g : {36u, 32u, 34u}) {
    auto k = take(g);
    ASSERT_TRUE(k.ok()) << g;
    EXPECT_TRUE(k->key == sent[g].key);
  }
}

TEST(SecretTree, ForwardDistanceIsBounded) {
  SecretTreeLimits limits;
  limits.max_forward_distance = 10;
  SecretTree t = make_tree(1, limits);
  auto far = t.key_for(0, RatchetType::kApplication, 11);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().code, MlsCryptoErrc::kGenerationTooFar);
  // The refusal leaves the ratchet where it was.
  ASSERT_TRUE(t.key_for(0, RatchetType::kApplication, 10).ok());
  ASSERT_TRUE(t.key_for(0, RatchetType::kApplication, 20).ok());
  // The default limit refuses an attacker-chosen huge generation cheaply.
  SecretTree d = make_tree(1);
  EXPECT_EQ(d.key_for(0, RatchetType::kApplication, 0xffffffffu).error().code, MlsCryptoErrc::kGenerationTooFar);
}

TEST(SecretTree, RefusesBadShapesAndLeaves) {
  EXPECT_EQ(SecretTree::create(Bytes(32, 1), 0).error().code, MlsCryptoErrc::kInvalidInput);
  EXPECT_EQ(SecretTree::create(Bytes(32, 1), 3).error().code, MlsCryptoErrc::kInvalidInput);
  EXPECT_EQ(SecretTree::create(Bytes(16, 1), 4).error().code, MlsCryptoErrc::kInvalidInput);
  SecretTree t = make_tree(4);
  EXPECT_EQ(t.next_key(4, RatchetType::kApplication).error().code, MlsCryptoErrc::kLeafOutOfRange);
  EXPECT_EQ(t.key_for(100, RatchetType::kHandshake, 0).error().code, MlsCryptoErrc::kLeafOutOfRange);
}

// A staged key changes nothing until it is committed, and then the tree is
// exactly where key_for would have left it: for a leaf not yet split off, for
// one already in use, and for a late generation kept in the window.
TEST(SecretTree, StagedKeysSpendNothingUntilCommitted) {
  struct Step {
    uint32_t leaf;
    uint32_t generation;
  };
  const Step steps[] = {{3, 0}, {3, 4}, {3, 2}, {1, 7}, {0, 0}};
  SecretTree staged = make_tree(4), direct = make_tree(4);
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "leaf " << s.leaf << " generation " << s.generation);
    const SecretTree before = staged;
    auto k = staged.stage_key(s.leaf, RatchetType::kApplication, s.generation);
    ASSERT_TRUE(k.ok());
    EXPECT_TRUE(staged == before);
    // Staging again finds the same key: nothing was used up.
    auto again = staged.stage_key(s.leaf, RatchetType::kApplication, s.generation);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->key().key == k->key().key);

    auto want = direct.key_for(s.leaf, RatchetType::kApplication, s.generation);
    ASSERT_TRUE(want.ok());
    EXPECT_TRUE(k->key().key == want->key && k->key().nonce == want->nonce);
    staged.commit(std::move(*k));
    EXPECT_TRUE(staged == direct);
    EXPECT_EQ(staged.stage_key(s.leaf, RatchetType::kApplication, s.generation).error().code,
              MlsCryptoErrc::kGenerationConsumed);
  }
}

}  // namespace secret_tree_test
}  // namespace talvir::mls::protocol
