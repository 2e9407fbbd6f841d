/*
 * Checks the embedded translation tables as data, without selecting a language. A hand-kept key
 * list fixes which keys exist and in what order, and the English table is the reference for
 * placeholders and for telling a translation from a copy. Checks that apply to a single table run
 * once per locale through a parameterised suite; the others look at the key list, the English
 * table or a few keys across all locales. Each test parses the tables it needs again, so the tests
 * share nothing but the constant key list and can run in any order.
 */
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace talvir::i18n {
namespace tables_test {

// Every key, in table order.
const std::vector<std::string> kKeys{
    "about.description",
    "about.official_website",
    "about.title",
    "channel.leave_or_delete",
    "chat.cancel_selection",
    "chat.create_channel_plus_one",
    "chat.delete",
    "chat.delete_selected_confirm",
    "chat.history_unreadable",
    "chat.input_placeholder",
    "chat.notes_self",
    "chat.priority_compose_title",
    "chat.send_paused",
    "chat.disk_full",
    "chat.not_saved",
    "chat.sending",
    "chat.size_exceeded",
    "chat.size_expansion_note",
    "chat.size_hint",
    "common.back",
    "common.cancel",
    "common.confirm_delete",
    "common.confirm_leave",
    "common.delete",
    "common.done",
    "common.save_changes",
    "common.understood",
    "create_group.auto_name_prefix",
    "create_group.lifetime_1d",
    "create_group.lifetime_2d",
    "create_group.lifetime_30d",
    "create_group.lifetime_3d",
    "create_group.lifetime_7d",
    "create_group.lifetime_label",
    "create_group.lifetime_unlimited",
    "create_group.name_label",
    "create_group.name_placeholder",
    "create_group.size_hint",
    "create_group.size_label",
    "create_group.submit_create",
    "create_group.title_edit",
    "create_group.title_new",
    "desktop.persistence_ephemeral",
    "desktop.screen_protection_unavailable",
    "group_feed.creator_temp",
    "group_feed.invite_participant",
    "group_feed.note",
    "group_feed.participant_temp",
    "group_feed.unreadable",
    "group_feed.you",
    "invite.channel_name_label",
    "invite.channel_name_placeholder",
    "invite.no_connection",
    "invite.save",
    "ios.screen_protection_notice",
    "join.create_new_channel",
    "join.enter_code",
    "join.error.internal",
    "join.error.invalid_code",
    "join.error.network",
    "join.error.not_confirmed",
    "join.error.not_confirmed_yet",
    "join.error.not_found",
    "join.invitation_channel",
    "join.invitation_group",
    "join.nickname_label",
    "join.nickname_label_channel",
    "join.nickname_placeholder",
    "join.nickname_required",
    "join.qr_scanner",
    "join.scan_hint",
    "join.scan_unsupported",
    "join.camera_denied",
    "join.camera_busy",
    "join.drop_no_invite",
    "join.scanning",
    "join.retry_same_code",
    "join.submit",
    "join.tap_to_scan",
    "join.title_channel",
    "join.title_group",
    "join.waiting",
    "legal.contacts",
    "legal.official_website",
    "legal.privacy_policy",
    "legal.transparency",
    "main_screen.beta_text",
    "main_screen.channel_plus_one",
    "main_screen.consent_checkbox",
    "main_screen.consent_required",
    "main_screen.consent_info_body",
    "main_screen.consent_info_link",
    "main_screen.consent_info_title",
    "main_screen.create_group",
    "main_screen.join_group",
    "main_screen.no_network_body",
    "main_screen.no_network_title",
    "menu.channels",
    "menu.confirm.delivery_failed",
    "menu.confirm.leave",
    "menu.confirm.leave_channel",
    "menu.confirm.leave_group",
    "menu.confirm.remove",
    "menu.confirm.remove_channel",
    "menu.confirm.remove_group",
    "menu.confirm.remove_participant",
    "menu.confirm.remove_member",
    "menu.delete_key",
    "menu.groups",
    "menu.language",
    "menu.legal",
    "menu.membership",
    "menu.section_conditional",
    "menu.section_permanent",
    "notifications.debug_test_button",
    "notifications.obfuscated_body",
    "notifications.obfuscated_title",
    "tray.open",
    "tray.quit",
    "notifications.service_running",
    "notifications.permission_denied_hint",
    "offline.clock_wrong",
    "offline.message_queued",
    "offline.priority_queued",
    "priority.monitor_empty",
    "profile.edit_title",
    "profile.nickname_invalid",
    "profile.nickname_save",
    "profile.self_profile",
    "restriction.block_plain",
    "restriction.block_priority",
    "restriction.for_all",
    "restriction.for_me",
    "restriction.remove",
    "restriction.title",
    "settings.about",
    "settings.disable_screen_protection",
    "settings.enable_delete_key",
    "settings.title",
    "avatar.edit_title",
    "avatar.drop_single_only",
    "avatar.drop_not_an_image",
    "avatar.pick",
    "avatar.image_filter",
    "avatar.save",
    "avatar.hint",
    "settings.delete_key_warning_menu",
    "settings.delete_key_warning_data",
    "settings.delete_key_warning_recovery",
    "menu.confirm.delete_key",
    "menu.confirm.delete_key_body",
    "menu.confirm.delete_key_recovery",
    "menu.delete_key_done",
    "menu.delete_key_done_recovery",
    "menu.delete_key_working",
    "menu.delete_key_cleanup_pending",
    "menu.delete_key_error_nothing_changed",
    "menu.delete_key_error_indeterminate",
    "menu.delete_key_error_busy",
    "menu.delete_key_error_running",
    "settings.reentry.title",
    "settings.reentry.description",
    "settings.reentry.configure",
    "settings.reentry.overlay_title",
    "settings.reentry.click_single",
    "settings.reentry.click_double",
    "settings.reentry.click_triple",
    "settings.reentry.save",
    "settings.reentry.error_save_failed",
    "settings.reentry.error_save_unavailable",
    "settings.reentry.guide_lead",
    "settings.reentry.guide_step_1",
    "settings.reentry.guide_step_2",
    "settings.reentry.guide_step_3",
    "settings.reentry.guide_step_4",
    "settings.reentry.guide_no_hints",
    "settings.reentry.guide_remember",
    "settings.reentry.guide_scroll",
    "settings.reentry.guide_important",
    "settings.storage",
    "settings.storage_overlay_title",
    "settings.storage_device",
    "settings.storage_device_note",
    "settings.storage_provider",
    "settings.storage_private",
    "settings.storage_in_development",
    "chat.attach",
    "chat.attach_file",
    "chat.attach_gallery",
    "chat.attachment_unavailable",
    "chat.attachment_request_again",
    "chat.attachment_save",
    "chat.attachment_cancel",
    "chat.attachment_drop_single_only",
    "chat.attachment_limit",
    "chat.attachment_drop_not_a_file",
    "chat.attachment_open",
    "chat.attachment_open_failed",
    "chat.attachment_open_choose",
    "chat.attachment_failed",
    "chat.attachment_waiting_room",
    "chat.attachment_name_edit",
    "chat.attachment_name_edit_done",
    "chat.attachment_remove_choice",
    "update.ready_title",
    "update.whats_new",
    "update.all_changes",
    "update.apply",
    "update.applying",
    "update.failed_title",
    "update.dismiss",
    "call.answer",
    "call.audio_title",
    "call.busy",
    "call.call",
    "call.calling",
    "call.channel_description",
    "call.channel_name",
    "call.confirm_title",
    "call.connecting",
    "call.conversation",
    "call.declined",
    "call.decline",
    "call.ended",
    "call.failed",
    "call.hangup",
    "call.incoming_from",
    "call.incoming_title",
    "call.mute",
    "call.muted",
    "call.no_answer",
    "call.ongoing",
    "call.outgoing_title",
    "call.peer_ringing",
    "call.placeholder",
    "call.route_bluetooth",
    "call.route_earpiece",
    "call.route_speaker",
    "call.route_wired",
    "call.unmute",
    "call.presentation_channel_needed",
    "call.presentation_full_screen_needed",
    "call.presentation_later",
    "call.presentation_open_settings",
    "startup.title",
    "startup.cause_keyring_locked",
    "startup.cause_keyring_unavailable",
    "startup.cause_data_dir_busy",
    "startup.cause_key_missing",
    "startup.cause_key_changed",
    "startup.cause_data_unreadable",
    "startup.cause_damaged_file",
    "startup.cause_store",
    "startup.cause_disk_full",
    "startup.data_kept",
    "startup.retry",
    "startup.continue",
    "startup.retrying",
    "units.decimal_mark",
    "units.bytes",
    "units.kilobytes",
    "units.megabytes",
    "units.gigabytes",
    "units.minutes",
    "units.hours",
    "units.days",
    "attachment.kind_photo",
    "attachment.kind_video",
    "attachment.kind_audio",
    "attachment.kind_document",
    "attachment.kind_file",
};

// "{name}" placeholders of a text.
std::set<std::string> placeholders(const std::string& text) {
  // A set, so a placeholder used twice in a text is listed once; callers that care about the
  // number of uses must count them separately.
  std::set<std::string> out;
  // The search resumes one character after the last opening brace, not after the end of the
  // candidate. In "{{n}}" the brace at 0 has no name behind it and is dropped, then the brace at 1
  // yields "{n}".
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    // Will stop at the first character that is neither a lowercase ASCII letter nor an underscore,
    // or at the end of the text.
    std::size_t end = open + 1;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) ++end;
    // Needs at least one name character and a closing brace, so "{}", "{N}" and "{n" give nothing.
    // For "{n}" open is 0 and end is 2, and the three characters from 0 are kept, braces included.
    if (end > open + 1 && end < text.size() && text[end] == '}') out.insert(text.substr(open, end - open + 1));
  }
  return out;
}

