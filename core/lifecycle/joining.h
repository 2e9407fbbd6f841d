#pragma once
// Joining by invitation code and the admission of joiners: the parts the
// action handlers (redeem_invite_code, poll_pending_invites in the folder's handlers.h)
// are made of, open to tests and benchmarks.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/state/codes.h"
#include "mls/file_store.h"

namespace talvir::core {

class TalvirBridge;

namespace admission {
// The joiner was added; members_before is the roster it was added to.
struct Admitted {
  Bytes welcome;
  Bytes commit;
  std::vector<ParticipantId> members_before;
  GroupId entity;
};
// One of the request's membership hints names a current member.
struct AlreadyMember {
  GroupId entity;
};
// The code was no longer live.
struct NotLive {};
// No channel group, the entity full, or the engine refused the member.
struct Failed {};
// The key package is not the code's join identity: a request carried here
// from another code's mailbox, or made without the code. The code stays live.
struct NotBoundToCode {};
}  // namespace admission
using AdmissionOutcome = std::variant<admission::Admitted, admission::AlreadyMember, admission::NotLive,
                                      admission::Failed, admission::NotBoundToCode>;

// Refuses a key package that is not the code's join identity (the code then
// stays live); otherwise spends the code whatever follows (its mailbox
// revocation is queued and, while online, sent), births a pending channel,
// and adds the key package's member unless a hint names a member or the
// entity is full.
AdmissionOutcome admit_joiner(TalvirBridge& b, const std::string& code,
                              const std::vector<messaging::MembershipHint>& hints, ByteView key_package);

// The joiner's side of an answer read from its reply mailbox: an admission
// notice or a welcome envelope. None (joined), InviteNotFound or Internal.
LastError complete_join(TalvirBridge& b, ByteView frame, const std::optional<std::string>& nickname,
                        const mls::JoinId& join);

}  // namespace talvir::core
