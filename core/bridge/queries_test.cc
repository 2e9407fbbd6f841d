/*
 * Checks the read queries against a bridge that the fixture fills with groups, rosters, nicknames
 * and chat rows. A test registers an entity, gives it a roster with the own participant, makes it
 * active or opens a dialog, and then compares what the queries return. A slot is the one-based
 * position in the roster, so the order of the ids passed to roster() decides the expected slots.
 * The later tests cover the calls that change state: confirming dialog changes and call events,
 * and the online check that opens an overlay.
 */
#include "core/bridge/queries.h"
#include "core/chat/handlers.h"

#include <gtest/gtest.h>

#include "core/bridge/view_records.h"
#include "core/routing/testing/view_fixture.h"
#include "i18n/i18n.h"

namespace talvir::core {
namespace queries_test {

using records::ParticipantDTO;
using state::Screen;
using testing::gid;
using testing::pid;

// The expected labels are English text, so the locale is set to 0 before each test and put back
// afterwards. DialogPeerName switches it, and a later test would otherwise read other labels.
class QueriesTest : public ::testing::Test, public testing::ViewFixture {
 protected:
  void SetUp() override { i18n::set_locale(0); }
  void TearDown() override { i18n::set_locale(0); }

  // Stores the picture under group, participant and revision without looking at the roster, which
  // lets a test store one for somebody who is not a member.
  void avatar(const GroupId& g, const ParticipantId& p, uint64_t rev, Bytes bytes) {
    b->avatars.with([&](state::AvatarMap& m) { state::put_avatar_if_newer(m, g, p, rev, std::move(bytes)); });
  }
  // `self` fills two neighbouring flags of the record, so these tests expect both to be equal in
  // each row. The counts default to zero for rows without messages.
  ParticipantDTO want(uint8_t slot, std::optional<std::string> name, bool occupied, bool self, uint32_t unread = 0,
                      uint32_t unacked = 0, uint32_t acked = 0) {
    return ParticipantDTO{slot, std::move(name), occupied, self, self, unread, unacked, acked};
  }
};

// The owner sees the whole size of the group: with size 5 and three members, slots 4 and 5 come
// back unoccupied and nameless. The own row has no name without a nickname, while slot 2 falls
// back to its numbered label.
TEST_F(QueriesTest, OwnerRowsCoverEverySlot) {
  owned(gid(1), "G", 5);
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  nickname(gid(1), pid(3), "Cyd");
  activate(gid(1));
  auto rows = participants_of_active_entity(core());
  EXPECT_EQ(rows, (std::vector<ParticipantDTO>{
                      want(1, std::nullopt, true, true),
                      want(2, "Participant 2", true, false),
                      want(3, "Cyd", true, false),
                      want(4, std::nullopt, false, false),
                      want(5, std::nullopt, false, false),
                  }));
}

// A member gets rows only for the people in the roster: three here, although the group is
// registered with 5 as well. The own row is found by participant id, so it is slot 2, and slot 1
// carries the creator's label.
TEST_F(QueriesTest, MemberRowsListCurrentMembers) {
  joined(gid(1), std::nullopt, 5);
  roster(gid(1), {pid(5), pid(1), pid(7)}, pid(1));
  activate(gid(1));
  auto rows = participants_of_active_entity(core());
  EXPECT_EQ(rows, (std::vector<ParticipantDTO>{
                      want(1, "Group creator", true, false),
                      want(2, std::nullopt, true, true),
                      want(3, "Participant 3", true, false),
                  }));
  // The own row was nameless above because no nickname was stored, not because it is the own row:
  // once there is one, it shows. Index 1 is slot 2.
  nickname(gid(1), pid(1), "me");
  EXPECT_EQ(participants_of_active_entity(core())[1].display_name, "me");

  // Without a recorded own participant there are no rows.
  joined(gid(2));
  roster(gid(2), {pid(5), pid(1)}, std::nullopt);
  activate(gid(2));
  EXPECT_TRUE(participants_of_active_entity(core()).empty());
}

// In a channel the first slot gets the numbered label, not the creator's. The two direct calls at
// the end pin the same choice by entity kind.
TEST_F(QueriesTest, ChannelSlotOneIsAParticipant) {
  channel(gid(1));
  // The role is changed in place. The temporary that lock() returns dies at the end of this
  // statement, so the registry is free again before the query locks it.
  b->registry.entities.lock()->at(gid(1)).my_role = state::EntityRole::Member;
  roster(gid(1), {pid(4), pid(1)}, pid(1));
  activate(gid(1));
  auto rows = participants_of_active_entity(core());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].display_name, "Participant 1");
  EXPECT_EQ(group_feed_temp_label(state::EntityKind::ChannelPlusOne, 1), "Participant 1");
  EXPECT_EQ(group_feed_temp_label(state::EntityKind::Group, 1), "Group creator");
}

