/*
 * Carries out the updater commands that a window sends. A check asks the feed and stores the
 * release it found under an id; a download works on a copy of that release, reports progress on a
 * channel and stores the bytes under a second id that remembers the first; an installation needs
 * both ids and drops the bytes when it succeeds. The combined command does the last two steps in
 * one call and stores nothing. UpdaterResources holds the shared table behind a mutex, with rows
 * keyed by window and id.
 */
#include "desktop/update_check/plugin_commands.h"

#include <fmt/format.h>

#include "desktop/update_check/apply.h"
#include "desktop/update_check/state.h"
#include "desktop/update_check/thread.h"
#include "updater/config.h"
#include "updater/download.h"
#include "updater/headers.h"
#include "updater/install.h"
#include "updater/options.h"

namespace talvir::desktop {
namespace {

using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Failure;
using shell::Run;
using updater::UpdaterError;
using K = updater::UpdaterErrorKind;

// The window gets an updater error as its plain description, not as an object with a kind.
Failure failure_of(const UpdaterError& e) { return Failure::string(updater::describe_updater_error(e)); }

UpdaterError shell_error(std::string text) { return UpdaterError::of(K::ShellError, std::move(text)); }

// [[name, value], ...] of an optional key; none when the key is absent.
Result<std::optional<std::vector<std::pair<std::string, std::string>>>, Failure> header_pairs(const Call& c) {
  // Arguments that are not an object count as having no headers, and an explicit null counts as
  // absent too.
  const JsonValue* v = c.args.object().is_object() ? c.args.object().find("headers") : nullptr;
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::pair<std::string, std::string>>>{};
  JsonError bad{"invalid type: expected a list of [name, value] pairs"};
  if (!v->is_array()) return err(c.args.invalid("headers", bad));
  std::vector<std::pair<std::string, std::string>> out;
  for (const JsonValue& pair : v->items()) {
    // One malformed pair refuses the whole list, so a request never goes out with part of the
    // headers asked for.
    if (!pair.is_array() || pair.items().size() != 2 || !pair.items()[0].is_string() || !pair.items()[1].is_string())
      return err(c.args.invalid("headers", bad));
    out.emplace_back(pair.items()[0].as_string(), pair.items()[1].as_string());
  }
  return std::optional(std::move(out));
}

// Absent and null are sorted out first, so the strict reader sees only a value that was really
// given, and a wrong type is an error rather than a silent default.
Result<std::optional<uint64_t>, Failure> optional_u64(const Call& c, std::string_view key) {
  const JsonValue* v = c.args.object().is_object() ? c.args.object().find(key) : nullptr;
  if (v == nullptr || v->is_null()) return std::optional<uint64_t>{};
  TALVIR_TRY(n, c.args.u64(key));
  return std::optional(n);
}

Result<std::optional<bool>, Failure> optional_bool(const Call& c, std::string_view key) {
  const JsonValue* v = c.args.object().is_object() ? c.args.object().find(key) : nullptr;
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  TALVIR_TRY(b, c.args.boolean(key));
  return std::optional(b);
}

Result<std::optional<std::string>, Failure> optional_text(const Call& c, std::string_view key) {
  return c.args.optional_string(key);
}

// All arguments are read and the updater is built before the feed is asked, so a bad header or
// proxy costs no request. The stored release is what later commands work on; the answer carries
// only its description and id.
CommandResult check(Call& c, UpdaterResources& resources) {
  TALVIR_TRY(config, c.state<const updater::UpdaterState>("state"));
  TALVIR_TRY(update_state, c.state<UpdateCheckState>("state"));
  TALVIR_TRY(pairs, header_pairs(c));
  TALVIR_TRY(timeout, optional_u64(c, "timeout"));
  TALVIR_TRY(proxy, optional_text(c, "proxy"));
  TALVIR_TRY(target, optional_text(c, "target"));

  auto o = updater::updater_options_from_state(*config, updater::program_info(update_state->current_version));
  for (const auto& [name, value] : pairs.value_or(std::vector<std::pair<std::string, std::string>>{})) {
    // Name and value faults share one error kind here, while download_copy keeps them apart.
    auto h = updater::checked_header(name, value, K::HttpMessage, K::HttpMessage);
    if (!h) return err(failure_of(h.error()));
    updater::set_header(o.headers, std::move(*h));
  }
  // The argument is in milliseconds: 1500 gives a second and a half.
  if (timeout) o.timeout = std::chrono::milliseconds(*timeout);
  if (proxy) {
    auto url = updater::parse_url(*proxy);
    if (!url) return err(failure_of(UpdaterError::of(K::BadUrl, url.error())));
    o = updater::set_update_proxy(std::move(o), std::move(*url));
  }
  if (target) o.target = *target;
  auto u = updater::build_updater(std::move(o));
  if (!u) return err(failure_of(u.error()));
  auto found = updater::check_for_update(*u);
  if (!found) return err(failure_of(found.error()));
  // Having no release to offer is a success with a null value, and nothing is stored.
  if (!found->has_value()) return Answer::null();
  // Shared and const: a download or installation that has looked it up keeps it alive and
  // unchanged, whatever happens to the table.
  auto update = std::make_shared<const updater::Update>(std::move(**found));
  updater::UpdateMetadata m;
  m.current_version = update->current_version;
  m.version = update->version;
  if (update->date) m.date = update->date->to_string();
  m.body = update->body;
  m.raw_json = update->release_json;
  // Has to come last, since it moves `update` away after the fields above were copied from it.
  m.rid = resources.add(c.window_label, std::move(update));
  return Answer::json_text(updater::write_update_metadata(m));
}

// The copy of the window's `Update` that one download works on, with the
// call's headers and time limit.
Result<updater::Update, Failure> download_copy(const Call& c, const UpdaterResources& resources) {
  TALVIR_TRY(rid, c.args.u32("rid"));
  TALVIR_TRY(pairs, header_pairs(c));
  TALVIR_TRY(timeout, optional_u64(c, "timeout"));
  auto stored = resources.update(c.window_label, rid);
  if (!stored) return err(failure_of(stored.error()));
  // A copy, so that this call's headers and time limit do not stick to the stored release and leak
  // into later downloads.
  updater::Update copy = **stored;
  if (pairs) {
    // A given list replaces the stored headers as a whole, so [] removes them all; with the key
    // absent they stay.
    copy.headers.clear();
    for (const auto& [name, value] : *pairs) {
      auto h = updater::checked_header(name, value, K::BadHeaderName, K::BadHeaderValue);
      if (!h) return err(failure_of(h.error()));
      copy.headers.push_back(std::move(*h));
    }
  }
  if (timeout) copy.timeout = std::chrono::milliseconds(*timeout);
  return copy;
}

// Downloads with progress on the call's channel: Started once, a Progress
// for every chunk, Finished at the end of the body.
Result<Bytes, Failure> download_with_events(Call& c, const updater::Update& u) {
  TALVIR_TRY(channel, c.args.channel("onEvent"));
  bool started = false;
  // Started waits for the first chunk, because the length arrives with it. An empty body therefore
  // sends Finished alone.
  auto on_chunk = [&](uint64_t n, std::optional<uint64_t> length) {
    if (!started) (void)channel.send_json_text(updater::write_download_event(updater::DownloadStarted{length}));
    started = true;
    (void)channel.send_json_text(updater::write_download_event(updater::DownloadProgress{n}));
  };
  // Finished says that the body has ended, not that the package was accepted: a signature error
  // can still follow as the command's answer.
  auto on_end = [&] { (void)channel.send_json_text(updater::write_download_event(updater::DownloadFinished{})); };
  // A call without an application gets the default cap, so a limit is passed either way.
  uint64_t cap = c.app ? update_settings(*c.app).download_cap : UpdateSettings{}.download_cap;
  auto bytes = updater::download_update(u, on_chunk, on_end, cap);
  if (!bytes) return err(failure_of(bytes.error()));
  return std::move(*bytes);
}

Result<void, Failure> install(Call& c, const updater::Update& u, ByteView bytes) {
  auto r = updater::install_linux_update(u, bytes, c.app ? install_settings(*c.app) : updater::InstallSettings{});
  if (!r) return err(failure_of(r.error()));
  return {};
}

}  // namespace

// One counter serves all windows, but the window is part of the key, so an id handed to another
// window finds nothing there.
uint32_t UpdaterResources::add(const std::string& window, Resource r) {
  std::lock_guard g(mu_);
  uint32_t id = next_++;
  table_.emplace(std::pair(window, id), std::move(r));
  return id;
}

// Hands out a shared pointer, which stays valid after the lock is released and even after the row
// is removed.
Result<std::shared_ptr<const updater::Update>, UpdaterError> UpdaterResources::update(const std::string& window,
                                                                                      uint32_t rid) const {
  std::lock_guard g(mu_);
  auto it = table_.find(std::pair(window, rid));
  if (it == table_.end()) return err(shell_error(fmt::format("resource id {} is invalid", rid)));
  // A row of the other kind gets its own message, so a mixed-up id reads differently from an
  // unknown one.
  if (auto* u = std::get_if<std::shared_ptr<const updater::Update>>(&it->second)) return *u;
  return err(shell_error(fmt::format("resource id {} is not an update", rid)));
}

Result<std::shared_ptr<const DownloadedPackage>, UpdaterError> UpdaterResources::bytes(const std::string& window,
                                                                                       uint32_t rid) const {
  std::lock_guard g(mu_);
  auto it = table_.find(std::pair(window, rid));
  if (it == table_.end()) return err(shell_error(fmt::format("resource id {} is invalid", rid)));
  if (auto* b = std::get_if<std::shared_ptr<const DownloadedPackage>>(&it->second)) return *b;
  return err(shell_error(fmt::format("resource id {} is not a downloaded package", rid)));
}

// False when the window has no such row, so removing twice does no harm.
bool UpdaterResources::remove(const std::string& window, uint32_t rid) {
  std::lock_guard g(mu_);
  return table_.erase(std::pair(window, rid)) > 0;
}

size_t UpdaterResources::size() const {
  std::lock_guard g(mu_);
  return table_.size();
}

// Each handler captures the shared pointer by value, so the resource table lives as long as the
// commands do.
void register_updater_commands(shell::CommandTable& table, std::shared_ptr<UpdaterResources> resources) {
  table.add("plugin:updater|check", Run::Async, [resources](Call& c) { return check(c, *resources); });
  table.add("plugin:updater|download", Run::Async, [resources](Call& c) -> CommandResult {
    TALVIR_TRY(copy, download_copy(c, *resources));
    TALVIR_TRY(bytes, download_with_events(c, copy));
    TALVIR_TRY(update_rid, c.args.u32("rid"));
    // Reached only after the download succeeded, so a failed one leaves no row. The update's id
    // goes in with the bytes for the installation to compare.
    uint32_t id = resources->add(
        c.window_label, std::make_shared<const DownloadedPackage>(DownloadedPackage{update_rid, std::move(bytes)}));
    return Answer::json_text(std::to_string(id));
  });
  table.add("plugin:updater|install", Run::Async, [resources](Call& c) -> CommandResult {
    TALVIR_TRY(update_rid, c.args.u32("updateRid"));
    TALVIR_TRY(bytes_rid, c.args.u32("bytesRid"));
    TALVIR_TRY(restart, optional_bool(c, "restartAfterInstall"));
    (void)restart;  // accepted; no command restarts the application
    // Both lookups use the calling window's name, so the ids of another window do not work here.
    auto update = resources->update(c.window_label, update_rid);
    if (!update) return err(failure_of(update.error()));
    auto package = resources->bytes(c.window_label, bytes_rid);
    if (!package) return err(failure_of(package.error()));
    // The signature that was checked is the one of the update the bytes were
    // downloaded for; another update's description must not come with them.
    if ((*package)->update_rid != update_rid)
      return err(failure_of(shell_error(
          fmt::format("resource id {} was not downloaded for update resource id {}", bytes_rid, update_rid))));
    // A failure returns from here, before the removal below, so the package stays and can be
    // installed again without a new download.
    TALVIR_TRY_VOID(install(c, **update, (*package)->bytes));
    // The release keeps its row and can be downloaded again; a second installation with this bytes
    // id is told that it is invalid.
    resources->remove(c.window_label, bytes_rid);
    return Answer::null();
  });
  table.add("plugin:updater|download_and_install", Run::Async, [resources](Call& c) -> CommandResult {
    TALVIR_TRY(restart, optional_bool(c, "restartAfterInstall"));
    (void)restart;
    // The same copy goes to the download and to the installation, so there are no two ids to
    // compare, and the bytes live only as long as this call.
    TALVIR_TRY(copy, download_copy(c, *resources));
    TALVIR_TRY(bytes, download_with_events(c, copy));
    TALVIR_TRY_VOID(install(c, copy, bytes));
    return Answer::null();
  });
}

}  // namespace talvir::desktop
