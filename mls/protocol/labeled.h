#pragma once
// The labeled derivations and operations of MLS 1.0 for cipher suite 1.
// Labels are given without the "MLS 1.0 " prefix, which is added here
// (RefHash takes its label whole).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "mls/protocol/cipher_suite.h"

namespace talvir::mls::protocol {

// HKDF-Expand(secret, KDFLabel{length, "MLS 1.0 " + label, context}, length).
MlsCryptoResult<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                               size_t length);
// The same with a label of arbitrary bytes (exporter labels).
MlsCryptoResult<SecretBytes> expand_with_label(ByteView secret, ByteView label, ByteView context, size_t length);
// ExpandWithLabel(secret, label, "", Nh).
MlsCryptoResult<SecretBytes> derive_secret(ByteView secret, std::string_view label);
MlsCryptoResult<SecretBytes> derive_secret(ByteView secret, ByteView label);
// ExpandWithLabel(secret, label, uint32 generation, length).
MlsCryptoResult<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                                size_t length);

// Hash(RefHashInput{label, value}).
MlsCryptoResult<Bytes> ref_hash(std::string_view label, ByteView value);
// References over the encoded KeyPackage and the encoded AuthenticatedContent.
MlsCryptoResult<Bytes> make_key_package_ref(ByteView key_package);
MlsCryptoResult<Bytes> make_proposal_ref(ByteView authenticated_content);

// Ed25519 over SignContent{"MLS 1.0 " + label, content}.
MlsCryptoResult<Bytes> sign_with_label(ByteView signature_private_key, std::string_view label, ByteView content);
bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content, ByteView signature);

// HPKE base mode with info EncryptContext{"MLS 1.0 " + label, context}, empty aad.
struct LabeledCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};
MlsCryptoResult<LabeledCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                                      ByteView plaintext, Rng& rng = OsRng::instance());
MlsCryptoResult<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                          ByteView kem_output, ByteView ciphertext);

}  // namespace talvir::mls::protocol
