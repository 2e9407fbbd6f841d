#pragma once
// The relay's own check of what a device states about its mailbox, written
// from the statement layout alone: the handle is "p_" and the lower-case hex
// of the 32-byte Ed25519 key, and the signature covers
//   proof:      "TALVIR relay mailbox proof v1" NUL, issued_at (u64 BE), handle
//   revocation: "TALVIR relay mailbox revoke v1" NUL, handle
#include <nlohmann/json.hpp>

#include "tests/servers/relay.h"

namespace talvir::tests {

// The statement an object states: "handle", "public_key" and "signature" in
// base64, and "issued_at" when `with_stamp`; none when a member is missing.
std::optional<MailboxStatement> mailbox_statement(const nlohmann::json& j, bool with_stamp);

bool verify_mailbox_proof(const MailboxStatement& s);
bool verify_mailbox_revocation(const MailboxStatement& s);

}  // namespace talvir::tests
