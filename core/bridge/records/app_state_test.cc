/*
 * Pins the JSON text that the app-state record and its smaller companions are written as. The
 * fixture tests fill a live core and read it back through app_state_of, while the plain tests fill
 * a ViewState or a sub-record view by hand and convert that. Golden files hold whole texts; the
 * narrower tests state single rules such as key order, nulls, one flag per key and coded names.
 * The locale is set outside the fixture object, so it is put back before and after each fixture
 * test.
 */
#include "core/bridge/records/app_state.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/bridge/queries.h"
#include "core/bridge/records/testing/golden.h"
#include "core/bridge/view_records.h"
#include "core/routing/routing.h"
#include "core/routing/testing/view_fixture.h"
#include "i18n/i18n.h"

namespace talvir::core::records {
namespace app_state_test {

using core::testing::gid;
using core::testing::pid;
using testing::expect_golden;
namespace cs = core::state;

// The expected keys in the order the text must hold them, compared by position in
// KeysInDeclarationOrder. The array takes its size from kAppStateKeyCount, so an extra name here
// does not compile, and a forgotten one leaves an empty entry at the end that matches no real key.
constexpr std::string_view kKeys[kAppStateKeyCount] = {"screen",
                                                       "overlay",
                                                       "previous_overlay",
                                                       "menu_open",
                                                       "consent_given",
                                                       "groups_count",
                                                       "membership_count",
                                                       "channels_count",
                                                       "groups_list",
                                                       "membership_list",
                                                       "channels_list",
                                                       "groups_regular_unread",
                                                       "groups_priority_unread",
                                                       "membership_regular_unread",
                                                       "membership_priority_unread",
                                                       "channels_regular_unread",
                                                       "channels_priority_unread",
                                                       "notify_groups_regular",
                                                       "notify_groups_priority",
                                                       "notify_membership_regular",
                                                       "notify_membership_priority",
                                                       "notify_channels_regular",
                                                       "notify_channels_priority",
                                                       "notify_global_regular",
                                                       "notify_global_priority",
                                                       "active_list",
                                                       "active_index",
                                                       "settings_delete_key_enabled",
                                                       "settings_screen_protection_disabled",
                                                       "locale",
                                                       "create_group_name",
                                                       "create_group_size",
                                                       "create_group_lifetime",
                                                       "invite_code",
                                                       "owner_restriction_slot",
                                                       "priority_count",
                                                       "priority_all_active",
                                                       "priority_selected_slots",
                                                       "priority_draft",
                                                       "priority_monitor_rows",
                                                       "restriction_block_plain",
                                                       "restriction_block_priority",
                                                       "restriction_block_for_me",
                                                       "restriction_block_for_all",
                                                       "active_group_name",
                                                       "join_kind",
                                                       "dialog_peer_slot",
                                                       "dialog_peer_name",
                                                       "dialog_draft",
                                                       "chat_expanded",
                                                       "chat_selection",
                                                       "chat_selection_confirming",
                                                       "chat_block_remaining_secs",
                                                       "priority_block_remaining_secs",
                                                       "chat_history_unreadable",
                                                       "group_unreadable",
                                                       "can_create_channel_here",
                                                       "termination_delivery_failed",
                                                       "last_error",
                                                       "join_in_progress",
                                                       "persistence_active",
                                                       "offline_notice",
                                                       "connection"};

// Runs the whole chain on a live core: the state is read into a ViewState, converted to the
// record, then written as JSON. Tests that start from a hand-made ViewState or AppStateDTO enter
// the same chain at a later step.
std::string app_state_of(core::TalvirBridge& b) {
  return serialize_app_state(build_ui_state(core::build_view_state(b)));
}

class AppStateTest : public ::testing::Test, public core::testing::ViewFixture {
 protected:
  void SetUp() override { i18n::set_locale(0); }
  void TearDown() override { i18n::set_locale(0); }
  void go_online() {
    b->conn.resume(clock.mono());
    b->conn.mark_online(clock.mono());
  }

