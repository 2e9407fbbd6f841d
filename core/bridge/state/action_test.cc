/*
 * Checks the action numbers, the label lookup built on them, and the names and ranges of the small
 * code enums. The expected numbers and strings are written as literals, so a reordered variant or
 * name table shows up as a failure here.
 */
#include "core/bridge/state/action.h"

#include <gtest/gtest.h>

#include <set>

namespace talvir::core {
namespace action_test {

TEST(BridgeAction, NumbersFollowTheVariantOrder) {
  EXPECT_EQ(action_k_of<act::ToggleConsent>, 0);
  EXPECT_EQ(action_k_of<act::SelectLanguage>, 13);
  EXPECT_EQ(action_k_of<act::SetPendingChannelDetails>, 19);
  EXPECT_EQ(action_k_of<act::PollPendingInvites>, 46);
  EXPECT_EQ(action_k_of<act::SendMessage>, 54);
  EXPECT_EQ(action_k_of<act::VoiceCall>, 55);
  EXPECT_EQ(action_k_of<act::CallOverlayAction>, 56);
  EXPECT_EQ(action_k_of<act::MarkDialogRead>, 57);
  EXPECT_EQ(action_k_of<act::SetParticipantBlock>, 70);
  // The payload 9 only shows that the number comes from the held type and not from its contents.
  EXPECT_EQ(action_k(BridgeAction(act::AcknowledgePriority{9})), 68);
}

TEST(BridgeAction, LabelsShareVoiceCallAndShiftAfterIt) {
  struct Row {
    uint8_t k;
    uint8_t label_index;
    std::string_view label;
  };
  // The rows sit on both sides of the shift: up to 55 the indexes agree, 56 falls back to 55, and
  // from 57 on the label index is k - 1.
  const Row rows[] = {
      {0, 0, "toggle_consent"},
      {13, 13, "select_language"},
      {54, 54, "send_message"},
      {55, 55, "voice_call"},
      {56, 55, "voice_call"},
      {57, 56, "mark_dialog_read"},
      {63, 62, "confirm_delete_chat_selection"},
      {70, 69, "set_participant_block"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(action_label_index(r.k), r.label_index) << int(r.k);
    EXPECT_EQ(action_label(r.k), r.label) << int(r.k);
    EXPECT_EQ(action_label_at(r.label_index), r.label);
  }
  EXPECT_EQ(action_name(56), "call_overlay_action");
  EXPECT_EQ(action_label(BridgeAction(act::CallOverlayAction{2})), "voice_call");
  // 71 and 70 are the first values past the end of the actions and of the labels.
  EXPECT_EQ(action_label(71), "");
  EXPECT_EQ(action_label_at(70), "");
}

TEST(BridgeAction, SeventyDistinctLabelsEachTheNameOfItsAction) {
  std::set<std::string_view> labels;
  for (uint8_t i = 0; i < kActionLabelCount; ++i) {
    ASSERT_FALSE(action_label_at(i).empty()) << int(i);
    labels.insert(action_label_at(i));
  }
  // The set drops duplicates, so its size reaches 70 only if no two labels are equal.
  EXPECT_EQ(labels.size(), kActionLabelCount);
  for (uint8_t k = 0; k < kActionCount; ++k) {
    // 56 is left out because its name differs from the label it shares.
    if (k != 56) {
      EXPECT_EQ(action_label(k), action_name(k));
    }
  }
}

TEST(Codes, NamesAndRanges) {
  EXPECT_EQ(entity_list_name(EntityList::Membership), "Membership");
  EXPECT_EQ(lifetime_name(Lifetime::Days30), "Days30");
  EXPECT_EQ(slot_zone_name(SlotZone::Avatar), "Avatar");
  EXPECT_EQ(last_error_name(LastError::InvalidNickname), "InvalidNickname");
  // A code without a name gives an empty string, not a failure.
  EXPECT_EQ(last_error_name(LastError::None), "");
  EXPECT_EQ(offline_notice_name(OfflineNotice::PriorityQueued), "PriorityQueued");
  EXPECT_FALSE(lifetime_from_code(6));
  EXPECT_EQ(lifetime_from_code(5), Lifetime::Unlimited);
  EXPECT_FALSE(entity_list_from_code(3));
  // 2 days * 86,400 seconds = 172,800.
  EXPECT_EQ(lifetime_secs(Lifetime::Days2), 172'800u);
  EXPECT_FALSE(lifetime_secs(Lifetime::Unlimited));
}

}  // namespace action_test
}  // namespace talvir::core
