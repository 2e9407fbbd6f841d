#pragma once
// What the core needs of the MLS engine to address relay mailboxes. Each
// operation holds the engine lock for one engine call only, never across a
// relay request, so any thread holding the core may use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "core/bridge/net/mailbox_proof.h"
#include "mls/engine.h"

namespace talvir::core {

class TalvirBridge;

// The member's mailbox name; none when the engine knows neither the group nor
// the member (a member that left is skipped by every sender).
// A name other than "p_" and 64 lower-case hex digits counts as none.
std::optional<std::string> lookup_member_mailbox(TalvirBridge& b, const GroupId& group, const ParticipantId& member);
bool is_mailbox_name(std::string_view name);

// The device's proof that it owns its mailbox in the group, stamped with the
// current Unix time (0 before 1970); none when the engine cannot sign it.
std::optional<net::MailboxProof> prove_contour_mailbox(TalvirBridge& b, const GroupId& group);

// The revocation of the temporary mailbox used while joining by code.
std::optional<net::MailboxRevocation> build_join_mailbox_revocation(mls::MlsHandle& engine, const mls::JoinId& join);

// The 49-character id a new parcel is created under: the attachment id in
// hex, a hyphen and the upload generation as 16 hex digits.
std::string parcel_creation_id(const AttachmentId& attachment, uint64_t generation);

}  // namespace talvir::core
