/*
 * Decodes hex vectors from JSON files and short hand-built byte strings, then checks that accepted
 * input encodes back to the same bytes and that refused input is turned away, mostly with a given
 * error code. A table pairs JSON field names with type-erased decode-and-encode functions, so one
 * loop covers structures of different C++ types. Other tests build values by hand for shapes such
 * as a blank node at the end of a tree. The last test verifies signatures over the to-be-signed
 * encodings, which a round trip does not touch.
 */
#include "mls/protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/protocol/labeled.h"
#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace messages_test {

using testing::hex;
using testing::unhex;

// Stops at the decoder's error, so a caller sees why the input was refused; otherwise it returns
// the new encoding for comparison with the input.
template <class T>
CodecResult<Bytes> round_trip(ByteView in) {
  TALVIR_TRY(v, decode_all<T>(in));
  return encode_all(v);
}

// Bare structures such as Commit have no version and wire format in front, so decode_mls_message
// cannot read them and their wire_format stays empty.
struct Field {
  const char* name;
  std::function<CodecResult<Bytes>(ByteView)> round_trip;
  std::optional<WireFormat> wire_format;  // for MLSMessage fields
};

// Each name must match a key in messages.json, because the round-trip test asserts that the key is
// present before it reads the value.
const std::vector<Field>& fields() {
  static const std::vector<Field> f = {
      {"mls_welcome", round_trip<MlsMessage>, WireFormat::kWelcome},
      {"mls_group_info", round_trip<MlsMessage>, WireFormat::kGroupInfo},
      {"mls_key_package", round_trip<MlsMessage>, WireFormat::kKeyPackage},
      {"ratchet_tree", round_trip<RatchetTree>, std::nullopt},
      {"group_secrets", round_trip<GroupSecrets>, std::nullopt},
      {"add_proposal", round_trip<Add>, std::nullopt},
      {"update_proposal", round_trip<Update>, std::nullopt},
      {"remove_proposal", round_trip<Remove>, std::nullopt},
      {"pre_shared_key_proposal", round_trip<PreSharedKey>, std::nullopt},
      {"re_init_proposal", round_trip<ReInit>, std::nullopt},
      {"external_init_proposal", round_trip<ExternalInit>, std::nullopt},
      {"group_context_extensions_proposal", round_trip<GroupContextExtensions>, std::nullopt},
      {"commit", round_trip<Commit>, std::nullopt},
      {"public_message_application", round_trip<MlsMessage>, WireFormat::kPublicMessage},
      {"public_message_proposal", round_trip<MlsMessage>, WireFormat::kPublicMessage},
      {"public_message_commit", round_trip<MlsMessage>, WireFormat::kPublicMessage},
      {"private_message", round_trip<MlsMessage>, WireFormat::kPrivateMessage},
  };
  return f;
}

TEST(Messages, EveryVectorStructureRoundTrips) {
  TALVIR_LOAD_MLS_VECTORS(cases, "messages.json");
  ASSERT_FALSE(cases.empty());
  size_t checked = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const auto& f : fields()) {
      SCOPED_TRACE(::testing::Message() << "case " << i << " " << f.name);
      ASSERT_TRUE(cases[i].contains(f.name));
      Bytes in = unhex(cases[i][f.name]);
      auto out = f.round_trip(in);
      ASSERT_TRUE(out.ok()) << out.error().message();
      // Comparing hex text instead of raw bytes makes a mismatch readable in the test log.
      EXPECT_EQ(hex(*out), hex(in));
      if (f.wire_format) {
        // Equal bytes alone do not show which alternative of the variant was chosen, so the
        // decoded wire format is compared with the one the field name implies.
        auto m = decode_mls_message(in);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->wire_format(), *f.wire_format);
      }
      ++checked;
    }
  }
  // A field passed over without a failure would leave this count short.
  EXPECT_EQ(checked, cases.size() * fields().size());
}

