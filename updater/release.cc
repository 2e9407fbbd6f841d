/*
 * Reads a release description from JSON and picks the download entry that fits this installation.
 * read_remote_release produces either one entry for every target or a map of entries by target
 * key, and platform_for hides that difference from the lookups. find_update_target then tries a
 * fixed key, or a list of keys built from the system, architecture and installer kind. Bad JSON
 * ends in a JsonError, a missing entry in an UpdaterError.
 */
#include "updater/release.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "updater/log.h"
#include "updater/record_read.h"

namespace talvir::updater {
namespace {

Result<Url, JsonError> read_url(const JsonValue& v) {
  if (!v.is_string()) return err(kStoredReader.invalid_type(v, "a string"));
  auto u = parse_url(v.as_string());
  if (!u) return err(kStoredReader.invalid_value(v, u.error()));
  return std::move(*u);
}

Result<ReleaseManifestPlatform, JsonError> read_platform(const JsonValue& v) {
  // The order is part of the format: the callback below takes index 0 as the url and index 1 as
  // the signature, and the array form follows it too.
  static constexpr AliasedField kFields[] = {{"url", "", true}, {"signature", "", true}};
  ReleaseManifestPlatform p;
  TALVIR_TRY_VOID(read_aliased_record(kStoredReader, v, "ReleaseManifestPlatform", kFields, 2,
                                      [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
                                        if (i == 0) {
                                          TALVIR_TRY(u, read_url(x));
                                          p.url = std::move(u);
                                        } else {
                                          TALVIR_TRY(s, kStoredReader.string(x));
                                          p.signature = std::move(s);
                                        }
                                        return {};
                                      }));
  return p;
}

std::string platform_debug(const ReleaseManifestPlatform& p) {
  return fmt::format("{{url: {}, signature: {}}}", debug_quote(p.url.text), debug_quote(p.signature));
}

}  // namespace

// With no default case, compilers can warn when a new enumerator is not handled; the return after
// the switch covers values outside the enum.
std::string_view bundle_template_text(BundleType b) {
  switch (b) {
    case BundleType::Deb: return "deb";
    case BundleType::Rpm: return "rpm";
    case BundleType::AppImage: return "appimage";
    case BundleType::Msi: return "msi";
    case BundleType::Nsis: return "nsis";
    case BundleType::App: return "app";
    case BundleType::Unknown: return "unknown";
  }
  return "unknown";
}

// Unknown becomes None, which makes find_update_target leave out the package-specific key.
InstallerKind installer_kind(BundleType b) {
  switch (b) {
    case BundleType::Deb: return InstallerKind::Deb;
    case BundleType::Rpm: return InstallerKind::Rpm;
    case BundleType::AppImage: return InstallerKind::AppImage;
    case BundleType::Msi: return InstallerKind::Msi;
    case BundleType::Nsis: return InstallerKind::Nsis;
    case BundleType::App: return InstallerKind::App;
    case BundleType::Unknown: return InstallerKind::None;
  }
  return InstallerKind::None;
}

// These texts are the last part of the target keys that find_update_target builds, so changing one
// changes which map entry is found.
std::string_view installer_text(InstallerKind k) {
  switch (k) {
    case InstallerKind::AppImage: return "appimage";
    case InstallerKind::Deb: return "deb";
    case InstallerKind::Rpm: return "rpm";
    case InstallerKind::App: return "app";
    case InstallerKind::Msi: return "msi";
    case InstallerKind::Nsis: return "nsis";
    case InstallerKind::None: return "";
  }
  return "";
}

std::string RemoteRelease::debug_text() const {
  std::string data_text;
  if (const auto* d = std::get_if<ReleaseDynamic>(&data)) {
    data_text = "Dynamic(" + platform_debug(d->platform) + ")";
  } else {
    data_text = "Static {platforms: {";
    bool first = true;
    // std::get cannot throw here, as the variant has just two alternatives and the first was ruled
    // out above. Entries come out sorted by key, because the container is a std::map.
    for (const auto& [k, p] : std::get<ReleaseStatic>(data).platforms) {
      if (!first) data_text += ", ";
      first = false;
      data_text += debug_quote(k) + ": " + platform_debug(p);
    }
    data_text += "}}";
  }
  return fmt::format("RemoteRelease {{version: {}, notes: {}, pub_date: {}, data: {}}}", version.to_string(),
                     notes ? debug_quote(*notes) : "None", pub_date ? pub_date->to_string() : "None", data_text);
}

// Collects platforms, url and signature in locals, since members may come in any order and the
// choice between the two release forms can be made only after the last one.
Result<RemoteRelease, JsonError> read_remote_release(const JsonValue& v) {
  // Positions match the switch cases below, so a new or moved field needs both changed. The array
  // form must give all six values, as the minimum passed is 6.
  static constexpr AliasedField kFields[] = {{"version", "name", true}, {"notes", ""}, {"pub_date", ""},
                                             {"platforms", ""},         {"url", ""},   {"signature", ""}};
  RemoteRelease rel;
  std::optional<std::map<std::string, ReleaseManifestPlatform>> platforms;
  std::optional<Url> url;
  std::optional<std::string> signature;
  TALVIR_TRY_VOID(read_aliased_record(
      kStoredReader, v, "InnerRemoteRelease", kFields, 6, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
        switch (i) {
          case 0: {
            if (!x.is_string()) return err(kStoredReader.invalid_type(x, "a semver version"));
            // Every leading "v" is dropped, so "v1.2.0" and "vv1.2.0" both read as 1.2.0; an
            // upper-case "V" is left for parse_version to refuse.
            std::string_view text = x.as_string();
            while (text.starts_with('v')) text.remove_prefix(1);
            auto ver = parse_version(text);
            if (!ver) return err(kStoredReader.at(JsonError{ver.error()}, x));
            rel.version = std::move(*ver);
            return {};
          }
          case 1: {
            TALVIR_TRY(n, kStoredReader.optional_string(&x));
            rel.notes = std::move(n);
            return {};
          }
          case 2: {
            TALVIR_TRY(d, kStoredReader.optional_string(&x));
            if (d) {
              auto t = parse_rfc3339(*d);
              if (!t)
                return err(kStoredReader.at(JsonError{fmt::format("invalid value for `pub_date`: {}", t.error())}, x));
              rel.pub_date = *t;
            } else {
              rel.pub_date.reset();
            }
            return {};
          }
          case 3: {
            // A null counts as not given, so url and signature are then needed. An empty object is
            // still a map and gives a release with no targets, which fails only at lookup.
            if (x.is_null()) {
              platforms.reset();
              return {};
            }
            if (!x.is_object()) return err(kStoredReader.invalid_type(x, "a map"));
            std::map<std::string, ReleaseManifestPlatform> m;
            for (const JsonMember& mem : x.members_in_text_order()) {
              TALVIR_TRY(p, read_platform(mem.value));
              // If a target key comes twice, the later entry replaces the earlier one, unlike a
              // repeated field of the record itself, which is refused.
              m[mem.key] = std::move(p);
            }
            platforms = std::move(m);
            return {};
          }
          case 4: {
            auto u = kStoredReader.optional(&x, read_url);
            if (!u) return err(u.error());
            url = std::move(*u);
            return {};
          }
          default: {
            TALVIR_TRY(s, kStoredReader.optional_string(&x));
            signature = std::move(s);
            return {};
          }
        }
      }));
  // A platform map wins over url and signature. Those two are still read, so a malformed url fails
  // the whole release even though its value would be dropped.
  if (platforms) {
    rel.data = ReleaseStatic{std::move(*platforms)};
    return rel;
  }
  // Not marked as required in kFields, because they are needed only when there is no platform map.
  // A missing url is reported before a missing signature.
  if (!url) return err(JsonError{"the `url` field was not set on the updater response"});
  if (!signature) return err(JsonError{"the `signature` field was not set on the updater response"});
  rel.data = ReleaseDynamic{ReleaseManifestPlatform{std::move(*url), std::move(*signature)}};
  return rel;
}

