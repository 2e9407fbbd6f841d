#pragma once
// Welcome messages: the GroupInfo (signed by the committer, encrypted under
// the welcome secret) and each new member's GroupSecrets (HPKE-encrypted to
// its key package's init key). PSKs are not used by this client.
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "mls/protocol/group_error.h"
#include "mls/protocol/key_schedule.h"
#include "mls/protocol/messages.h"

namespace talvir::mls::protocol {

GroupResult<void> sign_group_info(GroupInfo& info, ByteView signature_private_key);
bool verify_group_info_signature(const GroupInfo& info, ByteView signer_public_key);

// The ratchet tree extension of a GroupInfo, if it carries one.
GroupResult<std::optional<RatchetTree>> ratchet_tree_extension(const GroupInfo& info);
Extension make_ratchet_tree_extension(const RatchetTree& tree);

struct WelcomeRecipient {
  KeyPackage key_package;
  std::optional<SecretBytes> path_secret;
};
// A Welcome for `recipients` into the epoch of `signed_info`.
GroupResult<Welcome> build_welcome(const GroupInfo& signed_info, ByteView joiner_secret,
                                   const std::vector<WelcomeRecipient>& recipients, Rng& rng = OsRng::instance());

struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
  EpochSecrets epoch_secrets;
};
// Decrypts the secrets for the key package `key_package_ref` and the
// GroupInfo, derives the epoch's secrets and checks the GroupInfo's
// confirmation tag with them. The GroupInfo signature is left to the caller,
// which finds the signer's key in the tree.
GroupResult<OpenedWelcome> open_welcome(const Welcome& welcome, ByteView key_package_ref, ByteView init_private_key);

}  // namespace talvir::mls::protocol
