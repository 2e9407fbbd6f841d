/*
 * Converts the errors of the codec, crypto and message protection layers into GroupError and
 * renders a GroupError as text. Each to_group_error overload picks a group-level code and keeps
 * the lower layer's own message as the detail, so message() prints both, joined by a colon. The
 * TALVIR_GTRY macros reach these overloads through the error type of the expression they wrap.
 */
#include "mls/protocol/group_error.h"

namespace talvir::mls::protocol {

std::string GroupError::message() const {
  // Covers a code value outside the enumerators, since the switch has no default label.
  const char* what = "invalid state";
  switch (code) {
    case GroupErrc::kCodec: what = "malformed structure"; break;
    case GroupErrc::kCrypto: what = "crypto failure"; break;
    case GroupErrc::kStorage: what = "storage failure"; break;
    case GroupErrc::kUnsupported: what = "unsupported"; break;
    case GroupErrc::kInvalidTree: what = "invalid ratchet tree"; break;
    case GroupErrc::kInvalidLeaf: what = "invalid leaf node"; break;
    case GroupErrc::kInvalidKeyPackage: what = "invalid key package"; break;
    case GroupErrc::kInvalidWelcome: what = "invalid welcome"; break;
    case GroupErrc::kWrongGroup: what = "message for another group"; break;
    case GroupErrc::kWrongEpoch: what = "message for another epoch"; break;
    case GroupErrc::kStaleEpoch: what = "epoch no longer kept"; break;
    case GroupErrc::kUnknownSender: what = "sender is not a member"; break;
    case GroupErrc::kSignature: what = "signature invalid"; break;
    case GroupErrc::kInvalidProposal: what = "invalid proposal"; break;
    case GroupErrc::kInvalidCommit: what = "invalid commit"; break;
    case GroupErrc::kConfirmationTag: what = "confirmation tag invalid"; break;
    case GroupErrc::kDecrypt: what = "decryption failed"; break;
    case GroupErrc::kNoPendingCommit: what = "no pending commit"; break;
    case GroupErrc::kInvalidState: what = "invalid state"; break;
  }
  // Without a detail the colon is left out: kDecrypt alone gives "decryption failed", with detail
  // "x" it gives "decryption failed: x".
  if (detail.empty()) return what;
  return std::string(what) + ": " + detail;
}

GroupError to_group_error(const CodecError& e) {
  // Two fields are initialised, so io_errno keeps its default of 0 in every conversion here.
  return GroupError{e.code == CodecErrc::kUnsupported ? GroupErrc::kUnsupported : GroupErrc::kCodec, e.message()};
}

GroupError to_group_error(const MlsCryptoError& e) {
  if (e.code == MlsCryptoErrc::kUnsupportedCipherSuite) return GroupError{GroupErrc::kUnsupported, e.message()};
  return GroupError{GroupErrc::kCrypto, e.message()};
}

GroupError to_group_error(const ProtectionError& e) {
  GroupErrc code = GroupErrc::kDecrypt;
  switch (e.code) {
    case ProtectionErrc::kCodec: code = GroupErrc::kCodec; break;
    case ProtectionErrc::kUnsupportedCipherSuite: code = GroupErrc::kUnsupported; break;
    case ProtectionErrc::kWrongGroup: code = GroupErrc::kWrongGroup; break;
    case ProtectionErrc::kWrongEpoch: code = GroupErrc::kWrongEpoch; break;
    case ProtectionErrc::kWrongSender: code = GroupErrc::kUnknownSender; break;
    // A bad membership tag and a bad signature share one code; a caller can tell them apart only
    // through the detail.
    case ProtectionErrc::kMembershipTag: code = GroupErrc::kSignature; break;
    case ProtectionErrc::kSignature: code = GroupErrc::kSignature; break;
    // An unavailable key, bad padding and a failed decryption all become kDecrypt, which is the
    // code the tests expect for a replayed message as well as for a damaged one.
    case ProtectionErrc::kDecrypt:
    case ProtectionErrc::kPadding:
    case ProtectionErrc::kKeyUnavailable: code = GroupErrc::kDecrypt; break;
    case ProtectionErrc::kCrypto: code = GroupErrc::kCrypto; break;
  }
  return GroupError{code, e.message()};
}

}  // namespace talvir::mls::protocol