// Two different ways to have no rows: no active entity at all, then an active id that the registry
// does not know.
TEST_F(QueriesTest, NoRowsWithoutARegisteredActiveEntity) {
  EXPECT_TRUE(participants_of_active_entity(core()).empty());
  activate(gid(3));
  EXPECT_TRUE(participants_of_active_entity(core()).empty());
}

// From pid(2) come two unread plain rows, one read row and one priority row, giving 2 unread and
// (1, 0) priority. The priority row is thus left out of the unread count. Row 6, from the user to
// the user, must not show up in any count.
TEST_F(QueriesTest, SlotCounts) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  activate(gid(1));
  restore({row(gid(1), pid(2), pid(1), 1, "a"), row(gid(1), pid(2), pid(1), 2, "b"),
           row(gid(1), pid(2), pid(1), 3, "read", false, true), row(gid(1), pid(2), pid(1), 4, "p", true),
           row(gid(1), pid(3), pid(1), 5, "p3", true, true), row(gid(1), pid(1), pid(1), 6, "note")});
  // The id made of 0x80 and 5 is that of the row numbered 5, from pid(3). Acknowledging it moves
  // the row from the first count to the second, hence (0, 1) for slot 3.
  b->chat->acknowledge_priority(chat::DialogKey::of(gid(1), pid(1), pid(3)), MessageId(testing::id_bytes(0x80, 5)));
  EXPECT_EQ(dialog_unread_of_slot(core(), gid(1), 2), 2u);
  EXPECT_EQ(slot_priority_counts(core(), gid(1), 2), std::pair(1u, 0u));
  EXPECT_EQ(slot_priority_counts(core(), gid(1), 3), std::pair(0u, 1u));
  // No slot, the own slot, the first slot past three members, and the largest value the type
  // holds. The cast to int makes a failure print a number, as a uint8_t would print as a
  // character.
  for (uint8_t slot : {0, 1, 4, 255}) {
    EXPECT_EQ(dialog_unread_of_slot(core(), gid(1), slot), 0u) << int(slot);
    EXPECT_EQ(slot_priority_counts(core(), gid(1), slot), std::pair(0u, 0u)) << int(slot);
  }
  // The rows must carry the same counts as the single-slot queries. Index is slot minus one, so
  // rows[1] is slot 2.
  auto rows = participants_of_active_entity(core());
  EXPECT_EQ(rows[1].unread_count, 2u);
  EXPECT_EQ(rows[1].priority_unacked, 1u);
  EXPECT_EQ(rows[2].priority_acked, 1u);
  EXPECT_EQ(rows[0].unread_count, 0u);
}

// Slot 1 is the user here, so its dialog is the notes. Slot 4 lies past the roster and group 9 is
// not registered; both give none instead of a made-up label.
TEST_F(QueriesTest, DialogPeerName) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  nickname(gid(1), pid(3), "Cyd");
  struct Case {
    std::optional<state::OpenDialog> dialog;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {state::OpenDialog{gid(1), 0}, std::nullopt},
      {state::OpenDialog{gid(1), 1}, "Notes"},
      {state::OpenDialog{gid(1), 2}, "Participant 2"},
      {state::OpenDialog{gid(1), 3}, "Cyd"},
      {state::OpenDialog{gid(1), 4}, std::nullopt},
      {state::OpenDialog{gid(9), 1}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dialog_peer_name(core(), c.dialog), c.want);
  // The label is looked up when the query runs, so a new locale shows at once. Only the difference
  // is checked, which keeps the test independent of the translation.
  i18n::set_locale(3);
  EXPECT_NE(dialog_peer_name(core(), state::OpenDialog{gid(1), 1}), "Notes");
}

