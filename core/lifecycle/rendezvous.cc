/*
 * Turns an invite code into the values both sides of an invitation work out for themselves. A
 * label and the code are hashed; for the mailbox key that digest is the Ed25519 seed, and the
 * public key gives the mailbox name that goes into the signed messages. Each signing call derives
 * the pair afresh from the code, so callers need no key and no call order.
 */
#include "core/lifecycle/rendezvous.h"

#include "base/endian.h"
#include "base/fatal.h"
#include "base/hex.h"
#include "base/labels.h"
#include "base/secret_bytes.h"

namespace talvir::core::lifecycle {
namespace {

// The parts run together with no lengths between them, so "AB" then "C" hashes like "A" then "BC";
// fixed-length labels and codes keep the boundaries apart.
crypto::Sha256Digest labelled_digest(std::string_view label, std::string_view code, ByteView extra = {}) {
  crypto::Sha256 h;
  h.update(as_bytes(label)).update(as_bytes(code)).update(extra);
  return h.finish();
}

// The signature facility failing is a broken invariant, not an input error;
// its message names no input.
template <class T>
T or_fatal(Result<T, crypto::CryptoError> r, std::string_view what) {
  if (!r.ok()) fatal(std::string(what) + ": " + std::string(crypto::to_text(r.error())));
  return std::move(r).value();
}

}  // namespace

crypto::Ed25519KeyPair derive_rendezvous_mailbox_key(std::string_view code) {
  auto digest = labelled_digest(labels::kRendezvousKeyLabel, code);
  SecretBytes seed(ByteView(digest.data(), digest.size()));
  // The digest is the private seed itself, so this copy is wiped once `seed` holds the bytes, and
  // not before.
  secure_wipe(digest.data(), digest.size());
  return or_fatal(crypto::ed25519_key_pair_from_private(seed), "rendezvous key");
}

Bytes rendezvous_public_key(std::string_view code) { return derive_rendezvous_mailbox_key(code).public_key; }

std::string rendezvous_mailbox_name(ByteView public_key) { return "p_" + hex_encode(public_key); }

Bytes mailbox_proof_message(std::string_view handle, uint64_t issued_at) {
  ByteWriter w(labels::kMailboxProofLabel.size() + 8 + handle.size());
  // The label already ends in its NUL, so none is written: 30 + 8 + 66 gives 104 bytes for a
  // proof.
  w.bytes(as_bytes(labels::kMailboxProofLabel)).u64be(issued_at).bytes(as_bytes(handle));
  return w.take();
}

Bytes mailbox_revocation_message(std::string_view handle) {
  ByteWriter w(labels::kMailboxRevokeLabel.size() + handle.size());
  w.bytes(as_bytes(labels::kMailboxRevokeLabel)).bytes(as_bytes(handle));
  return w.take();
}

net::MailboxProof sign_rendezvous_mailbox_proof(std::string_view code, uint64_t issued_at) {
  auto pair = derive_rendezvous_mailbox_key(code);
  std::string handle = rendezvous_mailbox_name(pair.public_key);
  // Signing reads the handle, so it comes before the moves into the result.
  Bytes sig = or_fatal(crypto::ed25519_sign(pair.private_key, mailbox_proof_message(handle, issued_at)),
                       "rendezvous mailbox proof");
  return net::MailboxProof{std::move(handle), std::move(pair.public_key), std::move(sig), issued_at};
}

net::MailboxRevocation sign_rendezvous_revocation(std::string_view code) {
  auto pair = derive_rendezvous_mailbox_key(code);
  std::string handle = rendezvous_mailbox_name(pair.public_key);
  Bytes sig = or_fatal(crypto::ed25519_sign(pair.private_key, mailbox_revocation_message(handle)),
                       "rendezvous mailbox revocation");
  return net::MailboxRevocation{std::move(handle), std::move(pair.public_key), std::move(sig)};
}

crypto::Sha256Digest invite_membership_hint(std::string_view code, const ParticipantId& participant) {
  return labelled_digest(labels::kMembershipHintLabel, code, participant.view());
}

crypto::Sha256Digest join_participant_digest(std::string_view code) {
  return labelled_digest(labels::kJoinParticipantLabel, code);
}

}  // namespace talvir::core::lifecycle
