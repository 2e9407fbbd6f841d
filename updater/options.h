#pragma once
// Updater options made from the plugin's state and the running program,
// changed by the caller, then built into an Updater.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "updater/config.h"
#include "updater/error.h"
#include "updater/release.h"
#include "updater/semver.h"
#include "updater/url.h"

namespace talvir::updater {

using SharedClientSetup = std::shared_ptr<const http::ClientSetup>;

struct UpdaterOptions {
  HeaderMap headers;
  UpdaterConfig config;
  SharedClientSetup client_setup;
  std::optional<std::filesystem::path> program_path;
  std::optional<std::string> target;
  std::optional<std::vector<Url>> endpoints;
  std::optional<Url> proxy;
  std::optional<std::chrono::milliseconds> timeout;
  Version current_version;
  VersionRule version_rule;
  bool proxy_disabled = false;
};

struct Updater {
  HeaderMap headers;
  std::vector<Url> endpoints;  // never empty
  std::filesystem::path install_path;
  UpdaterConfig config;
  SharedClientSetup client_setup;
  std::optional<Url> proxy;
  std::optional<std::string> target;
  std::optional<std::chrono::milliseconds> timeout;
  Version current_version;
  std::string arch = "x86_64";
  VersionRule version_rule;
  bool proxy_disabled = false;
  // Where the package type comes from; the program's marker unless a caller
  // (a probe, a test) names one.
  std::function<BundleType()> bundle_type;
};

// What the shell knows of the running program.
struct ProgramInfo {
  Version version;
  std::optional<std::filesystem::path> appimage;  // the runtime's APPIMAGE
};
// The version given, and the AppImage from the environment.
ProgramInfo program_info(Version version);

// A release is an update when any part of its version differs.
VersionRule version_differs();

UpdaterOptions updater_options_from_state(const UpdaterState& state, const ProgramInfo& program);

Result<UpdaterOptions, UpdaterError> set_update_endpoints(UpdaterOptions o, std::vector<Url> endpoints);
UpdaterOptions set_update_headers(UpdaterOptions o, HeaderMap headers);
UpdaterOptions set_update_proxy(UpdaterOptions o, Url proxy);

// The path of the running executable, or the operating system's error text.
using ExecutablePath = std::function<Result<std::filesystem::path, std::string>()>;
Result<std::filesystem::path, std::string> current_executable();

Result<Updater, UpdaterError> build_updater(UpdaterOptions o, const ExecutablePath& exe = current_executable);

}  // namespace talvir::updater