// The slot queries go through the active entity and its roster, while stored_avatar_of and
// stored_nickname_of look up a participant directly.
TEST_F(QueriesTest, Avatars) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  activate(gid(1));
  EXPECT_EQ(own_avatar(core()), std::nullopt);
  avatar(gid(1), pid(1), 4, {1, 2});
  avatar(gid(1), pid(3), 7, {9});
  avatar(gid(1), pid(8), 2, {5});  // not a member
  EXPECT_EQ(own_avatar(core()), (Bytes{1, 2}));
  EXPECT_EQ(avatar_bytes_of_active_slot(core(), 3, 7), (Bytes{9}));
  // The revision has to match: 7 is stored, so asking for 6 gives none and not the newer bytes.
  EXPECT_EQ(avatar_bytes_of_active_slot(core(), 3, 6), std::nullopt);
  EXPECT_EQ(avatar_bytes_of_active_slot(core(), 0, 7), std::nullopt);
  EXPECT_EQ(avatar_bytes_of_active_slot(core(), 4, 7), std::nullopt);
  // Each entry is slot and revision. Slot 2 is absent because it has no picture, and pid(8)
  // because it holds no slot, though its picture is stored.
  EXPECT_EQ(avatar_revisions_of_active_entity(core()), (std::vector<records::AvatarRevisionDTO>{{1, 4}, {3, 7}}));
  // The same picture of pid(8) is found here, since this query does not ask for membership.
  EXPECT_EQ(stored_avatar_of(core(), gid(1), pid(8)), (StoredAvatar{pid(8), 2, {5}}));
  nickname(gid(1), pid(2), "Bo");
  EXPECT_EQ(stored_nickname_of(core(), gid(1), pid(2)), (StoredNickname{pid(2), 1, "Bo"}));
  EXPECT_EQ(stored_nickname_of(core(), gid(1), pid(3)), std::nullopt);
  // Pictures stay stored, but without an active entity there is no roster to map them to slots.
  activate(std::nullopt);
  EXPECT_TRUE(avatar_revisions_of_active_entity(core()).empty());
  EXPECT_EQ(own_avatar(core()), std::nullopt);
}

// A 2 KiB picture's reference, the first attachment id of the tests.
chat::AttachmentRef png_attachment(const std::string& filename) {
  chat::AttachmentRef a;
  a.attachment_id = AttachmentId(testing::id_bytes(0xa0, 1));
  a.kind = 1;
  a.size = 2048;
  a.mime = "image/png";
  a.filename = filename;
  return a;
}

