/*
 * Drives the settings handlers directly on the fixture's core and checks the state they leave
 * behind: records, version stamps, expiries, nicknames, avatars, drafts and queued calls. Most
 * tests first choose an active entity or open a dialog, then fill the interface state, call the
 * handler and read the result back through short-lived locks. Time comes from the fixture's clock,
 * so stamps and expiries can be compared exactly. Two tests reach beyond the handlers, to the
 * merging of received group settings and to the wording of attachment captions.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/diag.h"
#include "core/bridge/shared.h"
#include "core/routing/handlers.h"
#include "core/routing/testing/handler_fixture.h"
#include "i18n/i18n.h"

namespace talvir::core {
namespace settings_test {
using namespace handler_testing;
using state::EntityKind;
using state::EntityRole;
using state::Overlay;
using state::Screen;

// Sets up four entities that differ in kind, role and roster, so each test can pick the one that
// passes or fails a given guard.
class SettingsTest : public HandlerTest {
 protected:
  const GroupId alone = gid(1), full = gid(2), joined = gid(3), chan = gid(4);
  void SetUp() override {
    // The only member is the own participant, pid(1), so a save here has nobody else to reach.
    add(alone, EntityKind::Group, EntityRole::Owner, {pid(1)}, pid(1), 3, Lifetime::Days7);
    // Five members, the own one being pid(1), so a form size below five has to be raised.
    owned(full, {pid(1), pid(2), pid(3), pid(4), pid(5)}, 6);
    // The own participant is pid(7) here, second in the roster, which shows whether a handler
    // takes the own id from the device record or from the first slot.
    add(joined, EntityKind::Group, EntityRole::Member, {pid(6), pid(7)}, pid(7));
    add(chan, EntityKind::ChannelPlusOne, EntityRole::Member, {pid(8), pid(9)}, pid(9), 2);
  }
  // Writes the three fields that the save reads, in place of a page.
  void form(std::string name, uint8_t size, Lifetime lifetime) {
    auto u = b().ui.lock();
    u->create_group_name = std::move(name);
    u->create_group_size = size;
    u->create_group_lifetime = lifetime;
  }
  // Dereferences without a check, so the id must have a record.
  state::EntityRecord record(const GroupId& id) { return *entity_record(b(), id); }
  // An empty result means the group was never stamped, which differs from a stamp that is merely
  // clean.
  std::optional<state::MetaLww> stamp(const GroupId& id) {
    auto m = b().registry.meta_lww.lock();
    auto it = m->find(id);
    return it == m->end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<state::UnixTime> expiry(const GroupId& id) {
    auto m = b().registry.expires_at.lock();
    auto it = m->find(id);
    return it == m->end() ? std::nullopt : std::optional(it->second);
  }
  // Entries are keyed by group and participant together, so one participant id can carry different
  // names in different groups.
  std::optional<state::NicknameEntry> own_nick(const GroupId& id, const ParticipantId& p) {
    auto m = b().nicknames.lock();
    auto it = m->find({id, p});
    return it == m->end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<state::AvatarEntry> own_avatar_entry(const GroupId& id, const ParticipantId& p) {
    auto m = b().avatars.lock();
    auto it = m->find({id, p});
    return it == m->end() ? std::nullopt : std::optional(it->second);
  }
};

TEST_F(SettingsTest, OpenCopiesTheRecordIntoTheForm) {
  // The lock lives in a temporary and ends with this statement, so the handler can take it again
  // below.
  b().registry.entities.lock()->at(alone).name = "Crew";
  activate(alone);
  set_ui(Screen::GroupFeedOwner);
  open_group_settings(b());
  auto u = ui();
  EXPECT_EQ(u.screen, Screen::EditGroup);
  EXPECT_EQ(u.previous_screen, Screen::GroupFeedOwner);
  EXPECT_EQ(u.create_group_name, "Crew");
  EXPECT_EQ(u.create_group_size, 3);
  EXPECT_EQ(u.create_group_lifetime, Lifetime::Days7);

  // A ChannelPlusOne and no active entity at all must both leave the screen where it was.
  for (std::optional<GroupId> id : {std::optional<GroupId>(chan), std::optional<GroupId>()}) {
    activate(id);
    set_ui(Screen::ChannelChat);
    open_group_settings(b());
    EXPECT_EQ(ui().screen, Screen::ChannelChat);
  }
}

TEST_F(SettingsTest, SaveStoresTheFormAndStampsANewVersion) {
  activate(alone);
  form("Crew", 4, Lifetime::Days7);
  save_group_settings(b());
  auto r = record(alone);
  EXPECT_EQ(r.name, "Crew");
  EXPECT_EQ(r.size_limit, 4);
  EXPECT_EQ(ui().screen, Screen::GroupFeedOwner);
  EXPECT_EQ(ui().previous_screen, Screen::EditGroup);
  // Alone in the group: nothing is owed to anyone, so the stamp is clean.
  EXPECT_EQ(stamp(alone), (state::MetaLww{1, kStartSecs, false}));
  // Moves the clock so that the second stamp shows a time of its own as well as a higher version.
  clock_.advance(std::chrono::seconds(5));
  // An empty form name is stored as no name, not as an empty string.
  form("", 4, Lifetime::Days7);
  save_group_settings(b());
  EXPECT_EQ(record(alone).name, std::nullopt);
  EXPECT_EQ(stamp(alone), (state::MetaLww{2, kStartSecs + 5, false}));
}

// The form asks for 2 slots but five members are present, so the larger number, 5, is stored.
TEST_F(SettingsTest, SaveNeverShrinksBelowTheMembersAndStaysDirtyUnsent) {
  activate(full);
  form("x", 2, Lifetime::Unlimited);
  save_group_settings(b());
  EXPECT_EQ(record(full).size_limit, 5);
  // Other members that the frame did not reach: the pump sends it again.
  EXPECT_EQ(stamp(full), (state::MetaLww{1, kStartSecs, true}));
}

TEST_F(SettingsTest, SaveTouchesTheExpiryOnlyWhenTheLifetimeChanges) {
  // A time no save here would compute, so finding it again proves that the entry was left alone.
  const state::UnixTime earlier{123, 4};
  b().registry.expires_at.lock()->insert_or_assign(alone, earlier);
  activate(alone);
  form("", 3, Lifetime::Days7);
  save_group_settings(b());
  EXPECT_EQ(expiry(alone), earlier);
  form("", 3, Lifetime::Days1);
  save_group_settings(b());
  // One day is 86'400 seconds. The half second comes from the clock's milliseconds, which wall_now
  // turns into nanoseconds.
  EXPECT_EQ(expiry(alone), (state::UnixTime{kStartSecs + 86'400, 500'000'000}));
  form("", 3, Lifetime::Unlimited);
  save_group_settings(b());
  EXPECT_FALSE(expiry(alone));
  EXPECT_EQ(record(alone).lifetime, Lifetime::Unlimited);
}

// The joined group fails on the role and the channel on its kind. The form differs from both
// records, so a stray write would show.
TEST_F(SettingsTest, SaveOnlyForAnOwnedGroup) {
  for (auto id : {joined, chan}) {
    auto before = record(id);
    activate(id);
    set_ui(Screen::GroupFeedMember);
    form("taken", 9, Lifetime::Days1);
    save_group_settings(b());
    EXPECT_EQ(record(id), before);
    EXPECT_FALSE(stamp(id));
    EXPECT_EQ(ui().screen, Screen::GroupFeedMember);
  }
}

// The cases share one registry and build on each other: every accepted one becomes the stamp that
// the next must beat.
TEST_F(SettingsTest, ReceivedSettingsCompareVersionFirstThenTime) {
  activate(alone);
  form("mine", 3, Lifetime::Days7);
  save_group_settings(b());
  // The form has not changed, yet the version still rises: each save counts as a new one.
  save_group_settings(b());  // version 2 at kStartSecs
  struct Case {
    const char* name;
    uint64_t version;
    uint64_t updated;
    bool applied;
  } cases[] = {
      {"older version, newer time", 1, kStartSecs + 1000, false},
      {"same version, same time", 2, kStartSecs, false},
      {"same version, older time", 2, kStartSecs - 1, false},
      {"same version, newer time", 2, kStartSecs + 1, true},
      {"newer version, older time", 3, 0, true},
      {"the version just applied", 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name travels as the group name, so the record tells afterwards which case was
    // applied last.
    EXPECT_EQ(state::apply_group_meta(b().registry, alone, 3, 0, std::string(c.name), c.version, c.updated), c.applied);
  }
  EXPECT_EQ(record(alone).name, "newer version, older time");
  // Another local save continues from the newest stamp.
  save_group_settings(b());
  // The received version 3 replaced the local 2, and the save adds one to it.
  EXPECT_EQ(stamp(alone)->version, 4u);
}

TEST_F(SettingsTest, OwnNicknameRevisionsAndErrors) {
  // The editor is open at the start, so the test can see it stay after an error and close after a
  // valid name.
  set_ui(Screen::GroupFeedOwner, Overlay::SelfProfileEdit);
  // Owned groups list "alone" then "full".
  set_own_nickname(b(), EntityList::Groups, 1, std::string("bad\x01name"));
  // The control character makes the name invalid; no entry is created and no revision is used up.
  EXPECT_EQ(state::last_error(b().status), LastError::InvalidNickname);
  EXPECT_FALSE(own_nick(full, pid(1)));
  EXPECT_EQ(ui().overlay, Overlay::SelfProfileEdit);

  set_own_nickname(b(), EntityList::Groups, 1, std::string("  Ann  "));
  EXPECT_EQ(state::last_error(b().status), LastError::None);
  // The surrounding spaces are gone, and the refused attempt before did not count, so this is
  // revision 1.
  EXPECT_EQ(own_nick(full, pid(1)), (state::NicknameEntry{"Ann", 1, true}));
  EXPECT_EQ(ui().overlay, Overlay::None);

  set_own_nickname(b(), EntityList::Groups, 1, std::nullopt);
  // Clearing is a change like any other: the entry stays, without a name, and its revision goes up
  // to 2.
  EXPECT_EQ(own_nick(full, pid(1)), (state::NicknameEntry{std::nullopt, 2, true}));
  set_own_nickname(b(), EntityList::Membership, 0, std::string("Bo"));
  EXPECT_EQ(own_nick(joined, pid(7)), (state::NicknameEntry{"Bo", 1, true}));
}

TEST_F(SettingsTest, OwnNicknameStopsSilentlyWithoutEntityOrOwnId) {
  add(gid(9), EntityKind::Group, EntityRole::Member, {pid(20)}, std::nullopt);
  // Only two owned groups are listed, so index 5 finds no entity.
  set_own_nickname(b(), EntityList::Groups, 5, std::string("x"));
  set_own_nickname(b(), EntityList::Membership, 1, std::string("x"));  // gid(9): own id unknown
  EXPECT_EQ(state::last_error(b().status), LastError::None);
  EXPECT_TRUE(b().nicknames.lock()->empty());
}

// The size limit is inclusive: exactly kAvatarMaxBytes is stored, while one byte more and an empty
// image are refused.
TEST_F(SettingsTest, OwnAvatarLimits) {
  activate(full);
  set_own_avatar(b(), Bytes{});
  set_own_avatar(b(), Bytes(state::kAvatarMaxBytes + 1, 1));
  EXPECT_FALSE(own_avatar_entry(full, pid(1)));
  set_own_avatar(b(), Bytes(state::kAvatarMaxBytes, 2));
  auto e = own_avatar_entry(full, pid(1));
  ASSERT_TRUE(e);
  // The two refused images took no revision.
  EXPECT_EQ(e->revision, 1u);
  EXPECT_TRUE(e->announce_pending);
  set_own_avatar(b(), Bytes{3});
  EXPECT_EQ(own_avatar_entry(full, pid(1)), (state::AvatarEntry{Bytes{3}, 2, true}));
  activate(std::nullopt);
  set_own_avatar(b(), Bytes{4});
  // Without an active entity the image goes nowhere, so the entry keeps revision 2.
  EXPECT_EQ(own_avatar_entry(full, pid(1))->revision, 2u);
}

TEST_F(SettingsTest, DialogDraft) {
  // No dialog is open yet, so there is no group and slot to store the text under.
  set_dialog_draft(b(), "dropped");
  EXPECT_TRUE(state::dialog_drafts(b().dialog).empty());
  open(full, 2);
  // A single space is text and is kept; only the empty string clears a draft.
  set_dialog_draft(b(), " ");
  EXPECT_EQ(state::dialog_draft(b().dialog, full, 2), " ");
  set_dialog_draft(b(), "");
  EXPECT_FALSE(state::dialog_draft(b().dialog, full, 2));
}

// Collects diagnostic lines for as long as it lives and then puts the previous sink back. The sink
// holds a pointer to this object, so it must not outlast it.
class DiagCapture {
 public:
  DiagCapture() {
    old_ = diag::set_sink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~DiagCapture() { diag::set_sink(std::move(old_)); }
  std::vector<std::string> take() {
    // Lines may be emitted on another thread, so the sink and the reader share this mutex.
    std::lock_guard<std::mutex> g(mu_);
    // Empties the store as well, so each call gives just the lines since the one before.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  diag::Sink old_;
};

// Each case passes every guard before the one it names, so the table also fixes the order of the
// checks.
TEST_F(SettingsTest, VoiceCallSkipReasonsInOrder) {
  // Has members but no own id, which lets a case get past the peer lookup and fail at the own id.
  add(gid(9), EntityKind::Group, EntityRole::Member, {pid(20), pid(21)}, std::nullopt);
  struct Case {
    const char* reason;
    bool enabled;
    std::optional<state::OpenDialog> dialog;
    Screen screen;
  } cases[] = {
      {"not_attached", false, state::OpenDialog{full, 2}, Screen::Chat},
      {"no_open_dialog", true, std::nullopt, Screen::Chat},
      {"bad_screen_or_slot", true, state::OpenDialog{full, 2}, Screen::Main},
      {"bad_screen_or_slot", true, state::OpenDialog{full, 0}, Screen::Chat},
      {"no_peer_pid", true, state::OpenDialog{full, 6}, Screen::Chat},
      {"no_local_pid", true, state::OpenDialog{gid(9), 1}, Screen::Chat},
      {"peer_is_self", true, state::OpenDialog{full, 1}, Screen::Chat},
      // A roster without a registry record has no name to show.
      {"no_peer_name", true, state::OpenDialog{gid(10), 1}, Screen::ChannelChat},
  };
  roster(gid(10), {pid(30), pid(31)});
  // The own id is pid(31), so slot 1 names the other member and the case gets as far as the
  // missing name.
  state::local_device_set(b().local_device, gid(10), pid(31));
  DiagCapture diag;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    b().calls_enabled = c.enabled;
    if (c.dialog)
      open(c.dialog->group, c.dialog->slot);
    else
      state::close_dialog(b().dialog);
    set_ui(c.screen);
    tap_voice_call(b());
    // Comparing the whole list also proves that one tap logs one line.
    EXPECT_EQ(diag.take(), std::vector<std::string>{std::string("TALVIR_CALL tap_voice_call skip=") + c.reason});
    EXPECT_EQ(b().calls.queued(), 0u);
  }
}

TEST_F(SettingsTest, VoiceCallQueuesTheRequestWithThePeerName) {
  b().calls_enabled = true;
  b().nicknames.with([&](state::NicknameMap& m) { state::put_nickname_if_newer(m, full, pid(3), 1, "Cleo"); });
  open(full, 3);
  set_ui(Screen::Chat);
  DiagCapture diag;
  tap_voice_call(b());
  EXPECT_EQ(diag.take(), std::vector<std::string>{"TALVIR_CALL tap_voice_call queued slot=3"});
  // The tap has already queued the request, so a zero timeout is enough.
  auto ev = b().calls.wait_call_event(std::chrono::milliseconds(0));
  ASSERT_TRUE(ev);
  auto* req = std::get_if<call::TapRequest>(&ev->body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->peer_name, "Cleo");
  ASSERT_TRUE(req->scope);
  EXPECT_TRUE(req->scope->same_ids(full, pid(1), pid(3)));

  // Without a nickname the numbered participant label names the peer.
  open(full, 4);
  tap_voice_call(b());
  // The first request was read but not taken, so it still stands at the front; taking it by its
  // sequence lets the second one through.
  ev = b().calls.wait_call_event(std::chrono::milliseconds(0));
  ASSERT_TRUE(ev);
  b().calls.take_call_event(ev->sequence);
  ev = b().calls.wait_call_event(std::chrono::milliseconds(0));
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<call::TapRequest>(ev->body).peer_name,
            i18n::translate_fmt("group_feed.participant_temp", {{"n", "4"}}));
}

TEST(AttachmentCaptionTest, LabelsAndCutSizesInTheInterfaceLanguage) {
  struct Case {
    i18n::LocaleIndex locale;
    uint8_t kind;
    uint64_t size;
    const char* text;
  } cases[] = {
      {0, 1, 999'999, "Photo · f · 999.9 KB"},
      {0, 2, 1'000'000, "Video · f · 1.0 MB"},
      {0, 9, 999, "File · f · 999 B"},
      {0, 3, 1'000, "Audio · f · 1.0 KB"},
      {0, 4, 1'999'999, "Document · f · 1.9 MB"},
      {0, 0, 2'345'678'901, "File · f · 2.3 GB"},
      {0, 1, 0, "Photo · f · 0 B"},
      {0, 0, 50'000, "File · f · 50.0 KB"},
      {1, 1, 999'999, "Фото · f · 999,9 КБ"},
      {1, 0, 2'345'678'901, "Файл · f · 2,3 ГБ"},
      {1, 9, 999, "Файл · f · 999 Б"},
      {3, 4, 1'500, "文書 · f · 1.5 KB"},
      {2, 0, 50'000, "Plik · f · 50,0 KB"},
      {5, 2, 1'000'000, "Vídeo · f · 1,0 MB"},
      // 30 MiB: the page's chip writes the same.
      {0, 0, 31'457'280, "File · f · 31.4 MB"},
  };
  // The locale is shared by the whole process, so it is remembered here and put back for the tests
  // that follow.
  const i18n::LocaleIndex before = i18n::current_locale();
  for (const auto& c : cases) {
    ASSERT_TRUE(i18n::set_locale(c.locale));
    EXPECT_EQ(attachment_caption(c.kind, "f", c.size), c.text) << int(c.locale);
  }
  i18n::set_locale(before);
}

}  // namespace settings_test
}  // namespace talvir::core
