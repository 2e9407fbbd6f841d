/*
 * Tests the page commands from the outside: a test shell calls each by name with JSON arguments
 * and gives the answer as text, where "ERR:" marks a failure and "BYTES:" a byte answer. The cases
 * go from the table of names through the lock gate and the argument readers to the command bodies,
 * which run over an in-memory core without threads. Tests that need a key owner with a store
 * prepare their own core before they register the shared states. The chosen language outlives a
 * shell, so the tests that switch it end on English.
 */
#include "desktop/commands/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/test_ids.h"
#include "base/testing/scoped_env.h"
#include "core/bridge/queries.h"
#include "core/bridge/records/events.h"
#include "core/routing/routing.h"
#include "desktop/commands/cmd_dispatch.h"
#include "desktop/commands/cmd_files.h"
#include "desktop/local_key/testing/test_support.h"
#include "desktop/testing/test_fixture.h"
#include "i18n/i18n.h"

namespace talvir::desktop {
namespace commands_test {

using test::Shell;
namespace fsys = std::filesystem;

// An in-memory core without threads whose key owner holds a fresh store.
PreparedCore store_backed_core() {
  // The store is given p.activity, the same activity on which a test closes dispatching and counts
  // running dispatches. Its installation handle is a default one, so no folder is opened.
  core::BridgeOptions o;
  o.start_threads = false;
  PreparedCore p;
  p.bridge = core::new_bridge_state(o);
  p.key_owner->owner = std::make_shared<LocalStore>(local_key::InstallationHandle{}, p.activity);
  return p;
}

constexpr std::string_view kAllCommands[] = {"acknowledge_delete_key_result",
                                             "app_state",
                                             "avatar_bytes_of_active_slot",
                                             "avatar_revisions_of_active_entity",
                                             "call_action",
                                             "call_state",
                                             "call_texts",
                                             "camera_start",
                                             "camera_stop",
                                             "connection_resume",
                                             "connection_suspend",
                                             "connection_tick",
                                             "decode_invite_image",
                                             "delete_key_status",
                                             "delete_local_key",
                                             "describe_dropped_file",
                                             "dialog_page",
                                             "dispatch",
                                             "i18n_all_keys",
                                             "i18n_current_locale",
                                             "i18n_dictionary",
                                             "i18n_set_locale",
                                             "i18n_supported_locales",
                                             "i18n_t",
                                             "i18n_t_fmt",
                                             "invite_qr_matrix",
                                             "invite_time_remaining_secs",
                                             "nickname_valid",
                                             "open_dialog_snapshot",
                                             "open_official_site",
                                             "open_path_with_os",
                                             "own_avatar",
                                             "participants_of_active_entity",
                                             "pick_any_file",
                                             "pick_any_files",
                                             "pick_image_file",
                                             "pick_save_path",
                                             "prepare_open_path",
                                             "read_avatar_file",
                                             "reentry_click",
                                             "reentry_config_read",
                                             "reentry_gate_state",
                                             "reentry_save",
                                             "reentry_set_enabled",
                                             "screen_protection_state",
                                             "set_relay_server_url",
                                             "startup_problem",
                                             "startup_retry",
                                             "update_apply",
                                             "update_state",
                                             "ustanovit_uvelichenie"};

// The size check and the lookups work together: 51 entries in the table and 51 different names
// found leave no room for an unlisted command. A new command therefore needs both its name in the
// list and a higher kAppCommandCount.
TEST(CommandTable, HoldsExactlyTheNamedCommands) {
  shell::CommandTable t;
  register_app_commands(t);
  EXPECT_EQ(t.size(), kAppCommandCount);
  for (auto name : kAllCommands) EXPECT_NE(t.find(name), nullptr) << name;
}

// Each name is one small step from a real one, by case, by a space at either end or by a lost
// letter, and the failure repeats it exactly as it was asked.
TEST(CommandTable, OnlyTheWholeExactNameMatches) {
  Shell s;
  test::register_memory_states(s.app);
  for (std::string_view name : {"App_state", "app_state ", " app_state", "app_stat", "APP_STATE", "nope"})
    EXPECT_EQ(s.answer(name), "ERR:\"command " + std::string(name) + " not found\"") << name;
  EXPECT_TRUE(s.app.events.empty());
}

// ---- lock gate ----

struct GateCase {
  const char* name;
  bool locked;
  bool running;
};

// Each case is a closed gate: locked, core not running, or both. Its name becomes the suffix of
// the test's name.
class LockGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(LockGate, RefusesAllButTheFiveBeforeReadingArguments) {
  Shell s;
  auto b = test::register_memory_states(s.app);
  b->reentry_gate.with([&](core::ReentryGate& g) { g.locked = GetParam().locked; });
  b->running = GetParam().running;
  // No arguments at all: the gate answers before any reader could complain.
  for (std::string_view cmd : {"app_state", "dispatch", "i18n_t", "i18n_dictionary", "read_avatar_file", "reentry_save",
                               "delete_local_key", "no_such_command"})
    EXPECT_EQ(s.answer(cmd), "ERR:\"reentry_locked\"") << cmd;
  // The answer tells the lock alone: in the "not_running" case it says false although the gate
  // refuses the other commands.
  EXPECT_EQ(s.answer("reentry_gate_state"), GetParam().locked ? R"({"locked":true})" : R"({"locked":false})");
  EXPECT_EQ(s.answer("call_state"), R"({"phase":"HIDDEN","peer_name":"","call_id":null,"muted":false,"message":""})");
  // call() gives the parsed answer under "value", so the texts are one level down.
  JsonValue texts = s.call("call_texts");
  ASSERT_TRUE(texts.find("value")->is_object());
  EXPECT_EQ(texts.find("value")->object_size(), 21u);
  // The command passes the gate, but no call owner has been put in the slot, so nothing is posted
  // and the answer is false.
  EXPECT_EQ(s.answer("call_action", R"({"action":"END_CURRENT"})"), "false");
  // A click without a slot leaves the lock as the case set it.
  EXPECT_EQ(s.answer("reentry_click", R"({"slot":null})"),
            GetParam().locked ? R"({"locked":true})" : R"({"locked":false})");
}

// These are the three closed combinations of the two flags. The fourth, unlocked and running, is
// the open gate that the LockGateOpen tests cover.
INSTANTIATE_TEST_SUITE_P(Closed, LockGate,
                         ::testing::Values(GateCase{"locked", true, true}, GateCase{"not_running", false, false},
                                           GateCase{"both", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(LockGateOpen, PassesEverythingAndUnknownNamesReachNotFound) {
  Shell s;
  test::register_memory_states(s.app);
  // The same name gets "reentry_locked" behind a closed gate; only an open gate lets it reach the
  // lookup that reports it as not found.
  EXPECT_EQ(s.answer("no_such_command"), "ERR:\"command no_such_command not found\"");
  EXPECT_EQ(s.answer("i18n_t"), "ERR:\"command i18n_t missing required key key\"");
  // An argument the command does not know is ignored. Only the opening quote is compared, so the
  // test holds whatever the translated text is.
  EXPECT_EQ(s.answer("i18n_t", R"({"key":"call.call","ignored":1})").substr(0, 1), "\"");
}

TEST(LockGateOpen, WithoutACoreRegisteredTheGateStandsAside) {
  // A null app and an app without a registered core both give the gate nothing to ask, and both
  // let the command pass.
  EXPECT_FALSE(lock_gate("app_state", nullptr).has_value());
  test::FakeApp app;
  EXPECT_FALSE(lock_gate("app_state", &app).has_value());
}

// ---- typed readers ----

struct ReaderCase {
  const char* cmd;
  const char* args;
  const char* expect;  // answer, or "ERR:" and the start of the failure text
};

class Readers : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, AcceptOrRefuseWithTheShellsTexts) {
  Shell s;
  test::register_memory_states(s.app);
  std::string got = s.answer(GetParam().cmd, GetParam().args);
  std::string want = GetParam().expect;
  if (want.starts_with("ERR:")) {
    EXPECT_TRUE(got.starts_with(want)) << got;
  } else
    EXPECT_EQ(got, want);
}

// The rows sit on both sides of each range. A slot is an optional u8: null, absent and 3 are read,
// while 256, -1 and 2.5 are refused. A revision goes up to 18446744073709551615 and a limit up to
// 4294967295; one more fails. An absent required argument gives "missing required key", a present
// but wrong one "invalid args". One bad element, such as 256 among the numbers, refuses the whole
// list.
INSTANTIATE_TEST_SUITE_P(
    Table, Readers,
    ::testing::Values(
        ReaderCase{"reentry_click", R"({"slot":null})", R"({"locked":false})"},
        ReaderCase{"reentry_click", R"({})", R"({"locked":false})"},
        ReaderCase{"reentry_click", R"({"slot":3})", R"({"locked":false})"},
        ReaderCase{"reentry_click", R"({"slot":256})", "ERR:\"invalid args `slot` for command `reentry_click`: "},
        ReaderCase{"reentry_click", R"({"slot":-1})", "ERR:\"invalid args `slot` for command `reentry_click`: "},
        ReaderCase{"reentry_click", R"({"slot":2.5})", "ERR:\"invalid args `slot` for command `reentry_click`: "},
        ReaderCase{"avatar_bytes_of_active_slot", R"({"slotIndex":255,"revision":0})", "BYTES:"},
        ReaderCase{"avatar_bytes_of_active_slot", R"({"slotIndex":256,"revision":0})",
                   "ERR:\"invalid args `slotIndex` for command `avatar_bytes_of_active_slot`: "},
        ReaderCase{"avatar_bytes_of_active_slot", R"({"slotIndex":1,"revision":"7"})",
                   "ERR:\"invalid args `revision` for command `avatar_bytes_of_active_slot`: "},
        ReaderCase{"avatar_bytes_of_active_slot", R"({"slotIndex":1,"revision":18446744073709551615})", "BYTES:"},
        ReaderCase{"avatar_bytes_of_active_slot", R"({"slotIndex":1,"revision":18446744073709551616})",
                   "ERR:\"invalid args `revision` for command `avatar_bytes_of_active_slot`: "},
        ReaderCase{"avatar_bytes_of_active_slot", R"({"slotIndex":1,"revision":-3})",
                   "ERR:\"invalid args `revision` for command `avatar_bytes_of_active_slot`: "},
        ReaderCase{"avatar_bytes_of_active_slot", R"({"revision":1})",
                   "ERR:\"command avatar_bytes_of_active_slot missing required key slotIndex\""},
        ReaderCase{"dialog_page", R"({"limit":4294967295})", "[]"},
        ReaderCase{"dialog_page", R"({"limit":4294967296})", "ERR:\"invalid args `limit` for command `dialog_page`: "},
        ReaderCase{"dialog_page", R"({"limit":1.5})", "ERR:\"invalid args `limit` for command `dialog_page`: "},
        ReaderCase{"dialog_page", R"({"limit":0})", "[]"},
        ReaderCase{"i18n_t_fmt", R"({"key":"x","args":[1]})", "ERR:\"invalid args `args` for command `i18n_t_fmt`: "},
        ReaderCase{"reentry_save", R"({"startClicks":1,"numbers":[1,256],"endClicks":1})",
                   "ERR:\"invalid args `numbers` for command `reentry_save`: "},
        ReaderCase{"open_official_site", R"({"section":"nope"})", "false"},
        ReaderCase{"call_action", R"({"action":"answer_incoming"})", "false"},
        ReaderCase{"ustanovit_uvelichenie", R"({"koefficient":"1"})",
                   "ERR:\"invalid args `koefficient` for command `ustanovit_uvelichenie`: "}));

// Here the failure texts are compared whole, where the table above compares only their start. An
// integer outside the range is an "invalid value", while a fraction is an "invalid type".
TEST(Readers, PinnedDescriptionsOfRangeAndTypeFailures) {
  Shell s;
  test::register_memory_states(s.app);
  // The reader's own words after the shell's prefix.
  EXPECT_EQ(s.answer("reentry_click", R"({"slot":256})"),
            "ERR:\"invalid args `slot` for command `reentry_click`: invalid value: integer `256`, expected u8\"");
  EXPECT_EQ(s.answer("reentry_click", R"({"slot":-1})"),
            "ERR:\"invalid args `slot` for command `reentry_click`: invalid value: integer `-1`, expected u8\"");
  EXPECT_EQ(s.answer("dialog_page", R"({"limit":1.5})"),
            "ERR:\"invalid args `limit` for command `dialog_page`: invalid type: floating point `1.5`, expected u32\"");
}

TEST(SharedStates, AMissingStateIsNamedByItsParameter) {
  Shell s;  // nothing registered
  EXPECT_EQ(s.answer("app_state"), "ERR:\"state `bridge` is not registered for command `app_state`\"");
  // The text names the command's parameter and not the type of the state: call_state and
  // delete_key_status both say `slot`, though they need different states.
  EXPECT_EQ(s.answer("call_state"), "ERR:\"state `slot` is not registered for command `call_state`\"");
  EXPECT_EQ(s.answer("delete_key_status"), "ERR:\"state `slot` is not registered for command `delete_key_status`\"");
  core::BridgeOptions o;
  o.start_threads = false;
  // With only the core registered, the gate finds it open and lets dispatch through, and the next
  // state it lacks is the one named.
  s.app.states().manage(core::new_bridge_state(o));
  EXPECT_EQ(s.answer("dispatch", R"({"action":{"type":"ToggleMenu"}})"),
            "ERR:\"state `keyOwner` is not registered for command `dispatch`\"");
}

// ---- bodies over the in-memory core ----

TEST(Dispatch, RunsTheActionAndTheNextReadShowsIt) {
  Shell s;
  test::register_memory_states(s.app);
  // The answer of a dispatch carries no view, so the effect has to be read back with a second
  // command.
  EXPECT_EQ(s.answer("dispatch", R"({"action":{"type":"ToggleMenu"}})"), "null");
  JsonValue view = s.call("app_state");
  const JsonValue* v = view.find("value");
  ASSERT_TRUE(v != nullptr && v->is_object());
  // The number of fields is fixed here; a field added to or taken from the view must change this
  // count too.
  EXPECT_EQ(v->object_size(), 63u);
  EXPECT_TRUE(v->find("menu_open")->as_bool());
  EXPECT_FALSE(v->find("persistence_active")->as_bool());
}

TEST(Dispatch, ARecordThatDoesNotReadIsRefusedWithTheReadersText) {
  Shell s;
  test::register_memory_states(s.app);
  // The record's own reader finds the unknown type, and its words follow the shell's usual prefix.
  // Without any action the failure is the missing key instead.
  std::string got = s.answer("dispatch", R"({"action":{"type":"NoSuchThing"}})");
  EXPECT_TRUE(got.starts_with("ERR:\"invalid args `action` for command `dispatch`: unknown variant `NoSuchThing`"))
      << got;
  EXPECT_EQ(s.answer("dispatch"), "ERR:\"command dispatch missing required key action\"");
}

// Both paths come straight from the page, one as a file to send and one as a target to write. The
// refusal uses the shell's text for bad arguments, and only its common start is compared.
TEST(Dispatch, FilesNotHandedOutAreRefusedBeforeTheCore) {
  Shell s;
  test::register_memory_states(s.app);
  std::string got = s.answer(
      "dispatch",
      R"({"action":{"type":"SendFiles","value":{"peer_slot_index":2,"files":[{"path":"/etc/shadow","display_name":"x"}],"priority":false}}})");
  EXPECT_TRUE(got.starts_with("ERR:\"invalid args `action` for command `dispatch`: ")) << got;
  got = s.answer(
      "dispatch",
      R"({"action":{"type":"SaveAttachment","value":{"peer_slot_index":2,"attachment_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],"target_path":"/root/.bashrc"}}})");
  EXPECT_TRUE(got.starts_with("ERR:\"invalid args `action` for command `dispatch`: ")) << got;
}