// An active group is not enough: before a dialog is opened the page is empty and the snapshot is
// none.
TEST_F(QueriesTest, DialogPageAndSnapshot) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2)}, pid(1));
  activate(gid(1));
  EXPECT_TRUE(dialog_page(core(), 10).empty());
  EXPECT_EQ(open_dialog_snapshot(core()), std::nullopt);

  auto key = chat::DialogKey::of(gid(1), pid(1), pid(2));
  ASSERT_TRUE(b->chat->append(key, pid(1), "mine", 1, chat::MessageKind::Plain, {png_attachment("a.png")}).ok());
  restore({row(gid(1), pid(2), pid(1), 2, "theirs", true)});
  state::set_open_dialog(b->dialog, gid(1), 2);

  // A limit of 0 gives an empty page even though the dialog has two rows.
  EXPECT_TRUE(dialog_page(core(), 0).empty());
  auto page = dialog_page(core(), 10);
  ASSERT_EQ(page.size(), 2u);
  // "theirs" was written ten minutes before "mine": it reads first, though it came in later.
  EXPECT_TRUE(page[1].from_self);
  EXPECT_EQ(page[1].text, "mine");
  ASSERT_EQ(page[1].attachments.size(), 1u);
  // No transfer was started for this attachment, so it gets the unavailable phase and zero parts,
  // while the filename still comes from the row.
  EXPECT_EQ(page[1].attachments[0].phase, kTransferUnavailable);
  EXPECT_EQ(page[1].attachments[0].parts_total, 0u);
  EXPECT_EQ(page[1].attachments[0].filename, "a.png");
  EXPECT_FALSE(page[0].from_self);
  EXPECT_EQ(page[0].text, "theirs");
  EXPECT_TRUE(page[0].is_priority);
  EXPECT_EQ(page[0].status, static_cast<uint8_t>(chat::MessageStatus::Received));
  EXPECT_EQ(dialog_page(core(), 1).size(), 1u);

  auto snap = open_dialog_snapshot(core());
  ASSERT_TRUE(snap);
  // The address carries the pair in low and high order, here pid(1) and pid(2), whoever wrote the
  // messages.
  EXPECT_EQ(snap->address.group_id, gid(1).to_uuid_text());
  EXPECT_EQ(snap->address.peer_lo, pid(1).to_uuid_text());
  EXPECT_EQ(snap->address.peer_hi, pid(2).to_uuid_text());
  EXPECT_EQ(snap->messages, page);
  EXPECT_EQ(snap->revision, b->chat->dialog_snapshot(key).revision);

  // Slot 0 stands for no peer, so the page is empty again although the rows are still in the
  // store.
  state::set_open_dialog(b->dialog, gid(1), 0);
  EXPECT_TRUE(dialog_page(core(), 10).empty());
}

// The page's text of the snapshot, written straight from the rows, is the
// text of the snapshot's record, whatever the rows hold.
TEST_F(QueriesTest, SnapshotTextIsTheRecordsText) {
  // The reference text: the query's snapshot is turned into its record and serialized, with none
  // passed on as none. The direct writer must match it byte for byte.
  auto record_text = [&] {
    auto snap = open_dialog_snapshot(core());
    return records::serialize_dialog_snapshot(snap ? std::optional(records::dialog_snapshot_to_dto(*snap))
                                                   : std::nullopt);
  };
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2)}, pid(1));
  activate(gid(1));
  EXPECT_EQ(records::open_dialog_snapshot_json(core()), "null");  // no dialog open

  state::set_open_dialog(b->dialog, gid(1), 2);
  EXPECT_EQ(records::open_dialog_snapshot_json(core()), record_text());  // open, no rows yet

  // The quotes in the filename make the writer escape text outside the message body too.
  chat::AttachmentRef image = png_attachment("bild \"1\".png");
  image.blurhash = "LEHV6nWB2yk8";
  chat::AttachmentRef file = image;
  // The second attachment takes the other branches: empty filename and mime, and no blurhash.
  file.attachment_id = AttachmentId(testing::id_bytes(0xa0, 2));
  file.kind = 9;
  file.filename = "";
  file.mime = "";
  file.blurhash = std::nullopt;

  struct Case {
    bool mine;
    std::string text;
    bool priority;
    bool read;
    chat::MessageStatus status;
    bool acknowledged;
    std::vector<chat::AttachmentRef> attachments;
  };
  // Between them the rows cover empty, multi-byte and long text, both directions, and zero, one or
  // two attachments. The zero byte is added through std::string(1, '\0') because a literal would
  // end there. The row with \xC3 and \xF0\x9F holds UTF-8 sequences cut short, which both writers
  // must treat alike.
  const Case cases[] = {
      {true, "", false, false, chat::MessageStatus::Sending, false, {}},
      {false, "plain", false, true, chat::MessageStatus::Received, false, {}},
      {true, "Grüße, 你好, 🙂", true, false, chat::MessageStatus::Sent, true, {}},
      {false,
       "quote \" slash \\ tab\t line\n nul" + std::string(1, '\0') + "\x01 end",
       true,
       true,
       chat::MessageStatus::Received,
       true,
       {}},
      {true, "cut \xC3 and \xF0\x9F text", false, false, chat::MessageStatus::Failed, false, {}},
      {true, std::string(5000, 'x'), false, false, chat::MessageStatus::Pending, false, {image}},
      {false, "two files", false, false, chat::MessageStatus::Received, false, {image, file}},
  };
  std::vector<chat::PersistedRow> rows;
  // Numbers the rows from 1. The number goes into the row and into its attachment ids, so no two
  // rows share either.
  uint8_t n = 1;
  for (const Case& c : cases) {
    auto r = c.mine ? row(gid(1), pid(1), pid(2), n, c.text, c.priority, c.read)
                    : row(gid(1), pid(2), pid(1), n, c.text, c.priority, c.read);
    r.status = chat::status_code(c.status);
    r.acknowledged = c.acknowledged;
    r.attachments = c.attachments;
    // Both attachments of the last case are copies, so the ids are set afresh from row and kind:
    // row 7 gets (0xa7, 1) and (0xa7, 9).
    for (auto& a : r.attachments) a.attachment_id = AttachmentId(testing::id_bytes(0xa0 + n, a.kind));
    rows.push_back(std::move(r));
    ++n;
  }
  restore(std::move(rows));

  const std::string text = records::open_dialog_snapshot_json(core());
  EXPECT_EQ(text, record_text());
  // Two equal texts could still both be malformed, so the result is parsed as well, and the row
  // with accents, Chinese and an emoji must come back unchanged.
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.ok()) << text;
  const JsonValue* messages = parsed->find("messages");
  ASSERT_TRUE(messages && messages->is_array());
  ASSERT_EQ(messages->items().size(), std::size(cases));
  EXPECT_EQ(messages->items()[2].find("text")->as_string(), cases[2].text);
  EXPECT_EQ(messages->items()[6].find("attachments")->items().size(), 2u);
}

