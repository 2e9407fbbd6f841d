/*
 * Checks the rendezvous derivations in two ways: against fixed bytes for one code, and by
 * properties such as signatures that fail on another message and values that differ between codes.
 * The fixed vector guards agreement with peers, which a round trip alone would miss, because
 * signer and verifier here build their messages with the same functions and would change together.
 */
#include "core/lifecycle/rendezvous.h"

#include <gtest/gtest.h>

#include <set>

#include "base/hex.h"
#include "base/labels.h"
#include "base/test_ids.h"

namespace talvir::core::lifecycle {
namespace rendezvous_test {

std::string hex(const crypto::Sha256Digest& d) { return hex_encode(ByteView(d.data(), d.size())); }

// Computed apart from this code (SHA-256 and Ed25519 of a general-purpose
// toolkit over the label bytes), so that a changed label or layout fails here
// before it fails against a peer.
TEST(Rendezvous, PinnedVectorForOneCode) {
  const std::string code = "K7QX2M9P";
  const std::string pub = "ff585d2938e7de5d1feed3ae83de91111aec9f471bdddc57c62ceb9e1ff8027d";
  auto pair = derive_rendezvous_mailbox_key(code);
  EXPECT_EQ(hex_encode(pair.private_key), "8d03c6b8c6dba105a29d7f4dae11131e003587709ea4055932435a8524b27f8d");
  EXPECT_EQ(hex_encode(pair.public_key), pub);
  EXPECT_EQ(hex_encode(rendezvous_public_key(code)), pub);

  auto proof = sign_rendezvous_mailbox_proof(code, 1'700'000'000);
  EXPECT_EQ(proof.mailbox, "p_" + pub);
  EXPECT_EQ(proof.stamp, 1'700'000'000u);
  // Ed25519 signatures are deterministic, with no random nonce, so the same code and time give the
  // same 64 bytes and can be compared exactly.
  EXPECT_EQ(hex_encode(proof.signature),
            "a94ec4d03444628ecfd48ba577491ade8ca05d9aa5ee208e0ec9444bc779c01a"
            "2f35ab74358e1c118df2b4002a4b38c58822de470c06ebffa10dd8667812b503");
  auto rev = build_mailbox_revocation(code);
  EXPECT_EQ(rev.mailbox, "p_" + pub);
  EXPECT_EQ(hex_encode(rev.public_key), pub);
  EXPECT_EQ(hex_encode(rev.signature),
            "6f01dbaf3e06bbdba49930a28ceff5de9c11b635f4e91ea4f5bdb3e14739924b"
            "6298484017198051662b66839e5a155a383d41765c2bfc3e9772a95919bc840d");

  auto join = join_participant_digest(code);
  EXPECT_EQ(hex_encode(ByteView(join.data(), 16)), "39f9e85f7f44915a67393d1cd3b502eb");
  std::array<uint8_t, 16> p{};
  // Participant id 00 01 .. 0f: sixteen different bytes, so a reordered or shortened id would
  // change the hint.
  for (uint8_t i = 0; i < 16; ++i) p[i] = i;
  EXPECT_EQ(hex(invite_membership_hint(code, ParticipantId(p))),
            "1f945e29f3ca862b3d83f3d5e2984e3aa19889fd1b36a411f25dd584c947d905");
}

TEST(Rendezvous, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(labels::kRendezvousKeyLabel.size(), 32u);
  EXPECT_EQ(labels::kMembershipHintLabel.size(), 32u);
  EXPECT_EQ(labels::kJoinParticipantLabel.size(), 43u);
  // The explicit length keeps the trailing NUL in the view; built from the pointer alone it would
  // stop at 29 characters.
  EXPECT_EQ(labels::kMailboxProofLabel, std::string_view("TALVIR relay mailbox proof v1\0", 30));
  EXPECT_EQ(labels::kMailboxRevokeLabel, std::string_view("TALVIR relay mailbox revoke v1\0", 31));
}

TEST(Rendezvous, ProofVerifiesOnlyAtItsOwnTime) {
  const uint64_t t = 1'700'000'123;
  auto proof = sign_rendezvous_mailbox_proof("ABCD1234", t);
  ASSERT_EQ(proof.mailbox.size(), kRendezvousMailboxNameSize);
  Bytes at_t = mailbox_proof_message(proof.mailbox, t);
  // Label text, its NUL, the time and the mailbox name: 104 bytes. ASSERT stops the test on a
  // mismatch, so the index below stays in range.
  ASSERT_EQ(at_t.size(), 29u + 1 + 8 + 66);
  EXPECT_EQ(at_t[29], 0);
  EXPECT_TRUE(crypto::ed25519_verify(proof.public_key, at_t, proof.signature));
  // One second later alters just the lowest time byte, 0x7b to 0x7c, and that alone must break the
  // signature.
  EXPECT_FALSE(crypto::ed25519_verify(proof.public_key, mailbox_proof_message(proof.mailbox, t + 1), proof.signature));
  // The revocation is signed under its own context and carries no time.
  auto rev = sign_rendezvous_revocation("ABCD1234");
  Bytes rev_msg = mailbox_revocation_message(rev.mailbox);
  EXPECT_EQ(rev_msg.size(), 30u + 1 + 66);
  EXPECT_TRUE(crypto::ed25519_verify(rev.public_key, rev_msg, rev.signature));
  // Both signatures come from the same code and so the same key; what makes each fail here is the
  // other's message, not the key.
  EXPECT_FALSE(crypto::ed25519_verify(rev.public_key, rev_msg, proof.signature));
  EXPECT_FALSE(crypto::ed25519_verify(proof.public_key, at_t, rev.signature));
}

TEST(Rendezvous, ValuesAreStableAndUnrelatedAcrossCodes) {
  // Codes one character apart.
  const std::vector<std::string> codes = {"ABCD1234", "ABCD1235", "BBCD1234"};
  const ParticipantId member = test_ids::tagged<ParticipantId>(0x61, 1);
  // Sets drop duplicates, so a size equal to the number of codes means that no two codes shared a
  // value.
  std::set<std::string> names, hints, joins;
  for (const auto& c : codes) {
    auto name = rendezvous_mailbox_name(rendezvous_public_key(c));
    EXPECT_EQ(name, rendezvous_mailbox_name(rendezvous_public_key(c)));
    ASSERT_EQ(name.size(), 66u);
    EXPECT_EQ(name.substr(0, 2), "p_");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), std::string::npos) << name;
    names.insert(name);
    hints.insert(hex(invite_membership_hint(c, member)));
    joins.insert(hex(join_participant_digest(c)));
  }
  EXPECT_EQ(names.size(), codes.size());
  EXPECT_EQ(hints.size(), codes.size()) << "hints for one invitation must not match another's";
  EXPECT_EQ(joins.size(), codes.size());
  // Same code, other member: the participant id must count too.
  EXPECT_NE(hex(invite_membership_hint(codes[0], member)),
            hex(invite_membership_hint(codes[0], test_ids::tagged<ParticipantId>(0x61, 2))));
}

}  // namespace rendezvous_test
}  // namespace talvir::core::lifecycle
