#pragma once
// The epoch key schedule of MLS 1.0 for cipher suite 1: from the previous
// epoch's init secret, the commit secret, the PSK secret and the new epoch's
// encoded GroupContext to every secret of the new epoch.
#include <cstddef>

#include "base/bytes.h"
#include "base/secret_bytes.h"
#include "crypto/x25519.h"
#include "mls/protocol/cipher_suite.h"

namespace talvir::mls::protocol {

struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes epoch_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // the next epoch's

  // MLS-Exporter(label, context, length).
  MlsCryptoResult<SecretBytes> export_secret(ByteView label, ByteView context, size_t length) const;
  // The HPKE key pair that external joiners encrypt to.
  MlsCryptoResult<crypto::X25519KeyPair> external_key_pair() const;
  // MAC(confirmation_key, confirmed_transcript_hash).
  Bytes make_confirmation_tag(ByteView confirmed_transcript_hash) const;
  bool verify_confirmation_tag(ByteView confirmed_transcript_hash, ByteView tag) const;
};

// Nh zero bytes, the PSK secret of an epoch without PSKs (and the commit
// secret of a commit without a path).
SecretBytes zero_psk_secret();

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret),
//                                 "joiner", group_context, Nh).
MlsCryptoResult<SecretBytes> derive_joiner_secret(ByteView init_secret, ByteView commit_secret, ByteView group_context);
// welcome_secret from the joiner and PSK secrets, as a joiner needs it before
// it can read the GroupInfo.
MlsCryptoResult<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);
// The AEAD key and nonce that protect a Welcome's GroupInfo.
struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};
MlsCryptoResult<WelcomeKey> welcome_key_nonce(ByteView welcome_secret);

// Every secret of the epoch from its joiner secret (a joiner's entry point).
// An empty psk_secret means no PSKs (Nh zeros).
MlsCryptoResult<EpochSecrets> epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                                        ByteView group_context);
// Every secret of the epoch from the previous init secret (a member's path).
MlsCryptoResult<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                                   ByteView group_context);

}  // namespace talvir::mls::protocol