TEST(Dispatch, ClosedActivityDropsTheActionWithANullAnswer) {
  Shell s;
  PreparedCore p = store_backed_core();
  register_shared_states(s.app, p);
  p.activity->closed = true;
  // A dropped action answers null just as a completed one does, so only the menu state read from
  // the core tells the two apart.
  EXPECT_EQ(s.answer("dispatch", R"({"action":{"type":"ToggleMenu"}})"), "null");
  EXPECT_FALSE(core::read_ui(*p.bridge).menu_open);
  // The count of running dispatches is back at zero on the dropped path as well as on the
  // completed one below.
  EXPECT_EQ(p.activity->active_dispatches.load(), 0u);
  p.activity->closed = false;
  EXPECT_EQ(s.answer("dispatch", R"({"action":{"type":"ToggleMenu"}})"), "null");
  EXPECT_TRUE(core::read_ui(*p.bridge).menu_open);
  EXPECT_EQ(p.activity->active_dispatches.load(), 0u);
}

TEST(Dispatch, ScreenProtectionFollowsItsToggleOnly) {
  Shell s;
  test::register_memory_states(s.app);
  // An action that has nothing to do with protection must not touch the window, so its record of
  // protection calls stays empty.
  s.answer("dispatch", R"({"action":{"type":"ToggleMenu"}})");
  EXPECT_TRUE(s.app.main->protection.empty());
  s.answer("dispatch", R"({"action":{"type":"ToggleScreenProtectionDisabled"}})");
  ASSERT_EQ(s.app.main->protection.size(), 1u);
  // The toggle switches the protection off, so the window is told false, and told only once.
  EXPECT_FALSE(s.app.main->protection.back());
}

