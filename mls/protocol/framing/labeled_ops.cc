/*
 * Prepends a fixed protocol prefix to each label and encodes label and payload as separate opaque
 * fields before passing them to HKDF or Ed25519. Signing and verifying build their input with the
 * same helper, so both sides work on identical bytes.
 */
#include "mls/protocol/framing/labeled_ops.h"

#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "mls/protocol/codec.h"

namespace talvir::mls::protocol::labeled {

namespace {
constexpr std::string_view kPrefix = "MLS 1.0 ";

Bytes full_label(std::string_view label) {
  Bytes out(kPrefix.begin(), kPrefix.end());
  out.insert(out.end(), label.begin(), label.end());
  return out;
}
}  // namespace

Result<SecretBytes, crypto::CryptoError> expand_with_label(ByteView secret, std::string_view label,
                                                           ByteView context, size_t length) {
  // The length is also written as a u16 into the HKDF info, so 0xffff is the largest value the
  // cast below can keep; 0x10000 would be encoded as 0.
  if (length > 0xffff) return err(crypto::CryptoError::OutputTooLong);
  Writer w;
  w.u16(static_cast<uint16_t>(length));
  w.opaque(full_label(label));
  w.opaque(context);
  return crypto::hkdf_expand(secret, w.bytes(), length);
}

namespace {
Bytes sign_content(std::string_view label, ByteView content) {
  Writer w;
  w.opaque(full_label(label));
  w.opaque(content);
  return w.bytes();
}
}  // namespace

Result<Bytes, crypto::CryptoError> sign_with_label(ByteView signature_priv, std::string_view label,
                                                   ByteView content) {
  return crypto::ed25519_sign(signature_priv, sign_content(label, content));
}

bool verify_with_label(ByteView signature_pub, std::string_view label, ByteView content,
                       ByteView signature) {
  return crypto::ed25519_verify(signature_pub, sign_content(label, content), signature);
}

}  // namespace talvir::mls::protocol::labeled
