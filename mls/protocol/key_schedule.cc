/*
 * Derives the secrets of an epoch in a chain: init and commit secrets give the joiner secret, that
 * and the PSK secret give an intermediate key, and that key gives the welcome and epoch secrets.
 * The remaining secrets all branch off the epoch secret. Members start from the previous init
 * secret and joiners from the joiner secret, but both end in epoch_secrets_from_joiner, so they
 * reach the same values. The init_secret it yields feeds the next epoch's derive_epoch_secrets.
 */
#include "mls/protocol/key_schedule.h"

#include "mls/protocol/labeled.h"

namespace talvir::mls::protocol {
namespace {
constexpr size_t kNh = CipherSuite::kHashSize;

// Inputs that are not Nh bytes long mean a caller mixed up its secrets.
bool secret_size_ok(ByteView s) { return s.size() == kNh; }
}  // namespace

SecretBytes zero_psk_secret() { return CipherSuite().zero_secret(); }

MlsCryptoResult<SecretBytes> derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                                  ByteView group_context) {
  // Unlike an empty psk_secret, an empty commit_secret is an error here; a commit without a path
  // has to pass the zero secret explicitly.
  if (!secret_size_ok(init_secret) || !secret_size_ok(commit_secret))
    return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  // The init secret is the salt and the commit secret the input key material. Swapping them would
  // still run but give secrets no other member has.
  SecretBytes prk = CipherSuite().kdf_extract(init_secret, commit_secret);
  return expand_with_label(prk, "joiner", group_context, kNh);
}

namespace {
// Shared by derive_welcome_secret and epoch_secrets_from_joiner so that both treat a missing PSK
// alike and get the same welcome secret.
MlsCryptoResult<SecretBytes> member_prk(ByteView joiner_secret, ByteView psk_secret) {
  if (!secret_size_ok(joiner_secret)) return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  if (psk_secret.empty()) return CipherSuite().kdf_extract(joiner_secret, zero_psk_secret());
  if (!secret_size_ok(psk_secret)) return mls_crypto_err(MlsCryptoErrc::kInvalidInput);
  return CipherSuite().kdf_extract(joiner_secret, psk_secret);
}
}  // namespace

MlsCryptoResult<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  TALVIR_TRY(prk, member_prk(joiner_secret, psk_secret));
  return derive_secret(prk, "welcome");
}

// The result depends on nothing but welcome_secret, so the sender and each joiner holding it
// compute the same key and nonce.
MlsCryptoResult<WelcomeKey> welcome_key_nonce(ByteView welcome_secret) {
  TALVIR_TRY(key, expand_with_label(welcome_secret, "key", {}, CipherSuite::kAeadKeySize));
  TALVIR_TRY(nonce, expand_with_label(welcome_secret, "nonce", {}, CipherSuite::kAeadNonceSize));
  return WelcomeKey{std::move(key), std::move(nonce)};
}

MlsCryptoResult<EpochSecrets> epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                                        ByteView group_context) {
  TALVIR_TRY(prk, member_prk(joiner_secret, psk_secret));
  EpochSecrets s;
  s.joiner_secret = SecretBytes(joiner_secret);
  TALVIR_TRY(welcome, derive_secret(prk, "welcome"));
  s.welcome_secret = std::move(welcome);
  TALVIR_TRY(epoch, expand_with_label(prk, "epoch", group_context, kNh));
  s.epoch_secret = std::move(epoch);

  // Each label is part of the derivation, so altering one changes that secret and breaks agreement
  // with other members. The entries point into s, and epoch_secret must already be set when the
  // loop runs.
  struct {
    const char* label;
    SecretBytes* out;
  } const derived[] = {
      {"sender data", &s.sender_data_secret},
      {"encryption", &s.encryption_secret},
      {"exporter", &s.exporter_secret},
      {"external", &s.external_secret},
      {"confirm", &s.confirmation_key},
      {"membership", &s.membership_key},
      {"resumption", &s.resumption_psk},
      {"authentication", &s.epoch_authenticator},
      {"init", &s.init_secret},
  };
  for (const auto& d : derived) {
    TALVIR_TRY(v, derive_secret(s.epoch_secret, d.label));
    *d.out = std::move(v);
  }
  return s;
}

// The same group_context enters twice, in the joiner secret and again in the epoch secret, so it
// must be the new epoch's context for both steps.
MlsCryptoResult<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                                   ByteView group_context) {
  TALVIR_TRY(joiner, derive_joiner_secret(init_secret, commit_secret, group_context));
  return epoch_secrets_from_joiner(joiner, psk_secret, group_context);
}

MlsCryptoResult<SecretBytes> EpochSecrets::export_secret(ByteView label, ByteView context, size_t length) const {
  // The label selects a secret of its own first, and the context is mixed in only at the second
  // step. Hashing it gives that step a fixed-size input whatever the context's length, including
  // an empty one.
  TALVIR_TRY(derived, derive_secret(exporter_secret, label));
  Bytes context_hash = CipherSuite().hash(context);
  return expand_with_label(derived, "exported", context_hash, length);
}

MlsCryptoResult<crypto::X25519KeyPair> EpochSecrets::external_key_pair() const {
  // The pair is derived and not random, so every member with the same external_secret arrives at
  // the same keys.
  return CipherSuite().hpke_derive_key_pair(external_secret);
}

Bytes EpochSecrets::make_confirmation_tag(ByteView confirmed_transcript_hash) const {
  return CipherSuite().mac(confirmation_key, confirmed_transcript_hash);
}

bool EpochSecrets::verify_confirmation_tag(ByteView confirmed_transcript_hash, ByteView tag) const {
  return CipherSuite().verify_mac(confirmation_key, confirmed_transcript_hash, tag);
}

}  // namespace talvir::mls::protocol