TEST(DialogChanges, ANoticeIsAcknowledgedOnlyOnceItsEmissionSucceeded) {
  test::FakeApp app;
  core::BridgeRef b = test::register_memory_states(app);
  ASSERT_TRUE(b->chat);
  using test_ids::gid, test_ids::pid;
  // One message in each of two dialogs, with peers 2 and 3, leaves one pending notice per dialog,
  // which makes the two expected below.
  for (uint8_t peer : {2, 3})
    ASSERT_TRUE(b->chat->append_plain(chat::DialogKey::of(gid(1), pid(1), pid(peer)), pid(1), "hi", 1).ok());
  const auto notices = core::pending_dialog_changes(*b);
  ASSERT_EQ(notices.size(), 2u);

  // The first emission fails: that notice stays, the other one still goes.
  app.refused_emits = 1;
  emit_dialog_changes(app, *b);
  ASSERT_EQ(app.events.size(), 1u);
  // The refused emission was that of notices[0], so the one event that arrived carries notices[1];
  // the pass went on after the failure.
  EXPECT_EQ(app.events[0], (std::pair<std::string, std::string>("dialog_changed",
                                                                core::records::serialize_dialog_changed(notices[1]))));
  ASSERT_EQ(core::pending_dialog_changes(*b), std::vector{notices[0]});

  // The second pass sends just the notice that stayed, so the page receives notices[1] before
  // notices[0]. The third pass finds nothing pending, and the count stays at 2.
  emit_dialog_changes(app, *b);
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[1].second, core::records::serialize_dialog_changed(notices[0]));
  EXPECT_TRUE(core::pending_dialog_changes(*b).empty());
  emit_dialog_changes(app, *b);
  EXPECT_EQ(app.events.size(), 2u);
}

