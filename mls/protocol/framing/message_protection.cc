/*
 * Turns signed group content into public or private messages and back. The public path adds a MAC
 * for member senders; the private path encrypts content and auth data under a ratchet key, then
 * encrypts leaf, generation and reuse guard under a key derived from that ciphertext. Opening a
 * private message decrypts the sender data first, since it names the ratchet key the content
 * needs. Neither opening path checks the signature, so callers must run verify_framed_content on
 * the result. The overloads that take a SecretTree build on the ones that take a key or a lookup,
 * and add the spending of generations.
 */
#include "mls/protocol/framing/message_protection.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/labels.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "mls/protocol/labeled.h"

namespace talvir::mls::protocol {

namespace {

constexpr size_t kAeadKeySize = CipherSuite::kAeadKeySize;
constexpr size_t kAeadNonceSize = CipherSuite::kAeadNonceSize;

Err<ProtectionError> perr(ProtectionErrc code, std::string detail = {}) {
  return err(ProtectionError{code, std::move(detail)});
}

Err<ProtectionError> from_codec(const CodecError& e) { return perr(ProtectionErrc::kCodec, e.message()); }

ProtectionResult<void> check_context(const GroupContext& context) {
  if (!check_cipher_suite(context.cipher_suite).ok()) {
    return perr(ProtectionErrc::kUnsupportedCipherSuite);
  }
  return {};
}

// The group is compared first, so a message that differs in both group and epoch reports
// kWrongGroup.
ProtectionResult<void> check_group_and_epoch(ByteView group_id, uint64_t epoch, const GroupContext& context) {
  if (!std::ranges::equal(group_id, context.group_id)) return perr(ProtectionErrc::kWrongGroup);
  if (epoch != context.epoch) return perr(ProtectionErrc::kWrongEpoch);
  return {};
}

// What each non-member sender may send in the clear: external senders
// proposals, joiners their own Add or their external commit.
ProtectionResult<void> check_public_sender(const FramedContent& content) {
  const ContentType type = content.content_type();
  // Application data is only ever sent encrypted.
  if (type == ContentType::kApplication) {
    return perr(ProtectionErrc::kWrongSender, "application data in a public message");
  }
  switch (content.sender.sender_type) {
    // Application data was refused above, so a member gets through with proposals and commits.
    case SenderType::kMember: return {};
    case SenderType::kExternal:
      if (type == ContentType::kProposal) return {};
      break;
    case SenderType::kNewMemberProposal:
      // The type test has to come first: std::get throws when the variant holds another
      // alternative, and && stops before it for a commit.
      if (type == ContentType::kProposal && std::get<Proposal>(content.content).proposal_type() == ProposalType::kAdd) {
        return {};
      }
      break;
    case SenderType::kNewMemberCommit:
      if (type == ContentType::kCommit) return {};
      break;
  }
  // Reached by each break above and by a sender type that matches no case, so an unknown value is
  // refused.
  return perr(ProtectionErrc::kWrongSender, "content not allowed for this sender");
}

// Members and joiners who commit sign the group context as well, so their signatures fail under
// any other group state. For the remaining sender types the signed bytes do not depend on the
// context.
bool context_is_bound(SenderType t) { return t == SenderType::kMember || t == SenderType::kNewMemberCommit; }

// The field order is part of the signed format, so changing it invalidates existing signatures.
// Because the wire format is included, a signature made for a private message does not verify when
// the same content is presented as a public one.
void encode_tbs(Writer& w, WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  w.u16(kProtocolVersionMls10);
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  if (context_is_bound(content.sender.sender_type)) context.encode(w);
}

// Runs HMAC over the signed bytes followed by the auth data, so the tag also covers the signature
// and, for a commit, the confirmation tag. Both must be final before this is called.
ProtectionResult<Bytes> membership_tag(const AuthenticatedContent& content, const GroupContext& context,
                                       ByteView membership_key) {
  Writer w;
  encode_tbs(w, content.wire_format, content.content, context);
  content.auth.encode(w, content.content.content_type());
  auto tbm = std::move(w).finish();
  // encode_tbs returns nothing, so an encoding failure shows up only when the writer is finished.
  if (!tbm.ok()) return from_codec(tbm.error());
  auto mac = crypto::hmac_sha256(membership_key, *tbm);
  return Bytes(mac.begin(), mac.end());
}

// The sender-data key and nonce are bound to the first hash-length bytes of
// the content ciphertext, so each message gets its own.
ProtectionResult<SenderDataKeyNonce> sender_data_keys(ByteView sender_data_secret, ByteView ciphertext) {
  auto keys = sender_data_key_nonce(sender_data_secret, ciphertext);
  if (!keys.ok()) return perr(ProtectionErrc::kCrypto, "sender data key: " + keys.error().message());
  return std::move(keys).value();
}

// Ties the encrypted sender data to the group, epoch and content type that travel in the clear.
// The opener rebuilds these bytes from the message, so a change to one of the fields makes
// decryption fail.
Bytes sender_data_aad(ByteView group_id, uint64_t epoch, ContentType type) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
  return w.bytes();
}

// Starts like sender_data_aad and adds authenticated_data, which is therefore protected against
// change but not hidden.
Bytes content_aad(ByteView group_id, uint64_t epoch, ContentType type, ByteView authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
  w.opaque(authenticated_data);
  return w.bytes();
}

// XORs the guard into the first four nonce bytes of a copy, so the ratchet key itself stays
// unchanged: a nonce byte 0x0f with guard byte 0x01 becomes 0x0e. Sealing and opening call the
// same function and so reach the same nonce. The nonce must hold at least kReuseGuardSize bytes;
// callers run check_ratchet_key first.
SecretBytes guarded_nonce(const RatchetKey& key, const ReuseGuard& guard) {
  SecretBytes nonce = key.nonce;
  for (size_t i = 0; i < kReuseGuardSize; ++i) nonce[i] ^= guard[i];
  return nonce;
}

ProtectionResult<void> check_private_content(const AuthenticatedContent& content, const GroupContext& context) {
  TALVIR_TRY_VOID(check_context(context));
  if (content.wire_format != WireFormat::kPrivateMessage) {
    return perr(ProtectionErrc::kCodec, "wire format is not private");
  }
  // Encrypted sender data holds a leaf index but no sender type, and unprotect_private rebuilds
  // the sender as a member. Another sender type would be lost on the way, so it is refused here.
  if (content.content.sender.sender_type != SenderType::kMember) {
    return perr(ProtectionErrc::kWrongSender);
  }
  return check_group_and_epoch(content.content.group_id, content.content.epoch, context);
}

// Keys come from callers and lookup callbacks, so their sizes are checked before the nonce is
// indexed or the AEAD is keyed.
ProtectionResult<void> check_ratchet_key(const RatchetKey& key) {
  if (key.key.size() != kAeadKeySize || key.nonce.size() != kAeadNonceSize) {
    return perr(ProtectionErrc::kKeyUnavailable, "ratchet key size");
  }
  return {};
}

}  // namespace

