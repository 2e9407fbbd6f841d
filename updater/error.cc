/*
 * Turns an updater error into the one text shown or logged for it. The kind picks the sentence;
 * the error's text and items fill its gaps or, for wrapped errors, are the whole message.
 */
#include "updater/error.h"

#include <fmt/format.h>

#include "base/json.h"

namespace talvir::updater {

// Kinds with a fixed sentence ignore any text stored in the error, so a detail put there does not
// reach the reader.
std::string describe_updater_error(const UpdaterError& e) {
  using K = UpdaterErrorKind;
  // The switch has no default, so a compiler with switch warnings on can point out a kind added to
  // the enum but not handled here.
  switch (e.kind) {
    case K::NoEndpoints: return "Updater does not have any endpoints set.";
    case K::NoRelease: return "Could not fetch a valid release JSON from the remote";
    case K::ArchUnsupported:
      return "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.";
    case K::OsUnsupported: return "Unsupported OS, expected one of `linux`, `darwin` or `windows`.";
    case K::ExtractPathUnknown: return "Failed to determine updater package extract path.";
    case K::PlatformMissing:
      return fmt::format("the platform `{}` was not found in the response `platforms` object", e.text);
    // Builds a bracketed list: the separator goes before each key but the first, so one key has no
    // comma and no keys give "[]".
    case K::FallbackPlatformsMissing: {
      std::string list = "[";
      for (size_t i = 0; i < e.items.size(); ++i) {
        if (i) list += ", ";
        list += debug_quote(e.items[i]);
      }
      list += "]";
      return fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object", list);
    }
    // The text is wrapped in backquotes, and tests compare the result with them: "`Download
    // request failed with status: 404 Not Found`".
    case K::TransferText: return fmt::format("`{}`", e.text);
    case K::SignatureNotText:
      return fmt::format(
          "The signature {} could not be decoded, please check if it is a valid base64 string. The signature "
          "should be the contents of the signature file produced by the application packager, given as a string.",
          e.text);
    case K::TempDirOtherMount: return "temp directory is not on the same mount point as the AppImage";
    case K::NoBinaryInArchive: return "binary for the current target not found in the archive";
    case K::NoTempDir: return "failed to create temporary directory";
    case K::AuthFailed: return "Authentication failed or was cancelled";
    case K::DebPackageFailed: return "Failed to install .deb package";
    case K::InstallFailed: return "Failed to install package";
    case K::BadPackageFormat: return "invalid updater binary format";
    case K::PackageChanged:
      return "The update package was changed on disk after its signature was checked, so nothing was installed. "
             "Try the update again.";
    case K::DateFormat: return "Failed to format date";
    case K::InsecureEndpoint: return "The configured updater endpoint must use a secure protocol like `https`.";
    // The order of items matters: first the signed version, then the announced one. A signature
    // for 1.2.4 on an update announced as 1.2.3 names them in that order. The size tests keep an
    // error built without items from reading past the end.
    case K::SignedVersionMismatch:
      return fmt::format(
          "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
          "response may have been tampered with to force installing a different release.",
          e.items.size() > 0 ? e.items[0] : "", e.items.size() > 1 ? e.items[1] : "");
    case K::SignedVersionMissing:
      return "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
             "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
    // These kinds carry their complete message in the text and add nothing to it, so an empty text
    // gives an empty message.
    case K::AptGetFailed:
    case K::Io:
    case K::VersionText:
    case K::JsonText:
    case K::BadUrl:
    case K::HttpClient:
    case K::SignatureInvalid:
    case K::BadBase64:
    case K::HttpMessage:
    case K::BadHeaderValue:
    case K::BadHeaderName:
    case K::ShellError: return e.text;
  }
  // Reached only by a value that is no named kind; without it the function would end without
  // returning a string.
  return e.text;
}

}  // namespace talvir::updater
