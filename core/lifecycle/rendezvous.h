#pragma once
// The rendezvous of an invitation: inviter and joiner derive, from the eight
// code characters alone, one Ed25519 key pair whose relay mailbox
// ("p_" + hex of the public key) carries the join request; the signed mailbox
// proof and revocation; the membership hints by which an inviter recognises
// an existing member; and the join id of the joiner's identity. Pure
// functions: nothing is stored, and both sides must compute every byte alike.
//
// Exposure to guessing: the mailbox follows from the code alone, and there
// are 34^8 (about 2^40.7) codes, fewer in effect because bytes are reduced
// mod 34 without rejection. A relay, or anyone who can list mailbox names,
// could derive names for guessed codes and watch for one that is in use.
// The derivation cannot change (peers rely on it); what keeps the exposure
// small is time: a mailbox is revoked at once when its code is closed,
// switched away from, used or cascaded, and at the latest when its 600 s
// are over, which is never extended. For the same reason no code, secret,
// signature or join id is ever written to logs, diagnostics or failure
// events; callers keep them out of every error text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/net/mailbox_proof.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace talvir::core::lifecycle {

inline constexpr size_t kRendezvousMailboxNameSize = 66;

// The private half (the 32-byte seed) is wiped when the pair is dropped.
crypto::Ed25519KeyPair derive_rendezvous_mailbox_key(std::string_view code);
Bytes rendezvous_public_key(std::string_view code);
// "p_" and 64 lower-case hex digits.
std::string rendezvous_mailbox_name(ByteView public_key);

// The signed messages: context NUL issued_at(u64 BE) handle, and context NUL handle.
Bytes mailbox_proof_message(std::string_view handle, uint64_t issued_at);
Bytes mailbox_revocation_message(std::string_view handle);

net::MailboxProof sign_rendezvous_mailbox_proof(std::string_view code, uint64_t issued_at);
net::MailboxRevocation sign_rendezvous_revocation(std::string_view code);
// The revocation as the revocation queue keeps it.
inline net::MailboxRevocation build_mailbox_revocation(std::string_view code) {
  return sign_rendezvous_revocation(code);
}

crypto::Sha256Digest invite_membership_hint(std::string_view code, const ParticipantId& participant);
// Callers take the first 16 bytes as the join id.
crypto::Sha256Digest join_participant_digest(std::string_view code);

}  // namespace talvir::core::lifecycle
