#pragma once
// The update check: asks the endpoints in turn for the newest release and
// decides whether it is an update for the running version.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "updater/options.h"

namespace talvir::updater {

inline constexpr std::string_view kUserAgent = "freshline/2.12.0";
inline constexpr size_t kFeedBodyLimit = 1024 * 1024;
inline constexpr int kFeedMaxRedirects = 5;

struct Update {
  HeaderMap headers;  // the updater's, without the check's own Accept
  std::string version;
  std::string current_version;
  std::string target;
  Url package_url;
  std::string signature;
  std::filesystem::path install_path;
  UpdaterConfig config;
  SharedClientSetup client_setup;
  std::optional<DateTime> date;
  std::optional<std::string> body;
  JsonValue release_json;
  std::optional<Url> proxy;
  bool proxy_disabled = false;
  std::optional<std::chrono::milliseconds> timeout;
};

// The user agent, certificate checks, time limit and scheme rule shared by
// the feed check and the package download.
http::FetchSettings updater_fetch_settings(const UpdaterConfig& config,
                                           std::optional<std::chrono::milliseconds> timeout);

// No update is nullopt. Blocks the calling thread for the requests; several
// checks may run at once on the same Updater.
Result<std::optional<Update>, UpdaterError> check_for_update(const Updater& updater);

// The endpoint's text with the placeholders filled (both spellings).
std::string fill_endpoint_template(std::string_view url, const Version& current, std::string_view target,
                                   std::string_view arch, BundleType bundle);

}  // namespace talvir::updater