TEST(Messages, EveryTruncationOfAVectorMessageIsRefused) {
  TALVIR_LOAD_MLS_VECTORS(cases, "messages.json");
  for (const char* name :
       {"mls_welcome", "mls_key_package", "public_message_commit", "private_message", "mls_group_info"}) {
    Bytes in = unhex(cases[0][name]);
    // Starts at 0, so the empty buffer is tried too, and stops one byte short of the whole
    // message.
    for (size_t n = 0; n < in.size(); ++n) {
      auto m = decode_mls_message(ByteView(in).first(n));
      ASSERT_FALSE(m.ok()) << name << " prefix " << n;
    }
    // One extra zero byte after a complete message must be reported as trailing data, not ignored.
    Bytes longer = in;
    longer.push_back(0);
    auto m = decode_mls_message(longer);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().code, CodecErrc::kTrailingBytes);
  }
}

TEST(Messages, HardMaximumAppliesInsideMessages) {
  TALVIR_LOAD_MLS_VECTORS(cases, "messages.json");
  Bytes in = unhex(cases[0]["private_message"]);
  auto m = decode_mls_message(in);
  ASSERT_TRUE(m.ok());
  // The limit applies to a single vector, not to the message: a cap equal to the ciphertext length
  // passes although the message is longer, and one byte less fails.
  const size_t ct = std::get<PrivateMessage>(m->message).ciphertext.size();
  EXPECT_TRUE(decode_mls_message(in, ct).ok());
  auto capped = decode_mls_message(in, ct - 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().code, CodecErrc::kTooLarge);
}

TEST(Messages, RefusesBadTagsAndVersions) {
  struct Case {
    const char* hex;
    CodecErrc code;
  };
  // Each string starts with a two-byte version and a two-byte wire format. In the sender case
  // these are followed by 00 for an empty group id, eight zero bytes of epoch and then 05 as the
  // sender type. The last case has sender type 01, a four-byte leaf index and an empty
  // authenticated_data before the content type 04.
  const Case cases[] = {
      {"00020001", CodecErrc::kUnsupported},  // protocol version 2
      {"00010006", CodecErrc::kUnsupported},  // unknown wire format
      {"00010000", CodecErrc::kUnsupported},  // reserved wire format
      // Public message with sender type 5.
      {"0001000100000000000000000005", CodecErrc::kInvalidValue},
      // Public message from member 0 with content type 4.
      {"00010001000000000000000000010000000000"
       "04",
       CodecErrc::kInvalidValue},
  };
  for (const auto& c : cases) {
    Bytes in = unhex(std::string(c.hex));
    auto m = decode_mls_message(in);
    ASSERT_FALSE(m.ok()) << c.hex;
    EXPECT_EQ(m.error().code, c.code) << c.hex << ": " << m.error().message();
  }
  // A proposal of an unknown type cannot be skipped.
  Bytes unknown_proposal = unhex(std::string("0008"));
  // Type 8 is one past kGroupContextExtensions, the highest proposal type known here.
  EXPECT_EQ(decode_all<Proposal>(unknown_proposal).error().code, CodecErrc::kUnsupported);
  // Optional presence byte 2 in a commit path.
  Bytes bad_optional = unhex(std::string("0002"));
  // The 00 is an empty proposal list, so the 02 lands on the presence byte of the path, where only
  // 0 and 1 are valid.
  EXPECT_EQ(decode_all<Commit>(bad_optional).error().code, CodecErrc::kInvalidValue);
}

TEST(Messages, RatchetTreeShapeIsChecked) {
  ParentNode parent{Bytes{1, 2}, {}, {}};
  RatchetTree bad_position;
  bad_position.nodes.push_back(Node{parent});  // a parent at a leaf position
  // Encoding does not check the shape of the tree, which lets the test produce bytes that the
  // decoder has to refuse.
  Bytes enc = encode_all(bad_position).value();
  EXPECT_FALSE(decode_all<RatchetTree>(enc).ok());

  RatchetTree trailing_blank;
  trailing_blank.nodes.push_back(Node{LeafNode{}});
  trailing_blank.nodes.push_back(std::nullopt);
  enc = encode_all(trailing_blank).value();
  EXPECT_FALSE(decode_all<RatchetTree>(enc).ok());
  // Dropping the blank makes the same tree decode, which shows that the blank caused the refusal
  // and not the default-constructed leaf.
  trailing_blank.nodes.pop_back();
  enc = encode_all(trailing_blank).value();
  auto back = decode_all<RatchetTree>(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, trailing_blank);
}