namespace {
// The pointer refers into `r` and is valid only as long as `r` is unchanged and alive. With a
// single-entry release the target is ignored and the lookup cannot fail.
Result<const ReleaseManifestPlatform*, UpdaterError> platform_for(const RemoteRelease& r, std::string_view target) {
  if (const auto* d = std::get_if<ReleaseDynamic>(&r.data)) return &d->platform;
  const auto& m = std::get<ReleaseStatic>(r.data).platforms;
  auto it = m.find(std::string(target));
  if (it == m.end()) return err(UpdaterError::of(UpdaterErrorKind::PlatformMissing, std::string(target)));
  return &it->second;
}
}  // namespace

// Returns a copy, so the result may outlive the release.
Result<Url, UpdaterError> release_platform_url(const RemoteRelease& r, std::string_view target) {
  TALVIR_TRY(p, platform_for(r, target));
  return p->url;
}

Result<std::string, UpdaterError> release_platform_signature(const RemoteRelease& r, std::string_view target) {
  TALVIR_TRY(p, platform_for(r, target));
  return p->signature;
}

// A fixed target is looked up alone, and its failure is returned without trying other keys.
// Otherwise the specific key goes first: for Deb, "linux-x86_64-deb" and then "linux-x86_64"; for
// None, the second alone. A single-entry release matches on the first try.
Result<UpdateTarget, UpdaterError> find_update_target(const std::optional<std::string>& fixed_target,
                                                      const RemoteRelease& r, InstallerKind kind) {
  if (fixed_target) {
    TALVIR_TRY(u, release_platform_url(r, *fixed_target));
    TALVIR_TRY(s, release_platform_signature(r, *fixed_target));
    return UpdateTarget{std::move(u), std::move(s)};
  }
  std::vector<std::string> candidates;
  if (kind != InstallerKind::None) candidates.push_back(fmt::format("{}-{}-{}", kOs, kArch, installer_text(kind)));
  candidates.push_back(fmt::format("{}-{}", kOs, kArch));
  for (const auto& key : candidates) {
    log(LogLevel::Debug, "Searching for updater target '{}' in release data", key);
    auto u = release_platform_url(r, key);
    auto s = release_platform_signature(r, key);
    // Errors from single candidates are dropped here; when none matches, the final error carries
    // all the keys tried.
    if (u && s) return UpdateTarget{std::move(*u), std::move(*s)};
  }
  return err(UpdaterError::fallback_missing(std::move(candidates)));
}

}  // namespace talvir::updater
