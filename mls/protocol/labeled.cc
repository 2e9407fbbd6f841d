/*
 * Builds the labeled inputs of MLS 1.0 and hands them to the cipher suite for derivation, hashing,
 * signing and HPKE. The derivations funnel into the byte-label form of expand_with_label, which
 * frames the length, the prefixed label and the context. The other operations frame two byte
 * strings through two_opaques. A framing failure turns into kInvalidInput, or into false when
 * verifying. No state is kept between calls.
 */
#include "mls/protocol/labeled.h"

#include "mls/protocol/codec.h"

namespace talvir::mls::protocol {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";
// The two reference labels already contain the prefix, because ref_hash frames its label
// unchanged. Passing them through full_label would put the prefix in twice.
constexpr std::string_view kKeyPackageRefLabel = "MLS 1.0 KeyPackage Reference";
constexpr std::string_view kProposalRefLabel = "MLS 1.0 Proposal Reference";

Bytes full_label(ByteView label) {
  Bytes out(kLabelPrefix.begin(), kLabelPrefix.end());
  out.insert(out.end(), label.begin(), label.end());
  return out;
}

// struct { opaque label<V>; opaque second<V>; } as used by SignContent,
// EncryptContext and RefHashInput.
MlsCryptoResult<Bytes> two_opaques(ByteView first, ByteView second) {
  Writer w;
  w.opaque(first);
  w.opaque(second);
  auto out = std::move(w).finish();
  if (!out) return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  return std::move(out).value();
}

}  // namespace

MlsCryptoResult<SecretBytes> expand_with_label(ByteView secret, ByteView label, ByteView context, size_t length) {
  // The length goes into a uint16 field, so 65536 would be written as 0 and no longer match the
  // output size. 65535 is the largest value let through.
  if (length > 0xffff) return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  Writer w;
  w.u16(static_cast<uint16_t>(length));
  w.opaque(full_label(label));
  w.opaque(context);
  auto info = std::move(w).finish();
  if (!info) return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  return CipherSuite().kdf_expand(secret, *info, length);
}

MlsCryptoResult<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                               size_t length) {
  // The conversion to ByteView selects the byte-label overload; without it this function would
  // call itself.
  return expand_with_label(secret, as_bytes(label), context, length);
}

MlsCryptoResult<SecretBytes> derive_secret(ByteView secret, ByteView label) {
  return expand_with_label(secret, label, {}, CipherSuite::kHashSize);
}

MlsCryptoResult<SecretBytes> derive_secret(ByteView secret, std::string_view label) {
  return derive_secret(secret, as_bytes(label));
}

MlsCryptoResult<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                                size_t length) {
  // Big-endian regardless of the host: generation 258 becomes the bytes 0, 0, 1, 2.
  const uint8_t context[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                              static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, context, length);
}

MlsCryptoResult<Bytes> ref_hash(std::string_view label, ByteView value) {
  TALVIR_TRY(input, two_opaques(as_bytes(label), value));
  return CipherSuite().hash(input);
}

MlsCryptoResult<Bytes> make_key_package_ref(ByteView key_package) { return ref_hash(kKeyPackageRefLabel, key_package); }

MlsCryptoResult<Bytes> make_proposal_ref(ByteView authenticated_content) {
  return ref_hash(kProposalRefLabel, authenticated_content);
}

MlsCryptoResult<Bytes> sign_with_label(ByteView signature_private_key, std::string_view label, ByteView content) {
  // The prefix is joined to the label before framing, so one length covers both.
  TALVIR_TRY(tbs, two_opaques(full_label(as_bytes(label)), content));
  return CipherSuite().sign(signature_private_key, tbs);
}

bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content, ByteView signature) {
  // Rebuilds the bytes that sign_with_label signs, so label and content must match exactly. Input
  // that cannot be framed gives the same false as a bad signature.
  auto tbs = two_opaques(full_label(as_bytes(label)), content);
  return tbs && CipherSuite().verify(signature_public_key, *tbs, signature);
}

MlsCryptoResult<LabeledCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                                      ByteView plaintext, Rng& rng) {
  TALVIR_TRY(info, two_opaques(full_label(as_bytes(label)), context));
  // Label and context enter through info and the additional data is empty. decrypt_with_label
  // builds the same info, so a different label or context there makes opening fail.
  TALVIR_TRY(sealed, CipherSuite().hpke_seal(public_key, info, {}, plaintext, rng));
  return LabeledCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

MlsCryptoResult<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                          ByteView kem_output, ByteView ciphertext) {
  TALVIR_TRY(info, two_opaques(full_label(as_bytes(label)), context));
  return CipherSuite().hpke_open(kem_output, private_key, info, {}, ciphertext);
}

}  // namespace talvir::mls::protocol
