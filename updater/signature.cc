/*
 * Decides whether a downloaded package may be accepted. The key and the signature are unwrapped
 * from base64 to text and parsed as minisign records, then the signature is verified over the
 * data. Only then is the version read from the trusted comment and compared with the announced
 * one, so the comparison rests on text the key has signed. The first step that fails returns its
 * error and ends the check.
 */
#include "updater/signature.h"

#include "base/json.h"
#include "updater/minisign.h"
#include "updater/semver.h"

namespace talvir::updater {
namespace {

using K = UpdaterErrorKind;
constexpr std::string_view kVersionPrefix = "version:";

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

}  // namespace

Result<std::string, UpdaterError> base64_to_text(std::string_view text) {
  auto bytes = decode_base64_strict(text);
  if (!bytes) return err(UpdaterError::of(K::BadBase64, bytes.error()));
  std::string decoded(bytes->begin(), bytes->end());
  if (!is_valid_utf8(decoded)) return err(UpdaterError::of(K::SignatureNotText, std::string(text)));
  return decoded;
}

std::optional<std::string_view> signed_version_field(std::string_view comment) {
  while (true) {
    size_t tab = comment.find('\t');
    // On the last piece tab is npos: substr then takes all that is left, and the loop returns
    // before npos + 1 could wrap to 0.
    std::string_view piece = comment.substr(0, tab);
    if (piece.starts_with(kVersionPrefix)) return piece.substr(kVersionPrefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

bool signed_version_matches(std::string_view signed_value, std::string_view announced) {
  auto a = parse_version(strip_v(signed_value));
  auto b = parse_version(strip_v(announced));
  if (a && b) return *a == *b;
  // Reached when either side is not a full version. The texts are compared with their "v"s kept,
  // so "1.2" matches "1.2" but not "v1.2".
  return signed_value == announced;
}

Result<void, UpdaterError> check_update_signature(ByteView data, std::string_view release_signature,
                                                  std::string_view pubkey, std::string_view announced_version,
                                                  bool require_signed_version) {
  TALVIR_TRY(key_text, base64_to_text(pubkey));
  auto key = parse_minisign_public_key(key_text);
  if (!key) return err(UpdaterError::of(K::SignatureInvalid, key.error()));
  TALVIR_TRY(sig_text, base64_to_text(release_signature));
  auto sig = parse_minisign_signature(sig_text);
  if (!sig) return err(UpdaterError::of(K::SignatureInvalid, sig.error()));
  if (auto ok = minisign_verify(*key, data, *sig, true); !ok)
    return err(UpdaterError::of(K::SignatureInvalid, ok.error()));
  auto field = signed_version_field(sig->trusted_comment);
  if (!field) {
    if (require_signed_version) return err(UpdaterError::of(K::SignedVersionMissing));
    return {};
  }
  if (!signed_version_matches(*field, announced_version))
    return err(UpdaterError::signed_version_mismatch(std::string(*field), std::string(announced_version)));
  return {};
}

}  // namespace talvir::updater
