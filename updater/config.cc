/*
 * Turns the updater's JSON configuration into an UpdaterConfig, holds it in the plugin and writes
 * the plugin's JSON records. The field tables drive the reading: a callback receives a field's
 * position in its table and stores the value in the matching member. UpdaterPlugin::initialize
 * keeps the result, and setup later merges the builder's overrides into a copy and hands that to
 * the registry. Without a successful initialize, setup registers nothing.
 */
#include "updater/config.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "updater/record_read.h"

namespace talvir::updater {
namespace {

// The order must match WindowsUpdateInstallMode, because the index found here is cast straight to
// the enum: "passive" is 2, which is Passive.
constexpr std::string_view kInstallModes[] = {"basicUi", "quiet", "passive"};

Result<WindowsConfig, JsonError> read_windows(const JsonValue& v) {
  static constexpr AliasedField kFields[] = {{"installerArgs", "installer-args"}, {"installMode", "install-mode"}};
  WindowsConfig w;
  TALVIR_TRY_VOID(read_aliased_record(
      kStoredReader, v, "WindowsConfig", kFields, 0, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
        // The index is the position in kFields, so 0 is installerArgs and the other is
        // installMode.
        if (i == 0) {
          TALVIR_TRY(args, kStoredReader.sequence(x, [](const JsonValue& e) { return kStoredReader.string(e); }));
          w.installer_args = std::move(args);
        } else {
          TALVIR_TRY(mode, kStoredReader.enumeration(x, kInstallModes));
          w.install_mode = static_cast<WindowsUpdateInstallMode>(mode);
        }
        return {};
      }));
  return w;
}

// A value that is not a string is a type error, while a string that fails to parse is a value
// error carrying parse_url's reason.
Result<Url, JsonError> read_endpoint(const JsonValue& v) {
  if (!v.is_string()) return err(kStoredReader.invalid_type(v, "a string"));
  auto u = parse_url(v.as_string());
  if (!u) return err(kStoredReader.invalid_value(v, u.error()));
  return std::move(*u);
}

}  // namespace

// One URL with another scheme refuses the whole list; an empty list passes.
Result<void, UpdaterError> validate_endpoint_schemes(std::span<const Url> urls, bool allow_insecure) {
  if (allow_insecure) return {};
  for (const Url& u : urls)
    if (u.scheme != "https") return err(UpdaterError::of(UpdaterErrorKind::InsecureEndpoint));
  return {};
}

Result<UpdaterConfig, std::string> read_updater_config(const JsonValue& value) {
  // The callback below selects by position in this table, so adding or moving a field means
  // changing the flags array and the index tests with it.
  static constexpr AliasedField kFields[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
      {"endpoints", ""},
      {"pubkey", "", true},
      {"requireSignedVersion", "require-signed-version"},
      {"allowDowngrades", "allow-downgrades"},
      {"windows", ""},
  };
  UpdaterConfig c;
  auto read = read_aliased_record(kStoredReader, value, "UpdaterConfig", kFields, 5,
                                  [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
                                    // Maps a field position to its boolean member, so position 5
                                    // sets require_signed_version. Positions 3 and 4 are null
                                    // because endpoints and pubkey are not booleans and have their
                                    // own branches.
                                    bool* flags[] = {&c.dangerous_insecure_transport_protocol,
                                                     &c.dangerous_accept_invalid_certs,
                                                     &c.dangerous_accept_invalid_hostnames,
                                                     nullptr,
                                                     nullptr,
                                                     &c.require_signed_version,
                                                     &c.allow_downgrades};
                                    // The bound comes first, since position 7, windows, lies past
                                    // the end of the seven-element array.
                                    if (i < 7 && flags[i]) {
                                      TALVIR_TRY(b, kStoredReader.boolean(x));
                                      *flags[i] = b;
                                    } else if (i == 3) {
                                      TALVIR_TRY(list, kStoredReader.sequence(x, read_endpoint));
                                      c.endpoints = std::move(list);
                                    } else if (i == 4) {
                                      TALVIR_TRY(s, kStoredReader.string(x));
                                      c.pubkey = std::move(s);
                                    } else {
                                      auto w = kStoredReader.optional(&x, read_windows);
                                      if (!w) return err(w.error());
                                      c.windows = std::move(*w);
                                    }
                                    return {};
                                  });
  if (!read) return err(read.error().to_string());
  // The schemes are checked after the whole record is read, because the flag that permits insecure
  // transport is a field of the same record and may follow the endpoints.
  if (auto ok = validate_endpoint_schemes(c.endpoints, c.dangerous_insecure_transport_protocol); !ok)
    return err(describe_updater_error(ok.error()));
  return c;
}

// config_ is assigned only on success, so a refused configuration leaves it as it was.
Result<void, std::string> UpdaterPlugin::initialize(const JsonValue& config) {
  auto c = read_updater_config(config);
  if (!c) return err(fmt::format("Error deserializing '{}' within your app config: {}", kUpdaterConfigKey, c.error()));
  config_ = std::move(*c);
  return {};
}

// Works on a copy, so config_ keeps the values as configured. The builder's key replaces the
// configured one, while its installer arguments are appended: configured "/a" with builder "/b"
// gives "/a", "/b". They are added only when the configuration has a windows section.
bool UpdaterPlugin::setup(const std::function<bool(std::shared_ptr<const UpdaterState>)>& register_state) const {
  if (!config_) return false;
  auto state = std::make_shared<UpdaterState>();
  state->config = *config_;
  if (builder_.pubkey) state->config.pubkey = *builder_.pubkey;
  if (state->config.windows)
    for (const auto& a : builder_.installer_args) state->config.windows->installer_args.push_back(a);
  state->target = builder_.target;
  state->headers = builder_.headers;
  state->version_rule = builder_.version_rule;
  // The state is passed on as a pointer to const, so all changes to it must happen above.
  return register_state(std::move(state));
}

UpdaterPlugin build_updater_plugin(UpdaterPluginBuilder builder) { return UpdaterPlugin(std::move(builder)); }

// These keys are what the receiver reads, and some differ from the member names, such as
// currentVersion and rawJson.
std::string write_update_metadata(const UpdateMetadata& m) {
  JsonWriter w;
  w.begin_object();
  w.field("rid", m.rid);
  w.field("currentVersion", m.current_version);
  w.field("version", m.version);
  w.field("date", m.date);
  w.field("body", m.body);
  w.field("rawJson", m.raw_json);
  w.end_object();
  return w.take();
}

// Started and Progress carry a data object; Finished has none. The last branch takes whatever is
// left, so a new alternative in DownloadEvent needs its own branch or it would be written as
// Finished.
std::string write_download_event(const DownloadEvent& e) {
  JsonWriter w;
  w.begin_object();
  if (const auto* s = std::get_if<DownloadStarted>(&e)) {
    w.field("event", "Started").key("data").begin_object().field("contentLength", s->content_length).end_object();
  } else if (const auto* p = std::get_if<DownloadProgress>(&e)) {
    w.field("event", "Progress").key("data").begin_object().field("chunkLength", p->chunk_length).end_object();
  } else {
    w.field("event", "Finished");
  }
  w.end_object();
  return w.take();
}

}  // namespace talvir::updater
