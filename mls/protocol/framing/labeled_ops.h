#pragma once
// The labeled operations framing needs ("MLS 1.0 " + label), behind one small
// interface so that framing does not care where they are implemented.
#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "crypto/error.h"

namespace talvir::mls::protocol::labeled {

// ExpandWithLabel(secret, label, context, length) with HKDF-SHA256.
Result<SecretBytes, crypto::CryptoError> expand_with_label(ByteView secret, std::string_view label,
                                                           ByteView context, size_t length);
// SignWithLabel / VerifyWithLabel with Ed25519.
Result<Bytes, crypto::CryptoError> sign_with_label(ByteView signature_priv, std::string_view label,
                                                   ByteView content);
bool verify_with_label(ByteView signature_pub, std::string_view label, ByteView content,
                       ByteView signature);

}  // namespace talvir::mls::protocol::labeled
