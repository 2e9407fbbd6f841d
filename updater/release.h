#pragma once
// The release description an update endpoint answers with, and the choice
// of this installation's download entry in it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "updater/datetime.h"
#include "updater/error.h"
#include "updater/semver.h"
#include "updater/url.h"

namespace talvir::updater {

struct ReleaseManifestPlatform {
  Url url;
  std::string signature;
};

// One entry for every target, or a map of target keys.
struct ReleaseDynamic {
  ReleaseManifestPlatform platform;
};
struct ReleaseStatic {
  std::map<std::string, ReleaseManifestPlatform> platforms;
};
using ReleaseData = std::variant<ReleaseDynamic, ReleaseStatic>;

struct RemoteRelease {
  Version version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  ReleaseData data;

  // Version, notes, publication time and download entries, for log lines.
  std::string debug_text() const;
};

// Decides whether a release is an update for the running version; shared,
// callable from any thread.
using VersionRule = std::shared_ptr<const std::function<bool(const Version& current, const RemoteRelease&)>>;

enum class BundleType : uint8_t { Deb, Rpm, AppImage, Msi, Nsis, App, Unknown };
enum class InstallerKind : uint8_t { AppImage, Deb, Rpm, App, Msi, Nsis, None };

// "deb", "rpm", "appimage", "msi", "nsis", "app", "unknown".
std::string_view bundle_template_text(BundleType b);
InstallerKind installer_kind(BundleType b);
// "" for None.
std::string_view installer_text(InstallerKind k);

inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch = "x86_64";

Result<RemoteRelease, JsonError> read_remote_release(const JsonValue& v);

Result<Url, UpdaterError> release_platform_url(const RemoteRelease& r, std::string_view target);
Result<std::string, UpdaterError> release_platform_signature(const RemoteRelease& r, std::string_view target);

struct UpdateTarget {
  Url url;
  std::string signature;
};

// `fixed_target`: the updater's target key, when it has one.
Result<UpdateTarget, UpdaterError> find_update_target(const std::optional<std::string>& fixed_target,
                                                      const RemoteRelease& r, InstallerKind kind);

}  // namespace talvir::updater