TEST(Translations, FormatPairsFromTheFrontAndDropsTheOddOne) {
  Shell s;
  test::register_memory_states(s.app);
  // An unknown key is its own text, which gives a template to fill.
  EXPECT_EQ(s.answer("i18n_t_fmt", R"({"key":"{a} and {b}","args":["a","1","b"]})"), R"("1 and {b}")");
  // The pairs are applied one after another to the text so far: "a" turns it into "{b} and {b}",
  // and "b" then fills both places with 2. A value that looks like a placeholder is thus filled by
  // a later pair.
  EXPECT_EQ(s.answer("i18n_t_fmt", R"({"key":"{a} and {b}","args":["a","{b}","b","2"]})"), R"("2 and 2")");
  EXPECT_EQ(s.answer("i18n_t_fmt", R"({"key":"{a} and {b}","args":[]})"), R"("{a} and {b}")");
}

TEST(Translations, OnlyTheSixExactTagsSwitchTheLanguage) {
  Shell s;
  test::register_memory_states(s.app);
  // Wrong case, a region suffix, an unsupported language and a trailing space are all passed over
  // without an error: the answer is null as for a good tag, so the current language has to be read
  // to see that nothing changed.
  for (const char* tag : {"EN", "en-US", "de", "ru "}) {
    EXPECT_EQ(s.answer("i18n_set_locale", std::string(R"({"tag":")") + tag + "\"}"), "null");
    EXPECT_EQ(s.answer("i18n_current_locale"), R"("en")") << tag;
  }
  EXPECT_EQ(s.answer("i18n_set_locale", R"({"tag":"ru"})"), "null");
  EXPECT_EQ(s.answer("i18n_current_locale"), R"("ru")");
  // Back to English, since the language is not part of the shell and other tests start from "en".
  EXPECT_EQ(s.answer("i18n_set_locale", R"({"tag":"en"})"), "null");
  EXPECT_EQ(s.answer("i18n_supported_locales"),
            R"([{"tag":"en","name":"English"},{"tag":"pl","name":"Polski"},{"tag":"ru","name":"Русский"},)"
            R"({"tag":"ja","name":"日本語"},{"tag":"be","name":"Беларуская"},{"tag":"es","name":"Español"}])");
  JsonValue keys = s.call("i18n_all_keys");
  EXPECT_EQ(keys.find("value")->items().size(), i18n::kKeyCount);
}

