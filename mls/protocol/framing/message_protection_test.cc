/*
 * Runs message protection against JSON test vectors and against messages damaged on purpose.
 * Fixture loads the keys and group context of one vector and signs content as leaf 1. Its lookup
 * uses a key derivation written out here, separate from SecretTree, so the vectors check both
 * routes to the same keys. The vector tests open the given messages and then seal and reopen their
 * own; the ProtectionFaults tests start from one good application message and check which error
 * code each change produces.
 */
#include "mls/protocol/framing/message_protection.h"

#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "mls/protocol/labeled.h"
#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace message_protection_test {

using testing::hex;
using testing::unhex;

// Ratchet keys of one leaf of a two-leaf secret tree, derived step by step
// (the tree root is node 1, leaf 0 is its left child, leaf 1 its right).
RatchetKey ratchet_key(ByteView encryption_secret, uint32_t leaf, ContentType type, uint32_t generation) {
  auto expand = [](ByteView s, std::string_view label, ByteView ctx, size_t n) {
    return expand_with_label(s, label, ctx, n).value();
  };
  // With two leaves, each leaf is a direct child of the root, so one "tree" step reaches its
  // secret. Any leaf other than 0 counts as the right child, which is why Fixture::lookup refuses
  // leaves above 1 first.
  SecretBytes leaf_secret = expand(encryption_secret, "tree", as_bytes(leaf == 0 ? "left" : "right"), 32);
  // Proposals and commits share the handshake ratchet, so at the same leaf and generation they get
  // the same key.
  SecretBytes secret = expand(leaf_secret, type == ContentType::kApplication ? "application" : "handshake", {}, 32);
  auto gen_ctx = [](uint32_t g) {
    Writer w;
    w.u32(g);
    return w.bytes();
  };
  // Moves the ratchet secret forward once per generation. For generation 3 the contexts are 0, 1
  // and 2, and key and nonce are then derived with context 3; generation 0 skips the loop.
  for (uint32_t g = 0; g < generation; ++g) secret = expand(secret, "secret", gen_ctx(g), 32);
  // The key is 16 bytes and the nonce 12, the sizes check_ratchet_key accepts for this suite.
  return RatchetKey{generation, expand(secret, "key", gen_ctx(generation), 16),
                    expand(secret, "nonce", gen_ctx(generation), 12)};
}

// Holds the group context and secrets of one vector. The signature key pair belongs to leaf 1, the
// sender the tests expect in the vector messages.
struct Fixture {
  GroupContext context;
  Bytes signature_priv, signature_pub;
  SecretBytes encryption_secret, sender_data_secret, membership_key;

  explicit Fixture(const nlohmann::json& c) {
    context.cipher_suite = c["cipher_suite"].get<uint16_t>();
    context.group_id = unhex(c["group_id"]);
    context.epoch = c["epoch"].get<uint64_t>();
    context.tree_hash = unhex(c["tree_hash"]);
    context.confirmed_transcript_hash = unhex(c["confirmed_transcript_hash"]);
    signature_priv = unhex(c["signature_priv"]);
    signature_pub = unhex(c["signature_pub"]);
    encryption_secret = SecretBytes(unhex(c["encryption_secret"]));
    sender_data_secret = SecretBytes(unhex(c["sender_data_secret"]));
    membership_key = SecretBytes(unhex(c["membership_key"]));
  }

  // The returned function keeps a pointer to this fixture and must not outlive it. It has no
  // memory of earlier calls: asking twice for one generation gives the same key, unlike a
  // SecretTree, which uses it up.
  RatchetKeyLookup lookup() const {
    return [this](uint32_t leaf, ContentType type, uint32_t generation) -> ProtectionResult<RatchetKey> {
      if (leaf > 1) return err(ProtectionError{ProtectionErrc::kKeyUnavailable, "leaf"});
      return ratchet_key(encryption_secret, leaf, type, generation);
    };
  }

  // Sets every field before signing, because the signature covers the wire format, group, epoch,
  // sender and content. A test that changes one of them later holds content whose signature no
  // longer matches.
  AuthenticatedContent signed_content(WireFormat wf, Content content) const {
    AuthenticatedContent a;
    a.wire_format = wf;
    a.content.group_id = context.group_id;
    a.content.epoch = context.epoch;
    a.content.sender = Sender{SenderType::kMember, 1};
    a.content.content = std::move(content);
    a.auth = sign_framed_content(signature_priv, wf, a.content, context).value();
    // Added after signing because the signed bytes leave it out. A filler value is enough: the
    // protection functions carry the confirmation tag along but do not check it.
    if (a.content.content_type() == ContentType::kCommit) a.auth.confirmation_tag = Bytes(32, 0x5a);
    return a;
  }
};