// Gives lookup by key but loses the table order, so the order test reads the entries directly.
// Tests use at() on the result: a missing key throws, which fails the test instead of quietly
// comparing an empty text.
std::map<std::string, std::string> as_map(const LanguageTable& t) { return {t.entries.begin(), t.entries.end()}; }

TEST(I18nTables, TheKeyListHoldsEachKeyOnce) {
  EXPECT_EQ(kKeys.size(), kKeyCount);
  // The length alone would also be right for a list that names one key twice and leaves another
  // out; the set shrinks in that case.
  EXPECT_EQ(std::set<std::string>(kKeys.begin(), kKeys.end()).size(), kKeyCount);
}

// The two checks in the loop tell apart a table that was not embedded from one whose bytes are
// there but do not parse, since parsing answers a bad text with an empty table.
TEST(I18nTables, AllSixTablesAreEmbedded) {
  for (LocaleIndex i = 0; i < kLocaleCount; ++i) {
    EXPECT_FALSE(embedded_table_text(i).empty()) << locale_tag(i);
    EXPECT_FALSE(load_language_table(i).empty()) << locale_tag(i);
  }
  // The count is also the first index past the last table, so this covers the out-of-range answer.
  EXPECT_TRUE(embedded_table_text(kLocaleCount).empty());
}