RatchetType ratchet_type_of(ContentType type) {
  return type == ContentType::kApplication ? RatchetType::kApplication : RatchetType::kHandshake;
}

std::string ProtectionError::message() const {
  // A starting value keeps the pointer valid if code matches none of the cases.
  const char* what = "crypto failure";
  switch (code) {
    case ProtectionErrc::kCodec: what = "malformed message"; break;
    case ProtectionErrc::kUnsupportedCipherSuite: what = "unsupported cipher suite"; break;
    case ProtectionErrc::kWrongGroup: what = "message for another group"; break;
    case ProtectionErrc::kWrongEpoch: what = "message for another epoch"; break;
    case ProtectionErrc::kWrongSender: what = "sender not allowed for this message"; break;
    case ProtectionErrc::kMembershipTag: what = "membership tag invalid"; break;
    case ProtectionErrc::kSignature: what = "signature invalid"; break;
    case ProtectionErrc::kDecrypt: what = "decryption failed"; break;
    case ProtectionErrc::kPadding: what = "non-zero padding"; break;
    case ProtectionErrc::kKeyUnavailable: what = "no key for this sender and generation"; break;
    case ProtectionErrc::kCrypto: what = "crypto failure"; break;
  }
  // The detail follows the general text: kDecrypt with detail "content" reads "decryption failed:
  // content".
  if (detail.empty()) return what;
  return std::string(what) + ": " + detail;
}

// Signing and verifying both take their input from here, so a change to the encoding reaches both
// sides together.
CodecResult<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                      const GroupContext& context) {
  Writer w;
  encode_tbs(w, wire_format, content, context);
  return std::move(w).finish();
}

