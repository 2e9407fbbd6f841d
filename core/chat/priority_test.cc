/*
 * Runs the priority message handlers against prepared groups, from choosing recipients to marking
 * a message acknowledged. A test sets the priority, block or dialog state, calls a handler, and
 * then reads back that state and the stored chat rows. The compose, which is the chosen recipients
 * plus the draft, feeds the sending tests; the acknowledgement tests append their rows by hand
 * instead. Slots count from 1 in roster order, and many cases check that a refused call leaves
 * everything as it was.
 */
#include <gtest/gtest.h>

#include "core/chat/handlers.h"
#include "core/chat/priority_frame.h"
#include "core/routing/testing/handler_fixture.h"
#include "core/transfer/handlers.h"

namespace talvir::core {
namespace priority_test {
using namespace handler_testing;
using chat::MessageKind;
using messaging::encode_priority_ack;
using state::EntityKind;
using state::EntityRole;
using state::PriorityState;

// The user is a different participant in each group: pid(1) owns g, pid(6) is the second of three
// in joined, and pid(9) is the second of two in chan. A handler that took the own id from the
// wrong group would fail here.
class PriorityTest : public HandlerTest {
 protected:
  const GroupId g = gid(1), joined = gid(2), chan = gid(3);
  void SetUp() override {
    owned(g, {pid(1), pid(2), pid(3), pid(4)});
    add(joined, EntityKind::Group, EntityRole::Member, {pid(5), pid(6), pid(7)}, pid(6));
    add(chan, EntityKind::ChannelPlusOne, EntityRole::Member, {pid(8), pid(9)}, pid(9), 2);
  }
  std::vector<ParticipantId> chosen(const GroupId& id) {
    return b().priority.with([&](PriorityState& s) { return state::priority_selection(s, id); });
  }
  std::optional<std::string> draft(const GroupId& id) {
    return b().priority.with([&](PriorityState& s) { return state::compose_draft(s, id); });
  }
  // Recipients go in before the text, because a draft without recipients is not kept. Writing to
  // the state directly also allows choices the handlers would refuse, such as pid(9), who is not
  // in g.
  void choose(const GroupId& id, std::vector<ParticipantId> who, std::optional<std::string> text) {
    b().priority.with([&](PriorityState& s) {
      state::add_priority_recipients(s, id, who);
      if (text) state::set_compose_draft(s, id, *text);
    });
  }
  // own is the participant under the restriction and by the one who set it. With for_all no setter
  // is given.
  void block_priority(const GroupId& id, const ParticipantId& own, std::optional<ParticipantId> by, bool for_all) {
    b().blocks.with(
        [&](state::BlockMap& m) { state::apply_block_update(m, id, own, false, true, for_all, by, std::nullopt); });
  }
  // Compares the exact text, so trimmed spaces show up, and counts the rows, so a message stored
  // twice does too.
  size_t priority_rows_to(const GroupId& id, const ParticipantId& own, const ParticipantId& peer,
                          const std::string& text) {
    size_t n = 0;
    for (const auto& r : rows(id, own, peer))
      if (r.kind == MessageKind::Priority && r.sender == own && r.text == text) ++n;
    return n;
  }
};

TEST_F(PriorityTest, TapAllOnlyInAnOwnedGroup) {
  // In joined the user is not the owner, and chan is not a Group; either is enough to refuse.
  for (auto id : {joined, chan}) {
    activate(id);
    tap_priority_all(b());
    EXPECT_TRUE(chosen(id).empty());
  }
  activate(g);
  choose(g, {pid(3)}, std::nullopt);
  tap_priority_all(b());
  // The earlier choice keeps its place and is not added twice; the others follow in roster order,
  // without the owner.
  EXPECT_EQ(chosen(g), (std::vector<ParticipantId>{pid(3), pid(2), pid(4)}));
}

TEST_F(PriorityTest, ToggleRecipientPreconditions) {
  struct Case {
    const char* name;
    std::optional<GroupId> active;
    uint8_t slot;
    std::vector<ParticipantId> after;  // in the active group, or g
  } cases[] = {
      {"slot 0", g, 0, {}},
      {"own slot", g, 1, {}},
      {"beyond the members", g, 5, {}},
      {"no active entity", std::nullopt, 2, {}},
      {"a member", g, 3, {pid(3)}},
      // No role test: a member of a group chooses one by one too.
      {"as a member", joined, 1, {pid(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Toggling depends on what is already chosen, so a leftover pid(3) would be removed instead of
    // added.
    b().priority.with([&](PriorityState& s) { s = {}; });
    activate(c.active);
    toggle_priority_recipient(b(), c.slot);
    // Without an active entity, g is checked to show that the tap did not land in some other
    // group.
    EXPECT_EQ(chosen(c.active.value_or(g)), c.after);
  }
}

TEST_F(PriorityTest, ToggleTwiceClearsTheComposeAndDraftNeedsRecipients) {
  activate(g);
  set_priority_draft(b(), "early");
  // Nobody is chosen yet, so the text is not stored.
  EXPECT_FALSE(draft(g));
  toggle_priority_recipient(b(), 2);
  set_priority_draft(b(), "  ");
  // A blank draft is stored as typed; it is sending that refuses it.
  EXPECT_EQ(draft(g), "  ");
  toggle_priority_recipient(b(), 2);
  EXPECT_TRUE(chosen(g).empty());
  // Removing the last recipient takes the draft along.
  EXPECT_FALSE(draft(g));
  toggle_priority_recipient(b(), 3);
  set_priority_draft(b(), "x");
  cancel_priority_compose(b());
  EXPECT_TRUE(chosen(g).empty());
  EXPECT_FALSE(draft(g));
}

TEST_F(PriorityTest, DraftOverTheBoundIsRefusedWhole) {
  activate(g);
  toggle_priority_recipient(b(), 2);
  // Two-byte letters: the bound counts bytes, not characters.
  std::string at_bound;
  // Each round adds two bytes, so the text meets the bound exactly as long as kDraftMaxBytes is
  // even. With an odd bound the extra letter below would still fit.
  for (size_t i = 0; i < kDraftMaxBytes / 2; ++i) at_bound += "\xd0\x96";
  set_priority_draft(b(), at_bound);
  EXPECT_EQ(draft(g), at_bound);
  set_priority_draft(b(), at_bound + "x");
  // The longer text is not cut to size: the earlier draft stays.
  EXPECT_EQ(draft(g), at_bound);
  set_priority_draft(b(), "short");
  EXPECT_EQ(draft(g), "short");
}

TEST_F(PriorityTest, SendGoesToEveryUnblockedCurrentRecipientUntrimmed) {
  activate(g);
  // pid(9) is not a member; pid(4) blocked the user's priority messages toward them.
  choose(g, {pid(2), pid(9), pid(4), pid(3)}, "  hello  ");
  // The restriction covers messages from the user toward pid(4) alone, so the others are still
  // reached.
  block_priority(g, pid(1), pid(4), false);
  send_priority(b());
  EXPECT_EQ(priority_rows_to(g, pid(1), pid(2), "  hello  "), 1u);
  EXPECT_EQ(priority_rows_to(g, pid(1), pid(3), "  hello  "), 1u);
  EXPECT_TRUE(rows(g, pid(1), pid(4)).empty());
  // Recipients that were skipped leave the choice too. Only those whose message could not be
  // stored would be put back.
  EXPECT_TRUE(chosen(g).empty());
  EXPECT_FALSE(draft(g));
}

// In each case send_priority returns before it clears the compose: the blank text before the
// recipients are worked out, the other two because no deliverable recipient is left.
TEST_F(PriorityTest, SendKeepsTheComposeWhenNothingGoesOut) {
  struct Case {
    const char* name;
    std::vector<ParticipantId> who;
    std::string text;
    bool block_for_all;
  } cases[] = {
      {"blank draft", {pid(2)}, " \t\u3000 ", false},
      {"everyone left", {pid(9)}, "hi", false},
      {"blocked for all", {pid(2), pid(3)}, "hi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b().priority.with([&](PriorityState& s) { s = {}; });
    // A restriction left from an earlier case would hide the reason that the next one is about.
    b().blocks.with([](state::BlockMap& m) { m.clear(); });
    activate(g);
    choose(g, c.who, c.text);
    if (c.block_for_all) block_priority(g, pid(1), std::nullopt, true);
    send_priority(b());
    // pid(9) stays chosen although no longer deliverable; sending does not tidy the choice when
    // nothing goes out.
    EXPECT_EQ(chosen(g), c.who);
    EXPECT_EQ(draft(g), c.text);
    for (auto p : {pid(2), pid(3)}) EXPECT_TRUE(rows(g, pid(1), p).empty());
  }
}

TEST_F(PriorityTest, FilesNotAcceptedKeepTheCompose) {
  activate(g);
  choose(g, {pid(2)}, "  caption ");
  // The path does not exist, so the file is not accepted and the caption must survive with its
  // spaces.
  send_priority_file(b(), "/nonexistent/file.bin", std::nullopt);
  EXPECT_EQ(chosen(g), std::vector<ParticipantId>{pid(2)});
  EXPECT_EQ(draft(g), "  caption ");
}

TEST_F(PriorityTest, AcknowledgeMarksOnlyAReceivedPriorityMessage) {
  // Dialog of the user (pid 1) with slot 2 (pid 2), in stored order.
  append(g, pid(1), pid(2), 100, MessageKind::Priority, "own");
  // Rows keep the order in which they were appended, not that of their transaction ids: 100 stands
  // at index 0, before 7 and 8.
  append(g, pid(2), pid(1), 7, MessageKind::Plain, "plain");
  append(g, pid(2), pid(1), 8, MessageKind::Priority, "urgent");
  open(g, 2);
  struct Case {
    const char* name;
    // Index 3 equals the number of rows and is the first one out of range.
    uint32_t index;
    std::vector<bool> acked;
  } cases[] = {
      {"own message", 0, {false, false, false}},         {"plain message", 1, {false, false, false}},
      {"past the end", 3, {false, false, false}},        {"received priority", 2, {false, false, true}},
      {"already acknowledged", 2, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acknowledge_priority(b(), c.index);
    auto r = rows(g, pid(1), pid(2));
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r[i].acknowledged, c.acked[i]) << i;
  }
  // The second acknowledgement of the same row was not counted again.
  EXPECT_EQ(b().chat->acknowledged_priority_count(chat::DialogKey::of(g, pid(1), pid(2))), 1u);
}

TEST_F(PriorityTest, AcknowledgeNeedsAnOpenDialogWithAnotherMember) {
  append(g, pid(3), pid(1), 8, MessageKind::Priority);
  // No slot, the user's own slot, and one past the four members.
  for (uint8_t slot : {0, 1, 5}) {
    open(g, slot);
    acknowledge_priority(b(), 0);
  }
  state::close_dialog(b().dialog);
  acknowledge_priority(b(), 0);
  EXPECT_FALSE(rows(g, pid(1), pid(3))[0].acknowledged);
  open(g, 3);
  acknowledge_priority(b(), 0);
  // The same row and index work once the right dialog is open, so the refusals above were due to
  // the dialog.
  EXPECT_TRUE(rows(g, pid(1), pid(3))[0].acknowledged);
}

// The fourth argument of append is the transaction id that a frame refers to. The cases run in
// order: id 11 is accepted once and refused when it comes again.
TEST_F(PriorityTest, IncomingAcknowledgementMarksOnlyAnOwnWaitingMessage) {
  append(g, pid(1), pid(2), 11, MessageKind::Priority);       // own, waiting
  append(g, pid(1), pid(3), 12, MessageKind::Plain);          // own, not priority
  append(g, pid(2), pid(1), 13, MessageKind::Priority);       // the peer's own message
  append(joined, pid(6), pid(5), 14, MessageKind::Priority);  // own, in another group
  struct Case {
    const char* name;
    GroupId inbox;
    Bytes frame;
    bool accepted;
  } cases[] = {
      {"another group than the inbox", joined, encode_priority_ack({g, 11}), false},
      {"txn of another group's message", g, encode_priority_ack({g, 14}), false},
      {"plain message", g, encode_priority_ack({g, 12}), false},
      {"a message the peer sent", g, encode_priority_ack({g, 13}), false},
      {"unknown txn", g, encode_priority_ack({g, 99}), false},
      {"malformed", g, Bytes(24, 7), false},
      {"own waiting message", g, encode_priority_ack({g, 11}), true},
      {"already acknowledged", g, encode_priority_ack({g, 11}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept_priority_ack(b(), c.inbox, c.frame), c.accepted);
  }
  EXPECT_TRUE(rows(g, pid(1), pid(2))[0].acknowledged);
  EXPECT_FALSE(rows(g, pid(1), pid(2))[1].acknowledged);
  EXPECT_FALSE(rows(joined, pid(5), pid(6))[0].acknowledged);
}

TEST_F(PriorityTest, IncomingAcknowledgementNeedsTheOwnParticipant) {
  const GroupId stranger = gid(9);
  add(stranger, EntityKind::Group, EntityRole::Member, {pid(20), pid(21)}, std::nullopt);
  // The row matches the frame, so the refusal comes from the unknown own participant: without it
  // no row can be told to be the user's own.
  append(stranger, pid(21), pid(20), 1, MessageKind::Priority);
  EXPECT_FALSE(accept_priority_ack(b(), stranger, encode_priority_ack({stranger, 1})));
}

TEST_F(PriorityTest, ChannelPrioritySendsTheTrimmedTextAndDropsTheDraft) {
  open(g, 2);
  state::store_dialog_draft(b().dialog, g, 2, "draft");
  // g is a Group, not a ChannelPlusOne, so nothing is stored and the draft stays.
  send_channel_priority(b(), " in a group ");
  EXPECT_TRUE(rows(g, pid(1), pid(2)).empty());
  EXPECT_EQ(state::dialog_draft(b().dialog, g, 2), "draft");

  open(chan, 1);
  state::store_dialog_draft(b().dialog, chan, 1, "draft");
  send_channel_priority(b(), "   ");
  EXPECT_TRUE(rows(chan, pid(9), pid(8)).empty());
  // The no-break space and the newline are trimmed as well. The priority_test for groups expects
  // untrimmed text; here the row holds just "ping".
  send_channel_priority(b(), "\u00a0 ping \n");
  EXPECT_EQ(priority_rows_to(chan, pid(9), pid(8), "ping"), 1u);
  // The draft goes only after the message was stored.
  EXPECT_FALSE(state::dialog_draft(b().dialog, chan, 1));
}

TEST_F(PriorityTest, ChannelPriorityStopsOnItsPreconditions) {
  struct Case {
    const char* name;
    uint8_t slot;
    bool blocked;
  } cases[] = {{"own slot", 2, false}, {"slot 0", 0, false}, {"beyond the members", 3, false}, {"restricted", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b().blocks.with([](state::BlockMap& m) { m.clear(); });
    // A priority restriction on the user, whoever set it and toward whom.
    if (c.blocked) block_priority(chan, pid(9), pid(42), false);
    open(chan, c.slot);
    send_channel_priority(b(), "ping");
    // Looks at the dialog with pid(8), the one other member and so the only valid addressee.
    EXPECT_TRUE(rows(chan, pid(9), pid(8)).empty());
  }
}

}  // namespace priority_test
}  // namespace talvir::core