// The parameter is the locale index. Each TEST_P below runs once for every index given by the
// instantiation further down, so a new rule for all languages needs just one more TEST_P.
class EveryTable : public ::testing::TestWithParam<LocaleIndex> {};

// Comparing whole lists catches a missing key, an extra key and a changed order at once. Adding a
// key therefore means adding it at the same place in all the tables and in the list above, and
// raising kKeyCount.
TEST_P(EveryTable, HoldsTheKeysInTableOrder) {
  const LanguageTable t = load_language_table(GetParam());
  ASSERT_FALSE(t.empty()) << locale_tag(GetParam());
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.entries) keys.push_back(k);
  // A repeated key would collapse into one entry and shorten the list.
  EXPECT_EQ(keys, kKeys);
}

// An empty text would not show up as an error at run time: translate treats it as missing and
// answers in English, so the gap has to be caught here.
TEST_P(EveryTable, HasNoBlankText) {
  for (const auto& [k, v] : load_language_table(GetParam()).entries) {
    EXPECT_FALSE(v.empty()) << k;
    // Finds nothing when the text consists of spaces, tabs and line breaks alone, which the check
    // for an empty text lets through.
    EXPECT_NE(v.find_first_not_of(" \t\r\n"), std::string::npos) << k;
    // Without a leading space the first other character is at 0 and the substring is the whole
    // text. For " Save" it is at 1, the substring is "Save" and the comparison fails.
    EXPECT_EQ(v, v.substr(v.find_first_not_of(' '))) << "leading blank in " << k;
    EXPECT_NE(v.back(), ' ') << "trailing blank in " << k;
  }
}

// Callers pass the same argument names whatever the language, so a renamed or lost placeholder in
// one translation would leave braces on the screen or drop a value.
TEST_P(EveryTable, UsesTheEnglishPlaceholdersOfEachKey) {
  const auto english = as_map(load_language_table(0));
  for (const auto& [k, v] : load_language_table(GetParam()).entries) {
    // Compared as sets, so a translation may put the placeholders in another order. For the
    // English table itself this compares equal by construction, and only the brace count below
    // tests anything.
    EXPECT_EQ(placeholders(v), placeholders(english.at(k))) << locale_tag(GetParam()) << " " << k;
    // Braces appear only as placeholders, so filling never meets a stray one.
    const auto braces =
        static_cast<std::size_t>(std::count(v.begin(), v.end(), '{') + std::count(v.begin(), v.end(), '}'));
    // Counts occurrences, not distinct names: "{n} of {n}" has one placeholder but two uses.
    std::size_t uses = 0;
    for (const auto& p : placeholders(v)) {
      // Stepping by one character cannot count a use twice, because each match begins with a brace
      // and has no second opening brace inside.
      for (std::size_t at = v.find(p); at != std::string::npos; at = v.find(p, at + 1)) ++uses;
    }
    // Each use accounts for two braces. "{bytes} bytes (about {chars})" has four braces and two
    // uses, which agrees; an added lone "{" would make five against four.
    EXPECT_EQ(braces, 2 * uses) << locale_tag(GetParam()) << " " << k;
  }
}