ProtectionResult<FramedContentAuthData> sign_framed_content(ByteView signature_priv, WireFormat wire_format,
                                                            const FramedContent& content, const GroupContext& context) {
  TALVIR_TRY_VOID(check_context(context));
  auto tbs = framed_content_tbs(wire_format, content, context);
  if (!tbs.ok()) return from_codec(tbs.error());
  auto sig = sign_with_label(signature_priv, labels::kMlsFramedContentTbs, *tbs);
  if (!sig.ok()) return perr(ProtectionErrc::kSignature, "signing failed");
  // The signature does not cover the confirmation tag, so the caller can fill it in for a commit
  // after signing. It must do so before protect_public, whose membership tag does cover it.
  return FramedContentAuthData{std::move(*sig), {}};
}

// Rebuilds the signed bytes from the wire format recorded in content. The unprotect functions set
// that field to the format they opened, so a received message is checked against the way it
// arrived.
ProtectionResult<void> verify_framed_content(ByteView signature_pub, const AuthenticatedContent& content,
                                             const GroupContext& context) {
  TALVIR_TRY_VOID(check_context(context));
  auto tbs = framed_content_tbs(content.wire_format, content.content, context);
  if (!tbs.ok()) return from_codec(tbs.error());
  if (!verify_with_label(signature_pub, labels::kMlsFramedContentTbs, *tbs, content.auth.signature)) {
    return perr(ProtectionErrc::kSignature);
  }
  return {};
}

ProtectionResult<PublicMessage> protect_public(const AuthenticatedContent& content, const GroupContext& context,
                                               ByteView membership_key) {
  TALVIR_TRY_VOID(check_context(context));
  if (content.wire_format != WireFormat::kPublicMessage) {
    return perr(ProtectionErrc::kCodec, "wire format is not public");
  }
  TALVIR_TRY_VOID(check_public_sender(content.content));
  TALVIR_TRY_VOID(check_group_and_epoch(content.content.group_id, content.content.epoch, context));
  // The membership tag starts empty and stays so for senders who are not members.
  PublicMessage m{content.content, content.auth, {}};
  if (content.content.sender.sender_type == SenderType::kMember) {
    TALVIR_TRY(tag, membership_tag(content, context, membership_key));
    m.membership_tag = std::move(tag);
  }
  return m;
}

ProtectionResult<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                        ByteView membership_key) {
  TALVIR_TRY_VOID(check_context(context));
  TALVIR_TRY_VOID(check_group_and_epoch(message.content.group_id, message.content.epoch, context));
  TALVIR_TRY_VOID(check_public_sender(message.content));
  // PublicMessage has no wire format field here to copy, so the format is set by hand. It has to
  // be right before the MAC is computed, because membership_tag encodes it.
  AuthenticatedContent a{WireFormat::kPublicMessage, message.content, message.auth};
  if (message.content.sender.sender_type == SenderType::kMember) {
    TALVIR_TRY(expected, membership_tag(a, context, membership_key));
    // A missing tag fails here too, since an empty value cannot equal a 32-byte HMAC.
    if (!equal_ct(expected, message.membership_tag)) return perr(ProtectionErrc::kMembershipTag);
  }
  return a;
}

