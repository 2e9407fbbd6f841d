/*
 * Checks the epoch key schedule against published vectors and against its own second routes. The
 * vector test walks each case epoch by epoch and feeds the init secret derived in one epoch into
 * the next, so an early mismatch spreads to the later epochs of that case. The remaining tests pin
 * down how an absent PSK is treated, which inputs the secrets depend on, which sizes are refused
 * and how long the Welcome key and nonce are.
 */
#include "mls/protocol/key_schedule.h"

#include <gtest/gtest.h>

#include "mls/protocol/codec.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace key_schedule_test {
using testing::hex;
using testing::unhex;

TEST(KeySchedule, InteropVectors) {
  TALVIR_LOAD_MLS_VECTORS(cases, "key-schedule.json");
  ASSERT_FALSE(cases.empty());
  int epochs_checked = 0;
  for (const auto& c : cases) {
    // The labeled derivations are written for cipher suite 1, so a vector for another suite stops
    // the test instead of being skipped.
    ASSERT_EQ(c.at("cipher_suite").get<int>(), 1);
    Bytes group_id = unhex(c.at("group_id"));
    Bytes init_secret = unhex(c.at("initial_init_secret"));
    uint64_t epoch = 0;
    for (const auto& e : c.at("epochs")) {
      SCOPED_TRACE("epoch " + std::to_string(epoch));
      GroupContext gc;
      gc.group_id = group_id;
      gc.epoch = epoch;
      gc.tree_hash = unhex(e.at("tree_hash"));
      gc.confirmed_transcript_hash = unhex(e.at("confirmed_transcript_hash"));
      auto gc_bytes = encode_all(gc);
      ASSERT_TRUE(gc_bytes.ok());
      // The derivations below take these bytes as input, so a wrong encoding ends the test here
      // rather than showing up as a list of wrong secrets.
      ASSERT_EQ(hex(*gc_bytes), e.at("group_context").get<std::string>());

      auto s = derive_epoch_secrets(init_secret, unhex(e.at("commit_secret")), unhex(e.at("psk_secret")), *gc_bytes);
      ASSERT_TRUE(s.ok()) << s.error().message();
      // The table refers to the secrets inside s without copying them, and each name doubles as
      // the key of the expected value in the JSON.
      struct {
        const char* name;
        const SecretBytes& got;
      } const fields[] = {
          {"joiner_secret", s->joiner_secret},
          {"welcome_secret", s->welcome_secret},
          {"init_secret", s->init_secret},
          {"sender_data_secret", s->sender_data_secret},
          {"encryption_secret", s->encryption_secret},
          {"exporter_secret", s->exporter_secret},
          {"epoch_authenticator", s->epoch_authenticator},
          {"external_secret", s->external_secret},
          {"confirmation_key", s->confirmation_key},
          {"membership_key", s->membership_key},
          {"resumption_psk", s->resumption_psk},
      };
      for (const auto& f : fields) EXPECT_EQ(hex(f.got), e.at(f.name).get<std::string>()) << f.name;

      auto ext = s->external_key_pair();
      ASSERT_TRUE(ext.ok());
      EXPECT_EQ(hex(ext->public_key), e.at("external_pub").get<std::string>());

      const auto& x = e.at("exporter");
      // The published vectors use the label's hex text itself as the label.
      std::string label = x.at("label").get<std::string>();
      auto exported = s->export_secret(as_bytes(label), unhex(x.at("context")), x.at("length").get<size_t>());
      ASSERT_TRUE(exported.ok());
      EXPECT_EQ(hex(*exported), x.at("secret").get<std::string>());

      // A joiner reaches the same epoch from the joiner secret alone.
      auto joined = epoch_secrets_from_joiner(s->joiner_secret, unhex(e.at("psk_secret")), *gc_bytes);
      ASSERT_TRUE(joined.ok());
      EXPECT_TRUE(joined->epoch_authenticator == s->epoch_authenticator);
      auto welcome = derive_welcome_secret(s->joiner_secret, unhex(e.at("psk_secret")));
      ASSERT_TRUE(welcome.ok());
      EXPECT_TRUE(*welcome == s->welcome_secret);

      Bytes tag = s->make_confirmation_tag(gc.confirmed_transcript_hash);
      EXPECT_TRUE(s->verify_confirmation_tag(gc.confirmed_transcript_hash, tag));
      // A single flipped bit has to be enough to make verification fail.
      tag[0] ^= 1;
      EXPECT_FALSE(s->verify_confirmation_tag(gc.confirmed_transcript_hash, tag));

      // The next epoch starts from this init secret. It is copied out because s ends with the loop
      // body.
      init_secret = Bytes(s->init_secret.begin(), s->init_secret.end());
      ++epoch;
      ++epochs_checked;
    }
  }
  // Without this, a vector file whose cases list no epochs would pass with nothing checked.
  EXPECT_GT(epochs_checked, 0);
}

TEST(KeySchedule, EmptyPskMeansZeroPsk) {
  Bytes init(32, 1), commit(32, 2), gc = to_bytes("context");
  auto a = derive_epoch_secrets(init, commit, {}, gc);
  auto b = derive_epoch_secrets(init, commit, zero_psk_secret(), gc);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->epoch_secret == b->epoch_secret);
  // The group context is bound into the joiner secret and again into the
  // epoch secret; the welcome secret depends on the joiner secret only.
  auto c = derive_epoch_secrets(init, commit, {}, to_bytes("contexT"));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(a->joiner_secret == c->joiner_secret);
  // Keeping the joiner secret and changing only the context isolates the second binding: the
  // welcome secret stays equal while the epoch secret differs.
  auto j = epoch_secrets_from_joiner(a->joiner_secret, {}, to_bytes("contexT"));
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(j->welcome_secret == a->welcome_secret);
  EXPECT_FALSE(j->epoch_secret == a->epoch_secret);
}

TEST(KeySchedule, RefusesSecretsOfTheWrongSize) {
  Bytes good(32, 1), gc = to_bytes("gc");
  // Each call has one bad input: an init secret of 31 bytes, a commit secret of 16, a PSK secret
  // of 33. The empty PSK in the first two is accepted, so it cannot be the cause of the error.
  EXPECT_EQ(derive_epoch_secrets(Bytes(31, 1), good, {}, gc).error().code, MlsCryptoErrc::kInvalidInput);
  EXPECT_EQ(derive_epoch_secrets(good, Bytes(16, 1), {}, gc).error().code, MlsCryptoErrc::kInvalidInput);
  EXPECT_EQ(derive_epoch_secrets(good, good, Bytes(33, 0), gc).error().code, MlsCryptoErrc::kInvalidInput);
}

TEST(KeySchedule, WelcomeKeyAndNonceSizes) {
  auto wk = welcome_key_nonce(Bytes(32, 9));
  ASSERT_TRUE(wk.ok());
  // AES-128-GCM takes a 16-byte key and a 12-byte nonce.
  EXPECT_EQ(wk->key.size(), 16u);
  EXPECT_EQ(wk->nonce.size(), 12u);
}

}  // namespace key_schedule_test
}  // namespace talvir::mls::protocol
