#pragma once
// The updater's configuration (the application configuration's
// `plugins.updater`), the plugin that keeps it as shared state, and the two
// JSON records of the plugin's answers and progress events.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "http/client.h"
#include "updater/error.h"
#include "updater/release.h"
#include "updater/url.h"

namespace talvir::updater {

using HeaderMap = std::vector<http::HttpHeader>;  // a name may repeat

enum class WindowsUpdateInstallMode : uint8_t { BasicUi, Quiet, Passive };

struct WindowsConfig {
  std::vector<std::string> installer_args;
  WindowsUpdateInstallMode install_mode = WindowsUpdateInstallMode::Passive;
  bool operator==(const WindowsConfig&) const = default;
};

struct UpdaterConfig {
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::vector<Url> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  std::optional<WindowsConfig> windows;
};

// Reads the object (or the array of its eight values); the reader's text on
// refusal. Endpoints must be https unless insecure transport is allowed.
Result<UpdaterConfig, std::string> read_updater_config(const JsonValue& value);

// Every URL's scheme exactly "https", unless `allow_insecure`.
Result<void, UpdaterError> validate_endpoint_schemes(std::span<const Url> urls, bool allow_insecure);

struct UpdaterState {
  std::optional<std::string> target;
  UpdaterConfig config;
  HeaderMap headers;
  VersionRule version_rule;
};

struct UpdaterPluginBuilder {
  std::optional<std::string> target;
  std::optional<std::string> pubkey;  // replaces the configured one
  std::vector<std::string> installer_args;
  HeaderMap headers;
  VersionRule version_rule;
};

inline constexpr std::string_view kUpdaterPluginName = "updater";
inline constexpr std::string_view kUpdaterConfigKey = "plugins.updater";

// The plugin "updater" as the shell drives it: `initialize` once with the
// configuration value, then `setup` once, which hands the shared state to
// the shell's registry.
class UpdaterPlugin {
 public:
  explicit UpdaterPlugin(UpdaterPluginBuilder builder) : builder_(std::move(builder)) {}
  std::string_view name() const { return kUpdaterPluginName; }
  // Refusal: a configuration error naming `plugins.updater` with the
  // reader's text.
  Result<void, std::string> initialize(const JsonValue& config);
  // Registers the state (the callback answers whether it was taken);
  // false when initialize has not succeeded or the state was refused.
  bool setup(const std::function<bool(std::shared_ptr<const UpdaterState>)>& register_state) const;

 private:
  UpdaterPluginBuilder builder_;
  std::optional<UpdaterConfig> config_;
};

UpdaterPlugin build_updater_plugin(UpdaterPluginBuilder builder);

struct UpdateMetadata {
  uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  JsonValue raw_json;
};
std::string write_update_metadata(const UpdateMetadata& m);

struct DownloadStarted {
  std::optional<uint64_t> content_length;
};
struct DownloadProgress {
  uint64_t chunk_length = 0;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;
std::string write_download_event(const DownloadEvent& e);

}  // namespace talvir::updater
