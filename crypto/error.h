#pragma once
#include <cstdint>
#include <string_view>

namespace talvir::crypto {

// One error type for the whole crypto module; texts are stable.
enum class CryptoError : uint8_t {
  BadKeyLength,
  BadNonceLength,
  BadInput,
  AuthenticationFailed,
  InvalidPublicKey,
  InvalidPrivateKey,
  ZeroSharedSecret,
  OutputTooLong,
  MessageLimitReached,
  Internal,
};

std::string_view to_text(CryptoError e);

}  // namespace talvir::crypto