// Product names stay as they are in every language.
TEST_P(EveryTable, KeepsProductNames) {
  const auto t = as_map(load_language_table(GetParam()));
  // Stops here if the table did not load, so that the failure reads as an empty table and not as
  // an exception from at().
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.at("about.title"), "TALVIR");
  EXPECT_EQ(t.at("notifications.obfuscated_title"), "TALVIR");
  EXPECT_EQ(t.at("chat.create_channel_plus_one"), "+ Duzuduz +1");
  for (const char* key :
       {"main_screen.channel_plus_one", "join.title_channel", "join.create_new_channel", "join.invitation_channel"}) {
    // Only the name has to occur; the words around it are free to be translated.
    EXPECT_NE(t.at(key).find("Duzuduz +1"), std::string::npos) << key;
  }
  for (const char* key : {"notifications.service_running", "tray.open", "tray.quit"}) {
    EXPECT_NE(t.at(key).find("TALVIR"), std::string::npos) << key;
  }
}

// Only names and marks may read as in English; everything else is translated.
TEST_P(EveryTable, IsATranslationNotACopy) {
  // Returning early counts as a pass for English, which would otherwise match itself on every key.
  if (GetParam() == 0) return;  // the reference itself
  const auto t = load_language_table(GetParam());
  ASSERT_FALSE(t.empty());
  const auto english = as_map(load_language_table(0));
  // Keys listed here are allowed to equal the English text, not required to. A new key whose text
  // is rightly the same in some language has to be added, or the test fails for that language.
  const std::set<std::string> may_match{"about.title", "notifications.obfuscated_title", "chat.create_channel_plus_one",
                                        "main_screen.channel_plus_one", "call.route_bluetooth",
                                        // Units and marks that several languages share.
                                        "units.decimal_mark", "units.bytes", "units.kilobytes", "units.megabytes",
                                        "units.gigabytes", "units.minutes", "units.hours", "units.days",
                                        "attachment.kind_audio"};
  for (const auto& [k, v] : t.entries) {
    if (!may_match.count(k)) {
      EXPECT_NE(v, english.at(k)) << locale_tag(GetParam()) << " " << k;
    }
  }
}

// Only the two Cyrillic languages write Cyrillic: a unit or label copied from
// them would show in an interface that reads otherwise.
TEST_P(EveryTable, WritesCyrillicOnlyInTheCyrillicLanguages) {
  // The exemption goes by tag and not by index, so it does not depend on the order of the locales.
  const std::string_view tag = locale_tag(GetParam());
  if (tag == "ru" || tag == "be") return;
  for (const auto& [k, v] : load_language_table(GetParam()).entries) {
    // Cyrillic letters are U+0400..U+04FF: lead bytes 0xD0..0xD3 in UTF-8.
    const bool cyrillic = std::any_of(v.begin(), v.end(), [](char c) {
      // Plain char may be signed, in which case 0xD0 would read as a negative number and never
      // fall in the range. Looking at single bytes is enough: UTF-8 continuation bytes lie in
      // 0x80..0xBF, so a byte in 0xD0..0xD3 is a lead byte. Polish and Spanish letters such as "ł"
      // (0xC5 0x82) and "ñ" (0xC3 0xB1) stay below it, and Japanese kana and common kanji start at
      // 0xE3 or above.
      const auto b = static_cast<unsigned char>(c);
      return b >= 0xD0 && b <= 0xD3;
    });
    EXPECT_FALSE(cyrillic) << tag << " " << k << ": " << v;
  }
}

// Range leaves out its end value, so this yields 0 to 5. The type is spelled out because the two
// bounds differ in type. The last argument names each run after its tag, as in
// "EveryTable.HasNoBlankText/pl"; such names must be unique and made of letters, digits and
// underscores, so a tag with a hyphen would not do.
INSTANTIATE_TEST_SUITE_P(Locales, EveryTable, ::testing::Range<LocaleIndex>(0, kLocaleCount),
                         [](const auto& info) { return std::string(locale_tag(info.param)); });

