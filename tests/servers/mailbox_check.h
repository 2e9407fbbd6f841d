#pragma once
// The relay's own check of what a device states about its mailbox, written
// from the statement layout alone: the handle is "p_" and the lower-case hex
// of the 32-byte Ed25519 key, and the signature covers
//   proof:      "TALVIR relay mailbox proof v1" NUL, issued_at (u64 BE), handle
//   revocation: "TALVIR relay mailbox revoke v1" NUL, handle
#include "tests/servers/relay.h"

namespace talvir::tests {

bool verify_mailbox_proof(const MailboxStatement& s);
bool verify_mailbox_revocation(const MailboxStatement& s);

}  // namespace talvir::tests