Bytes content_bytes(const Content& c) {
  Writer w;
  encode_content(w, c);
  return w.bytes();
}

// The vectors give application data as raw bytes but proposals and commits in encoded form. For
// the encoded ones, finish refuses bytes left over after the content.
CodecResult<Content> content_from(ContentType type, ByteView raw) {
  if (type == ContentType::kApplication) return Content{ApplicationData{Bytes(raw.begin(), raw.end())}};
  Reader r(raw);
  TALVIR_TRY(c, decode_content(r, type));
  TALVIR_TRY_VOID(r.finish("content"));
  return c;
}

struct Kind {
  const char* name;
  ContentType type;
  // False for application data, which may not travel as a public message.
  bool has_public;
};
const Kind kKinds[] = {
    {"proposal", ContentType::kProposal, true},
    {"commit", ContentType::kCommit, true},
    {"application", ContentType::kApplication, false},
};

TEST(MessageProtection, Vectors) {
  TALVIR_LOAD_MLS_VECTORS(cases, "message-protection.json");
  // Without this, a file with no vectors would skip the loop and the test would pass without
  // checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Fixture f(c);
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(k.name);
      Bytes raw = unhex(c[k.name]);
      auto content = content_from(k.type, raw);
      ASSERT_TRUE(content.ok());
      // Both sides of the later comparisons go through the same encoder, so differences in the hex
      // strings come from the content itself.
      const Bytes expected = content_bytes(*content);

      if (k.has_public) {
        auto msg = decode_mls_message(unhex(c[std::string(k.name) + "_pub"]));
        ASSERT_TRUE(msg.ok());
        // If the vector decoded to another kind of message, std::get would throw and fail the
        // test.
        auto a = unprotect_public(std::get<PublicMessage>(msg->message), f.context, f.membership_key);
        ASSERT_TRUE(a.ok()) << a.error().message();
        EXPECT_TRUE(verify_framed_content(f.signature_pub, *a, f.context).ok());
        EXPECT_EQ(hex(content_bytes(a->content.content)), hex(expected));
        EXPECT_EQ(a->content.sender, (Sender{SenderType::kMember, 1}));

        // Repeats the trip with a message made here, so that sealing is tested as well as opening.
        auto mine = f.signed_content(WireFormat::kPublicMessage, *content);
        auto pub = protect_public(mine, f.context, f.membership_key);
        ASSERT_TRUE(pub.ok()) << pub.error().message();
        auto back = unprotect_public(*pub, f.context, f.membership_key);
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(verify_framed_content(f.signature_pub, *back, f.context).ok());
        // Compares the auth data too, so signature and confirmation tag must come back unchanged
        // along with the content.
        EXPECT_EQ(*back, mine);
      }

      auto msg = decode_mls_message(unhex(c[std::string(k.name) + "_priv"]));
      ASSERT_TRUE(msg.ok());
      const auto& priv = std::get<PrivateMessage>(msg->message);
      // No tree is involved here; the key comes from the derivation at the top of the file.
      auto a = unprotect_private(priv, f.context, f.sender_data_secret, f.lookup());
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_TRUE(verify_framed_content(f.signature_pub, *a, f.context).ok());
      EXPECT_EQ(hex(content_bytes(a->content.content)), hex(expected));
      EXPECT_EQ(a->content.sender, (Sender{SenderType::kMember, 1}));

      auto mine = f.signed_content(WireFormat::kPrivateMessage, *content);
      // Generation 0 uses the first ratchet secret directly, while 3 needs three steps forward.
      // Together with no padding and 17 bytes of it, this makes four runs for each kind of
      // content.
      for (uint32_t generation : {0u, 3u}) {
        for (size_t padding : {size_t{0}, size_t{17}}) {
          RatchetKey key = ratchet_key(f.encryption_secret, 1, k.type, generation);
          auto sealed = protect_private(mine, f.context, f.sender_data_secret, key, ReuseGuard{1, 2, 3, 4}, padding);
          ASSERT_TRUE(sealed.ok()) << sealed.error().message();
          auto sd = decrypt_sender_data(*sealed, f.sender_data_secret);
          ASSERT_TRUE(sd.ok());
          // Leaf, generation and guard must come back exactly as they were sealed, before any
          // ratchet key is involved.
          EXPECT_EQ(*sd, (SenderData{1, generation, ReuseGuard{1, 2, 3, 4}}));
          auto back = unprotect_private(*sealed, f.context, f.sender_data_secret, f.lookup());
          ASSERT_TRUE(back.ok()) << back.error().message();
          EXPECT_TRUE(verify_framed_content(f.signature_pub, *back, f.context).ok());
          // Padding is checked and dropped on opening, so the result equals the original for 17
          // bytes just as for 0.
          EXPECT_EQ(*back, mine);
        }
      }
    }
  }
}