// The placeholders that callers fill: exactly these keys carry them.
TEST(I18nTables, PlaceholderKeys) {
  // Code that fills one of these texts must pass the names given here, without the braces. Only
  // English is read; the other tables are held to it by UsesTheEnglishPlaceholdersOfEachKey.
  const std::map<std::string, std::set<std::string>> expected{
      {"group_feed.participant_temp", {"{n}"}},
      {"chat.size_exceeded", {"{bytes}", "{chars}"}},
      {"chat.size_hint", {"{bytes}", "{chars}"}},
      {"update.ready_title", {"{version}"}},
      {"startup.cause_damaged_file", {"{file}"}},
      {"call.confirm_title", {"{name}"}},
      {"call.incoming_from", {"{name}"}},
      {"call.outgoing_title", {"{name}"}},
      {"units.bytes", {"{n}"}},
      {"units.kilobytes", {"{n}"}},
      {"units.megabytes", {"{n}"}},
      {"units.gigabytes", {"{n}"}},
      {"units.minutes", {"{n}"}},
      {"units.hours", {"{n}"}},
      {"units.days", {"{n}"}},
  };
  std::map<std::string, std::set<std::string>> found;
  for (const auto& [k, v] : load_language_table(0).entries) {
    // Keys without placeholders are left out of the map, so the comparison fails both when a
    // listed key loses one and when an unlisted key gains one.
    if (auto p = placeholders(v); !p.empty()) found[k] = p;
  }
  EXPECT_EQ(found, expected);
}

// The call overlay fills only the first "{name}", so each title holds one.
TEST(I18nTables, CallTitlesHoldOneName) {
  // The comparison of placeholder sets cannot see this, as a text with the name twice has the same
  // set as a text with it once. Hence the separate count over all locales.
  for (LocaleIndex i = 0; i < kLocaleCount; ++i) {
    const auto t = as_map(load_language_table(i));
    ASSERT_FALSE(t.empty()) << locale_tag(i);
    for (const char* key : {"call.confirm_title", "call.incoming_from", "call.outgoing_title"}) {
      const std::string& v = t.at(key);
      const auto first = v.find("{name}");
      // Must stop the test here: npos + 1 wraps to 0, so the next search would start from the
      // beginning and pass for a text that has no name at all.
      ASSERT_NE(first, std::string::npos) << locale_tag(i) << " " << key;
      EXPECT_EQ(v.find("{name}", first + 1), std::string::npos) << locale_tag(i) << " " << key;
    }
  }
}

// These wordings are compared character by character, so changing one of them in the English table
// means changing it here too. Keys not listed may be reworded without touching this test, as long
// as the rules above still hold.
TEST(I18nTables, EnglishTextsFixedByTheProduct) {
  const auto en = as_map(load_language_table(0));
  const std::map<std::string, std::string> fixed{
      {"chat.notes_self", "Notes"},
      {"group_feed.creator_temp", "Group creator"},
      {"group_feed.participant_temp", "Participant {n}"},
      {"chat.size_exceeded",
       "Your message exceeds the maximum size of {bytes} bytes (about {chars} characters). Please shorten it "
       "or split it into parts."},
      {"chat.size_hint", "maximum message size {bytes} bytes (about {chars} characters)"},
      {"update.ready_title", "New version {version} is ready"},
      {"call.confirm_title", "Call {name}?"},
      {"call.incoming_from", "Call from {name}"},
      {"call.outgoing_title", "Calling {name}"},
      {"notifications.obfuscated_title", "TALVIR"},
      {"notifications.obfuscated_body", "New message"},
      {"tray.open", "Open TALVIR"},
      {"tray.quit", "Quit TALVIR"},
      {"update.failed_title", "Update could not be installed"},
      {"common.back", "Back"},
      {"common.cancel", "Cancel"},
      {"common.understood", "Understood"},
      {"call.call", "Call"},
      {"menu.channels", "Channels +1"},
      {"menu.delete_key", "Delete key"},
      {"settings.title", "Settings"},
      {"update.dismiss", "don't update"},
      {"settings.reentry.title", "Scenario entry"},
  };
  // Uses EXPECT, so one run reports each wording that differs and not just the first.
  for (const auto& [k, v] : fixed) EXPECT_EQ(en.at(k), v) << k;
}

}  // namespace tables_test
}  // namespace talvir::i18n
