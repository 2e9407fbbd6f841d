/*
 * Fills the desktop shell's command table with small handlers that the page calls by name: texts,
 * the re-entry lock, the connection, the call overlay, the camera, zoom and update. A handler
 * fetches the shared state it needs from the call, then its arguments, and hands the work to the
 * core or a desktop service. The result goes back as an answer, and a failed lookup or argument
 * ends the handler early. Inline commands run on the main loop, so they must stay short; those
 * that wait or do longer work are registered as async. The handlers capture nothing, so what lasts
 * between calls lives in the bridge, the slots or the translation table.
 */
#include "desktop/commands/cmd_inline.h"

#include <cmath>

#include "base/json.h"
#include "core/bridge/bridge.h"
#include "core/bridge/queries.h"
#include "core/bridge/records/app_state.h"
#include "core/bridge/reentry.h"
#include "core/routing/routing.h"
#include "desktop/commands/cmd_dispatch.h"
#include "desktop/commands/cmd_files.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/update_check/apply.h"
#include "i18n/i18n.h"

namespace talvir::desktop {

using core::records::LocaleDTO;
using core::records::serialize_call_state;
using core::records::serialize_locales;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Failure;
using shell::Run;

namespace {

// These keys double as the field names of the JSON built by call_texts_json, so renaming one
// changes what the overlay receives as well as which text is looked up.
constexpr std::string_view kCallTextKeys[] = {
    "call.confirm_title", "call.call",      "call.incoming_from",  "call.answer",  "call.decline",
    "call.connecting",    "call.hangup",    "call.outgoing_title", "call.calling", "call.peer_ringing",
    "call.conversation",  "call.muted",     "call.mute",           "call.unmute",  "call.busy",
    "call.declined",      "call.no_answer", "call.ended",          "call.failed",  "common.cancel",
    "common.understood"};

// Pairs the section name the page may send with the path put into the link. The page's own string
// is compared with the name and never copied into the address.
struct Section {
  std::string_view name;
  std::string_view path;
};
// A non-empty path ends with its own slash because the link builder adds none after it. The home
// path is empty, so its link ends right after the language, as in "/en/".
constexpr Section kSections[] = {{"home", ""},
                                 {"privacy", "privacy/"},
                                 {"contact", "contact/"},
                                 {"releases", "releases/"},
                                 {"transparency", "transparency/"}};
// Language tags that may appear in a site link. Matching is exact, so a tag such as "en-US" is not
// found here and falls back to "en".
constexpr std::string_view kSiteTags[] = {"be", "en", "es", "ja", "pl", "ru"};

std::string gate_view(bool locked) { return locked ? R"({"locked":true})" : R"({"locked":false})"; }

// Shared by the commands that change the lock settings: success returns the resulting
// configuration, so the page need not read it again, and a refusal becomes a failure carrying the
// error's text.
CommandResult config_answer(const Result<core::ReentryConfigView, core::ReentrySaveError>& r) {
  if (!r.ok()) return err(Failure::string(core::reentry_save_error_text(r.error())));
  return Answer::json_text(serialize_reentry_config(*r));
}

}  // namespace

// Builds a link from fixed parts, with the version as the one piece of caller text that can enter
// it, and then only after validation. An unknown section, or a version that is not allowed, gives
// no link at all, while an unknown language merely falls back. For "releases", an accepted version
// "1.2.3" and the tag "pl", the result is the site address followed by "/pl/releases/#1.2.3".
std::optional<std::string> official_site_link(std::string_view section, const std::optional<std::string>& version,
                                              std::string_view tag) {
  const Section* found = nullptr;
  // The loop variable must stay a reference: found keeps its address after the loop, and the
  // address of a per-iteration copy would dangle.
  for (const auto& s : kSections)
    if (s.name == section) found = &s;
  if (found == nullptr) return std::nullopt;
  std::string fragment;
  if (version) {
    // A version makes sense for the releases section alone, where it selects an anchor; with any
    // other section the whole request is refused instead of the version being dropped.
    if (section != "releases" || !is_valid_version_text(*version)) return std::nullopt;
    fragment = "#" + *version;
  }
  // The default stands unless the loop below finds an exact match, so an empty or unsupported tag
  // still yields a working language part.
  std::string_view lang = "en";
  for (auto t : kSiteTags)
    if (tag == t) lang = t;
  return std::string(kOfficialSiteUrl) + "/" + std::string(lang) + "/" + std::string(found->path) + fragment;
}

// Produces one object mapping each listed key to its text in the current language, so the overlay
// gets all its texts in a single answer.
std::string call_texts_json() {
  JsonWriter j;
  j.begin_object();
  for (auto key : kCallTextKeys) j.field(key, i18n::translate(key));
  j.end_object();
  return j.take();
}

void register_inline_commands(shell::CommandTable& table) {
  // ---- translations ----
  table.add("i18n_t", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(key, c.args.string("key"));
    return Answer::string(i18n::translate(key));
  });
  table.add("i18n_t_fmt", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(key, c.args.string("key"));
    TALVIR_TRY(args, c.args.string_list("args"));
    std::vector<i18n::FmtArg> pairs;
    // Arguments arrive as a flat list of name and value in turn. Testing i + 1 keeps the read in
    // bounds for an empty list and drops an unpaired last item: "a", "1", "b" gives the single
    // pair a = 1.
    for (size_t i = 0; i + 1 < args.size(); i += 2) pairs.emplace_back(args[i], args[i + 1]);
    return Answer::string(i18n::translate_fmt(key, pairs));
  });
  table.add("i18n_all_keys", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    JsonWriter j;
    j.begin_array();
    for (const auto& k : i18n::all_keys()) j.value(k);
    j.end_array();
    return Answer::json_text(j.take());
  });
  // The whole current table in one answer: the page's first screen needs
  // every text, and a call per key kept the main loop busy for hundreds.
  table.add("i18n_dictionary", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    JsonWriter j;
    j.begin_object();
    for (const auto& k : i18n::all_keys()) j.field(k, i18n::translate(k));
    j.end_object();
    return Answer::json_text(j.take());
  });
  table.add("i18n_current_locale", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::string(core::i18n_current_locale());
  });
  table.add("i18n_supported_locales", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    std::vector<LocaleDTO> locales;
    for (const auto& l : i18n::supported_locales())
      locales.push_back(LocaleDTO{std::string(i18n::locale_tag(l.index)), l.name});
    return Answer::json_text(serialize_locales(locales));
  });
  // Switching runs a whole core action with its persistence: off the main loop.
  table.add("i18n_set_locale", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(tag, c.args.string("tag"));
    // The answer carries no outcome, so a caller that wants to know the resulting language has to
    // ask for the current locale afterwards.
    core::i18n_set_locale(*bridge, tag);
    return Answer::null();
  });

  // ---- re-entry lock ----
  table.add("reentry_config_read", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::json_text(serialize_reentry_config(core::reentry_config_read(*bridge)));
  });
  table.add("reentry_save", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(start, c.args.u8("startClicks"));
    TALVIR_TRY(numbers, c.args.u8_list("numbers"));
    TALVIR_TRY(end, c.args.u8("endClicks"));
    return config_answer(core::reentry_save(*bridge, start, std::move(numbers), end));
  });
  table.add("reentry_set_enabled", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(enabled, c.args.boolean("enabled"));
    return config_answer(core::reentry_set_enabled(*bridge, enabled));
  });
  table.add("reentry_gate_state", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::json_text(gate_view(reentry_gate_locked(*bridge)));
  });
  // Clicks must reach the gate in the order of the user's clicks, so they
  // run on the main loop. The resume after the unlocking click returns at
  // once in practice: the locked-call admission thread has already started
  // the core behind the lock screen at set-up.
  table.add("reentry_click", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(slot, c.args.optional_u8("slot"));
    // Presence is passed apart from the value because 0 is also a possible slot number: a click
    // without a slot arrives as false and 0, a click on slot 0 as true and 0.
    bool locked = core::reentry_gate_click(*bridge, slot.has_value(), slot.value_or(0));
    // Runs for any click that leaves the gate unlocked. The core is resumed before screen
    // protection is applied from the bridge, and both finish before the page learns that the lock
    // is open.
    if (!locked) {
      core::reentry_resume(bridge);
      apply_screen_protection(*c.app, *bridge);
    }
    return Answer::json_text(gate_view(locked));
  });

  // ---- connection ----
  table.add("connection_resume", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    core::connection_resume(*bridge);
    return Answer::null();
  });
  table.add("connection_suspend", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    core::connection_suspend(*bridge);
    return Answer::null();
  });
  table.add("set_relay_server_url", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(url, c.args.string("url"));
    core::set_relay_server_url(*bridge, url);
    return Answer::null();
  });

  // ---- call overlay ----
  table.add("call_texts", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::json_text(call_texts_json());
  });
  table.add("call_action", Run::Inline, [](Call& c) -> CommandResult {
    // The call commands work through the call slot and do not ask for the bridge, so they do not
    // depend on its lookup.
    TALVIR_TRY(slot, c.state<CallSlot>("slot"));
    TALVIR_TRY(action, c.args.string("action"));
    TALVIR_TRY(call_id, c.args.optional_string("callId"));
    // The boolean is what posting the action returned; the state of the call itself is read
    // separately through the snapshot below.
    return Answer::boolean(post_call_action(*slot, action, std::move(call_id)));
  });
  table.add("call_state", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(slot, c.state<CallSlot>("slot"));
    return Answer::json_text(serialize_call_state(snapshot_call_state(*slot)));
  });

  // ---- camera, site, zoom ----
  table.add("camera_stop", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(slot, c.state<CameraSlot>("slot"));
    stop_camera(*slot);
    return Answer::null();
  });
  // Waits for "xdg-open": off the main loop.
  table.add("open_official_site", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(section, c.args.string("section"));
    TALVIR_TRY(version, c.args.optional_string("version"));
    // The language comes from the core's current locale, not from the page, which chooses just the
    // section and version.
    auto link = official_site_link(section, version, core::i18n_current_locale());
    // A refused link is answered with false, not a failure, and no process is started.
    if (!link) return Answer::boolean(false);
    return Answer::boolean(run_with_null_streams("xdg-open", *link));
  });
  table.add("ustanovit_uvelichenie", Run::Inline, [](Call& c) -> CommandResult {
    // Zoom applies to the window the call came from, found by its label. This is checked before
    // the factor is read, so a missing window is the error reported even when the argument is bad
    // too.
    auto window = c.app != nullptr ? c.app->window(c.window_label) : nullptr;
    if (!window) return err(Failure::string("command ustanovit_uvelichenie: `window` is not a webview window"));
    TALVIR_TRY(factor, c.args.number("koefficient"));
    // NaN, infinities, zero and negative factors are ignored: the zoom stays as it was and the
    // answer is still null.
    if (std::isfinite(factor) && factor > 0) window->set_zoom(factor);
    return Answer::null();
  });

  // ---- small readers ----
  table.add("screen_protection_state", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    auto s = core::screen_protection_state(*bridge);
    JsonWriter j;
    j.begin_object().field("active", s.active).field("platform_hint", s.platform_hint).end_object();
    return Answer::json_text(j.take());
  });
  table.add("update_state", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(slot, c.state<UpdateCheckState>("slot"));
    return Answer::json_text(serialize_ready_update(update_state(*slot)));
  });
  table.add("nickname_valid", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(candidate, c.args.string("candidate"));
    return Answer::boolean(core::nickname_valid(candidate));
  });
  table.add("own_avatar", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    auto bytes = core::own_avatar(*bridge);
    // Having no avatar is a normal case and is answered with zero bytes, not a failure.
    return Answer::bytes(bytes ? std::move(*bytes) : Bytes{});
  });
  table.add("update_apply", Run::Async, [](Call& c) -> CommandResult {
    if (c.app == nullptr) return Answer::boolean(false);
    ApplySteps steps;
    // The hook releases the camera before installation. It uses try_get because the camera slot
    // may be absent, in which case there is nothing to stop and the update goes on.
    steps.before_install = [](shell::AppHandle& app) {
      if (auto camera = app.states().try_get<CameraSlot>()) stop_camera(*camera);
    };
    return Answer::boolean(apply_ready_update(*c.app, steps));
  });
}

}  // namespace talvir::desktop