// Sends the same vectors through SecretTree, which remembers used generations. Proposal and commit
// draw on one handshake ratchet, so a receiver shared between the kinds could find a generation
// already spent.
TEST(MessageProtection, VectorsThroughTheSecretTree) {
  TALVIR_LOAD_MLS_VECTORS(cases, "message-protection.json");
  for (const auto& c : cases) {
    Fixture f(c);
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(k.name);
      // Each vector message was made from a fresh tree of its own.
      auto receiver = SecretTree::create(f.encryption_secret, 2).value();
      auto msg = decode_mls_message(unhex(c[std::string(k.name) + "_priv"]));
      ASSERT_TRUE(msg.ok());
      const auto& priv = std::get<PrivateMessage>(msg->message);
      auto a = unprotect_private(priv, f.context, f.sender_data_secret, receiver);
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_TRUE(verify_framed_content(f.signature_pub, *a, f.context).ok());
      // A replay finds its key already used.
      auto again = unprotect_private(priv, f.context, f.sender_data_secret, receiver);
      ASSERT_FALSE(again.ok());
      // The first opening committed its key, so the second fails while staging, before the content
      // is decrypted.
      EXPECT_EQ(again.error().code, ProtectionErrc::kKeyUnavailable);
    }

    // Two messages from one sender, opened out of order by a fresh receiver.
    auto sender = SecretTree::create(f.encryption_secret, 2).value();
    auto fresh = SecretTree::create(f.encryption_secret, 2).value();
    FakeRng rng(3);
    auto content = f.signed_content(WireFormat::kPrivateMessage, ApplicationData{Bytes{1, 2, 3}});
    auto first = protect_private(content, f.context, f.sender_data_secret, sender, rng);
    auto second = protect_private(content, f.context, f.sender_data_secret, sender, rng);
    ASSERT_TRUE(first.ok() && second.ok());
    // The sender's tree starts at generation 0, so its second message carries generation 1.
    EXPECT_EQ(decrypt_sender_data(*second, f.sender_data_secret)->generation, 1u);
    // Opening generation 1 before 0 makes the receiver skip ahead; the next line passes only if
    // the tree kept the skipped key.
    auto b = unprotect_private(*second, f.context, f.sender_data_secret, fresh);
    auto a = unprotect_private(*first, f.context, f.sender_data_secret, fresh);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, content);
    EXPECT_EQ(*b, content);

    // A refused message does not spend a generation.
    GroupContext other_epoch = f.context;
    // The epoch mismatch is found before next_key is called. That is why the third message below
    // has generation 2 and not 3.
    other_epoch.epoch += 1;
    EXPECT_FALSE(protect_private(content, other_epoch, f.sender_data_secret, sender, rng).ok());
    auto third = protect_private(content, f.context, f.sender_data_secret, sender, rng);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(decrypt_sender_data(*third, f.sender_data_secret)->generation, 2u);
    // A sender outside the tree has no ratchet.
    AuthenticatedContent stranger = content;
    // A two-leaf tree has leaves 0 and 1 only. Changing the index also breaks the signature, but
    // protect_private does not check signatures, so the error comes from the tree.
    stranger.content.sender.index = 2;
    auto s = protect_private(stranger, f.context, f.sender_data_secret, sender, rng);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, ProtectionErrc::kKeyUnavailable);
  }
}

