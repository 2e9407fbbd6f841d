/*
 * Gathers the updater's settings and turns them into an Updater. Options start from the plugin
 * state and the running program, pass by value through the setters, and end in build_updater,
 * which settles the endpoints and the install path.
 */
#include "updater/options.h"

#include <cstdlib>
#include <system_error>

#include "updater/bundle.h"

namespace talvir::updater {

ProgramInfo program_info(Version version) {
  ProgramInfo p{std::move(version), std::nullopt};
  if (const char* a = std::getenv("APPIMAGE"); a && *a) p.appimage = std::filesystem::path(a);
  return p;
}

// Direction does not matter: with 2.0.0 running, a release 1.9.0 counts as an update.
VersionRule version_differs() {
  return std::make_shared<const std::function<bool(const Version&, const RemoteRelease&)>>(
      [](const Version& current, const RemoteRelease& r) { return !(current == r.version); });
}

// A rule held in the state wins over allow_downgrades; with neither, version_rule stays null.
UpdaterOptions updater_options_from_state(const UpdaterState& state, const ProgramInfo& program) {
  UpdaterOptions o;
  o.config = state.config;
  o.current_version = program.version;
  o = set_update_headers(std::move(o), state.headers);
  if (state.target) o.target = state.target;
  if (state.version_rule)
    o.version_rule = state.version_rule;
  else if (state.config.allow_downgrades)
    o.version_rule = version_differs();
  if (program.appimage) o.program_path = program.appimage;
  return o;
}

Result<UpdaterOptions, UpdaterError> set_update_endpoints(UpdaterOptions o, std::vector<Url> endpoints) {
  // The check reads the insecure-transport setting from o.config, so the config must be in place
  // before endpoints are set.
  TALVIR_TRY_VOID(validate_endpoint_schemes(endpoints, o.config.dangerous_insecure_transport_protocol));
  o.endpoints = std::move(endpoints);
  return o;
}

UpdaterOptions set_update_headers(UpdaterOptions o, HeaderMap headers) {
  o.headers = std::move(headers);
  return o;
}

UpdaterOptions set_update_proxy(UpdaterOptions o, Url proxy) {
  o.proxy = std::move(proxy);
  return o;
}

Result<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  return p;
}

Result<Updater, UpdaterError> build_updater(UpdaterOptions o, const ExecutablePath& exe) {
  // Endpoints set on the options replace the configured ones entirely; an empty list there gives
  // NoEndpoints, not a fallback.
  std::vector<Url> endpoints = o.endpoints ? std::move(*o.endpoints) : o.config.endpoints;
  if (endpoints.empty()) return err(UpdaterError::of(UpdaterErrorKind::NoEndpoints));
  // Called even when program_path is set, so a failure here ends the build in either case.
  auto exe_path = exe();
  if (!exe_path) return err(UpdaterError::of(UpdaterErrorKind::Io, exe_path.error()));
  Updater u;
  u.headers = std::move(o.headers);
  u.endpoints = std::move(endpoints);
  u.install_path = o.program_path ? std::move(*o.program_path) : std::move(*exe_path);
  u.config = std::move(o.config);
  u.client_setup = std::move(o.client_setup);
  u.proxy = std::move(o.proxy);
  u.target = std::move(o.target);
  u.timeout = o.timeout;
  u.current_version = std::move(o.current_version);
  u.version_rule = std::move(o.version_rule);
  u.proxy_disabled = o.proxy_disabled;
  // Stores the function without calling it; the type is looked up when the Updater's user calls
  // it.
  u.bundle_type = current_bundle_type;
  return u;
}

}  // namespace talvir::updater
