/*
 * Turns an X25519 exchange into an encryption context that both sides compute alike. Setup runs in
 * two stages: encapsulation or decapsulation hashes the Diffie-Hellman output with the public keys
 * into a shared secret, then Context::from_schedule mixes in mode, info and PSK to get the key,
 * base nonce and exporter secret. Both stages go through labeled_extract and labeled_expand, whose
 * suite id and label keep their outputs apart. The two sides must feed identical bytes in
 * identical order, and afterwards open messages in the order they were sealed, because the
 * sequence number is implied and never sent.
 */
#include "crypto/hpke.h"

#include <array>

#include "crypto/hash.h"

namespace talvir::crypto::hpke {
namespace {

constexpr std::string_view kVersion = "HPKE-v1";

// Ids are written high byte first, so kKemId 0x0020 becomes the bytes 00 20. The accessors return
// views of these arrays, which stay valid for the whole program.
const std::array<uint8_t, 5> kKemSuite = {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff};
const std::array<uint8_t, 10> kHpkeSuite = {'H',           'P',         'K',           'E',          kKemId >> 8,
                                            kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff, kAeadId >> 8, kAeadId & 0xff};

void append(SecretBytes& s, ByteView v) { s.append(v); }
void append(SecretBytes& s, std::string_view v) { s.append(as_bytes(v)); }

bool uses_psk(Mode m) { return m == Mode::Psk || m == Mode::AuthPsk; }
bool uses_auth(Mode m) { return m == Mode::Auth || m == Mode::AuthPsk; }

// Last step of both encap_impl and decap_impl. Binding kem_context ties the secret to the exact
// public keys used, not just to the DH output.
Result<SecretBytes, CryptoError> extract_and_expand(ByteView dh, ByteView kem_context) {
  SecretBytes eae_prk = labeled_extract(kem_suite_id(), {}, "eae_prk", dh);
  return labeled_expand(kem_suite_id(), eae_prk, "shared_secret", kem_context, kHashSize);
}

Result<Encapsulation, CryptoError> encap_impl(ByteView pk_r, ByteView sk_s, bool auth, ByteView ephemeral_private,
                                              Rng& rng) {
  if (pk_r.size() != kX25519KeySize) return err(CryptoError::InvalidPublicKey);
  // Declared outside the branch because ephemeral_private becomes a view of it and is read after
  // the branch ends.
  SecretBytes fresh;
  if (ephemeral_private.empty()) {
    fresh = SecretBytes(kX25519KeySize);
    rng.fill(std::span<uint8_t>(fresh.data(), fresh.size()));
    ephemeral_private = fresh;
  }
  TALVIR_TRY(sk_e, X25519PrivateKey::create(ephemeral_private));
  TALVIR_TRY(dh, sk_e.dh(pk_r));
  // Context order is enc, recipient key, then sender key if authenticated: 64 or 96 bytes.
  // decap_impl must build the same sequence or the secrets differ.
  Bytes kem_context = sk_e.public_key();
  kem_context.insert(kem_context.end(), pk_r.begin(), pk_r.end());
  if (auth) {
    TALVIR_TRY(sender, X25519PrivateKey::create(sk_s));
    TALVIR_TRY(dh2, sender.dh(pk_r));
    // The ephemeral result comes first and the sender's static result second. Only a holder of
    // sk_s or of the recipient's private key can compute the second half.
    dh.append(dh2);
    kem_context.insert(kem_context.end(), sender.public_key().begin(), sender.public_key().end());
  }
  TALVIR_TRY(ss, extract_and_expand(dh, kem_context));
  return Encapsulation{sk_e.public_key(), std::move(ss)};
}

Result<SecretBytes, CryptoError> decap_impl(ByteView enc, const X25519PrivateKey& sk_r, ByteView pk_s, bool auth) {
  if (enc.size() != kEncSize) return err(CryptoError::BadInput);
  // Mirrors encap_impl from the other side: sk_r with enc gives the same value as the ephemeral
  // key with pk_r.
  TALVIR_TRY(dh, sk_r.dh(enc));
  Bytes kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), sk_r.public_key().begin(), sk_r.public_key().end());
  if (auth) {
    TALVIR_TRY(dh2, sk_r.dh(pk_s));
    dh.append(dh2);
    kem_context.insert(kem_context.end(), pk_s.begin(), pk_s.end());
  }
  return extract_and_expand(dh, kem_context);
}

// A PSK is given exactly when the mode uses one, and never without its id.
bool psk_inputs_valid(Mode mode, ByteView psk, ByteView psk_id) {
  // An id without a PSK, or a PSK without an id, fails here in any mode. The next line then
  // matches presence to the mode.
  if (psk.empty() != psk_id.empty()) return false;
  return uses_psk(mode) ? !psk.empty() : psk.empty();
}

}  // namespace