// Gives each test its own good message, priv_, with the signed content and ratchet key behind it.
// Tests change copies of these, so an error can be put down to a single change.
class ProtectionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cases = testing::load_mls_vectors("message-protection.json");
    if (!cases) TALVIR_TESTDATA_MISSING("mls/message-protection.json");
    // Fixture has no default constructor and its data is loaded in SetUp, so it is built in place
    // inside an optional.
    f_.emplace((*cases)[0]);
    Bytes raw = unhex((*cases)[0]["application"]);
    app_ = f_->signed_content(WireFormat::kPrivateMessage, ApplicationData{raw});
    // Leaf and content type must fit app_, which was signed as leaf 1. Generation 0 is what the
    // sender data of priv_ then reports.
    key_ = ratchet_key(f_->encryption_secret, 1, ContentType::kApplication, 0);
    auto sealed = protect_private(app_, f_->context, f_->sender_data_secret, key_, rng_);
    // A fatal failure in SetUp keeps the test body from running with an empty priv_.
    ASSERT_TRUE(sealed.ok());
    priv_ = *sealed;
  }
  ProtectionErrc unprotect_code(const PrivateMessage& m) {
    auto r = unprotect_private(m, f_->context, f_->sender_data_secret, f_->lookup());
    EXPECT_FALSE(r.ok());
    // If the message opens after all, the check above has already failed the test. The value
    // returned then is kCrypto, a code no caller here expects, and error() is not called on a
    // success.
    return r.ok() ? ProtectionErrc::kCrypto : r.error().code;
  }
  std::optional<Fixture> f_;
  AuthenticatedContent app_;
  RatchetKey key_;
  PrivateMessage priv_;
  FakeRng rng_{7};
};

TEST_F(ProtectionFaults, TamperedPrivateMessagesAreRefused) {
  PrivateMessage m = priv_;
  m.ciphertext.back() ^= 1;
  // The sample covers the start of the ciphertext only, so this reaches the content.
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kDecrypt);

  m = priv_;
  m.ciphertext[0] ^= 1;  // changes the sender-data key
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kDecrypt);

  m = priv_;
  m.encrypted_sender_data[0] ^= 1;
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kDecrypt);

  m = priv_;
  // Part of the content AAD but not of the sender-data AAD, so the sender data still opens and the
  // content is what fails.
  m.authenticated_data = {1};
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kDecrypt);

  m = priv_;
  // The sender data fails first, so the lookup is not asked for a handshake key.
  m.content_type = ContentType::kProposal;  // bound into both AADs
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kDecrypt);

  m = priv_;
  // The epoch is in both AADs as well, but it is compared before anything is decrypted, hence
  // kWrongEpoch and not kDecrypt.
  m.epoch += 1;
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kWrongEpoch);

  m = priv_;
  m.group_id[0] ^= 1;
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kWrongGroup);

  m = priv_;
  // With no bytes left to sample, the sender-data key differs from the one used for sealing, so
  // the sender data does not open.
  m.ciphertext.clear();
  EXPECT_EQ(unprotect_code(m), ProtectionErrc::kDecrypt);
}

TEST_F(ProtectionFaults, KeyLookupFailuresAndMismatchesAreRefused) {
  // The error of a lookup must reach the caller with its code unchanged.
  auto no_key = [](uint32_t, ContentType, uint32_t) -> ProtectionResult<RatchetKey> {
    return err(ProtectionError{ProtectionErrc::kKeyUnavailable, "generation consumed"});
  };
  auto r = unprotect_private(priv_, f_->context, f_->sender_data_secret, no_key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ProtectionErrc::kKeyUnavailable);

  // The message has generation 0 and this key has generation 1. Its size is right, so the
  // comparison of generations is what refuses it, before decryption is tried.
  RatchetKey other_generation = ratchet_key(f_->encryption_secret, 1, ContentType::kApplication, 1);
  auto wrong_gen = [&](uint32_t, ContentType, uint32_t) -> ProtectionResult<RatchetKey> { return other_generation; };
  r = unprotect_private(priv_, f_->context, f_->sender_data_secret, wrong_gen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ProtectionErrc::kKeyUnavailable);

  // Leaf 0's key for leaf 1's message: the content does not open.
  RatchetKey leaf0 = ratchet_key(f_->encryption_secret, 0, ContentType::kApplication, 0);
  // This key has the right size and the right generation, so nothing before the AEAD can tell that
  // it is wrong.
  auto wrong_leaf = [&](uint32_t, ContentType, uint32_t) -> ProtectionResult<RatchetKey> { return leaf0; };
  r = unprotect_private(priv_, f_->context, f_->sender_data_secret, wrong_leaf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ProtectionErrc::kDecrypt);
}