TEST(Translations, TheDictionaryIsEveryKeysTextInTheCurrentLanguage) {
  Shell s;
  test::register_memory_states(s.app);
  // Russian comes first so that the last round leaves the language at English.
  for (const char* tag : {"ru", "en"}) {
    ASSERT_EQ(s.answer("i18n_set_locale", std::string(R"({"tag":")") + tag + "\"}"), "null");
    JsonValue dict = s.call("i18n_dictionary");
    const JsonValue* texts = dict.find("value");
    ASSERT_TRUE(texts != nullptr && texts->is_object()) << tag;
    // An equal count together with a hit for each key below shows that the dictionary has neither
    // a missing nor an extra key.
    EXPECT_EQ(texts->object_size(), i18n::kKeyCount) << tag;
    for (const auto& key : i18n::all_keys()) {
      const JsonValue* text = texts->find(key);
      ASSERT_TRUE(text != nullptr && text->is_string()) << tag << " " << key;
      // The expected text is asked for while the same language is current, so both sides must
      // follow the switch.
      EXPECT_EQ(text->as_string(), i18n::translate(key)) << tag << " " << key;
    }
  }
}

TEST(Reentry, SavingNeedsAStoreAndValuesInRange) {
  Shell s;
  test::register_memory_states(s.app);
  EXPECT_EQ(s.answer("reentry_config_read"),
            R"({"enabled":false,"configured":false,"start_clicks":0,"numbers":[],"end_clicks":0})");
  // These values are in range, so the only obstacle is the missing store, and the answer is
  // "unavailable".
  EXPECT_EQ(s.answer("reentry_save", R"({"startClicks":2,"numbers":[5,7],"endClicks":1})"), R"(ERR:"unavailable")");
  // The values are checked before the store, as these answers differ from the one above though
  // there is still no store. Refused are start clicks of 0 and 4, end clicks of 0, an empty list,
  // a list of 11 numbers, and the numbers 0 and 101.
  for (const char* args :
       {R"({"startClicks":0,"numbers":[5],"endClicks":1})", R"({"startClicks":4,"numbers":[5],"endClicks":1})",
        R"({"startClicks":1,"numbers":[5],"endClicks":0})", R"({"startClicks":1,"numbers":[],"endClicks":1})",
        R"({"startClicks":1,"numbers":[1,2,3,4,5,6,7,8,9,10,11],"endClicks":1})",
        R"({"startClicks":1,"numbers":[0],"endClicks":1})", R"({"startClicks":1,"numbers":[101],"endClicks":1})"})
    EXPECT_EQ(s.answer("reentry_save", args), R"(ERR:"write_failed")") << args;
  // Nothing has been configured in this start, so there is nothing to enable.
  EXPECT_EQ(s.answer("reentry_set_enabled", R"({"enabled":true})"), R"(ERR:"write_failed")");
}

