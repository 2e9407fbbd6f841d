/*
 * Maps each CryptoError value to a short fixed phrase; the returned views point at string
 * literals, so they stay valid for the whole program.
 */
#include "crypto/error.h"

namespace talvir::crypto {

std::string_view to_text(CryptoError e) {
  switch (e) {
    case CryptoError::BadKeyLength: return "bad key length";
    case CryptoError::BadNonceLength: return "bad nonce length";
    case CryptoError::BadInput: return "malformed input";
    case CryptoError::AuthenticationFailed: return "authentication failed";
    case CryptoError::InvalidPublicKey: return "invalid public key";
    case CryptoError::InvalidPrivateKey: return "invalid private key";
    case CryptoError::ZeroSharedSecret: return "all-zero shared secret";
    case CryptoError::OutputTooLong: return "requested output too long";
    case CryptoError::MessageLimitReached: return "message limit reached";
    case CryptoError::Internal: return "internal crypto error";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "internal crypto error";
}

}  // namespace talvir::crypto