ByteView kem_suite_id() { return kKemSuite; }
ByteView hpke_suite_id() { return kHpkeSuite; }

// The label and version go in front of the key material, so the same ikm under two labels gives
// unrelated outputs. The concatenation holds secret input, hence SecretBytes.
SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBytes labeled_ikm;
  append(labeled_ikm, kVersion);
  append(labeled_ikm, suite_id);
  append(labeled_ikm, label);
  append(labeled_ikm, ikm);
  return hkdf_extract(salt, labeled_ikm);
}

Result<SecretBytes, CryptoError> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                                size_t length) {
  // The length is encoded in two bytes, so a larger value would be truncated in the prefix. A
  // length of 32 is encoded as 00 20.
  if (length > 0xffff) return err(CryptoError::OutputTooLong);
  Bytes labeled_info = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  labeled_info.insert(labeled_info.end(), kVersion.begin(), kVersion.end());
  labeled_info.insert(labeled_info.end(), suite_id.begin(), suite_id.end());
  labeled_info.insert(labeled_info.end(), label.begin(), label.end());
  labeled_info.insert(labeled_info.end(), info.begin(), info.end());
  return hkdf_expand(prk, labeled_info, length);
}

// Deterministic: the same ikm gives the same pair, unlike generate_key_pair, which draws from rng.
Result<X25519KeyPair, CryptoError> derive_key_pair(ByteView ikm) {
  SecretBytes dkp_prk = labeled_extract(kem_suite_id(), {}, "dkp_prk", ikm);
  TALVIR_TRY(sk, labeled_expand(kem_suite_id(), dkp_prk, "sk", {}, kX25519KeySize));
  return x25519_key_pair_from_private(sk);
}

X25519KeyPair generate_key_pair(Rng& rng) { return x25519_generate(rng); }

Result<Encapsulation, CryptoError> encap(ByteView recipient_public, ByteView ephemeral_private, Rng& rng) {
  return encap_impl(recipient_public, {}, false, ephemeral_private, rng);
}

Result<SecretBytes, CryptoError> decap(ByteView enc, ByteView recipient_private) {
  TALVIR_TRY(sk_r, X25519PrivateKey::create(recipient_private));
  return decap_impl(enc, sk_r, {}, false);
}

// Takes an already parsed key, so repeated decapsulations skip rebuilding it; its public key for
// kem_context is stored in the object.
Result<SecretBytes, CryptoError> decap(ByteView enc, const X25519PrivateKey& recipient_private) {
  return decap_impl(enc, recipient_private, {}, false);
}

Result<Encapsulation, CryptoError> auth_encap(ByteView recipient_public, ByteView sender_private,
                                              ByteView ephemeral_private, Rng& rng) {
  // Checked up front so that a bad sender key is reported before the recipient key is looked at or
  // an ephemeral key is drawn.
  if (sender_private.size() != kX25519KeySize) return err(CryptoError::BadKeyLength);
  return encap_impl(recipient_public, sender_private, true, ephemeral_private, rng);
}

Result<SecretBytes, CryptoError> auth_decap(ByteView enc, ByteView recipient_private, ByteView sender_public) {
  if (sender_public.size() != kX25519KeySize) return err(CryptoError::InvalidPublicKey);
  TALVIR_TRY(sk_r, X25519PrivateKey::create(recipient_private));
  return decap_impl(enc, sk_r, sender_public, true);
}

Result<Context, CryptoError> Context::from_schedule(Mode mode, ByteView shared_secret, ByteView info, ByteView psk,
                                                    ByteView psk_id) {
  if (!psk_inputs_valid(mode, psk, psk_id)) return err(CryptoError::BadInput);
  SecretBytes psk_id_hash = labeled_extract(hpke_suite_id(), {}, "psk_id_hash", psk_id);
  SecretBytes info_hash = labeled_extract(hpke_suite_id(), {}, "info_hash", info);
  // The schedule context is mode, psk_id hash and info hash: 1 + 32 + 32 = 65 bytes. Hashing gives
  // both inputs a fixed size, so bytes cannot shift from one to the other. An empty psk_id is
  // hashed too.
  Bytes ksc = {static_cast<uint8_t>(mode)};
  ksc.insert(ksc.end(), psk_id_hash.begin(), psk_id_hash.end());
  ksc.insert(ksc.end(), info_hash.begin(), info_hash.end());
  // The shared secret is the salt and the PSK the input key material. Without a PSK the latter is
  // empty, and the label is still hashed.
  SecretBytes secret = labeled_extract(hpke_suite_id(), shared_secret, "secret", psk);
  TALVIR_TRY(key, labeled_expand(hpke_suite_id(), secret, "key", ksc, kKeySize));
  TALVIR_TRY(base_nonce, labeled_expand(hpke_suite_id(), secret, "base_nonce", ksc, kNonceSize));
  TALVIR_TRY(exporter, labeled_expand(hpke_suite_id(), secret, "exp", ksc, kHashSize));
  TALVIR_TRY(aead, AeadContext::create(key));
  return Context(std::move(aead), std::move(key), std::move(base_nonce), std::move(exporter));
}

