#pragma once
// The one error type of the updater. Callers show or log its display text
// and never branch on the kind.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvir::updater {

enum class UpdaterErrorKind : uint8_t {
  NoEndpoints,
  Io,
  VersionText,
  JsonText,
  NoRelease,
  ArchUnsupported,
  OsUnsupported,
  ExtractPathUnknown,
  BadUrl,
  HttpClient,
  PlatformMissing,
  FallbackPlatformsMissing,
  TransferText,
  SignatureInvalid,
  BadBase64,
  SignatureNotText,
  TempDirOtherMount,
  NoBinaryInArchive,
  NoTempDir,
  AuthFailed,
  DebPackageFailed,
  InstallFailed,
  AptGetFailed,
  BadPackageFormat,
  HttpMessage,
  BadHeaderValue,
  BadHeaderName,
  DateFormat,
  InsecureEndpoint,
  SignedVersionMismatch,
  SignedVersionMissing,
  ShellError,
  PackageChanged,
};

inline constexpr size_t kUpdaterErrorKinds = 33;

// Wrapped kinds hold the wrapped component's text in `text`; kinds with a
// text payload hold it there; FallbackPlatformsMissing holds its keys in
// `items`, SignedVersionMismatch the signed and the announced version.
struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::NoEndpoints;
  std::string text;
  std::vector<std::string> items;

  static UpdaterError of(UpdaterErrorKind k, std::string text = {}) { return {k, std::move(text), {}}; }
  static UpdaterError fallback_missing(std::vector<std::string> keys) {
    return {UpdaterErrorKind::FallbackPlatformsMissing, {}, std::move(keys)};
  }
  static UpdaterError signed_version_mismatch(std::string signed_version, std::string announced) {
    return {UpdaterErrorKind::SignedVersionMismatch, {}, {std::move(signed_version), std::move(announced)}};
  }
};

std::string describe_updater_error(const UpdaterError& e);

}  // namespace talvir::updater