// The run with tail 0 is the control: it shows that the message sealed by hand is otherwise
// correct, so the refusal with tail 1 comes from that one byte.
TEST_F(ProtectionFaults, NonZeroPaddingIsRefused) {
  // Seal by hand a content whose padding holds one non-zero byte.
  const FramedContent& fc = app_.content;
  Writer pw;
  encode_content(pw, fc.content);
  app_.auth.encode(pw, ContentType::kApplication);
  for (uint8_t tail : {uint8_t{0}, uint8_t{1}}) {
    Bytes plain = pw.bytes();
    // Adds three padding bytes: 0, 0, 0 must be accepted and 0, 0, 1 refused.
    plain.insert(plain.end(), {0, 0, tail});
    Writer aad;
    aad.opaque(fc.group_id);
    aad.u64(fc.epoch);
    // The content type as encoded for application data, in the place where content_aad writes it.
    aad.u8(1);
    aad.opaque(fc.authenticated_data);
    PrivateMessage m = priv_;
    // The ratchet nonce is used as it is, because XOR with the all-zero guard sealed below leaves
    // it unchanged.
    m.ciphertext = crypto::aead_seal(key_.key, key_.nonce, aad.bytes(), plain).value();
    // Re-seal the sender data (guard 0) under the new ciphertext sample.
    ByteView sample = ByteView(m.ciphertext).first(32);
    auto sd_key = expand_with_label(f_->sender_data_secret, "key", sample, 16).value();
    auto sd_nonce = expand_with_label(f_->sender_data_secret, "nonce", sample, 12).value();
    Writer sd;
    // Leaf 1, generation 0, then four zero bytes that are read back as the reuse guard.
    sd.u32(1);
    sd.u32(0);
    sd.u32(0);
    Writer sd_aad;
    sd_aad.opaque(fc.group_id);
    sd_aad.u64(fc.epoch);
    sd_aad.u8(1);
    m.encrypted_sender_data = crypto::aead_seal(sd_key, sd_nonce, sd_aad.bytes(), sd.bytes()).value();
    auto r = unprotect_private(m, f_->context, f_->sender_data_secret, f_->lookup());
    if (tail == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->content, app_.content);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, ProtectionErrc::kPadding);
    }
  }
}

TEST_F(ProtectionFaults, ReuseGuardChangesTheNonce) {
  // The guards differ in their last byte, so the two nonces differ in the fourth byte only. Key,
  // content and AAD are equal, which leaves the nonce as the one cause of different ciphertexts.
  auto a = protect_private(app_, f_->context, f_->sender_data_secret, key_, ReuseGuard{0, 0, 0, 1});
  auto b = protect_private(app_, f_->context, f_->sender_data_secret, key_, ReuseGuard{0, 0, 0, 2});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // Drawn from the injected generator.
  auto sd = decrypt_sender_data(priv_, f_->sender_data_secret);
  ASSERT_TRUE(sd.ok());
  // An all-zero guard would suggest that the overload taking an rng left the array at its initial
  // value.
  EXPECT_NE(sd->reuse_guard, (ReuseGuard{0, 0, 0, 0}));
}

