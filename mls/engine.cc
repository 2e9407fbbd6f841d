#include "mls/engine.h"

#include <chrono>

#include "base/rng.h"

namespace talvir::mls {

MlsClock system_mls_clock() {
  return std::make_shared<const std::function<uint64_t()>>([] {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? uint64_t{0} : static_cast<uint64_t>(s);
  });
}

std::string mls_error_text(const MlsError& e) {
  switch (e.kind) {
    case MlsErrorKind::GroupNotFound: return "group not found";
    case MlsErrorKind::GroupAlreadyExists: return "group already exists";
    case MlsErrorKind::EpochMismatch: return "epoch mismatch";
    case MlsErrorKind::DecryptionFailed: return "decryption failed";
    case MlsErrorKind::KeyPackageInvalid: return "key package invalid";
    case MlsErrorKind::MemberNotFound: return "member not found";
    case MlsErrorKind::StaleWelcome: return "stale welcome";
    case MlsErrorKind::ProviderError: return e.text;
  }
  return e.text;
}

uint8_t failure_kind_of(const MlsError& e) {
  switch (e.kind) {
    case MlsErrorKind::GroupNotFound:
    case MlsErrorKind::GroupAlreadyExists:
    case MlsErrorKind::MemberNotFound:
      return 7;
    case MlsErrorKind::EpochMismatch:
    case MlsErrorKind::KeyPackageInvalid:
    case MlsErrorKind::StaleWelcome:
      return 6;
    default:
      return 5;
  }
}

std::array<uint8_t, 16> random_id() {
  std::array<uint8_t, 16> b;
  OsRng::instance().fill(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

}  // namespace talvir::mls