// With no group, dialog or invite at hand, lists come back as "[]", single records as null and
// pictures as zero bytes, so the page gets an answer and not a failure.
TEST(SmallReaders, AnswersOfAnInMemoryStart) {
  Shell s;
  test::register_memory_states(s.app);
  EXPECT_EQ(s.answer("screen_protection_state"), R"({"active":false,"platform_hint":"desktop-linux-unavailable"})");
  EXPECT_EQ(s.answer("update_state"), "null");
  EXPECT_EQ(s.answer("own_avatar"), "BYTES:");
  EXPECT_EQ(s.answer("participants_of_active_entity"), "[]");
  EXPECT_EQ(s.answer("avatar_revisions_of_active_entity"), "[]");
  EXPECT_EQ(s.answer("open_dialog_snapshot"), "null");
  EXPECT_EQ(s.answer("invite_qr_matrix"), "null");
  EXPECT_EQ(s.answer("invite_time_remaining_secs"), "null");
  EXPECT_EQ(s.answer("camera_stop"), "null");
  // Stopping is allowed with no capture in the slot, and as often as the page likes.
  EXPECT_EQ(s.answer("camera_stop"), "null");
  EXPECT_EQ(s.answer("update_apply"), "false");
}

TEST(SmallReaders, NicknameCheckTrimsAndCounts) {
  Shell s;
  test::register_memory_states(s.app);
  auto ask = [&](const std::string& name) {
    std::string args = R"({"candidate":)";
    // The name is escaped as a JSON string; otherwise the line break in the last case would spoil
    // the arguments before the check could see it.
    append_json_string(args, name);
    return s.answer("nickname_valid", args + "}");
  };
  // Spaces alone are trimmed to an empty name, which is accepted. The limit lies between 64 and 65
  // characters, and a line break inside the name is refused.
  EXPECT_EQ(ask("   "), "true");
  EXPECT_EQ(ask(std::string(64, 'a')), "true");
  EXPECT_EQ(ask(std::string(65, 'a')), "false");
  EXPECT_EQ(ask("a\nb"), "false");
}

