/*
 * Builds and opens the message that brings new members into a group, and signs and checks the
 * GroupInfo it carries. Building derives a key from the joiner secret, seals the signed GroupInfo
 * with it and then encrypts the joiner secret to each recipient. Opening goes the other way: from
 * the recipient's own entry to the joiner secret, from there to the GroupInfo, and at last to the
 * epoch's secrets. The GroupInfo has to be signed before it is sealed, since the sealed bytes
 * contain the signature.
 */
#include "mls/protocol/welcome.h"

#include <algorithm>

#include "mls/protocol/cipher_suite.h"
#include "mls/protocol/labeled.h"

namespace talvir::mls::protocol {
namespace {

constexpr std::string_view kGroupInfoTbsLabel = "GroupInfoTBS";
constexpr std::string_view kWelcomeLabel = "Welcome";

// Signing and verifying both take their input from here, so the two sides cannot drift apart. The
// signature is made from these bytes and is stored in the GroupInfo only afterwards.
Bytes group_info_tbs(const GroupInfo& info) {
  Writer w;
  info.encode_tbs(w);
  return w.bytes();
}

}  // namespace

GroupResult<void> sign_group_info(GroupInfo& info, ByteView signature_private_key) {
  TALVIR_GTRY(sig, sign_with_label(signature_private_key, kGroupInfoTbsLabel, group_info_tbs(info)));
  info.signature = std::move(sig);
  return {};
}

bool verify_group_info_signature(const GroupInfo& info, ByteView signer_public_key) {
  return verify_with_label(signer_public_key, kGroupInfoTbsLabel, group_info_tbs(info), info.signature);
}

GroupResult<std::optional<RatchetTree>> ratchet_tree_extension(const GroupInfo& info) {
  std::optional<RatchetTree> out;
  for (const auto& e : info.extensions) {
    if (e.extension_type != kExtensionRatchetTree) continue;
    // A second tree is refused even if it equals the first, so the result cannot depend on the
    // order of the extensions.
    if (out) return group_err(GroupErrc::kInvalidWelcome, "two ratchet tree extensions");
    TALVIR_GTRY(tree, decode_all<RatchetTree>(e.extension_data));
    out = std::move(tree);
  }
  return out;
}

Extension make_ratchet_tree_extension(const RatchetTree& tree) {
  Writer w;
  tree.encode(w);
  return Extension{kExtensionRatchetTree, w.bytes()};
}

GroupResult<Welcome> build_welcome(const GroupInfo& signed_info, ByteView joiner_secret,
                                   const std::vector<WelcomeRecipient>& recipients, Rng& rng) {
  CipherSuite suite;
  TALVIR_GTRY(welcome_secret, derive_welcome_secret(joiner_secret, {}));
  TALVIR_GTRY(key, welcome_key_nonce(welcome_secret));
  TALVIR_GTRY(info_bytes, encode_all(signed_info));
  Welcome w;
  // Sealed before the loop because each recipient's encryption takes these sealed bytes as its
  // context. An entry therefore opens only beside this very GroupInfo.
  TALVIR_GTRY(encrypted_info, suite.aead_seal(key.key, key.nonce, {}, info_bytes));
  w.encrypted_group_info = std::move(encrypted_info);
  for (const auto& r : recipients) {
    GroupSecrets secrets;
    secrets.joiner_secret = SecretBytes(joiner_secret);
    if (r.path_secret) secrets.path_secret = PathSecret{*r.path_secret};
    TALVIR_GTRY(plain, encode_secret(secrets));
    TALVIR_GTRY(ct, encrypt_with_label(r.key_package.init_key, kWelcomeLabel, w.encrypted_group_info, plain, rng));
    TALVIR_GTRY(kp_bytes, encode_all(r.key_package));
    TALVIR_GTRY(ref, make_key_package_ref(kp_bytes));
    w.secrets.push_back(
        EncryptedGroupSecrets{std::move(ref), HpkeCiphertext{std::move(ct.kem_output), std::move(ct.ciphertext)}});
  }
  return w;
}

GroupResult<OpenedWelcome> open_welcome(const Welcome& welcome, ByteView key_package_ref, ByteView init_private_key) {
  if (welcome.cipher_suite != CipherSuite::kId) return group_err(GroupErrc::kUnsupported, "welcome cipher suite");
  auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                            [&](const auto& s) { return std::ranges::equal(s.new_member, key_package_ref); });
  if (entry == welcome.secrets.end()) return group_err(GroupErrc::kInvalidWelcome, "no secrets for this key package");
  auto plain = decrypt_with_label(init_private_key, kWelcomeLabel, welcome.encrypted_group_info,
                                  entry->encrypted_group_secrets.kem_output, entry->encrypted_group_secrets.ciphertext);
  if (!plain) return group_err(GroupErrc::kInvalidWelcome, "group secrets: " + plain.error().message());
  SecretBytes plain_secret = SecretBytes::take(*plain);
  TALVIR_GTRY(secrets, decode_all<GroupSecrets>(plain_secret));
  if (!secrets.psks.empty()) return group_err(GroupErrc::kUnsupported, "welcome with pre-shared keys");
  // The key schedule below is fed only a joiner secret of exactly the suite's hash size.
  if (secrets.joiner_secret.size() != CipherSuite::kHashSize)
    return group_err(GroupErrc::kInvalidWelcome, "joiner secret length");

  TALVIR_GTRY(welcome_secret, derive_welcome_secret(secrets.joiner_secret, {}));
  TALVIR_GTRY(key, welcome_key_nonce(welcome_secret));
  auto info_bytes = CipherSuite().aead_open(key.key, key.nonce, {}, welcome.encrypted_group_info);
  if (!info_bytes) return group_err(GroupErrc::kInvalidWelcome, "group info does not decrypt");
  TALVIR_GTRY(info, decode_all<GroupInfo>(*info_bytes));
  const GroupContext& gc = info.group_context;
  if (gc.version != kProtocolVersionMls10 || gc.cipher_suite != CipherSuite::kId)
    return group_err(GroupErrc::kUnsupported, "group version or cipher suite");
  TALVIR_GTRY(gc_bytes, encode_all(gc));
  TALVIR_GTRY(epoch, epoch_secrets_from_joiner(secrets.joiner_secret, {}, gc_bytes));
  // The tag is checked with secrets derived over the encoded group context. A joiner secret that
  // does not belong to this context is caught here, and is reported as kConfirmationTag, not as
  // kInvalidWelcome.
  if (!epoch.verify_confirmation_tag(gc.confirmed_transcript_hash, info.confirmation_tag))
    return group_err(GroupErrc::kConfirmationTag, "group info");
  return OpenedWelcome{std::move(secrets), std::move(info), std::move(epoch)};
}

}  // namespace talvir::mls::protocol