// XORs the sequence number, big-endian, into the last 8 of the 12 nonce bytes; the first 4 stay as
// in base_nonce_. Sequence 1 flips the low bit of out[11], and 256 flips the low bit of out[10].
void Context::nonce_for_seq(uint8_t out[kNonceSize]) const {
  for (size_t i = 0; i < kNonceSize; ++i) out[i] = base_nonce_[i];
  for (size_t i = 0; i < 8; ++i) out[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

Result<Bytes, CryptoError> Context::seal(ByteView aad, ByteView plaintext) {
  // The 96-bit counter of the standard is bounded here by 64 bits.
  if (seq_ == UINT64_MAX) return err(CryptoError::MessageLimitReached);
  uint8_t nonce[kNonceSize];
  nonce_for_seq(nonce);
  auto ct = aead_.seal(nonce, aad, plaintext);
  if (ct) ++seq_;
  return ct;
}

Result<Bytes, CryptoError> Context::open(ByteView aad, ByteView ciphertext) {
  if (seq_ == UINT64_MAX) return err(CryptoError::MessageLimitReached);
  uint8_t nonce[kNonceSize];
  nonce_for_seq(nonce);
  auto pt = aead_.open(nonce, aad, ciphertext);
  // A rejected ciphertext keeps the number, so a forged or misplaced message does not put the
  // receiver out of step with the sender.
  if (pt) ++seq_;
  return pt;
}

// Independent of seq_, so it gives the same value before and after any number of messages. The
// requested length is part of the derivation: a shorter export is not a prefix of a longer one.
Result<SecretBytes, CryptoError> Context::export_secret(ByteView exporter_context, size_t length) const {
  return labeled_expand(hpke_suite_id(), exporter_secret_, "sec", exporter_context, length);
}

Result<SenderSetup, CryptoError> setup_sender(const SenderParams& p) {
  Rng& rng = p.rng ? *p.rng : OsRng::instance();
  // Key presence must equal the mode's need: Auth without a sender key and Base with one both
  // fail. PSK rules are checked later, in from_schedule.
  if (uses_auth(p.mode) != !p.sender_private.empty()) return err(CryptoError::BadInput);
  auto encapsulated = uses_auth(p.mode) ? auth_encap(p.recipient_public, p.sender_private, p.ephemeral_private, rng)
                                        : encap(p.recipient_public, p.ephemeral_private, rng);
  if (!encapsulated) return err(encapsulated.error());
  TALVIR_TRY(ctx, Context::from_schedule(p.mode, encapsulated->shared_secret, p.info, p.psk, p.psk_id));
  return SenderSetup{std::move(encapsulated->enc), std::move(ctx)};
}

Result<Context, CryptoError> setup_recipient(const RecipientParams& p) {
  // Same rule as in setup_sender, on the public half. A mode that differs from the sender's but
  // passes here still yields other keys, since the mode byte is in the schedule.
  if (uses_auth(p.mode) != !p.sender_public.empty()) return err(CryptoError::BadInput);
  auto ss =
      uses_auth(p.mode) ? auth_decap(p.enc, p.recipient_private, p.sender_public) : decap(p.enc, p.recipient_private);
  if (!ss) return err(ss.error());
  return Context::from_schedule(p.mode, *ss, p.info, p.psk, p.psk_id);
}

Result<Sealed, CryptoError> seal_base(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext,
                                      Rng& rng) {
  // The mode stays Base and ephemeral_private stays empty, so each call encapsulates with a fresh
  // key. That is why starting at sequence 0 each time does not repeat a key and nonce pair.
  SenderParams p;
  p.recipient_public = recipient_public;
  p.info = info;
  p.rng = &rng;
  TALVIR_TRY(setup, setup_sender(p));
  TALVIR_TRY(ct, setup.context.seal(aad, plaintext));
  return Sealed{std::move(setup.enc), std::move(ct)};
}

Result<Bytes, CryptoError> open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad,
                                     ByteView ciphertext) {
  RecipientParams p;
  p.enc = enc;
  p.recipient_private = recipient_private;
  p.info = info;
  TALVIR_TRY(ctx, setup_recipient(p));
  // A wrong key or info is not noticed during setup; it shows up here as a failed authentication.
  return ctx.open(aad, ciphertext);
}

}  // namespace talvir::crypto::hpke