TEST(Zoom, OnlyFinitePositiveFactorsReachTheWebview) {
  Shell s;
  test::register_memory_states(s.app);
  // 0 and -1 also answer null, so only the window's record shows that they were dropped. Very
  // large and very small factors pass unchanged: the command checks the sign but does not clamp.
  for (const char* f : {"0.75", "0", "-1", "1e300", "5e-324"})
    EXPECT_EQ(s.answer("ustanovit_uvelichenie", std::string(R"({"koefficient":)") + f + "}"), "null");
  EXPECT_EQ(s.app.main->zoom, (std::vector<double>{0.75, 1e300, 5e-324}));
}

TEST(InviteCode, TheCodeOnScreenIsRenderedAndTimed) {
  Shell s;
  auto b = test::register_memory_states(s.app);
  // A code is known in two places, the table of invite codes that times it and the UI state that
  // shows it, so the test has to set both.
  auto code = b->invite_codes.create_invite_code(GroupId{});
  ASSERT_TRUE(code.has_value());
  b->ui.with([&](core::state::UiState& u) { u.invite_code = *code; });
  JsonValue qr = s.call("invite_qr_matrix");
  const JsonValue* v = qr.find("value");
  ASSERT_TRUE(v != nullptr && v->is_object());
  uint64_t size = v->find("size")->as_u64();
  EXPECT_GT(size, 0u);
  // The matrix is one flat list with an entry for each cell: a size of 25, for example, would need
  // 625 entries.
  EXPECT_EQ(v->find("dark")->items().size(), size * size);
  std::string left = s.answer("invite_time_remaining_secs");
  // A new code lasts 600 seconds; 599 is accepted because a second may turn over between creating
  // the code and asking.
  EXPECT_TRUE(left == "600" || left == "599") << left;
  // The text stays in the UI state, yet with its entry gone from the table there is no time left
  // to report.
  b->invite_codes.remove_invite_code(*code);
  EXPECT_EQ(s.answer("invite_time_remaining_secs"), "null");
  // Text that does not read as a code gives no matrix, and the answer is null instead of a
  // failure.
  b->ui.with([&](core::state::UiState& u) { u.invite_code = "not a code"; });
  EXPECT_EQ(s.answer("invite_qr_matrix"), "null");
}