// A mark stays pending until it is confirmed with its own revision. The malformed address fails
// despite the right revision, and the swapped pair succeeds, so the order of the two participants
// does not matter.
TEST_F(QueriesTest, DialogChangesAreAckedForTheirRevision) {
  auto key = chat::DialogKey::of(gid(1), pid(1), pid(2));
  ASSERT_TRUE(b->chat->append_plain(key, pid(1), "one", 1).ok());
  auto changes = pending_dialog_changes(core());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].address, ids_to_text(gid(1), pid(1), pid(2)));
  EXPECT_FALSE(changes[0].terminal);
  const uint64_t rev = changes[0].revision;

  auto swapped = changes[0].address;
  std::swap(swapped.peer_lo, swapped.peer_hi);
  auto malformed = changes[0].address;
  malformed.peer_hi = "not-a-uuid";
  EXPECT_FALSE(ack_dialog_change(core(), malformed, rev));
  EXPECT_FALSE(ack_dialog_change(core(), swapped, rev + 1));  // outdated: the mark stays
  EXPECT_EQ(pending_dialog_changes(core()).size(), 1u);
  EXPECT_TRUE(ack_dialog_change(core(), swapped, rev));
  EXPECT_TRUE(pending_dialog_changes(core()).empty());

  // Destroying the dialog leaves a mark of its own, flagged terminal, which needs the same
  // confirmation before it goes away.
  b->chat->destroy_dialog(key);
  changes = pending_dialog_changes(core());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].terminal);
  EXPECT_TRUE(ack_dialog_change(core(), changes[0].address, changes[0].revision));
  EXPECT_TRUE(pending_dialog_changes(core()).empty());
}