  // Several lists with unnamed entries and an orphan id, an active owned group
  // with a priority selection, monitor events, blocks, an open dialog and
  // every status cell set.
  void build_scene() {
    owned(gid(1), std::nullopt, 5);
    orphan(gid(9));
    // The quotes and the newline have to be escaped in JSON; GoldenScene looks for the escaped
    // form of this name.
    owned(gid(2), "Alpha \"quoted\"\nline");
    joined(gid(3));
    owned(gid(4));
    channel(gid(5), "Канал 日本");
    // The byte 0xff can't occur in valid UTF-8, so this name must be repaired on its way out.
    // KeysInDeclarationOrder relies on it when it checks that the whole text is valid UTF-8.
    channel(gid(6), std::string("bad\xff") + "name");
    // In this group the slot of pid(n) is n: slots count from 1 in roster order. The slot numbers
    // used below, and those expected in GoldenScene, depend on this order.
    roster(gid(1), {pid(1), pid(2), pid(3), pid(4)}, pid(1));
    roster(gid(3), {pid(5), pid(1)}, pid(1));
    nickname(gid(1), pid(2), "Bea");
    restore({row(gid(1), pid(2), pid(1), 1, "hi"), row(gid(3), pid(5), pid(1), 2, "now", true),
             row(gid(5), pid(7), pid(1), 3, "c")});
    activate(gid(1));
    b->priority.with([&](cs::PriorityState& s) {
      // Given as slots 3 and 2 on purpose; the text is expected to list them ascending, as [2,3].
      s.recipients[gid(1)] = {pid(3), pid(2)};
      s.compose_drafts[gid(1)] = "call me";
      // The first three events belong to the active group and come from two senders, which gives
      // two rows. The fourth is in gid(4) and 25 hours old (90,000 seconds), and must not show up
      // among the rows of gid(1).
      cs::record_monitor_event(s, gid(1), pid(2), pid(3), 1, kStartSecs - 60);
      cs::record_monitor_event(s, gid(1), pid(2), pid(4), 2, kStartSecs - 50);
      cs::record_monitor_event(s, gid(1), pid(4), pid(3), 3, kStartSecs - 40);
      cs::record_monitor_event(s, gid(4), pid(2), pid(3), 4, kStartSecs - 90'000);
    });
    cs::set_owner_restriction_target(b->pending, gid(1), 3);
    b->blocks.with([&](cs::BlockMap& m) {
      // One entry has no time and the other a time 90 seconds past the start, so the scene holds
      // both forms. They concern pid(3), who is also the owner's restriction target in slot 3, and
      // pid(1).
      m[{gid(1), pid(3)}] = cs::BlockEntry{std::nullopt, true, false, false, true, pid(1)};
      m[{gid(1), pid(1)}] = cs::BlockEntry{kStartSecs + 90, true, true, false, true, pid(4)};
    });
    // Slot 2 is pid(2), who got the nickname "Bea" above. The draft is stored under the same group
    // and slot, and its tab is one more character that JSON must escape.
    cs::set_open_dialog(b->dialog, gid(1), 2);
    cs::store_dialog_draft(b->dialog, gid(1), 2, "draft\ttext");
    {
      // The guard lives only to the closing brace, so the calls below and the later read of the
      // state run without this lock being held.
      auto ui = b->ui.lock();
      // The text is expected to say "GroupFeedOwner" although ChannelChat is stored here, because
      // the screen shown is worked out from the rest of the state and not simply copied. The
      // stored previous_overlay, by contrast, comes out unchanged.
      ui->screen = cs::Screen::ChannelChat;
      ui->previous_overlay = cs::Overlay::GroupsList;
      ui->consent_given = true;
      ui->delete_key_enabled = true;
      // An index into the locales here, whereas the view carries the locale as a tag such as "ja".
      ui->locale = 4;
      ui->invite_code = "ABCD2345";
      ui->chat_expanded = {3, 1};
      ui->chat_selection = {2};
      ui->create_group_name = "next";
      ui->create_group_size = 7;
      ui->create_group_lifetime = core::Lifetime::Days30;
    }
    cs::set_last_error(b->status, core::LastError::InviteNotFound);
    cs::set_offline_notice(b->status, core::OfflineNotice::MessageQueued);
    cs::set_join_kind(b->join, cs::JoinKind::Channel);
    b->persist.opened = true;
    go_online();
  }
};

// Checks a full scene and an untouched record, since the page must find the same keys in the same
// order whether or not a value is present.
TEST_F(AppStateTest, KeysInDeclarationOrder) {
  build_scene();
  for (const std::string& text : {app_state_of(core()), serialize_app_state(AppStateDTO{})}) {
    auto doc = parse_json(text);
    ASSERT_TRUE(doc.ok());
    // Read in text order because a lookup by key would not notice two keys that changed places.
    auto members = doc->members_in_text_order();
    // Has to stop the test on a mismatch: the loop below indexes members up to kAppStateKeyCount
    // and would run past the end of a shorter list.
    ASSERT_EQ(members.size(), kAppStateKeyCount);
    for (size_t i = 0; i < kAppStateKeyCount; ++i) EXPECT_EQ(members[i].key, kKeys[i]) << i;
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

TEST_F(AppStateTest, GoldenFreshCore) { expect_golden("app_state_fresh.json", app_state_of(core())); }

// Reaches the form by dispatching actions, where build_scene writes the state directly, so this
// golden file also depends on what each action stores. The name again holds quotes and a newline
// for the escaping.
TEST_F(AppStateTest, GoldenCreateGroupForm) {
  go_online();
  core::dispatch_action(core(), core::act::ToggleConsent{});
  core::dispatch_action(core(), core::act::TapCreateGroup{});
  core::dispatch_action(core(), core::act::SetGroupName{"Team \"A\"\n"});
  core::dispatch_action(core(), core::act::SetGroupSize{4});
  core::dispatch_action(core(), core::act::SetGroupLifetime{core::Lifetime::Days7});
  expect_golden("app_state_create_group_form.json", app_state_of(core()));
}

TEST_F(AppStateTest, GoldenScene) {
  build_scene();
  const std::string text = app_state_of(core());
  expect_golden("app_state_scene.json", text);
  // A few of the facts the golden file holds, spelled out.
  EXPECT_NE(text.find(R"("screen":"GroupFeedOwner","overlay":"PrioritySend","previous_overlay":"GroupsList")"),
            std::string::npos);
  // The owned groups are gid(1), gid(2) and gid(4). An unnamed one is called by its place in this
  // list, counted from 1, so gid(4) becomes "Group #3" even though "Alpha" before it has a name.
  // The joined gid(3) and the orphan gid(9) neither appear nor use up a number.
  EXPECT_NE(text.find(R"("groups_list":["Group #1","Alpha \"quoted\"\nline","Group #3"])"), std::string::npos);
  EXPECT_NE(text.find(R"("priority_selected_slots":[2,3])"), std::string::npos);
  // Events are grouped by sender: 2 to 3 and 2 to 4 merge into one row with recipients [3,4], and
  // 4 to 3 makes the second row. The closing brackets in the pattern also prove that no third row
  // follows.
  EXPECT_NE(text.find(R"("priority_monitor_rows":[{"sender_slot":2,"recipient_slots":[3,4]},)"
                      R"({"sender_slot":4,"recipient_slots":[3]}])"),
            std::string::npos);
  expect_golden("participants_owner_scene.json", serialize_participants(core::participants_of_active_entity(core())));
  // Changes the active entity, so the app-state text and the owner's participants must be taken
  // before this call. From here on the participants are those of gid(3).
  activate(gid(3));
  expect_golden("participants_member_scene.json", serialize_participants(core::participants_of_active_entity(core())));
}

// Starts from a default view and checks how "nothing there" is written. The None values of
// last_error and offline_notice are set explicitly, to show that they become null and not the text
// "None".
TEST(AppStateDto, AbsentValuesAreNull) {
  core::ViewState v;
  v.join_kind = cs::JoinKind::Channel;
  v.last_error = core::LastError::None;
  v.offline_notice = core::OfflineNotice::None;
  const std::string text = serialize_app_state(build_ui_state(v));
  // Looks for the key together with its null, so a key that was left out altogether fails as well.
  for (std::string_view key :
       {"active_list", "active_index", "owner_restriction_slot", "priority_draft", "active_group_name",
        "dialog_peer_slot", "dialog_peer_name", "dialog_draft", "chat_block_remaining_secs",
        "priority_block_remaining_secs", "last_error", "offline_notice", "previous_overlay", "invite_code"})
    EXPECT_NE(text.find("\"" + std::string(key) + "\":null"), std::string::npos) << key;
  // The written name differs from the enumerator: JoinKind::Channel goes out as "ChannelPlusOne".
  EXPECT_NE(text.find(R"("join_kind":"ChannelPlusOne")"), std::string::npos);
  // The two overlays differ when there is none: the current one is written as the text "None",
  // while previous_overlay is null in the loop above.
  EXPECT_NE(text.find(R"("overlay":"None")"), std::string::npos);
  // An empty list stays an empty array and does not turn into null.
  EXPECT_NE(text.find(R"("groups_list":[])"), std::string::npos);
}

// Every field of the view away from its default, the texts, lists and numbers
// each distinct, so that a field copied from or written under another's name
// changes the text.
core::ViewState every_field_set() {
  core::ViewState v;
  v.screen = cs::Screen::Settings;
  v.overlay = core::ViewOverlay::RemoveParticipantConfirm;
  v.previous_overlay = core::ViewOverlay::PrioritySend;
  v.menu_open = true;
  v.consent_given = true;
  // The counts deliberately disagree with the lengths of the lists below (11 against two names),
  // so a count taken from a list's size would change the text.
  v.groups_count = 11;
  v.membership_count = 12;
  v.channels_count = 13;
  v.groups_list = {"g1", "g2"};
  v.membership_list = {"m1"};
  v.channels_list = {"c1", "c2", "c3"};
  // Each list of flags is as long as its list of names, and the priority flags are the exact
  // opposite of the regular ones. Swapping the two would therefore show for groups, membership and
  // channels alike.
  v.groups_regular_unread = {true, false};
  v.groups_priority_unread = {false, true};
  v.membership_regular_unread = {true};
  v.membership_priority_unread = {false};
  v.channels_regular_unread = {true, true, false};
  v.channels_priority_unread = {false, false, true};
  // These flags are all true, so a swap between two of them would leave this text as it is.
  // EachFlagUnderItsOwnKey covers that case by setting one flag at a time.
  v.notify_groups_regular = true;
  v.notify_groups_priority = true;
  v.notify_membership_regular = true;
  v.notify_membership_priority = true;
  v.notify_channels_regular = true;
  v.notify_channels_priority = true;
  v.notify_global_regular = true;
  v.notify_global_priority = true;
  // The index counts from 0: entry 2 of the channels list is "c3", the same name that
  // active_group_name gets below.
  v.active_list = core::EntityList::Channels;
  v.active_index = 2;
  v.settings_delete_key_enabled = true;
  v.settings_screen_protection_disabled = true;
  v.locale = "ja";
  v.create_group_name = "Team";
  v.create_group_size = 9;
  v.create_group_lifetime = core::Lifetime::Days2;
  v.invite_code = "WXYZ7654";
  v.owner_restriction_slot = 4;
  v.priority_count = 5;
  v.priority_all_active = true;
  v.priority_selected_slots = {1, 6};
  v.priority_draft = "urgent";
  // The second row has a sender but no recipients, so an empty inner array is part of the golden
  // text too.
  v.priority_monitor_rows = {{2, {1, 3}}, {3, {}}};
  v.restriction_block_plain = true;
  v.restriction_block_priority = true;
  v.restriction_block_for_me = true;
  v.restriction_block_for_all = true;
  v.active_group_name = "c3";
  v.join_kind = cs::JoinKind::Channel;
  v.dialog_peer_slot = 7;
  v.dialog_peer_name = "Dan";
  v.dialog_draft = "later";
  v.chat_expanded = {14, 15};
  v.chat_selection = {16};
  v.chat_selection_confirming = true;
  v.chat_block_remaining_secs = 100;
  v.priority_block_remaining_secs = 200;
  v.chat_history_unreadable = true;
  v.group_unreadable = true;
  v.can_create_channel_here = true;
  v.termination_delivery_failed = true;
  v.last_error = core::LastError::DiskFull;
  v.join_in_progress = true;
  v.persistence_active = true;
  v.offline_notice = core::OfflineNotice::PriorityQueued;
  v.connection = core::ConnectionState::kConnecting;
  // The four totals have no key in kKeys. Their values occur nowhere else in this view, so a total
  // that slipped into the text would be easy to spot.
  v.received_regular_total = 1001;
  v.received_priority_total = 1002;
  v.unread_regular_total = 1003;
  v.unread_priority_total = 1004;
  return v;
}

// Also the records as they start, which show every field's initial value.
TEST(AppStateDto, GoldenEveryFieldSetAndDefaults) {
  // The first two texts pass through build_ui_state; the last is written from an untouched
  // AppStateDTO. Any difference between the two default files therefore comes from the conversion
  // and not from the writer.
  expect_golden("app_state_every_field.json", serialize_app_state(build_ui_state(every_field_set())));
  expect_golden("app_state_default_view.json", serialize_app_state(build_ui_state(core::ViewState{})));
  expect_golden("app_state_default_record.json", serialize_app_state(AppStateDTO{}));
}

// Each flag set alone lands under its own key and nowhere else.
TEST(AppStateDto, EachFlagUnderItsOwnKey) {
  // A pointer to member lets one loop set a different field for each row. A new boolean in the
  // view needs a row here, or a swapped key for it can go unnoticed.
  struct Flag {
    bool core::ViewState::*field;
    std::string_view key;
  };
  using V = core::ViewState;
  const Flag flags[] = {{&V::menu_open, "menu_open"},
                        {&V::consent_given, "consent_given"},
                        {&V::notify_groups_regular, "notify_groups_regular"},
                        {&V::notify_groups_priority, "notify_groups_priority"},
                        {&V::notify_membership_regular, "notify_membership_regular"},
                        {&V::notify_membership_priority, "notify_membership_priority"},
                        {&V::notify_channels_regular, "notify_channels_regular"},
                        {&V::notify_channels_priority, "notify_channels_priority"},
                        {&V::notify_global_regular, "notify_global_regular"},
                        {&V::notify_global_priority, "notify_global_priority"},
                        {&V::settings_delete_key_enabled, "settings_delete_key_enabled"},
                        {&V::settings_screen_protection_disabled, "settings_screen_protection_disabled"},
                        {&V::priority_all_active, "priority_all_active"},
                        {&V::restriction_block_plain, "restriction_block_plain"},
                        {&V::restriction_block_priority, "restriction_block_priority"},
                        {&V::restriction_block_for_me, "restriction_block_for_me"},
                        {&V::restriction_block_for_all, "restriction_block_for_all"},
                        {&V::chat_selection_confirming, "chat_selection_confirming"},
                        {&V::chat_history_unreadable, "chat_history_unreadable"},
                        {&V::group_unreadable, "group_unreadable"},
                        {&V::can_create_channel_here, "can_create_channel_here"},
                        {&V::termination_delivery_failed, "termination_delivery_failed"},
                        {&V::join_in_progress, "join_in_progress"},
                        {&V::persistence_active, "persistence_active"}};
  for (const Flag& f : flags) {
    // A new view each time, so that no flag from an earlier round is still true. The test counts
    // on every flag being false by default.
    V v;
    v.*f.field = true;
    const std::string text = serialize_app_state(build_ui_state(v));
    const size_t at = text.find(":true");
    // Must end the test when nothing is true: the last check starts at at + 1, which would wrap
    // round to 0 if at were npos.
    ASSERT_NE(at, std::string::npos) << f.key;
    // The quoted key must end exactly where ":true" begins. For "menu_open" that is 9 letters and
    // 2 quotes, so the key has to start 11 characters before the colon. A flag written under
    // another key puts the match elsewhere, or gives npos.
    EXPECT_EQ(text.rfind("\"" + std::string(f.key) + "\"", at), at - f.key.size() - 2) << f.key;
    // No second ":true" may follow, which shows that the flag was not copied to another key as
    // well.
    EXPECT_EQ(text.find(":true", at + 1), std::string::npos) << f.key;
  }
}

TEST(AppStateDto, CodedNames) {
  EXPECT_EQ(overlay_name(core::ViewOverlay::PrioritySend), "PrioritySend");
  // The state and the view have separate overlay enums; view_overlay_of translates from the first
  // to the second before the name is looked up.
  EXPECT_EQ(overlay_name(core::view_overlay_of(cs::Overlay::NoNetwork)), "NoNetwork");
  EXPECT_EQ(overlay_name(core::view_overlay_of(cs::Overlay::PersonalMute)), "PersonalMute");
  EXPECT_EQ(screen_name(cs::Screen::Settings), "Settings");
  EXPECT_EQ(connection_name(core::ConnectionState::kConnecting), "Connecting");
  EXPECT_EQ(error_code_name(core::LastError::InvalidNickname), "InvalidNickname");
  EXPECT_EQ(error_code_name(core::LastError::ClockWrong), "ClockWrong");
  EXPECT_EQ(offline_notice_dto_name(core::OfflineNotice::PriorityQueued), "PriorityQueued");
  EXPECT_EQ(group_lifetime_dto_name(GroupLifetimeDTO::Days30), "Days30");
  // Delivery states and transfer phases arrive as plain numbers, not enums, so a number without a
  // name is possible. For transfer phases, 200 stands for that case and must give "Unavailable".
  EXPECT_EQ(delivery_name(4), "Received");
  EXPECT_EQ(transfer_phase_name(3), "Sent");
  EXPECT_EQ(transfer_phase_name(200), "Unavailable");
}

// Builds a message with every flag on, so that a test need only switch off what should differ. The
// text holds a newline, quotes and the control character 0x01, each of which JSON must escape.
core::MessageView message_with(std::vector<core::AttachmentView> attachments) {
  core::MessageView m;
  m.from_self = true;
  m.text = "line\nwith \"quotes\" and \x01";
  m.sent_at_unix = 1'700'000'000;
  m.is_read = true;
  m.is_priority = true;
  m.acknowledged = true;
  m.status = 2;
  m.attachments = std::move(attachments);
  return m;
}

// Each byte gives two digits, with the leading zero kept: 0x0a and 0xff become "0aff", not "aff".
// An empty id gives an empty string.
TEST(AppStateDto, AttachmentIdIsLowerHex) {
  core::AttachmentView a;
  a.attachment_id = {0x0a, 0xff};
  a.phase = 3;
  AttachmentDTO d = attachment_to_dto(a);
  EXPECT_EQ(d.attachment_id, "0aff");
  EXPECT_EQ(d.transfer, "Sent");
  a.attachment_id.clear();
  EXPECT_EQ(attachment_to_dto(a).attachment_id, "");
}

TEST(AppStateDto, GoldenSubRecords) {
  core::AttachmentView img;
  img.attachment_id = {0x0a, 0xff};
  img.kind = 1;
  img.size = 123456;
  img.mime = "image/jpeg";
  img.filename = "cat \"1\".jpg";
  img.blurhash = "LEHV6nWB2yk8";
  img.phase = 5;
  img.parts_total = 4;
  img.parts_done = 1;
  core::AttachmentView doc;
  // Sixteen equal bytes, so the id is 32 hex digits long. The phase, part counts and blurhash of
  // this attachment stay at their defaults, in contrast to the image, which sets them all.
  doc.attachment_id = Bytes(16, 0x5c);
  doc.kind = 4;
  doc.size = 7;
  doc.mime = "application/pdf";
  doc.filename = "a.pdf";
  // The counterpart of the first message: from the other side, without attachments, and with the
  // priority and acknowledged flags off. It is used again in the dialog snapshot.
  core::MessageView received = message_with({});
  received.from_self = false;
  received.status = 4;
  received.is_priority = false;
  received.acknowledged = false;
  std::vector<MessageDTO> page = {message_to_dto(message_with({img, doc})), message_to_dto(received)};
  expect_golden("messages.json", serialize_messages(page));

  core::DialogSnapshotView snap;
  snap.address = core::ids_to_text(gid(1), pid(1), pid(2));
  snap.messages = {received};
  snap.revision = 42;
  expect_golden("dialog_snapshot.json", serialize_dialog_snapshot(dialog_snapshot_to_dto(snap)));
  EXPECT_EQ(serialize_dialog_snapshot(std::nullopt), "null");

  // The second revision is the largest 64-bit unsigned value, which a double could not hold
  // exactly.
  expect_golden("avatar_revisions.json", serialize_avatar_revisions({{1, 3}, {4, 18446744073709551615u}}));
  InviteQrDTO qr{2, {true, false, false, true}};
  expect_golden("invite_qr.json", serialize_invite_qr(qr));
  EXPECT_EQ(serialize_invite_qr(std::nullopt), "null");
  std::vector<LocaleDTO> locales;
  // Takes the locales from the i18n table itself, so adding, renaming or reordering one there
  // means that locales.json has to be updated too.
  for (const auto& l : i18n::supported_locales())
    locales.push_back(LocaleDTO{std::string(i18n::locale_tag(l.index)), l.name});
  expect_golden("locales.json", serialize_locales(locales));
  PickedFileDTO file{"/home/u/Документы/a \"b\".txt", "a \"b\".txt", 1024};
  expect_golden("picked_files.json", serialize_picked_files({file, file}));
  EXPECT_EQ(serialize_picked_file(std::nullopt), "null");
  // A single file must be written exactly like an element of the list. For a list of one, dropping
  // the first and last character removes the square brackets and leaves just that element.
  EXPECT_EQ(serialize_picked_file(file),
            serialize_picked_files({file}).substr(1, serialize_picked_files({file}).size() - 2));
}

}  // namespace app_state_test
}  // namespace talvir::core::records