TEST(Messages, EpochIsReadFromEpochCarryingMessages) {
  TALVIR_LOAD_MLS_VECTORS(cases, "messages.json");
  auto pm = decode_mls_message(unhex(cases[0]["private_message"]));
  ASSERT_TRUE(pm.ok());
  EXPECT_EQ(pm->epoch(), std::get<PrivateMessage>(pm->message).epoch);
  auto kp = decode_mls_message(unhex(cases[0]["mls_key_package"]));
  ASSERT_TRUE(kp.ok());
  // A key package belongs to no epoch yet, and a welcome holds its group info only in encrypted
  // form, so neither can report one.
  EXPECT_EQ(kp->epoch(), std::nullopt);
  auto wl = decode_mls_message(unhex(cases[0]["mls_welcome"]));
  ASSERT_TRUE(wl.ok());
  EXPECT_EQ(wl->epoch(), std::nullopt);
}

TEST(Messages, GroupSecretsEncodeIntoSecretBytes) {
  GroupSecrets g;
  g.joiner_secret = SecretBytes{1, 2, 3};
  g.path_secret = PathSecret{SecretBytes{4, 5}};
  auto enc = encode_secret(g);
  ASSERT_TRUE(enc.ok());
  // By parts: length 3 and the joiner secret, presence byte 1, length 2 and the path secret, then
  // length 0 for the empty PSK list.
  EXPECT_EQ(hex(enc->view()),
            "03010203"
            "01"
            "020405"
            "00");
  auto back = decode_all<GroupSecrets>(enc->view());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, g);
}

TEST(Messages, OnlySuiteOneIsAccepted) {
  EXPECT_TRUE(check_cipher_suite(1).ok());
  for (uint16_t s : {0, 2, 3, 7, 0xffff}) {
    auto r = check_cipher_suite(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, CodecErrc::kUnsupported);
  }
}

// The to-be-signed encodings, checked against signatures made elsewhere.
TEST(Messages, KeyPackageAndLeafSignaturesVerifyOverTheirTbs) {
  TALVIR_LOAD_MLS_VECTORS(welcome, "welcome.json");
  for (const auto& c : welcome) {
    auto m = decode_mls_message(unhex(c["key_package"]));
    ASSERT_TRUE(m.ok());
    const auto& kp = std::get<KeyPackage>(m->message);
    Writer tbs;
    kp.encode_tbs(tbs);
    EXPECT_TRUE(verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", tbs.bytes(), kp.signature));
    Writer leaf_tbs;
    // The group id and index are placeholders, as a key package leaf does not sign them.
    kp.leaf_node.encode_tbs(leaf_tbs, {}, 0);
    EXPECT_TRUE(verify_with_label(kp.leaf_node.signature_key, "LeafNodeTBS", leaf_tbs.bytes(), kp.leaf_node.signature));
    // Flipping one bit must break the signature, so the check above cannot pass for arbitrary
    // bytes.
    Bytes changed = tbs.bytes();
    changed.back() ^= 1;
    EXPECT_FALSE(verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", changed, kp.signature));
  }

  TALVIR_LOAD_MLS_VECTORS(trees, "tree-validation.json");
  size_t leaves = 0;
  for (const auto& c : trees) {
    Bytes tree_bytes = unhex(c["tree"]);
    auto tree = decode_all<RatchetTree>(tree_bytes);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    EXPECT_EQ(hex(encode_all(*tree).value()), hex(tree_bytes));
    Bytes group_id = unhex(c["group_id"]);
    // Leaves sit at even positions, so node 6 is leaf 3; blank ones have no signature to check.
    for (size_t i = 0; i < tree->nodes.size(); i += 2) {
      if (!tree->nodes[i]) continue;
      const auto& leaf = std::get<LeafNode>(tree->nodes[i]->value);
      Writer w;
      leaf.encode_tbs(w, group_id, static_cast<uint32_t>(i / 2));
      EXPECT_TRUE(verify_with_label(leaf.signature_key, "LeafNodeTBS", w.bytes(), leaf.signature)) << "leaf " << i / 2;
      ++leaves;
    }
  }
  // Guards against passing without having verified a single leaf.
  EXPECT_GT(leaves, 0u);
}

}  // namespace messages_test
}  // namespace talvir::mls::protocol