// The user is pid(1) in all three entities but sits in slot 1, slot 2 and slot 1. In the channel
// the first other member is therefore pid(4); in the groups the answer depends on the remembered
// slot.
TEST_F(QueriesTest, BlockTarget) {
  owned(gid(1));
  joined(gid(2));
  channel(gid(3));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  roster(gid(2), {pid(2), pid(1), pid(3)}, pid(1));
  roster(gid(3), {pid(1), pid(4)}, pid(1));
  EXPECT_EQ(participant_block_state(core(), gid(3)), pid(4));
  EXPECT_EQ(participant_block_state(core(), gid(1)), std::nullopt);  // nothing remembered
  state::set_owner_restriction_target(b->pending, gid(1), 3);
  EXPECT_EQ(participant_block_state(core(), gid(1)), pid(3));
  state::set_owner_restriction_target(b->pending, gid(1), 1);
  EXPECT_EQ(participant_block_state(core(), gid(1)), std::nullopt);  // below slot 2
  state::set_owner_restriction_target(b->pending, gid(1), 4);
  EXPECT_EQ(participant_block_state(core(), gid(1)), std::nullopt);  // past the roster
  // A member's target is the personal-mute slot; the owner's slot is ignored.
  state::set_owner_restriction_target(b->pending, gid(2), 3);
  EXPECT_EQ(participant_block_state(core(), gid(2)), std::nullopt);
  state::set_personal_mute_target(b->pending, gid(2), 2);
  EXPECT_EQ(participant_block_state(core(), gid(2)), std::nullopt);  // slot 2 is the user
  state::set_personal_mute_target(b->pending, gid(2), 3);
  EXPECT_EQ(participant_block_state(core(), gid(2)), pid(3));
  // An unregistered group gives none.
  EXPECT_EQ(participant_block_state(core(), gid(9)), std::nullopt);
}

// Reaches the fixture's engine to inject a failure and read the settled keys. The static_cast is
// unchecked and needs that engine to be a MemoryEngine.
TEST_F(QueriesTest, AckCallEventSettlesOnlyTheFront) {
  auto& engine = [&]() -> mls::MemoryEngine& {
    mls::MemoryEngine* e = nullptr;
    b->mls->with([&](mls::MlsEngine& x) { return e = static_cast<mls::MemoryEngine*>(&x); });
    return *e;
  }();
  // The first event carries a durable key, the second has none. Only the first therefore has to be
  // settled in the engine.
  uint64_t first = b->calls.queue_call_event_once(call::OverlayAction{1}, Bytes{'k', '1'});
  uint64_t second = b->calls.queue_call_event(call::OverlayAction{2});
  // The second event exists but is not at the front, so nothing is removed.
  EXPECT_FALSE(ack_call_event(core(), second));
  EXPECT_EQ(b->calls.queued(), 2u);

  engine.fail_next(mls::MlsError::provider("disk"));
  EXPECT_FALSE(ack_call_event(core(), first));  // the durable record stays unsettled
  EXPECT_EQ(b->calls.queued(), 2u);

  // The injected failure is used up, so the same call now succeeds, which shows that a failed
  // settlement can be repeated. The second event then leaves the list of settled keys at one.
  EXPECT_TRUE(ack_call_event(core(), first));
  EXPECT_EQ(engine.acked_keys(), (std::vector<std::string>{"k1"}));
  EXPECT_TRUE(ack_call_event(core(), second));
  EXPECT_EQ(engine.acked_keys().size(), 1u);
  EXPECT_EQ(b->calls.queued(), 0u);
  // The queue is empty, so a sequence that was already confirmed gives false.
  EXPECT_FALSE(ack_call_event(core(), second));
}

// A true result means that the caller has to stop: the bridge is not online. At the start this
// also opens the NoNetwork overlay.
TEST_F(QueriesTest, RequireOnlineOpensNoNetworkUnlessOnline) {
  EXPECT_TRUE(require_online(core()));
  EXPECT_EQ(read_ui(core()).overlay, state::Overlay::NoNetwork);
  // Cleared by hand, so that the check after going online shows that the call did not open it
  // again.
  b->ui.lock()->overlay = state::Overlay::None;
  b->conn.resume(clock.mono());
  b->conn.mark_online(clock.mono());
  EXPECT_FALSE(require_online(core()));
  EXPECT_EQ(read_ui(core()).overlay, state::Overlay::None);
  clock.advance(std::chrono::seconds(91));  // the last success is too old: Connecting
  EXPECT_TRUE(require_online(core()));
}

}  // namespace queries_test
}  // namespace talvir::core
