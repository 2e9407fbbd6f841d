#pragma once
// Protection of group messages: PublicMessage (signature plus membership tag)
// and PrivateMessage (content encrypted under the sender's ratchet key, the
// sender's identity encrypted under the epoch's sender-data secret).
// Cipher suite 1 only.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "mls/protocol/codec.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/secret_tree.h"

namespace talvir::mls::protocol {

enum class ProtectionErrc : uint8_t {
  kCodec,                   // a structure did not decode or encode
  kUnsupportedCipherSuite,  // anything but suite 1
  kWrongGroup,              // the message names another group
  kWrongEpoch,              // the message belongs to another epoch
  kWrongSender,             // a sender type this wire format cannot carry
  kMembershipTag,           // membership tag missing or wrong
  kSignature,               // signing failed or the signature does not verify
  kDecrypt,                 // sender data or content failed to decrypt
  kPadding,                 // non-zero padding after the content
  kKeyUnavailable,          // no ratchet key for that sender and generation
  kCrypto,                  // a primitive failed for another reason
};

struct ProtectionError {
  ProtectionErrc code = ProtectionErrc::kCrypto;
  std::string detail;
  std::string message() const;
  bool operator==(const ProtectionError&) const = default;
};

template <class T>
using ProtectionResult = Result<T, ProtectionError>;

// One generation of a sender's handshake or application ratchet.
using RatchetKey = RatchetKeyNonce;

// Handshake ratchets protect proposals and commits, application ratchets
// application data.
RatchetType ratchet_type_of(ContentType type);

inline constexpr size_t kReuseGuardSize = 4;
using ReuseGuard = std::array<uint8_t, kReuseGuardSize>;

// The decrypted SenderData of a PrivateMessage.
struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  ReuseGuard reuse_guard{};
  bool operator==(const SenderData&) const = default;
};

// FramedContentTBS; the group context is bound for member and
// new-member-commit senders.
CodecResult<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                      const GroupContext& context);

// SignWithLabel(signature_priv, "FramedContentTBS", FramedContentTBS):
// the auth data with its signature set (confirmation tag left empty).
ProtectionResult<FramedContentAuthData> sign_framed_content(ByteView signature_priv, WireFormat wire_format,
                                                            const FramedContent& content, const GroupContext& context);
// VerifyWithLabel over the same bytes with the sender's signature key.
ProtectionResult<void> verify_framed_content(ByteView signature_pub, const AuthenticatedContent& content,
                                             const GroupContext& context);

// PublicMessage from signed content; member senders get a membership tag
// over AuthenticatedContentTBM with the epoch's membership key.
ProtectionResult<PublicMessage> protect_public(const AuthenticatedContent& content, const GroupContext& context,
                                               ByteView membership_key);
// Checks group, epoch and (for members) the membership tag; the signature is
// verified separately with the sender's key.
ProtectionResult<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                        ByteView membership_key);

// PrivateMessage from signed content of a member sender. `key` is the
// sender's ratchet key for the content type; `padding` zero bytes are added.
ProtectionResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                                 ByteView sender_data_secret, const RatchetKey& key,
                                                 const ReuseGuard& reuse_guard, size_t padding = 0);
// Same, drawing the reuse guard from rng.
ProtectionResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                                 ByteView sender_data_secret, const RatchetKey& key, Rng& rng,
                                                 size_t padding = 0);

// Same, taking the next key of the sender's ratchet in `tree`.
ProtectionResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                                 ByteView sender_data_secret, SecretTree& tree, Rng& rng,
                                                 size_t padding = 0);

// Finds the ratchet key of (sender leaf, content type, generation); an error
// when the leaf is not in the tree or the generation is out of reach.
using RatchetKeyLookup =
    std::function<ProtectionResult<RatchetKey>(uint32_t leaf_index, ContentType content_type, uint32_t generation)>;

// Decrypts only the sender data (who sent it, under which generation).
ProtectionResult<SenderData> decrypt_sender_data(const PrivateMessage& message, ByteView sender_data_secret);
// Decrypts the message and returns its content with auth data; the
// signature is verified separately with the sender's key.
ProtectionResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, const GroupContext& context,
                                                         ByteView sender_data_secret, const RatchetKeyLookup& lookup);
// Same, taking the key from `tree` (each generation opens once). The key is
// used up only when the message decrypts and decodes: a damaged copy leaves
// the tree as it was.
ProtectionResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, const GroupContext& context,
                                                         ByteView sender_data_secret, SecretTree& tree);

// A PrivateMessage opened with a key staged in the secret tree: the caller
// commits `key` to the tree once it has accepted the content (signature and
// all), so that nothing short of a genuine message spends a generation.
struct OpenedPrivate {
  AuthenticatedContent content;
  SecretTree::StagedKey key;
};
ProtectionResult<OpenedPrivate> open_private(const PrivateMessage& message, const GroupContext& context,
                                             ByteView sender_data_secret, const SecretTree& tree);

}  // namespace talvir::mls::protocol