TEST_F(ProtectionFaults, PublicMessageChecks) {
  Fixture& f = *f_;
  Proposal remove{Remove{0}};
  auto signed_pub = f.signed_content(WireFormat::kPublicMessage, remove);
  auto pub = protect_public(signed_pub, f.context, f.membership_key).value();

  PublicMessage bad = pub;
  bad.membership_tag[0] ^= 1;
  EXPECT_EQ(unprotect_public(bad, f.context, f.membership_key).error().code, ProtectionErrc::kMembershipTag);
  bad = pub;
  // An absent tag is reported with the same code as a wrong one.
  bad.membership_tag.clear();
  EXPECT_EQ(unprotect_public(bad, f.context, f.membership_key).error().code, ProtectionErrc::kMembershipTag);
  // The tag also covers the signature.
  bad = pub;
  bad.auth.signature[0] ^= 1;
  EXPECT_EQ(unprotect_public(bad, f.context, f.membership_key).error().code, ProtectionErrc::kMembershipTag);

  // A valid tag does not stand in for the signature.
  AuthenticatedContent forged = signed_pub;
  // verify_framed_content is called directly here, so the membership tag plays no part in the
  // result.
  forged.auth.signature[5] ^= 1;
  EXPECT_EQ(verify_framed_content(f.signature_pub, forged, f.context).error().code, ProtectionErrc::kSignature);
  // The signature binds the group context.
  GroupContext other = f.context;
  // Group and epoch still match, so the change is noticed only because a member's signed bytes
  // include the whole group context.
  other.tree_hash[0] ^= 1;
  EXPECT_EQ(verify_framed_content(f.signature_pub, signed_pub, other).error().code, ProtectionErrc::kSignature);

  // Application data is never sent in the clear.
  auto app_pub = f.signed_content(WireFormat::kPublicMessage, ApplicationData{Bytes{1}});
  // Signing this content works; protect_public is what refuses it.
  EXPECT_EQ(protect_public(app_pub, f.context, f.membership_key).error().code, ProtectionErrc::kWrongSender);
}

// Runs each pairing of sender and content through both opening and protecting, which must agree.
// The messages carry neither signature nor tag: only members need a tag, and signatures are not
// checked by these functions.
TEST_F(ProtectionFaults, NonMemberSendersAreLimitedToTheirContent) {
  Fixture& f = *f_;
  struct Case {
    SenderType sender;
    Content content;
    bool allowed;
  };
  const Case cases[] = {
      {SenderType::kExternal, Proposal{Remove{1}}, true},
      {SenderType::kExternal, Commit{}, false},
      {SenderType::kNewMemberProposal, Proposal{Add{}}, true},
      {SenderType::kNewMemberProposal, Proposal{Remove{0}}, false},
      {SenderType::kNewMemberProposal, Commit{}, false},
      {SenderType::kNewMemberCommit, Commit{}, true},
      {SenderType::kNewMemberCommit, Proposal{Add{}}, false},
  };
  for (const auto& c : cases) {
    PublicMessage m;
    m.content.group_id = f.context.group_id;
    m.content.epoch = f.context.epoch;
    m.content.sender = Sender{c.sender, 0};
    m.content.content = c.content;
    auto r = unprotect_public(m, f.context, f.membership_key);
    // The sender type is printed because the cases have no names to tell a failing one by.
    EXPECT_EQ(r.ok(), c.allowed) << static_cast<int>(c.sender);
    if (!c.allowed) {
      EXPECT_EQ(r.error().code, ProtectionErrc::kWrongSender);
    }
    AuthenticatedContent a{WireFormat::kPublicMessage, m.content, {}};
    EXPECT_EQ(protect_public(a, f.context, f.membership_key).ok(), c.allowed);
  }
}

TEST_F(ProtectionFaults, OnlySuiteOneAndMemberSendersAreProtected) {
  GroupContext suite2 = f_->context;
  // The suite is checked before any key is used, so the same code is expected whether sealing or
  // opening.
  suite2.cipher_suite = 2;
  EXPECT_EQ(protect_private(app_, suite2, f_->sender_data_secret, key_, rng_).error().code,
            ProtectionErrc::kUnsupportedCipherSuite);
  EXPECT_EQ(unprotect_private(priv_, suite2, f_->sender_data_secret, f_->lookup()).error().code,
            ProtectionErrc::kUnsupportedCipherSuite);

  AuthenticatedContent external = app_;
  // The signature no longer fits this sender, but the error is kWrongSender because private
  // messages are limited to members and signatures are not checked here.
  external.content.sender = Sender{SenderType::kExternal, 0};
  EXPECT_EQ(protect_private(external, f_->context, f_->sender_data_secret, key_, rng_).error().code,
            ProtectionErrc::kWrongSender);

  RatchetKey short_key = key_;
  // Eight bytes instead of 16 must be refused as kKeyUnavailable by the size check, before the key
  // reaches the AEAD.
  short_key.key.resize(8);
  EXPECT_EQ(protect_private(app_, f_->context, f_->sender_data_secret, short_key, rng_).error().code,
            ProtectionErrc::kKeyUnavailable);
}

}  // namespace message_protection_test
}  // namespace talvir::mls::protocol
