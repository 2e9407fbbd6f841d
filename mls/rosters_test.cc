/*
 * Checks the roster functions from building slots through retention to the byte format. Expected
 * encodings and malformed inputs are spelled out in hex, so a change of layout fails here even if
 * encoder and decoder change together. Refusals are compared by their full error text, which ties
 * the tests to the wording of the codec's messages.
 */
#include "mls/rosters.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/test_ids.h"

namespace talvir::mls {
namespace rosters_test {
using test_ids::pid;

// Builds a member with just the fields that roster_slots reads; the type defaults to basic so that
// a test names it only when it matters.
protocol::Member member(protocol::LeafIndex leaf, Bytes identity,
                        protocol::CredentialType type = protocol::CredentialType::kBasic) {
  protocol::Member m;
  m.leaf = leaf;
  m.credential.credential_type = type;
  m.credential.identity = std::move(identity);
  return m;
}

TEST(EpochRosters, SlotsFollowTheLeaves) {
  // Three members, the middle one removed: leaves 0 and 2 remain.
  const std::vector<protocol::Member> members = {member(0, pid(1).to_vec()), member(2, pid(3).to_vec())};
  // Leaf 1 has no member, yet it must hold an empty slot: closing the gap would move pid(3) from
  // leaf 2 to leaf 1.
  EXPECT_EQ(roster_slots(members), (RosterSlots{pid(1), std::nullopt, pid(3)}));
  auto encoded = encode_rosters(EpochRosters{{5, roster_slots(members)}});
  ASSERT_TRUE(encoded.ok());
  // The bytes are magic, count 1, epoch 5, slot count 3, then the slots: 4 + 2 + 8 + 2 + 17 + 1 +
  // 17 = 51 bytes.
  EXPECT_EQ(hex_encode(*encoded),
            "4552303100010000000000000005"
            "0003"
            "01" +
                pid(1).to_hex() +
                "00"
                "01" +
                pid(3).to_hex());

  // Only a basic credential of exactly 16 bytes names a participant.
  const std::vector<protocol::Member> odd = {member(0, Bytes(15, 1)), member(1, Bytes(17, 1)),
                                             member(2, pid(4).to_vec(), protocol::CredentialType::kX509),
                                             member(3, pid(5).to_vec())};
  // Leaves 0 to 2 fail on a short identity, a long identity and a non-basic type in turn. Leaf 3
  // shows that rejected members still take up their positions.
  EXPECT_EQ(roster_slots(odd), (RosterSlots{std::nullopt, std::nullopt, std::nullopt, pid(5)}));
  EXPECT_TRUE(roster_slots({}).empty());
}

TEST(EpochRosters, RetentionKeepsFourEpochs) {
  struct Case {
    std::vector<uint64_t> saved;  // epochs saved in turn
    std::vector<uint64_t> kept;
  };
  // Saving 7 gives bound 4, so {3, 4, 5, 6, 7} loses 3 and {1, 7} loses 1: the window is measured
  // in epoch numbers, not in how many lists are held.
  const Case cases[] = {
      {{0, 1}, {0, 1}}, {{0, 1, 2, 3}, {0, 1, 2, 3}}, {{3, 4, 5, 6, 7}, {4, 5, 6, 7}}, {{1, 7}, {7}},
      {{7, 5}, {5, 7}},  // a save at an older epoch keeps the newer ones above its bound
  };
  for (const auto& c : cases) {
    EpochRosters r;
    // The retention rule looks at keys alone, so one slot derived from the epoch is enough content
    // here.
    for (uint64_t e : c.saved) put_epoch_roster(r, e, RosterSlots{pid(static_cast<uint8_t>(e))});
    std::vector<uint64_t> kept;
    for (const auto& [e, slots] : r) kept.push_back(e);
    EXPECT_EQ(kept, c.kept);
  }
  EpochRosters r;
  put_epoch_roster(r, 2, RosterSlots{pid(1)});
  put_epoch_roster(r, 2, RosterSlots{pid(2)});
  EXPECT_EQ(r.at(2), RosterSlots{pid(2)}) << "a second save of an epoch replaces its list";
}

TEST(EpochRosters, DecodeTable) {
  const std::string p = pid(9).to_hex();
  const std::string head = "45523031";  // "ER01"
  const std::string e1 = "0000000000000001";
  struct Case {
    const char* what;
    std::string hex;
    std::string refusal;  // empty: decodes
    // The default lets refusal rows leave this out, since the count is compared only for inputs
    // that decode.
    size_t epochs = 0;
  };
  // Each malformed row stops at a different check. The five-epoch row ends right after its count,
  // so it shows that the limit is tested before any epoch is read; otherwise it would report
  // truncation. The cut id keeps 30 hex digits, 15 of the 16 bytes. The duplicate row gives its
  // second list different content, so it must be refused rather than merged or replaced.
  const Case cases[] = {
      {"empty map", head + "0000", "", 0},
      {"one extra byte", head + "000000", "trailing bytes"},
      {"fewer than four bytes", "455230", "truncated"},
      {"other magic",
       "45523032"
       "0000",
       "unknown version"},
      {"no count", head + "00", "truncated"},
      {"five epochs", head + "0005", "epoch window exceeds retention"},
      {"epoch number cut",
       head + "0001"
              "00000000",
       "truncated"},
      {"slot count cut", head + "0001" + e1 + "00", "truncated"},
      {"slot missing", head + "0001" + e1 + "0001", "truncated"},
      {"id cut",
       head + "0001" + e1 +
           "0001"
           "01" +
           p.substr(0, 30),
       "truncated"},
      {"bad marker",
       head + "0001" + e1 +
           "0001"
           "02",
       "invalid slot marker"},
      {"two slots",
       head + "0001" + e1 +
           "0002"
           "00"
           "01" +
           p,
       "", 1},
      {"descending epochs",
       head +
           "0002"
           "0000000000000007"
           "0000" +
           e1 + "0000",
       "", 2},
      {"duplicate epoch",
       head + "0002" + e1 + "0000" + e1 +
           "0001"
           "00",
       "duplicate epoch"},
      {"four epochs",
       head + "0004" + e1 +
           "0000"
           "0000000000000002"
           "0000"
           "0000000000000003"
           "0000"
           "0000000000000004"
           "0000",
       "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hex result is dereferenced unchecked, so every row must hold valid hex with an even
    // number of digits.
    auto r = decode_rosters(*hex_decode(c.hex));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << mls_error_debug(r.error());
      EXPECT_EQ(r->size(), c.epochs);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), MlsError::provider("epoch roster codec: " + c.refusal));
    }
  }
}

TEST(EpochRosters, EncodeDecodeRoundTripAndLimits) {
  // Covers a trailing empty slot, an epoch with no slots and a leading empty slot; equality fails
  // if any of these is trimmed.
  EpochRosters r{{4, {pid(1), std::nullopt}}, {5, {}}, {6, {std::nullopt, pid(2), pid(3)}}};
  auto bytes = encode_rosters(r);
  ASSERT_TRUE(bytes.ok());
  auto back = decode_rosters(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);

  // Parentheses select the size constructor, giving 65536 empty slots, one more than a u16 count
  // can hold.
  EpochRosters wide{{1, RosterSlots(65'536)}};
  auto too_wide = encode_rosters(wide);
  ASSERT_FALSE(too_wide.ok());
  EXPECT_EQ(too_wide.error().text, "epoch roster codec: too many roster slots");
  // Dropping one slot leaves 65535, the largest count allowed, so the limit itself is inclusive.
  wide[1].pop_back();
  EXPECT_TRUE(encode_rosters(wide).ok());
}

}  // namespace rosters_test
}  // namespace talvir::mls
