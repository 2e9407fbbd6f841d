/*
 * Tests the small state blocks of the bridge one by one: pending and born channels, the join code
 * and the single running join, the status cells, the open dialog with its drafts, and the device
 * id held per group. Each test starts from a fresh block and calls its free functions in a
 * sequence where results depend on the calls before, so the steps inside a test can't be
 * rearranged freely.
 */
#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "core/bridge/state/channel_birth.h"
#include "core/bridge/state/dialog.h"
#include "core/bridge/state/join.h"
#include "core/bridge/state/local_device.h"
#include "core/bridge/state/status.h"

namespace talvir::core::state {
namespace state_blocks_test {
using test_ids::gid;
using test_ids::pid;

TEST(ChannelBirth, PendingChannelReadiness) {
  ChannelBirth b;
  const GroupId channel = gid(1), origin = gid(2);
  EXPECT_EQ(pending_channel_ready(b, channel), PendingChannelReady::Unknown);
  add_pending_channel(b, channel, origin);
  EXPECT_EQ(pending_channel_ready(b, channel), PendingChannelReady::NotReady);
  ASSERT_TRUE(store_pending_channel_details(b, channel, "News", std::nullopt));
  // A name alone is not enough; the channel becomes Ready once the second detail is there too.
  EXPECT_EQ(pending_channel_ready(b, channel), PendingChannelReady::NotReady);
  ASSERT_TRUE(store_pending_channel_details(b, channel, "News", "Ann"));
  EXPECT_EQ(pending_channel_ready(b, channel), PendingChannelReady::Ready);
  EXPECT_EQ(pending_channel(b, channel), (PendingChannel{"News", origin, "Ann"}));
  // Replacing the details replaces both.
  ASSERT_TRUE(store_pending_channel_details(b, channel, std::nullopt, "Ann"));
  EXPECT_EQ(pending_channel(b, channel)->channel_name, std::nullopt);
}

TEST(ChannelBirth, DetailsForAnUnknownChannelAreDropped) {
  ChannelBirth b;
  EXPECT_FALSE(store_pending_channel_details(b, gid(1), "x", "y"));
  EXPECT_EQ(pending_channel(b, gid(1)), std::nullopt);
}

TEST(ChannelBirth, DropPendingKeepsOnlyTheGivenIds) {
  ChannelBirth b;
  add_pending_channel(b, gid(1), gid(9));
  add_pending_channel(b, gid(2), gid(9));
  add_pending_channel(b, gid(3), gid(8));
  EXPECT_EQ(pending_channels(b, gid(9)), (std::vector<GroupId>{gid(1), gid(2)}));
  // The list names what to keep, across all origins: gid(3) goes although it belongs to gid(8),
  // and an empty list drops everything.
  drop_pending_channels(b, {gid(2)});
  EXPECT_EQ(pending_channels(b, gid(9)), (std::vector<GroupId>{gid(2)}));
  EXPECT_EQ(pending_channel(b, gid(3)), std::nullopt);
  drop_pending_channels(b, {});
  EXPECT_EQ(pending_channel(b, gid(2)), std::nullopt);
}

TEST(ChannelBirth, ForgetByChannelOrByOrigin) {
  ChannelBirth b;
  channel_birth_insert(b, gid(1), gid(11));
  channel_birth_insert(b, gid(2), gid(12));
  channel_birth_insert(b, gid(3), gid(13));
  // Either half of a pair matches: gid(12) is the second id of its pair and gid(3) the first of
  // another, and both pairs go. The is_channel_birth checks below find the first id of the
  // remaining pair, not the second.
  forget_channel_births(b, gid(12));  // as channel
  forget_channel_births(b, gid(3));   // as origin
  EXPECT_EQ(channel_births(b), (std::vector<std::pair<GroupId, GroupId>>{{gid(1), gid(11)}}));
  EXPECT_TRUE(is_channel_birth(b, gid(1)));
  EXPECT_FALSE(is_channel_birth(b, gid(11)));
}

TEST(ChannelBirth, OriginIsTakenOnce) {
  ChannelBirth b;
  set_channel_origin(b, gid(4));
  // A different id leaves the stored origin alone; the take that follows returns it and empties
  // the cell.
  clear_channel_origin_if(b, gid(5));
  EXPECT_EQ(take_channel_origin(b), gid(4));
  EXPECT_EQ(take_channel_origin(b), std::nullopt);
  set_channel_origin(b, gid(4));
  clear_channel_origin_if(b, gid(4));
  EXPECT_EQ(take_channel_origin(b), std::nullopt);
}

TEST(JoinState, CodeMatchesCaseInsensitivelyAtTheSameLength) {
  JoinState j;
  // With no code set, nothing matches. Later the comparison ignores case but needs equal length,
  // so neither a prefix nor a longer text passes.
  EXPECT_FALSE(join_code_matches(j, "abcd2345"));
  set_join_code(j, "abcd2345");
  EXPECT_EQ(*j.join_code.lock(), "ABCD2345");
  for (std::string_view c : {"abcd2345", "ABCD2345", "aBcD2345"}) EXPECT_TRUE(join_code_matches(j, c)) << c;
  EXPECT_FALSE(join_code_matches(j, "abcd234"));
  EXPECT_FALSE(join_code_matches(j, "abcd23456"));
  EXPECT_FALSE(join_code_matches(j, "abcd2346"));
}

TEST(JoinState, OneJoinAtATime) {
  JoinState j;
  EXPECT_EQ(join_kind(j), JoinKind::Group);
  set_join_kind(j, JoinKind::Channel);
  EXPECT_EQ(join_kind(j), JoinKind::Channel);
  ASSERT_TRUE(begin_join(j));
  EXPECT_TRUE(join_in_progress(j));
  EXPECT_FALSE(begin_join(j));
  end_join(j);
  EXPECT_FALSE(join_in_progress(j));
  EXPECT_TRUE(begin_join(j));
}

// A claim shows the join as running at once; its own attempt takes it over
// exactly once, and no other submit gets in meanwhile.
TEST(JoinState, ClaimIsTakenOverByOneAttempt) {
  JoinState j;
  ASSERT_TRUE(claim_join(j));
  EXPECT_TRUE(join_in_progress(j));
  EXPECT_FALSE(claim_join(j));
  // This succeeds because the join is only claimed, not yet running; the next call finds it
  // running and fails. Releasing a claim has no effect on a running join, which needs end_join.
  EXPECT_TRUE(begin_join(j));
  EXPECT_FALSE(begin_join(j));
  release_join_claim(j);  // taken over: the running attempt keeps it
  EXPECT_TRUE(join_in_progress(j));
  end_join(j);
  ASSERT_TRUE(claim_join(j));
  release_join_claim(j);
  EXPECT_FALSE(join_in_progress(j));
  EXPECT_TRUE(begin_join(j));
}

TEST(Status, EveryErrorButNoneIsReportedFirst) {
  std::vector<LastError> reported;
  // The callback holds the vector by reference, so reported is declared before the Status and
  // outlives it.
  Status s([&](LastError e) { reported.push_back(e); });
  EXPECT_EQ(last_error(s), LastError::None);
  EXPECT_EQ(offline_notice(s), OfflineNotice::None);
  set_last_error(s, LastError::None);
  EXPECT_TRUE(reported.empty());
  set_last_error(s, LastError::InviteNotFound);
  EXPECT_EQ(reported, std::vector<LastError>{LastError::InviteNotFound});
  EXPECT_EQ(last_error(s), LastError::InviteNotFound);
  set_last_error(s, LastError::None);
  // Going back to None clears the cell without a report, so the count stays at one.
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(last_error(s), LastError::None);
  set_offline_notice(s, OfflineNotice::PriorityQueued);
  EXPECT_EQ(offline_notice(s), OfflineNotice::PriorityQueued);
  set_termination_delivery_failed(s, true);
  EXPECT_TRUE(termination_delivery_failed(s));
}

TEST(DialogState, ConditionalClosesNeedTheirMatch) {
  DialogState d;
  set_open_dialog(d, gid(1), 3);
  close_dialog_if(d, gid(2));
  // The slot form needs both group and slot to match, the plain form just the group, so slot 2
  // further down is closed without being named.
  close_dialog_if_slot(d, gid(1), 4);
  EXPECT_EQ(open_dialog(d), (OpenDialog{gid(1), 3}));
  close_dialog_if_slot(d, gid(1), 3);
  EXPECT_EQ(open_dialog(d), std::nullopt);
  set_open_dialog(d, gid(1), 2);
  close_dialog_if(d, gid(1));
  EXPECT_EQ(open_dialog(d), std::nullopt);
}

TEST(DialogState, DraftsPerDialog) {
  DialogState d;
  store_dialog_draft(d, gid(1), 2, "hello");
  store_dialog_draft(d, gid(1), 3, "other");
  store_dialog_draft(d, gid(2), 2, "elsewhere");
  // A draft is keyed by group and slot, so this replaces the first one and leaves the other two
  // alone.
  store_dialog_draft(d, gid(1), 2, "hello again");
  EXPECT_EQ(dialog_draft(d, gid(1), 2), "hello again");
  clear_dialog_draft(d, gid(1), 3);
  EXPECT_EQ(dialog_draft(d, gid(1), 3), std::nullopt);
  drop_dialog_drafts_of(d, gid(1));
  EXPECT_EQ(dialog_drafts(d), (std::vector<DialogDraft>{{gid(2), 2, "elsewhere"}}));
}

TEST(LocalDevice, SetReplaceRemove) {
  LocalDevice d;
  local_device_set(d, gid(1), pid(1));
  // One id is held per group: this replaces pid(1), which is why three calls leave two entries.
  local_device_set(d, gid(1), pid(2));
  local_device_set(d, gid(2), pid(3));
  EXPECT_EQ(local_device_pid(d, gid(1)), pid(2));
  EXPECT_EQ(local_device_entries(d).size(), 2u);
  local_device_remove(d, gid(1));
  EXPECT_EQ(local_device_pid(d, gid(1)), std::nullopt);
  EXPECT_EQ(local_device_pid(d, gid(2)), pid(3));
}

}  // namespace state_blocks_test
}  // namespace talvir::core::state