// Encrypts in two layers whose order is fixed: the content is sealed first because the sender-data
// key is derived from its ciphertext. The same key and guard must not be used for two different
// contents, as that would repeat the AEAD nonce.
ProtectionResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                                 ByteView sender_data_secret, const RatchetKey& key,
                                                 const ReuseGuard& reuse_guard, size_t padding) {
  TALVIR_TRY_VOID(check_private_content(content, context));
  TALVIR_TRY_VOID(check_ratchet_key(key));
  const FramedContent& fc = content.content;
  const ContentType type = fc.content_type();

  // PrivateMessageContent: content, auth, then zero padding.
  Writer pw;
  encode_content(pw, fc.content);
  content.auth.encode(pw, type);
  // Tested before the resize below, so an oversized request fails without allocating its buffer.
  if (padding > kMaxVarint) return perr(ProtectionErrc::kCodec, "padding too large");
  auto encoded = std::move(pw).finish_secret();
  if (!encoded.ok()) return perr(ProtectionErrc::kCodec, "content too large");
  SecretBytes plaintext = std::move(*encoded);
  // The added tail is the padding, which unprotect_private accepts only if it is all zero. With 40
  // encoded bytes and a padding of 17, 57 bytes are sealed, and the ciphertext is longer by the
  // AEAD tag.
  plaintext.resize(plaintext.size() + padding);

  SecretBytes nonce = guarded_nonce(key, reuse_guard);
  auto ciphertext =
      crypto::aead_seal(key.key, nonce, content_aad(fc.group_id, fc.epoch, type, fc.authenticated_data), plaintext);
  if (!ciphertext.ok()) return perr(ProtectionErrc::kCrypto, "content seal");

  // Leaf index, generation and guard take 4 bytes each, 12 in all. The order must match the reads
  // in decrypt_sender_data.
  Writer sw;
  sw.u32(fc.sender.index);
  sw.u32(key.generation);
  sw.raw(reuse_guard);
  TALVIR_TRY(sd_keys, sender_data_keys(sender_data_secret, *ciphertext));
  auto encrypted_sender_data =
      crypto::aead_seal(sd_keys.key, sd_keys.nonce, sender_data_aad(fc.group_id, fc.epoch, type), sw.bytes());
  if (!encrypted_sender_data.ok()) return perr(ProtectionErrc::kCrypto, "sender data seal");

  PrivateMessage m;
  // The receiver rebuilds both AADs from these clear fields, so they must equal the values used
  // for sealing above.
  m.group_id = fc.group_id;
  m.epoch = fc.epoch;
  m.content_type = type;
  m.authenticated_data = fc.authenticated_data;
  m.encrypted_sender_data = std::move(*encrypted_sender_data);
  m.ciphertext = std::move(*ciphertext);
  return m;
}

ProtectionResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                                 ByteView sender_data_secret, const RatchetKey& key, Rng& rng,
                                                 size_t padding) {
  // A fresh guard for each message makes a repeated nonce unlikely even if the same ratchet key is
  // used twice, for example after old state is restored.
  ReuseGuard guard{};
  rng.fill(guard);
  return protect_private(content, context, sender_data_secret, key, guard, padding);
}

ProtectionResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                                 ByteView sender_data_secret, SecretTree& tree, Rng& rng,
                                                 size_t padding) {
  // Checked before a generation is spent.
  TALVIR_TRY_VOID(check_private_content(content, context));
  // Taking the key advances the sender's ratchet, so from here on the generation is used up
  // whatever the sealing below returns.
  auto key = tree.next_key(content.content.sender.index, ratchet_type_of(content.content.content_type()));
  if (!key.ok()) return perr(ProtectionErrc::kKeyUnavailable, key.error().message());
  return protect_private(content, context, sender_data_secret, *key, rng, padding);
}

// Needs no ratchet key, which lets a receiver learn the leaf and generation before choosing one.
// Success shows that the writer had the epoch's sender-data secret, not which member it was; only
// the signature settles that.
ProtectionResult<SenderData> decrypt_sender_data(const PrivateMessage& message, ByteView sender_data_secret) {
  TALVIR_TRY(keys, sender_data_keys(sender_data_secret, message.ciphertext));
  auto plain =
      crypto::aead_open(keys.key, keys.nonce, sender_data_aad(message.group_id, message.epoch, message.content_type),
                        message.encrypted_sender_data);
  if (!plain.ok()) return perr(ProtectionErrc::kDecrypt, "sender data");
  Reader r(*plain);
  SenderData sd;
  auto leaf = r.u32("leaf_index");
  auto generation = r.u32("generation");
  auto guard = r.fixed(kReuseGuardSize, "reuse_guard");
  // All three reads are tested before any is dereferenced. Requiring an empty reader refuses
  // trailing bytes, so the plaintext must be exactly 12 bytes long.
  if (!leaf.ok() || !generation.ok() || !guard.ok() || !r.empty()) {
    return perr(ProtectionErrc::kCodec, "sender data");
  }
  sd.leaf_index = *leaf;
  sd.generation = *generation;
  std::copy(guard->begin(), guard->end(), sd.reuse_guard.begin());
  return sd;
}

ProtectionResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, const GroupContext& context,
                                                         ByteView sender_data_secret, const RatchetKeyLookup& lookup) {
  TALVIR_TRY_VOID(check_context(context));
  TALVIR_TRY_VOID(check_group_and_epoch(message.group_id, message.epoch, context));
  TALVIR_TRY(sd, decrypt_sender_data(message, sender_data_secret));
  // The content type comes from the clear part of the message, but it is also in the sender-data
  // AAD, so an altered one has already failed in the step above.
  TALVIR_TRY(key, lookup(sd.leaf_index, message.content_type, sd.generation));
  TALVIR_TRY_VOID(check_ratchet_key(key));
  // A lookup may hand back a key of another generation. Catching it here reports kKeyUnavailable
  // instead of a decryption failure.
  if (key.generation != sd.generation) return perr(ProtectionErrc::kKeyUnavailable, "generation");

  SecretBytes nonce = guarded_nonce(key, sd.reuse_guard);
  // Keeps the subtraction below from wrapping: a ciphertext one byte shorter than the tag would
  // otherwise ask for the largest size_t.
  if (message.ciphertext.size() < crypto::kAeadTagSize) return perr(ProtectionErrc::kDecrypt);
  SecretBytes plain(message.ciphertext.size() - crypto::kAeadTagSize);
  auto ctx = crypto::AeadContext::create(key.key);
  if (!ctx.ok()) return perr(ProtectionErrc::kCrypto, "content key");
  auto opened = ctx->open_into(
      nonce, content_aad(message.group_id, message.epoch, message.content_type, message.authenticated_data),
      message.ciphertext, std::span<uint8_t>(plain.data(), plain.size()));
  if (!opened.ok()) return perr(ProtectionErrc::kDecrypt, "content");

  // Content and auth data mark their own ends, so the padding needs no length field: it starts
  // where the reader stops.
  Reader r(plain.view());
  auto content = decode_content(r, message.content_type);
  if (!content.ok()) return from_codec(content.error());
  auto auth = FramedContentAuthData::decode(r, message.content_type);
  if (!auth.ok()) return from_codec(auth.error());
  // Whatever follows the auth data is padding and must be zero.
  ByteView rest = plain.view().subspan(r.position());
  // Combines all bytes instead of stopping at the first non-zero one, so the loop's work does not
  // depend on where that byte is. A tail of 0, 0, 1 gives 1 and is refused; an empty tail gives 0
  // and passes.
  uint8_t any = 0;
  for (uint8_t b : rest) any |= b;
  if (any != 0) return perr(ProtectionErrc::kPadding);

  AuthenticatedContent a;
  a.wire_format = WireFormat::kPrivateMessage;
  a.content.group_id = message.group_id;
  a.content.epoch = message.epoch;
  // The leaf index is a claim until the signature has been verified with that leaf's key.
  a.content.sender = Sender{SenderType::kMember, sd.leaf_index};
  a.content.authenticated_data = message.authenticated_data;
  a.content.content = std::move(*content);
  a.auth = std::move(*auth);
  return a;
}

// Opens the message without changing the tree, which is const here. The lookup stages the key, and
// the caller decides whether to commit it.
ProtectionResult<OpenedPrivate> open_private(const PrivateMessage& message, const GroupContext& context,
                                             ByteView sender_data_secret, const SecretTree& tree) {
  // Kept outside the lambda because the lookup can return only the key, while a later commit needs
  // the whole staged object.
  std::optional<SecretTree::StagedKey> staged;
  auto lookup = [&](uint32_t leaf, ContentType type, uint32_t generation) -> ProtectionResult<RatchetKey> {
    auto key = tree.stage_key(leaf, ratchet_type_of(type), generation);
    if (!key.ok()) return perr(ProtectionErrc::kKeyUnavailable, key.error().message());
    staged = std::move(key).value();
    return staged->key();
  };
  TALVIR_TRY(content, unprotect_private(message, context, sender_data_secret, lookup));
  // Dereferencing staged is valid because unprotect_private succeeds only after its lookup did,
  // and that lookup fills staged.
  return OpenedPrivate{std::move(content), std::move(*staged)};
}

ProtectionResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, const GroupContext& context,
                                                         ByteView sender_data_secret, SecretTree& tree) {
  TALVIR_TRY(opened, open_private(message, context, sender_data_secret, tree));
  // Reached only when the message opened, since a failure returns above with the tree unchanged.
  // The signature has not been checked yet, so a caller that wants this first should use
  // open_private and commit afterwards.
  tree.commit(std::move(opened.key));
  return std::move(opened.content);
}

}  // namespace talvir::mls::protocol