// The memory states have no store owner. The status then reports the start-up code as an
// indeterminate result, while a request to delete fails with "no_owner", changes nothing and must
// not restart the program.
TEST(DeleteKey, WithoutAnOwnerTheStartupCodeIsReported) {
  Shell s;
  test::register_memory_states(s.app);
  EXPECT_EQ(
      s.answer("delete_key_status"),
      R"({"state":"indeterminate","code":"data_dir_busy","key_was_absent":false,"cleanup_pending":false,"blocks_previous_runtime":true})");
  EXPECT_EQ(
      s.answer("delete_local_key"),
      R"(ERR:{"state":"nothing_changed","code":"no_owner","key_was_absent":false,"cleanup_pending":false,"blocks_previous_runtime":false})");
  EXPECT_EQ(s.answer("acknowledge_delete_key_result"), "null");
  EXPECT_EQ(s.app.restarts, 0);
}

// Builds a real installation in a temporary folder, with a keyring in memory, so that deleting the
// key runs its full course. The store, the key and the sealed file must be in place before the
// states are registered.
TEST(DeleteKey, ARequestRemovesTheOpenedAttachments) {
  namespace lk = local_key;
  lk::test::TempDir dir;
  fsys::path run = dir.path() / "run";
  fsys::create_directory(run);
  ::chmod(run.c_str(), 0700);
  // Put back for the tests that run after this one in the same process.
  talvir::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  // Both folders that temporary files may go to now lie inside the test's own one, so nothing is
  // written outside it.
  talvir::testing::ScopedEnv temp("TMPDIR", dir.path().string());
  auto keyring = std::make_shared<lk::MemoryKeyring>();
  auto h = lk::open_installation(dir.path() / "data", keyring, lk::test::sealed_file_reader());
  ASSERT_TRUE(h.ok());
  core::BridgeOptions o;
  o.start_threads = false;
  PreparedCore p;
  p.bridge = core::new_bridge_state(o);
  p.key_owner->owner = std::make_shared<LocalStore>(std::move(h).value(), p.activity);
  // No pause before the restart, so the test does not have to wait for it.
  p.key_owner->restart_wait = std::chrono::milliseconds(0);
  auto key = lk::load_or_create_data_key(*p.key_owner->owner, true);
  ASSERT_TRUE(key.ok());
  // Leaves data sealed under the new key in the core's folder, so the request meets a store that
  // is in use.
  lk::test::seal_into(p.key_owner->owner->handle.core_folder, key->key);
  Shell s;
  register_shared_states(s.app, p);

  JsonValue prepared = s.call("prepare_open_path", R"({"suggested":"secret.pdf"})");
  ASSERT_TRUE(prepared.find("value") != nullptr && prepared.find("value")->is_string());
  fsys::path opened = prepared.find("value")->as_string();
  // The path has the form run/<folder>/secret.pdf: the file gets a folder of its own inside the
  // runtime directory.
  EXPECT_EQ(opened.parent_path().parent_path(), run);
  // The command only prepares the path; the test writes the file itself, as saving an opened
  // attachment would.
  std::ofstream(opened) << "plaintext";
  ASSERT_TRUE(fsys::exists(opened));

  EXPECT_EQ(s.answer("delete_local_key"), "null");
  // A successful request restarts the program exactly once, unlike the refused one in the test
  // above.
  EXPECT_EQ(s.app.restarts, 1);
  // The whole folder made for the file must be gone, not just the file in it.
  EXPECT_FALSE(fsys::exists(opened.parent_path()));
}

// With an owner in place and no earlier request to delete, the status is null, where a start
// without an owner reports its start-up code.
TEST(DeleteKey, AFreshStoreHasNothingToReport) {
  Shell s;
  PreparedCore p = store_backed_core();
  register_shared_states(s.app, p);
  EXPECT_EQ(s.answer("delete_key_status"), "null");
}

}  // namespace commands_test
}  // namespace talvir::desktop
